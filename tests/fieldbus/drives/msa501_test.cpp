/*
 * Tests the MSA501 encoder device against the harness: identification at startup and its return
 * codes, settings written to objects, and emergency handling over cycles. The fixture loads the
 * identity and status objects beforehand, so a test can call Startup at once or change one object
 * first. Once started, ready drops while an emergency code stands and comes back with a delay.
 */
#include "fieldbus/devices/msa501.h"

#include <gtest/gtest.h>

#include "inverter_harness.h"
#include "support/wait_until.h"

namespace {

using drive_test::InverterHarness;

class Msa501 : public ::testing::Test {
protected:
  Msa501()
      : h([](FieldBusManager &m) {
          return MSA501::Create("ZEnc1", 3, "ixxat_can:21", m);
        }) {
    h.SetObject(0x1008, 0, Bytes("MSA501-CAN"));
    h.SetObject(0x1009, 0, Bytes("H123"));
    h.SetObject(0x100A, 0, Bytes("V2.1"));
    h.SetObject(0x5122, 1, {0});
    h.SetObject(0x650B, 0, {0x39, 0x30, 0, 0}); // 12345
    h.SetObject(0x6509, 0, {5, 0, 0, 0});
  }
  static std::vector<std::uint8_t> Bytes(const char *text) {
    return std::vector<std::uint8_t>(text, text + std::strlen(text));
  }
  void Emergency(std::uint16_t code) {
    EmergencyMessage m;
    m.code = code;
    h.accessor->StoreEmergency(m);
  }
  InverterHarness<MSA501> h;
};

TEST_F(Msa501, StartupIdentifiesWritesRefreshAndReadsSerial) {
  h.Axis().settings[QELaxis::kPositionRefreshMs] = 20;
  EXPECT_EQ(h.device->Startup(), 0);
  EXPECT_EQ(h.device->VersionText(), "MSA501-123 V2.1");
  // The setting is 20 ms and the object gets 200, ten times as much.
  EXPECT_EQ(h.WritesTo(0x1800, 5), (std::vector<std::uint64_t>{200}));
  EXPECT_EQ(h.WritesTo(0x1015, 0), (std::vector<std::uint64_t>{1000}));
  EXPECT_TRUE(h.WritesTo(0x5F0A, 1).empty());
  EXPECT_EQ(h.device->GetText("Serial", {}, 0), 12345);
  EXPECT_EQ(h.Axis().ready, 1);

  h.device->SetConfig("node_id", 21, {}, {}); // the node it already has
  EXPECT_EQ(h.device->Startup(), 0);
  EXPECT_TRUE(h.WritesTo(0x1010, 1).empty());
  // The key matches in either spelling. A node other than the 21 in the address is written and
  // saved, and Startup then returns 1 instead of 0.
  h.device->SetConfig("Node_ID", 22, {}, {});
  EXPECT_EQ(h.device->Startup(), 1);
  EXPECT_EQ(h.WritesTo(0x5F0A, 1), (std::vector<std::uint64_t>{22}));
  EXPECT_EQ(h.WritesTo(0x1010, 1), (std::vector<std::uint64_t>{0x65766173}));

  h.SetObject(0x1008, 0, Bytes("LXM32"));
  EXPECT_EQ(h.device->Startup(), 8);
}

TEST_F(Msa501, PresetWritesValueThenTrigger) {
  h.device->SetConfig("Value", 1500, {}, {});
  EXPECT_EQ(h.WritesTo(0x6003, 0), (std::vector<std::uint64_t>{1500}));
  EXPECT_EQ(h.WritesTo(0x5115, 0), (std::vector<std::uint64_t>{1}));
  // The trigger must be the last write, so that the value is already in place when it acts.
  EXPECT_EQ(h.accessor->writes.back().index, 0x5115);
}

TEST_F(Msa501, EmergencyReportsOnceAndReadyReturnsOneSecondAfterItCleared) {
  ASSERT_EQ(h.device->Startup(), 0);
  h.Send(0, 0x1234 | 0xFFFFull << 32); // position 0x1234, speed -1
  h.Cycle();
  EXPECT_EQ(h.Axis().actual_value, 0x1234);
  EXPECT_EQ(h.Axis().actual_velocity, -1);

  struct Case {
    std::uint16_t code;
    const char *text;
  } cases[] = {{0xFF10, "Magnetic tape error"}, {0x1234, ""}};
  // The second code has no text of its own, yet the error is still raised; only the text stays
  // empty.
  for (const Case &c : cases) {
    Emergency(c.code);
    h.Cycle(50); // the code stands: reported once
    EXPECT_EQ(h.ErrorCodes(), std::vector<int>{500});
    EXPECT_EQ(h.Axis().ready, 0);
    EXPECT_EQ(h.Axis().error_word2, c.code);
    char text[80] = "x";
    h.device->GetText("ErrorMessage", text, 0);
    EXPECT_STREQ(text, c.text);
    Emergency(0);
    // A cycle counts as a millisecond: after 999 of them ready is still off, and two more carry it
    // past the second.
    h.Cycle(999);
    EXPECT_EQ(h.Axis().ready, 0);
    h.Cycle(2);
    EXPECT_EQ(h.Axis().ready, 1);
  }
}

TEST_F(Msa501, AnErrorStandingAtStartupIsReportedAtTheFirstEmergency) {
  // A standing error does not make Startup fail; it only withholds ready, and the report waits for
  // the emergency message.
  h.SetObject(0x5122, 1, {1});
  ASSERT_EQ(h.device->Startup(), 0);
  EXPECT_EQ(h.Axis().ready, 0);
  Emergency(0xFF16);
  h.Cycle();
  EXPECT_EQ(h.ErrorCodes(), std::vector<int>{500});
}

TEST_F(Msa501, RefreshChangedAtRunTimeGoesOutWithoutBlocking) {
  ASSERT_EQ(h.device->Startup(), 0);
  h.accessor->writes.clear();
  h.Axis().settings[QELaxis::kPositionRefreshMs] = 20;
  h.Cycle();
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return h.accessor->SdoChannelState() == ACC_DEV::SdoState::Done; },
      10000));
  // The finished transfer stays Done until a cycle collects it and frees the channel; the record
  // is read after that.
  h.Cycle();
  EXPECT_EQ(h.accessor->SdoChannelState(), ACC_DEV::SdoState::Idle);
  EXPECT_EQ(h.WritesTo(0x1800, 5), (std::vector<std::uint64_t>{200}));
  h.Cycle(5);
  EXPECT_EQ(h.WritesTo(0x1800, 5).size(), 1u);
}

} // namespace
