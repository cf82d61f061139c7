// libFuzzer target: a datagram to the discovery responder. A request ("Plxsoft" and "WhoRU", each
// ended by its NUL) must come back as it came with "HereIM" and the printer's address written
// in; any other datagram gets no answer. A request that always gets one follows each input, so
// that its answer ends the wait and shows the responder still running. The wait has no bound of
// its own: a loaded machine answers seconds late, and a responder that stopped answering is
// caught by libFuzzer's time-out for one input.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "print/printer_ports.h"

namespace {

constexpr std::size_t kDatagram = 64;
const char kAddress[] = "192.168.10.77";

class Host : public print::PrinterPortsHost {
 public:
  std::string ParmText(const char* name) override {
    return std::strcmp(name, "Settings.Network.Address") == 0 ? kAddress : "";
  }
};

bool IsRequest(const std::uint8_t* d) {
  return std::memcmp(d, "Plxsoft", 8) == 0 && std::memcmp(d + 8, "WhoRU", 6) == 0;
}

// The answer to a request: the datagram's 64 bytes with the two texts and the address put in.
void Answer(std::uint8_t* d) {
  std::memcpy(d + 8, "HereIM", 7);
  std::memcpy(d + 16, kAddress, sizeof kAddress);
}

// The next answer; false only when the socket fails.
bool Receive(int fd, std::uint8_t* buffer, ssize_t* got) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, -1);
  } while (ready < 0 && errno == EINTR);
  if (ready != 1) return false;
  *got = recv(fd, buffer, kDatagram + 1, 0);
  return *got >= 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Host host;
  static int fd = [] {
    print::SetPrinterPortsHost(&host);
    print::StartResponder(0);
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(print::ResponderPort());
    if (s < 0 || print::ResponderPort() == 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      std::abort();
    return s;
  }();
  static std::uint8_t probe_tag = 0;
  if (size > 1500) return 0;
  send(fd, data, size, 0);
  std::uint8_t probe[kDatagram] = "Plxsoft";
  std::memcpy(probe + 8, "WhoRU", 6);
  probe[kDatagram - 1] = ++probe_tag;
  send(fd, probe, sizeof probe, 0);

  std::uint8_t answer[kDatagram + 1];
  ssize_t got = 0;
  if (!Receive(fd, answer, &got)) __builtin_trap();
  if (size > 0 && size <= 1500) {
    std::uint8_t sent[kDatagram] = {};
    std::memcpy(sent, data, std::min(size, kDatagram));
    if (IsRequest(sent)) {
      Answer(sent);
      if (got != static_cast<ssize_t>(kDatagram) || std::memcmp(answer, sent, kDatagram) != 0)
        __builtin_trap();
      if (!Receive(fd, answer, &got)) __builtin_trap();
    }
  }
  Answer(probe);
  if (got != static_cast<ssize_t>(kDatagram) || std::memcmp(answer, probe, kDatagram) != 0)
    __builtin_trap();
  return 0;
}
