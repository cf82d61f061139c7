// The operator keypad of models 12 and 13 as its builder configures it: the commands its keys
// and the inputs acting as keys post (on the fake clock), the key states and lamps it carries,
// and the labels of the program's own driver.

#include "machine/units/keypad.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/plx_app_core.h"
#include "fieldbus/devices/vek238.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/device_factory.h"
#include "machine/model12_record.h"
#include "machine/plotter.h"
#include "machine/units/washer_unit.h"
#include "machine_sim/recording_factory.h"
#include "platform/clock.h"
#include "platform/window_messages.h"
#include "support/temp_dir.h"

namespace {

using Commands = std::vector<std::pair<int, int>>;

// Empties the main window's queue and returns its panel commands as (wparam, lparam) pairs in
// posting order. Messages of other kinds are dropped, so a call also clears leftovers between
// tests.
Commands TakeCommands() {
  Commands out;
  while (auto m = platform::MainWindowQueue().Get(0))
    if (m->message == kWmPanelCommand)
      out.emplace_back(static_cast<int>(m->wparam), static_cast<int>(m->lparam));
  return out;
}

// The program's keypad driver without a bus: its keys are the inputs that act as keys.
class BuslessKeypadFactory final : public DeviceFactory {
 public:
  // Installs itself on construction and restores the former factory on destruction, so factories
  // must be destroyed in the reverse order of their creation.
  BuslessKeypadFactory() : previous_(CTRL_SetDeviceFactory(this)) {}
  ~BuslessKeypadFactory() override { CTRL_SetDeviceFactory(previous_); }
  // Keeps the latest request for the test to inspect, then makes the real driver with a null
  // pointer where its bus access would go.
  QELdrv* Create(const DeviceRequest& r) override {
    request = r;
    return VEK238::Create(r.name, r.unit_id, nullptr, FieldBusManager::Instance());
  }
  DeviceRequest request;

 private:
  DeviceFactory* previous_;
};

// Runs the keypad as model 12 on a private clock and parameter registry. Keys are pressed by
// setting the input bytes, Cycles() drives the driver, and the posted commands come back from the
// queue.
class KeypadTest : public ::testing::Test {
 protected:
  KeypadTest() {
    ModelId = 12;
    QELparm::Load();
    TakeCommands();
  }
  // The body runs before the members are destroyed, so the devices are released while the clock,
  // registry and app still exist. A test's local factory is already gone by then.
  ~KeypadTest() override {
    CTRL_ReleaseDevices();
    FieldBusManager::Instance().DeleteAccessors();
    TakeCommands();
    ModelId = 0;
  }
  // Cycles of the keypad in the loop's order, `step_ms` of the clock apart.
  Commands Cycles(int n, int step_ms = 1) {
    // The clock moves after each Execute, so the nth one runs (n-1) steps after the first. The
    // closing CopyInputs carries the last Execute's key states out to the bound variables.
    QELdrv* k = Plotter().KeypadDevice;
    for (int i = 0; i < n; ++i) {
      k->CopyInputs();
      k->CopyCommands();
      k->Execute();
      clock_.AdvanceMs(step_ms);
    }
    k->CopyInputs();
    return TakeCommands();
  }

