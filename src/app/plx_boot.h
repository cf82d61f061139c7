#pragma once
// What the boot thread calls outside the application: the embedded PC's system
// (its edition, the write filter, reboot, the registry, ending the process) and
// the machine control, the print path, the web server and the sharing server.
// The defaults call the real ones; tests install fakes on the application
// object before the boot runs, so that the boot's order and its decisions can
// be checked without a machine.
//
// Threads: everything here runs on the boot thread.

#include <cstdint>
#include <string>
#include <string_view>

class PlxApp;

// The embedded Windows PC's facilities the boot uses. None of them exists on
// Linux: the default answers as a PC without an embedded edition and without a
// write filter.
class PlxBootSystem {
 public:
  virtual ~PlxBootSystem() = default;
  virtual bool IsEmbedded();
  virtual bool IsWriteFilterEnabled();
  virtual bool DisableWriteFilter();
  virtual bool EnableWriteFilter();
  virtual bool Reboot();
  // Sets a DWORD value of a key under the local machine; false when the key
  // does not open.
  virtual bool SetRegistryDword(const char* key, const char* value, std::uint32_t data);
  // Ends the process with the code (the default never returns).
  virtual void EndProcess(int code);
  virtual std::string OsName();
  // The low four bytes of the hardware address of the first adapter matching
  // the pattern.
  virtual std::uint32_t FindAdapter(const char* pattern);
};
PlxBootSystem& DefaultBootSystem();

// The boot's calls into the machine control, the print path and the services.
class PlxBootCalls {
 public:
  virtual ~PlxBootCalls() = default;
  virtual void CtrlControl(int kind);
  virtual void HeadControl(int kind);
  virtual void ApplyAxisSettings();
  virtual void ApplyInkSettings();
  // The machine control's start-up signal; the machine control has none yet, so
  // this does nothing until it does.
  virtual void StartStartupSignal();
  virtual void InitPrintModes();
  virtual void NetworkStart();
  virtual void StartWebServer(bool forward_dryer);
  // Publishes "Pause" and the seven shared variables and serves sharing node 1.
  virtual void StartSharing(PlxApp& app);
};
PlxBootCalls& DefaultBootCalls();

// "Windows 10" for system version 10.0, "Windows 7" for 6.1, otherwise
// "Unknown".
std::string GetOsName();

// The level of a dump switch: 0 when the option is absent or its number is refused, 1 when it
// stands alone, the low byte of the decimal number after "option=" otherwise.
std::uint8_t ParseDumpLevel(std::string_view command_line, std::string_view option);

inline constexpr const char* kInstallerVersionKey = "InstallerVersion ";
inline constexpr const char* kNewShellProgram = "C:/Updates/Zav-Shell.exe";
inline constexpr const char* kShellProgram = "C:/Zav-Shell/Zav-Shell.exe";
inline constexpr const char* kOldShellProgram = "C:/Zav-Shell/Zav-Shell.old";
inline constexpr const char* kShellProgramCopy = "C:/Zav-Shell/Zav-Shell.new";
inline constexpr const char* kShellServiceKey = "SYSTEM\\CurrentControlSet\\services\\zUviru";
inline constexpr const char* kDryerPackage = "C:/Updates/Zav-Torvix.pkg";
inline constexpr const char* kDryerFolder = "../Torvix";
inline constexpr const char* kDryerProgram = "../Torvix/Zav-TDryer64.exe";
inline constexpr const char* kShellUpdatePackage = "C:/Updates/fw_update.pkg";

// What an update may install. The shell program carries no signature, so only what its
// format allows is checked: a program copy must carry the version it was chosen for. (The
// dryer's package entries are checked whole by UpdatePackage::CheckEntries.)
enum class UpdateItem { ShellProgram };
bool CheckUpdateItem(UpdateItem item, std::string_view path, std::uint32_t expected_version);

struct ShellUpdateOutcome {
  std::uint32_t installed_version = 0;  // 0 when it cannot be read
  bool end_process = false;             // the PC reboots: the program ends with 0
};
// Installs a newer shell program waiting in "C:/Updates" (embedded edition
// only). The copy is made to a temporary name and checked before the swap; any
// failure restores the old program and does not reboot.
ShellUpdateOutcome UpdateShellProgram(PlxBootSystem& system);
