/*
 * Holds the host's side of the function blocks that run on the VEK204 board: their input and
 * output words, parameters and connections, plus the code that creates them on the board. Each
 * kind of block is a table of value names over the shared base class, and names are turned into
 * word and half positions through that table. A block is first registered with a board, then given
 * its connections and parameters, and Download sends all of it when the board starts. Afterwards
 * SendInputs queues only the input words that changed. A half fed by a connection belongs to the
 * board: the host's setters leave it alone, and MergeInputWord fills it in.
 */
#include "fieldbus/vek/vek_fb.h"

#include <strings.h>

#include <bit>
#include <cstring>

#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/vek/compute_expression.h"
#include "fieldbus/vek/acc_dev_vek.h"
#include "fieldbus/vek/vek204_board.h"
#include "frameworklib/log.h"

namespace {

constexpr int kAllWords = 15;  // sent as 255: every word of the block
constexpr int kMappedKind = 14;

// Each row gives a word number counted from 1, the kind of word and the names of its low and high
// 32 bits. A null name marks an unnamed half, and a row with word 0 ends the table.
constexpr VEK_FB::ValueEntry kSelectorValues[] = {{1, VEK_FB::kInputWord, "index", "offset"},
                                                  {2, VEK_FB::kInputWord, "value[0]", "value[1]"},
                                                  {3, VEK_FB::kInputWord, "value[2]", "value[3]"},
                                                  {4, VEK_FB::kInputWord, "value[4]", "value[5]"},
                                                  {1, VEK_FB::kOutputWord, "result", nullptr},
                                                  {0, 0, nullptr, nullptr}};
constexpr const char* kNoNames[] = {nullptr};

constexpr VEK_FB::ValueEntry kComputeValues[] = {{1, VEK_FB::kInputWord, "v1", "v2"},
                                                 {2, VEK_FB::kInputWord, "v3", "v4"},
                                                 {3, VEK_FB::kInputWord, "v5", "v6"},
                                                 {4, VEK_FB::kInputWord, "v7", "v8"},
                                                 {1, VEK_FB::kOutputWord, "r1", "r2"},
                                                 {2, VEK_FB::kOutputWord, "r3", "r4"},
                                                 {3, VEK_FB::kOutputWord, "r5", "r6"},
                                                 {4, VEK_FB::kOutputWord, "r7", "r8"},
                                                 {0, 0, nullptr, nullptr}};
// The position of a name is the parameter's index; the null entry ends the list for CountNames.
constexpr const char* kComputeParameters[] = {"p1", "p2", "p3", "p4",   "p5",
                                              "p6", "p7", "p8", nullptr};

// A row of kind kAlertWord changes what Download maps for the outputs: that word alone instead of
// the whole block.
constexpr VEK_FB::ValueEntry kDeltaValues[] = {
    {1, VEK_FB::kInputWord, "value1", "value2"},
    {2, VEK_FB::kInputWord, "min_threshold", "max_threshold"},
    {3, VEK_FB::kInputWord, "min_clamp", "max_clamp"},
    {1, VEK_FB::kOutputWord, "result", nullptr},
    {2, VEK_FB::kAlertWord, "alert", "alert_delta"},
    {0, 0, nullptr, nullptr}};
constexpr const char* kDeltaParameters[] = {
    "value1_mul", "value1_div", "value2_mul", "value2_div",    "result_mul",    "result_div",
    "IN_RANGE",   "BELOW_MIN",  "ABOVE_MAX",  "check_min_th.", "check_max_th.", nullptr};

constexpr VEK_FB::ValueEntry kPidValues[] = {{1, VEK_FB::kInputWord, "value", "enable"},
                                             {2, VEK_FB::kInputWord, "set_point", "ffwd"},
                                             {3, VEK_FB::kInputWord, "kp", "ki"},
                                             {4, VEK_FB::kInputWord, "kd", "kff"},
                                             {1, VEK_FB::kOutputWord, "result", "error"},
                                             {2, VEK_FB::kOutputWord, "p", "i"},
                                             {3, VEK_FB::kOutputWord, "d", "f"},
                                             {4, VEK_FB::kAlertWord, "alert", nullptr},
                                             {0, 0, nullptr, nullptr}};
constexpr const char* kPidParameters[] = {
    "setp_is_int",   "min_i",       "max_i",      "value_mul",  "value_div",
    "ffwd_mul",      "ffwd_div",    "result_mul", "result_div", "update_timer",
    "check_timeout", "check_range", "dead_band",  nullptr};
constexpr const char* kPidDerived[] = {"result scaled", "value scaled", "ffwd scaled", nullptr};

// Indexes into kPidParameters; the two lists must stay in step.
enum PidParameter {
  kSetpIsInt = 0,
  kMinI = 1,
  kMaxI = 2,
  kValueMul = 3,
  kValueDiv = 4,
  kFfwdMul = 5,
  kFfwdDiv = 6,
  kDeadBand = 12
};

// Keeps the bit pattern instead of converting the number: 1.0f becomes 0x3F800000.
std::uint32_t FloatBits(float v) { return std::bit_cast<std::uint32_t>(v); }
float BitsFloat(std::uint32_t v) { return std::bit_cast<float>(v); }
// Half 0 is the low 32 bits of a word, any other value the high 32 bits.
std::uint64_t HalfMask(int half) { return half ? 0xFFFF'FFFF'0000'0000ull : 0xFFFF'FFFFull; }

int CountNames(const char* const* names) {
  int n = 0;
  while (names && names[n]) ++n;
  return n;
}

}  // namespace

