/*
 * Carries the shell from its command line to exit code 0: the start-up steps fill the settings,
 * the window is created, and its modal loop runs until the window closes. StartDecision picks the
 * first action from marker files in the working folder. A target launched by StartTarget is then
 * polled by HandleTargetExit, whose exit code selects the next step, such as an update, another
 * start or a reboot. target_state_ links the two: 2 while a target is being watched, 1 once its
 * end was noticed. Relative file names depend on the working folder, so that is settled before
 * they are read.
 */
#include "shell/shell_app.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frameworklib/sysutils.h"
#include "platform/clock.h"
#include "platform/display_window.h"
#include "platform/files.h"
#include "platform/system.h"
#include "shell/shell_helpers.h"
#include "shell/shell_window.h"
#include "writefilterlib/writefilterlib.h"

namespace shell {
namespace {

Application* g_current = nullptr;

// The callback is a plain function pointer without a context argument, so it finds the application
// through g_current. A message arriving when no application lives is dropped, and a null text is
// logged as an empty one.
void WriteFilterLog(const char* text, int level) {
  if (Application* app = Application::Current()) app->Log(text ? text : "", level);
}

// Flags of the Windows process start as the failure text shows them.
constexpr int kDetachedProcess = 0x8;
constexpr int kCreateUnicodeEnvironment = 0x400;

}  // namespace

Application::Application(std::string command_line) : command_line_(std::move(command_line)) {
  g_current = this;
}

// The window goes first, while Current() still answers, so a log message during its teardown still
// finds the application. g_current is cleared only if it still points here, because a later
// Application may have replaced it.
Application::~Application() {
  window_.reset();
  if (g_current == this) g_current = nullptr;
}

Application* Application::Current() { return g_current; }

int Application::Run() {
  InitInstance();
  return ExitInstance();
}

bool Application::HasOption(std::string_view option) const {
  return command_line_.find(option) != std::string::npos;
}

// A window that already exists is kept, so calling this before Start does no harm to the one in
// use.
void Application::CreateWindowObject() {
  if (!window_) window_ = std::make_unique<ShellWindow>(*this);
}

bool Application::InitInstance() {
  Start(false);
  // The start decision runs while the window is being created and may already have closed it; the
  // loop is then skipped. The window is destroyed before ExitInstance, so messages from the
  // filter's cleanup reach the log files but no status line.
  if (!window_->closed()) window_->RunModalLoop();
  window_.reset();
  return false;
}

// The order matters. The window object and verbose_ must exist before the write filter starts,
// since its callback may log at once. FindWorkingFolder may change the current directory, so it
// precedes the reading of target.cmd and version.txt and the building of the exit-code path.
void Application::Start(bool headless) {
  CreateWindowObject();
  verbose_ = HasOption("-verbose");
  StartWriteFilter();
  FindWorkingFolder();
  ReadTargetCommandLine();
  ReadTitle();
  ReadScreenSize();
  // The targets learn where their wide exit codes go; set before any other thread exists.
  ::setenv("PLX_EXIT_CODE_FILE", ExitCodeFilePath().c_str(), 1);
  window_->Create(headless);
}

int Application::ExitInstance() {
  WriteFilterCleanup();
  filter_started_ = false;
  return 0;
}

// If the library does not start or the state cannot be read, filter_on_ keeps its initial true, so
// CommitFile still attempts a commit instead of assuming that files persist. Only the low byte of
// the state counts, and the state for the next boot is not used here.
void Application::StartWriteFilter() {
  WriteFilterSettings settings;
  settings.flags = 0;
  settings.logCallback = &WriteFilterLog;
  if (WriteFilterStartup(&settings) < 0) return;
  filter_started_ = true;
  int current = 0, next = 0;
  if (WriteFilterGetState(&current, &next) >= 0) filter_on_ = (current & 0xFF) != 0;
}

// The current directory wins when it holds at least one target. Otherwise the program's own folder
// becomes the working folder for all later relative paths, even if the second scan finds nothing
// either.
void Application::FindWorkingFolder() {
  if (ScanTargets() > 0) return;
  const std::string program = platform::ModulePath();
  const std::size_t cut = program.find_last_of("/\\");
  if (cut == std::string::npos) return;
  platform::SetCurrentDirectory(program.substr(0, cut));
  ScanTargets();
}

// Names are appended without clearing targets_; the second scan in FindWorkingFolder follows only
// an empty first one, so no name is listed twice. Entries starting with a dot are left out, which
// covers "." and "..". The spelling found on disk is kept in targets_folder_ for later paths.
int Application::ScanTargets() {
  // The folder is "targets" on a file system that ignores case; here it is found in either
  // spelling.
  for (const auto& entry : platform::ListDirectory("*")) {
    if (entry.is_directory && strcasecmp(entry.name.c_str(), "targets") == 0) {
      targets_folder_ = entry.name;
      break;
    }
  }
  for (const auto& entry : platform::ListDirectory(targets_folder_ + "/*")) {
    if (entry.is_directory && !entry.name.empty() && entry.name[0] != '.')
      targets_.push_back(entry.name);
  }
  std::sort(targets_.begin(), targets_.end());
  return static_cast<int>(targets_.size());
}

// Only the first line counts. A missing, empty or overlong file gives the undefined marker text,
// which then stands in place of a command line.
void Application::ReadTargetCommandLine() {
  const auto text = ReadTextFile("target.cmd");
  if (!text || text->empty()) {
    target_command_line_ = kUndefinedTarget;
    return;
  }
  const std::size_t lf = text->find('\n');
  target_command_line_ = lf == std::string::npos ? *text : text->substr(0, lf);
}

void Application::ReadTitle() {
  title_ = FormatString("Zav-Shell V%s", kShellVersion);
  if (const auto text = ReadTextFile("version.txt"); text && !text->empty()) title_ += " - " + *text;
}

void Application::ReadScreenSize() {
  const platform::ScreenSize screen = platform::GetScreenSize();
  screen_width_ = screen.width;
  screen_height_ = screen.height;
  const std::size_t at = command_line_.find("-size=");
  if (at == std::string::npos) return;
  // "%dx%d": each dimension that parses replaces the screen's.
  int w = screen_width_, h = screen_height_;
  // The 6 skips "-size=". Reading stops at the first mismatch: "-size=1024" changes only the
  // width, and "-size=x600" changes nothing because the width must parse first.
  std::sscanf(command_line_.c_str() + at + 6, "%dx%d", &w, &h);
  screen_width_ = w;
  screen_height_ = h;
}

// The comparison is exact: "ON" followed by a line end already counts as off.
bool Application::Autostart() const {
  const auto text = ReadTextFile("autostart");
  return text && *text == "ON";
}

// Built from the current directory on each call, so the folder must not change after Start has
// exported this path to the targets; otherwise the shell would look for the code elsewhere.
std::string Application::ExitCodeFilePath() const {
  return platform::CurrentDirectory() + "/" + kExitCodeFile;
}

// With the filter off, writes go straight to the disk and there is nothing to commit. While it is
// on, an uncommitted file would be lost at the next boot.
bool Application::CommitFile(std::string_view path) {
  if (!filter_on_) return true;
  const std::string p(path);
  return WriteFilterCommitFile(p.c_str()) >= 0;
}

void Application::Log(std::string_view text, int level) {
  if (level == 1) {
    AppendLogLine("error.log", text);
    if (window_) window_->SetStatus(std::string(text), true, 0);
    return;
  }
  if (verbose_) AppendLogLine("debug.log", text);
}

std::string Application::support_url() const {
  const char* url = std::getenv("PLX_SHELL_SUPPORT_URL");
  return url && *url ? url : kDefaultSupportUrl;
}

// The markers are tested in order of precedence: consolidation, then a pending update, then the
// automatic start. False is returned only where action 15 was executed; each other path leaves the
// window in use.
bool Application::StartDecision() {
  ShellWindow& w = *window_;
  if (FileExists("ConsolidateConfig")) {
    ConsolidateSecondBoot();
    return false;
  }
  if (FileExists("UpdateInProgress")) {
    if (InstallUpdatePackage(kUpdatePackagePath) == 1) {
      // Removed only after a complete installation; with result 0 or 2 the marker stays and the
      // next start tries again.
      platform::RemoveFile("UpdateInProgress");
      if (WriteFilterEnable() >= 0) {
        w.ExecuteAction(15);
        return false;
      }
    }
    w.ShowButtons(true);
    return true;
  }
  if (w.autostart() && !HasOption("-no_start")) {
    StartTarget();
    return true;
  }
  w.ShowButtons(true);
  return true;
}

void Application::ConsolidateSecondBoot() {
  // Removed before the count, so the next start does not enter this branch again.
  platform::RemoveFile("ConsolidateConfig");
  // The percentage counts steps, not work done: n = 0 shows 0%, n = 15 shows 50% and the last, n =
  // 29, shows 96%.
  for (int n = 0; n < 30; ++n)
    window_->SetStatus(FormatString("Consolidating configuration... (%d%%)", n * 100 / 30), false,
                       1000);
  WriteFilterEnable();
  window_->ExecuteAction(15);
}

// The choice takes effect through the files: target_command_line_ keeps its old value here, and
// the copied target.cmd is read at the next Start. An index outside the list, or a refusal, only
// hides the list.
void Application::ChangeTarget(std::size_t index) {
  window_->ShowTargetList(false, false);
  if (index >= targets_.size()) return;
  const std::string& folder = targets_[index];
  const std::string question =
      FormatString("Are you sure to change the target to\n%s?", TargetDisplayName(folder).c_str());
  if (!window_->prompter().AskYesNo(question)) return;
  const std::string base = targets_folder_ + "/" + folder + "/";
  platform::CopyFile(base + "background.jpg", "background.jpg", false);
  CommitFile("background.jpg");
  platform::CopyFile(base + "cmdline.txt", "target.cmd", false);
  CommitFile("target.cmd");
  SetLogonBackground("background.jpg");
  window_->OnClose();
}

bool Application::SetLogonBackground(const std::string& picture) {
  if (!IsWindows7OrOlder(GetOsVersion())) return false;
  static constexpr const char* kLogon = "C:\\Windows\\System32\\oobe\\info\\backgrounds\\backgroundDefault.jpg";
  const std::string target = platform::NativePath(kLogon);
  platform::CreateDirectories(target.substr(0, target.find_last_of('/')));
  platform::CopyFile(picture, kLogon, false);
  CommitFile(kLogon);
  return true;
}

// Values use the scale of ReadInstallerVersion, so 422 means 4.22 and 650 means 6.50. The texts
// are searched in the whole command line, arguments included; "KEV" wins if both occur, and 0
// means no minimum.
int Application::TargetMinimumVersion() const {
  if (target_command_line_.find("KEV") != std::string::npos) return 422;
  if (target_command_line_.find("Plexafw") != std::string::npos) return 650;
  return 0;
}

void Application::CompatibilityMessage(const char* first_line) {
  window_->prompter().ShowMessage(FormatString(
      "%s\nPlease download the latest version from\n%s\nand install it using the recovery mode "
      "procedure.",
      first_line, support_url().c_str()));
}

// A refusal also returns 1, so the result alone does not prove that a target runs; target_state_ 2
// does. For a minimum of 650, a program marked "6.5" passes and one marked "6.49" (649) is
// refused.
int Application::StartTarget() {
  const std::size_t space = target_command_line_.find(' ');
  const std::string program = target_command_line_.substr(0, space);
  const int version = ReadInstallerVersion(program);
  if (version == 0) {
    CompatibilityMessage("Failed to retreive firmware informations.");
    return 1;
  }
  const int minimum = TargetMinimumVersion();
  if (minimum != 0 && version < minimum) {
    CompatibilityMessage(
        "One or more hardware components are not fully supported by this firmware version.");
    return 1;
  }
  std::vector<std::string> argv = platform::SplitCommandLine(target_command_line_);
  if (argv.empty()) return 0;
  if (argv[0].find_first_of("/\\") != std::string::npos) argv[0] = platform::NativePath(argv[0]);
  // A side file left by an earlier run could share its low byte with the new exit code and be
  // taken for this run's answer, so it goes before the process starts.
  platform::RemoveFile(ExitCodeFilePath());
  platform::Process process;
  if (!process.Start(argv, false)) return 0;
  target_ = std::move(process);
  target_state_ = 2;
  return 1;
}

int Application::RunProgram(const std::string& program, int flags) {
  // Used only in the failure text: flags 3 gives 0x408, shown as 1032. Bit 1 has no other effect
  // here, while bit 0 is also handed to the process start.
  const int creation = ((flags & 1) ? kDetachedProcess : 0) |
                       ((flags & 2) ? kCreateUnicodeEnvironment : 0);
  const std::string native = platform::NativePath(program);
  int error = 0;
  // The updater carries no signature: only a plain file starts, never a link, and its digest
  // goes to the log each time.
  struct stat st{};
  if (::lstat(native.c_str(), &st) != 0) {
    error = WindowsErrorOf(errno);
  } else if (!S_ISREG(st.st_mode)) {
    // 5 is the Windows code for access denied. Since lstat describes a link itself and not its
    // destination, links end here along with folders.
    error = 5;
  } else {
    AppendLogLine("debug.log", FormatString("Starting '%s' (SHA-256 %s)", program.c_str(),
                                             FileSha256(program).c_str()));
    platform::Process process;
    if (process.Start({native}, (flags & 1) != 0))
      error = 0;
    else
      error = WindowsErrorOf(process.last_error());
  }
  if (error == 0) {
    // Reached only after a successful start, so a failed one leaves the shell running with the
    // error in its status line. When end_process_ is set, the call may return and the result is 0.
    if (flags & 4) {
      if (end_process_)
        end_process_(0);
      else
        platform::ExitProcess(0);
    }
    return 0;
  }
  window_->SetStatus(FormatString("Create process '%s' failed (error = %d, flags = %d)",
                                  program.c_str(), error, creation),
                     false, 0);
  return error;
}

void Application::HandleTargetExit() {
  if (target_state_ != 2) return;
  const std::optional<int> low = target_.Wait(0);
  if (!low) {
    if (target_.Running()) return;  // still running: the next tick asks again
    target_state_ = 1;              // lost: nothing to act on
    return;
  }
  int code = *low;
  // A code wider than a byte travels through the side file; it counts only when its low byte
  // is the one the process ended with.
  const std::string side = ExitCodeFilePath();
  if (const auto wide = platform::ReadExitCodeFile(side); wide && (*wide & 0xFF) == (code & 0xFF))
    code = *wide;
  platform::RemoveFile(side);
  // Set before the switch, because StartTarget in cases 1 and 3 puts the state back to 2; setting
  // it afterwards would stop the new target from being watched.
  target_state_ = 1;
  // The low byte is the action, the rest its argument. Code 1284 (0x504) means action 4 with
  // argument 5: the updater is started detached and the shell ends. The process itself can only
  // end with 4, and without a matching side file the argument would be 0.
  const unsigned action = static_cast<unsigned>(code) & 0xFF;
  const unsigned argument = static_cast<unsigned>(code) >> 8;
  ShellWindow& w = *window_;
  switch (action) {
    case 0:
      w.ShowButtons(true);
      break;
    case 1:
      w.ShowButtons(false);
      // Only result 1 starts the target again; 0 means a reboot is already under way, and 2 leaves
      // the installer's error in the status line.
      if (InstallUpdatePackage(kUpdatePackagePath) == 1) StartTarget();
      break;
    case 2:
      w.ShowButtons(false);
      w.SetStatus("Power off...", false, 0);
      SystemShutdown(1);
      break;
    case 3:
      StartTarget();
      break;
    case 4:
      RunProgram(kUpdaterProgramPath, static_cast<int>(argument));
      break;
    case 5:
      w.ShowButtons(false);
      w.SetStatus("Rebooting...", false, 0);
      SystemShutdown(2);
      break;
    default:
      w.ShowButtons(true);
      w.SetStatus(FormatString("Unknow action '%d'", static_cast<int>(action)), true, 0);
      break;
  }
}

bool Application::SystemShutdown(int mode) { return platform::System().ExitSystem(mode); }

}  // namespace shell
