// libFuzzer target: what a head controller sends the link. The input holds log records (128
// bytes each, the count in its first byte), the bytes of a data connection (the count in the
// next byte) and then the command channel's answers, which the link reads as it runs a fixed
// series of commands. Every answer must land in the fields of its own command: the version,
// the head voltage and the head's serial text are compared with the answer bytes they came from.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>

#include "platform/byte_order.h"
#include "platform/window_messages.h"
#include "print/head_control.h"
#include "print/print_path.h"
#include "print/zavhc_commands.h"
#include "print/zavhc_link.h"
#include "print/zavhc_swathe.h"
#include "socket_peer_fuzz_harness.h"

namespace {

using print::Link;

// A service socket in a link slot, with its peer sending the bytes; taken out and closed again
// when the case ends.
class Slot {
 public:
  Slot(print::SocketPtr& slot, std::span<const std::uint8_t> bytes)
      : slot_(slot), socket_(std::make_shared<platform::Socket>()), peer_(bytes, *socket_) {
    std::lock_guard lock(Link().sockets_mu);
    slot_ = socket_;
  }
  ~Slot() {
    {
      std::lock_guard lock(Link().sockets_mu);
      slot_.reset();
    }
    socket_->Close();
    peer_.Join();
  }

 private:
  print::SocketPtr& slot_;
  print::SocketPtr socket_;
  fuzz_support::Peer peer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto take = [&in](std::size_t n) {
    n = std::min(n, in.size());
    const auto part = in.first(n);
    in = in.subspan(n);
    return part;
  };
  // The stand-ins' call record would grow by every case, and libFuzzer would then run its leak
  // check after each one.
  ClearCalls();
  print::SetHeadState(print::kHeadReady);
  Link().number_of_colors.store(4);
  Link().command_timeout_ms.store(2000);

  // The log channel: every record of the count, on the controller the count names.
  const auto log_head = take(1);
  const int records = log_head.empty() ? 0 : log_head[0] % 4;
  const int log_k = log_head.empty() ? 0 : log_head[0] / 4 % print::kHeadControllers;
  for (int r = 0; r < records; ++r) ZavHC_HandleLogRecord(log_k, take(print::kLogRecordSize));

  // A data connection: its acknowledgement bytes, read to the end (no controller in use, so an
  // error byte polls nobody).
  const auto ack_head = take(1);
  const auto acks = take(ack_head.empty() ? 0 : ack_head[0]);
  for (auto& mask : Link().channel_mask) mask.store(0);
  {
    Slot slot(Link().data[0][1], acks);
    ZavHC_AcknowledgeThread(0 * 65536 + 1);
  }

  // The command channel of controller 1, the only one in use.
  const auto answers = in;
  Link().channel_mask[0].store(0x0F);
  {
    Slot slot(Link().command[0], answers);
    const std::int32_t version = ZavHC_GetVersion(0);
    float voltage = 0, trims[4] = {};
    const int read_voltage = ZavHC_ReadHeadVoltage(0, 1, &voltage, trims);
    char serial[10];
    const std::int32_t serial_status = ZavHC_ReadHeadSerial(0, 2, serial);
    std::int32_t versions = 0;
    std::uint32_t boards = 0;
    ZavHC_GetVersions(0, &versions, &boards);
    static std::uint8_t counters[print::kHeadControllers * 384];
    ZavHC_ReadDropCounters(counters);
    ZavHC_GetHeadSpit();
    ZavHC_GetUpdateProgress();
    ZavHC_StopPrinting(7);

    if (answers.size() >= 4 && version != static_cast<std::int32_t>(platform::LoadLe32(&answers[0])))
      __builtin_trap();
    if (answers.size() >= 24) {
      if (read_voltage != 1 || std::memcmp(&voltage, &answers[4], 4) != 0 ||
          std::memcmp(trims, &answers[8], 16) != 0)
        __builtin_trap();
    }
    if (answers.size() >= 38) {
      if (serial_status != static_cast<std::int32_t>(platform::LoadLe32(&answers[24])) ||
          std::memcmp(serial, &answers[28], 10) != 0)
        __builtin_trap();
    }
  }
  Link().channel_mask[0].store(0);
  // The errors the link raised wait for the panel's thread; taken here, or the queue would grow
  // by every case up to its bound and libFuzzer run its leak check after each.
  while (platform::MainWindowQueue().Get(0)) {
  }
  return 0;
}
