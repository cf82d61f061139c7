#include "platform/system.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/files.h"
#include "platform/process.h"

namespace platform {
namespace {

std::atomic<SystemControl*>& Installed() {
  static std::atomic<SystemControl*> installed{nullptr};
  return installed;
}

std::optional<int> RunAndWait(const std::vector<std::string>& argv) {
  Process p;
  if (!p.Start(argv)) return std::nullopt;
  return p.Wait(-1);
}

}  // namespace

RecordingSystemControl& RecordingSystem() {
  static RecordingSystemControl* system = new RecordingSystemControl;  // outlives threads at exit
  return *system;
}

SystemControl& System() {
  SystemControl* s = Installed().load(std::memory_order_acquire);
  return s ? *s : RecordingSystem();
}

void SetSystem(SystemControl* system) { Installed().store(system, std::memory_order_release); }

void RecordingSystemControl::Record(std::string what, std::vector<std::string> args) {
  std::lock_guard lock(mu_);
  // Another process (a test driving a whole program) reads the requests from this file.
  if (const char* file = std::getenv("PLX_SYSTEM_REQUESTS_FILE"); file && *file) {
    if (std::FILE* f = std::fopen(file, "ae")) {
      std::fputs(what.c_str(), f);
      for (const auto& arg : args) std::fprintf(f, " %s", arg.c_str());
      std::fputc('\n', f);
      std::fclose(f);
    }
  }
  requests_.push_back({std::move(what), std::move(args)});
}

bool RecordingSystemControl::Acting() {
  std::lock_guard lock(mu_);
  if (!acting_) {
    const char* env = std::getenv("PLX_SYSTEM_ACTIONS");
    acting_ = env && *env == '1';
  }
  return *acting_;
}

void RecordingSystemControl::SetActing(bool acting) {
  std::lock_guard lock(mu_);
  acting_ = acting;
}

void RecordingSystemControl::SetSimulatedResult(bool ok) {
  std::lock_guard lock(mu_);
  simulated_ok_ = ok;
}

std::vector<SystemRequest> RecordingSystemControl::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void RecordingSystemControl::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

bool RecordingSystemControl::ExitSystem(int how) {
  Record(how == 2 ? "reboot" : "poweroff", {std::to_string(how)});
  if (!Acting()) {
    std::lock_guard lock(mu_);
    return simulated_ok_;
  }
  auto rc = RunAndWait({"systemctl", how == 2 ? "reboot" : "poweroff"});
  return rc && *rc == 0;
}

bool RecordingSystemControl::SetSystemTime(std::int64_t unix_seconds) {
  Record("set_time", {std::to_string(unix_seconds)});
  if (!Acting()) {
    std::lock_guard lock(mu_);
    return simulated_ok_;
  }
  timeval tv{static_cast<time_t>(unix_seconds), 0};
  return settimeofday(&tv, nullptr) == 0;
}

std::optional<int> RecordingSystemControl::RunNetworkTool(const std::vector<std::string>& argv) {
  Record("network_tool", argv);
  if (!Acting()) {
    std::lock_guard lock(mu_);
    return simulated_ok_ ? std::optional<int>(0) : std::nullopt;
  }
  return RunAndWait(argv);
}

bool RecordingSystemControl::FlushVolume(char drive_letter) {
  Record("flush_volume", {std::string(1, drive_letter)});
  {
    std::lock_guard lock(mu_);
    if (!simulated_ok_) return false;
  }
  // A drive letter maps to a folder of ours; flushing the file system it lives on is the same.
  return DirectoryExists(std::string(1, drive_letter) + ":") &&
         (sync(), true);
}

void RecordingSystemControl::DisableScreenSaver() { Record("screen_saver_off", {}); }

std::vector<NetworkAdapter> ListNetworkAdapters() {
  std::vector<NetworkAdapter> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  auto find = [&](const char* name) -> NetworkAdapter& {
    for (auto& a : out)
      if (a.name == name) return a;
    out.push_back({name, {}, 0});
    return out.back();
  };
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name) continue;
    if (i->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
      NetworkAdapter& a = find(i->ifa_name);
      std::memcpy(a.hardware_address, ll->sll_addr, std::min<std::size_t>(6, ll->sll_halen));
    } else if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      find(i->ifa_name).ipv4 = ntohl(in->sin_addr.s_addr);
    }
  }
  freeifaddrs(list);
  return out;
}

std::optional<std::array<std::uint16_t, 4>> ReadFileVersion(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return std::nullopt;
  static constexpr unsigned char kSig[4] = {0xBD, 0x04, 0xEF, 0xFE};  // 0xFEEF04BD little-endian
  const std::string& d = *data;
  for (std::size_t i = 0; i + 16 <= d.size(); i += 4) {
    if (std::memcmp(d.data() + i, kSig, 4) != 0) continue;
    // The signature's four bytes also occur in code that looks for it; a record follows it with
    // the structure version 1.0.
    static constexpr unsigned char kStructVersion[4] = {0x00, 0x00, 0x01, 0x00};
    if (std::memcmp(d.data() + i + 4, kStructVersion, 4) != 0) continue;
    auto u16 = [&](std::size_t at) { return LoadLe16(d.data() + at); };
    // Signature, struct version, then file version MS (minor, major) and LS (revision, build).
    return std::array<std::uint16_t, 4>{u16(i + 10), u16(i + 8), u16(i + 14), u16(i + 12)};
  }
  return std::nullopt;
}

int NetworkStartup() { return 0; }

}  // namespace platform
