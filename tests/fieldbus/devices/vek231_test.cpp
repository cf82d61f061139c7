/*
 * Tests a VEK231 board on a simulated CANopen node. Settings given before Start are checked
 * through the order of the node's recorded writes. After Start, Report plays the board's part by
 * placing an error word, flags and a temperature in the process data and latching until they
 * arrive. Execute then derives errors, messages and requests from them. One device serves all rows
 * of a table, so the order of the rows matters.
 */
#include "fieldbus/devices/vek231.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "io_fixture.h"

namespace io_test {
namespace {

// StartBoard fills node_ and board_, so it has to run before Report.
class Vek231Test : public IoFixture {
 protected:
  // Creates the node and the device but leaves the bus stopped, so that a test can still call
  // SetConfig before Start. The alarm limit is put in the node here because startup reads it.
  VEK231& StartBoard(int node_id, std::uint16_t alarm_limit = 800) {
    node_ = &Net().AddNode(node_id, Vek231Objects());
    node_->WriteValue(0x2012, 25, alarm_limit);
    VEK231& d = Own(VEK231::Create("Heater", 9, Address(node_id).c_str(), manager_));
    board_ = &d;
    return d;
  }
  // Process data as the board sends it: error word and flags, temperatures.
  void Report(std::uint16_t errors, std::uint8_t flags, std::uint16_t t2 = 0) {
    node_->WriteValue(0x2001, 0, std::uint64_t{t2} << 16);
    // The shift binds before the or: errors fill bits 0 to 15 and flags begin at bit 32, so errors
    // 0x0044 with flags 0x02 make 0x200000044.
    node_->WriteValue(0x2002, 0, errors | std::uint64_t{flags} << 32);
    // What the latch delivered, not the receive thread's latest: a frame landing between
    // the latch and the check would otherwise pass without reaching the board's inputs.
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] {
          LatchRxPDOs(&manager_);
          return board_->accessor()->Rx(2).latched.Load(std::memory_order_relaxed) ==
                     (errors | std::uint64_t{flags} << 32) &&
                 board_->accessor()->Rx(1).latched.Load(std::memory_order_relaxed) ==
                     std::uint64_t{t2} << 16;
        },
        5000));
  }
  canopen_sim::SimNode* node_ = nullptr;
  VEK231* board_ = nullptr;
};

TEST_F(Vek231Test, StartupBracketsChangedSettingsAndReadsTheAlarmLimit) {
  VEK231& d = StartBoard(70, 820);
  d.SetConfig("Kp", 250, {}, {});
  d.SetConfig("D Refresh", 7, {}, {});
  d.SetConfig("DI Set Latch Time", 2, 300000, {});
  d.SetConfig("DI Set Latch Time", 3, 999, {});
  d.SetConfig("OUT Diagnostic", 1, {}, {});
  // The times fit a division by 1000 held to one byte: 300000 gives 300 and is capped at 255, 999
  // gives 0.
  EXPECT_EQ(d.Latch(2), (std::pair<int, int>{1, 255}));
  EXPECT_EQ(d.Latch(3), (std::pair<int, int>{1, 0}));
  d.SetConfig("DI Inhibit Time", 20, {}, {});
  ASSERT_TRUE(Start()) << First().code;
  EXPECT_EQ(d.VersionText(), "VEK231 V0210");
  EXPECT_EQ(d.AlarmLimit(), 820);
  // Object 0x1800:3 counts in units of 100 microseconds, so 20 ms becomes 200.
  EXPECT_EQ(node_->ReadValue(0x1800, 3), 200u);
  std::vector<std::pair<std::uint16_t, std::uint8_t>> expected = {
      {0x2012, 1},  {0x2012, 2},  {0x2012, 3},  {0x2012, 19}, {0x2012, 37},
      {0x2011, 8},  {0x2012, 1},  {0x2011, 41}, {0x2011, 49}, {0x2011, 42},
      {0x2011, 50}, {0x2011, 62}, {0x2012, 37}};
  std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;
  for (const auto& w : node_->SdoWrites())
    if (w.first >= 0x2000) writes.push_back(w);
  EXPECT_EQ(writes, expected);
  // 0x2012:1 and 0x2012:37 are written twice during startup, so the values read back are those of
  // the second write.
  EXPECT_EQ(node_->ReadValue(0x2012, 1), 250u);
  EXPECT_EQ(node_->ReadValue(0x2012, 37), 1u);
  EXPECT_EQ(node_->ReadValue(0x2011, 49), 255u);
}

