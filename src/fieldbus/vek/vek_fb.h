#pragma once
// Function blocks that run on a VEK204 board next to its CAN lines, on the pseudo line 5 (the
// block id stands where a node id would). The host describes a block, wires its inputs to PDO
// fields of nodes and its outputs to PDO fields of others, attaches it to a board, and the
// board's init downloads it. At run time the host writes the unconnected inputs through the
// process channel and the board reports the block's words back.
//
// Threads: wiring, parameters and download belong to the thread that builds the machine and
// starts the fieldbus; the loop thread writes input words and queues them (SendInputs, from
// the board's flush); the board's callback thread writes output words and the connected bits
// of input words; RefreshValues and SetReadback come from the UI thread. The words are atomic
// and read and written whole; the callback's merge of connected bits keeps the host's bits.

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "frameworklib/automation/points.h"

class FieldBusManager;
namespace vek {
class VEK204Board;
}

class VEK_FB {
 public:
  static constexpr int kWords = 4;
  static constexpr int kParameters = 15;
  static constexpr int kLine = 5;
  // Objects of a block on the board.
  static constexpr std::uint16_t kParameterObject = 0xF001;
  static constexpr std::uint16_t kExpressionObject = 0xF003;
  static constexpr std::uint16_t kInputSourceObject = 0xF101;
  static constexpr std::uint16_t kInputDestinationObject = 0xF102;

  enum Kind : std::uint8_t { kInputWord = 0, kOutputWord = 1, kAlertWord = 2 };
  // One word of the block: word number 1-4 (0 ends a table), its kind and its halves' names.
  struct ValueEntry {
    std::uint8_t word;
    std::uint8_t kind;
    const char* low;
    const char* high;  // null: the word has one value
  };
  struct Connection {
    int offset;            // byte offset of the half: word x 8 + half x 4 - 8
    ACC_POINT_ADDR point;  // the source (inputs) or destination (outputs)
  };

  virtual ~VEK_FB();
  VEK_FB(const VEK_FB&) = delete;
  VEK_FB& operator=(const VEK_FB&) = delete;

  // The monitor's hook before it draws; the base has nothing to derive.
  virtual void RefreshValues() {}
  // Creates the block on the board and sends its parameters, wiring and mapped inputs:
  // 1 done, 0 failed. The next SendInputs queues every input word.
  virtual int Download(vek::VEK204Board* board);

  // Point address of the first value of this name (case-insensitive); 0 when none.
  ACC_POINT_ADDR FindPoint(const char* name) const;
  // Feeds every value of this name from a PDO field of a node or of another block; the board's
  // reports then own those bits of the input word.
  void ConnectInput(const char* name, ACC_POINT_ADDR source);
  // Sends every value of this name to a PDO field of a node.
  void ConnectOutput(ACC_POINT_ADDR destination, const char* name);
  // Writes parameter i (0-based) to the board now; false when the board refused or is missing.
  bool SendParameter(int i);
  bool WriteObject(std::uint16_t index, std::uint8_t sub, std::uint32_t value);
  // Report period of every word (the monitor: 5 while it shows the block, 0 when it closes).
  void SetReadback(int period);
  // Queues a record for every input word changed since it was last queued (loop thread).
  void SendInputs();

  // Input words, as the host writes them; bits a connection feeds stay the board's.
  void SetInputWord(int word, std::uint64_t value);
  void SetInputHalf(int word, int half, std::uint32_t value);
  void SetInputFloat(int word, int half, float value);
  std::uint64_t InputWord(int word) const { return inputs_[Index(word)].load(); }
  std::uint64_t OutputWord(int word) const { return outputs_[Index(word)].load(); }
  std::uint32_t OutputHalf(int word, int half) const;
  float OutputFloat(int word, int half) const;
  std::uint64_t ConnectionMask(int word) const { return masks_[Index(word)]; }
  // The board's reports (callback thread): word 0-3, or all four.
  void MergeInputWord(int index, std::uint64_t value);
  void StoreOutputWord(int index, std::uint64_t value);

  void SetParameter(int i, std::uint32_t value);
  void SetParameterFloat(int i, float value);
  std::uint32_t Parameter(int i) const;

  const char* Name() const { return name_; }
  void SetName(const char* name);
  std::uint32_t Id() const { return id_.load(); }
  void SetId(std::uint32_t id) { id_.store(id); }
  vek::VEK204Board* Board() const { return board_; }
  void SetBoard(vek::VEK204Board* board) { board_ = board; }
  std::uint32_t Type() const { return type_; }
  int ParameterCount() const { return parameter_count_; }
  int InputWordCount() const { return input_word_count_; }
  const ValueEntry* ValueTable() const { return values_; }
  const char* const* ParameterNames() const { return parameter_names_; }
  const char* const* DerivedNames() const { return derived_names_; }
  float Derived(int i) const { return derived_[static_cast<std::size_t>(i) % 3].load(); }
  // Display flags (1: float) of the named values (entry x 2 + half), parameters and derived.
  bool ValueIsFloat(int entry, int half) const;
  bool ParameterIsFloat(int i) const;
  bool DerivedIsFloat(int i) const;
  int InputsEntry() const { return inputs_entry_; }
  int OutputsEntry() const { return outputs_entry_; }
  int AlertWord() const { return alert_word_; }
  const std::vector<Connection>& InputConnections() const { return input_connections_; }
  const std::vector<Connection>& OutputConnections() const { return output_connections_; }