// Keeps the pointers to the tables without copying them, so the tables must outlive the block; the
// ones used here are constants of this file.
VEK_FB::VEK_FB(std::uint32_t type, const ValueEntry* values, const char* const* parameter_names,
               const char* const* derived_names, int parameter_count, int input_word_count)
    : values_(values),
      parameter_names_(parameter_names),
      derived_names_(derived_names),
      type_(type),
      parameter_count_(parameter_count),
      input_word_count_(static_cast<std::uint8_t>(input_word_count)) {}

// Takes the block off its board's list so that no pointer to it stays behind; a board that is set
// must therefore still exist.
VEK_FB::~VEK_FB() {
  if (board_) board_->RemoveBlock(this);
}

void VEK_FB::SetName(const char* name) {
  // strncpy writes no terminator when the name fills the buffer, hence the line after it. Longer
  // names are cut, and null gives an empty name.
  std::strncpy(name_, name ? name : "", sizeof name_ - 1);
  name_[sizeof name_ - 1] = '\0';
}

// Calls f with the table row, its entry and the half for every value of that name, ignoring case.
// An unknown or null name calls nothing, so the callers below silently do nothing for it.
template <typename F>
void VEK_FB::ForEachValue(const char* name, F f) const {
  if (!name || !values_) return;
  for (int e = 0; values_[e].word != 0; ++e) {
    const ValueEntry& v = values_[e];
    if (v.low && strcasecmp(v.low, name) == 0) f(e, v, 0);
    if (v.high && strcasecmp(v.high, name) == 0) f(e, v, 1);
  }
}

// Gives the address of the first value with this name, or 0 when there is none. Words count from 1
// in the table but PDOs from 0 in an address: "ki" of the PID block, word 3 high, becomes pdo 2,
// offset 32.
ACC_POINT_ADDR VEK_FB::FindPoint(const char* name) const {
  ACC_POINT_ADDR found = 0;
  ForEachValue(name, [&](int, const ValueEntry& v, int half) {
    if (found != 0) return;
    found = points::Encode({.transmit = v.kind == kOutputWord,
                            .line = kLine,
                            .node = static_cast<int>(Id()),
                            .pdo = v.word - 1,
                            .offset = half * 32,
                            .width = 32});
  });
  return found;
}

// Marks the half as fed by the board, which shuts out the host's setters, and records the
// connection for Download. The offset is in bytes from the start of the inputs: word 3 high gives
// 3 * 8 + 4 - 8 = 20.
void VEK_FB::ConnectInput(const char* name, ACC_POINT_ADDR source) {
  ForEachValue(name, [&](int, const ValueEntry& v, int half) {
    masks_[Index(v.word - 1)] |= HalfMask(half);
    input_connections_.push_back({v.word * 8 + half * 4 - 8, source});
  });
}

// Same byte offsets as for inputs, without a mask: "r4", word 2 high, gives 12. Like inputs, these
// connections reach the board only through Download.
void VEK_FB::ConnectOutput(ACC_POINT_ADDR destination, const char* name) {
  ForEachValue(name, [&](int, const ValueEntry& v, int half) {
    output_connections_.push_back({v.word * 8 + half * 4 - 8, destination});
  });
}

