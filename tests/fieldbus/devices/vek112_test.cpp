/*
 * Checks the slot carrier's driver in three stages: parsing the module list, what that list alone
 * sets up, and what the start-up scan changes. The list gives each slot a provisional module code,
 * which shapes PDOs, points and permitted bindings before any node exists. The scan then reads the
 * real codes from the simulated board, replaces the list's, and writes the settings to objects
 * chosen by the reported module. Time is measured on the test clock, which the scan's waits move
 * forward.
 */
#include "fieldbus/devices/vek112.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "io_fixture.h"

namespace io_test {
namespace {

using Entries = std::vector<std::pair<int, int>>;

TEST(Vek112ModuleList, EntriesSixCharactersApartEndAtTheFirstBadOne) {
  const struct {
    const char* list;
    // The expected pairs are slot and module type. In the overflow cases 4294967297 is 2^32 + 1
    // and 4294967427 is 2^32 + 131; the nine-entry list stops at eight, the number of slots.
    Entries entries;
  } cases[] = {
      {"1:106,2:131,3:105", {{1, 106}, {2, 131}, {3, 105}}},
      {"1:106;2:999", {{1, 106}, {2, 999}}},  // any separator; unknown types kept as entries
      {"1:106,x:131,3:105", {{1, 106}}},
      {"1:106,2", {{1, 106}}},
      // A number too long for an int is a bad entry, not slot 1 or type 131 wrapped.
      {"4294967297:106,2:131", {}},
      {"1:106,2:4294967427", {{1, 106}}},
      {"", {}},
      {"1:106,2:106,3:106,4:106,5:106,6:106,7:106,8:106,9:106",
       {{1, 106}, {2, 106}, {3, 106}, {4, 106}, {5, 106}, {6, 106}, {7, 106}, {8, 106}}},
  };
  for (const auto& c : cases) EXPECT_EQ(VEK112::ParseModuleList(c.list), c.entries) << c.list;
  EXPECT_TRUE(VEK112::ParseModuleList(nullptr).empty());
  EXPECT_EQ(VEK112::CodeOf(107), 3);
  // A type without a code gives 0, the same value an unlisted slot has in node_config.
  EXPECT_EQ(VEK112::CodeOf(108), 0);
}

class Vek112Test : public IoFixture {};

// No node is added and nothing is started, so all values here follow from the list and the calls.
TEST_F(Vek112Test, ListShapesPdosPointsAndBindings) {
  VEK112& d = Own(VEK112::Create("Rack", 5, Address(80).c_str(), "1:106,2:131", manager_));
  ACC_DEV& acc = *d.accessor();
  EXPECT_EQ(acc.RxPdoCount(), 8);
  EXPECT_EQ(acc.TxPdoCount(), 8);
  EXPECT_EQ(acc.Rx(5).cob_base, 0x1C0);
  EXPECT_EQ(acc.Tx(4).cob_base, 0x780);
  // Indexed by slot - 1: type 106 in slot 1 gives code 1, type 131 in slot 2 gives code 4, and
  // slot 3 is unlisted.
  EXPECT_EQ(acc.node_config[0], 1);
  EXPECT_EQ(acc.node_config[1], 4);
  EXPECT_EQ(acc.node_config[2], 0);
  int rows = 0, width = 0;
  d.GetPointTable(&rows, &width);
  EXPECT_EQ(rows, 2);
  // Channel 3 of slot 2 lies in PDO 1, counted from 0, at bit (3 - 1) * 16 = 32.
  const points::Address aout = points::Decode(d.FindPoint("A.OUT:2:3", 0));
  EXPECT_TRUE(aout.transmit);
  EXPECT_EQ(aout.pdo, 1);
  EXPECT_EQ(aout.offset, 32);
  EXPECT_EQ(d.FindPoint("D.IN:3:1", 0), 0u);

  std::uint8_t bit = 0;
  std::uint16_t word = 0;
  d.BindDigitalInputAs(1, 16, &bit, "Guard");
  d.BindAnalogOutput(2, 4, &word);
  d.BindDigitalInput(2, 1, &bit);  // analog slot: no digital input
  d.BindAnalogInput(1, 1, &word);  // digital slot: no analog input
  d.BindDigitalInput(9, 1, &bit);  // no slot 9
  // Channel 5 is past the module's four outputs. Like the other refused bindings it is dropped
  // without an error, so only the counts show it.
  d.BindAnalogOutput(2, 5, &word);
  const auto counts = d.Bindings().Count();
  EXPECT_EQ(counts.digital_inputs, 1);
  EXPECT_EQ(counts.analog_outputs, 1);
  EXPECT_EQ(counts.analog_inputs, 0);

  // Slot 0 addresses all slots; the later call for slot 3 overrides its 20 with 30, and the key's
  // case does not matter.
  d.SetConfig("D Refresh", 0, 20, {});
  d.SetConfig("d refresh", 3, 30, {});
  // Keeping output 2 clears bit 1 of slot 4's mask: 0xFFFF becomes 0xFFFD.
  d.SetConfig("DO Keep Last On Error", 4, 2, {});
  EXPECT_EQ(d.Slot(1).digital_refresh, 20);
  EXPECT_EQ(d.Slot(8).digital_refresh, 20);
  EXPECT_EQ(d.Slot(3).digital_refresh, 30);
  EXPECT_EQ(d.Slot(4).do_error_mask, 0xFFFD);
  EXPECT_EQ(d.Slot(5).do_error_mask, 0xFFFF);
}

TEST_F(Vek112Test, ScanWaitsForBusySlotsAndWritesSettingsByReportedModule) {
  auto& node = Net().AddNode(81, CarrierObjects({1, 4, 3, 2}));
  // The first two reads of slot 1 answer 254, meaning busy, before the real code 1 comes through;
  // these two polls account for the 200 ms expected below.
  node.AnswerReads(0x2000, 1, {254, 254});
  VEK112& d = Own(VEK112::Create("Rack", 5, Address(81).c_str(), "1:105,2:131", manager_));
  d.accessor()->supervision = 0;
  d.SetConfig("AI Threshold", 2, 1, 0x1234);
  d.SetConfig("AI Threshold", 3, 1, 0x1234);
  d.SetConfig("DO Set Value On Error", 4, 3, 1);
  const std::int64_t before = Clock().MonotonicNs() / 1'000'000;
  ASSERT_TRUE(Start()) << First().code;
  EXPECT_GE(Clock().MonotonicNs() / 1'000'000 - before, 200);
  EXPECT_EQ(d.VersionText(), "VEK112 V0300");
  EXPECT_EQ(d.Slot(1).code, 1);  // the board's answer replaces the list's
  EXPECT_EQ(d.Slot(3).code, 3);
  EXPECT_EQ(node.ReadValue(0x2021, 4), 5u);
  // The same threshold lands by module: slot 2 reports code 4 and has a one-byte object, leaving
  // 0x34 of 0x1234, while slot 3 reports code 3 and takes the full word.
  EXPECT_EQ(node.ReadValue(0x2042, 13), 0x34u);
  EXPECT_EQ(node.ReadValue(0x2013, 16), 0x1234u);
  EXPECT_EQ(node.ReadValue(0x2034, 4), 0xFFFFu);
  // Output 3 set to 1 is bit 2, so the value word is 0x0004 and the mask before it stays 0xFFFF.
  EXPECT_EQ(node.ReadValue(0x2034, 5), 0x0004u);
  // Slot 1 is now a digital-input module: its inputs bind and arrive.
  std::uint8_t in9 = 0;
  d.BindDigitalInput(1, 9, &in9);
  // Input 9 is bit 8, hence 0x0100.
  node.WriteValue(0x2000, 0, 0x0100);
  EXPECT_TRUE(LatchUntil(d, [&] { return in9 == 1; }));
}

TEST_F(Vek112Test, SlotBusyForEverEndsTheStartUpInsteadOfHanging) {
  auto& node = Net().AddNode(82, CarrierObjects({1}));
  VEK112& d = Own(VEK112::Create("Rack", 5, Address(82).c_str(), "1:106", manager_));
  // The scan's waits move the test clock by seconds: no guarding to time out meanwhile.
  d.accessor()->supervision = 0;
  ASSERT_TRUE(Start()) << First().code;
  // The first start has to succeed with normal answers; only then is the queue filled with busy
  // ones and the scan run again directly.
  node.AnswerReads(0x2000, 1, std::vector<std::uint64_t>(500, 254));
  const std::int64_t before = Clock().MonotonicNs() / 1'000'000;
  EXPECT_EQ(d.Startup(), 5);  // the start turns it into error 433
  const std::int64_t waited = Clock().MonotonicNs() / 1'000'000 - before;
  EXPECT_GE(waited, VEK112::kBusyPolls * VEK112::kBusyPollMs);
  // Staying under two full waits shows that the scan gives up at the first stuck slot.
  EXPECT_LT(waited, 2 * VEK112::kBusyPolls * VEK112::kBusyPollMs);
  // The failed scan leaves the code found by the earlier start.
  EXPECT_EQ(d.Slot(1).code, 1);
}

}  // namespace
}  // namespace io_test
