// The dual carriage board of model 12: its reorder tables, what it creates and binds, and the
// merged words as the loop's order shows them, against stand-in carriage boards that expose
// their process words; labels and trap bytes against the program's own VEK183 drivers.

#include "machine/units/dual_carriage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/device_factory.h"
#include "machine/model12_record.h"
#include "machine/plotter.h"
#include "machine_sim/recording_factory.h"
#include "platform/byte_order.h"
#include "support/temp_dir.h"

namespace {

// A carriage board that hands out the addresses of words the test sets and reads.
class StandInCarriage final : public QELdrv {
 public:
  explicit StandInCarriage(const DeviceRequest& r)
      : QELdrv(r.name, r.unit_id), address(r.address) {}
  int GetText(const char* key, std::span<char> text, int) override {
    const void* p = std::strcmp(key, "D.IN PDO Address") == 0    ? static_cast<void*>(in)
                    : std::strcmp(key, "D.OUT PDO Address") == 0 ? static_cast<void*>(out)
                    : std::strcmp(key, "ENV Status Address") == 0 ? static_cast<void*>(env)
                                                                  : nullptr;
    if (p != nullptr && text.size() >= sizeof p) std::memcpy(text.data(), &p, sizeof p);
    return 0;
  }
  void BindInput(int axis, const char* name, std::uint8_t* variable) override {
    status.push_back(std::to_string(axis) + ":" + name);
    status_vars.push_back(variable);
  }
  void SetInput(std::uint16_t w) { platform::StoreLe16(in, w); }
  std::uint16_t Output() const { return platform::LoadLe16(out); }

  std::string address;
  std::uint8_t in[2] = {};
  std::uint8_t out[2] = {};
  std::uint16_t env[2] = {};
  std::vector<std::string> status;
  std::vector<std::uint8_t*> status_vars;
};

class StandInFactory final : public DeviceFactory {
 public:
  StandInFactory() : previous_(CTRL_SetDeviceFactory(this)) {}
  ~StandInFactory() override { CTRL_SetDeviceFactory(previous_); }
  QELdrv* Create(const DeviceRequest& r) override {
    auto* board = new StandInCarriage(r);
    models.push_back(r.model);
    boards.push_back(board);
    return board;
  }
  std::vector<std::string> models;
  std::vector<StandInCarriage*> boards;  // owned by the machine object once registered

 private:
  DeviceFactory* previous_;
};

class DualCarriageTest : public ::testing::Test {
 protected:
  DualCarriageTest() {
    ModelId = 12;
    Plotter().UseUsbCan = 0;
    QELparm::Load();
  }
  ~DualCarriageTest() override {
    CTRL_ReleaseDevices();
    FieldBusManager::Instance().DeleteAccessors();
    ModelId = 0;
  }
  // One loop cycle in the loop's order, on the test thread.
  static void Cycle() {
    PLOTTER& m = Plotter();
    const int n = m.DeviceCount();
    for (int i = 0; i < n; ++i) m.GetDevice(i)->CopyInputs();
    for (int i = 0; i < n; ++i) m.GetDevice(i)->Execute();
    for (int i = 0; i < n; ++i) m.GetDevice(i)->CopyOutputs();
  }

