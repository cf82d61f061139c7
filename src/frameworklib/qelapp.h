#pragma once
// The framework's application base. Exactly one object of a class derived from QELapp exists;
// its constructor makes it the application object that every framework part reaches through
// GetApp(). main() hands it the command-line text and calls InitInstance, which runs the whole
// life of the program (framework set-up, the application's Run hook, the exit path) and ends
// the process with the application's exit code; it never returns.
//
// Threads: InitInstance, Run and the user interface run on the main thread; BootThread on its
// own thread; FilterError on whichever thread raises an error. Start-up fields (options,
// framework path, flags) are written before any other thread of ours exists and only read
// afterwards; the version list and the login are guarded because device start-up, the web
// server and the panel touch them while the program runs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"

struct ErrorRecord;

namespace platform {
class SingleInstanceLock;
}

// Ticks per second of the performance counter; read once by the application's constructor.
inline std::atomic<std::int64_t> PerfCounterFrequency{platform::kPerfCounterFrequency};

class QELapp {
 public:
  // The parsed command line: one map from option key to value, filled from every flag
  // parameter (begun with '-' or '/', which is stripped) that holds "=".
  class QELCommandLineInfo {
   public:
    virtual ~QELCommandLineInfo() = default;
    // One parameter as the command-line parser hands it over; flag: it began with '-' or '/'
    // (already stripped); last: it is the final parameter.
    virtual void ParseParam(const char* param, bool flag, bool last);
    // Splits the command-line text as the runtime splits it into arguments and parses each.
    void ParseCommandLine(const std::string& command_line);
    // The value of a key; the empty text when the key was not given.
    const std::string& Option(const std::string& key) const;
    const std::unordered_map<std::string, std::string>& Options() const { return options_; }

   private:
    std::unordered_map<std::string, std::string> options_;
  };

  static constexpr int kVersionEntries = 64;
  static constexpr int kVersionEntrySize = 64;
  static constexpr const char* kFrameworkName = "Zav Framework";
  static constexpr const char* kFrameworkVersion = "2.2.2";
  static constexpr const char* kDefaultFrameworkPath = "..\\src\\frameworklib\\data";

  QELapp();
  virtual ~QELapp();
  QELapp(const QELapp&) = delete;
  QELapp& operator=(const QELapp&) = delete;

  // ---- Start-up and exit --------------------------------------------------------------------
  // The text after the program name (the runtime's command-line text); set by main() before
  // InitInstance. The application's Run hook may replace it before later readers see it.
  void SetCommandLine(std::string command_line);
  const std::string& CommandLine() const { return command_line_; }
  // The executable's base name (without folder and extension).
  const std::string& ExeName() const { return exe_name_; }

  // The whole program: Start, then Exit with its result. Never returns.
  [[noreturn]] void InitInstance();

  // What Start leaves to the exit path.
  struct StartResult {
    int exit_code = 0;
    // The process must end at once with exit_code, skipping the exit path ("-run_once" with
    // another instance running, or the reboot after installing fonts).
    bool end_at_once = false;
  };
  // Start-up steps 1 to 13, then the Run hook (step 14).
  StartResult Start();
  // The exit path (steps 15 to 18): close the log, save changed parameters, restart for -1
  // (never returns when the new program starts), wait 5 s for 1, shut the write filter down.
  // Returns the code the process ends with.
  int Finish(int exit_code);
  // Step 19.
  [[noreturn]] static void Exit(int exit_code);

  // ---- The seven hooks, in this order ------------------------------------------------------
  // Runs the program on the main thread; the process exit code: -1 starts the program again,
  // 1 waits 5 s and ends with 1, any other value ends with that value.
  virtual int Run();
  // The application's boot work, on the boot thread started by CreateParmsAndBoot.
  virtual void BootThread();
  // Constructs every parameter of the application (user-interface thread, before boot).
  virtual void CreateParameters();
  // Called for every raised error on the raising thread: true posts it to the main panel.
  virtual bool FilterError(ErrorRecord* record);
  // A finished parameter backup blob; empty: no backup.
  virtual std::vector<std::uint8_t> MakeBackup();
  // The file name to offer for a backup (without extension, at most 39 characters) and the
  // accepted extensions, comma-separated (the first for saving); returns 0.
  virtual int GetBackupName(std::string& name, std::string& extensions);
  // Restores the selected files of a backup file; on failure error_text says why.
  virtual bool RestoreBackup(const char* path, const std::uint8_t* selection,
                             std::string& error_text);