// Sets how a value is to be read, two flags per table row; the stored bits are not converted.
void VEK_FB::SetValueFloat(const char* name, bool is_float) {
  ForEachValue(name, [&](int e, const ValueEntry&, int half) {
    value_float_[static_cast<std::size_t>(e * 2 + half) % value_float_.size()] = is_float;
  });
}

bool VEK_FB::ValueIsFloat(int entry, int half) const {
  return value_float_[static_cast<std::size_t>(entry * 2 + (half & 1)) % value_float_.size()];
}
bool VEK_FB::ParameterIsFloat(int i) const { return parameter_float_[Clamp(i)]; }
bool VEK_FB::DerivedIsFloat(int i) const { return derived_float_[static_cast<std::size_t>(i) % 3]; }

// Changes the host's copy only, and ignores an index out of range; SendParameter or Download
// carries it to the board.
void VEK_FB::SetParameter(int i, std::uint32_t value) {
  if (i >= 0 && i < kParameters) parameters_[static_cast<std::size_t>(i)] = value;
}
void VEK_FB::SetParameterFloat(int i, float value) { SetParameter(i, FloatBits(value)); }
std::uint32_t VEK_FB::Parameter(int i) const {
  return i >= 0 && i < kParameters ? parameters_[static_cast<std::size_t>(i)] : 0;
}

// Replaces the host's bits and keeps the connected ones. With the low half connected, writing
// 0x0000000500000007 changes only the high half, to 5. A failed exchange reloads cur, so a change
// made meanwhile by another thread is merged in, not lost.
void VEK_FB::SetInputWord(int word, std::uint64_t value) {
  auto& w = inputs_[Index(word)];
  const std::uint64_t mask = masks_[Index(word)];
  std::uint64_t cur = w.load();
  while (!w.compare_exchange_weak(cur, (value & ~mask) | (cur & mask))) {
  }
}

void VEK_FB::SetInputHalf(int word, int half, std::uint32_t value) {
  auto& w = inputs_[Index(word)];
  // Empty when the half is connected: the exchange then writes the word back unchanged.
  const std::uint64_t mine = HalfMask(half) & ~masks_[Index(word)];
  const std::uint64_t bits = static_cast<std::uint64_t>(value) << (half ? 32 : 0);
  std::uint64_t cur = w.load();
  while (!w.compare_exchange_weak(cur, (cur & ~mine) | (bits & mine))) {
  }
}

void VEK_FB::SetInputFloat(int word, int half, float value) {
  SetInputHalf(word, half, FloatBits(value));
}

std::uint32_t VEK_FB::OutputHalf(int word, int half) const {
  return static_cast<std::uint32_t>(OutputWord(word) >> (half ? 32 : 0));
}
float VEK_FB::OutputFloat(int word, int half) const { return BitsFloat(OutputHalf(word, half)); }

// The counterpart of SetInputWord: it takes over just the connected bits of value and keeps the
// host's, so the two never overwrite each other's part.
void VEK_FB::MergeInputWord(int index, std::uint64_t value) {
  auto& w = inputs_[Index(index)];
  const std::uint64_t mask = masks_[Index(index)];
  std::uint64_t cur = w.load();
  while (!w.compare_exchange_weak(cur, (cur & ~mask) | (value & mask))) {
  }
}

void VEK_FB::StoreOutputWord(int index, std::uint64_t value) {
  outputs_[Index(index)].store(value);
}

std::uint32_t VEK_FB::InputSourceWord(const Connection& c) const {
  const points::Address s = points::Decode(c.point);
  std::uint32_t unit = static_cast<std::uint32_t>(s.offset / 32 + 2 * s.pdo);
  // A block on kLine takes 8 units, its four 64-bit words; a node on another line takes 16, so
  // eight PDOs.
  unit += s.line == kLine ? 8u * static_cast<std::uint32_t>(s.node - 1)
                          : 16u * static_cast<std::uint32_t>(s.node - 1);
  return 0x8000'0000u | (s.transmit ? 0x4000'0000u : 0u) |
         (static_cast<std::uint32_t>(s.line) & 7) << 24 |
         (static_cast<std::uint32_t>(s.width) & 0x3F) << 16 |
         (static_cast<std::uint32_t>(s.offset % 32) & 0x1F) << 11 | (unit & 0x3FF);
}

