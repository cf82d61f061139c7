#include "fieldbus/devices/axis_board.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "fieldbus/acc_dev.h"
#include "fieldbus/device_config.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/log.h"
#include "platform/byte_order.h"
#include "platform/clock.h"

namespace {

struct BoardErrorRow {
  int code;
  const char* text;
  bool continues;
};
constexpr BoardErrorRow kBoardErrors[] = {
    {1, "$u|<Limit switch reached>", true},
    {2, "$u|<Limit switch reached>", true},
    {5, "$u|<Emergency input>", false},
    {6, "$u|<Operation timeout>", false},
    {7, "$u|<Configuration missing>", false},
    {8, "$u|<Invalid parameter>", false},
    {9, "$u|<Communication not init>", false},
    {10, "$u|<Encoder failure>", false},
    {11, "$u|<Position limit reached>", true},
    {12, "$u|<Position limit reached>", true},
    {15, "$u|<Driver not ready>", false},
    {17, "$u|<Position limit reached>", true},
    {18, "$u|<Position limit reached>", true},
    {21, "$u|<Home not executed>", false},
    {22, "$u|<Axis out of position>", false},
    {24, "$u|<Target not reached or encoder failure>", false},
    {72, "$u|<Axis positioning error>", false},
};

const char* const kStatusNames[16] = {
    "RUN ", "", "ERROR ", "SND_POS ",    "NO_PARMS ", "POS_1 ",    "POS_2 ", "POS_3 ",
    "",     "", "",       "NO_ENV_SENS", "REF_DONE",  "EMERGENCY", nullptr,  nullptr};

// "<prefix><name of each set bit>" into out.
void Names(char (&out)[256], const char* prefix, unsigned word, const char* const* names,
           int bits) {
  int at = std::snprintf(out, sizeof out, "%s", prefix);
  for (int b = 0; b < bits && at < static_cast<int>(sizeof out); ++b)
    if ((word >> b & 1u) != 0 && names[b] != nullptr)
      at += std::snprintf(out + at, sizeof out - static_cast<std::size_t>(at), "%s", names[b]);
}

// The two boards' dictionaries differ only at subindex 40; there is no subindex 26.
constexpr std::array<DictionaryEntry, 42> ConfigRows(const char* spare) {
  return {{
      {0x2071, 1, "Motor Type"},
      {0x2071, 2, "Encoder Check Time"},
      {0x2071, 3, "Axis configuration (bitfield)"},
      {0x2071, 4, "Operation mode"},
      {0x2071, 5, "Positioning Speed"},
      {0x2071, 6, "Jog Speed"},
      {0x2071, 7, "Acceleration"},
      {0x2071, 8, "Deceleration"},
      {0x2071, 9, "Jog Direction"},
      {0x2071, 10, "Brake Unlock Time"},
      {0x2071, 11, "Positioning Error Window"},
      {0x2071, 12, "Home Speed 1"},
      {0x2071, 13, "Home Speed 2"},
      {0x2071, 14, "Motor Pulse per Round"},
      {0x2071, 15, "Encoder Pulse per Round"},
      {0x2071, 16, "Positioning Timeout"},
      {0x2071, 17, "Min Software Limit"},
      {0x2071, 18, "Max Software Limit"},
      {0x2071, 19, "Pos Register 1"},
      {0x2071, 20, "Pos Register 2"},
      {0x2071, 21, "Pos Register 3"},
      {0x2071, 22, "Encoder Refresh Timer"},
      {0x2071, 23, "Encoder Check Min Steps"},
      {0x2071, 24, "Minimum Speed"},
      {0x2071, 25, "Alarm Enabled"},
      {0x2071, 27, "Full Step Speed"},
      {0x2071, 28, "KVal Hold"},
      {0x2071, 29, "KVal Run"},
      {0x2071, 30, "KVal Acc"},
      {0x2071, 31, "KVal Dec"},
      {0x2071, 32, "Int Speed"},
      {0x2071, 33, "Start Slope"},
      {0x2071, 34, "Acc Final Slope"},
      {0x2071, 35, "Dec Final Slope"},
      {0x2071, 36, "KTherm"},
      {0x2071, 37, "Ocd Threshold"},
      {0x2071, 38, "Stall Threshold"},
      {0x2071, 39, "Step Mode"},
      {0x2071, 40, spare},
      {0x2071, 41, "Config"},
      {0x2071, 42, "Monitor Selector"},
      {0, 0, nullptr},
  }};
}
constexpr auto kDictionary183 = ConfigRows("Spare");
constexpr auto kDictionary196 = ConfigRows("Invert home switch");

}  // namespace