  // ---- Operations ---------------------------------------------------------------------------
  // Enters or replaces the version of a component ("%s: %s"); the first version ever entered
  // also becomes the log header's version text. False when all 64 entries hold other names.
  bool SetVersion(const char* name, const char* version);
  // The entries in use, front to back.
  std::vector<std::string> Versions() const;

  // Creates the framework parameters, calls CreateParameters, starts the boot thread.
  void CreateParmsAndBoot();

  // True when the command-line text contains option anywhere (also inside a longer word).
  bool HasOption(const char* option) const;
  QELCommandLineInfo* commandLineInfo() const { return commandLineInfo_.get(); }

  // The login at the panel or through the web access page.
  struct Login {
    std::string user;   // empty when nobody is logged in
    std::int8_t level = 0;
    std::uint8_t web = 0;  // 1 when the login came from the web access page
    std::int64_t time = 0;  // Unix seconds
  };
  Login CurrentLogin() const;
  // Cuts the name to 30 characters.
  void SetLogin(const std::string& user, std::int8_t level, bool web, std::int64_t unix_seconds);
  void Logout();
  std::int8_t CurrentLevel() const { return currentLevel.load(std::memory_order_acquire); }

  // ---- Fields ------------------------------------------------------------------------------
  // The machine model name (names the error dump file); written by the application during
  // start-up.
  char modelName[32] = {};
  // The program's file name without folder and extension (the main window's title).
  char programName[32] = {};
  std::atomic<bool> noAutomation{false};
  std::atomic<bool> debugAutomation{false};
  // The framework data folder: "framework_path" from the command line, else the default.
  std::string frameworkPath;
  // Level of the current login (0: nobody); mirrors CurrentLogin().level for lock-free readers.
  std::atomic<std::int8_t> currentLevel{0};
  // Bound to "QEL.DisableHTTPAuthentication" and "QEL.DisableXMLauthentication".
  std::uint8_t disableHttpAuthentication = 0;
  std::uint8_t disableXmlAuthentication = 1;
  // Bound to "QEL.AdminsLogoutTimer".
  std::int16_t adminsLogoutTimer = 10;

 protected:
  // Start-up phases, in order; each may end the start-up early through StartResult.
  void InitFramework();                          // steps 1 to 4
  std::optional<StartResult> TakeInstanceLock();  // steps 5 and 6
  void ReadSwitches();                           // step 7
  std::optional<StartResult> PrepareEmbedded();  // step 8
  void LoadFrameworkData();                      // steps 9 to 13

 private:
  std::unique_ptr<QELCommandLineInfo> commandLineInfo_;
  std::string command_line_;
  std::string exe_name_;
  std::unique_ptr<platform::SingleInstanceLock> instance_lock_;

  mutable std::mutex version_mu_;
  char versionList[kVersionEntries][kVersionEntrySize] = {};  // guarded by version_mu_

  mutable std::mutex login_mu_;
  Login login_;  // guarded by login_mu_
};

// The application object; null before its construction and after its destruction.
QELapp* GetApp();

// Starts the network stack, repeating until startup() answers 0. The errors 10036 and 10091
// are transient: 500 ms apart, "Network interface error: %d" logged at the fifth. Any other
// failure is logged and retried after 500 ms. Returns the number of attempts.
int StartNetworkStack(const std::function<int()>& startup);

// Copies every file of fonts_dir (names beginning with '.' and folders skipped) into
// system_fonts_dir without overwriting, committing each copy; the number copied.
int InstallFonts(const std::string& fonts_dir, const std::string& system_fonts_dir);

// The highest firmware number of name-<number>.<extension> in the update folders ("C:/Updates"
// on the embedded edition; else <framework path>/Updates, then Updates); 0 when none. path_out
// (when given) receives "<folder>/<file>" of the winner and is left alone when none is found.
int FindFirmwareFile(const char* name, const char* extension, std::string* path_out);