  testing_support::TempWorkDir dir_;
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  PlxAppCore app_;
  machine_sim::RecordingFactory recording_;
};

TEST_F(DualCarriageTest, ReorderTablesFollowTheRules) {
  StandInFactory factory;
  DualCarriageBoard board("DualCarriage", 120105);
  const struct {
    std::uint16_t in, input_order, output_order;
  } checks[] = {
      {0x0001, 0x4000, 0x0800}, {0x0100, 0x0040, 0x0008}, {0x1234, 0x1C84, 0xC284},
      {0x8000, 0x0002, 0x0010}, {0x0000, 0x0000, 0x0000}, {0xFFFF, 0xFFFF, 0xFFFF},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(board.InputOrder(c.in), c.input_order);
    EXPECT_EQ(board.OutputOrder(c.in), c.output_order);
  }
  // Point by point: carriage 2's input 2k+1, 2k+2 at merged 15-2k, 16-2k; merged output p at
  // carriage 2's point out_of[p].
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(board.InputOrder(static_cast<std::uint16_t>(1u << (2 * k))), 1u << (14 - 2 * k));
    EXPECT_EQ(board.InputOrder(static_cast<std::uint16_t>(2u << (2 * k))), 1u << (15 - 2 * k));
  }
  const int out_of[17] = {0, 12, 11, 10, 9, 16, 15, 14, 13, 4, 3, 2, 1, 8, 7, 6, 5};
  for (int p = 1; p <= 16; ++p)
    EXPECT_EQ(board.OutputOrder(static_cast<std::uint16_t>(1u << (p - 1))),
              1u << (out_of[p] - 1))
        << "point " << p;
  EXPECT_EQ(board.SetConfig("Anything", 1, {}, {}), 1);
  EXPECT_FALSE(board.ValvesOverride());
  EXPECT_EQ(board.SetConfig("enablevalvesoverride", 1, {}, {}), 1);
  EXPECT_TRUE(board.ValvesOverride());
  Plotter().ClearDevices();  // the boards go with the device
}

TEST_F(DualCarriageTest, CreatesTwoBoardsAndBindsLikeOneBoard) {
  StandInFactory factory;
  CTRL_AddDualCarriage();
  PLOTTER& m = Plotter();
  Model12Record& r = Model12();
  ASSERT_EQ(factory.boards.size(), 2u);
  ASSERT_NE(r.DualCarriageDevice, nullptr);
  EXPECT_EQ(m.CarriageDevice, r.DualCarriageDevice);
  EXPECT_STREQ(m.CarriageDevice->Name(), "DualCarriage");
  EXPECT_EQ(m.CarriageDevice->UnitId(), 120105);
  ASSERT_EQ(m.DeviceCount(), 3);
  const struct {
    const char* name;
    int unit;
    const char* address;
  } want[] = {{"Carriage1", 110, "vantel_vek:1->can0:10"},
              {"Carriage2", 210, "vantel_vek:1->can1:10"}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].name);
    StandInCarriage& b = *factory.boards[i];
    EXPECT_EQ(factory.models[i], "VEK183");
    EXPECT_STREQ(b.Name(), want[i].name);
    EXPECT_EQ(b.UnitId(), want[i].unit);
    EXPECT_EQ(b.address, want[i].address);
    EXPECT_EQ(m.GetDevice(i), &b);
    EXPECT_EQ(b.status, (std::vector<std::string>{"0:Aux In", "0:Limit H"}));
    ASSERT_EQ(b.status_vars.size(), 2u);
    EXPECT_EQ(b.status_vars[0], BoundByte(r.VacuumTrapOk[i]));
    EXPECT_EQ(b.status_vars[1], BoundByte(r.DegasserTrapOk[i]));
  }
  EXPECT_EQ(m.GetDevice(2), m.CarriageDevice);
  const BindingTables::Counts c = m.CarriageDevice->Bindings().Count();
  EXPECT_EQ(c.digital_inputs, 32);
  EXPECT_EQ(c.digital_outputs, 16);
  EXPECT_EQ(c.analog_inputs, 2);
}

