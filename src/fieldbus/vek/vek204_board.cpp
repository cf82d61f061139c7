/*
 * Opens and closes a board's two TCP connections and carries commands over one of them as request
 * and reply frames of fixed size. The SDO, mapping, mode, reset and node-configuration calls each
 * fill a request and pass it to VEK204Command, which sends it and waits for the reply under the
 * board mutex. A rejected command, other than the two status queries, leads to
 * AnalyseCommandError, which questions the board with further commands and raises the matching
 * error through the manager. Commands need a Connect that returned kUserProgram; Reset closes both
 * sockets, so a new Connect has to follow it.
 */
#include "fieldbus/vek/vek204_board.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/vek/vek204_io.h"
#include "fieldbus/vek/vek_fb.h"
#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "platform/address_map.h"
#include "platform/clock.h"

namespace vek {
namespace {

constexpr int kFlags = 18;
constexpr int kNodeNotReadyFlags = 1042;
constexpr int kConnectionLostFlags = 144;
// One TCP attempt may take 1 s. The pause between attempts starts at 50 ms and doubles up to the
// limit: 50, 100, 200, 400, 800, 1000, 1000.
constexpr std::int64_t kConnectAttemptMs = 1000;
constexpr std::int64_t kFirstBackoffMs = 50;
constexpr std::int64_t kLongestBackoffMs = 1000;
constexpr std::int64_t kConnectLogEveryMs = 10'000;

// The board number becomes the last part of a fixed host address, which the address map may turn
// into another host and port. Returns false, with `to` untouched, when the mapped host does not
// parse as IPv4.
bool ResolveBoard(int board, int port, platform::SocketAddress& to) {
  char host[32];
  std::snprintf(host, sizeof host, "2.1.1.%d", board);
  const auto end = platform::AddressMap::Instance().Resolve(host, static_cast<std::uint16_t>(port));
  const auto ip = platform::ParseIpv4(end.host);
  if (!ip) return false;
  to = {*ip, end.port};
  return true;
}

}  // namespace

// A send may take only part of the data, so the loop goes on from the first byte not taken. A
// failure must give a nonzero code, since callers read 0 as success; EPIPE stands in when the
// socket reports none.
int SendAll(platform::Socket& s, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    auto r = s.Send(std::as_bytes(std::span(p, n)));
    if (r.bytes <= 0) return r.bytes == 0 ? EPIPE : (r.error != 0 ? r.error : EPIPE);
    p += r.bytes;
    n -= static_cast<std::size_t>(r.bytes);
  }
  return 0;
}

// TCP keeps no frame borders: a 64-byte reply may arrive as 40 bytes and then 24. Zero bytes
// received means the peer closed the connection, reported as ECONNRESET. After a failure the
// buffer may hold part of a frame.
int ReceiveAll(platform::Socket& s, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    auto r = s.Receive(std::as_writable_bytes(std::span(p, n)));
    if (r.bytes == 0) return ECONNRESET;
    if (r.bytes < 0) return r.error != 0 ? r.error : ECONNRESET;
    p += r.bytes;
    n -= static_cast<std::size_t>(r.bytes);
  }
  return 0;
}

VEK204Board::VEK204Board(FieldBusManager* manager, const char* name, int board,
                         BoardSettings settings)
    : manager_(manager), name_(name ? name : ""), board_(board), settings_(settings) {
  // The name goes into each text that RegisterErrors builds, so it is cut before that call.
  if (name_.size() > 39) name_.resize(39);
  char category[32];
  std::snprintf(category, sizeof category, "VEK204[%d]", board);
  log_category_ = RegisterLogCategory(GetLog(), category);
  RegisterErrors();
}

// The threads stop first because they work on this object's sockets. No stop command is sent to
// the board. Blocks still attached are taken out of their slots and have their board pointer set
// to null.
VEK204Board::~VEK204Board() {
  StopThreads();
  Disconnect(false);
  for (auto& slot : blocks_)
    if (VEK_FB* b = slot.exchange(nullptr)) b->SetBoard(nullptr);
}