// The receiving side lies in this block's inputs, so the line is fixed in the constant and only
// the width comes from the source point. For block 2, byte offset 20 and width 32 the unit is 5 +
// 8 = 13 and the word 0x8520000D. It depends on the id, which must be the board's by then.
std::uint32_t VEK_FB::InputDestinationWord(const Connection& c) const {
  const points::Address s = points::Decode(c.point);
  const std::uint32_t unit = static_cast<std::uint32_t>(c.offset / 4) + 8 * (Id() - 1);
  return 0x8500'0000u | (static_cast<std::uint32_t>(s.width) & 0x3F) << 16 | (unit & 0x3FF);
}

// Built like InputDestinationWord, but with bit 30 set for the transmit side, as it names this
// block's outputs; the width is that of the destination.
std::uint32_t VEK_FB::OutputSourceWord(const Connection& c) const {
  const points::Address d = points::Decode(c.point);
  const std::uint32_t unit = static_cast<std::uint32_t>(c.offset / 4) + 8 * (Id() - 1);
  return 0xC500'0000u | (static_cast<std::uint32_t>(d.width) & 0x3F) << 16 | (unit & 0x3FF);
}

std::uint32_t VEK_FB::OutputDestinationWord(const Connection& c) {
  const points::Address d = points::Decode(c.point);
  const std::uint32_t unit = static_cast<std::uint32_t>(d.offset / 32 + 2 * d.pdo) +
                             16 * static_cast<std::uint32_t>(d.node - 1);
  return 0xC000'0000u | (static_cast<std::uint32_t>(d.line) & 7) << 24 |
         (static_cast<std::uint32_t>(d.width) & 0x3F) << 16 |
         (static_cast<std::uint32_t>(d.offset % 32) & 0x1F) << 11 | (unit & 0x3FF);
}

// Blocks are written like CAN nodes: an SDO on kLine with the block's id as the node. The value
// goes out low byte first, 0x12345678 as 78 56 34 12. False when the block has no board.
bool VEK_FB::WriteObject(std::uint16_t index, std::uint8_t sub, std::uint32_t value) {
  if (!board_) return false;
  std::uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return board_->WriteSdo(kLine, static_cast<int>(Id()), index, sub, 4, bytes);
}

bool VEK_FB::SendParameter(int i) {
  if (i < 0 || i >= kParameters) return false;
  // Sub-indexes count from 1, parameters from 0.
  return WriteObject(kParameterObject, static_cast<std::uint8_t>(i + 1), Parameter(i));
}

// Creates the block on the board, then writes its parameters and connections and maps its words
// for reporting. Returns 0 when there is no board, the creation fails or one of the two mappings
// fails; the results of the single object writes do not count.
int VEK_FB::Download(vek::VEK204Board* board) {
  board_ = board;
  if (!board) return 0;
  auto create = vek::VEK204_FRAME::Request(vek::kFbNew);
  create.SetU32(4, type_);
  vek::VEK204_FRAME reply;
  if (!board->VEK204Command(create, &reply)) return 0;
  // The board numbers the block itself. This id replaces the earlier one and must be set before
  // anything below, as every address and object write is built from it.
  SetId(reply.U8(1));
  for (int i = 0; i < parameter_count_; ++i) SendParameter(i);
  // The source and destination of one connection share a sub-index, which pairs them on the board.
  for (std::size_t k = 0; k < input_connections_.size(); ++k) {
    const auto sub = static_cast<std::uint8_t>(k + 1);
    WriteObject(kInputSourceObject, sub, InputSourceWord(input_connections_[k]));
    WriteObject(kInputDestinationObject, sub, InputDestinationWord(input_connections_[k]));
  }
  for (const Connection& c : output_connections_)
    board->MapPdoToPdo(OutputSourceWord(c), OutputDestinationWord(c));
  // The board made the block anew: it knows none of its inputs until they are sent again.
  send_all_.store(true);
  const int id = static_cast<int>(Id());
  inputs_entry_ = board->ConfigureMappedInput(kLine, id, 0, kAllWords, kMappedKind, 0, false);
  if (inputs_entry_ == 0) return 0;
  // Found anew on each download: word 2 for the delta block, 4 for the PID block, and 0 for blocks
  // without an alert.
  alert_word_ = 0;
  for (int e = 0; values_ && values_[e].word != 0; ++e) {
    if (values_[e].kind == kAlertWord) {
      alert_word_ = values_[e].word;
      break;
    }
  }
  outputs_entry_ = board->ConfigureMappedInput(kLine, id, 1, alert_word_ ? alert_word_ : kAllWords,
                                               kMappedKind, 0, alert_word_ != 0);
  return outputs_entry_ != 0 ? 1 : 0;
}

