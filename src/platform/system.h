#pragma once
// Power and system requests (reboot, power-off, system time, network settings, volume flush,
// screen saver) through one interface. The Linux form records every request, so that tests can
// assert on it, and acts only when the program is configured to (environment
// PLX_SYSTEM_ACTIONS=1); otherwise it answers as the machine would have. With
// PLX_SYSTEM_REQUESTS_FILE set, each request is also appended to that file as one line.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct SystemRequest {
  std::string what;                // "reboot", "poweroff", "set_time", "adapter", "flush", ...
  std::vector<std::string> args;  // the request's arguments as text
};

class SystemControl {
 public:
  virtual ~SystemControl() = default;
  // how: 1 shut down, 2 restart. False when the request was refused.
  virtual bool ExitSystem(int how) = 0;
  virtual bool SetSystemTime(std::int64_t unix_seconds) = 0;
  // Runs the network configuration tool with an argument vector (never through a shell);
  // the tool's exit code, or nullopt when it cannot be started.
  virtual std::optional<int> RunNetworkTool(const std::vector<std::string>& argv) = 0;
  // Flushes a volume's write cache; false when the volume cannot be opened or flushed.
  virtual bool FlushVolume(char drive_letter) = 0;
  virtual void DisableScreenSaver() = 0;
};

// The Linux form: records, and acts only where configured.
class RecordingSystemControl final : public SystemControl {
 public:
  bool ExitSystem(int how) override;
  bool SetSystemTime(std::int64_t unix_seconds) override;
  std::optional<int> RunNetworkTool(const std::vector<std::string>& argv) override;
  bool FlushVolume(char drive_letter) override;
  void DisableScreenSaver() override;

  std::vector<SystemRequest> Requests();
  void ClearRequests();
  // Whether requests act on the machine (from PLX_SYSTEM_ACTIONS, or set by a test).
  void SetActing(bool acting);
  // Outcome for requests while not acting (tests inject failures with false).
  void SetSimulatedResult(bool ok);

 private:
  void Record(std::string what, std::vector<std::string> args);
  bool Acting();
  std::mutex mu_;
  std::vector<SystemRequest> requests_;
  std::optional<bool> acting_;
  bool simulated_ok_ = true;
};

// The process-wide interface; the recording form unless a test installed another.
SystemControl& System();
RecordingSystemControl& RecordingSystem();
void SetSystem(SystemControl* system);

// Network adapters as the system reports them.
struct NetworkAdapter {
  std::string name;                  // the friendly name (the interface name here)
  std::uint8_t hardware_address[6]{};
  std::uint32_t ipv4 = 0;            // first part in the most significant byte; 0 if none
};
std::vector<NetworkAdapter> ListNetworkAdapters();

// The four 16-bit parts of a program's fixed version information (major, minor, build,
// revision), found by the VS_FIXEDFILEINFO signature 0xFEEF04BD in the file; our programs embed
// one. nullopt when the file has none.
std::optional<std::array<std::uint16_t, 4>> ReadFileVersion(const std::string& path);

// The network stack's start-up (Winsock's); 0 when ready, else the system's error code.
int NetworkStartup();

}  // namespace platform