TEST_F(DualCarriageTest, MergedWordsLagOneCycle) {
  StandInFactory factory;
  CTRL_AddDualCarriage();
  ASSERT_EQ(factory.boards.size(), 2u);
  StandInCarriage& c1 = *factory.boards[0];
  StandInCarriage& c2 = *factory.boards[1];
  UnitsRecord& u = Units();
  PLOTTER& m = Plotter();
  const auto odd = [&] {
    std::vector<int> v;
    for (auto& b : u.CarriageInputsOdd) v.push_back(b);
    return v;
  };

  // Carriage 2's point 1 reads as merged module-2 point 15 (odd entry 16), from the cycle after.
  c2.SetInput(0x0001);
  c1.SetInput(0x0004);  // carriage 1's point 3: odd entry 2
  Cycle();
  EXPECT_EQ(odd(), std::vector<int>(16, 0)) << "one cycle late";
  Cycle();
  std::vector<int> want(16, 0);
  want[1] = 1;
  want[15] = 1;
  EXPECT_EQ(odd(), want);
  for (auto& b : u.CarriageInputsEven) EXPECT_EQ(b, 0);

  // The first valve of the block behind output 115: carriage 1's point 1, carriage 2's 12.
  u.OutputImage[115] = 1;
  Cycle();
  EXPECT_EQ(c1.Output(), 0);
  EXPECT_EQ(c2.Output(), 0);
  Cycle();
  EXPECT_EQ(c1.Output(), 0x0001);
  EXPECT_EQ(c2.Output(), 0x0800);
  u.OutputImage[115] = 0;
  u.OutputImage[99] = 1;  // merged point 5
  Cycle();
  Cycle();
  EXPECT_EQ(c1.Output(), 0x0010);
  EXPECT_EQ(c2.Output(), 0x8000);
  u.OutputImage[99] = 0;

  // Averages formed wider than 16 bits.
  const struct {
    std::uint16_t a, b, mean;
  } envs[] = {{100, 101, 100}, {65535, 65535, 65535}, {0, 65535, 32767}, {7, 0, 3}};
  for (const auto& e : envs) {
    SCOPED_TRACE(e.a);
    c1.env[0] = e.a;
    c2.env[0] = e.b;
    c1.env[1] = e.b;
    c2.env[1] = e.b;
    Cycle();
    Cycle();
    EXPECT_EQ(IoLoad(m.CarriageAnalog[0].raw), e.mean);
    EXPECT_EQ(IoLoad(m.CarriageAnalog[1].raw), e.b);
  }
}

TEST_F(DualCarriageTest, ProgramDriversLabelsAndDebugAuto) {
  recording_.real_drivers = true;
  for (const bool debug_auto : {false, true}) {
    SCOPED_TRACE(debug_auto ? "-debug_auto" : "fieldbus");
    CTRL_ReleaseDevices();
    FieldBusManager::Instance().DeleteAccessors();
    recording_.Clear();
    Model12Record& r = Model12();
    for (int i = 0; i < 2; ++i) {
      r.VacuumTrapOk[i] = 0;
      r.DegasserTrapOk[i] = 0;
    }
    app_.debugAutomation = debug_auto;
    CTRL_AddDualCarriage();
    app_.debugAutomation = false;
    for (const char* name : {"Carriage1", "Carriage2"}) {
      SCOPED_TRACE(name);
      QELdrv* board = recording_.FindDriver(name);
      ASSERT_NE(board, nullptr);
      EXPECT_NE(board->FindPoint("Vacuum trap", 0), 0u);
      EXPECT_NE(board->FindPoint("Degasser trap", 0), 0u);
      EXPECT_EQ(board->FindPoint("Aux In", 0), 0u);
      EXPECT_EQ(board->Bindings().Count().statuses + board->Bindings().Count().digital_inputs,
                debug_auto ? 0 : 2);
    }
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(r.VacuumTrapOk[i], debug_auto ? 1 : 0);
      EXPECT_EQ(r.DegasserTrapOk[i], debug_auto ? 1 : 0);
    }
    // The drivers' words are reached: a cycle before any bus data leaves everything 0.
    Cycle();
    EXPECT_EQ(IoLoad(Plotter().CarriageAnalog[0].raw), 0);
  }
  // A release frees both boards with the merged device.
  CTRL_ReleaseDevices();
  EXPECT_EQ(Model12().DualCarriageDevice, nullptr);
  EXPECT_EQ(Plotter().CarriageDevice, nullptr);
}

TEST_F(DualCarriageTest, BoardsWithoutAddressesReadZero) {
  // The recording factory's simulated boards answer no address: the device keeps words of its
  // own and says so.
  CTRL_AddDualCarriage();
  ASSERT_NE(Model12().DualCarriageDevice, nullptr);
  Units().OutputImage[115] = 1;
  Cycle();
  Cycle();
  EXPECT_EQ(Units().CarriageInputsOdd[0], 0);
  Units().OutputImage[115] = 0;
}

}  // namespace