// A non-zero period makes the board report all words of both mappings; 0 puts back the settings
// Download chose. It works on the entry numbers stored by Download, so it belongs after a
// successful one.
void VEK_FB::SetReadback(int period) {
  if (!values_ || !board_) return;
  const auto p = static_cast<std::uint16_t>(period);
  if (period != 0) {
    board_->ReconfigureMappedInput(inputs_entry_, kAllWords, kMappedKind, p, true);
    board_->ReconfigureMappedInput(outputs_entry_, kAllWords, kMappedKind, p, true);
    return;
  }
  board_->ReconfigureMappedInput(inputs_entry_, kAllWords, kMappedKind, 0, false);
  board_->ReconfigureMappedInput(outputs_entry_, alert_word_ ? alert_word_ : kAllWords, kMappedKind,
                                 0, alert_word_ != 0);
}

// Queues the input words that differ from the last ones queued, or all of them on the first pass
// after a download. The records are only queued here; sending them is the board's part.
void VEK_FB::SendInputs() {
  if (!board_) return;
  // Cleared before the loop, so a download that sets it during the pass makes the next pass send
  // everything again.
  const bool all = send_all_.exchange(false);
  for (int i = 0; i < input_word_count_; ++i) {
    // Read once, so that the value compared, remembered and queued is the same even if a setter
    // runs meanwhile.
    const std::uint64_t word = inputs_[Index(i)].load();
    if (!all && word == last_sent_[Index(i)]) continue;
    last_sent_[Index(i)] = word;
    if (FieldBusManager* m = board_->Manager()) m->CountTxPdo();
    board_->QueueRecord(kLine, static_cast<int>(Id()), i + 1, word);
  }
}

VEK_FB_SELECTOR::VEK_FB_SELECTOR() : VEK_FB(1, kSelectorValues, kNoNames, nullptr, 0, 4) {}

