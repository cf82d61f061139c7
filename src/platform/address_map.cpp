#include "platform/address_map.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace platform {

AddressMap& AddressMap::Instance() {
  static AddressMap* map = new AddressMap;  // outlives threads still connecting at exit
  return *map;
}

AddressMap::AddressMap() {
  const char* lb = std::getenv("PLX_LOOPBACK");
  loopback_ = lb && *lb == '1';
  if (const char* off = std::getenv("PLX_PORT_OFFSET"); off && *off) {
    port_offset_ = static_cast<std::uint16_t>(std::atoi(off));
  } else if (geteuid() != 0) {
    port_offset_ = 8000;
  }
}

Endpoint AddressMap::Resolve(const std::string& host, std::uint16_t port) const {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find({host, port}); it != entries_.end()) return it->second;
  if (auto it = entries_.find({host, 0}); it != entries_.end()) return {it->second.host, port};
  unsigned a, b, c, d;
  char tail;
  if (loopback_ && std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 &&
      a != 127 && a < 16 && b < 16 && c < 256 && d < 256) {
    return {std::to_string(127) + "." + std::to_string(16 * a + b) + "." + std::to_string(c) + "." +
                std::to_string(d),
            port};
  }
  return {host, port};
}

std::uint16_t AddressMap::ServicePort(std::uint16_t port) const {
  std::lock_guard lock(mu_);
  if (port >= 1024 || port_offset_ == 0) return port;
  return static_cast<std::uint16_t>(port + port_offset_);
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

void AddressMap::Add(const Endpoint& machine, const Endpoint& real) {
  std::lock_guard lock(mu_);
  entries_[{machine.host, machine.port}] = real;
}

void AddressMap::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace platform