const DictionaryEntry* AxisBoard::ConfigDictionary(bool vek196) {
  return vek196 ? kDictionary196.data() : kDictionary183.data();
}

AxisBoard::AxisBoard(const char* name, int unit_id, const char* address, const Model& model,
                     const States& states, const char* const* state_names, FieldBusManager& manager)
    : MakerBoard(name, unit_id, address, model, manager), states_(states) {
  if (ACC_DEV* acc = accessor()) {
    acc->AddRxPDO(rx_[0], 0x180, 0);
    acc->AddRxPDO(rx_[1], 0x280, 0);
    acc->AddRxPDO(rx_[2], 0x380, ACC_DEV::kRxDirect);
    acc->AddTxPDO(tx_[0], 0x200);
    acc->AddTxPDO(tx_[1], 0x300);
  }
  Axis(0)->settings[QELaxis::kMotionTimeoutMs] = kDefaultMotionTimeoutMs;
  phase_.SetStateTable(Name(), state_names);
  RegisterError(this, 500, 0, 0, 0, "$u|<Driver error>", 0);
  for (const BoardErrorRow& e : kBoardErrors)
    RegisterError(this, 500, e.code, 0, 0, e.text, e.continues ? kErrorContinue : 0);
}

AxisBoard::~AxisBoard() = default;

std::uint16_t AxisBoard::StatusWord() const { return platform::LoadLe16(rx_[0]); }
std::uint16_t AxisBoard::CommandWord() const { return platform::LoadLe16(tx_[0]); }
std::uint16_t AxisBoard::SpeedWord() const { return platform::LoadLe16(tx_[0] + 2); }
std::int32_t AxisBoard::TargetPosition() const {
  return static_cast<std::int32_t>(platform::LoadLe32(tx_[0] + 4));
}
std::int32_t AxisBoard::Encoder() const {
  return static_cast<std::int32_t>(platform::LoadLe32(rx_[0] + 4));
}

void AxisBoard::SetCommand(std::uint16_t bits, bool on) {
  const std::uint16_t word = CommandWord();
  SetCommandWord(on ? static_cast<std::uint16_t>(word | bits)
                    : static_cast<std::uint16_t>(word & ~bits));
}
void AxisBoard::SetCommandWord(std::uint16_t word) { platform::StoreLe16(tx_[0], word); }
void AxisBoard::SetSpeedWord(std::uint16_t word) { platform::StoreLe16(tx_[0] + 2, word); }
void AxisBoard::SetTargetPosition(std::int32_t target) {
  platform::StoreLe32(tx_[0] + 4, static_cast<std::uint32_t>(target));
}

void AxisBoard::RestartTimer() { state_start_ms_ = platform::MonotonicMs(); }
bool AxisBoard::Elapsed(int ms) const { return platform::MonotonicMs() - state_start_ms_ >= ms; }
int AxisBoard::MotionTimeoutMs() { return Axis(0)->settings[QELaxis::kMotionTimeoutMs]; }

void AxisBoard::QueueWrite(std::uint8_t sub, int length, std::int64_t value) {
  if (queue_count_ == kQueueSize) {
    LogPrint(GetLog(), LogCategory(), "%s: SDO queue full: 2071h sub %d dropped", Name(), sub);
    return;
  }
  queue_[(queue_head_ + queue_count_) % kQueueSize] = {sub, static_cast<std::uint8_t>(length),
                                                       static_cast<std::uint64_t>(value)};
  ++queue_count_;
}