int VEK204Board::AddBlock(VEK_FB* block) {
  const int n = block_count_.load(std::memory_order_relaxed);
  if (n >= kMaxBlocks) {
    LogPrint(GetLog(), log_category_, "AddFunctionBlock: more than %d blocks", kMaxBlocks);
    return 0;
  }
  // The slot is filled before the count is raised, both with release stores, so a thread that sees
  // the new count in Block also sees the pointer. The count is read and written in separate steps,
  // so two calls must not overlap.
  blocks_[static_cast<std::size_t>(n)].store(block, std::memory_order_release);
  block_count_.store(n + 1, std::memory_order_release);
  return n + 1;
}

// A slot is cleared only if it still holds this block. `expected` is set anew for each slot
// because a failed exchange overwrites it with the slot's content.
void VEK204Board::RemoveBlock(VEK_FB* block) {
  for (auto& slot : blocks_) {
    VEK_FB* expected = block;
    slot.compare_exchange_strong(expected, nullptr);
  }
}

VEK_FB* VEK204Board::Block(int place) const {
  if (place < 1 || place > BlockCount()) return nullptr;
  return blocks_[static_cast<std::size_t>(place - 1)].load(std::memory_order_acquire);
}

std::string VEK204Board::ErrorText(const char* text) const {
  return "FieldBus (" + name_ + ")|" + text;
}

void VEK204Board::RegisterErrors() {
  const int b = board_;
  auto reg = [&](int code, int s1, int s2, int s3, const char* text, int flags) {
    RegisterError(code, s1, s2, s3, ErrorText(text).c_str(), flags);
  };
  reg(441, b, 0, 0, "<CPU connection failed>", kFlags);
  reg(443, b, 0, 0, "<CPU command failed>|<Can't get detailed error info>", kFlags);
  reg(444, b, 1, 0, "<CAN:0 no devices found>", kFlags);
  reg(444, b, 2, 0, "<CAN:1 no devices found>", kFlags);
  reg(445, b, 0, 0, "<Node not ready>|CAN:$2 Node:$3", kNodeNotReadyFlags);
  reg(446, b, 0, 0, "<Unexpected preoperational>|CAN:$2 Node:$3", kFlags);
  reg(447, b, 0, 0, "<Node general failure>|CAN:$2 Node:$3", kFlags);
  reg(453, b, 0, 0, "<Ethernet failure>", kFlags);
  reg(454, b, 0, 0, "<Power failure>", kFlags);
  reg(459, b, 0, 0, "<Unknown VEK204 error>", kFlags);
  reg(427, b, 94, 1, "<Connection lost>|<CAN:0 error>", kConnectionLostFlags);
  reg(427, b, 94, 2, "<Connection lost>|<CAN:1 error>", kConnectionLostFlags);
  reg(427, b, 95, 0, "<Connection lost>|<Master heartbeat lost>", kConnectionLostFlags);
  reg(427, b, 91, 0, "<Connection lost>|<Unhandled exception>", kConnectionLostFlags);
  reg(427, b, 101, 0, "<Connection lost>|<Heartbeat write failed>", kConnectionLostFlags);
  reg(427, b, 102, 0, "<Connection lost>|<Heartbeat read failed>", kConnectionLostFlags);
  reg(419, b, 0, 0, "<Nodeguard failure>|CAN:$2 Node:$3", 0);
  reg(420, b, 0, 0, "<Heartbeat failure>|CAN:$2 Node:$3", 0);
}

// The meaning of the middle arguments depends on the code: for 445, `node` carries the CAN line
// and `extra` the node number. Without a manager the error is dropped.
void VEK204Board::Raise(int code, int sub, int node, int extra, const std::string& text) {
  if (manager_) manager_->RaiseError(0, code, sub, node, extra, text.c_str());
}

// Gives " ()" when there is no manager or no accessor for the node.
std::string VEK204Board::DeviceText(int line, int node) const {
  const ACC_DEV* acc = manager_ ? manager_->FindAccessor(board_, line, node) : nullptr;
  return std::string(" (") + (acc ? acc->DeviceName() : "") + ")";
}

