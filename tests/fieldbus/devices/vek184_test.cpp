/*
 * Runs a VEK184 device against a simulated CANopen node built from a hardware code and a firmware
 * version. Settings given before Start are written to the node during startup. Later calls for
 * calibration and data go to its EEPROM objects, and the tests read the node back to check them.
 * The last test takes the process data path, where bound variables are packed into output words
 * and unpacked from input words.
 */
#include "fieldbus/devices/vek184.h"

#include <gtest/gtest.h>

#include <vector>

#include "io_fixture.h"

namespace io_test {
namespace {

class Vek184Test : public IoFixture {};

TEST_F(Vek184Test, StartupVariantSettingsAndEepromBanks) {
  auto& node = Net().AddNode(110, Vek184Objects("02", "0107"));
  node.WriteValue(0x207F, 0, 0x5A);
  VEK184& d = Own(VEK184::Create("Ink", 8, Address(110).c_str(), manager_));
  EXPECT_EQ(d.accessor()->node_config[0], 7);
  d.SetConfig("AI Threshold", 2, 0, {});
  d.SetConfig("AI Threshold", 3, 77, {});
  d.SetConfig("PWM On Time", 12, {}, {});
  ASSERT_TRUE(Start()) << First().code;
  EXPECT_EQ(d.VersionText(), "VEK184-02 V0107");
  EXPECT_EQ(d.GetText("HighPrecisionSensor", {}, 0), 1);
  EXPECT_EQ(node.ReadValue(0x2011, 0x24), 12u);
  EXPECT_EQ(node.ReadValue(0x2011, 0x25), 20u);
  EXPECT_EQ(node.ReadValue(0x2011, 0x21), 77u);
  for (const auto& [index, sub] : node.SdoWrites())
    EXPECT_FALSE(index == 0x2011 && sub == 0x11) << "a zero threshold is not sent";

  EXPECT_EQ(d.SetConfig("CalibrationData", 1000, 250, {}), 1);
  // A calibration value is stored beside its bitwise complement: ~1000 (0x000003E8) is 0xFFFFFC17.
  // Reading checks the pair, so breaking one complement further down invalidates the whole record.
  EXPECT_EQ(node.ReadValue(0x2075, 2), 0xFFFFFC17u);
  EXPECT_EQ(node.ReadValue(0x2075, 11), 2u);
  int a = 0, b = 0;
  EXPECT_EQ(d.ReadCalibration(&a, &b), 1);
  EXPECT_EQ(a, 1000);
  EXPECT_EQ(b, 250);
  char text[32] = "x";
  EXPECT_EQ(d.GetText("CalibrationData", text, 0), 1) << "the pressure unit reads it at its start";
  EXPECT_STREQ(text, "1000 250");
  node.WriteValue(0x2075, 4, 0);  // complement broken: no record
  // The -7 is a marker: a failed read must leave the caller's variable as it was.
  a = b = -7;
  EXPECT_EQ(d.ReadCalibration(&a, &b), 0);
  EXPECT_EQ(a, -7);
  EXPECT_EQ(d.GetText("CalibrationData", text, 0), 0);
  EXPECT_STREQ(text, "");

  EXPECT_EQ(d.SetConfig("WriteData", 5, 3, 0x11223344), 1);
  EXPECT_EQ(node.ReadValue(0x2076, 3), 0x11223344u);
  EXPECT_EQ(d.ReadData(1, 3), 0x11223344);
  EXPECT_EQ(d.SetConfig("ForceReadEPROM", 1, {}, {}), 1);
  EXPECT_EQ(node.ReadValue(0x2076, 11), 1u);
  EXPECT_EQ(d.SetConfig("WriteData", 0, 9, 1), 0);  // no such slot
  EXPECT_EQ(d.GetText("ReadFStatus", {}, 0), 0x5A);
}

TEST_F(Vek184Test, OldFirmwareRefusesTheEepromAndUnknownHardwareIsNoVariant) {
  auto& node = Net().AddNode(111, Vek184Objects("03", "0106"));
  VEK184& d = Own(VEK184::Create("Ink", 8, Address(111).c_str(), manager_));
  ASSERT_TRUE(Start()) << First().code;
  EXPECT_EQ(d.HardwareVariant(), 0);
  EXPECT_EQ(d.GetText("HighPrecisionSensor", {}, 0), 0);
  // Startup writes are cleared first, so the empty list below shows that firmware 0106 is refused
  // before anything reaches the bus.
  node.ClearSdoWrites();
  EXPECT_EQ(d.SetConfig("CalibrationData", 1000, 250, {}), 0);
  EXPECT_TRUE(node.SdoWrites().empty());
  EXPECT_EQ(d.ReadData(0, 1), -1);
  EXPECT_EQ(d.GetText("ReadFStatus", {}, 0), -1);
  int a = 0;
  EXPECT_EQ(d.ReadCalibration(&a, &a), 0);
  char text[32] = "x";
  EXPECT_EQ(d.GetText("CalibrationData", text, 0), 0);
}

TEST_F(Vek184Test, PwmLowBytesAndValveBits) {
  auto& node = Net().AddNode(112, Vek184Objects("01", "0107"));
  VEK184& d = Own(VEK184::Create("Ink", 8, Address(112).c_str(), manager_));
  // Output 2 sends the low byte of its variable alone, 0x34 of 0x1234, while output 1 fills 16
  // bits.
  std::uint16_t pwm1 = 0x1234, setpoint = 0x0BB8;
  std::uint8_t air_pump = 1, trap = 0;
  d.BindAnalogOutput(0, 2, &pwm1);
  d.BindAnalogOutput(0, 1, &setpoint);
  d.BindDigitalOutput(0, 7, &air_pump);
  d.BindDigitalInput(0, 19, &trap);
  d.BindAnalogOutput(0, 10, &pwm1);  // no such output
  EXPECT_EQ(d.Bindings().Count().analog_outputs, 2);
  ASSERT_TRUE(Start()) << First().code;
  d.CopyOutputs();
  d.WriteOutputs();
  SendTxPDOs(&manager_);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return node.ReadValue(0x2001, 0) == 0x34; }, 5000));
  // Output 7 is bit 6 of the top byte, 0x40 << 24, joined with the 16-bit set point 0x0BB8 to
  // 0x40000BB8. Input 19 likewise is bit 18, or 0x04 << 16.
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return (node.ReadValue(0x2000, 0) & 0xFFFFFFFF) == (0x40u << 24 | 0x0BB8); }, 5000));
  node.WriteValue(0x2000, 0, 0x04u << 16);
  EXPECT_TRUE(LatchUntil(d, [&] { return trap == 1; }));
}

}  // namespace
}  // namespace io_test