  testing_support::TempWorkDir dir_;
  platform::FakeClock clock_;
  // Declared after clock_, so it is destroyed first and the clock is uninstalled while it still
  // exists; the registry pair below follows the same order.
  platform::ScopedClock use_clock_{clock_};
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  PlxAppCore app_;
};

TEST_F(KeypadTest, InputsActingAsKeysPostTheirCommands) {
  BuslessKeypadFactory factory;
  CTRL_AddKeypad();
  ASSERT_NE(Plotter().KeypadDevice, nullptr);
  EXPECT_STREQ(factory.request.model, "VEK238");
  EXPECT_STREQ(factory.request.name, "Keypad");
  EXPECT_EQ(factory.request.unit_id, 202);
  EXPECT_STREQ(factory.request.address, "vantel_vek:1->can1:2");
  EXPECT_EQ(Plotter().DeviceCount(), 1);

  UnitsRecord& u = Units();
  Model12Record& r = Model12();
  // The belt key is told apart by time. Ten cycles of 100 ms stay below 1.5 s and give 103 on
  // release; seventeen reach 1.6 s and give 104 while still held, then nothing on release. The
  // speed keys post 16 with 1 on press and 0 on release, and the key state tells which of them it
  // was. The two panel widgets change only key states.
  const struct {
    const char* what;
    std::uint8_t* input;
    int hold_cycles, step_ms;
    Commands while_held, on_release;
    std::function<bool()> state_while_held;
  } cases[] = {
      {"belt move short", &WasherIo().belt_move, 10, 100, {}, {{103, 1}}, nullptr},
      {"belt move held 1.5 s", &WasherIo().belt_move, 17, 100, {{104, 1}}, {}, nullptr},
      {"fold board pause", BoundByte(u.StatusImage[184]), 3, 1, {{9, 1}}, {}, nullptr},
      {"washer belt speed more", &WasherIo().belt_speed_more, 3, 1, {{16, 1}}, {{16, 0}},
       [&] { return u.StatusImage[187] == 1 && u.StatusImage[186] == 0; }},
      {"washer belt speed less", &WasherIo().belt_speed_less, 3, 1, {{16, 1}}, {{16, 0}},
       [&] { return u.StatusImage[186] == 1 && u.StatusImage[187] == 0; }},
      {"panel widget 14", BoundByte(r.PanelMovingRollFwd), 3, 1, {}, {},
       [&] { return r.MovingRollFwdKey == 1 && r.MovingRollRevKey == 0; }},
      {"panel widget 15", BoundByte(r.PanelMovingRollRev), 3, 1, {}, {},
       [&] { return r.MovingRollRevKey == 1 && r.MovingRollFwdKey == 0; }},
  };
  // The cases share one keypad, so each must end with its input released or it would disturb the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IoStore(*c.input, std::uint8_t{1});
    EXPECT_EQ(Cycles(c.hold_cycles, c.step_ms), c.while_held);
    if (c.state_while_held) {
      EXPECT_TRUE(c.state_while_held());
    }
    IoStore(*c.input, std::uint8_t{0});
    EXPECT_EQ(Cycles(3), c.on_release);
    // The sum covers all four key states of the table, so one left on after release shows up
    // whichever case caused it.
    EXPECT_EQ(u.StatusImage[186] + u.StatusImage[187] + r.MovingRollFwdKey + r.MovingRollRevKey,
              0);
  }

  // Lamps 1, 2 and 10 from the media-feed lamp, the moving roll's and the pressure roll's.
  auto* keypad = dynamic_cast<VEK238*>(Plotter().KeypadDevice);
  ASSERT_NE(keypad, nullptr);
  u.OutputImage[79] = 3;
  r.MovingRollModeLamp = 2;
  r.PressureRollLamp = 1;
  Cycles(1);
  // Each lamp takes two bits, lamp n starting at bit 2(n-1): lamp 1 at bit 0, lamp 2 at bit 2,
  // lamp 10 at bit 18. The values 3, 2 and 1 give 3 + 8 + 262144.
  EXPECT_EQ(keypad->LedWord(), 3u | 2u << 2 | 1u << 18);
  u.OutputImage[79] = 0;
  r.MovingRollModeLamp = 0;
  r.PressureRollLamp = 0;
  Cycles(1);
  EXPECT_EQ(keypad->LedWord(), 0u);
}

TEST_F(KeypadTest, ProgramDriverCarriesTheLabels) {
  machine_sim::RecordingFactory factory;
  // Must be set before CTRL_AddKeypad, which asks the factory for the driver at once.
  factory.real_drivers = true;
  CTRL_AddKeypad();
  QELdrv* k = factory.FindDriver("Keypad");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(Plotter().KeypadDevice, k);
  EXPECT_NE(dynamic_cast<VEK238*>(k), nullptr);
  // FindPoint gives 0 for an unknown name, so a nonzero result proves that the label was
  // registered.
  for (const char* label :
       {"Media feed", "Pause", "Belt speed less", "Belt speed more", "Moving roll rev",
        "Moving roll fwd", "Moving roll pendulum", "Moving roll auto", "Pressure roll",
        "Unwinder Rev", "Unwinder Fwd", "Unwinder Jog Rev", "Unwinder Jog Fwd", "Unwinder Feed",
        "EL Jog Rev", "EL Jog Fwd", "EL CenteringAutoEn"})
    EXPECT_NE(k->FindPoint(label, 0), 0u) << label;
  // Keys without a configuration keep their names.
  for (const char* name : {"Button:1.2", "Button:7.1", "Button:7.2", "Button:12.2"})
    EXPECT_NE(k->FindPoint(name, 0), 0u) << name;
  // A configured key is found by its label only; the label replaces the default name instead of
  // adding to it.
  EXPECT_EQ(k->FindPoint("Button:1.1", 0), 0u);
  // Fourteen key states and three lamps.
  EXPECT_EQ(k->Bindings().Count().statuses, 14);
  // Lower than the number of labels above, since a label alone does not make a binding.
  EXPECT_EQ(k->Bindings().Count().commands, 3);
}

}  // namespace
