#include "fieldbus/canopen/can_bootloader.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frameworklib/automation/qelauto.h"
#include "frameworklib/log.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/vci_native.h"

namespace fieldbus::canopen {
namespace {

namespace vci = platform::vci_native;

constexpr std::int64_t kSendRetryMs = 2000;
constexpr int kSdoAnswerMs = 3000;
constexpr int kAnnounceMs = 10000;
constexpr int kAnswerMs = 2000;
constexpr int kHelloMs = 20000;
constexpr std::int64_t kSettleMs = 5000;
// A line as the boot loader takes it: the length travels in 7 bits, CR LF included.
constexpr int kLineRead = 126;
// Messages drained before the dialogue: more than the receive queue holds means a flooded line.
constexpr int kDrainLimit = 2000;

std::atomic<CanBootloaderUpdateFn>& Installed() {
  static std::atomic<CanBootloaderUpdateFn> update{nullptr};
  return update;
}

// The one connection of the process.
struct Connection {
  vci::Handle device = 0;
  vci::Handle control = 0;
  vci::Handle channel = 0;
  char error_text[256] = {};
};

Connection& Vci() {
  static Connection connection;
  return connection;
}

std::mutex& UpdateLock() {
  static std::mutex mu;
  return mu;
}

int LogCategory() { return RegisterLogCategory(GetLog(), "FieldBus"); }

std::uint32_t Failed(std::uint32_t code) {
  if (code != vci::kOk) vci::FormatError(code, Vci().error_text, sizeof Vci().error_text);
  return code;
}

void Progress(const char* text) { AutoProgressText(text); }

bool Expect(char first, int timeout_ms, std::uint8_t* data = nullptr) {
  std::uint8_t buffer[8] = {};
  if (VCI3_RecvMessage(buffer, timeout_ms) != 0) return false;
  if (data != nullptr) std::memcpy(data, buffer, sizeof buffer);
  return buffer[0] == static_cast<std::uint8_t>(first);
}

int SendByte(std::uint32_t id, char byte) {
  const auto b = static_cast<std::uint8_t>(byte);
  return VciSendMessage(id, &b, 1);
}

// The file's lines as the boot loader takes them, each ending in exactly one CR LF; false when
// a line is longer than one read (it would go out cut in two, as two broken records).
bool ReadLines(const char* file, std::vector<std::string>* lines) {
  std::FILE* f = std::fopen(platform::NativePath(file).c_str(), "r");
  if (f == nullptr) return false;
  char buffer[kLineRead + 1];
  bool ok = true;
  while (std::fgets(buffer, sizeof buffer, f) != nullptr) {
    std::string line(buffer);
    std::size_t end = line.find('\r');
    if (end == std::string::npos) end = line.find('\n');
    if (end == std::string::npos && !std::feof(f)) {
      ok = false;
      break;
    }
    line.resize(std::min(end, line.size()));
    lines->push_back(line + "\r\n");
  }
  std::fclose(f);
  return ok;
}

// Sends bytes on the boot loader's identifier, adding each to the running sum.
bool SendCounted(std::uint32_t id, const std::uint8_t* bytes, int length, std::uint8_t* sum) {
  for (int i = 0; i < length; ++i) *sum = static_cast<std::uint8_t>(*sum + bytes[i]);
  return VciSendMessage(id, bytes, length) == 0;
}

int Transfer(const char* name, int node, const char* file, bool sdo_request) {
  const int category = LogCategory();
  char text[160];
  std::snprintf(text, sizeof text, "Updating %s...", name);
  Progress(text);
  platform::SleepMs(kSettleMs);

  vci::Message drained;
  for (int n = 0;; ++n) {
    const std::uint32_t code = vci::ChannelPeekMessage(Vci().channel, &drained);
    if (code == vci::kNoMessage) break;
    if (code != vci::kOk || n >= kDrainLimit) {
      Failed(code != vci::kOk ? code : vci::kNoMessage);
      return -1;
    }
  }

  const auto boot_id = static_cast<std::uint32_t>(0x640 + node);
  std::uint8_t data[8];
  if (sdo_request) {
    if (VciSetFilter(0x580 + node) != 0) return -1;
    const std::uint8_t request[8] = {0x2F, 0x00, 0x48, 0x00, 0x28, 0x00, 0x00, 0x00};
    if (VciSendMessage(0x600 + node, request, 8) != 0) return -1;
    if (VCI3_RecvMessage(data, kSdoAnswerMs) != 0) return -1;
    if (data[0] != 0x60 || data[1] != 0x00 || data[2] != 0x48 || data[3] != 0x00) {
      LogPrint(GetLog(), category, "%s: boot-loader request answered %02X %02X %02X %02X", name,
               data[0], data[1], data[2], data[3]);
      return 1;
    }
  }

  if (VciSetFilter(0x5C0 + node) != 0) return -1;
  // Frames other than the announcement are skipped, within one overall wait.
  const std::int64_t announce_deadline = platform::MonotonicMs() + kAnnounceMs;
  for (;;) {
    const auto left = static_cast<int>(announce_deadline - platform::MonotonicMs());
    if (left <= 0 || VCI3_RecvMessage(data, left) != 0) return -1;
    if (data[0] == 'k') break;
  }
  if (SendByte(boot_id, 'k') != 0 || SendByte(boot_id, 'M') != 0) return -1;
  if (!Expect('M', kAnswerMs) || !Expect('h', kHelloMs)) return -1;

  std::vector<std::string> lines;
  if (!ReadLines(file, &lines)) {
    LogPrint(GetLog(), category, "%s: \"%s\" cannot be read or has a line over %d characters",
             name, file, kLineRead - 1);
    return -1;
  }
  std::uint8_t sum = 0;
  std::uint32_t sent = 0;
  for (const std::string& line : lines) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
    const int length = static_cast<int>(line.size());
    std::uint8_t first[8];
    first[0] = static_cast<std::uint8_t>(0x80 + length);
    const int head = std::min(length, 7);
    std::memcpy(first + 1, bytes, static_cast<std::size_t>(head));
    if (!SendCounted(boot_id, first, head + 1, &sum)) return -1;
    for (int at = head; at < length; at += 8) {
      if (!SendCounted(boot_id, bytes + at, std::min(8, length - at), &sum)) return -1;
    }
    if (!Expect('c', kAnswerMs, data) || data[1] != sum) return -1;
    ++sent;
    std::snprintf(text, sizeof text, "Updating %s... %d%%", name,
                  static_cast<int>(100 * sent / lines.size()));
    Progress(text);
  }

