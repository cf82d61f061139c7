/*
 * Covers the rules that I/O boards share and two boards built on them. The first tests call the
 * helpers for identity, firmware number, update decision and point table directly, without a bus.
 * The VEK224 and IMPACT67 tests then start the devices against simulated nodes and follow
 * settings, inputs, outputs and errors through them. A node's change arrives at some later moment,
 * so those tests poll with LatchUntil or WaitUntil instead of looking once.
 */
#include "fieldbus/devices/io_board.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fieldbus/devices/impact67.h"
#include "fieldbus/devices/vek224.h"
#include "io_fixture.h"

namespace io_test {
namespace {

TEST(IoBoardStartupRules, IdentityFirmwareNumberAndUpdateDecision) {
  // The board's text has to begin with the expected name, in the same case; anything may follow. A
  // shorter text such as VK22 does not match.
  const struct {
    const char* name;
    bool match;
  } identities[] = {{"VK224", true}, {"VK224-IO rev 3", true}, {"VK22", false},
                    {"", false},     {"VK225", false},         {"vk224", false}};
  for (const auto& c : identities)
    EXPECT_EQ(io_board::IdentityMatches(c.name, "VK224"), c.match) << c.name;
  EXPECT_FALSE(io_board::IdentityMatches(nullptr, "VK224"));

  // Four characters without a terminating zero. Digits count up to the first other character, so
  // 12b4 gives 12 and x123 gives 0.
  const struct {
    char text[4];
    int number;
  } versions[] = {{{'0', '1', '0', '5'}, 105},
                  {{'0', '9', '9', '9'}, 999},
                  {{'1', '2', 'b', '4'}, 12},
                  {{'x', '1', '2', '3'}, 0}};
  for (const auto& c : versions) EXPECT_EQ(io_board::FirmwareNumber(c.text), c.number);

  // An update needs a file newer than the board. With keeps_999 set, a board at 999 is left alone
  // even for file 1000; the exception holds for exactly 999, as 9999 is still updated.
  const struct {
    int board, file;
    bool keeps_999, update;
  } updates[] = {{105, 106, true, true},   {105, 105, true, false},  {106, 105, true, false},
                 {999, 1000, true, false}, {999, 1000, false, true}, {9999, 10000, true, true}};
  for (const auto& c : updates)
    EXPECT_EQ(io_board::WantsUpdate(c.board, c.file, c.keeps_999), c.update)
        << c.board << " " << c.file;
}

class Vek224Test : public IoFixture {};

TEST(IoBoardPointRows, NumbersChannelsFromOnePrefixAndEndsTheTable) {
  io_board::PointRows rows;
  // Numbered appends one row per channel, counting from 1 at each call, so the second call starts
  // again at D.IN:1 and its suffix tells the rows apart.
  rows.Row("Inputs").Pdo(101).Numbered(1, "D.IN:", 2).Numbered(1, "D.IN:", 2, "-LATCH");
  rows.Add(8, nullptr).Numbered(-16, "T.IN:", 1);
  const ACC_POINT* table = rows.Data();
  const struct {
    int kind;
    const char* name;
  } want[] = {{points::kRow, "Inputs"}, {101, nullptr},      {1, "D.IN:1"},
              {1, "D.IN:2"},            {1, "D.IN:1-LATCH"}, {1, "D.IN:2-LATCH"},
              {8, nullptr},             {-16, "T.IN:1"},     {points::kEnd, nullptr}};
  // The size includes the end row. It is an ASSERT because the loop below would read past a
  // shorter table.
  ASSERT_EQ(rows.Bytes(), sizeof want / sizeof want[0] * sizeof(ACC_POINT));
  for (std::size_t i = 0; i < sizeof want / sizeof want[0]; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table[i].kind, want[i].kind);
    EXPECT_STREQ(table[i].name, want[i].name);
  }
}

TEST_F(Vek224Test, SettingsKeysShapeWhatIsStored) {
  VEK224& d = Own(VEK224::Create("IO", 7, Address(20).c_str(), manager_));
  EXPECT_EQ(d.SetConfig("do keep last on error", 3, {}, {}), 1);
  // Channel 3 is bit 2: 0xFFFF without 0x0004 is 0xFFFB. The key is accepted in lower case.
  EXPECT_EQ(d.Stored().do_error_mask, 0xFFFB);
  d.SetConfig("DO Set Value On Error", 3, 5, {});
  // Giving the channel a value to take on error sets its mask bit again, and the value 5 counts
  // simply as on.
  EXPECT_EQ(d.Stored().do_error_mask, 0xFFFF);
  EXPECT_EQ(d.Stored().do_error_values, 0x0004);
  d.SetConfig("DI Set Latch Time", 2, 25, {});
  EXPECT_EQ(d.Stored().latch_enable[1], 1);
  // The time is stored in tens, rounded down: 25 becomes 2. A time of 0, as set next, turns the
  // latch off.
  EXPECT_EQ(d.Stored().latch_time[1], 2);
  d.SetConfig("DI Set Latch Time", 2, 0, {});
  EXPECT_EQ(d.Stored().latch_enable[1], 0);
  // Before the start-up a threshold action is ignored.
  d.SetThresholdAction(1, 3, 500, 100, 1);
  EXPECT_EQ(d.Stored().action[0].threshold, 0);
  // Channels outside the settings and unknown keys change nothing but are accepted.
  EXPECT_EQ(d.SetConfig("DO Keep Last On Error", 17, {}, {}), 1);
  EXPECT_EQ(d.SetConfig("AI Threshold", 3, 9, {}), 1);
  EXPECT_EQ(d.SetConfig("No Such Key", 1, {}, {}), 1);
  // Channel 17 is beyond the 16 mask bits and threshold 3 beyond the two analog inputs, so both
  // stores keep their values.
  EXPECT_EQ(d.Stored().do_error_mask, 0xFFFF);
  EXPECT_EQ(d.Stored().analog_threshold[1], 0);
}

TEST_F(Vek224Test, StartupWritesEverySettingThenLatchesAndActionsGoAtOnce) {
  auto& node = Net().AddNode(20, Vek224Objects("VK224 board", "0105"));
  VEK224& d = Own(VEK224::Create("IO", 7, Address(20).c_str(), manager_));
  EXPECT_EQ(d.accessor()->node_config[0], 9);
  d.SetConfig("D Refresh", 20, {}, {});
  d.SetConfig("AO Set Value On Error", 2, 1234, {});
  ASSERT_TRUE(Start()) << First().code;
  EXPECT_EQ(d.VersionText(), "VEK224 V0105");
  EXPECT_EQ(d.Firmware(), 105);
  EXPECT_TRUE(d.Started());
  std::vector<int> expected = {8, 9, 10, 11, 16, 17, 18, 19, 20, 21, 22, 23};
  // Each of the eight digital channels has a pair of subindexes written together: 40 and 48 for
  // channel 1, up to 47 and 55 for channel 8. The list is compared in order, so a change in the
  // order of writes fails here too.
  for (int c = 1; c <= 8; ++c) {
    expected.push_back(39 + c);
    expected.push_back(47 + c);
  }
  for (int c = 1; c <= 2; ++c)
    for (int base : {55, 57, 59, 61}) expected.push_back(base + c);
  EXPECT_EQ(WritesTo(node, 0x2011), expected);
  EXPECT_EQ(node.ReadValue(0x2011, 8), 20u);
  EXPECT_EQ(node.ReadValue(0x2011, 22), 1u);
  EXPECT_EQ(node.ReadValue(0x2011, 23), 1234u);

  node.ClearSdoWrites();
  d.SetConfig("DI Set Latch Time", 4, 25, {});
  // After the start a setting is written at once, and just its own pair: 39 + 4 = 43 for the latch
  // and 47 + 4 = 51 for its time.
  EXPECT_EQ(WritesTo(node, 0x2011), (std::vector<int>{43, 51}));
  EXPECT_EQ(node.ReadValue(0x2011, 51), 2u);
  node.ClearSdoWrites();
  d.SetThresholdAction(2, 3, 500, 100, 0);
  d.SetThresholdAction(2, 3, 500, 100, 0);
  // The mode did not change from its stored 0: three writes, and the repeat sends nothing.
  EXPECT_EQ(WritesTo(node, 0x2011), (std::vector<int>{57, 59, 61}));
  // Subindex 57 + 2 = 59 holds the second channel's threshold.
  EXPECT_EQ(node.ReadValue(0x2011, 59), 500u);
}

TEST_F(Vek224Test, ProcessDataBothWays) {
  auto& node = Net().AddNode(21, Vek224Objects("VK224", "0200"));
  VEK224& d = Own(VEK224::Create("IO", 7, Address(21).c_str(), manager_));
  std::uint8_t in3 = 0, latch3 = 0, alatch2 = 0, out4 = 0, out9 = 0;
  std::uint16_t ain2 = 0, aout1 = 0;
  d.BindDigitalInputAs(0, 3, &in3, "Door");
  d.BindDigitalInput(0, 11, &latch3);
  d.BindDigitalInput(0, 26, &alatch2);
  d.BindAnalogInput(0, 2, &ain2);
  d.BindDigitalOutput(0, 4, &out4);
  d.BindAnalogOutput(0, 1, &aout1);
  // No target byte: refused rather than recorded.
  d.BindDigitalOutput(0, 65, &out9);
  d.BindAnalogInput(0, 3, &ain2);
  EXPECT_EQ(d.Bindings().Count().digital_outputs, 1);
  EXPECT_EQ(d.Bindings().Count().analog_inputs, 1);
  EXPECT_NE(d.FindPoint("Door", 2), 0u);
  ASSERT_TRUE(Start()) << First().code;

  // The node's first transmit PDO carries the digital bytes, the second the analog words.
  node.WriteValue(0x2000, 0, 0x02000400 | 0x04);
  node.WriteValue(0x2001, 0, 0xBEEF0000);
  // Input n is bit n - 1 of the digital value: 0x04 is input 3, 0x400 input 11 and 0x02000000
  // input 26.
  ASSERT_TRUE(LatchUntil(d, [&] { return in3 == 1 && latch3 == 1 && alatch2 == 1; }));
  // The second analog input is the upper word of 0xBEEF0000.
  ASSERT_TRUE(LatchUntil(d, [&] { return ain2 == 0xBEEF; }));

  out4 = 1;
  // The first analog output is the lowest word, which is why the check masks with 0xFFFF. Output 4
  // is bit 3, so 0x08 is expected in the digital byte.
  aout1 = 0x1234;
  SendOutputs(d);
  // Transmit PDO 1 reaches the node's receive PDO 2, object 2001h.
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return (node.ReadValue(0x2001, 0) & 0xFFFF) == 0x1234; }, 5000));
  // The node echoes its receive PDO 1 into object 2000h.
  EXPECT_TRUE(
      testing_support::WaitUntil([&] { return (node.ReadValue(0x2000, 0) & 0xFF) == 0x08; }, 5000));
}

