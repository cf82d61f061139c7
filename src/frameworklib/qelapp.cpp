/*
 * Carries the program from set-up to the end of its process. InitInstance calls Start, whose
 * phases prepare options, instance lock, folders, network, accounts and texts before the Run hook
 * takes over; Finish then saves the parameters and restarts or ends the program. A phase that ends
 * the start-up early skips Finish as well. The boot thread is kept in process-wide state, started
 * by CreateParmsAndBoot once the parameters exist and joined by the destructor. Versions, login
 * and backup patterns each have their own mutex, because other threads use them while the program
 * runs.
 */
#include "frameworklib/qelapp.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "frameworklib/boot_thread.h"
#include "frameworklib/crash_handler.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/startup_steps.h"
#include "frameworklib/utils.h"
#include "frameworklib/writefilter.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/thread.h"

namespace {

// The static inside the function is built on first use, so GetApp also works from static
// initialisers and answers null until an application object exists.
std::atomic<QELapp*>& AppPointer() {
  static std::atomic<QELapp*> app{nullptr};
  return app;
}

// Copies text into a fixed field, cutting it to the field's size less the terminator.
template <std::size_t N>
void CopyField(char (&field)[N], const std::string& text) {
  const std::size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// The file name without folder and extension of a module path ('\' or '/' separated).
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  // A dot in first place belongs to the name and stays. "C:\app\panel.exe" gives "panel", while
  // ".panel" is left as it is.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// The boot thread of the application object (one per process).
struct BootThreadState {
  std::mutex mu;
  platform::Thread thread;  // guarded by mu
};
BootThreadState& Boot() {
  // Never destroyed: a static destructor must not join a boot thread that may still run.
  static BootThreadState* state = new BootThreadState;
  return *state;
}

constexpr int kWsaInProgress = 10036;
constexpr int kWsaSysNotReady = 10091;
constexpr int kNetworkRetryMs = 500;
constexpr int kTransientLogAt = 5;
constexpr std::int64_t kUpdateWaitMs = 5000;

}  // namespace

// The acquire load pairs with the release store in the constructor: a thread that sees the pointer
// also sees what was written before it was stored.
QELapp* GetApp() { return AppPointer().load(std::memory_order_acquire); }

// Splits at the first '=', so a value may hold further ones: "path=a=b" gives key "path" and value
// "a=b". A key given twice keeps its last value. Flags without '=' are dropped here; switches such
// as "-no_auto" are found by HasOption in the raw text instead.
void QELapp::QELCommandLineInfo::ParseParam(const char* param, bool flag, bool /*last*/) {
  if (!flag || param == nullptr) return;
  const char* eq = std::strchr(param, '=');
  if (eq == nullptr) return;
  options_[std::string(param, eq)] = std::string(eq + 1);
}

void QELapp::QELCommandLineInfo::ParseCommandLine(const std::string& command_line) {
  const std::vector<std::string> args = platform::SplitCommandLine(command_line);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool flag = !a.empty() && (a[0] == '-' || a[0] == '/');
    ParseParam(flag ? a.c_str() + 1 : a.c_str(), flag, i + 1 == args.size());
  }
}

// Answers by reference, so the empty text has to be a static that outlives the call.
const std::string& QELapp::QELCommandLineInfo::Option(const std::string& key) const {
  static const std::string kEmpty;
  const auto it = options_.find(key);
  return it == options_.end() ? kEmpty : it->second;
}

QELapp::QELapp() : commandLineInfo_(std::make_unique<QELCommandLineInfo>()) {
  PerfCounterFrequency.store(platform::kPerfCounterFrequency, std::memory_order_relaxed);
  exe_name_ = BaseName(platform::ModulePath());
  CopyField(programName, exe_name_);
  AppPointer().store(this, std::memory_order_release);
  GetErrorRegistry().SetApplicationFilter(this);
}

