/*
 * Exercises the M200 inverter device from outside: a harness stands in for the drive and the bus,
 * and the fixture's tests load process data or object values, run cycles, and check transmit
 * words, axis state and posted errors. Status packs receive PDO 1, while Cw and SpeedRef unpack
 * transmit PDO 1. Input set with Status or Send is checked after h.Cycle has run. The startup test
 * works through object reads and writes instead and needs no cycle.
 */
#include "fieldbus/devices/m200.h"

#include <gtest/gtest.h>

#include <cstring>

#include "inverter_harness.h"

namespace {

using drive_test::InverterHarness;

constexpr std::uint16_t kHealthy = 0x0001;
constexpr std::uint16_t kZero = 0x0004;

class M200Test : public ::testing::Test {
protected:
  M200Test()
      : h([](FieldBusManager &m) {
          return M200::Create("Washer Motor", 6, "ixxat_can:12", m);
        }) {}
  // Receive PDO 1: status word and speed.
  void Status(std::uint16_t status, std::int16_t speed = 0) {
    // The speed goes through uint16_t first, so a negative value fills only bits 16 to 31: -1
    // becomes 0xFFFF there, with no sign bits spilling above.
    h.Send(0, status | std::uint64_t{static_cast<std::uint16_t>(speed)} << 16);
  }
  std::uint16_t Cw() { return static_cast<std::uint16_t>(h.TxValue(0)); }
  std::int16_t SpeedRef() {
    return static_cast<std::int16_t>(h.TxValue(0) >> 16);
  }

