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
