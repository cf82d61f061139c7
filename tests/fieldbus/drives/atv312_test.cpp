/*
 * Drives an ATV312 inverter driver through jogging, terminal control, bound inputs and outputs,
 * emergencies and start-up, without real hardware. Each test queues a status value, runs cycles
 * that deliver it and step the driver, then reads back the control word and speed reference the
 * driver put in its transmit PDO. A queued status arrives only in the next cycle, so it has to be
 * set before the cycle that should see it.
 */
#include "fieldbus/devices/atv312.h"

#include <gtest/gtest.h>

#include "inverter_harness.h"

namespace {

using drive_test::InverterHarness;

constexpr std::uint16_t kReadyOn = 0x0003;
constexpr std::uint16_t kSwitchOnDisabled = 0x0040;

class Atv312 : public ::testing::Test {
protected:
  // The device is built inside the harness because it needs the harness's manager, where the
  // factory for "ixxat_can:" addresses is registered first. The harness then owns it.
  Atv312()
      : h([](FieldBusManager &m) {
          return ATV312::Create("Winder", 4, "ixxat_can:9", m);
        }) {}
  // Receive PDO 2: status, inputs, actual speed, analog input.
  void Status(std::uint16_t etad, std::int16_t speed = 0,
              std::uint16_t inputs = 0, std::uint16_t analog = 0) {
    // The speed goes through uint16_t first: -250 must become 0xFF06, or its sign bits would
    // spread over the analog field above it.
    h.Send(1, etad | std::uint64_t{inputs} << 16 |
                  std::uint64_t{static_cast<std::uint16_t>(speed)} << 32 |
                  std::uint64_t{analog} << 48);
  }
  std::uint16_t Cw() { return static_cast<std::uint16_t>(h.TxValue(1)); }
  std::int16_t SpeedRef() {
    return static_cast<std::int16_t>(h.TxValue(1) >> 16);
  }