TEST_F(Vek224Test, AnotherBoardStopsTheStartWithDeviceMismatch) {
  for (const char* identity : {"VK231", "VK2"}) {
    SCOPED_TRACE(identity);
    // For VK2 index 3 is the string's terminating zero, still inside the literal. The two boards
    // need different ids because the first node stays on the network.
    const int node_id = identity[3] == '3' ? 22 : 23;
    Net().AddNode(node_id, Vek224Objects(identity, "0105"));
    VEK224& d = Own(VEK224::Create(identity, 7, Address(node_id).c_str(), manager_));
    automation_test::TakePostedErrors();
    EXPECT_FALSE(Start());
    bool mismatch = false;
    for (const auto& e : automation_test::TakePostedErrors()) mismatch |= e.code == 435;
    EXPECT_TRUE(mismatch);
    EXPECT_FALSE(d.Started());
    // The manager keeps the first device, so its error is cleared, its node silenced and its
    // accessor disabled; otherwise it could take part in the second start.
    StopFieldBus(&manager_);
    manager_.ClearFirstError();
    Net().Node(node_id)->SetSilent(true);
    d.accessor()->SetEnabled(false);
  }
}

class Impact67Test : public IoFixture {};

TEST_F(Impact67Test, ChannelsVersionAndPdoTimingByVariant) {
  // The names differ in case as well, so the start also shows that this board's identity is
  // compared without regard to case. The inhibit time is written to the input variant and not to
  // the output variant.
  const struct {
    const char* name;
    bool timing_written;
  } cases[] = {{"IMPACT67 C DI16", true}, {"impact67 c do16", false}};
  int node_id = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& node = Net().AddNode(node_id, {Text(0x1008, c.name), Text(0x100A, "0301")});
    IMPACT67& d = Own(IMPACT67::Create("Washer", 4, Address(node_id).c_str(), manager_));
    d.SetConfig("DI Inhibit Time", 50, {}, {});
    std::uint8_t in12 = 0, out16 = 0;
    d.BindDigitalInput(0, 12, &in12);
    d.BindDigitalOutput(0, 16, &out16);
    ASSERT_TRUE(Start()) << First().code;
    EXPECT_EQ(d.VersionText(), std::string(c.name) + " V0301");
    EXPECT_EQ(node.ReadValue(0x1800, 3) == 50, c.timing_written);
    // Bit 11 is input 12; output 16 below is bit 15, hence 0x8000.
    node.WriteValue(0x2000, 0, 1u << 11);
    EXPECT_TRUE(LatchUntil(d, [&] { return in12 == 1; }));
    out16 = 1;
    SendOutputs(d);
    EXPECT_TRUE(testing_support::WaitUntil([&] { return node.ReadValue(0x2000, 0) == 0x8000; }, 5000));
    StopFieldBus(&manager_);
    node.SetSilent(true);
    d.accessor()->SetEnabled(false);
    ++node_id;
  }
}

