#include "printer_port_clients/port_clients.h"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace port_clients {

namespace {

std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t U32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void PutU16(std::vector<std::uint8_t>& out, int v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

// The NUL-terminated text of a field; the whole field when it holds no NUL.
std::string Text(const std::uint8_t* p, std::size_t size) {
  std::size_t n = 0;
  while (n < size && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

sockaddr_in Address(const std::string& host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  return a;
}

}  // namespace

Connection::~Connection() { Close(); }

bool Connection::Open(const std::string& host, std::uint16_t port, int timeout_ms,
                      const std::string& from) {
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!from.empty()) {
    const sockaddr_in local = Address(from, 0);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      Close();
      return false;
    }
  }
  const sockaddr_in a = Address(host, port);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    Close();
    return false;
  }
  return true;
}

void Connection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Connection::SendBytes(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t sent = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> Connection::ReceiveBytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return out;
}

long Connection::DataSegmentsReceived() const {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (fd_ < 0 || getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in)
    return -1;
  return static_cast<long>(info.tcpi_data_segs_in);
}

bool Connection::PeerClosed(int wait_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return false;
  std::uint8_t byte;
  return ::recv(fd_, &byte, 1, MSG_PEEK) == 0;
}

std::optional<std::vector<std::uint8_t>> StatusRequest(Connection& c, std::uint8_t request) {
  if (!c.SendBytes(&request, 1)) return std::nullopt;
  std::size_t length = 0;
  if (request == 3) {
    const auto size = c.ReceiveBytes(4);
    if (!size) return std::nullopt;
    length = U32(size->data());
  } else {
    const auto size = c.ReceiveBytes(2);
    if (!size) return std::nullopt;
    length = U16(size->data());
  }
  if (length == 0) return std::vector<std::uint8_t>{};
  return c.ReceiveBytes(length);
}

std::optional<PrinterStatus> ParsePrinterStatus(const std::vector<std::uint8_t>& r) {
  if (r.size() != 52) return std::nullopt;
  PrinterStatus s;
  s.code = r[0];
  s.text = Text(&r[1], 38);
  s.percent = r[39];
  std::memcpy(s.levels, &r[40], 8);
  s.length_mm = static_cast<std::int32_t>(U32(&r[48]));
  return s;
}

std::optional<InkConfiguration> ParseInkConfiguration(const std::vector<std::uint8_t>& r) {
  if (r.size() != 514) return std::nullopt;
  InkConfiguration ink;
  ink.count = r[0];
  ink.dual_cmyk = r[1] != 0;
  for (int i = 0; i < 8; ++i) {
    const std::uint8_t* e = &r[2 + 64 * i];
    ink.entries.push_back({e[0], Text(e + 1, 63)});
  }
  return ink;
}

std::optional<PrinterInfo> ParsePrinterInfo(const std::vector<std::uint8_t>& r) {
  if (r.size() != 152) return std::nullopt;
  PrinterInfo p;
  p.name = Text(&r[0], 32);
  p.model = Text(&r[32], 32);
  p.state = Text(&r[64], 32);
  p.serial = Text(&r[96], 16);
  p.version = Text(&r[112], 16);
  p.order_number = Text(&r[128], 16);
  p.installation_date = static_cast<std::int32_t>(U32(&r[144]));
  p.adapter_id = U32(&r[148]);
  return p;
}

std::optional<std::vector<PrintModeEntry>> ParsePrintModes(const std::vector<std::uint8_t>& list) {
  if (list.size() % 52 != 0) return std::nullopt;
  std::vector<PrintModeEntry> out;
  for (std::size_t i = 0; i < list.size(); i += 52) {
    const std::uint8_t* e = &list[i];
    PrintModeEntry m;
    m.label = static_cast<char>(e[0]);
    m.text = Text(e + 1, 39);
    m.x_resolution = U16(e + 40);
    m.y_resolution = U16(e + 42);
    m.drops = e[44];
    m.passes = e[45];
    m.high_quality = e[46];
    m.direction = e[47];
    m.family = e[48];
    m.max_volume = e[49];
    m.speed_class = e[50];
    out.push_back(m);
  }
  return out;
}

std::optional<PrinterSettings> ParseSettings(const std::vector<std::uint8_t>& r, bool with_time) {
  if (r.size() != 256) return std::nullopt;
  PrinterSettings s;
  s.address = Text(&r[0], 32);
  s.mask = Text(&r[32], 32);
  s.language = Text(&r[64], 32);
  s.skin = Text(&r[96], 32);
  s.machine_state = r[128];
  s.dual_cmyk = r[129];
  s.printing_width = static_cast<std::int16_t>(U16(&r[130]));
  if (with_time) {
    const std::uint8_t* t = &r[132];
    s.time = SystemTime{U16(t),     U16(t + 2),  U16(t + 4),  U16(t + 6),
                        U16(t + 8), U16(t + 10), U16(t + 12), U16(t + 14)};
  }
  return s;
}