void AxisBoard::PumpSdo() {
  ACC_DEV* acc = accessor();
  if (acc == nullptr) return;
  if (sdo_busy_) {
    SdoResult result;
    if (acc->TakeSdoResult(&result) != ACC_DEV::SdoState::Done) return;
    sdo_busy_ = false;
    if (!result.ok) {
      // As a blocking write of a named object: the operator learns which parameter was refused.
      const char* name = "";
      for (int d = 0; d < kDictionaries; ++d) {
        const Dictionary dictionary = GetDictionary(d);
        for (const DictionaryEntry* e = dictionary.table; e != nullptr && e->index != 0; ++e)
          if (e->index == k2071Config && e->sub == in_flight_.sub) name = e->name;
      }
      if (FieldBusManager* manager = acc->Manager()) manager->ClearFirstError();
      PostError(this, 434, k2071Config, in_flight_.sub, 0, name);
    }
  }
  if (queue_count_ == 0) return;
  const QueuedWrite& next = queue_[queue_head_];
  if (!acc->PostSdoWrite(k2071Config, next.sub, next.length, next.value)) return;
  in_flight_ = next;
  sdo_busy_ = true;
  queue_head_ = (queue_head_ + 1) % kQueueSize;
  --queue_count_;
}

void AxisBoard::SendLimitsIfChanged() {
  QELaxis& a = *Axis(0);
  const std::int32_t minimum = a.settings[QELaxis::kSoftLimitMin];
  const std::int32_t maximum = a.settings[QELaxis::kSoftLimitMax];
  if (minimum == limit_min_sent_ && maximum == limit_max_sent_) return;
  limits_on_ = minimum != maximum;
  if (minimum != limit_min_sent_) QueueWrite(kSubMinLimit, 4, minimum);
  if (maximum != limit_max_sent_) QueueWrite(kSubMaxLimit, 4, maximum);
  limit_min_sent_ = minimum;
  limit_max_sent_ = maximum;
  const auto word =
      static_cast<std::uint16_t>(limits_on_ ? config_word_ | kLimitsOn : config_word_ & ~kLimitsOn);
  if (word != config_word_) {
    config_word_ = word;
    QueueWrite(kSubAxisConfig, 2, word);
  }
}

void AxisBoard::RememberLimits(std::int32_t minimum, std::int32_t maximum) {
  limit_min_sent_ = minimum;
  limit_max_sent_ = maximum;
  limits_on_ = true;
  config_word_ |= kLimitsOn;
  WriteValue(*this, k2071Config, kSubMinLimit, 4, static_cast<std::uint32_t>(minimum), nullptr);
  WriteValue(*this, k2071Config, kSubMaxLimit, 4, static_cast<std::uint32_t>(maximum), nullptr);
}

void AxisBoard::LogWords(std::uint16_t inputs, const char* const* input_names, int input_bits) {
  const std::uint16_t status = StatusWord();
  if (DebugLevel() >= 4) {
    char line[256];
    if (status != last_logged_status_) {
      Names(line, "status: ", status, kStatusNames, 16);
      LogPrint(GetLog(), LogCategory(), "%s ", line);
    }
    if (inputs != last_logged_inputs_) {
      Names(line, "m_inputs: ", inputs, input_names, input_bits);
      LogPrint(GetLog(), LogCategory(), "%s ", line);
    }
  }
  last_logged_status_ = status;
  last_logged_inputs_ = inputs;
}

void AxisBoard::EndRequest(RequestKind kind, int code, int sub) {
  if (code != 0) RaiseError(code, sub, 0, 0);
  Go(states_.idle);
  ClearRequest(0, kind);
  SignalDone(0);
}