  std::uint8_t trailer[5] = {0x80};
  platform::StoreLe32(trailer + 1, static_cast<std::uint32_t>(lines.size()));
  if (!SendCounted(boot_id, trailer, 5, &sum)) return -1;
  if (!Expect('o', kAnswerMs, data) || data[1] != sum) return -1;
  if (SendByte(boot_id, 'R') != 0) return -1;
  return Expect('r', kAnswerMs) ? 0 : -1;
}

int Dialogue(const char* name, int node, const char* file, bool sdo_request) {
  std::lock_guard lock(UpdateLock());
  if (VciOpenChannel() != 0) return -1;
  const int result = Transfer(name, node, file, sdo_request);
  VciCloseChannel();
  if (result == 0) platform::SleepMs(kSettleMs);
  return result;
}

}  // namespace

void SetCanBootloaderUpdate(CanBootloaderUpdateFn update) { Installed().store(update); }

int VciOpenChannel() {
  Connection& c = Vci();
  if (Failed(vci::Initialize())) return -1;
  vci::Handle enumeration = 0;
  vci::DeviceInfo info;
  std::uint32_t code = vci::EnumDeviceOpen(&enumeration);
  if (code != vci::kOk) return static_cast<int>(Failed(code));
  code = vci::EnumDeviceNext(enumeration, &info);
  vci::EnumDeviceClose(enumeration);
  if (code != vci::kOk) return static_cast<int>(Failed(code));
  if ((code = vci::DeviceOpen(info.device_id, &c.device)) != vci::kOk ||
      (code = vci::ControlOpen(c.device, 0, &c.control)) != vci::kOk ||
      (code = vci::ControlInitialize(c.control, 5, 0x00, 0x1C)) != vci::kOk ||
      (code = vci::ChannelOpen(c.device, 0, true, &c.channel)) != vci::kOk ||
      (code = vci::ChannelInitialize(c.channel, 1000, 1, 1000, 1)) != vci::kOk ||
      (code = vci::ControlStart(c.control, true)) != vci::kOk ||
      (code = vci::ChannelActivate(c.channel, true)) != vci::kOk) {
    // Whatever was opened goes again, so the next update finds the card free.
    vci::ChannelClose(c.channel);
    vci::ControlClose(c.control);
    vci::DeviceClose(c.device);
    return static_cast<int>(Failed(code));
  }
  return 0;
}