VEK_FB_DELTA::VEK_FB_DELTA()
    : VEK_FB(2, kDeltaValues, kDeltaParameters, nullptr, CountNames(kDeltaParameters), 3) {
  // Input indexes count from 0 here: 2 is the table's word 3. The widest clamp range lets every
  // 32-bit result through until the user narrows it.
  SetInputHalf(2, 0, 0x8000'0000u);  // min_clamp -2147483648
  SetInputHalf(2, 1, 0x7FFF'FFFFu);  // max_clamp 2147483647
  // In the order of kDeltaParameters: all scalings 1/1, then 0, -1 and 1 for in range, below and
  // above, and both threshold checks off.
  const std::int32_t defaults[] = {1, 1, 1, 1, 1, 1, 0, -1, 1, 0, 0};
  for (int i = 0; i < 11; ++i) SetParameter(i, static_cast<std::uint32_t>(defaults[i]));
}

VEK_FB_PID::VEK_FB_PID() : VEK_FB(3, kPidValues, kPidParameters, kPidDerived, kParameters, 4) {
  SetParameter(kSetpIsInt, 0);
  SetParameterFloat(kMinI, -100.0f);
  SetParameterFloat(kMaxI, 100.0f);
  for (int i : {3, 4, 5, 6, 7, 8, 9}) SetParameter(i, 1);  // scalings 1/1, update timer 1
  SetParameter(13, 1);
  SetParameter(14, 1);
  // The values not listed, such as "value", "enable", "ffwd" and "result", keep the default flag.
  for (const char* n : {"set_point", "kp", "ki", "kd", "kff", "error", "p", "i", "d", "f"})
    SetValueFloat(n, true);
  for (int i : {kMinI, kMaxI, kDeadBand}) SetParameterFloatFlag(i, true);
  for (int i = 0; i < 3; ++i) SetDerivedFloat(i, true);
}

// Recomputes the values shown next to the block from its current words and parameters. The first
// is p + i + d + f before any scaling; the other two apply the multiplier and divisor to "value"
// and "ffwd" as signed integers.
void VEK_FB_PID::RefreshValues() {
  // The set point changes its format with parameter 0, so its flag has to follow.
  SetValueFloat("set_point", Parameter(kSetpIsInt) == 0);
  SetDerived(0, OutputFloat(1, 0) + OutputFloat(1, 1) + OutputFloat(2, 0) + OutputFloat(2, 1));
  // The cast keeps the low half of the word. 250 with multiplier 2 and divisor 5 gives 100; a
  // divisor of 0 gives 0 instead of a division by zero.
  auto scaled = [&](int word, int mul, int div) {
    const auto value = static_cast<float>(static_cast<std::int32_t>(InputWord(word)));
    const auto d = static_cast<std::int32_t>(Parameter(div));
    return d == 0 ? 0.0f
                  : value * static_cast<float>(static_cast<std::int32_t>(Parameter(mul))) /
                        static_cast<float>(d);
  };
  SetDerived(1, scaled(0, kValueMul, kValueDiv));
  // "ffwd" is the high half of its word, which the lambda above cannot reach.
  const auto ffwd = static_cast<float>(static_cast<std::int32_t>(InputWord(1) >> 32));
  const auto fd = static_cast<std::int32_t>(Parameter(kFfwdDiv));
  SetDerived(2, fd == 0
                    ? 0.0f
                    : ffwd * static_cast<float>(static_cast<std::int32_t>(Parameter(kFfwdMul))) /
                          static_cast<float>(fd));
}

// Stores the number in the format parameter 0 selects: 3 goes in as the integer 3 or as the float
// bits 0x40400000. Set the parameter first, as a set point already stored is not converted when it
// changes.
void VEK_FB_PID::SetSetPointInt(int value) {
  if (Parameter(kSetpIsInt) != 0)
    SetInputHalf(1, 0, static_cast<std::uint32_t>(value));
  else
    SetInputFloat(1, 0, static_cast<float>(value));
}

// With an integer set point the fraction is cut towards zero, 2.7 to 2 and -2.7 to -2; the value
// must then fit a signed 32-bit integer.
void VEK_FB_PID::SetSetPointFloat(float value) {
  if (Parameter(kSetpIsInt) != 0)
    SetInputHalf(1, 0, static_cast<std::uint32_t>(static_cast<std::int32_t>(value)));
  else
    SetInputFloat(1, 0, value);
}

VEK_FB_COMPUTE::VEK_FB_COMPUTE() : VEK_FB(4, kComputeValues, kComputeParameters, nullptr, 8, 4) {}

// False once the block holds kMaxExpressionWords; the word is then dropped.
bool VEK_FB_COMPUTE::AppendExpression(std::uint32_t word) {
  if (expression_.size() >= kMaxExpressionWords) return false;
  expression_.push_back(word);
  return true;
}

// The base download comes first because the expression is written to the id the board gives there.
// Word j goes to sub-index j + 1.
int VEK_FB_COMPUTE::Download(vek::VEK204Board* board) {
  if (VEK_FB::Download(board) == 0) return 0;
  for (std::size_t j = 0; j < expression_.size(); ++j)
    WriteObject(kExpressionObject, static_cast<std::uint8_t>(j + 1), expression_[j]);
  return 1;
}

// Compiles the text and appends the result to what the block already holds, so several calls build
// one program. On overflow the statements that fit stay in the block, and false tells the caller
// that it is incomplete.
bool CompileComputeExpression(VEK_FB_COMPUTE* block, const char* text) {
  if (!block || !text) return false;
  std::array<std::uint32_t, VEK_FB_COMPUTE::kMaxExpressionWords> words{};
  const auto held = static_cast<std::size_t>(block->ExpressionCount());
  bool overflow = false;
  // The compiler gets only the room that is left. AppendExpression keeps the held count within the
  // limit, so the subtraction cannot wrap and the appends below cannot fail.
  const std::size_t count = vek::CompileExpressionWords(
      text, std::span(words).first(VEK_FB_COMPUTE::kMaxExpressionWords - held), 0, &overflow);
  for (std::size_t i = 0; i < count; ++i) block->AppendExpression(words[i]);
  if (overflow)
    LogPrint(GetLog(), 0, "CompileComputeExpression: more than %d statements in \"%s\"",
             VEK_FB_COMPUTE::kMaxExpressionWords, block->Name());
  return !overflow;
}

namespace vek {

// Registers the block and returns its id, or 0 with a log line when the board or the block is
// missing. The id holds until Download, which replaces it with the number the board assigns.
int AddFunctionBlock(FieldBusManager& manager, int board_number, VEK_FB* block, const char* name) {
  VEK204Board* board = FindBoard(&manager, board_number);
  if (!board || !block) {
    LogPrint(GetLog(), manager.LogCategory(),
             "AddFunctionBlock: no VEK204 board %d for the block \"%s\"", board_number,
             name ? name : "");
    return 0;
  }
  block->SetName(name);
  const int id = board->AddBlock(block);
  block->SetBoard(board);
  block->SetId(static_cast<std::uint32_t>(id));
  return id;
}

}  // namespace vek