void AxisBoard::RunJog() {
  QELaxis& a = *Axis(0);
  const int state = PhaseState();
  const bool log1 = DebugLevel() >= 1;
  if (state == states_.idle) {
    WriteRamps(a.jog_acc, a.jog_dec);
    SignalDone(0);  // the jog counts as started
    const bool positive = a.jog_direction != 0;
    const std::int32_t speed = a.jog_speed;
    if (DebugLevel() >= 2)
      LogPrint(GetLog(), LogCategory(), "%s Jog Request Speed=%d",
               positive ? "Positive" : "Negative", speed);
    SetCommandWord(kCmdRun);
    SetSpeedWord(static_cast<std::uint16_t>(static_cast<std::uint16_t>(speed) |
                                            (positive ? 0 : kSpeedReverse)));
    RestartTimer();
    Go(states_.jog_wait_enable);
    if (limits_on_) {
      const std::int32_t encoder = Encoder();
      const char* stop = nullptr;
      if (!positive && encoder < limit_min_sent_) stop = "Jog Software Negative Limit";
      if (positive && encoder > limit_max_sent_) stop = "Jog Software Positive Limit";
      if (stop != nullptr) {
        if (log1) LogPrint(GetLog(), LogCategory(), "%s", stop);
        EndJog(0, 0);
      }
    }
    return;
  }
  if (state == states_.jog_wait_enable) {
    if (Elapsed(5)) {
      SetCommand(kCmdStartJog, true);
      RestartTimer();
      Go(states_.jog_wait_exec);
    }
  } else if (state == states_.jog_wait_exec) {
    if (Status(kStatusError)) {
      if (log1) LogPrint(GetLog(), LogCategory(), "Jog Execution Error %d", BoardError());
      EndJog(500, BoardError());
    } else if (Status(kStatusExecute)) {
      RestartTimer();
      Go(states_.jog_wait_release);
    } else if (Elapsed(kJogStartTimeoutMs)) {
      if (log1) LogPrint(GetLog(), LogCategory(), "Jog Execution Begin Timeout!");
      EndJog(501, 0);
    }
  } else if (state == states_.jog_wait_release) {
    if (Status(kStatusError)) {
      if (log1) LogPrint(GetLog(), LogCategory(), "Jog Execution Error %d", BoardError());
      SetCommandWord(0);
      EndJog(500, BoardError());
    } else if (!RequestPending(0, kJogRequest)) {
      SetCommandWord(kCmdRun | kCmdStopJog);
      RestartTimer();
      Go(states_.jog_wait_end);
    }
  } else if (state == states_.jog_wait_end) {
    if (!Status(kStatusExecute)) {
      Go(states_.jog_end);
    } else if (Elapsed(kJogStopTimeoutMs)) {
      if (log1) LogPrint(GetLog(), LogCategory(), "Jog Execution End Timeout!");
      EndJog(504, 0);
    }
  } else if (state == states_.jog_end) {
    if (DebugLevel() >= 2) LogPrint(GetLog(), LogCategory(), "Jog Execution done");
    EndJog(0, 0);
  }
}

void AxisBoard::RunMachines() {
  const int state = PhaseState();
  if (state >= states_.home_init && state <= states_.home_end) {
    RunHome();
  } else if (state >= states_.move_init && state <= states_.move_last) {
    RunMove();
  } else if (state != states_.idle) {
    RunJog();
  } else if (RequestPending(0, kHomeRequest)) {
    RunHome();
  } else if (RequestPending(0, kMoveRequest)) {
    RunMove();
  } else if (RequestPending(0, kJogRequest)) {
    RunJog();
  }
}

void AxisBoard::RunHome() {
  const int state = PhaseState();
  if (state == states_.idle || state == states_.home_init) {
    BeginHome();
    RestartTimer();
    Go(states_.home_parms);
  } else if (state == states_.home_parms) {
    if (Elapsed(kHomeParametersMs)) {
      RestartTimer();
      Go(HomeAfterParameters());
    }
  } else if (state == states_.home_execute) {
    SetCommand(states_.home_clears, false);
    SetCommand(kCmdHome, true);
    RestartTimer();
    Go(states_.home_wait_exec);
  } else if (state == states_.home_wait_exec || state == states_.home_wait_end ||
             state == states_.home_end) {
    RunHomeWait();
  } else {
    RunHomeSearch(state);
  }
}