// The command port tells what the board is running. If it accepts, the user program is up; if it
// stays silent for the whole window but the process port accepts, the board is taken to be in its
// boot loader. kUserProgram leaves both sockets open, kBootLoader leaves both closed.
int VEK204Board::Connect() {
  LogPrint(GetLog(), log_category_, "Connect");
  platform::SocketAddress cmd_to, proc_to;
  if (!ResolveBoard(board_, kCommandPort, cmd_to) || !ResolveBoard(board_, kProcessPort, proc_to)) {
    Raise(441, board_, EADDRNOTAVAIL, 0, "");
    return kConnectFailed;
  }
  command_.Close();
  process_.Close();

  // A new socket per attempt, with a growing pause: a board that is still booting is not
  // flooded, and the log gets one line per stretch instead of one per attempt.
  const std::int64_t first_ms = platform::MonotonicMs();
  std::int64_t backoff_ms = kFirstBackoffMs;
  // Set one log interval back so that the first failed attempt is logged at once.
  std::int64_t last_log_ms = first_ms - kConnectLogEveryMs;
  bool user_program = false;
  for (;;) {
    if (int e = command_.Open(platform::SocketKind::Tcp); e != 0) {
      Raise(441, board_, e, 0, "");
      return kConnectFailed;
    }
    const int e = command_.Connect(cmd_to, kConnectAttemptMs);
    if (e == 0) {
      user_program = true;
      break;
    }
    command_.Close();
    const std::int64_t now = platform::MonotonicMs();
    if (now - last_log_ms >= kConnectLogEveryMs) {
      LogPrint(GetLog(), log_category_, "Connect to port %d failed: %d", kCommandPort, e);
      last_log_ms = now;
    }
    // Tested after an attempt, so even a window of 0 gives one try. Leaving here keeps
    // user_program false, and the process port then decides between boot loader and failure.
    if (now - first_ms >= settings_.connect_window_ms) break;
    platform::SleepMs(backoff_ms);
    backoff_ms = std::min(backoff_ms * 2, kLongestBackoffMs);
  }

  if (int e = process_.Open(platform::SocketKind::Tcp); e != 0) {
    Raise(441, board_, e, 0, "");
    command_.Close();
    return kConnectFailed;
  }
  if (int e = process_.Connect(proc_to, kConnectAttemptMs); e != 0) {
    Raise(441, board_, e, 0, "");
    command_.Close();
    process_.Close();
    return kConnectFailed;
  }
  if (!user_program) {
    process_.Close();
    LogPrint(GetLog(), log_category_, "Connected to bootloader");
    return kBootLoader;
  }
  process_.SetNoDelay(true);
  command_.SetNoDelay(true);
  // Every command waits at most the reply time-out, also before the board's threads run.
  command_.SetReceiveTimeout(static_cast<int>(settings_.reply_timeout_ms));
  command_.SetSendTimeout(static_cast<int>(settings_.reply_timeout_ms));
  LogPrint(GetLog(), log_category_, "Connected to userproc");
  return kUserProgram;
}

// The stop request goes out before the lock is taken, since VEK204Command locks the same
// non-recursive mutex. Locking around the close makes it wait for a command still in progress on
// another thread.
void VEK204Board::Disconnect(bool send_stop) {
  if (send_stop && command_.IsOpen()) {
    auto req = VEK204_FRAME::Request(kStopConnection);
    req.SetU32(4, 2);
    VEK204_FRAME reply;
    VEK204Command(req, &reply);
  }
  if (command_.IsOpen() || process_.IsOpen()) LogPrint(GetLog(), log_category_, "Disconnect");
  {
    std::lock_guard lock(mu_);
    command_.Close();
  }
  process_.Close();
}

