#pragma once
// Clients of the printer's service ports on plain POSIX sockets: StatusPort
// (TCP 9101), ControlPort (TCP 9102) and the discovery responder (UDP 9101).
// Everything is little-endian.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace port_clients {

// One TCP connection with a receive time-out, so that a missing answer fails
// the caller.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // With from set, the connection leaves from that local address (a loopback address other
  // than 127.0.0.1 stands for another computer).
  bool Open(const std::string& host, std::uint16_t port, int timeout_ms = 10000,
            const std::string& from = "");
  void Close();
  bool SendBytes(const void* data, std::size_t n);
  // Exactly n bytes, or nullopt when the peer closed or the time-out ran out
  // first.
  std::optional<std::vector<std::uint8_t>> ReceiveBytes(std::size_t n);
  // True when the peer has closed the connection (no byte arrives and the
  // stream ended).
  bool PeerClosed(int wait_ms);
  // Segments carrying data that arrived on the connection so far (the kernel's count); -1 when
  // it cannot be read.
  long DataSegmentsReceived() const;

 private:
  int fd_ = -1;
};

// StatusPort: request 3 answers with a u32 size, every other request with a u16
// length.
std::optional<std::vector<std::uint8_t>> StatusRequest(Connection& c, std::uint8_t request);

struct PrinterStatus {
  int code = 0;
  std::string text;
  int percent = 0;
  std::uint8_t levels[8] = {};
  std::int32_t length_mm = 0;
};
std::optional<PrinterStatus> ParsePrinterStatus(const std::vector<std::uint8_t>& record);

struct InkEntry {
  int colour_code = 0;
  std::string name;
};
struct InkConfiguration {
  int count = 0;
  bool dual_cmyk = false;
  std::vector<InkEntry> entries;  // all eight
};
std::optional<InkConfiguration> ParseInkConfiguration(const std::vector<std::uint8_t>& record);

struct PrinterInfo {
  std::string name, model, state, serial, version, order_number;
  std::int32_t installation_date = 0;
  std::uint32_t adapter_id = 0;
};
std::optional<PrinterInfo> ParsePrinterInfo(const std::vector<std::uint8_t>& record);

struct PrintModeEntry {
  char label = 0;
  std::string text;
  int x_resolution = 0, y_resolution = 0, drops = 0, passes = 0, high_quality = 0, direction = 0,
      family = 0, max_volume = 0, speed_class = 0;
};
std::optional<std::vector<PrintModeEntry>> ParsePrintModes(const std::vector<std::uint8_t>& list);

struct SystemTime {
  int year = 0, month = 0, day_of_week = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
};
struct PrinterSettings {
  std::string address, mask, language, skin;
  int machine_state = 0;
  int dual_cmyk = 0;
  int printing_width = 0;
  std::optional<SystemTime> time;  // the link-unit record only
};
// 256 bytes; with_time reads the link-unit record's time at offset 132.
std::optional<PrinterSettings> ParseSettings(const std::vector<std::uint8_t>& record,
                                             bool with_time);

// ControlPort: the 16-byte command block, NUL-padded (text longer than 16 is
// cut).
std::vector<std::uint8_t> CommandBlock(const std::string& text);
std::vector<std::uint8_t> EncodeSystemTime(const SystemTime& t);
std::vector<std::uint8_t> CopyFileHeader(const std::string& name, std::uint32_t length);

// Whole ControlPort conversations. Each returns the printer's last answer byte, or nullopt when
// the connection failed or no answer came in time.
// "local", or any other one-block command.
std::optional<int> Command(Connection& c, const std::string& command);
std::optional<int> SetDate(Connection& c, const SystemTime& t);
// Stored under `name` in the printer's working folder. The printer acknowledges the command
// with 1 before the file; an acknowledgement other than 1 is returned as it is.
std::optional<int> CopyFile(Connection& c, const std::string& name, const std::string& bytes);
// 1 when the printer keeps the package (and then ends its program for the installer), 0 when
// it refuses it.
std::optional<int> FirmwareUpdate(Connection& c, const std::string& package);
// "br_connect": announces a link unit of this version and reads `count` 256-byte status
// records of the stream that follows.
std::optional<std::vector<std::vector<std::uint8_t>>> LinkUnitRecords(Connection& c,
                                                                      const std::string& version,
                                                                      int count);

// Discovery: the 64-byte request and the answer's address text ("" when not an
// answer).
std::vector<std::uint8_t> DiscoveryRequest(const std::string& marker = "Plxsoft",
                                           const std::string& question = "WhoRU");
// Sends the datagram (of any length) to host:port and waits for one answer;
// nullopt without one within the time-out.
std::optional<std::vector<std::uint8_t>> Discover(const std::string& host, std::uint16_t port,
                                                  const std::vector<std::uint8_t>& datagram,
                                                  int timeout_ms);
std::string AnsweredAddress(const std::vector<std::uint8_t>& answer);

}  // namespace port_clients