  InverterHarness<M200> h;
};

TEST(M200Conversions, MatchTheExamplesInSixtyFourBitsAndIgnoreZeroRatings) {
  // The expected numbers fit velocity x first rating x 10 / second rating: 1000 x 5000 x 10 /
  // 20000 = 2500. VelocityOf is the inverse.
  EXPECT_EQ(M200::ReferenceOf(1000, 5000, 20000), 2500);
  EXPECT_EQ(M200::VelocityOf(2500, 5000, 20000), 1000);
  // 32-bit products overflow here; 64 bits give the true value.
  EXPECT_EQ(M200::VelocityOf(30000, 5000, 30000), 18000);
  EXPECT_EQ(M200::ReferenceOf(20000, 50000, 20000),
            32767); // saturated, not wrapped
  EXPECT_EQ(M200::ReferenceOf(-1000, 5000, 20000), -2500);
  // A drive reporting 0 leaves the defaults in use instead of dividing by zero.
  EXPECT_EQ(M200::VelocityOf(2500, 0, 0), 1000);
  EXPECT_EQ(M200::ReferenceOf(1000, 0, 0), 2500);
}

TEST(M200Texts, VersionAndStoredName) {
  EXPECT_EQ(M200::VersionOf("M200-CAN01.02.03 build"), "M200-CAN01.02.03");
  EXPECT_EQ(M200::VersionOf("short"), "short");
  EXPECT_EQ(M200::StoredNameOf("DeviceConfigs/washer_m200.ccr"), "washer_m200");
  // Twenty letters are cut to 16, which is what the four four-byte name objects 0x200B:79 to 82 in
  // the startup test can hold.
  EXPECT_EQ(M200::StoredNameOf("cfg/abcdefghijklmnopqrst.ccr"),
            "abcdefghijklmnop");
}

TEST_F(M200Test, JogRunsAtTheConvertedSpeedAndEndsAtZero) {
  Status(kHealthy);
  // No Startup ran, so the default ratings convert the speed. The third argument picks the
  // direction: 0 sets the reverse bit 0x10, 1 leaves it clear.
  h.device->Jog(0, 1, 0, 1000, 0, 0);
  h.Cycle();
  EXPECT_EQ(SpeedRef(), 2500);
  EXPECT_EQ(Cw(), 0x01 | 0x80 | 0x10 | 0x20); // enable, auto, reverse, run
  EXPECT_EQ(h.device->JogPhase(), M200::kJogWaitRelease);
  EXPECT_TRUE(h.device->IsJogging(0));

  Status(kHealthy, 2500);
  h.Cycle();
  EXPECT_EQ(h.Axis().actual_velocity, 1000);
  h.device->Jog(0, 0, 0, 0, 0, 0);
  h.Cycle();
  EXPECT_EQ(Cw() & 0x20, 0);
  EXPECT_EQ(h.device->JogPhase(), M200::kJogWaitEnd);
  // Releasing the jog drops the run bit, but done waits for the drive's zero-speed bit: three
  // cycles without it leave the jog unfinished.
  h.Cycle(3);
  EXPECT_FALSE(h.Axis().done.IsSet());
  Status(kHealthy | kZero, 0);
  h.Cycle(2);
  EXPECT_TRUE(h.Axis().done.IsSet());
  EXPECT_FALSE(h.device->IsJogging(0));
  EXPECT_EQ(Cw(), 0x01 | 0x80 | 0x10); // enable, auto and direction stay
}

TEST_F(M200Test, UnhealthyDriveGetsResetPulsesAndLosingHealthEndsTheJog) {
  Status(0);
  h.device->Jog(0, 1, 1, 500, 0, 0);
  h.Cycle();
  EXPECT_EQ(Cw() & 0x2000, 0x2000);
  // The reset bit alternates from one cycle to the next, which gives the drive an edge; the jog
  // request meanwhile waits in kJogStart and is not lost.
  h.Cycle();
  EXPECT_EQ(Cw() & 0x2000, 0);
  EXPECT_EQ(h.device->JogPhase(), M200::kJogStart);
  EXPECT_EQ(h.Axis().fault, 1);
  Status(kHealthy);
  h.Cycle(2);
  EXPECT_EQ(h.device->JogPhase(), M200::kJogWaitRelease);
  EXPECT_EQ(Cw() & 0x10, 0); // positive
  Status(0);
  h.Cycle(2);
  EXPECT_TRUE(h.Axis().done.IsSet());
  EXPECT_EQ(h.ErrorCodes(), std::vector<int>{});
}

TEST_F(M200Test, BindingsTextsAndEmergency) {
  std::uint8_t in[4] = {}, out = 1;
  std::uint16_t ain[2] = {}, aout = 0;
  h.device->BindDigitalInputs(4, 1, 1, in);
  h.device->BindDigitalOutput(0, 1, &out);
  h.device->BindAnalogInputs(2, 1, 1, ain);
  EXPECT_EQ(h.TxValue(1) >> 16, 16767u); // until an output is bound
  h.device->BindAnalogOutput(0, 1, &aout);
  // Digital input 1 is bit 1, not bit 0: 0x0012 has bits 1 and 4 set, giving {1, 0, 0, 1}. The
  // analog values follow in bits 16 to 31 and 32 to 47.
  h.Send(1, 0x0012 | std::uint64_t{0x111} << 16 | std::uint64_t{0x222} << 32);
  h.Cycle();
  EXPECT_EQ(std::vector<int>(in, in + 4), (std::vector<int>{1, 0, 0, 1}));
  EXPECT_EQ(ain[0], 0x111);
  EXPECT_EQ(ain[1], 0x222);
  // The mask includes the low byte of the analog word, where the 16767 placeholder would leave
  // 0x7F; a result of 1 shows that the bound zero replaced it.
  EXPECT_EQ(h.TxValue(1) & 0xFFFFFF, 1u);

  char text[16] = "x";
  EXPECT_EQ(h.device->GetText("ErrorMessage", text, 0), 0);
  EXPECT_STREQ(text, "");

  EmergencyMessage m;
  m.code = 0x1000;
  h.accessor->StoreEmergency(m);
  h.Cycle(2);
  EXPECT_EQ(h.ErrorCodes(), std::vector<int>{418});
}

TEST_F(M200Test, StartupDownloadsAndStoresAChangedConfiguration) {
  h.SetObject(0x2101, 14, {0, 0});
  h.SetObject(
      0x100A, 0,
      {'0', '1', '.', '0', '2', '.', '0', '3', '.', '0', '4', ' ', 'x'});
  h.SetObject(0x2005, 6, {0x88, 0x13, 0, 0}); // 5000
  h.SetObject(0x2005, 8, {0x40, 0x1F, 0, 0}); // 8000
  h.SetObject(0x2001, 5, {0x00, 0x00});
  h.dir.Write("cfg/washer.ccr", "0x2001,  5, 2,64,00\n");
  h.device->SetConfig("configfile", "cfg/washer.ccr", {}, {});
  EXPECT_EQ(h.device->Startup(), 0);
  EXPECT_EQ(h.WritesTo(0x2101, 14), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(h.WritesTo(0x2006, 42), (std::vector<std::uint64_t>{0x2000, 0}));
  EXPECT_EQ(h.WritesTo(0x2831, 3), (std::vector<std::uint64_t>{6042}));
  EXPECT_EQ(h.WritesTo(0x1A02, 3), (std::vector<std::uint64_t>{0x20070210}));
  EXPECT_EQ(h.WritesTo(0x1802, 1), (std::vector<std::uint64_t>{0x280 + 12}));
  EXPECT_EQ(h.WritesTo(0x2001, 5), (std::vector<std::uint64_t>{0x64}));
  // "wash" in reversed byte order, then "er".
  EXPECT_EQ(h.WritesTo(0x200B, 79), (std::vector<std::uint64_t>{0x77617368}));
  EXPECT_EQ(h.WritesTo(0x200B, 80), (std::vector<std::uint64_t>{0x65720000}));
  EXPECT_EQ(h.WritesTo(0x1010, 1), (std::vector<std::uint64_t>{0x65766173}));
  EXPECT_EQ(h.device->VersionText(), "M200 01.02.03.04");
  EXPECT_EQ(h.device->RatedSpeed(), 8000);

  // The drive now holds the name: nothing is written again.
  h.SetObject(0x200B, 79, {0x68, 0x73, 0x61, 0x77});
  h.SetObject(0x200B, 80, {0, 0, 0x72, 0x65});
  h.SetObject(0x200B, 81, {0, 0, 0, 0});
  h.SetObject(0x200B, 82, {0, 0, 0, 0});
  h.SetObject(0x2005, 8, {0, 0, 0, 0}); // a rating of 0 keeps the last one
  // Cleared so that the empty checks below speak only for the second startup.
  h.accessor->writes.clear();
  EXPECT_EQ(h.device->Startup(), 0);
  EXPECT_TRUE(h.WritesTo(0x1010, 1).empty());
  EXPECT_TRUE(h.WritesTo(0x200B, 79).empty());
  EXPECT_EQ(h.device->RatedSpeed(), 8000);
}

} // namespace