std::vector<std::uint8_t> CommandBlock(const std::string& text) {
  std::vector<std::uint8_t> block(16, 0);
  std::memcpy(block.data(), text.data(), std::min<std::size_t>(text.size(), 16));
  return block;
}

std::vector<std::uint8_t> EncodeSystemTime(const SystemTime& t) {
  std::vector<std::uint8_t> out;
  for (int v : {t.year, t.month, t.day_of_week, t.day, t.hour, t.minute, t.second, t.ms})
    PutU16(out, v);
  return out;
}

std::vector<std::uint8_t> CopyFileHeader(const std::string& name, std::uint32_t length) {
  std::vector<std::uint8_t> out(64, 0);
  std::memcpy(out.data(), name.data(), std::min<std::size_t>(name.size(), 64));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  return out;
}

namespace {

bool SendLe32(Connection& c, std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 24)};
  return c.SendBytes(b, 4);
}

std::optional<int> AnswerByte(Connection& c) {
  const auto byte = c.ReceiveBytes(1);
  if (!byte) return std::nullopt;
  return (*byte)[0];
}

}  // namespace

std::optional<int> Command(Connection& c, const std::string& command) {
  if (!c.SendBytes(CommandBlock(command).data(), 16)) return std::nullopt;
  return AnswerByte(c);
}

std::optional<int> SetDate(Connection& c, const SystemTime& t) {
  if (!c.SendBytes(CommandBlock("set_date").data(), 16)) return std::nullopt;
  const auto ack = AnswerByte(c);
  if (!ack || *ack != 1) return ack;
  const auto time = EncodeSystemTime(t);
  if (!c.SendBytes(time.data(), time.size())) return std::nullopt;
  return AnswerByte(c);
}

std::optional<int> CopyFile(Connection& c, const std::string& name, const std::string& bytes) {
  if (bytes.size() > UINT32_MAX || !c.SendBytes(CommandBlock("copyfile").data(), 16))
    return std::nullopt;
  const auto ack = AnswerByte(c);
  if (!ack || *ack != 1) return ack;
  const auto header = CopyFileHeader(name, static_cast<std::uint32_t>(bytes.size()));
  if (!c.SendBytes(header.data(), header.size()) || !c.SendBytes(bytes.data(), bytes.size()))
    return std::nullopt;
  return AnswerByte(c);
}

std::optional<int> FirmwareUpdate(Connection& c, const std::string& package) {
  if (package.size() > UINT32_MAX || !c.SendBytes(CommandBlock("fw_update").data(), 16) ||
      !SendLe32(c, static_cast<std::uint32_t>(package.size())) ||
      !c.SendBytes(package.data(), package.size()))
    return std::nullopt;
  return AnswerByte(c);
}

std::optional<std::vector<std::vector<std::uint8_t>>> LinkUnitRecords(Connection& c,
                                                                      const std::string& version,
                                                                      int count) {
  if (!c.SendBytes(CommandBlock("br_connect").data(), 16) ||
      !c.SendBytes(CommandBlock(version).data(), 16))
    return std::nullopt;
  std::vector<std::vector<std::uint8_t>> records;
  for (int i = 0; i < count; ++i) {
    auto record = c.ReceiveBytes(256);
    if (!record) return std::nullopt;
    records.push_back(std::move(*record));
  }
  return records;
}

std::vector<std::uint8_t> DiscoveryRequest(const std::string& marker, const std::string& question) {
  std::vector<std::uint8_t> d(64, 0);
  std::memcpy(d.data(), marker.data(), std::min<std::size_t>(marker.size(), 8));
  std::memcpy(d.data() + 8, question.data(), std::min<std::size_t>(question.size(), 8));
  return d;
}

std::optional<std::vector<std::uint8_t>> Discover(const std::string& host, std::uint16_t port,
                                                  const std::vector<std::uint8_t>& datagram,
                                                  int timeout_ms) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const sockaddr_in to = Address(host, port);
  std::optional<std::vector<std::uint8_t>> answer;
  if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) == static_cast<ssize_t>(datagram.size())) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) > 0) {
      std::vector<std::uint8_t> buffer(512);
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n >= 0) {
        buffer.resize(static_cast<std::size_t>(n));
        answer = std::move(buffer);
      }
    }
  }
  ::close(fd);
  return answer;
}

std::string AnsweredAddress(const std::vector<std::uint8_t>& answer) {
  if (answer.size() != 64 || Text(&answer[8], 8) != "HereIM") return {};
  return Text(&answer[16], 48);
}

}  // namespace port_clients
