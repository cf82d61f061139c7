// The board's part in the fieldbus start: connection and version, CAN set-up, node
// configuration, device start-ups with their mapped inputs, and the first process records.
#include <atomic>
#include <string>

#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/vek/acc_dev_vek.h"
#include "fieldbus/vek/vek204_board.h"
#include "fieldbus/vek/vek_fb.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/log.h"
#include "frameworklib/qelapp.h"
#include "platform/clock.h"

namespace vek {
namespace {

// Results of Init. kNoConnection covers failed connects, an unread version and used-up updates;
// kCommandFailed covers a set-up step or device start-up that failed. kRestart is kept for a
// device whose Startup answers 400.
constexpr int kReady = 5, kNoConnection = 6, kCommandFailed = 7, kRestart = 4;
// With 120 polls this lets a board that keeps answering status 2 hold the start for about 60 s
// before it fails.
constexpr std::int64_t kInitPollMs = 500;
// The board settles its lines within seconds; a status that never settles fails the start
// instead of holding it for ever.
constexpr int kStatusPolls = 120;
// Counted over one whole Init: CPU, CAN and boot loader uploads share the three.
constexpr int kMaxUpdates = 3;
constexpr int kNeverUpdate = 9999;
// Waited once per scan, before the first node is asked, and not at all when no line has a layout.
constexpr std::int64_t kScanSettleMs = 3000;
// Ends a layout early; a layout without it is read to its 17th entry.
constexpr std::uint8_t kLayoutEnd = 255;

// One flag for the whole process, shared by all boards: RequestRecovery sets or clears it, and
// ScanNetwork clears it after flashing a node, so one request flashes one node.
std::atomic<bool>& RecoveryRequested() {
  static std::atomic<bool> requested{false};
  return requested;
}

// Codes 1, 2 and 4 have their own rates; any other code, 0 and 3 included, falls back to 500
// kbit/s.
int BitRateKbit(int code) {
  switch (code) {
    case 1: return 125;
    case 2: return 250;
    case 4: return 1000;
    default: return 500;
  }
}

}  // namespace

// Re-initialises the board, then sends one enable byte and one rate per CAN line. Both lines get
// the same rate; a line missing from line_mask is sent as disabled. A failure of either command
// ends the set-up.
bool VEK204Board::SetNetConfig() {
  auto reinit = VEK204_FRAME::Request(kReinitAll);
  reinit.SetU8(4, 0);
  reinit.SetU8(5, 3);
  if (!VEK204Command(reinit, nullptr)) return false;
  const std::uint32_t mask = line_mask.load(std::memory_order_relaxed);
  const auto rate = static_cast<std::uint16_t>(BitRateKbit(settings_.bitrate_code));
  auto net = VEK204_FRAME::Request(kNetConfig);
  net.SetU8(4, (mask & 1) ? 1 : 0);
  net.SetU8(5, (mask & 2) ? 1 : 0);
  net.SetU16(6, rate);
  net.SetU16(8, rate);
  return VEK204Command(net, nullptr);
}

bool VEK204Board::ConfigureNodes() {
  for (int i = 0; manager_ && i < manager_->AccessorCount(); ++i) {
    auto* a = dynamic_cast<ACC_DEV_VEK*>(manager_->Accessor(i));
    if (!a || a->Board() != this || !a->Enabled() || a->line > 1) continue;
    std::array<std::uint8_t, 8> modes{};
    for (std::size_t k = 0; k < modes.size(); ++k) modes[k] = a->node_config[k];
    const NodeSupervision sup{.guarded = (a->supervision & ACC_DEV::kNodeGuarding) != 0,
                              .heartbeat = (a->supervision & ACC_DEV::kHeartbeat) != 0};
    if (!ConfigureNode(a->line, a->node, modes, sup)) return false;
  }
  // With neither CAN line in use there is no status to wait for, so the board is not asked to
  // finish a configuration.
  if ((line_mask.load(std::memory_order_relaxed) & 3) == 0) return true;
  if (!VEK204Command(VEK204_FRAME::Request(kConfigDone), nullptr)) return false;
  for (int poll = 0; poll < kStatusPolls; ++poll) {
    VEK204_FRAME status;
    if (!VEK204Command(VEK204_FRAME::Request(kGetStatus), &status)) return false;
    // 0 and 3 let the start go on, 1 and 8 fail it at once, and 2 means still initialising, so it
    // is asked again after kInitPollMs.
    switch (status.U8(1)) {
      case 0:
        LogPrint(GetLog(), log_category_, "VEK_LCAN_GET_STATUS=VEK_LCAN_STATUS_OK");
        return true;
      case 3:
        LogPrint(GetLog(), log_category_, "VEK_LCAN_GET_STATUS=VEK_LCAN_STATUS_READY");
        return true;
      case 1:
        LogPrint(GetLog(), log_category_, "VEK_LCAN_GET_STATUS=VEK_LCAN_STATUS_ERR");
        return false;
      case 8:
        LogPrint(GetLog(), log_category_, "VEK_LCAN_GET_STATUS=VEK_LCAN_STATUS_CRITICAL_ERROR");
        return false;
      case 2:
        LogPrint(GetLog(), log_category_, "VEK_LCAN_GET_STATUS=VEK_LCAN_STATUS_INIT");
        platform::SleepMs(kInitPollMs);
        break;
      default:
        break;
    }
  }
  LogPrint(GetLog(), log_category_, "VEK_LCAN_GET_STATUS: no settled status after %d queries",
           kStatusPolls);
  return false;
}

// Connects, brings the firmware to the versions of the files found, sets up the lines and scans
// them, all in one loop that starts over after each flash. Only then are the nodes configured, the
// devices started and the function blocks downloaded. The order counts: each step talks to a board
// the step before has prepared.
int VEK204Board::Init() {
  std::string cpu_path, can_path;
  const int cpu_file = FindFirmwareFile("VEK204M", "mhx", &cpu_path);
  const int can_file = FindFirmwareFile("VEK204C", "mhx", &can_path);
  state.store(kConnecting);
  bool connected = false;
  int updates = 0;
  // An update that does not take (a bad file, a board that keeps its version) must not make the
  // board reset and upload for ever.
  auto update = [&](const char* what, const std::string& path, int kind) {
    // Counts before uploading, so the fourth call in one Init is refused.
    if (++updates > kMaxUpdates) return false;
    state.store(kUpdating);
    // The upload's own result is not needed here: the loop connects again and reads the version,
    // and a version that still differs costs another of the allowed updates.
    UpdateFirmware((name_ + what).c_str(), path.c_str(), kind, 0, 0, 0);
    return true;
  };
  for (int attempt = 0; attempt < settings_.connect_attempts && !connected; ++attempt) {
    const int r = Connect();
    // Only a failed connect uses up an attempt; every other way round the loop sets attempt back
    // or leaves Init.
    if (r == kConnectFailed) {
      platform::SleepMs(1000);
      continue;
    }
    // In the boot loader no version is asked for: the CPU image is loaded whatever its number, and
    // without a file the start cannot go on.
    if (r == kBootLoader) {
      if (cpu_file == 0) {
        LogPrint(GetLog(), log_category_, "Board in boot loader: no VEK204M firmware file found");
        return kNoConnection;
      }
      if (!update(" CPU(BL)", cpu_path, 14)) return kNoConnection;
      // The loop's increment turns -1 into 0, so the restarted board gets the full number of
      // connect attempts again. kMaxUpdates keeps this from going round for ever.
      attempt = -1;
      continue;
    }
    VEK204_FRAME version;
    if (!VEK204Command(VEK204_FRAME::Request(kGetVersion), &version)) {
      state.store(kVersionFailed);
      return kNoConnection;
    }
    // For example 1042305 is cut to 1042, which can be compared with the number of the CAN file; a
    // word below 10000 stays as it is.
    std::uint32_t can_word = version.U32(12);
    while (can_word >= 10000) can_word /= 10;  // the first four decimal digits
    const int cpu = static_cast<int>(version.U32(4));
    const int can = static_cast<int>(can_word);
    cpu_version = cpu;
    can_version = can;
    LogPrint(GetLog(), log_category_, "VEK204 V%d.%d", version.U32(4), version.U32(12));
    // A version is updated only towards a file that exists; 9999 marks a board never updated.
    if (cpu != kNeverUpdate && cpu_file != 0 && cpu != cpu_file) {
      LogPrint(GetLog(), log_category_, "Update CPU firmware from %d to %d", cpu, cpu_file);
      // Checked before Reset, so a board whose updates are used up is not reset for an upload that
      // would be refused.
      if (updates >= kMaxUpdates) return kNoConnection;
      Reset();
      update(" CPU", cpu_path, 14);
      attempt = -1;
      continue;
    }
    // Reached only when the CPU version needs no update, so after a CPU upload the CAN version is
    // judged on a fresh connection.
    if (can != kNeverUpdate && can_file != 0 && can != can_file) {
      LogPrint(GetLog(), log_category_, "Update CAN firmware from %d to %d", can, can_file);
      if (updates >= kMaxUpdates) return kNoConnection;
      Reset();
      update(" CAN", can_path, 42);
      attempt = -1;
      continue;
    }
    state.store(kRunning);
    if (!SetNetConfig()) return kCommandFailed;
    if (!ScanNetwork()) {
      attempt = -1;  // a node was flashed: the board is up again after its restart
      continue;
    }
    connected = true;
  }
  if (!connected) return kNoConnection;
  if (!ConfigureNodes()) return kCommandFailed;

  // Takes the devices one at a time: operational, its own Startup, its mapped inputs, then its
  // first outputs. The first failure ends the start and leaves the later devices untouched.
  for (int i = 0; manager_ && i < manager_->AccessorCount(); ++i) {
    auto* a = dynamic_cast<ACC_DEV_VEK*>(manager_->Accessor(i));
    if (!a || a->Board() != this || !a->Enabled() || a->line > 1) continue;
    a->SetOperational(true);
    if (auto progress = manager_->Progress()) {
      const std::string text = std::string("<Initializing ") + a->DeviceName() + ">...";
      progress(text.c_str());
    }
    if (QELdrv* device = a->owner) {
      // 0 is success. Any other result is reported through the accessor, and 400 asks the caller
      // for a restart instead of a plain failure.
      if (const int r = device->Startup(); r != 0) {
        a->ReportStartupResult(r);
        return r == 400 ? kRestart : kCommandFailed;
      }
    }
    for (int k = 1; k <= a->RxPdoCount(); ++k) {
      // PDO numbers start at 1 but the periods are stored from index 0. The period travels as 16
      // bits, so it must stay at or below 65535 ms-independent units.
      const auto period = static_cast<std::uint16_t>(a->report_periods[k - 1].Load());
      if (ConfigureMappedInput(a->line, a->node, 0, k, 14, period, true) == 0)
        return kCommandFailed;
    }
    if (QELdrv* device = a->owner) device->CopyOutputs();
    a->SendPDOs();
  }
  // Places count from 1 and may be empty; a block that cannot be downloaded fails the whole start.
  for (int place = 1; place <= BlockCount(); ++place) {
    VEK_FB* block = Block(place);
    if (block && block->Download(this) == 0) return kCommandFailed;
  }
  LogPrint(GetLog(), log_category_, "VEK_CONF_MAPPED_IN: %d entries",
           static_cast<int>(mapped_.size()));
  FlushProcessData();
  platform::SleepMs(250);
  return kReady;
}

void VEK204Board::RequestRecovery(bool on) { RecoveryRequested().store(on); }

// Replaces the line's layout with all 17 entries; lines other than 0 and 1 are ignored. It must be
// called before Init to have an effect on that start's scan.
void VEK204Board::SetLineLayout(int line, const std::uint8_t (&layout)[17]) {
  if (line < 0 || line > 1) return;
  layouts_[static_cast<std::size_t>(line)].assign(layout, layout + 17);
}

// Asks each node of the layouts for its device type and logs which ones answer. A missing node
// does not fail the scan; false means that a node was flashed and the caller has to connect anew.
bool VEK204Board::ScanNetwork() {
  if (layouts_[0].empty() && layouts_[1].empty()) return true;
  platform::SleepMs(kScanSettleMs);
  const std::uint32_t mask = line_mask.load(std::memory_order_relaxed);
  for (int line = 0; line < 2; ++line) {
    const auto& layout = layouts_[static_cast<std::size_t>(line)];
    if (layout.empty() || !(mask & (1u << line))) continue;
    LogPrint(GetLog(), log_category_, "Can%d network scan", line);
    for (std::uint8_t node : layout) {
      if (node == kLayoutEnd) break;
      // Entry 0 marks the board's own place on the line: it is logged and nothing is read.
      if (node == 0) {
        LogPrint(GetLog(), log_category_, "     >------ VEK204:%d", line);
        continue;
      }
      ACC_DEV* a = manager_ ? manager_->FindAccessor(board_, line, node) : nullptr;
      // Nodes without an enabled accessor on this transport are passed over, as reading them could
      // only produce rejections.
      if (!a || !a->Enabled() || a->Transport() != ACC_DEV::kTransportBoard) continue;
      std::uint8_t type[4] = {};
      // Object 0x1000, the CANopen device type, serves as the sign of life: a result of 1 or more
      // counts as present.
      if (ReadSdo(line, node, 0x1000, 0, 4, type) >= 1) {
        LogPrint(GetLog(), log_category_, "    +------ %s can_id:%d node_id:%d", a->DeviceName(),
                 line, node);
        continue;
      }
      LogPrint(GetLog(), log_category_, "    +--//-- %s can_id:%d node_id:%d", a->DeviceName(),
               line, node);
      // Without a recovery request a silent node is only logged.
      if (!RecoveryRequested().load()) continue;
      std::string firmware;
      if (a->FindFirmware(&firmware) == 0 || firmware.empty()) {
        if (auto progress = manager_->Progress())
          progress("Recovery option not available for this device!");
        continue;
      }
      // The call without a file comes first; only when it answers non-zero is the fieldbus stopped
      // and the file loaded. On 0 the scan goes on with the next node.
      if (a->UpdateFirmware(nullptr) != 0) {
        StopFieldBus(manager_);
        a->UpdateFirmware(firmware.c_str());
        a->ReportStartupResult(1);
        // Cleared before returning, as Init scans again after the restart and would otherwise
        // flash again if a node stayed silent.
        RecoveryRequested().store(false);
        return false;
      }
    }
    // Node 1's type and name, unused; asked only of a line that has a node 1, as the board
    // rejects a read of an absent node and the rejection is analysed as a line fault.
    const ACC_DEV* first = manager_ ? manager_->FindAccessor(board_, line, 1) : nullptr;
    std::uint8_t type[4] = {};
    if (first && first->Enabled() && ReadSdo(line, 1, 0x1000, 0, 4, type) >= 1) {
      char name[17] = {};
      ReadSdo(line, 1, 0x1008, 0, 17, name);
    }
  }
  return true;
}

// Does nothing when neither CAN line is in use; the command's result is not passed on.
void VEK204Board::SetOperational() {
  if ((line_mask.load(std::memory_order_relaxed) & 3) == 0) return;
  VEK204Command(VEK204_FRAME::Request(kOperational), nullptr);
}

}  // namespace vek