// `reply` may be null when only success matters. A failed send is logged and returns false without
// raising an error, whereas a failed receive raises 443.
bool VEK204Board::VEK204Command(const VEK204_FRAME& request, VEK204_FRAME* reply) {
  const std::uint32_t code = request.Code();
  const char* name = CommandName(code);
  if (command_log_level.load(std::memory_order_relaxed) > 2) {
    if (code >= kCommandCount)
      LogPrint(GetLog(), log_category_, "CODE %d", static_cast<int>(code));
    else if (name[0] != '#')
      LogPrint(GetLog(), log_category_, "%s", name);
  }
  VEK204_FRAME local;
  if (!reply) reply = &local;
  {
    std::unique_lock lock(mu_);
    if (int e = SendAll(command_, request.bytes.data(), kFrameSize); e != 0) {
      lock.unlock();
      if (e != 0) LogPrint(GetLog(), log_category_, "Write error code: %d", e);
      LogPrint(GetLog(), log_category_, "cmd code=%d (%s) write failed!", static_cast<int>(code),
               name);
      return false;
    }
    if (int e = ReceiveAll(command_, reply->bytes.data(), kFrameSize); e != 0) {
      // The request/reply pairing is lost: a late reply must not answer the next request.
      command_.Shutdown();
      lock.unlock();
      if (platform::IsTimeoutError(e))
        LogPrint(GetLog(), log_category_, "Read timeout");
      else
        LogPrint(GetLog(), log_category_, "Read error code: %d", e);
      LogPrint(GetLog(), log_category_, "cmd code=%d (%s) read failed!", static_cast<int>(code),
               name);
      Raise(443, board_, 0, 0, "");
      return false;
    }
  }
  // The mutex is free again from here on, which the analysis below needs because it sends commands
  // of its own.
  if (reply->Status() == 0) return true;

  if (code == kWriteSdo || code == kReadSdo) {
    LogPrint(GetLog(), log_category_, "%s can_id=%d node_id=%d COB=%X:%02X error!", name + 1,
             request.U8(4), request.U8(5), request.U16(6), request.U8(8));
  } else if (code < kCommandCount) {
    LogPrint(GetLog(), log_category_, "%s error!", name);
  } else {
    LogPrint(GetLog(), log_category_, "CODE %d error!", static_cast<int>(code));
  }
  // AnalyseCommandError itself sends these two commands, so analysing their rejection would
  // recurse without end on a board that keeps refusing them.
  if (code == kGetStatus || code == kGetErrorDetails) return false;
  AnalyseCommandError();
  return false;
}

void VEK204Board::AnalyseCommandError() {
  VEK204_FRAME status;
  if (!VEK204Command(VEK204_FRAME::Request(kGetStatus), &status)) {
    Raise(443, board_, 0, 0, "");
    return;
  }
  int line;
  if (status.U32(4) & 0x20)
    line = 0;
  else if (status.U32(8) & 0x20)
    line = 1;
  else
    return;
  auto req = VEK204_FRAME::Request(kGetErrorDetails);
  req.SetU8(4, static_cast<std::uint8_t>(line));
  VEK204_FRAME details;
  if (!VEK204Command(req, &details)) {
    Raise(443, board_, line + 1, 0, "");
    return;
  }
  const std::uint32_t flags = details.U32(8);
  // The order decides when several bits are set: with 0x4 and 0x400 together, 444 is raised and
  // 445 is not. Note that 444 takes line + 1 but 445 the plain line.
  if (flags & 0x4) {
    Raise(444, board_, line + 1, 0, "");
  } else if (flags & 0x400) {
    const int node = details.U8(16);
    Raise(445, board_, line, node, DeviceText(line, node));
  } else {
    Raise(459, board_, 0, 0, "");
  }
}

