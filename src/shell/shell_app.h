#pragma once
// The shell's application object: the options and files it reads at start, the write-filter
// library, the start decision (consolidation, pending update, automatic start, buttons), the
// targets and the start of the current one, the exit-code actions and the update-package
// installer. Everything runs on the shell's one thread, inside the window's modal loop; the
// write-filter library's log callback arrives on that thread too.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

class UpdatePackage;

namespace shell {

class ShellWindow;

// The fixed paths of the update hand-over between the target and the shell.
inline constexpr const char* kUpdatePackagePath = "C:\\Updates\\fw_update.pkg";
inline constexpr const char* kUpdaterProgramPath = "C:\\Updates\\fw_update.exe";
inline constexpr const char* kUndefinedTarget = "*** undefined ***";
// Where a target's exit code wider than a byte arrives (PLX_EXIT_CODE_FILE), in the working
// folder.
inline constexpr const char* kExitCodeFile = "target.exitcode";
// The maker's web address in the two compatibility messages; the environment variable
// PLX_SHELL_SUPPORT_URL replaces it.
inline constexpr const char* kDefaultSupportUrl = "https://www.plexa-print.com/support";

class Application {
 public:
  // command_line: the program's arguments joined by blanks (options are found as substrings).
  explicit Application(std::string command_line);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The application while it lives (the write-filter library's callback reaches it here).
  static Application* Current();

  // The whole program: InitInstance, then ExitInstance's result.
  int Run();
  // Runs the start-up steps, the start decision and the modal loop; always false.
  bool InitInstance();
  // WriteFilterCleanup; the exit code 0.
  int ExitInstance();

  // Steps 1 to 9 of the start: the window object, the options, the write filter, the files,
  // the screen size, then the window with the start decision. InitInstance runs it, then the
  // modal loop; tests run it headless.
  void Start(bool headless);

  // The start-up steps before the window, in order.
  void StartWriteFilter();
  void FindWorkingFolder();  // scans the targets, or moves to the program's folder and again
  void ReadTargetCommandLine();
  void ReadTitle();
  void ReadScreenSize();

  // Targets (sorted byte-wise) and the current one's command line.
  int ScanTargets();
  const std::vector<std::string>& targets() const { return targets_; }
  const std::string& target_command_line() const { return target_command_line_; }
  // Change of target: asks, copies the folder's picture and command line, closes the window.
  void ChangeTarget(std::size_t index);
  bool SetLogonBackground(const std::string& picture);

  // Starts the current target after the compatibility check. The message box's answer, 1 when
  // started, 0 when the start failed (silently).
  int StartTarget();
  // Starts a program without arguments; flags bit 0 detached, bit 1 Unicode environment, bit 2
  // end the shell with 0 once started. 0 started, otherwise the Windows error code.
  int RunProgram(const std::string& program, int flags);
  // The 500-ms poll of the running target and the action its exit code asks for.
  void HandleTargetExit();
  // mode 1 shut down, 2 reboot; through the system layer.
  static bool SystemShutdown(int mode);

  // Update packages: 1 installed, 0 rebooting to switch the filter off, 2 failed.
  int InstallUpdatePackage(const std::string& path);
  bool PrepareUpdateReboot(bool disable_filter);
  // Where a package may write (UpdatePackage::InstallRootsFromSetting).
  std::vector<std::string> InstallRoots() const;

  // Commits a file the shell wrote (true at once when the filter is off in this boot).
  bool CommitFile(std::string_view path);
  // The shell's log: level 1 to "error.log" and the status line as an error; others to
  // "debug.log" with "-verbose".
  void Log(std::string_view text, int level);

  // The start decision (the last step of the window's creation); true when the window should
  // start its timers.
  bool StartDecision();
  void ConsolidateSecondBoot();

  bool HasOption(std::string_view option) const;
  bool Autostart() const;

  int target_state() const { return target_state_; }
  const std::string& title() const { return title_; }
  int screen_width() const { return screen_width_; }
  int screen_height() const { return screen_height_; }
  bool verbose() const { return verbose_; }
  bool filter_on() const { return filter_on_; }
  ShellWindow* window() const { return window_.get(); }
  std::string support_url() const;

  // Tests and the window: the window the application drives, created before the write filter.
  void CreateWindowObject();
  // What the shell does instead of ending its process after a start with flag bit 2 (tests).
  void SetEndProcess(std::function<void(int)> end) { end_process_ = std::move(end); }
  // The working folder's exit-code side file, absolute.
  std::string ExitCodeFilePath() const;

 private:
  bool ApplyPackageEntry(UpdatePackage& package, std::size_t index);
  int TargetMinimumVersion() const;
  void CompatibilityMessage(const char* first_line);

  const std::string command_line_;
  int target_state_ = 0;
  platform::Process target_;
  std::string title_;
  std::vector<std::string> targets_;
  std::string targets_folder_ = "targets";
  std::string target_command_line_ = kUndefinedTarget;
  int screen_width_ = 0;
  int screen_height_ = 0;
  bool verbose_ = false;
  bool filter_on_ = true;
  bool filter_started_ = false;
  std::unique_ptr<ShellWindow> window_;
  std::function<void(int)> end_process_;
};

}  // namespace shell
