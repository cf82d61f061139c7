/*
 * Turns head-controller operations into numbered command blocks, sends them on the controllers'
 * command sockets and decodes the little-endian replies. A call for one controller goes through
 * Command or Exchange, which hold that controller's lock from the write to the end of the read.
 * Most calls for the whole machine go through Broadcast, which holds all eight locks, writes the
 * blocks first and collects the replies afterwards. The ink functions build on this: a snapshot of
 * the drop counters at the job's start is subtracted from a later reading, so the mark must come
 * before the read. The head-level functions at the end decode a layout position into controller
 * and channel, then use the same commands.
 */
#include "print/zavhc_commands.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "platform/clock.h"
#include "print/head_control.h"
#include "print/head_setup.h"
#include "print/job_record.h"
#include "print/print_path.h"
#include "print/zavhc_log.h"

namespace print {
namespace {

// Payloads up to this size go out in the command block's write.
constexpr std::size_t kJoinedPayloadBytes = 65536;

// Loading the bits as a little-endian integer first gives the right value on a host of either byte
// order and puts no alignment demand on p. The bytes 00 00 80 3F load as 0x3F800000, which is 1.0.
float FloatOf(const std::uint8_t* p) {
  const std::uint32_t bits = platform::LoadLe32(p);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// The inverse of FloatOf: the bit pattern, not the rounded number, so that SetWord can carry a
// float. 1.0 becomes 0x3F800000, not 1.
std::int32_t FloatBits(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return static_cast<std::int32_t>(bits);
}

// Write the block and payload on a socket whose lock the caller holds; false on failure.
bool WriteBlock(const SocketPtr& socket, int k, const HeadControllerCommandBlock& block,
                std::span<const std::uint8_t> payload) {
  // The slot is empty before a connection is made and after a time-out dropped it; both count as a
  // failed write.
  if (!socket) return false;
  bool timed_out = false;
  bool ok = false;
  if (payload.size() <= kJoinedPayloadBytes) {
    // One write for the block and a small payload: a command goes out as one segment.
    std::vector<std::uint8_t> joined(block.bytes.begin(), block.bytes.begin() + kCommandBlockSize);
    joined.insert(joined.end(), payload.begin(), payload.end());
    // ZavHC_Write returns either the full count or 0, so comparing with the size tells success
    // from failure.
    ok = ZavHC_Write(*socket, joined.data(), static_cast<int>(joined.size()), k, &timed_out) ==
         static_cast<int>(joined.size());
  } else {
    // The payload is sent only when the whole block went out; without its block the controller
    // would read payload bytes as a command.
    ok = ZavHC_Write(*socket, block.bytes.data(), kCommandBlockSize, k, &timed_out) ==
             static_cast<int>(kCommandBlockSize) &&
         ZavHC_Write(*socket, payload.data(), static_cast<int>(payload.size()), k, &timed_out) ==
             static_cast<int>(payload.size());
  }
  // After a time-out part of the block may already be on its way, so the byte stream can no longer
  // be trusted to start at a block. The connection is given up instead of reused.
  if (timed_out) DropCommandSocket(k, socket);
  return ok;
}

bool ReadReply(const SocketPtr& socket, int k, void* reply, std::size_t size) {
  if (!socket) return false;
  // A command without a reply succeeds here without touching the socket; a receive would wait for
  // bytes that do not come.
  if (size == 0) return true;
  bool timed_out = false;
  const bool ok =
      ZavHC_Read(*socket, reply, static_cast<int>(size), k, &timed_out) == static_cast<int>(size);
  // A late reply could still arrive and be taken for the answer to the next command, so a
  // connection that timed out is dropped.
  if (timed_out) DropCommandSocket(k, socket);
  return ok;
}

}  // namespace

bool ExchangeOn(const SocketPtr& socket, int k, const HeadControllerCommandBlock& block,
                std::span<const std::uint8_t> payload, void* reply, std::size_t reply_size) {
  // A failed write skips the read and leaves reply as the caller set it, which is why callers
  // clear their buffers or test the result first.
  return WriteBlock(socket, k, block, payload) && ReadReply(socket, k, reply, reply_size);
}

bool Exchange(int k, const HeadControllerCommandBlock& block, std::span<const std::uint8_t> payload,
              void* reply, std::size_t reply_size) {
  // Checked before the lock array is indexed with k.
  if (k < 0 || k >= kHeadControllers) return false;
  // Held over both write and read: replies carry no identification that is checked here, so two
  // exchanges on one socket at once could take each other's answers.
  std::lock_guard lock(Link().lock[k]);
  return ExchangeOn(CommandSocket(k), k, block, payload, reply, reply_size);
}

std::int32_t Command(int k, const HeadControllerCommandBlock& block) {
  // Exactly four bytes are read. A command with a longer reply needs Exchange with the full size,
  // or the rest would stay in the stream and be read as the next reply.
  std::uint8_t reply[4] = {};
  if (!Exchange(k, block, {}, reply, 4)) return 0;
  return static_cast<std::int32_t>(platform::LoadLe32(reply));
}

bool ControllerInUse(int k) { return Link().channel_mask[k].load() != 0; }

BroadcastResult Broadcast(const HeadControllerCommandBlock& block, OnFailure on_failure,
                          std::size_t reply_size, std::uint8_t* replies,
                          const std::function<void(int, HeadControllerCommandBlock&)>& fill) {
  ZavHcLink& link = Link();
  BroadcastResult result;
  // Taking the eight locks in one step avoids a deadlock between two callers that each want all of
  // them. They stay held through fill and all replies.
  std::scoped_lock all(link.lock[0], link.lock[1], link.lock[2], link.lock[3], link.lock[4],
                       link.lock[5], link.lock[6], link.lock[7]);
  SocketPtr sockets[kHeadControllers];
  for (int k = 0; k < kHeadControllers; ++k) {
    // The mask is sampled once per call. The read loop uses this stored value, so a mask that
    // changes meanwhile cannot alter which replies are awaited.
    result.in_use[k] = ControllerInUse(k);
    if (!result.in_use[k]) continue;
    // Keeping the reference makes the reply come from the connection the block was written to,
    // even if the slot is emptied in between.
    sockets[k] = CommandSocket(k);
    // A fresh copy for each controller, so that words set by fill for one do not carry over to the
    // next.
    HeadControllerCommandBlock b = block;
    if (fill) fill(k, b);
    result.ok[k] = WriteBlock(sockets[k], k, b, {});
    if (!result.ok[k]) {
      result.all_ok = false;
      if (on_failure == OnFailure::GiveUp) return result;
    }
  }
  // Without a reply to read, ok means only that the block was written, and the reply words stay 0.
  if (reply_size == 0) return result;
  std::uint8_t own[4];
  for (int k = 0; k < kHeadControllers; ++k) {
    if (!result.in_use[k] || !result.ok[k]) continue;
    // With 384-byte replies, controller 2 writes from byte 768 of replies. Controllers not in use
    // leave a gap, so the buffer must have room for all eight.
    std::uint8_t* into = replies != nullptr ? replies + k * reply_size : own;
    // Without a caller's buffer the size is capped at 4, the size of own.
    if (!ReadReply(sockets[k], k, into,
                   std::min(reply_size, replies != nullptr ? reply_size : 4))) {
      result.ok[k] = false;
      result.all_ok = false;
      if (on_failure == OnFailure::GiveUp) return result;
      continue;
    }
    // The first word is decoded even when the caller takes the raw bytes.
    result.reply[k] = static_cast<std::int32_t>(platform::LoadLe32(into));
  }
  return result;
}

bool HeadOf(int row, int position, int* k, int* c) {
  // Guards the layout index. The outputs are written only when the result is true.
  if (row < 0 || row >= kHeadRows || position < 0 || position >= kHeadPositions) return false;
  return DecodeHeadCode(Host().Settings().layout[row][position].port, k, c);
}

int JobSpeedClassBit0() { return Job().p.speed_class & 1; }
int JobFlags() { return Job().p.job_flags; }

}  // namespace print

using namespace print;

namespace {

// Parameters fill the words from 1 upwards in list order: Block(12, {3, 4550}) puts 3 at byte 4
// and 4550 at byte 8.
HeadControllerCommandBlock Block(std::int32_t code,
                                 std::initializer_list<std::int32_t> words = {}) {
  HeadControllerCommandBlock b(code);
  int n = 1;
  for (std::int32_t w : words) b.SetWord(n++, w);
  return b;
}

// Commands 47 and 48: 1 to start with, 0 after any failure, else each reply in turn while the
// result is still non-zero.
int Combined(const BroadcastResult& r) {
  int result = 1;
  for (int k = 0; k < kHeadControllers; ++k) {
    if (!r.in_use[k]) continue;
    if (!r.ok[k]) return 0;
    // A zero sticks, otherwise the last reply wins: 1, 0, 1 gives 0, while 1, 2, 3 gives 3. With
    // no controller in use the result is 1.
    if (result != 0) result = r.reply[k];
  }
  return result;
}

}  // namespace

// The version is the major number times 100 plus the minor one, as the connect thread logs it: 312
// stands for 3.12.
std::int32_t ZavHC_GetVersion(int k) { return Command(k, Block(0)); }
std::int32_t ZavHC_GetBootStatus(int k) { return Command(k, Block(1)); }
std::int32_t ZavHC_GetHeadStatus(int k, int channel) { return Command(k, Block(3, {channel})); }

int ZavHC_PrintEnable(const std::int16_t* masks) {
  // The fill function is needed because word 2 differs per controller. masks must have an entry
  // for each controller in use, indexed by k, and its 16 bits are sign-extended to the word. GoOn
  // lets the others be switched even if one fails.
  const auto r = Broadcast(Block(4), OnFailure::GoOn, 4, nullptr,
                           [masks](int k, HeadControllerCommandBlock& b) {
                             b.SetWord(1, masks != nullptr ? -1 : 0);
                             b.SetWord(2, masks != nullptr ? masks[k] : 0);
                           });
  return r.all_ok ? 1 : 0;
}

std::int32_t ZavHC_SetJobFormat(int k, int total, int width, int format, int xres, int direction) {
  return Command(k, Block(5, {total, width, format, xres, direction}));
}
std::int32_t ZavHC_SetGreyLevels(int k, int l1, int l2, int l3) {
  // Words 1 and 2 go out as zero; the levels start at word 3.
  return Command(k, Block(6, {0, 0, l1, l2, l3}));
}
std::int32_t ZavHC_ResetEncoder(int k, int value) { return Command(k, Block(7, {value})); }
std::int32_t ZavHC_Command8(int k) {
  // Returns before the controller's lock is taken, so a missing connection costs no wait for an
  // exchange in progress.
  if (!CommandSocket(k)) return 0;
  return Command(k, Block(8));
}
std::int32_t ZavHC_SetEncoderRatio(int k, int multiply, int divide) {
  return Command(k, Block(9, {multiply, divide}));
}
std::int32_t ZavHC_GetHeadTemperature(int k, int channel) {
  return Command(k, Block(11, {channel}));
}
std::int32_t ZavHC_SetHeadTemperature(int k, int channel, int hundredths) {
  return Command(k, Block(12, {channel, hundredths}));
}
std::int32_t ZavHC_GetSwatheMemory(int k) {
  // Without heads the answer is a fixed 8 and nothing is sent.
  if (Host().Settings().no_heads) return 8;
  // Word 1 is the job flag bit 0x40 reduced to 1 or 0.
  return Command(k, Block(13, {(JobFlags() & 0x40) != 0 ? 1 : 0}));
}
int ZavHC_Command14() { return Broadcast(Block(14), OnFailure::GiveUp).all_ok ? 1 : 0; }
int ZavHC_SuspendPrinting(int flag) {
  return Broadcast(Block(16, {flag}), OnFailure::GiveUp).all_ok ? 1 : 0;
}

std::int32_t ZavHC_DownloadWaveform(int k, int channel, const std::uint8_t* block, int count) {
  // A negative count would turn into a huge size in the span. The clamped value serves both as
  // word 2 and as the payload length, so the two agree.
  count = std::max(count, 0);
  std::uint8_t reply[4] = {};
  if (!Exchange(k, Block(18, {channel, count}), {block, static_cast<std::size_t>(count)}, reply, 4))
    return 0;
  return static_cast<std::int32_t>(platform::LoadLe32(reply));
}

std::int32_t ZavHC_EnableChannels(int k, int mask) { return Command(k, Block(19, {mask})); }

int ZavHC_GetVersions(int k, std::int32_t* version, std::uint32_t* boards) {
  std::uint8_t reply[4] = {};
  const bool v = Exchange(k, Block(0), {}, reply, 4);
  *version = v ? static_cast<std::int32_t>(platform::LoadLe32(reply)) : 0;
  // Command 21 is sent only after command 0 succeeded. Both outputs are written in every case,
  // with 0 for what could not be read. The lock is released between the two exchanges.
  const bool b = v && Exchange(k, Block(21), {}, reply, 4);
  *boards = b ? platform::LoadLe32(reply) : 0;
  return v && b ? 1 : 0;
}

std::int32_t ZavHC_Command22(int k, int value) {
  return Command(k, Block(22, {value, Host().Settings().xt_clk1_40mhz}));
}
std::int32_t ZavHC_Command23(int k, int value) { return Command(k, Block(23, {value})); }

int ZavHC_ReadHeadVoltage(int k, int channel, float* voltage, float trims[4]) {
  // The reply is five floats: the voltage at byte 0 and the trims at bytes 4, 8, 12 and 16. On
  // failure the outputs are left untouched.
  std::uint8_t reply[20] = {};
  if (!Exchange(k, Block(26, {channel}), {}, reply, sizeof reply)) return 0;
  *voltage = FloatOf(reply);
  for (int i = 0; i < 4; ++i) trims[i] = FloatOf(reply + 4 + 4 * i);
  return 1;
}

std::int32_t ZavHC_SetHeadVoltage(int k, int channel, float voltage) {
  // The voltage travels as its float bits, unlike the temperature, which is sent in integer
  // hundredths.
  return Command(k, Block(27, {channel, FloatBits(voltage)}));
}
std::int32_t ZavHC_RequestStatus(int k) { return Command(k, Block(29)); }

int ZavHC_ReadDropCounters(std::uint8_t* counters) {
  // Cleared first, so that controllers not in use read as zero counts.
  std::fill_n(counters, kHeadControllers * 384, 0);
  // Each controller answers with 384 bytes, 48 for each of its eight channels. After a failure the
  // buffer may hold the replies of some controllers only.
  const auto r = Broadcast(Block(31), OnFailure::GiveUp, 384, counters);
  for (int k = 0; k < kHeadControllers; ++k)
    if (r.in_use[k] && !r.ok[k]) return 0;
  return 1;
}

void ZavHC_StopPrinting(int rip_job) {
  ZavHcLink& link = Link();
  std::scoped_lock all(link.lock[0], link.lock[1], link.lock[2], link.lock[3], link.lock[4],
                       link.lock[5], link.lock[6], link.lock[7]);
  SocketPtr sockets[kHeadControllers];
  bool sent[kHeadControllers] = {};
  for (int k = 0; k < kHeadControllers; ++k) {
    if (!ControllerInUse(k)) continue;
    sockets[k] = CommandSocket(k);
    // Both blocks go out before any reply is read, so no controller's stop waits for another's
    // answer. Command 15 is skipped when command 4 could not be written.
    sent[k] = WriteBlock(sockets[k], k, Block(4, {0}), {}) &&
              WriteBlock(sockets[k], k, Block(15, {rip_job}), {});
  }
  // Two four-byte replies, one per command, are taken in one read. Their values are not used, but
  // they must leave the stream before the next command.
  std::uint8_t replies[8];
  for (int k = 0; k < kHeadControllers; ++k)
    if (sent[k]) ReadReply(sockets[k], k, replies, sizeof replies);
}

// Reply size 0: this command is written and no answer is awaited.
void ZavHC_Command32() { Broadcast(Block(32), OnFailure::GoOn, 0); }

std::int32_t ZavHC_SetFire6(int k, int interval, int duration, int value) {
  return Command(k, Block(34, {interval, duration, value}));
}
std::int32_t ZavHC_Command35(int k, int channel) { return Command(k, Block(35, {channel})); }
std::int32_t ZavHC_Command36(int k, int channel, int value) {
  return Command(k, Block(36, {channel, value}));
}

std::int32_t ZavHC_SetHeadTrims(int k, int channel, const std::uint8_t trims[16]) {
  HeadControllerCommandBlock b = Block(39, {channel});
  // The trims fill words 2 to 5, behind the channel in word 1. They are copied as they are, so the
  // caller must supply them in the controller's byte order.
  std::memcpy(b.bytes.data() + 8, trims, 16);
  return Command(k, b);
}

int ZavHC_GetUpdateProgress() {
  const auto r = Broadcast(Block(40), OnFailure::GoOn);
  int sum = 0, count = 0;
  for (int k = 0; k < kHeadControllers; ++k) {
    // A zero reply is left out of the average; others carry the progress plus one. Replies 51, 0
    // and 31 give (50 + 30) / 2 = 40, and no usable reply gives 0.
    if (!r.in_use[k] || !r.ok[k] || r.reply[k] == 0) continue;
    sum += r.reply[k] - 1;
    ++count;
  }
  return count == 0 ? 0 : sum / count;
}

void ZavHC_SetReportInterval(int milliseconds) {
  Broadcast(Block(41, {milliseconds}), OnFailure::GoOn);
}

void ZavHC_Command42(int milliseconds) {
  // Values below 2000 are raised to it: 500 is sent as 2000.
  Broadcast(Block(42, {std::max(milliseconds, 2000)}), OnFailure::GoOn);
}

std::int32_t ZavHC_SendText(const char* text, const char* number, char character) {
  HeadControllerCommandBlock b(43);
  // At most seven characters are sent, from byte 4 on: "ABCDEFGHI" goes out as "ABCDEFG".
  const std::size_t n = std::min<std::size_t>(std::strlen(text), 7);
  std::memcpy(b.bytes.data() + 4, text, n);
  // An empty text forces the number to 0. Only the low byte is kept, so "300" is sent as 44.
  b.bytes[12] = n == 0 ? 0 : static_cast<std::uint8_t>(std::atoi(number));
  b.bytes[13] = static_cast<std::uint8_t>(character);
  const auto r = Broadcast(b, OnFailure::GoOn);
  std::int32_t last = 0;
  for (int k = 0; k < kHeadControllers; ++k)
    if (r.in_use[k]) last = r.ok[k] ? r.reply[k] : 0;
  return last;
}

std::int32_t ZavHC_SetHeadXT(int k, int channel, const char code[4], int first, int second) {
  HeadControllerCommandBlock b = Block(44, {channel});
  // The four characters take the place of word 2, without a terminator, so the numbers continue at
  // word 3.
  std::memcpy(b.bytes.data() + 8, code, 4);
  b.SetWord(3, first);
  b.SetWord(4, second);
  b.SetWord(5, Host().Settings().xt_clk1_40mhz);
  return Command(k, b);
}

std::int32_t ZavHC_ReadHeadSerial(int k, int channel, char text[10]) {
  std::memset(text, 0, 10);
  std::uint8_t reply[14] = {};
  if (!Exchange(k, Block(45, {channel}), {}, reply, sizeof reply)) return 0;
  // The ten bytes after the serial can fill text completely, so a reader must not count on a
  // terminator.
  std::memcpy(text, reply + 4, 10);
  return static_cast<std::int32_t>(platform::LoadLe32(reply));
}

bool ZavHC_GetHeadSpit() {
  RecordCall("ZavHC_GetHeadSpit()");
  // Word 6 is 1 here, a value ZavHC_Spit does not send, with words 1 to 5 zero.
  const auto r = Broadcast(Block(46, {0, 0, 0, 0, 0, 1}), OnFailure::GoOn);
  bool all = true;
  for (int k = 0; k < kHeadControllers; ++k) {
    if (!r.in_use[k]) continue;
    const std::uint32_t reply = static_cast<std::uint32_t>(r.reply[k]);
    // Bit 0 and something in the upper 16 bits must both be set: 0x00010001 passes, 0x00000001 and
    // 0x00010000 do not. With no controller in use the result is true.
    if (r.ok[k] && (reply & 1) != 0 && (reply >> 16) != 0) {
      HeadLog("ZavHC_GetHeadSpit ok on Stravolin[%d]!", k);
    } else {
      all = false;
    }
  }
  return all;
}

bool ZavHC_Spit(int kind, int position) {
  RecordCall("ZavHC_Spit(" + std::to_string(kind) + "," + std::to_string(position) + ")");
  // The call is recorded even when its kind is then refused.
  if (kind < 2 || kind > 6) return false;
  const HeadSettings s = Host().Settings();
  int count = 0, dot = 0, word6 = kind, word1 = 0;
  switch (kind) {
    case 2:
      count = s.spit_idle_count;
      dot = s.spit_idle_dot;
      break;
    case 3:
    // Kinds 3 and 6 differ only in word 6, which repeats the kind. They are the only ones that
    // pass the position on.
    case 6:
      word1 = position;
      count = s.spit_print_count;
      dot = s.spit_print_dot;
      break;
    case 5:
      count = s.spit_power_count;
      dot = s.spit_print_dot;
      // Kind 5 is sent as kind 2, with its own count and the print dot.
      word6 = 2;
      break;
    default:  // 4: abort
      break;
  }
  const int speed = JobSpeedClassBit0() != 0 ? 40 : 10;
  // ZavHC_Spit(3, 5) with speed-class bit 0 set sends 5, 40, the print count, the clock divider,
  // the print dot, 3 and the clock setting as words 1 to 7.
  return Broadcast(Block(46, {word1, speed, count, s.spit_clock_div, dot, word6, s.xt_clk1_40mhz}),
                   OnFailure::GoOn)
      .all_ok;
}

int ZavHC_SetHeadsPower(int on) { return Combined(Broadcast(Block(47, {on}), OnFailure::GoOn)); }

int ZavHC_SetHeadDriverAndHeater(int driver, int heater) {
  RecordCall("ZavHC_SetHeadDriverAndHeater(" + std::to_string(driver) + "," +
             std::to_string(heater) + ")");
  // A driver timeout of -1 switches this command off; the 0 looks the same to the caller as a
  // failure.
  if (Host().Settings().heads_driver_timeout == -1) return 0;
  return Combined(Broadcast(Block(48, {driver, heater}), OnFailure::GoOn));
}

int ZavHC_PollStatus() {
  if (Host().MachineStatus(1) != 0) return 0;
  int result = 0;
  for (int k = 0; k < kHeadControllers; ++k) {
    if (!ControllerInUse(k)) continue;
    // The replies are combined bit by bit, 1 and 4 giving 5, so a bit does not tell which
    // controller set it.
    result |= ZavHC_RequestStatus(k);
    // The pause follows each controller polled, with no lock held. Eight in use keep the calling
    // thread here for about two seconds or more.
    platform::SleepMs(250);
  }
  return result;
}

namespace {
// The drop counters are the controllers' running totals, whether or not a controller clears
// them for a job: a job's ink is what they counted since its start. One reader at a time: the
// printer-control thread.
std::mutex ink_counters_mu;
// Laid out like the replies to command 31 and guarded by ink_counters_mu. It is zero until the
// first mark, so a reading before that books the full totals.
std::uint8_t ink_counters_at_start[kHeadControllers * 384];
}  // namespace

void ZavHC_MarkInkUsageStart() {
  if (Host().Settings().simulator) return;
  // Taken before the controller locks, here and in ZavHC_ReadInkUsage; keep that order to avoid a
  // deadlock.
  std::lock_guard lock(ink_counters_mu);
  // Unanswered: the job counts from zero, as with a controller that clears per job.
  if (ZavHC_ReadDropCounters(ink_counters_at_start) == 0)
    std::fill_n(ink_counters_at_start, kHeadControllers * 384, 0);
}

void ZavHC_ReadInkUsage() {
  const HeadSettings s = Host().Settings();
  if (s.simulator) return;
  static std::uint8_t counters[kHeadControllers * 384];
  std::lock_guard lock(ink_counters_mu);
  // Without a full reading nothing is reported, and the host keeps the figures it has.
  if (ZavHC_ReadDropCounters(counters) == 0) return;
  HeadJobSetup& setup = JobSetup();
  // The clamps keep the loops inside the fixed arrays whatever the shared counts hold.
  const int rows = std::clamp(Link().colour_rows.load(), 0, kHeadRows);
  const int banks = std::clamp(Heads().bank_count.load(), 0, kHeadPositions);
  static const int kWeights[4] = {4, 7, 12, 18};
  float ml_print[kHeadRows] = {}, ml_clean[kHeadRows] = {};
  for (int i = 0; i < rows; ++i) {
    double sum = 0;
    for (int j = 0; j < banks; ++j) {
      int lk, lc;
      // The layout code decides only whether a head is there; the counters are looked up by the
      // bank's controller and channel below.
      if (!DecodeHeadCode(s.layout[i][j].port, &lk, &lc)) continue;
      const int k = setup.bank_controller[i][j].load(), c = setup.bank_channel[i][j].load();
      if (k < 0 || c < 0 || k >= kHeadControllers || c >= kHeadChannels) continue;
      // 384 bytes per controller and 48 per channel: controller 2, channel 3 starts at 768 + 144 =
      // 912. The four 64-bit counters begin 8 bytes further on.
      const std::size_t at = static_cast<std::size_t>(k * 384 + c * 48);
      for (int w = 0; w < 4; ++w) {
        const auto now = static_cast<std::int64_t>(platform::LoadLe64(counters + at + 8 + 8 * w));
        const auto start =
            static_cast<std::int64_t>(platform::LoadLe64(ink_counters_at_start + at + 8 + 8 * w));
        // A counter below its start value was cleared since: all it holds is this job's.
        const std::int64_t drops = now >= start ? now - start : now;
        // Each counter has its own weight. A second counter that went from 400,000 to 1,000,000
        // adds 600,000 x 7 = 4,200,000.
        sum += static_cast<double>(drops) * kWeights[w];
      }
    }
    // Summed as a double and scaled at the end: 250,000,000 drops of weight 4 give 1.0.
    ml_print[i] = static_cast<float>(sum / 1e9);
    int counts[3] = {};
    Host().InkCleaningCounts(i, counts);
    ml_clean[i] = static_cast<float>(counts[0] * s.soft_clean_usage + counts[1] * s.clean_usage +
                                     counts[2] * s.strong_usage);
  }
  // With eight rows, row 7 is added to row 0, 6 to 1, 5 to 2 and 4 to 3. With fewer rows the loop
  // ends at once, as 7 is not below the row count.
  if (s.model_id == 8 && rows != s.number_of_colors) {
    for (int i = 0; i < 4 && 7 - i < rows; ++i) {
      ml_print[i] += ml_print[7 - i];
      ml_clean[i] += ml_clean[7 - i];
    }
  }
  for (int i = 0; i < rows; ++i) Host().SetInkRowUsage(i, ml_print[i], ml_clean[i]);
}

void ResetEncoder(int value) {
  HeadLog("ResetEncoder(%d)", value);
  for (int k = 0; k < kHeadControllers; ++k)
    if (ControllerInUse(k)) ZavHC_ResetEncoder(k, value);
}

int HEAD_SetHeadTemperature(int row, int position, float degrees) {
  int k, c;
  if (!HeadOf(row, position, &k, &c)) return 0;
  // Sent in hundredths, cut off and not rounded: 45.678 becomes 4567. A position without a head
  // returns 0, as a failed command does.
  return ZavHC_SetHeadTemperature(k, c, static_cast<int>(degrees * 100));
}

float HEAD_GetHeadTemperature(int row, int position) {
  int k, c;
  if (!HeadOf(row, position, &k, &c)) return 0;
  // 4550 gives 45.5. A failed read also comes out as 0.
  return static_cast<float>(ZavHC_GetHeadTemperature(k, c)) / 100.0f;
}

void HEAD_SetHeadVoltage(int row, int position, float voltage) {
  int k, c;
  if (HeadOf(row, position, &k, &c)) ZavHC_SetHeadVoltage(k, c, voltage);
}

void HEAD_SetHeadVoltageTrims(int row, int position, const std::uint8_t trims[16]) {
  int k, c;
  if (HeadOf(row, position, &k, &c)) ZavHC_SetHeadTrims(k, c, trims);
}

void HEAD_SetHeadTemperatures(int on) {
  RecordCall("HEAD_SetHeadTemperatures(" + std::to_string(on) + ")");
  const HeadSettings s = Host().Settings();
  const int first = Heads().first_bank.load(), count = Heads().bank_count.load();
  const int rows = std::clamp(Link().colour_rows.load(), 0, kHeadRows);
  for (int r = 0; r < rows; ++r) {
    // Goes over all positions, not just the selected banks, so that heads outside the selection
    // are set to 0 and do not keep an earlier target.
    for (int p = 0; p < kHeadPositions; ++p) {
      int k, c;
      if (!DecodeHeadCode(s.layout[r][p].port, &k, &c)) continue;
      const bool selected = p >= first && p < first + count;
      // The target applies only when switching on, with ink installed in the row and the position
      // in the selected range: first 2 and count 3 select positions 2, 3 and 4.
      const float t = on != 0 && s.ink_installed[r] && selected ? s.target_temperature[r] : 0.0f;
      ZavHC_SetHeadTemperature(k, c, static_cast<int>(t * 100));
    }
  }
  JobSetup().heater_countdown.store(0);
  JobSetup().driver_countdown.store(0);
}

int HEAD_SuspendPrinting(int flag) {
  RecordCall("HEAD_SuspendPrinting(" + std::to_string(flag) + ")");
  return ZavHC_SuspendPrinting(flag);
}