QELapp::~QELapp() {
  // The boot thread has ended (or its application ended it first): it is joined with the object.
  JoinBootThread();
  GetErrorRegistry().RemoveFilter(this);
  // The exchange clears the pointer only while it still names this object; one stored later by
  // another object stays in place.
  QELapp* self = this;
  AppPointer().compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

void QELapp::SetCommandLine(std::string command_line) { command_line_ = std::move(command_line); }

bool QELapp::HasOption(const char* option) const {
  return option != nullptr && command_line_.find(option) != std::string::npos;
}

// An application that overrides none of these hooks ends with code 0, boots nothing, adds no
// parameters of its own, lets raised errors through to the panel and offers no backup.
int QELapp::Run() { return 0; }
void QELapp::BootThread() {}
void QELapp::CreateParameters() {}
bool QELapp::FilterError(ErrorRecord*) { return true; }
std::vector<std::uint8_t> QELapp::MakeBackup() { return {}; }
std::vector<std::uint8_t> QELapp::MakeBackupWithoutAccounts() { return {}; }

int QELapp::GetBackupName(std::string& name, std::string& extensions) {
  const std::int64_t now = platform::Clock().Now().seconds;
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  // The embedded edition names its backups by the UTC day, the others by the local day, so around
  // midnight the two can differ by one.
  if (EmbeddedEditionFlag.load()) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  char text[40];
  std::strftime(text, sizeof text, "%Y%m%d", &tm);
  name = text;
  extensions = ".qelbk";
  return 0;
}

bool QELapp::RestoreBackup(const char* path, const std::uint8_t* selection, std::string& error_text) {
  error_text.clear();
  const auto backup = ReadBackupFile(path, error_text);
  // A file that can't be read leaves its reason in error_text. When writing the files back fails,
  // the result is false but error_text stays empty.
  return backup != nullptr && RestoreBackupFiles(*backup, selection);
}

std::vector<std::uint8_t> QELapp::BuildBackup(const char* description, std::span<const BackupEntry> list) {
  // The leading :: picks the free function; without it the member would call itself without end.
  return ::BuildBackup(description, list);
}

std::unique_ptr<DecodedBackup> QELapp::ReadBackupFile(const char* path, std::string& error_text) {
  return ::ReadBackupFile(path, error_text);
}

std::unique_ptr<DecodedBackup> QELapp::DecodeBackup(std::span<const std::uint8_t> blob, std::string& error_text) {
  return ::DecodeBackup(blob, error_text);
}

bool QELapp::RestoreBackupFiles(const DecodedBackup& backup, const std::uint8_t* selection) const {
  BackupAllowList allowed;
  {
    // The patterns are copied under the lock and the files written after it, so a slow restore
    // doesn't block SetBackupAllowList.
    std::lock_guard lock(backup_mu_);
    allowed = backup_allow_list_;
  }
  return ::RestoreBackupFiles(backup, selection, allowed);
}

void QELapp::SetBackupAllowList(std::vector<std::string> patterns) {
  std::lock_guard lock(backup_mu_);
  backup_allow_list_ = BackupAllowList(std::move(patterns));
}

bool QELapp::SetVersion(const char* name, const char* version) {
  if (name == nullptr) return false;
  if (version == nullptr) version = "";
  std::lock_guard lock(version_mu_);
  // This must come before the loop, which fills entry 0 and so ends the state that marks the first
  // version.
  if (versionList[0][0] == '\0') SetLogVersionText(GetLog(), version);
  const std::size_t name_len = std::strlen(name);
  for (auto& entry : versionList) {
    // Entries fill from the front and are not removed, so the first empty one shows that no
    // earlier entry matched and the name can go there. snprintf cuts the text to 63 characters and
    // ends it with a zero.
    if (entry[0] == '\0' || std::strncmp(entry, name, name_len) == 0) {
      std::snprintf(entry, kVersionEntrySize, "%s: %s", name, version);
      return true;
    }
  }
  return false;  // all 64 entries name other components
}

std::vector<std::string> QELapp::Versions() const {
  std::lock_guard lock(version_mu_);
  std::vector<std::string> out;
  for (const auto& entry : versionList) {
    // No entry in use can follow an empty one, so the list ends here.
    if (entry[0] == '\0') break;
    out.emplace_back(entry);
  }
  return out;
}

int QELapp::CopyVersions(char (&out)[kVersionEntries][kVersionEntrySize]) const {
  std::lock_guard lock(version_mu_);
  int n = 0;
  while (n < kVersionEntries && versionList[n][0] != '\0') {
    std::memcpy(out[n], versionList[n], kVersionEntrySize);
    ++n;
  }
  return n;
}

QELapp::Login QELapp::CurrentLogin() const {
  std::lock_guard lock(login_mu_);
  return login_;
}

void QELapp::SetLogin(const std::string& user, std::int8_t level, bool web, std::int64_t unix_seconds) {
  std::lock_guard lock(login_mu_);
  login_ = Login{user.substr(0, 30), level, static_cast<std::uint8_t>(web ? 1 : 0), unix_seconds};
  // Stored while login_mu_ is held, so two logins at the same moment can't leave the level of one
  // beside the name of the other.
  currentLevel.store(level, std::memory_order_release);
}

void QELapp::Logout() {
  std::lock_guard lock(login_mu_);
  login_ = Login{};
  currentLevel.store(0, std::memory_order_release);
}

void QELapp::CreateFrameworkParms() {
  // A later call finds the list filled and does nothing, so a panel may create these parameters
  // first and still call CreateParmsAndBoot. Where a field is bound, the middle number equals that
  // field's initial value in the header (0, 1 and 10); keep the two the same.
  if (framework_parms_.empty()) {
    constexpr const char* kFormat = "%.0lf";
    const auto add = [this](QELparm* parm) { framework_parms_.emplace_back(parm); };
    add(new QELparm("QEL.DisableHTTPAuthentication", std::uint8_t{0}, std::uint8_t{0},
                    std::uint8_t{1}, &disableHttpAuthentication, 0, nullptr, kFormat));
    add(new QELparm("QEL.DisableXMLauthentication", std::uint8_t{0}, std::uint8_t{1},
                    std::uint8_t{1}, &disableXmlAuthentication, 0, nullptr, kFormat));
    add(new QELparm("QEL.AdminsLogoutTimer", std::int16_t{1}, std::int16_t{10}, std::int16_t{100},
                    &adminsLogoutTimer, 0, kFormat));
    // This parameter has no field in QELapp: a typed null pointer stands where the others pass
    // theirs.
    add(new QELparm("QEL.VEK204.PowerDownTimeout", std::int32_t{1}, std::int32_t{100},
                    std::int32_t{200}, static_cast<std::int32_t*>(nullptr), 0, kFormat));
    // The peers a remote panel may connect from, and the peers that may send ControlPort's
    // firmware updates and access files.
    add(new QELparm("QEL.RemotePanelAllow", "127.0.0.0/8", nullptr, 0, "%s", nullptr));
    add(new QELparm("QEL.ControlPortAllow", "127.0.0.0/8", nullptr, 0, "%s", nullptr));
  }
}

void QELapp::CreateParmsAndBoot() {
  CreateFrameworkParms();
  CreateParameters();
  BootThreadState& boot = Boot();
  std::lock_guard lock(boot.mu);
  // A second call first waits for the earlier boot thread to end, so two never run at once. The
  // mutex is held during the wait, and other callers wait too.
  if (boot.thread.Joinable()) boot.thread.Join();
  boot.thread =
      platform::Thread("BootThread", platform::ThreadPriority::Normal, [this] { BootThread(); });
}

// Does nothing when no thread was started or it is already joined. BootThread itself must not call
// this, since it would wait for its own end.
void JoinBootThread() {
  BootThreadState& boot = Boot();
  std::lock_guard lock(boot.mu);
  if (boot.thread.Joinable()) boot.thread.Join();
}

void QELapp::InitFramework() {
  if (!startup::InitWriteFilter()) LogPrint(GetLog(), 0, "framework initialization failed!");
  // The options have to be parsed before framework_path can be looked up.
  commandLineInfo_->ParseCommandLine(command_line_);
  frameworkPath = commandLineInfo_->Option("framework_path");
  if (frameworkPath.empty()) frameworkPath = kDefaultFrameworkPath;
  bool list_empty;
  {
    // The lock covers only this look at the list. SetVersion below takes the same mutex, which is
    // not recursive, so holding it until then would deadlock.
    std::lock_guard lock(version_mu_);
    list_empty = versionList[0][0] == '\0';
  }
  if (list_empty) SetLogVersionText(GetLog(), kFrameworkVersion);
  SetVersion(kFrameworkName, kFrameworkVersion);
}

std::optional<QELapp::StartResult> QELapp::TakeInstanceLock() {
  platform::System().DisableScreenSaver();
  std::string name = platform::ModulePath();
  // The lock is named after the full program path, so copies in different folders count as
  // different programs: "C:\app\panel.exe" becomes "C:_app_panel.exe".
  std::replace(name.begin(), name.end(), '\\', '_');
  instance_lock_ = std::make_unique<platform::SingleInstanceLock>(name);
  // The lock is taken even without "-run_once", so a later start that has the option finds this
  // instance.
  if (HasOption("-run_once") && instance_lock_->AlreadyExisted()) return StartResult{0, true};
  return std::nullopt;
}

void QELapp::ReadSwitches() {
  noAutomation = HasOption("-no_auto");
  debugAutomation = HasOption("-debug_auto");
}

std::optional<QELapp::StartResult> QELapp::PrepareEmbedded() {
  if (!EmbeddedEditionFlag.load()) return std::nullopt;
  const std::string module = platform::ModulePath();
  const std::size_t slash = module.find_last_of("\\/");
  // The relative "Fonts" folder below is looked up from here, so this step comes first. The
  // trailing slash is kept because "C:" alone would not name the root folder.
  if (slash != std::string::npos) platform::SetCurrentDirectory(module.substr(0, slash + 1));
  // Only newly copied fonts count. After the restart the files are already there, the count is 0
  // and the start-up goes on instead of restarting again.
  if (InstallFonts("Fonts", "C:\\Windows\\Fonts") > 0) {
    platform::System().ExitSystem(2);
    return StartResult{0, true};
  }
  return std::nullopt;
}

void QELapp::LoadFrameworkData() {
  // Blocks until the network stack has started; there is no limit on the attempts, so users,
  // languages and Run wait as long as that takes.
  StartNetworkStack([] { return platform::NetworkStartup(); });
  if (HasOption("-check_localization")) startup::SetLocalizationCheck(*this, true);
  startup::LoadUsers(*this);
  startup::LoadLanguages(*this);
  startup::RegisterFrameworkErrors();
  startup::RegisterDriveErrors();
}

QELapp::StartResult QELapp::Start() {
  InitFramework();
  if (auto early = TakeInstanceLock()) return *early;
  ReadSwitches();
  if (auto early = PrepareEmbedded()) return *early;
  LoadFrameworkData();
  return StartResult{Run(), false};
}

int QELapp::Finish(int exit_code) {
  CloseLog(GetLog());
  EndLogWriter(GetLog());
  ParmRegistry::Current().StopSaver();  // the save below is the last one
  startup::SaveChangedParameters();
  if (exit_code == -1) {
    // Same program, same arguments: the text is split back as the runtime splits it, so the new
    // process parses exactly the options this one did.
    std::vector<std::string> argv{exe_name_};
    for (auto& a : platform::SplitCommandLine(command_line_)) argv.push_back(std::move(a));
    // Text still buffered in the output streams would be lost when the new program replaces this
    // one.
    std::fflush(nullptr);
    platform::ReplaceProcess(platform::ModulePath(), argv);
    // Only reached when the new program could not be started: end with -1.
  } else if (exit_code == 1) {
    platform::SleepMs(kUpdateWaitMs);
  }
  // A successful restart never gets here, so work that must also happen before a restart belongs
  // above the exit code test.
  startup::ShutdownWriteFilter();
  StopCrashHandler();
  return exit_code;
}

void QELapp::Exit(int exit_code) { platform::ExitProcess(exit_code); }

void QELapp::InitInstance() {
  const StartResult started = Start();
  // Ends without Finish: no parameters are saved and the log is not closed.
  if (started.end_at_once) Exit(started.exit_code);
  Exit(Finish(started.exit_code));
}

int StartNetworkStack(const std::function<int()>& startup) {
  int attempts = 0;
  int transient = 0;
  for (;;) {
    ++attempts;
    const int rc = startup();
    if (rc == 0) return attempts;
    if (rc == kWsaInProgress || rc == kWsaSysNotReady) {
      // The test is for equality, so a long series of transient errors is logged once. The first
      // four pass silently, 500 ms apart, which gives the network about two seconds before
      // anything is reported.
      if (++transient == kTransientLogAt) {
        LogPrint(GetLog(), 0, "Network interface error: %d", rc);
        continue;
      }
    } else {
      LogPrint(GetLog(), 0, "Network interface error: %d", rc);
    }
    // A lasting failure is retried at the transient pace instead of spinning, which would
    // take a core and flood the log.
    platform::SleepMs(kNetworkRetryMs);
  }
}

int InstallFonts(const std::string& fonts_dir, const std::string& system_fonts_dir) {
  int copied = 0;
  for (const auto& e : platform::ListDirectory(fonts_dir + "/*")) {
    if (e.is_directory || e.name.empty() || e.name[0] == '.') continue;
    const std::string to = system_fonts_dir + "\\" + e.name;
    // A font already present is neither overwritten nor counted. PrepareEmbedded relies on this to
    // restart only after a real change.
    if (platform::FileExists(to)) continue;
    if (!platform::CopyFile(fonts_dir + "\\" + e.name, to, true)) continue;
    CommitFile(to.c_str());
    ++copied;
  }
  return copied;
}

int FindFirmwareFile(const char* name, const char* extension, std::string* path_out) {
  if (name == nullptr || extension == nullptr) return 0;
  std::vector<std::string> folders;
  if (EmbeddedEditionFlag.load()) {
    folders.emplace_back("C:/Updates");
  } else {
    QELapp* app = GetApp();
    folders.push_back(JoinPath(app ? app->frameworkPath : std::string(QELapp::kDefaultFrameworkPath),
                               "Updates"));
    folders.emplace_back("Updates");
  }
  const std::string prefix = std::string(name) + "-";
  int best = 0;
  for (const auto& folder : folders) {
    for (const auto& e : platform::ListDirectory(folder + "\\" + prefix + "*." + extension)) {
      if (e.is_directory || e.name.empty() || e.name[0] == '.') continue;
      // The search pattern begins with the prefix, so the number starts right behind it.
      const char* digits = e.name.c_str() + prefix.size();
      char* end = nullptr;
      const long number = std::strtol(digits, &end, 10);
      // Numbers are compared as values, so 12 beats 9 although "9" sorts later as text. Names
      // without digits, zero and negative numbers are dropped, and a tie keeps the file of the
      // earlier folder. The upper limit matters where long has 64 bits, as the result is an int.
      if (end == digits || number <= best || number > INT32_MAX) continue;
      best = static_cast<int>(number);
      if (path_out != nullptr) *path_out = folder + "/" + e.name;
    }
  }
  return best;
}

std::unique_ptr<ErrorRecord> QELapp::FormatError(const ErrorEntry& key, bool listing) const {
  return GetErrorRegistry().FormatError(key, listing);
}

int QELapp::RaiseError(int code, int sub1, int sub2, int sub3, const char* text) {
  return GetErrorRegistry().RaiseError(code, sub1, sub2, sub3, text);
}

void QELapp::DumpErrors(QELhttpresource* resource) {
  // Messages go out untranslated until the language table joins the application object.
  GetErrorRegistry().DumpErrors(resource, modelName, nullptr);
}

void QELapp::PostPanelCommand(int command_id, int param) {
  GetErrorRegistry().PostPanelCommand(command_id, param);
}