  InverterHarness<ATV312> h;
};

TEST_F(Atv312, JogFromSwitchOnDisabledPowersUpFollowsSpeedAndEndsAtStandstill) {
  Status(kSwitchOnDisabled);
  h.device->Jog(0, 1, 0, 1500, 0, 0);
  h.Cycle();
  EXPECT_EQ(Cw(), 6);
  Status(0x21); // ready to switch on
  h.Cycle();
  EXPECT_EQ(Cw(), 7);
  Status(0x23, 0);
  h.Cycle();
  EXPECT_EQ(Cw(), 0x0F);
  // The third Jog argument picks the direction: 0 negates the reference, 1 leaves it positive.
  EXPECT_EQ(SpeedRef(), -1500); // negative jog
  EXPECT_EQ(h.device->JogPhase(), ATV312::kWaitRelease);
  EXPECT_FALSE(h.Axis().done.IsSet());

  h.Axis().jog_speed = 1200; // the speed follows while jogging
  h.Cycle();
  EXPECT_EQ(SpeedRef(), -1200);

  h.device->Jog(0, 0, 0, 0, 0, 0);
  // At -900 the reference is already 0, but the jog may not finish until the drive itself reports
  // standstill.
  Status(0x27, -900);
  h.Cycle(3);
  EXPECT_EQ(SpeedRef(), 0);
  EXPECT_EQ(h.device->JogPhase(), ATV312::kWaitEnd); // still turning
  Status(0x27, 0);
  h.Cycle(2);
  EXPECT_TRUE(h.Axis().done.IsSet());
  EXPECT_EQ(h.device->JogPhase(), ATV312::kIdle);
  // Bit 3, enable operation, is dropped at the end: 0x0F becomes 7.
  EXPECT_EQ(Cw(), 7);
  EXPECT_FALSE(h.device->IsJogging(0));
}

TEST_F(Atv312, NewJogWhileSlowingDownResumes) {
  // The speed of 300 keeps the stopped jog in kWaitEnd, so the second Jog arrives before
  // standstill.
  Status(kReadyOn, 300);
  h.device->Jog(0, 1, 1, 800, 0, 0);
  h.Cycle();
  h.device->Jog(0, 0, 1, 0, 0, 0);
  h.Cycle();
  EXPECT_EQ(h.device->JogPhase(), ATV312::kWaitEnd);
  h.device->Jog(0, 1, 1, 900, 0, 0);
  h.Cycle();
  EXPECT_EQ(h.device->JogPhase(), ATV312::kWaitRelease);
  EXPECT_EQ(SpeedRef(), 900);
}

TEST_F(Atv312, TerminalControlKeepsBit11AndRunsNoJog) {
  h.Axis().jog_speed = 700;
  h.device->SetConfig("terminal control", 1, {}, {});
  Status(kReadyOn);
  h.device->Jog(0, 1, 1, 700, 0, 0);
  h.Cycle(5);
  EXPECT_EQ(Cw(), 0x800);
  EXPECT_EQ(SpeedRef(), 700);
  EXPECT_EQ(h.device->JogPhase(), ATV312::kIdle);
  // The option name is matched in either case. No new Jog is called: the earlier request is still
  // held and starts once terminal control ends.
  h.device->SetConfig("Terminal Control", 0, {}, {});
  h.Cycle();
  EXPECT_EQ(Cw() & 0x800, 0);
  EXPECT_EQ(h.device->JogPhase(), ATV312::kWaitRelease);
}

TEST_F(Atv312, InputsBindingsAndEmergency) {
  std::uint8_t in[6] = {}, relay[3] = {1, 0, 1};
  std::uint16_t ain = 0, aout = 0x1234;
  h.device->BindDigitalInputs(6, 1, 1, in);
  h.device->BindDigitalInput(0, 7, in); // no such input: binds nothing
  h.device->BindDigitalOutputs(3, 1, 1, relay);
  h.device->BindAnalogInput(0, 1, &ain);
  h.device->BindAnalogOutput(0, 1, &aout);
  EXPECT_EQ(h.device->Bindings().Count().digital_inputs, 6);
  // Inputs 0x0025 is binary 100101, lowest bit first in the array. Status 0x0009 sets bit 0 for
  // ready and bit 3 for fault.
  Status(0x0009, -250, 0x0025, 0x0321);
  h.Cycle();
  EXPECT_EQ(std::vector<int>(in, in + 6), (std::vector<int>{1, 0, 1, 0, 0, 1}));
  EXPECT_EQ(ain, 0x321);
  EXPECT_EQ(h.Axis().actual_velocity, -250);
  EXPECT_EQ(h.Axis().ready, 1);
  EXPECT_EQ(h.Axis().fault, 1);
  // Relays 1, 0, 1 land in bits 40 to 42, giving 5.
  EXPECT_EQ((h.TxValue(1) >> 40) & 7, 5u);
  EXPECT_EQ(h.TxValue(1) >> 48, 0x1234u);

  EmergencyMessage m;
  m.code = 0x7510;
  m.error_register = 0x81;
  h.accessor->StoreEmergency(m);
  h.Cycle(2);
  EXPECT_EQ(h.ErrorCodes(), std::vector<int>{418}); // once
  EXPECT_EQ(h.Axis().error_code, 418);
}

TEST_F(Atv312, StartupResetsDownloadsComparesConfigAndReadsVersion) {
  h.SetObject(0x2003, 3, {0x21, 0x53});
  h.SetObject(0x203C, 2, {0x32, 0x00});
  h.dir.Write("DeviceConfigs/atv.ccr", "0x203C,  2, 2,32,00\n");
  h.device->SetConfig("ConfigFile", "DeviceConfigs/atv.ccr", {}, {});
  const std::int64_t t0 = platform::MonotonicMs();
  EXPECT_EQ(h.device->Startup(), 0);
  EXPECT_GE(platform::MonotonicMs() - t0, 1000); // the reset pulse's two waits
  // Fault reset acts on a rising edge of bit 7, hence the 0 before 0x80.
  EXPECT_EQ(h.WritesTo(0x6040, 0), (std::vector<std::uint64_t>{0, 0x80, 0}));
  // A mapping entry holds index, subindex and bit length: 0x6041, 0, 16 bits.
  EXPECT_EQ(h.WritesTo(0x1A05, 1), (std::vector<std::uint64_t>{0x60410010}));
  EXPECT_EQ(h.WritesTo(0x1605, 2), (std::vector<std::uint64_t>{0x60420010}));
  EXPECT_EQ(h.WritesTo(0x1805, 1), (std::vector<std::uint64_t>{0x280 + 9}));
  EXPECT_TRUE(h.WritesTo(0x203C, 2).empty()); // unchanged in compare mode
  EXPECT_TRUE(h.WritesTo(0x2037, 5).empty());
  EXPECT_EQ(h.device->VersionText(), "ATV312 V5.3 IE21");

  // The drive now holds 0x10 where the file wants 0x32, so only this start-up writes the object,
  // followed by a 2 to 0x2037.
  h.SetObject(0x203C, 2, {0x10, 0x00});
  EXPECT_EQ(h.device->Startup(), 0);
  EXPECT_EQ(h.WritesTo(0x203C, 2), (std::vector<std::uint64_t>{0x32}));
  EXPECT_EQ(h.WritesTo(0x2037, 5), (std::vector<std::uint64_t>{2}));

  h.device->SetConfig("ConfigFile", "DeviceConfigs/missing.ccr", {}, {});
  EXPECT_EQ(h.device->Startup(), 2);
}

} // namespace
