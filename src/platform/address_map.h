#pragma once
// One map for every fixed address of the machine (head controllers "1.c.i.1", boards "2.1.1.N",
// PLCs "2.1.x.y", sharing peers) and for the printer's own service ports. Tests and the
// simulator map the machine's addresses onto loopback and may move ports; without the privilege
// to bind ports below 1024 the service ports move up by a configured offset. A second offset, the
// shift, moves every service port, so that two copies of the program run side by side.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace platform {

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

class AddressMap {
 public:
  // The process-wide map. Configured from the environment on first use:
  //   PLX_LOOPBACK=1      every machine address a.b.c.d (a < 16, b < 16) goes to
  //                       127.(16a+b).c.d, so distinct machine addresses stay distinct; its
  //                       ports below 1024 (a PLC's 502) move up by the offset, as ours do, so
  //                       that a simulator without the privilege can serve them
  //   PLX_PORT_OFFSET=n   service ports below 1024 move up by n (default 8000 when unprivileged)
  //   PLX_PORT_SHIFT=n    every service port moves up by n more (0 to kMaxPortShift)
  // A value that is not such a number is refused on stderr and the default kept.
  static AddressMap& Instance();
  static constexpr int kMaxPortShift = 10000;

  // Where a peer of the machine really is.
  Endpoint Resolve(const std::string& host, std::uint16_t port) const;
  // The port a service of ours listens on: below 1024 moved by the offset, then every port by the
  // shift; 0 when that passes the last port.
  std::uint16_t ServicePort(std::uint16_t port) const;

  void SetLoopback(bool on);
  void SetServicePortOffset(std::uint16_t offset);
  std::uint16_t ServicePortOffset() const;
  // False (nothing changed) outside 0 to kMaxPortShift.
  bool SetServicePortShift(int shift);
  int ServicePortShift() const;
  // An explicit entry wins over the loopback rule (tests: "2.1.1.1":50000 -> 127.0.0.1:41234).
  void Add(const Endpoint& machine, const Endpoint& real);
  void Clear();

 private:
  AddressMap();
  mutable std::mutex mu_;
  bool loopback_ = false;
  std::uint16_t port_offset_ = 0;
  int port_shift_ = 0;
  std::map<std::pair<std::string, std::uint16_t>, Endpoint> entries_;
};

}  // namespace platform
