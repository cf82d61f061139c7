/*
 * Checks the LXM32 driver around its motions: the process data laid out for a variant and its
 * options, the configuration sent at start-up, the texts and errors it reports, and the points
 * bound to a caller's variables. Options go into the harness at construction, and settings are
 * made before the start, because the start is what sends them to the drive. The tests then compare
 * the accessor's log of SDO writes with the objects held by the drive model. Once started, Cycle
 * carries values between the driver's process images and the model. Configuration files are
 * written after the harness exists, as it sets up the working folder.
 */
#include "fieldbus/devices/lxm32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "drive_harness.h"
#include "fieldbus/devices/lxm32_tables.h"
#include "platform/files.h"

namespace drive_test {
namespace {

using Model = cia402_sim::DriveModel;

bool Contains(const std::vector<int>& v, int x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// The layout is fixed by construction, so nearly everything is checked before the start; the
// version text is read afterwards.
TEST(Lxm32Construction, VariantsAndOptionsShapeTheProcessData) {
  const struct {
    const char* what;
    int variant;
    const char* options;
    bool anticipation, analog_out, iom_points;
    const char* version_prefix;
  } cases[] = {
      {"LXM32i, no options", LXM32::kLXM32i, "", false, false, false, "LXM32i PR"},
      {"LXM32M, both options", LXM32::kLXM32M, "EnableAnticipation EnableIOManalogOUT", true, true,
       true, "LXM32M PR"},
      {"LXM32A, anticipation", LXM32::kLXM32A, "xEnableAnticipationx", true, false, false,
       "LXM32A PR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HarnessOptions o;
    o.variant = c.variant;
    // An option counts wherever its word occurs in the text, as the row with xEnableAnticipationx
    // shows.
    o.options = c.options;
    DriveHarness h(o);
    LXM32& d = *h.drive;
    EXPECT_EQ(d.Anticipation(), c.anticipation);
    EXPECT_EQ(d.IomAnalogOut(), c.analog_out);
    ACC_DEV& acc = *h.accessor;
    ASSERT_EQ(acc.RxPdoCount(), 4);
    ASSERT_EQ(acc.TxPdoCount(), 4);
    EXPECT_EQ(acc.Rx(0).cob_base, 0x180);
    EXPECT_EQ(acc.Rx(3).cob_base, 0x480);
    EXPECT_EQ(acc.Tx(3).cob_base, 0x500);
    EXPECT_EQ(acc.Rx(0).flags, 0);
    EXPECT_EQ(acc.Rx(2).flags, ACC_DEV::kRxDirect);
    EXPECT_EQ(acc.supervision & ACC_DEV::kNodeGuarding, ACC_DEV::kNodeGuarding);
    // Transmit PDO 3 holds the ramps or the position registers.
    EXPECT_EQ(d.FindPoint("PosReg 1", 1) != 0, c.anticipation);
    // FindPoint returns 0 for a name the layout does not have.
    EXPECT_EQ(d.FindPoint("Deceleration", 1) != 0, !c.anticipation);
    EXPECT_EQ(d.FindPoint("A.IN:12", 2) != 0, c.iom_points);
    // The jog speed keeps its place at bit 32 of the PDO in each layout, whether ramps or position
    // registers come before it.
    const points::Address jog = points::Decode(d.FindPoint("Jog speed", 0));
    EXPECT_TRUE(jog.transmit);
    EXPECT_EQ(jog.pdo, 3);
    EXPECT_EQ(jog.offset, 32);
    EXPECT_EQ(d.Axis(0)->settings[QELaxis::kMotionTimeoutMs], 90000);
    // The limit-switch rows allow Continue, every other row Restart and Maintenance.
    const auto flags = [&](int sub) {
      // Asks the registry with this driver as the device, because the text and flags of a sub code
      // belong to the device's own table.
      return GetErrorRegistry()
          .FormatError(ErrorRegistry::DeviceKey(&d, -1, 500, sub, 0, 0, nullptr), false)
          ->flags;
    };
    EXPECT_EQ(flags(0xA302), kErrorContinue | kErrorHexSubCodes);
    EXPECT_EQ(flags(0xA320), kErrorRestart | kErrorMaintenance | kErrorHexSubCodes);
    ASSERT_TRUE(h.Start());
    EXPECT_EQ(d.VersionText().rfind(c.version_prefix, 0), 0u) << d.VersionText();
  }
}

TEST(Lxm32Startup, DownloadsMappingObjectListAndSettings) {
  HarnessOptions o;
  o.variant = LXM32::kLXM32M;
  o.options = "EnableIOManalogOUT";
  o.drive.input_functions = {23, 0, 22, 21};
  DriveHarness h(o);
  LXM32& d = *h.drive;
  QELaxis& a = h.Axis();
  a.settings[QELaxis::kPositionRefreshMs] = 3;
  // The bit above the low 16 is dropped, which leaves 4500; the drive gets a tenth of it, 450.
  a.settings[QELaxis::kCurrentLimit] = 0x10000 | 4500;  // only the low 16 bits count
  d.SetConfig("EncoderScaling", 2, 10000, 0);
  d.SetConfig("JerkLimitation", 16, 0, 0);
  d.SetConfig("IOM Inhibit Time", 7, 0, 0);
  ASSERT_TRUE(h.Start()) << h.manager.FirstError().code;

  EXPECT_EQ(d.VersionText(), "LXM32M PR1.23 V01.05.07");
  ModelAccessor& acc = *h.accessor;
  // The drive's PDOs match the process images; the LXM32M rows replace the base ones.
  EXPECT_EQ(acc.Comm(0x1A00, 1), 0x60410010u);
  EXPECT_EQ(acc.Comm(0x1A00, 3), 0x60640020u);
  EXPECT_EQ(acc.Comm(0x1A01, 0), 1u);
  EXPECT_EQ(acc.Comm(0x1A03, 0), 4u);
  EXPECT_EQ(acc.Comm(0x1A03, 2), 0x304F3510u);
  EXPECT_EQ(acc.Comm(0x1600, 1), 0x304F2410u);  // analog output 11
  EXPECT_EQ(acc.Comm(0x1603, 3), 0x60FF0020u);
  // The refresh period of 3 ms becomes 30, and the IOM inhibit time of 7 becomes 70 in the same
  // unit.
  EXPECT_EQ(acc.Comm(0x1802, 3), 30u);  // inhibit: refresh period in 100 us
  EXPECT_EQ(acc.Comm(0x1803, 3), 70u);
  // The PDO's base identifier plus the node number: 0x280 + 5, and 0x500 + 5 on the next line.
  EXPECT_EQ(acc.Comm(0x1801, 1), 0x285u);
  EXPECT_EQ(acc.Comm(0x1403, 1), 0x505u);
  EXPECT_EQ(acc.Comm(0x1403, 2), 255u);

  // The object list goes in its order, before the scaling and the limits.
  std::vector<std::pair<int, int>> order;
  // The log keeps the order of the writes, so picking out three objects still shows their order
  // among each other. Other objects may lie between them.
  for (const SdoWrite& w : acc.writes)
    if (w.index == 0x3041 || w.index == 0x300B || w.index == 0x3006)
      order.emplace_back(w.index, w.sub);
  const std::vector<std::pair<int, int>> want = {
      {0x3006, 61}, {0x3006, 3},  {0x3041, 11}, {0x3041, 12}, {0x3041, 13}, {0x3041, 14},
      {0x300B, 2},  {0x300B, 3},  {0x300B, 12}, {0x300B, 13}, {0x300B, 4},  {0x300B, 5},
      {0x300B, 14}, {0x300B, 15}, {0x300B, 18}, {0x300B, 19}, {0x300B, 20}, {0x300B, 21},
      {0x3006, 7},  {0x3006, 8},  {0x3006, 6},  {0x3006, 13}};
  EXPECT_EQ(order, want);
  EXPECT_EQ(acc.WritesTo(0x3006, 7), std::vector<std::uint64_t>{10000});
  EXPECT_EQ(acc.WritesTo(0x3006, 8), std::vector<std::uint64_t>{2});
  EXPECT_EQ(acc.WritesTo(0x3011, 12), std::vector<std::uint64_t>{450});
  // The fault reset acts on the rising edge of bit 7, so the word goes to 0 first, then to 0x80,
  // and back to 0 to be ready for the next edge.
  EXPECT_EQ(acc.WritesTo(0x6040, 0), (std::vector<std::uint64_t>{0, 0x80, 0}));
  EXPECT_EQ(d.GetText("JerkLimitation", {}, 0), 16);

  // The input functions place the switches: DI0 negative limit, DI2 positive, DI3 reference.
  h.model.SetPhysicalPosition(-3'000'000);
  h.accessor->force_all = true;
  h.Cycle(2);
  EXPECT_EQ(h.Axis().neg_limit, 1);
  EXPECT_EQ(h.Axis().home_input, 1);
  EXPECT_EQ(h.Axis().pos_limit, 0);
}

// The numerator of 0 makes the whole scaling unset: the 5000 given with it is ignored, nothing is
// written, and the drive's own 131072 is used. The jerk limit is not written either unless it was
// configured.
TEST(Lxm32Startup, ReadsWhatIsNotConfigured) {
  DriveHarness h;
  h.drive->SetConfig("EncoderScaling", 0, 5000, 0);
  ASSERT_TRUE(h.Start());
  // A scaling with a 0 is read from the drive; no current limit set writes the drive's own.
  EXPECT_TRUE(h.accessor->WritesTo(0x3006, 7).empty());
  EXPECT_EQ(h.drive->GetText("EncoderResolution", {}, 0), 131072);
  EXPECT_EQ(h.accessor->WritesTo(0x3011, 12), std::vector<std::uint64_t>{600});
  EXPECT_TRUE(h.accessor->WritesTo(0x3006, 13).empty());
  // The return value stays 0 even when a motor name is found; the name comes back through the
  // buffer.
  EXPECT_EQ(h.drive->GetText("MotorType", {}, 0), 0);
  char name[32] = {};
  h.drive->GetText("MotorType", name, 0);
  EXPECT_STREQ(name, "BMI0703P16A");
}

// Returns void because the ASSERT macros need that; a failure ends this helper only and marks the
// test as failed.
void WriteFile(const std::string& path, const std::string& text) {
  ASSERT_TRUE(platform::WriteTextFileAtomic(path, text)) << path;
}

// A line of the file holds index, sub-index, length and the bytes, lowest first: 10,27,00,00 is
// 0x2710 = 10000, and 05,00 is 5. The name of the file is kept in the drive, and the start
// compares it to decide whether to download.
TEST(Lxm32Startup, DictionaryDownloadThenWarmStartOnce) {
  HarnessOptions o;
  o.drive.command_busy_ms = 250;  // the save is polled
  DriveHarness h(o);
  platform::CreateDirectory("DeviceConfigs");
  WriteFile("DeviceConfigs/VZ3-X-01.ccr",
            "# drive X\n0x6083,  0, 4,10,27,00,00\n0x3006,  3, 2,05,00\tjerk\n");
  h.drive->SetConfig("ConfigFile", "DeviceConfigs/VZ3-X-01.ccr", 0, 0);
  automation_test::LogCapture log;

  // First start: the drive holds no name; the file goes in, the name, the save, the warm start.
  EXPECT_FALSE(h.manager.Start(nullptr));
  // The download worked, yet this start has to fail: the drive is restarting, and only a new start
  // can bring it up with the saved values.
  EXPECT_EQ(h.manager.FirstError().code, 400);
  EXPECT_EQ(h.model.Read(0x6083, 0), 10000u);
  EXPECT_EQ(h.model.Read(0x3006, 3), 5u);
  EXPECT_EQ(h.model.Saves(), 1);
  EXPECT_EQ(h.model.WarmStarts(), 1);
  EXPECT_EQ(h.accessor->WritesTo(0x3001, 29), std::vector<std::uint64_t>{0xA55A});
  EXPECT_FALSE(h.accessor->Operational());  // the bus was stopped for the restart
  EXPECT_EQ(log.Count("LXM32 send dict (VZ3-X-01!=)"), 1);

  // The restarted start finds the name and goes on.
  h.accessor->writes.clear();
  ASSERT_TRUE(h.manager.Start(nullptr)) << h.manager.FirstError().code;
  EXPECT_TRUE(h.accessor->WritesTo(0x6083, 0).empty());
  EXPECT_EQ(h.model.WarmStarts(), 1);

  // Another folder with the same file name is the same configuration.
  h.drive->SetConfig("ConfigFile", "Other/VZ3-X-01.ccr", 0, 0);
  // No file exists in the folder Other, so a start that tried to read it would fail. Only the file
  // name is compared, and the save count stays at 1.
  ASSERT_TRUE(h.manager.Start(nullptr));
  EXPECT_EQ(h.model.Saves(), 1);
}

// A failed download must never reach the warm start, and each cause has its own error.
TEST(Lxm32Startup, DictionaryDownloadFailures) {
  const struct {
    const char* what;
    const char* file;  // null: none written
    const char* text;
    bool save_never_ends;
    int error;
  } cases[] = {
      {"file missing", nullptr, "", false, 431},
      {"object the drive does not have", "DeviceConfigs/A.ccr", "0x2345,  0, 2,01,00\n", false,
       433},
      {"save never finishes", "DeviceConfigs/A.ccr", "0x6083,  0, 4,10,27,00,00\n", true, 428},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HarnessOptions o;
    if (c.save_never_ends) o.drive.command_busy_ms = 1'000'000;
    DriveHarness h(o);
    platform::CreateDirectory("DeviceConfigs");
    if (c.file) WriteFile(c.file, c.text);
    h.drive->SetConfig("ConfigFile", "DeviceConfigs/A.ccr", 0, 0);
    EXPECT_FALSE(h.manager.Start(nullptr));
    // Looks for the code among all errors, as the failing start may report others along with it.
    EXPECT_TRUE(Contains(h.ErrorCodes(), c.error));
    // The name is written only with the save, so the next start tries again.
    if (!c.save_never_ends) {
      EXPECT_EQ(h.model.Read(0x3001, 39), 0u);
    }
    EXPECT_EQ(h.model.WarmStarts(), 0);
  }
}

// The model asks for no restart after a save here, so the one warm start is due to the motor file.
// The key is matched without regard to case, so both entries name the same motor and the second is
// ignored: 20,4E is 0x4E20 = 20000, where the second file holds 30000.
TEST(Lxm32Startup, MotorFileForcesTheRestartAndTheFirstMotorEntryWins) {
  HarnessOptions o;
  o.drive.restart_after_save = false;
  DriveHarness h(o);
  platform::CreateDirectory("DeviceConfigs");
  WriteFile("DeviceConfigs/First.ccr", "0x6084,  0, 4,20,4E,00,00\n");
  WriteFile("DeviceConfigs/Second.ccr", "0x6084,  0, 4,30,75,00,00\n");
  WriteFile("DeviceConfigs/Motor.cfm", "0x6087,  0, 4,64,00,00,00\n");
  h.drive->SetConfig("ConfigFile:BMI0703P16A", "DeviceConfigs/First.ccr", 0, 0);
  h.drive->SetConfig("configfile:BMI0703P16A", "DeviceConfigs/Second.ccr", 0, 0);
  h.drive->SetConfig("MotorConfigFile", "DeviceConfigs/Motor.cfm", 0, 0);
  EXPECT_FALSE(h.manager.Start(nullptr));
  EXPECT_EQ(h.manager.FirstError().code, 400);
  EXPECT_EQ(h.drive->ConfigFile(), "DeviceConfigs/First.ccr");
  EXPECT_EQ(h.model.Read(0x6084, 0), 20000u);
  EXPECT_EQ(h.model.Read(0x6087, 0), 100u);
  EXPECT_EQ(h.accessor->WritesTo(0x3004, 16), (std::vector<std::uint64_t>{4, 3}));
  EXPECT_EQ(h.accessor->WritesTo(0x3004, 15), std::vector<std::uint64_t>{64});
  EXPECT_EQ(h.accessor->WritesTo(0x3001, 11), (std::vector<std::uint64_t>{0x4B564F52, 0x4B564F52}));
  EXPECT_EQ(h.model.WarmStarts(), 1);
}

// The keys are matched without regard to case here too.
TEST(Lxm32Texts, EncoderWarningsAndErrors) {
  DriveHarness h;
  LXM32& d = *h.drive;
  d.SetConfig("encoderscaling", 0, 131072, 0);
  EXPECT_EQ(d.GetText("EncoderRange", {}, 0), 0);  // no numerator: no range, no division
  d.SetConfig("EncoderScaling", 2, 131072, 0);
  double resolution = 0;
  char bytes[sizeof(double)] = {};
  // The value comes back twice: as an integer and, in the buffer, as the raw bytes of a double.
  // Here it is 131072 / 2 = 65536. The buffer must hold at least a double for this key.
  EXPECT_EQ(d.GetText("EncoderResolution", bytes, 0), 65536);
  std::memcpy(&resolution, bytes, sizeof resolution);
  EXPECT_DOUBLE_EQ(resolution, 65536.0);
  EXPECT_EQ(d.GetText("EncoderRange", {}, 0), 1073741823);  // (131072 * 2^31-1 / 2) / 131072
  EXPECT_EQ(d.GetText("Unknown", bytes, 0), 0);
  h.StartPowered();

  // Filled beforehand, so that an empty text proves the driver cleared the buffer.
  char text[80] = "x";
  EXPECT_EQ(d.GetText("WarningMessage", text, 0), 0);
  EXPECT_STREQ(text, "");
  // Two warning bits are set, but the call returns a single text. The axis does not count as ready
  // meanwhile.
  h.model.SetWarnings(0x410);
  h.Cycle(3);
  EXPECT_EQ(d.GetText("warningmessage", text, 0), 1);
  EXPECT_STREQ(text, "Active operating mode");
  EXPECT_EQ(h.Axis().ready, 0);

  EXPECT_EQ(d.GetText("ErrorMessage", text, 0), 0);
  h.model.InjectFault(0xA320);
  h.Cycle(3);
  EXPECT_EQ(d.GetText("ErrorMessage", text, 0), 1);
  EXPECT_STREQ(text, "EA320 Following error");
  // Takes effect on the text at once, with no cycle in between.
  d.ResetFault();
  EXPECT_EQ(d.GetText("ErrorMessage", text, 0), 0);
}

// Most codes map to 500 with the drive's code as sub code, while 0x1300 has an error of its own,
// 515. A code missing from the table, such as 0x1234, still gets a general text.
TEST(Lxm32Errors, FaultRiseRaisesTheDriveErrorOnce) {
  const struct {
    std::uint16_t code;
    int error;
    const char* text;
  } cases[] = {
      {0xA320, 500, "Following error"},
      {0x1300, 515, "STO activated while powered"},
      {0x1234, 500, "Driver error"},
      {0xA302, 500, "Positive limit switch reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    DriveHarness h;
    h.StartPowered();
    h.Errors();
    h.model.InjectFault(c.code);
    h.Cycle(10);  // the fault bit stays set: reported once
    const auto errors = h.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, c.error);
    EXPECT_EQ(errors[0].sub1, c.code);
    EXPECT_NE(errors[0].message.find(c.text), std::string::npos) << errors[0].message;
    EXPECT_EQ(h.Axis().fault, 1);
    EXPECT_EQ(h.Axis().error_word2, c.code);
    // The emergency message made the driver read the latched signals and forget it.
    EXPECT_EQ(h.accessor->LastEmergency().code, 0);
    EXPECT_GE(h.accessor->reads, 1);
  }
}

// A binding keeps the address, not the value: outputs set after the binding still reach the drive
// with the next cycles. Binding a channel that does not exist is ignored, so three digital output
// calls count as two.
TEST(Lxm32Bindings, PointsOfTheProcessImages) {
  HarnessOptions o;
  o.variant = LXM32::kLXM32M;
  o.options = "EnableIOManalogOUT";
  DriveHarness h(o);
  LXM32& d = *h.drive;
  std::uint8_t in2 = 0, in11 = 0, out2 = 0, out11 = 0, unbound = 0;
  std::uint16_t ain12 = 0, aout12 = 0;
  d.BindDigitalInput(0, 2, &in2);
  d.BindDigitalInput(0, 11, &in11);
  d.BindDigitalOutput(0, 2, &out2);
  d.BindDigitalOutput(0, 11, &out11);
  d.BindDigitalOutput(0, 9, &unbound);  // no such point: nothing bound
  d.BindAnalogInput(0, 12, &ain12);
  d.BindAnalogOutput(0, 12, &aout12);
  d.BindAnalogOutput(0, 13, &aout12);
  const BindingTables::Counts n = d.Bindings().Count();
  EXPECT_EQ(n.digital_inputs, 2);
  EXPECT_EQ(n.digital_outputs, 2);
  EXPECT_EQ(n.analog_inputs, 1);
  EXPECT_EQ(n.analog_outputs, 1);
  ASSERT_TRUE(h.Start());
  out2 = 1;
  out11 = 1;
  aout12 = 0x1234;
  h.Cycle(2);
  // Channel numbers start at 1, so output 2 is bit 1 = 0x2. On the IOM1 module they start at 10,
  // so output 11 is bit 1 there as well.
  EXPECT_EQ(h.model.Read(0x3008, 17), 0x2u);  // D.OUT:2: bit 1
  EXPECT_EQ(h.model.Read(0x304F, 55), 0x2u);  // D.OUT:11: IOM1 bit 1
  EXPECT_EQ(h.model.Read(0x304F, 46), 0x1234u);
  // Receive PDO 4: inputs, IOM1 inputs, analog inputs 11 and 12.
  h.accessor->DeliverRxPDO(3, 0x5678'0000'0002'0002ull, 0);
  h.Cycle();
  EXPECT_EQ(in2, 1);
  EXPECT_EQ(in11, 1);
  EXPECT_EQ(ain12, 0x5678);
}

}  // namespace
}  // namespace drive_test