int VciCloseChannel() {
  Connection& c = Vci();
  std::uint32_t code;
  if ((code = vci::ChannelActivate(c.channel, false)) != vci::kOk ||
      (code = vci::ChannelClose(c.channel)) != vci::kOk ||
      (code = vci::ControlStart(c.control, false)) != vci::kOk ||
      (code = vci::ControlClose(c.control)) != vci::kOk ||
      (code = vci::DeviceClose(c.device)) != vci::kOk) {
    return static_cast<int>(Failed(code));
  }
  return 0;
}

int VciSetFilter(std::uint32_t id) {
  Connection& c = Vci();
  std::uint32_t code;
  if ((code = vci::ControlStart(c.control, false)) != vci::kOk ||
      (code = vci::ControlSetAccFilter(c.control, false, id * 2, 0xFFF)) != vci::kOk ||
      (code = vci::ControlStart(c.control, true)) != vci::kOk) {
    return static_cast<int>(Failed(code));
  }
  return 0;
}

int VciSendMessage(std::uint32_t id, const void* data, int length) {
  if (length < 0 || length > 8) return 1;
  vci::Message m;
  m.id = id;
  m.info = vci::kTypeData | (static_cast<std::uint32_t>(length) << 16);
  if (length > 0) std::memcpy(m.data, data, static_cast<std::size_t>(length));
  const std::int64_t deadline = platform::MonotonicMs() + kSendRetryMs;
  for (;;) {
    const std::uint32_t code = vci::ChannelPostMessage(Vci().channel, m);
    if (code == vci::kOk) return 0;
    if (code != vci::kTxQueueFull || platform::MonotonicMs() >= deadline) {
      Failed(code);
      return 1;
    }
    platform::SleepMs(1);
  }
}

int VCI3_RecvMessage(std::uint8_t* data, int timeout_ms) {
  const std::int64_t deadline = platform::MonotonicMs() + timeout_ms;
  vci::Message m;
  for (;;) {
    const std::uint32_t code = vci::ChannelPeekMessage(Vci().channel, &m);
    if (code == vci::kOk) {
      if (vci::InfoType(m.info) == vci::kTypeData) {
        constexpr std::uint32_t kNotPlain =
            vci::kInfoOverrun | vci::kInfoSelfReception | vci::kInfoRemote | vci::kInfoExtended;
        if ((m.info & kNotPlain) != 0) return 1;
        std::memset(data, 0, 8);
        std::memcpy(data, m.data, std::min<std::uint32_t>(vci::InfoLength(m.info), 8));
        return 0;
      }
      if (vci::InfoType(m.info) == vci::kTypeError) {
        char text[256];
        vci::FormatError(0, text, sizeof text);
        LogPrint(GetLog(), LogCategory(), "VCI3_RecvMessage: %s", text);
        return 1;
      }
      continue;
    }
    if (code != vci::kNoMessage) return static_cast<int>(Failed(code));
    const std::int64_t left = deadline - platform::MonotonicMs();
    if (left <= 0) {
      LogPrint(GetLog(), LogCategory(), "VCI3_RecvMessage: timeout");
      return 1;
    }
    // Wakes at once on a message; the slice keeps the deadline on the platform clock.
    vci::ChannelWaitRxEvent(Vci().channel, std::min<std::int64_t>(left, 5));
  }
}

}  // namespace fieldbus::canopen

int CanBootloaderUpdate(const char* name, int node, const char* file, bool sdo_request) {
  if (file == nullptr || !platform::FileExists(file)) return -1;
  if (const auto update = fieldbus::canopen::Installed().load()) {
    return update(name, node, file, sdo_request);
  }
  return fieldbus::canopen::Dialogue(name != nullptr ? name : "", node, file, sdo_request);
}