void AxisBoard::RunHomeWait() {
  const int state = PhaseState();
  const bool log1 = DebugLevel() >= 1;
  if (state == states_.home_wait_exec) {
    if (Status(kStatusError)) {
      if (log1) LogPrint(GetLog(), LogCategory(), "Home Execution Error %d", BoardError());
      EndHome(500, BoardError());
    } else if (Status(kStatusExecute)) {
      RestartTimer();
      Go(states_.home_wait_end);
    } else if (Elapsed(kStartTimeoutMs)) {
      if (log1) LogPrint(GetLog(), LogCategory(), "Home Execution Begin Timeout");
      EndHome(502, 0);
    }
  } else if (state == states_.home_wait_end) {
    if (Status(kStatusError)) {
      if (log1) LogPrint(GetLog(), LogCategory(), "Home Execution Error (2) %d", BoardError());
      EndHome(500, BoardError());
    } else if (!Status(kStatusExecute)) {
      Go(states_.home_end);
    } else if (Elapsed(MotionTimeoutMs())) {
      if (log1) LogPrint(GetLog(), LogCategory(), "Home Execution Timeout");
      EndHome(505, states_.home_timeout_sub);
    }
  } else if (state == states_.home_end) {
    EndHome(0, 0);
  }
}

void AxisBoard::EndHome(int code, int sub) {
  if (DebugLevel() >= 2) LogPrint(GetLog(), LogCategory(), "Home Execution Done");
  SetCommand(kCmdHome, false);
  EndHomeRequest(code, sub);
}

void AxisBoard::RunMoveWait() {
  const int state = PhaseState();
  const bool log1 = DebugLevel() >= 1;
  const auto board_error = [&] {
    if (log1) {
      LogPrint(GetLog(), LogCategory(), "Move Execution Error %d", BoardError());
      if (BoardError() == 8)
        LogPrint(GetLog(), LogCategory(), "Move Execution Parameter %d invalid", rx_[0][3]);
    }
    EndMove(500, BoardError());
  };
  if (state == states_.move_wait_power) {
    SetCommand(Axis(0)->move_type != 0 ? kCmdRelativePos : kCmdAbsolutePos, true);
    RestartTimer();
    Go(states_.move_start);
  } else if (state == states_.move_start) {
    if (Status(kStatusError)) {
      board_error();
    } else if (Status(kStatusExecute)) {
      SetCommand(kCmdRelativePos | kCmdAbsolutePos, false);
      RestartTimer();
      Go(states_.move_wait);
    } else if (Elapsed(kStartTimeoutMs)) {
      if (log1) LogPrint(GetLog(), LogCategory(), "Move Execution Begin Timeout!");
      EndMove(503, 0);
    }
  } else if (state == states_.move_wait) {
    if (Status(kStatusError)) {
      board_error();
    } else if (!Status(kStatusExecute)) {
      if (DebugLevel() >= 2) LogPrint(GetLog(), LogCategory(), "Move Target Reached");
      Go(states_.move_end);
      EndMove(0, 0);
    } else if (Elapsed(MotionTimeoutMs())) {
      if (log1) LogPrint(GetLog(), LogCategory(), "Move Timeout!");
      EndMove(506, 0);
    }
  }
}

int AxisBoard::CheckIdentity() {
  const std::string identity = ReadIdentity(17);
  if (!io_board::IdentityMatches(identity.c_str(), model_.prefix))
    return Mismatch(identity, model_.model);
  return 0;
}

bool AxisBoard::ReadConfigWord() {
  std::uint8_t word[2] = {};
  ACC_DEV* acc = accessor();
  if (acc == nullptr || acc->ReadObject(k2071Config, kSubAxisConfig, 2, word, nullptr) != 2)
    return false;
  config_word_ = platform::LoadLe16(word);
  return true;
}
