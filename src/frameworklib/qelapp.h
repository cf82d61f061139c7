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
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "frameworklib/backup.h"
#include "frameworklib/errors.h"
#include "frameworklib/languages.h"
#include "frameworklib/users.h"
#include "platform/clock.h"

class QELparm;

namespace platform {
class SingleInstanceLock;
}

// Ticks per second of the performance counter; read once by the application's constructor.
inline std::atomic<std::int64_t> PerfCounterFrequency{platform::kPerfCounterFrequency};

// From its construction on, the application is the error registry's application filter.
class QELapp : public ErrorFilter {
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
  // The framework's start-up (write filter, command line, framework path, version, screen
  // saver, single instance, switches, embedded set-up, network, users, languages, error texts),
  // then the Run hook.
  StartResult Start();
  // The exit path: close the log, save changed parameters, restart for -1
  // (never returns when the new program starts), wait 5 s for 1, shut the write filter down.
  // Returns the code the process ends with.
  int Finish(int exit_code);
  // Ends the process with exit_code.
  [[noreturn]] static void Exit(int exit_code);

  // The seven hooks, in this order
  // Runs the program on the main thread; the process exit code: -1 starts the program again,
  // 1 waits 5 s and ends with 1, any other value ends with that value.
  virtual int Run();
  // The application's boot work, on the boot thread started by CreateParmsAndBoot.
  virtual void BootThread();
  // Constructs every parameter of the application (user-interface thread, before boot).
  virtual void CreateParameters();
  // Called for every raised error on the raising thread: true posts it to the main panel.
  bool FilterError(ErrorRecord* record) override;
  // A finished parameter backup blob; empty: no backup.
  virtual std::vector<std::uint8_t> MakeBackup();
  // The same without the account files (their scramble hides no password from whoever reads
  // them), for callers below the highest level; empty: no backup.
  virtual std::vector<std::uint8_t> MakeBackupWithoutAccounts();
  // The file name to offer for a backup (without extension, at most 39 characters) and the
  // accepted extensions, comma-separated (the first for saving); returns 0.
  virtual int GetBackupName(std::string& name, std::string& extensions);
  // Restores the selected files of a backup file; on failure error_text says why. The base
  // reads the file (ReadBackupFile) and writes its selected files back (RestoreBackupFiles).
  virtual bool RestoreBackup(const char* path, const std::uint8_t* selection,
                             std::string& error_text);

  // Parameter backups (frameworklib/backup.h)
  // The blob of the listed files (markers kept, missing files dropped); empty on failure.
  static std::vector<std::uint8_t> BuildBackup(const char* description,
                                               std::span<const BackupEntry> list);
  static std::unique_ptr<DecodedBackup> ReadBackupFile(const char* path, std::string& error_text);
  static std::unique_ptr<DecodedBackup> DecodeBackup(std::span<const std::uint8_t> blob,
                                                     std::string& error_text);
  // Writes back the selected files of a backup that the backup list allows; never "admins.dat".
  bool RestoreBackupFiles(const DecodedBackup& backup, const std::uint8_t* selection) const;
  // The files a restore may write, as patterns ("Parameters/*.par", "Media/*"): the
  // application's backup list. Until the application sets it, a restore writes no file.
  void SetBackupAllowList(std::vector<std::string> patterns);

  // Operations
  // Enters or replaces the version of a component ("%s: %s"); the first version ever entered
  // also becomes the log header's version text. False when all 64 entries hold other names.
  bool SetVersion(const char* name, const char* version);

  // Errors, on the process-wide registry (GetErrorRegistry()). RaiseError: 1 when posted to the
  // main panel, 0 when filtered out or lost. DumpErrors lists every registration to the resource,
  // or to "errors (<modelName>).txt" without one.
  std::unique_ptr<ErrorRecord> FormatError(const ErrorEntry& key, bool listing) const;
  int RaiseError(int code, int sub1, int sub2, int sub3, const char* text);
  void DumpErrors(QELhttpresource* resource);
  void PostPanelCommand(int command_id, int param);
  // The entries in use, front to back.
  std::vector<std::string> Versions() const;
  // The same into a table of the caller's, without allocating (a web document per request);
  // returns how many.
  int CopyVersions(char (&out)[kVersionEntries][kVersionEntrySize]) const;

  // Creates the framework parameters (once), calls CreateParameters, starts the boot thread.
  void CreateParmsAndBoot();
  // The framework parameters alone (once), for a panel or server that runs without the boot.
  void CreateFrameworkParms();

  // The account lists ("admins.dat", "users.dat") and the language table ("Languages.csv"),
  // loaded during start-up.
  UserAccounts& Users() { return users_; }
  LanguageTable& Languages() { return languages_; }
  bool LoadUsers() { return users_.LoadUsers(UserAccounts::kAdminsFile, UserAccounts::kUsersFile); }
  int Authenticate(std::string& name, std::string_view password, bool match_name) const {
    return users_.Authenticate(name, password, match_name);
  }
  int AddUser(int kind, std::string_view name, std::string_view password,
              std::string_view confirmation, int level) {
    return users_.AddUser(kind, name, password, confirmation, level);
  }
  int SetPassword(std::string_view name, std::string_view password) {
    return users_.SetPassword(name, password);
  }
  bool DeleteUser(std::string_view name) { return users_.DeleteUser(name); }
  bool GetUser(int kind, int index, std::string* name, int* level) const {
    return users_.GetUser(kind, index, name, level);
  }
  bool UserExists(std::string_view name) const { return users_.UserExists(name); }
  bool IsAdminsFileNewer(const char* path) const { return users_.IsAdminsFileNewer(path); }
  std::wstring Translate(std::string_view text, int* colour = nullptr) const {
    return languages_.Translate(text, colour);
  }
  void SetLanguage(int index) { languages_.SetLanguage(index); }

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

  // Fields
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
  void InitFramework();                          // write filter, options, path, version
  std::optional<StartResult> TakeInstanceLock();  // screen saver off, "-run_once"
  void ReadSwitches();                           // "-no_auto", "-debug_auto"
  std::optional<StartResult> PrepareEmbedded();  // own folder, fonts, reboot
  void LoadFrameworkData();                      // network, users, languages, error texts

 private:
  std::unique_ptr<QELCommandLineInfo> commandLineInfo_;
  std::string command_line_;
  std::string exe_name_;
  std::unique_ptr<platform::SingleInstanceLock> instance_lock_;

  mutable std::mutex version_mu_;
  char versionList[kVersionEntries][kVersionEntrySize] = {};  // guarded by version_mu_

  mutable std::mutex login_mu_;
  Login login_;  // guarded by login_mu_

  mutable std::mutex backup_mu_;
  BackupAllowList backup_allow_list_;  // guarded by backup_mu_

  UserAccounts users_;
  LanguageTable languages_;
  // The four "QEL." parameters, bound to the fields above. They stay registered for the life of
  // the program, as the application object does.
  std::vector<std::unique_ptr<QELparm>> framework_parms_;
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