// Returns the board's byte count, which can exceed `len`, while at most `len` bytes are copied:
// with len 4 and a reply of 8 bytes, 4 are copied and 8 is returned. A result of 0 stands for a
// failed command as well as an empty reply.
int VEK204Board::ReadSdo(int line, int node, int index, int sub, int len, void* buf) {
  auto req = VEK204_FRAME::Request(kReadSdo);
  req.SetU8(4, static_cast<std::uint8_t>(line));
  req.SetU8(5, static_cast<std::uint8_t>(node));
  req.SetU16(6, static_cast<std::uint16_t>(index));
  req.SetU8(8, static_cast<std::uint8_t>(sub));
  req.SetU8(9, static_cast<std::uint8_t>(std::clamp(len, 0, 60)));
  VEK204_FRAME reply;
  if (!VEK204Command(req, &reply)) return 0;
  // The board's length is bounded by the 60 data bytes its reply can hold.
  const int returned = std::min<int>(reply.U8(1), static_cast<int>(kFrameSize) - 4);
  if (buf && len > 0) std::memcpy(buf, reply.bytes.data() + 4, std::min(len, returned));
  return returned;
}

// The data starts at byte 12 of the 64-byte frame, which leaves room for 52. Other lengths are
// refused before anything is sent. `data` is not read when `len` is 0.
bool VEK204Board::WriteSdo(int line, int node, int index, int sub, int len, const void* data) {
  if (len < 0 || len > 52) return false;
  auto req = VEK204_FRAME::Request(kWriteSdo);
  req.SetU8(4, static_cast<std::uint8_t>(line));
  req.SetU8(5, static_cast<std::uint8_t>(node));
  req.SetU16(6, static_cast<std::uint16_t>(index));
  req.SetU8(8, static_cast<std::uint8_t>(sub));
  req.SetU8(9, static_cast<std::uint8_t>(len));
  if (len > 0) std::memcpy(req.bytes.data() + 12, data, static_cast<std::size_t>(len));
  return VEK204Command(req, nullptr);
}

// `entry` counts from 1 and must lie within mapped_, which both callers ensure. A PDO number whose
// low four bits are all set goes out as 255, any other as given.
bool VEK204Board::SendMappedInput(int entry, int pdo, int kind, std::uint16_t period,
                                  bool enable) {
  const MappedInput& m = mapped_[static_cast<std::size_t>(entry - 1)];
  auto req = VEK204_FRAME::Request(kConfMappedIn);
  req.SetU8(4, static_cast<std::uint8_t>(entry));
  req.SetU8(5, enable ? 1 : 0);
  req.SetU8(6, m.line);
  req.SetU8(7, m.node);
  req.SetU8(8, static_cast<std::uint8_t>((pdo & 0x0F) == 15 ? 255 : pdo));
  req.SetU8(9, static_cast<std::uint8_t>(m.direction_pdo >> 4));
  req.SetU8(10, static_cast<std::uint8_t>(kind));
  req.SetU16(12, period);
  return VEK204Command(req, nullptr);
}

// An entry's number is its place in mapped_, counted from 1, and the same line, node, direction
// and PDO find their entry again. Direction 1 with PDO 3 gives the key 0x13. A return of 0 means
// the command failed; the entry stays listed, so a repeated call uses the same number.
int VEK204Board::ConfigureMappedInput(int line, int node, int direction, int pdo, int kind,
                                      std::uint16_t period, bool enable) {
  const auto dp = static_cast<std::uint8_t>(direction * 16 + (pdo & 0x0F));
  auto it = std::find_if(mapped_.begin(), mapped_.end(), [&](const MappedInput& m) {
    return m.line == line && m.node == node && m.direction_pdo == dp;
  });
  if (it == mapped_.end()) {
    mapped_.push_back({static_cast<std::uint8_t>(line), static_cast<std::uint8_t>(node), dp});
    it = mapped_.end() - 1;
  }
  const int entry = static_cast<int>(it - mapped_.begin()) + 1;
  return SendMappedInput(entry, pdo, kind, period, enable) ? entry : 0;
}

// Keeps the direction in the high four bits and replaces the PDO number: 0x13 with PDO 5 becomes
// 0x15, the key ConfigureMappedInput then matches. The stored key changes even when the command
// fails.
bool VEK204Board::ReconfigureMappedInput(int entry, int pdo, int kind, std::uint16_t period,
                                         bool enable) {
  if (entry < 1 || entry > static_cast<int>(mapped_.size())) return false;
  MappedInput& m = mapped_[static_cast<std::size_t>(entry - 1)];
  m.direction_pdo = static_cast<std::uint8_t>((m.direction_pdo & 0xF0) | (pdo & 0x0F));
  return SendMappedInput(entry, pdo, kind, period, enable);
}

