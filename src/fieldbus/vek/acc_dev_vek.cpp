#include "fieldbus/vek/acc_dev_vek.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/vek/process_sender.h"
#include "fieldbus/vek/vek_fb.h"
#include "frameworklib/log.h"
#include "frameworklib/qelapp.h"
#include "platform/clock.h"

namespace vek {
namespace {

struct BoardSlot {
  std::unique_ptr<VEK204Board> board;
  int references = 0;
};
using BoardTable = std::array<BoardSlot, FieldBusManager::kBoards>;

std::mutex& TableMutex() {
  static std::mutex mu;
  return mu;
}
std::map<const FieldBusManager*, BoardTable>& Tables() {
  static std::map<const FieldBusManager*, BoardTable> tables;
  return tables;
}
BoardSettings& Settings() {
  static BoardSettings settings;
  return settings;
}
std::map<const FieldBusManager*, int>& Attempts() {
  static std::map<const FieldBusManager*, int> attempts;
  return attempts;
}

// The boards' part in the fieldbus start, stop and cycle of one manager. The boards of a
// running bus are listed at the start, so the cycle's flush looks nothing up and takes no lock.
class VekTransport final : public FieldBusTransport {
 public:
  bool Start(FieldBusManager& manager) override;
  void Close(FieldBusManager& manager) override;
  void Flush(FieldBusManager& manager) override;

 private:
  std::vector<VEK204Board*> running_;  // the start and stop thread, then the loop
  std::unique_ptr<ProcessSender> sender_;
};

// One per manager, kept for the process's life (a manager holds the address it registered).
VekTransport& Transport(const FieldBusManager& manager) {
  static auto& transports = *new std::map<const FieldBusManager*, std::unique_ptr<VekTransport>>;
  std::lock_guard lock(TableMutex());
  auto& t = transports[&manager];
  if (!t) t = std::make_unique<VekTransport>();
  return *t;
}

template <typename F>
void ForEachBoard(const FieldBusManager& manager, F f) {
  for (int n = 1; n < FieldBusManager::kBoards; ++n)
    if (VEK204Board* b = FindBoard(&manager, n)) f(*b);
}

}  // namespace

bool ParseVekAddress(const char* address, VekAddress* out) {
  if (address == nullptr || std::strncmp(address, kPrefix, std::strlen(kPrefix)) != 0) return false;
  const char* p = address + std::strlen(kPrefix);
  char* end = nullptr;
  const long board = std::strtol(p, &end, 10);
  if (end == p || board < 1 || board >= FieldBusManager::kBoards - 1) return false;
  VekAddress a;
  a.board = static_cast<int>(board);
  const char* node_at = nullptr;
  for (const char* tag : {"can0:", "can1:", "can3:"}) {
    if (const char* at = std::strstr(address, tag)) {
      a.line = tag[3] - '0';
      node_at = at + 5;
    }
  }
  if (node_at) {
    // Read wide, so that a number too long for an int is refused rather than wrapped.
    const long node = std::strtol(node_at, nullptr, 10);
    if (node < 0 || node > 127) return false;
    a.node = static_cast<int>(node);
  }
  *out = a;
  return true;
}

VEK204Board* FindBoard(const FieldBusManager* manager, int board) {
  if (board < 0 || board >= FieldBusManager::kBoards) return nullptr;
  std::lock_guard lock(TableMutex());
  auto it = Tables().find(manager);
  return it == Tables().end() ? nullptr : it->second[board].board.get();
}

void SetBoardSettings(const BoardSettings& settings) {
  std::lock_guard lock(TableMutex());
  Settings() = settings;
}

void SetStartAttempts(const FieldBusManager& manager, int attempts) {
  std::lock_guard lock(TableMutex());
  Attempts()[&manager] = attempts;
}

int StartAttempts(const FieldBusManager& manager) {
  std::lock_guard lock(TableMutex());
  const auto it = Attempts().find(&manager);
  return it == Attempts().end() ? 0 : it->second;
}

void SetLineLayout(FieldBusManager& manager, int board, int line,
                   const std::uint8_t (&layout)[17]) {
  if (VEK204Board* b = FindBoard(&manager, board)) {
    b->SetLineLayout(line, layout);
    return;
  }
  LogPrint(GetLog(), manager.LogCategory(), "SetLineLayout: no VEK204 board %d", board);
}

void InstallVek(FieldBusManager& manager) {
  manager.RegisterAccessorFactory(kPrefix, &ACC_DEV_VEK::Create);
  manager.RegisterTransport(ACC_DEV::kTransportBoard, &Transport(manager));
}

namespace {

bool VekTransport::Start(FieldBusManager& manager) {
  if (const QELapp* app = GetApp()) {
    const bool no_guarding = app->HasOption("-no_guarding");
    const bool no_watchdog = app->HasOption("-no_watchdog") || app->HasOption("-no_heartbeat");
    const int rate = manager.board_bitrate_code != 0 ? manager.board_bitrate_code : 3;
    ForEachBoard(manager,
                 [&](VEK204Board& b) { b.ApplyStartSettings(no_guarding, no_watchdog, rate); });
  }
  const int attempts = StartAttempts(manager);
  ForEachBoard(manager, [&](VEK204Board& b) { b.SetStartAttempts(attempts); });
  running_.clear();
  bool ok = true;
  ForEachBoard(manager, [&](VEK204Board& b) {
    if (ok && b.Init() != 5) ok = false;
  });
  if (!ok) return false;
  ForEachBoard(manager, [](VEK204Board& b) { b.StartThreads(); });
  ForEachBoard(manager, [](VEK204Board& b) { b.SetOperational(); });
  ForEachBoard(manager, [&](VEK204Board& b) { running_.push_back(&b); });
  sender_ = std::make_unique<ProcessSender>(running_);
  return true;
}

void VekTransport::Close(FieldBusManager& manager) {
  sender_.reset();  // what the last cycles flushed is written before the boards stop
  for (int i = 0; i < manager.AccessorCount(); ++i)
    if (auto* a = dynamic_cast<ACC_DEV_VEK*>(manager.Accessor(i))) a->GoOffline();
  ForEachBoard(manager, [](VEK204Board& b) {
    b.StopThreads();
    b.Disconnect(true);
  });
  running_.clear();
}

void VekTransport::Flush(FieldBusManager&) {
  bool wake = false;
  for (VEK204Board* b : running_) {
    for (int place = 1; place <= b->BlockCount(); ++place)
      if (VEK_FB* block = b->Block(place)) block->SendInputs();
    b->FlushProcessData();
    wake = b->TakeHandedOver() || wake;
  }
  if (wake && sender_) sender_->Wake();
}

}  // namespace
}  // namespace vek

