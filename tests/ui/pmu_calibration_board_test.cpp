// The pressure unit's calibration from the ink supply page against the real ink-supply board
// driver on a simulated CANopen node: a board whose firmware keeps the point stores it in its
// EEPROM and the pressure unit's next start reads it back from there; an older firmware refuses
// it and the point comes back from the parameters; a board with the high-precision sensor offers
// no calibration.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "canopen_sim/io_boards.h"
#include "canopen_sim/sim_network.h"
#include "fieldbus/canopen/xat_binding.h"
#include "fieldbus/devices/vek184.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/plotter.h"
#include "machine/pmu.h"
#include "platform/canopen/master.h"
#include "platform/can_bus.h"
#include "print/print_path.h"
#include "support/panel_driver.h"
#include "support/set_parm.h"
#include "ui/ink_supply_page.h"
#include "ui/pmu_calibration.h"

namespace {

using testing_support::PanelDriver;
using testing_support::PanelDriverOptions;
using testing_support::SetParm;
using P = UI_PAGE_InkSupplyParms3;

constexpr int kNode = 9;

// Each test first calls Board to bring up the simulated node, then either Calibrate or the page
// itself, then NextPmuStart to see which source the point comes back from. The machine state is
// global, so later tests depend on what the destructor clears.
class PmuBoardCalibrationTest : public ::testing::Test {
 protected:
  PmuBoardCalibrationTest() : d(Options()) {
    // The test's name makes the bus name differ from test to test, so each has a bus of its own.
    bus_name_ = std::string("pmu-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    platform::canopen::SetVirtualBoard({bus_name_, true, 0});
    net_ = std::make_unique<canopen_sim::SimNetwork>(platform::CanBusNamed(bus_name_));
    InstallXatBinding(XatBindingV5(), manager_);
    Ctrl().InkSupplyReady = 1;
    Ctrl().CommonInkSupply = 1;
    Ctrl().InkChannelMode = 2;
    Ctrl().InkSupplyHardwareType = 9;
    Heads().ink_rows = 4;
    SetParm("HeadsLayout.NumberOfColors", 4);
    SetParm("InkSupply.Cleaning.CappingType", 2);
    SetParm("InkSupply.Color1.TargetMeniscus", 30);
    SetParm("InkSupply.PMU.Calib_InputMbarValue", 0);
    SetParm("InkSupply.PMU.Calib_ReadRawValue", 0);
    Plotter().InkSupply.meniscus.gain = 25.0;
    Plotter().InkSupply.meniscus.offset = -25000.0;
    Pmu().CalibrationSource = 0;
    CTRL_ResetPmuTask();
  }
  // The order matters: the machine's plain pointer to the board goes first, the bus is stopped
  // before the board is freed, and the simulated network stays until the driver and the accessors
  // are gone.
  ~PmuBoardCalibrationTest() override {
    Plotter().InkSupplyDevice = nullptr;
    StopFieldBus(&manager_);
    board_.reset();
    manager_.DeleteAccessors();
    net_.reset();
    platform::canopen::SetVirtualBoard({});
    automation_test::TakePostedErrors();
    CTRL_ResetPmuTask();
    Pmu().CalibrationSource = 0;
    Pmu().Version = 0;
    Pmu().StatusText = "";
    Pmu().ManualHold = 0;
    Ctrl().InkSupplyReady = 0;
    Ctrl().CommonInkSupply = 0;
    Ctrl().InkChannelMode = 0;
    Ctrl().InkSupplyHardwareType = 0;
    Heads().ink_rows = 0;
    SetParm("InkSupply.Cleaning.CappingType", 0);
    for (int c = 1; c <= 161; ++c) CTRL_SetOutput(c, 0);
  }
  // Static because the initializer list calls it while the fixture is still being built.
  static PanelDriverOptions Options() {
    PanelDriverOptions o;
    o.model = 12;
    return o;
  }
  static double Get(const char* name) { return QELparm::Find(name)->Value(); }
  // The board with its hardware variant ("01" CKD sensor, "02" high-precision) and firmware.
  canopen_sim::SimNode& Board(const char* hardware, const char* firmware) {
    canopen_sim::SimNode& node = net_->AddNode(kNode, canopen_sim::Vek184Objects(hardware, firmware));
    // The board is created with the manager before the bus starts; board_ owns it, and Plotter
    // only borrows the pointer.
    board_.reset(VEK184::Create("PMU+ISS", kNode, ("ixxat_can:" + std::to_string(kNode)).c_str(),
                                manager_));
    // The calibration's waits leap the fake clock by half a second, past any guarding time;
    // the board's supervision is not what these tests are about.
    board_->accessor()->supervision &= static_cast<std::uint8_t>(~ACC_DEV::kNodeGuarding);
    // EXPECT and not ASSERT, as a fatal assertion needs a function that returns nothing.
    EXPECT_TRUE(StartFieldBus(&manager_, nullptr)) << manager_.FirstError().code;
    Plotter().InkSupplyDevice = board_.get();
    return node;
  }
  // The calibration with the sensor at `raw` under the vacuum; the atmosphere reads `zero`.
  void Calibrate(int raw, int zero, const std::string& typed) {
    // The vacuum reading is set up front and the observer swaps in the atmosphere reading when the
    // calibration announces that step, so one run sees both, for example 1400 and then 1000.
    Plotter().InkSupply.meniscus.SetRaw(static_cast<std::int16_t>(raw));
    // Kept in a static member because the observer captures nothing and still has to read it.
    zero_raw_ = zero;
    SetPmuCalibrationObserver([](std::int64_t, const char* text) {
      if (std::string(text) == "PMU Calibration: atmospheric pressure")
        Plotter().InkSupply.meniscus.SetRaw(static_cast<std::int16_t>(zero_raw_));
    });
    ASSERT_TRUE(d.panel().ShowPage("InkSupplyParms3"));
    d.Pump();
    d.Tick();
    // The answer is queued before the press because the calibration asks for the number while Hold
    // is still running; ScriptDone then confirms that it was used.
    d.AnswerKeyboard(typed);
    ASSERT_TRUE(d.Hold(P::ID_PMU_CALIBRATION, 3100));
    SetPmuCalibrationObserver(nullptr);
    EXPECT_TRUE(d.ScriptDone());
  }
  // The pressure unit's next start: its configuration, up to where it reads the point.
  void NextPmuStart() {
    CTRL_ResetPmuTask();
    // Clearing the point first means that a value found afterwards can only have been read back
    // from the board or the parameters.
    Pmu().CalibrationSource = 0;
    Pmu().CalibrationRaw = 0;
    Pmu().CalibrationMbar = 0;
    d.app().SetMachineState(3);
    Pmu().Status = kPmuConfig;
    // Stops as soon as the task leaves its configuration state, and gives up after five steps so
    // that a stuck task fails the test instead of hanging it.
    for (int i = 0; i < 5 && Pmu().Status == kPmuConfig; ++i) CTRL_PmuPressureTask(nullptr);
    EXPECT_EQ(Pmu().Status, kPmuInit);
    d.app().SetMachineState(0);
  }

  // Declared first, so it is destroyed after the board, the manager and the network.
  PanelDriver d;
  std::string bus_name_;
  std::unique_ptr<canopen_sim::SimNetwork> net_;
  FieldBusManager manager_;
  std::unique_ptr<VEK184> board_;
  static inline int zero_raw_ = 0;
};

TEST_F(PmuBoardCalibrationTest, TheBoardKeepsThePointAndTheNextStartReadsItBack) {
  canopen_sim::SimNode& node = Board("01", "0107");
  Calibrate(1400, 1000, "70");
  d.Tick();
  EXPECT_TRUE(d.Widget(P::ID_PMU_CALIBRATION)->enabled) << "the board's own sensor is calibrated";
  EXPECT_EQ(d.Widget(1259)->text, "CKD fb");
  EXPECT_EQ(d.Widget(1262)->text, "SMC analog");
  // 2 stands for a point kept by the board and 1 for one kept in the parameters; 0 means that
  // there is none.
  EXPECT_EQ(Pmu().CalibrationSource.Load(), 2);
  EXPECT_EQ(node.ReadValue(0x2075, 1), 1400u);
  // The second entry is the bitwise complement of the raw value: 1400 is 0x578, so 0xFFFFFA87 is
  // expected.
  EXPECT_EQ(node.ReadValue(0x2075, 2), ~1400u);
  EXPECT_EQ(node.ReadValue(0x2075, 3), 70u);
  EXPECT_EQ(node.ReadValue(0x2075, 11), 2u) << "the board told to write its EEPROM";
  EXPECT_EQ(Get("InkSupply.PMU.Calib_InputMbarValue"), 0) << "the parameters stay untouched";
  // 400 is the raw span from 1000 to 1400, and 7000 is a hundred times the 70 typed in, which
  // gives 17.5.
  EXPECT_DOUBLE_EQ(Plotter().InkSupply.meniscus.gain.Load(), 7000.0 / 400.0);

  automation_test::LogCapture log;
  NextPmuStart();
  EXPECT_EQ(Pmu().Version.Load(), 1);
  EXPECT_EQ(Pmu().CalibrationSource.Load(), 2) << "read back from the board";
  EXPECT_EQ(Pmu().CalibrationRaw.Load(), 1400);
  EXPECT_EQ(Pmu().CalibrationMbar.Load(), 70);
  EXPECT_EQ(log.Count("PMU calibration: DataSource=EEPROM InputMbarValue=70, ReadRawValue=1400"), 1);
}

TEST_F(PmuBoardCalibrationTest, AnOlderFirmwareRefusesAndTheParametersBringThePointBack) {
  canopen_sim::SimNode& node = Board("01", "0105");
  // Writes made while the bus started are forgotten, so the loop below judges the calibration
  // alone.
  node.ClearSdoWrites();
  Calibrate(9000, 1000, "150");
  EXPECT_EQ(Pmu().CalibrationSource.Load(), 1);
  for (const auto& [index, sub] : node.SdoWrites()) EXPECT_NE(index, 0x2075) << sub;
  EXPECT_EQ(Get("InkSupply.PMU.Calib_InputMbarValue"), 150) << "beyond its range, as entered";
  EXPECT_EQ(Get("InkSupply.PMU.Calib_ReadRawValue"), 9000);

  automation_test::LogCapture log;
  NextPmuStart();
  EXPECT_EQ(Pmu().CalibrationSource.Load(), 1);
  EXPECT_EQ(Pmu().CalibrationRaw.Load(), 9000);
  EXPECT_EQ(log.Count("PMU calibration: DataSource=PARAMETERS InputMbarValue=150, ReadRawValue=9000"),
            1);
}

TEST_F(PmuBoardCalibrationTest, TheHighPrecisionSensorHasNoCalibration) {
  Board("02", "0107");
  ASSERT_TRUE(d.panel().ShowPage("InkSupplyParms3"));
  d.Pump();
  d.Tick();
  ASSERT_TRUE(d.Widget(P::ID_PMU_CALIBRATION));
  EXPECT_FALSE(d.Widget(P::ID_PMU_CALIBRATION)->enabled);
  EXPECT_EQ(d.Widget(P::ID_PMU_CALIBRATION)->value, 1) << "lit";
  EXPECT_EQ(d.Widget(1259)->text, "HPS fb");
  EXPECT_EQ(d.Widget(1262)->text, "SMC2 analog");

  automation_test::LogCapture log;
  NextPmuStart();
  EXPECT_EQ(Pmu().Version.Load(), 2);
  // With this sensor the start takes no point from either place, and the source stays at the 0 set
  // before it.
  EXPECT_EQ(Pmu().CalibrationSource.Load(), 0);
  EXPECT_EQ(log.Count("PMU version 2 (HPS)"), 1);
}

}  // namespace
