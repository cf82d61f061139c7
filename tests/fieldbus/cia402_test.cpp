/*
 * Checks the CiA 402 state machine helpers with plain values, without a bus or a device. One test
 * turns states into status bits and back; the other applies control words to a starting state and
 * compares the transition, then walks from disabled to enabled one step at a time.
 */
#include "fieldbus/cia402.h"

#include <gtest/gtest.h>

namespace {

using namespace fieldbus::cia402;

TEST(Cia402, StatusWordsShowTheirStateWhateverTheOtherBits) {
  const State states[] = {State::NotReadyToSwitchOn,  State::SwitchOnDisabled,
                          State::ReadyToSwitchOn,     State::SwitchedOn,
                          State::OperationEnabled,    State::QuickStopActive,
                          State::FaultReactionActive, State::Fault};
  for (State s : states) {
    SCOPED_TRACE(static_cast<int>(s));
    // Voltage, warning, remote, target reached and the maker's bits do not change the state.
    EXPECT_EQ(StateOf(StatusBitsOf(s)), s);
    // 0xFF90 sets bits 4, 7 and 8 to 15, leaving bits 0 to 3, 5 and 6, which decide the state, as
    // they were.
    EXPECT_EQ(StateOf(StatusBitsOf(s) | 0xFF90), s);
  }
  EXPECT_TRUE(PowerStageOn(StatusBitsOf(State::OperationEnabled)));
  // The power stage is still on during a quick stop.
  EXPECT_TRUE(PowerStageOn(StatusBitsOf(State::QuickStopActive)));
  EXPECT_FALSE(PowerStageOn(StatusBitsOf(State::SwitchedOn)));
}

TEST(Cia402, ControlWordsStepTheStateMachine) {
  const struct {
    const char* what;
    State from;
    std::uint16_t control;
    State to;
    // True when an enable command needs several transitions: the state stays where it is and the
    // flag asks the caller to keep stepping. 0x0B has bit 2 clear, which requests a quick stop,
    // and its result depends on whether operation was enabled.
    bool on_toward_enabled;
  } cases[] = {
      {"shutdown", State::SwitchOnDisabled, kCommandShutdown, State::ReadyToSwitchOn, false},
      {"switch on", State::ReadyToSwitchOn, kCommandSwitchOn, State::SwitchedOn, false},
      {"enable", State::SwitchedOn, kCommandEnableOperation, State::OperationEnabled, false},
      {"enable from disabled passes the states", State::SwitchOnDisabled, kCommandEnableOperation,
       State::SwitchOnDisabled, true},
      {"disable operation", State::OperationEnabled, kCommandSwitchOn, State::SwitchedOn, false},
      {"quick stop while enabled", State::OperationEnabled, 0x0B, State::QuickStopActive, false},
      {"quick stop while switched on", State::SwitchedOn, 0x0B, State::SwitchOnDisabled, false},
      {"enable after a quick stop", State::QuickStopActive, kCommandEnableOperation,
       State::OperationEnabled, false},
      {"disable voltage", State::OperationEnabled, kCommandDisableVoltage, State::SwitchOnDisabled,
       false},
      {"a fault stays", State::Fault, kCommandEnableOperation, State::Fault, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Transition t = ApplyControlWord(c.from, c.control);
    EXPECT_EQ(t.next, c.to);
    EXPECT_EQ(t.continue_to_enabled, c.on_toward_enabled);
  }
  State s = State::SwitchOnDisabled;
  // Three steps are needed, through ReadyToSwitchOn and SwitchedOn.
  for (int i = 0; i < 3; ++i) s = StepTowardEnabled(s);
  EXPECT_EQ(s, State::OperationEnabled);
}

}  // namespace
