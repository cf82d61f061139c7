/*
 * Answers two questions under one mutex: where a machine address really is, and which port a
 * service of ours binds. Resolve tries the explicit entries, then the loopback rule, and otherwise
 * returns the address unchanged. The environment gives the starting values when Instance is first
 * called; the setters can replace them later.
 */
#include "platform/address_map.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

// The number a variable holds, when it holds nothing else and lies in [0, max].
bool ReadNumber(const char* name, const char* text, long max, long& out) {
  // strtol reports overflow only through errno, which is why it is cleared first. On refusal out
  // is left alone.
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > max) {
    std::fprintf(stderr, "%s=%s refused: not a number from 0 to %ld\n", name, text, max);
    return false;
  }
  out = value;
  return true;
}

}  // namespace

AddressMap& AddressMap::Instance() {
  static AddressMap* map = new AddressMap;  // outlives threads still connecting at exit
  return *map;
}

AddressMap::AddressMap() {
  const char* lb = std::getenv("PLX_LOOPBACK");
  loopback_ = lb && *lb == '1';
  long value = 0;
  // Set before the variable is read, so a refused PLX_PORT_OFFSET leaves this default standing.
  if (geteuid() != 0) port_offset_ = 8000;
  if (const char* off = std::getenv("PLX_PORT_OFFSET");
      off && *off && ReadNumber("PLX_PORT_OFFSET", off, 64000, value)) {
    port_offset_ = static_cast<std::uint16_t>(value);
  }
  if (const char* shift = std::getenv("PLX_PORT_SHIFT");
      shift && *shift && ReadNumber("PLX_PORT_SHIFT", shift, kMaxPortShift, value)) {
    port_shift_ = static_cast<int>(value);
  }
}

Endpoint AddressMap::Resolve(const std::string& host, std::uint16_t port) const {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find({host, port}); it != entries_.end()) return it->second;
  // An entry with port 0 stands for the whole host: only the host is replaced and the requested
  // port kept.
  if (auto it = entries_.find({host, 0}); it != entries_.end()) return {it->second.host, port};
  unsigned a, b, c, d;
  char tail;
  if (loopback_ && std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 &&
      a != 127 && a < 16 && b < 16 && c < 256 && d < 256) {
    const int moved = port < 1024 ? port + port_offset_ : port;
    return {std::to_string(127) + "." + std::to_string(16 * a + b) + "." + std::to_string(c) + "." +
                std::to_string(d),
            moved > 65535 ? port : static_cast<std::uint16_t>(moved)};
  }
  return {host, port};
}

std::uint16_t AddressMap::ServicePort(std::uint16_t port) const {
  std::lock_guard lock(mu_);
  // With offset 8000 and shift 100, port 80 becomes 8180 and port 5000 becomes 5100. The sum is an
  // int, so passing 65535 is noticed instead of wrapping.
  const int moved = (port < 1024 ? port + port_offset_ : port) + port_shift_;
  return moved > 65535 ? 0 : static_cast<std::uint16_t>(moved);
}

void AddressMap::SetLoopback(bool on) {
  std::lock_guard lock(mu_);
  loopback_ = on;
}

void AddressMap::SetServicePortOffset(std::uint16_t offset) {
  std::lock_guard lock(mu_);
  port_offset_ = offset;
}

std::uint16_t AddressMap::ServicePortOffset() const {
  std::lock_guard lock(mu_);
  return port_offset_;
}

bool AddressMap::SetServicePortShift(int shift) {
  if (shift < 0 || shift > kMaxPortShift) return false;
  std::lock_guard lock(mu_);
  port_shift_ = shift;
  return true;
}

int AddressMap::ServicePortShift() const {
  std::lock_guard lock(mu_);
  return port_shift_;
}

void AddressMap::Add(const Endpoint& machine, const Endpoint& real) {
  std::lock_guard lock(mu_);
  entries_[{machine.host, machine.port}] = real;
}

void AddressMap::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace platform