  // The board's map words for an input connection (objects F101h and F102h) and an output
  // connection (the two words of "VEK_PDO_TO_PDO_MAP").
  std::uint32_t InputSourceWord(const Connection& c) const;
  std::uint32_t InputDestinationWord(const Connection& c) const;
  std::uint32_t OutputSourceWord(const Connection& c) const;
  static std::uint32_t OutputDestinationWord(const Connection& c);

 protected:
  VEK_FB(std::uint32_t type, const ValueEntry* values, const char* const* parameter_names,
         const char* const* derived_names, int parameter_count, int input_word_count);
  static std::size_t Index(int word) { return static_cast<std::size_t>(word) & 3; }
  void SetValueFloat(const char* name, bool is_float);
  void SetParameterFloatFlag(int i, bool is_float) { parameter_float_[Clamp(i)] = is_float; }
  void SetDerived(int i, float v) { derived_[static_cast<std::size_t>(i) % 3].store(v); }
  void SetDerivedFloat(int i, bool is_float) {
    derived_float_[static_cast<std::size_t>(i) % 3] = is_float;
  }
  static std::size_t Clamp(int i) { return static_cast<std::size_t>(i < 0 ? 0 : i > 14 ? 14 : i); }

 private:
  template <typename F>
  void ForEachValue(const char* name, F f) const;

  char name_[32] = {};
  std::atomic<std::uint32_t> id_{0};
  std::array<std::atomic<std::uint64_t>, kWords> inputs_{};
  std::array<std::atomic<std::uint64_t>, kWords> outputs_{};
  std::array<std::uint32_t, kParameters> parameters_{};
  std::array<bool, 16> value_float_{};
  std::array<bool, kParameters> parameter_float_{};
  std::array<bool, 3> derived_float_{};
  std::array<std::atomic<float>, 3> derived_{};
  const ValueEntry* values_;
  const char* const* parameter_names_;
  const char* const* derived_names_;
  std::array<std::uint64_t, kWords> masks_{};
  vek::VEK204Board* board_ = nullptr;
  std::uint32_t type_;
  int parameter_count_;
  std::uint8_t input_word_count_;
  std::array<std::uint64_t, kWords> last_sent_{};  // loop thread
  std::atomic<bool> send_all_{true};
  std::vector<Connection> input_connections_;
  std::vector<Connection> output_connections_;
  int inputs_entry_ = 0;
  int outputs_entry_ = 0;
  int alert_word_ = 0;
};

// Picks one of six values: "index" (plus "offset") selects among "value[0]".."value[5]".
class VEK_FB_SELECTOR final : public VEK_FB {
 public:
  VEK_FB_SELECTOR();
};

// The difference of two scaled values, clamped, with an alert when it leaves its thresholds.
class VEK_FB_DELTA final : public VEK_FB {
 public:
  VEK_FB_DELTA();
};

class VEK_FB_PID final : public VEK_FB {
 public:
  VEK_FB_PID();
  void RefreshValues() override;
  // The set point (input word 2, low half): an integer when "setp_is_int" is non-zero, else a
  // float.
  void SetSetPointInt(int value);
  void SetSetPointFloat(float value);
};

// Eight inputs, eight results, eight parameters and up to 64 compiled statements.
class VEK_FB_COMPUTE final : public VEK_FB {
 public:
  static constexpr int kMaxExpressionWords = 64;
  VEK_FB_COMPUTE();
  int Download(vek::VEK204Board* board) override;
  int ExpressionCount() const { return static_cast<int>(expression_.size()); }
  std::uint32_t Expression(int i) const { return expression_[static_cast<std::size_t>(i)]; }
  // False (nothing appended) once 64 words are held.
  bool AppendExpression(std::uint32_t word);

 private:
  std::vector<std::uint32_t> expression_;
};

// Turns statements "destination = left operator right ;" into one word each, appended to the
// block's expression: operator in bits 0-7, destination kind/index in 8-9/10-13, left in 14-15/
// 16-19, right in 20-21/22-25, float marks in 26/27/28, bit 29 once any 'f' was seen. Operand
// kinds 'v' 'r' 'p' 't', indexes '1'-'8'; every other character is skipped. A field a statement
// does not set keeps the previous statement's value. False when the block is missing or a
// statement would go beyond 64 words (the words before it are kept).
bool CompileComputeExpression(VEK_FB_COMPUTE* block, const char* text);

namespace vek {
// Attaches a block to the board of this number (made by an accessor on it): its id becomes its
// place in the board's list, which is returned. 0 when no accessor made that board (logged,
// not attached).
int AddFunctionBlock(FieldBusManager& manager, int board, VEK_FB* block, const char* name);
}  // namespace vek