ACC_DEV_VEK::ACC_DEV_VEK(vek::VEK204Board* board, const vek::VekAddress& address)
    : ACC_DEV(kTransportBoard), board_(board) {
  this->board = static_cast<std::uint8_t>(address.board);
  line = static_cast<std::uint8_t>(address.line);
  node = static_cast<std::uint8_t>(address.node);
  node_config[0] = vek::kNodeType;
  for (int i = 1; i < 8; ++i) node_config[i] = 0x80;
}

ACC_DEV_VEK::~ACC_DEV_VEK() {
  std::unique_ptr<vek::VEK204Board> last;
  {
    std::lock_guard lock(vek::TableMutex());
    for (auto& [manager, table] : vek::Tables()) {
      for (auto& slot : table) {
        if (slot.board.get() != board_) continue;
        if (--slot.references == 0) last = std::move(slot.board);
      }
    }
  }
  // The board's threads and sockets end outside the table's lock. A board that stays (another
  // accessor holds it) may be running: its callback thread must not deliver into this one.
  if (last)
    last.reset();
  else
    board_->ForgetAccessor(this);
}

std::unique_ptr<ACC_DEV> ACC_DEV_VEK::Create(FieldBusManager& manager, const char* address) {
  vek::VekAddress a;
  if (!vek::ParseVekAddress(address, &a)) {
    LogPrint(GetLog(), manager.LogCategory(), "CreateAccessor: bad board address \"%s\"",
             address ? address : "");
    return nullptr;
  }
  vek::VEK204Board* board;
  {
    std::lock_guard lock(vek::TableMutex());
    vek::BoardSlot& slot = vek::Tables()[&manager][static_cast<std::size_t>(a.board)];
    if (!slot.board) {
      std::string name = manager.BoardName(a.board);
      if (name.empty()) name = "VEK204[" + std::to_string(a.board) + "]";
      slot.board =
          std::make_unique<vek::VEK204Board>(&manager, name.c_str(), a.board, vek::Settings());
    }
    ++slot.references;
    board = slot.board.get();
  }
  board->line_mask.fetch_or(1u << a.line, std::memory_order_relaxed);
  return std::make_unique<ACC_DEV_VEK>(board, a);
}

void ACC_DEV_VEK::RaiseError(int code) {
  if (Manager()) Manager()->RaiseError(0, code, 0, node, 0, nullptr);
}

bool ACC_DEV_VEK::SendPDOs() {
  for (int i = 0; i < TxPdoCount(); ++i) {
    const std::uint64_t value = TxValue(i);
    if (value == Tx(i).last_sent) continue;
    LogTxPDO(i, value);
    Tx(i).last_sent = value;
    CountTx();
    board_->QueueRecord(line, node, i + 1, value);
  }
  return true;
}

bool ACC_DEV_VEK::GoOffline() {
  SetOperational(false);
  return true;
}

bool ACC_DEV_VEK::SendSDO(std::uint16_t index, std::uint8_t sub, int length, const void* data) {
  if (!Enabled()) return true;
  if (!Operational()) {
    RaiseError(426);
    return false;
  }
  if (board_->WriteSdo(line, node, index, sub, length, data)) return true;
  LogPrint(GetLog(), board_->LogCategory(), "SendSDO failed: node=%d id=0x%X subid=%d\n", node,
           index, sub);
  RaiseError(414);
  return false;
}

int ACC_DEV_VEK::ReadSDO(std::uint16_t index, std::uint8_t sub, int length, void* buffer,
                         bool raise_error) {
  if (!Enabled()) return 1;
  if (!Operational()) {
    RaiseError(426);
    return 0;
  }
  if (const int n = board_->ReadSdo(line, node, index, sub, length, buffer); n != 0) return n;
  LogPrint(GetLog(), board_->LogCategory(), "ReadSDO failed: node=%d id=0x%X subid=%d len=%d\n",
           node, index, sub, length);
  if (raise_error) RaiseError(413);
  return 0;
}

int ACC_DEV_VEK::UpdateFirmware(const char* file) {
  if (file == nullptr) {
    board_->Reset();
    return 1;
  }
  platform::SleepMs(15'000);  // the board restarts after the reset that preceded this
  board_->UpdateFirmware(DeviceName(), file, 48, line, node, 3);
  return 1;
}