bool VEK204Board::MapPdoToPdo(std::uint32_t source, std::uint32_t destination) {
  auto req = VEK204_FRAME::Request(kPdoToPdoMap);
  req.SetU32(4, 1);
  req.SetU32(8, 0);
  req.SetU32(12, source);
  req.SetU32(16, destination);
  return VEK204Command(req, nullptr);
}

// Blocks the caller for reset_wait_ms, 15 s by default, while the board restarts. The result is
// true whether or not the board answered, so only the next Connect shows if it came back.
bool VEK204Board::Reset() {
  auto req = VEK204_FRAME::Request(kResetBoard);
  req.SetU32(4, kResetCode);
  VEK204_FRAME reply;
  VEK204Command(req, &reply);  // the board resets: its answer does not matter
  Disconnect(false);
  platform::SleepMs(settings_.reset_wait_ms);
  return true;
}

bool VEK204Board::SetBoardMode() {
  auto req = VEK204_FRAME::Request(kSetBoardMode);
  req.SetU32(4, 3);
  // Going through a signed 32-bit value keeps a negative setting as its two's complement, so -1
  // goes out as 0xFFFFFFFF. The parameter must already exist, as the result of Find is used
  // directly.
  req.SetU32(8, static_cast<std::uint32_t>(static_cast<std::int32_t>(
                    QELparm::Find("QEL.VEK204.PowerDownTimeout")->Value())));
  return VEK204Command(req, nullptr);
}

// Works from its arguments alone and sends nothing. Heartbeat takes precedence when a node has
// both kinds of supervision. The guard time and lifetime factor count only in the guarding branch;
// the heartbeat times are fixed.
VEK204_FRAME VEK204Board::NodeConfigFrame(int line, int node,
                                          const std::array<std::uint8_t, 8>& modes,
                                          NodeSupervision sup, bool no_guarding,
                                          int guard_time_ms, int lifetime_factor) {
  auto req = VEK204_FRAME::Request(kNodeConfig);
  req.SetU8(4, static_cast<std::uint8_t>(line));
  req.SetU8(5, static_cast<std::uint8_t>(node));
  req.SetU8(6, 1);
  for (std::size_t i = 0; i < modes.size(); ++i) req.SetU8(7 + i, modes[i]);
  // With guarding switched off, byte 15 still tells which supervision the node has (0x80 guarded,
  // 0x40 heartbeat, 0xC0 both), but lacks the low bits and the times that the other branches set.
  if (no_guarding) {
    req.SetU8(15, static_cast<std::uint8_t>((sup.guarded ? 0x80 : 0) | (sup.heartbeat ? 0x40 : 0)));
  } else if (sup.heartbeat) {
    req.SetU8(15, 0x42);
    req.SetU16(22, 500);
    req.SetU16(24, 1000);
    req.SetU16(26, 500);
    req.SetU16(28, 1000);
    req.SetU8(30, 127);
  } else if (sup.guarded) {
    req.SetU8(15, 0x81);
    req.SetU16(16, static_cast<std::uint16_t>(guard_time_ms));
    req.SetU8(20, static_cast<std::uint8_t>(lifetime_factor));
  }
  return req;
}

bool VEK204Board::ConfigureNode(int line, int node, const std::array<std::uint8_t, 8>& modes,
                                NodeSupervision supervision) {
  // Without a manager, or with values not above zero, 500 ms and 4 apply. In CANopen node guarding
  // the two multiply to the node's life time, here 2000 ms.
  const int guard = manager_ && manager_->guard_time_ms > 0 ? manager_->guard_time_ms : 500;
  const int life = manager_ && manager_->lifetime_factor > 0 ? manager_->lifetime_factor : 4;
  return VEK204Command(
      NodeConfigFrame(line, node, modes, supervision, settings_.no_guarding, guard, life), nullptr);
}

}  // namespace vek