TEST_F(Vek231Test, ErrorWordRaisesItsLowestBitOnChange) {
  VEK231& d = StartBoard(71);
  ASSERT_TRUE(Start()) << First().code;
  automation_test::TakePostedErrors();
  const struct {
    std::uint16_t word;
    int raised_sub1, raised_sub2;  // 0: nothing raised
    int active;
    const char* message;
  } steps[] = {
      {0x0044, 0x0004, 0x0044, 0x0004, "E0004 <Main input>|<Probe shortcut>"},
      {0x0044, 0, 0, 0x0004, "E0004 <Main input>|<Probe shortcut>"},
      {0x8044, 0, 0, 0x0004, "E0004 <Main input>|<Probe shortcut>"},
      {0x0040, 0x0040, 0x0040, 0x0040, "E0040 <Aux input>|<overtemperature>"},
      {0x0000, 0, 0, 0, ""},
      {0x8000, 0, 0, 0, ""},
  };
  // The lowest set bit is the active error: 0x0044 raises 0x0004, with the whole word in sub2.
  // Repeating the word raises nothing, 0x0040 raises again because the lowest bit has moved, and
  // bit 15 alone counts as no error.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.word);
    Report(s.word, 0);
    for (int i = 0; i < 3; ++i) d.Execute();
    const auto errors = automation_test::TakePostedErrors();
    if (s.raised_sub1 == 0) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].code, 500);
      EXPECT_EQ(errors[0].sub1, s.raised_sub1);
      EXPECT_EQ(errors[0].sub2, s.raised_sub2);
    }
    EXPECT_EQ(d.ActiveError(), s.active);
    char text[96];
    EXPECT_EQ(d.GetText("ErrorMessage", text, 0), s.active != 0 ? 1 : 0);
    EXPECT_STREQ(text, s.message);
  }
}

TEST_F(Vek231Test, AlarmResetOnceCooledAndRunNeedsASetPoint) {
  VEK231& d = StartBoard(72, 800);
  ASSERT_TRUE(Start()) << First().code;
  const struct {
    std::uint8_t flags;  // bit 0 Run, bit 1 Alarm
    std::uint16_t t2;
    bool reset;
  } cases[] = {// Once set the request stays until the board runs or the alarm clears.
               {0x02, 750, false},
               {0x02, 749, true},
               {0x02, 780, true},
               {0x03, 700, false},
               {0x00, 700, false}};
  // With the limit at 800 the request starts below 750, 50 under the limit: 750 is still too hot,
  // 749 is enough. The 780 row relies on the request set by the row before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t2);
    Report(VEK231::kAuxOverTemperature, c.flags, c.t2);
    d.Execute();
    d.Execute();
    EXPECT_EQ(d.AlarmResetRequest(), c.reset);
  }
  Report(0, 0);
  d.SetConfig("Run", 1, {}, {});
  d.Execute();
  EXPECT_FALSE(d.RunRequest());  // no set point
  d.SetConfig("SetPoint", 600, {}, {});
  // Run is sent again here because the earlier request, made without a set point, was not taken.
  d.SetConfig("Run", 1, {}, {});
  d.Execute();
  EXPECT_TRUE(d.RunRequest());
  d.ResetFault();
  d.Execute();
  EXPECT_FALSE(d.AlarmResetRequest());  // running, no alarm: nothing to reset
  Report(0, 0x02);
  d.Execute();
  EXPECT_FALSE(d.RunRequest());  // an alarm stops the run request
}

}  // namespace
}  // namespace io_test