TEST_F(Impact67Test, LowActuatorSupplyAfterThreeSecondsAndEmergencyRaisedOnce) {
  auto& node = Net().AddNode(40, {Text(0x1008, "IMPACT67 C DI16"), Text(0x100A, "0301")});
  IMPACT67& d = Own(IMPACT67::Create("Washer", 4, Address(40).c_str(), manager_));
  d.accessor()->supervision = 0;  // the test clock jumps by seconds
  std::uint8_t ready = 0;
  d.BindInput(0, "Ready", &ready);
  ASSERT_TRUE(Start()) << First().code;
  automation_test::TakePostedErrors();
  char text[64];
  // One loop cycle by hand, in the order the data needs: latch the received PDOs, read them into
  // the device, copy them to the bound variables, then let the device react.
  const auto cycle = [&] {
    LatchRxPDOs(&manager_);
    d.ReadInputs();
    d.CopyInputs();
    d.Execute();
  };
  cycle();
  EXPECT_EQ(d.Axis(0)->ready, 1);

  node.WriteValue(0x2001, 0, 0x04);
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        cycle();
        return d.Axis(0)->ready == 0;
      },
      5000));
  EXPECT_EQ(d.GetText("WarningMessage", text, 0), 1);
  EXPECT_STREQ(text, "Actuator power supply too low");
  // The test clock stands still while the supply is awaited, so the delay starts at the cycle that
  // first saw it low. At 2999 ms there is still just the warning; at 3000 the error comes, and the
  // extra cycle shows that it is not repeated.
  Clock().AdvanceMs(2999);
  cycle();
  EXPECT_TRUE(automation_test::TakePostedErrors().empty());
  Clock().AdvanceMs(1);
  cycle();
  cycle();
  auto errors = automation_test::TakePostedErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].sub1, 0x3320);
  EXPECT_EQ(d.ActiveError(), 0x3320);

  // Back to normal: error over, texts cleared, Ready again.
  node.WriteValue(0x2001, 0, 0);
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        cycle();
        return d.Axis(0)->ready == 1;
      },
      5000));
  EXPECT_EQ(d.ActiveError(), 0);
  EXPECT_EQ(d.GetText("WarningMessage", text, 0), 0);
  EXPECT_STREQ(text, "");
  // The supply falling again shows the warning again, and its return clears it again.
  for (const std::uint8_t diagnostic : {0x04, 0x00}) {
    node.WriteValue(0x2001, 0, diagnostic);
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] {
          cycle();
          return d.Axis(0)->ready == (diagnostic == 0 ? 1 : 0);
        },
        5000));
    EXPECT_EQ(d.GetText("WarningMessage", text, 0), diagnostic == 0 ? 0 : 1);
    EXPECT_STREQ(text, diagnostic == 0 ? "" : "Actuator power supply too low");
  }
  // The clock did not move during the loop, so the short drop stayed below three seconds and
  // raised no error.
  EXPECT_TRUE(automation_test::TakePostedErrors().empty());

  // An emergency is raised once however many cycles see it; unknown codes raise nothing.
  node.SendEmergency(0x2320, 0x01);
  // The wait comes before the cycles so that they are sure to meet the stored emergency; for the
  // unknown code below, an empty list then means ignored and not merely late.
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return d.accessor()->LastEmergency().code == 0x2320; }, 5000));
  for (int i = 0; i < 50; ++i) cycle();
  errors = automation_test::TakePostedErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 500);
  EXPECT_EQ(errors[0].sub1, 0x2320);
  node.SendEmergency(0x5555, 0x01);
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return d.accessor()->LastEmergency().code == 0x5555; }, 5000));
  for (int i = 0; i < 5; ++i) cycle();
  EXPECT_TRUE(automation_test::TakePostedErrors().empty());
}

}  // namespace
}  // namespace io_test
