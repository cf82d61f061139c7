// Model 8: its builder against a recording factory (devices, addresses, files, axis settings,
// bindings and labels, callbacks), its front buttons, and its roll control stepped cycle by cycle
// on a fake clock with simulated inverters stepped by hand.

#include "machine/model8_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "error_filters.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/points.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "loop_settings.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/ctrl_units.h"
#include "machine/machine_tasks.h"
#include "machine/model10_builder.h"
#include "machine/wiper_task.h"
#include "machine_sim/recording_factory.h"
#include "platform/clock.h"
#include "platform/window_messages.h"
#include "print/print_path.h"
#include "support/temp_dir.h"

namespace {

using machine_sim::Binding;
using machine_sim::RecordingFactory;
using machine_sim::SimBoard;
using Pairs = std::vector<std::pair<int, int>>;

// Base fixture for the Model 8 tests. It keeps a private parameter registry, a temporary work
// directory, an error filter and a recording factory, and it puts the process-wide records it
// touches (model id, control words, job state, message queue) back to idle values when it ends,
// because the next test in the same process reads the same globals.
class Model8Test : public ::testing::Test {
 protected:
  Model8Test() {
    ModelId = 8;
    // Each parameter gets the wide range -1e9 to 1e9, so the values the tests set later are not
    // limited by the bounds. Set() can reach just the names listed here.
    for (const auto& [name, value] :
         std::vector<std::pair<const char*, double>>{{"HeadsLayout.NumberOfColors", 4},
                                                     {"InkSupply.NumberOftanks", 4},
                                                     {"Options.EnableStaticBars", 0},
                                                     {"Devices.Enable.PMU_ISS_VEK184", 1},
                                                     {"Devices.Enable.Carriage_VEK183", 1},
                                                     {"Devices.Enable.Xaxis", 1},
                                                     {"Devices.Enable.Yaxis", 1},
                                                     {"Devices.Enable.Unwinder", 1},
                                                     {"Devices.Enable.Winder", 1},
                                                     {"Motion.Belt.VZ3MotorLocation", 0},
                                                     {"Motion.Belt.MaxSpeedRange", 1234},
                                                     {"Motion.Belt.EncoderResolution", 2540},
                                                     {"Options.EnableDryer", 1},
                                                     {"NVram.UnwinderRollDirection", 0},
                                                     {"NVram.WinderRollDirection", 0}})
      parms_.push_back(std::make_unique<QELparm>(name, -1e9, value, 1e9,
                                                 static_cast<double*>(nullptr), 0, "%.0lf"));
    QELparm::Load();
    GetErrorRegistry().SetApplicationFilter(&errors_);
    // Starts at 0 so that the 1 expected after a build has to come from the builder.
    Plotter().UseUsbCan = 0;
    Drain();
  }
  // The body runs before the members are destroyed, so the devices go while the factory, the
  // parameters and the registry still exist, and the error filter is taken out of the global
  // registry before errors_ itself disappears.
  ~Model8Test() override {
    CTRL_ReleaseDevices();
    FieldBusManager::Instance().DeleteAccessors();
    GetErrorRegistry().RemoveFilter(&errors_);
    Ctrl().RemoteMode = 0;
    Ctrl().StatusWord = 0;
    JobState = kJobIdle;
    CurrentJob().paused = 0;  // the roll control's local mode pauses the job
    CTRL_ResetModel8Rolls();
    Drain();
    ModelId = 0;
  }
  // The result of Find is used without a check, so the name must be one of the parameters created
  // in the constructor.
  static void Set(const char* name, double value) { QELparm::Find(name)->Set(value, false); }
  // Empties the main window queue and returns the panel commands as (wparam, lparam) pairs in
  // posting order. Messages of other kinds are taken out and dropped, so two calls in a row give
  // an empty second result.
  static std::vector<std::pair<int, int>> Drain() {
    std::vector<std::pair<int, int>> commands;
    while (auto msg = platform::MainWindowQueue().Get(0))
      if (msg->message == kWmPanelCommand)
        commands.emplace_back(static_cast<int>(msg->wparam), static_cast<int>(msg->lparam));
    return commands;
  }
  // Old devices are released and the factory's records cleared before the builder runs, so a test
  // that builds several times sees the devices and callbacks of the latest build alone. The
  // command line must be set first, since the builder runs under it.
  void Build(const char* command_line = "Plexafw64 -vz3") {
    app_.SetCommandLine(command_line);
    CTRL_ReleaseDevices();
    factory_.Clear();
    ASSERT_TRUE(CTRL_BuildModel8Machine(Plotter()));
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& c : factory_.Created()) names.push_back(c.name);
    return names;
  }
  // Keeps the three callbacks that belong to the model, in registration order, and leaves out
  // those of the units, so a case can compare the whole list without knowing what the PMU or
  // carriage register.
  std::vector<std::string> OwnCallbacks() const {
    std::vector<std::string> own;
    for (const std::string& c : factory_.Callbacks())
      if (c == "CTRL_WiperCycleTask" || c == "CTRL_Model8DryerTask" || c == "CTRL_Model8RollTask")
        own.push_back(c);
    return own;
  }

  machine_testing::KeptLoopSettings loop_settings_;
  testing_support::TempWorkDir dir_;
  // Declaration order matters from here to parms_: members are destroyed in reverse, so the
  // parameters go first, then the scope that makes this registry the current one, then the
  // registry. With no saver thread, nothing runs beside the test.
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  std::vector<std::unique_ptr<QELparm>> parms_;
  PlxAppCore app_;
  machine_testing::RecordingFilter errors_;
  RecordingFactory factory_;
};

// The name a point of the board had before the builder gave it its label ("" when no point
// carries the label): the point tables of two boards of one model list their points alike.
std::string PointLabelled(SimBoard* board, const char* label) {
  // The unlabelled twin is an ATV312, so the lookup fits the two inverters and not the axis
  // drives. Both tables are walked with one index until a kind of 0 ends either of them, and the
  // first point with the label wins. Example: "Vacuum plate" found at index i of the built table
  // returns the twin's name at i, "Relay:2".
  SimBoard fresh({"ATV312", "fresh", 99, "ixxat_can:99", ""}, FieldBusManager::Instance());
  int rows = 0, width = 0;
  const ACC_POINT* built = board->GetPointTable(&rows, &width);
  const ACC_POINT* plain = fresh.GetPointTable(&rows, &width);
  if (built == nullptr || plain == nullptr) return "";
  for (int i = 0; built[i].kind != 0 && plain[i].kind != 0; ++i)
    if (built[i].name != nullptr && std::strcmp(built[i].name, label) == 0)
      return plain[i].name != nullptr ? plain[i].name : "";
  return "";
}

TEST_F(Model8Test, BuildsItsDevicesOnTheUsbCanWithOrWithoutTheOption) {
  for (const char* line : {"Plexafw64 -vz3", "Plexafw64 -vz3 -usb2can"}) {
    SCOPED_TRACE(line);
    // Cleared before each build, so the two values of 1 checked below are written by the builder
    // and not left from the pass before.
    Model10().safety_line_status = 0;
    Model10().safety_operational = 0;
    Build(line);
    EXPECT_EQ(Plotter().UseUsbCan, 1);
    // No safety controller: the safety line closed and operational.
    EXPECT_EQ(Model10().safety_line_status, 1);
    EXPECT_EQ(Model10().safety_operational, 1);
    // One row per device in the order of creation. The number in the address repeats the unit id,
    // and the two servo axes alone carry an option.
    const struct {
      const char *model, *name;
      int unit;
      const char *address, *options;
    } want[] = {{"VEK184", "PMU+ISS", 9, "ixxat_can:9", ""},
                {"VEK183", "Carriage", 10, "ixxat_can:10", ""},
                {"LXM32i", "Xaxis", 11, "ixxat_can:11", "EnableAnticipation"},
                {"LXM32i", "Yaxis", 12, "ixxat_can:12", "EnableAnticipation"},
                {"ATV312", "Unwinder", 14, "ixxat_can:14", ""},
                {"ATV312", "Winder+Wiper", 15, "ixxat_can:15", ""}};
    const auto created = factory_.Created();
    // Stops the test on a wrong count, because the loop below indexes want by the number of
    // created devices and would run past its end if there were more.
    ASSERT_EQ(created.size(), std::size(want));
    for (std::size_t i = 0; i < created.size(); ++i) {
      SCOPED_TRACE(want[i].name);
      EXPECT_EQ(created[i].model, want[i].model);
      EXPECT_EQ(created[i].name, want[i].name);
      EXPECT_EQ(created[i].unit_id, want[i].unit);
      EXPECT_EQ(created[i].address, want[i].address);
      EXPECT_EQ(created[i].options, want[i].options);
    }
    PLOTTER& m = Plotter();
    EXPECT_EQ(m.XAxisDevice, factory_.Find("Xaxis"));
    EXPECT_EQ(m.YAxisDevice, factory_.Find("Yaxis"));
    EXPECT_EQ(m.UnwinderDevice, factory_.Find("Unwinder"));
    EXPECT_EQ(m.WinderDevice, factory_.Find("Winder+Wiper"));
    EXPECT_EQ(m.WiperDevice, m.WinderDevice) << "one inverter used twice";
    // The winder and the wiper slot each count as one user of the same board, so releasing it
    // takes one release per slot.
    EXPECT_EQ(m.WinderDevice->Users(), 2);
    EXPECT_EQ(m.CarriageAcceleration, 20000);
    EXPECT_EQ(m.CarriageDeceleration, 20000);
    // The model's own callbacks after the units' (the PMU's first), in this order.
    const auto callbacks = factory_.Callbacks();
    // Guards the end() - 3 below, which would be undefined on a shorter list.
    ASSERT_GE(callbacks.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(callbacks.end() - 3, callbacks.end()),
              (std::vector<std::string>{"CTRL_WiperCycleTask", "CTRL_Model8DryerTask",
                                        "CTRL_Model8RollTask"}));
    EXPECT_EQ(callbacks.front(), "CTRL_PmuPressureTask");
  }
  // Released: the shared inverter once per slot, so exactly once as a device (the sanitizer
  // would see a second delete).
  CTRL_ReleaseDevices();
  // The fixture's destructor releases a second time, so a release with the slots already empty has
  // to work too.
  EXPECT_EQ(Plotter().WinderDevice, nullptr);
  EXPECT_EQ(Plotter().WiperDevice, nullptr);
}

// Switches off one device at a time. The roll task needs both the unwinder and the winder, the
// wiper task needs the shared winder inverter, and the dryer task is registered in each case, even
// without the unwinder. Removing the X axis or the PMU changes no callback of the model.
TEST_F(Model8Test, EnableParametersLeaveTheirSlotsEmpty) {
  const struct {
    const char* disabled;
    std::vector<std::string> devices;
    std::vector<std::string> callbacks;
  } cases[] = {
      {"Devices.Enable.Winder",
       {"PMU+ISS", "Carriage", "Xaxis", "Yaxis", "Unwinder"},
       {"CTRL_Model8DryerTask"}},
      {"Devices.Enable.Unwinder",
       {"PMU+ISS", "Carriage", "Xaxis", "Yaxis", "Winder+Wiper"},
       {"CTRL_WiperCycleTask", "CTRL_Model8DryerTask"}},
      {"Devices.Enable.Xaxis",
       {"PMU+ISS", "Carriage", "Yaxis", "Unwinder", "Winder+Wiper"},
       {"CTRL_WiperCycleTask", "CTRL_Model8DryerTask", "CTRL_Model8RollTask"}},
      {"Devices.Enable.PMU_ISS_VEK184",
       {"Carriage", "Xaxis", "Yaxis", "Unwinder", "Winder+Wiper"},
       {"CTRL_WiperCycleTask", "CTRL_Model8DryerTask", "CTRL_Model8RollTask"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disabled);
    // The parameter is off just for the build and back at 1 right after it, so the next case again
    // lacks a single device. The checks below read what the build left behind and do not depend on
    // the parameter.
    Set(c.disabled, 0);
    Build();
    Set(c.disabled, 1);
    EXPECT_EQ(Names(), c.devices);
    EXPECT_EQ(OwnCallbacks(), c.callbacks);
    PLOTTER& m = Plotter();
    if (std::strcmp(c.disabled, "Devices.Enable.Winder") == 0) {
      EXPECT_EQ(m.WiperDevice, nullptr);
      EXPECT_EQ(m.WinderDevice, nullptr);
    }
    if (std::strcmp(c.disabled, "Devices.Enable.Xaxis") == 0) {
      EXPECT_EQ(m.XAxisDevice, nullptr);
    }
  }
}

TEST_F(Model8Test, DriveFilesScalingAndAxisSettings) {
  // The motor location selects the Y drive's file: 0 gives VZ3-YL-01 and 2 gives VZ3-YR-01.
  // Everything else checked here must be the same for both.
  for (double location : {0.0, 2.0}) {
    SCOPED_TRACE(location);
    Set("Motion.Belt.VZ3MotorLocation", location);
    Build();
    SimBoard* x = factory_.Find("Xaxis");
    SimBoard* y = factory_.Find("Yaxis");
    // Returns the first configuration call with the key, or nullptr when the builder made none,
    // which is how the missing absolute-positioning entry of X is proved. The result points to one
    // static copy that the next successful call overwrites, so use it before looking up another
    // key.
    const auto config = [](SimBoard* b, const char* key) -> const machine_sim::ConfigCall* {
      static machine_sim::ConfigCall found;
      for (const auto& c : b->Configs())
        if (c.key == key) return &(found = c);
      return nullptr;
    };
    ASSERT_NE(config(x, "ConfigFile"), nullptr);
    EXPECT_EQ(config(x, "ConfigFile")->text, "DeviceConfigs/VZ3-X-01.ccr");
    EXPECT_EQ(config(y, "ConfigFile")->text,
              location == 0 ? "DeviceConfigs/VZ3-YL-01.ccr" : "DeviceConfigs/VZ3-YR-01.ccr");
    EXPECT_EQ(config(x, "EncoderScaling")->a, 1000);
    EXPECT_EQ(config(x, "EncoderScaling")->b, 8078740);
    EXPECT_EQ(config(y, "EncoderScaling")->a, 1);
    EXPECT_EQ(config(y, "EncoderScaling")->b, 32768);
    EXPECT_EQ(config(x, "AllowAbsolutePositioningWithoutHome"), nullptr);
    EXPECT_NE(config(y, "AllowAbsolutePositioningWithoutHome"), nullptr);
    EXPECT_EQ(config(factory_.Find("Unwinder"), "ConfigFile")->text, "DeviceConfigs/VZ3-U-02.ccr");
    EXPECT_EQ(config(factory_.Find("Winder+Wiper"), "ConfigFile")->text,
              "DeviceConfigs/VZ3-W+Wp-01.ccr");
    const QELaxis& xa = *x->Axis(0);
    const QELaxis& ya = *y->Axis(0);
    // Read together with want below, row by row. The four homing rows check X alone: their Y
    // column is a literal 0 on both sides. The last row masks bit 0 out of the options word, so
    // other option bits do not disturb it.
    const struct {
      const char* what;
      int x, y;
    } fields[] = {
        {"home low", xa.home_params[0], 0},
        {"home high", xa.home_params[1], 0},
        {"home acc", xa.homing_acc, 0},
        {"home dec", xa.homing_dec, 0},
        {"jog acc", xa.jog_acc, ya.jog_acc},
        {"jog dec", xa.jog_dec, ya.jog_dec},
        {"move acc", xa.move_acc, ya.move_acc},
        {"move dec", xa.move_dec, ya.move_dec},
        {"jog min", xa.settings[QELaxis::kJogSpeedMin], ya.settings[QELaxis::kJogSpeedMin]},
        {"jog max", xa.settings[QELaxis::kJogSpeedMax], ya.settings[QELaxis::kJogSpeedMax]},
        {"refresh", xa.settings[QELaxis::kPositionRefreshMs],
         ya.settings[QELaxis::kPositionRefreshMs]},
        {"start-up flag", xa.settings[QELaxis::kOptions] & 1, ya.settings[QELaxis::kOptions] & 1},
    };
    // Rows must stay in the order of fields, twelve in each table. The Y jog speeds follow
    // Motion.Belt.MaxSpeedRange, set to 1234 by the fixture: 10 percent is 1234 * 10 / 100 = 123
    // in integer arithmetic and 50 percent is 617, while X has the fixed values 0 and 150.
    const int want[][2] = {{150, 0},
                           {350, 0},
                           {1800, 0},
                           {6000, 0},
                           {1800, 1800},
                           {4000, 8000},
                           {20000, 24000},
                           {20000, 24000},
                           {0, 1234 * 10 / 100},
                           {150, 1234 * 50 / 100},
                           {250, 500},
                           {1, 1}};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
      SCOPED_TRACE(fields[i].what);
      EXPECT_EQ(fields[i].x, want[i][0]);
      EXPECT_EQ(fields[i].y, want[i][1]);
    }
  }
}

TEST_F(Model8Test, BindingsAndLabels) {
  // The machine is built once with each dryer option. All axis bindings and table rows must come
  // out the same, and just the dryer's own output moves.
  for (double dryer : {1.0, 2.0}) {
    SCOPED_TRACE(dryer);
    Set("Options.EnableDryer", dryer);
    Build();
    PLOTTER& m = Plotter();
    UnitsRecord& u = Units();
    MachineTasksRecord& t = MachineTasks();
    Model8RollRecord& r = Model8Rolls();
    SimBoard* x = factory_.Find("Xaxis");
    SimBoard* y = factory_.Find("Yaxis");
    EXPECT_EQ(x->FindBinding(Binding::kAxisValue, 0, 0)->variable, CTRL_ChannelWord(19));
    EXPECT_EQ(x->FindBit(Binding::kCommand, 0, "Power")->variable, CTRL_ChannelByte(27));
    // X and Y have their Halt command bound to the same channel byte, 61, so one write halts both
    // axes. Their Power bytes differ, 27 and 8, so each axis can be switched on its own.
    EXPECT_EQ(x->FindBit(Binding::kCommand, 0, "Halt")->variable, CTRL_ChannelByte(61));
    EXPECT_EQ(x->FindBit(Binding::kStatus, 0, "Home")->variable, CTRL_ChannelByte(22));
    EXPECT_EQ(y->FindBinding(Binding::kAxisValue, 0, 0)->variable, CTRL_ChannelWord(5));
    EXPECT_EQ(y->FindBit(Binding::kCommand, 0, "Power")->variable, CTRL_ChannelByte(8));
    EXPECT_EQ(y->FindBit(Binding::kCommand, 0, "Halt")->variable, CTRL_ChannelByte(61));
    // Each row ties three things together: the point number on the board, the address of the
    // variable bound to it, and the label shown for it. Addresses are compared rather than values,
    // so a binding to a wrong field fails even when both fields hold 0.
    const struct {
      const char* board;
      Binding::Kind kind;
      int point;
      const void* variable;
      const char* label;
      const char* point_name;
    } rows[] = {
        {"Unwinder", Binding::kDigitalIn, 1, BoundByte(u.StatusImage[172]), "Ballerino", "D.IN:1"},
        {"Unwinder", Binding::kDigitalIn, 2, BoundByte(r.UnwinderReverse), "Jog rev button",
         "D.IN:2"},
        {"Unwinder", Binding::kDigitalIn, 3, BoundByte(r.UnwinderForward), "Jog fwd button",
         "D.IN:3"},
        {"Unwinder", Binding::kDigitalIn, 4, BoundByte(u.StatusImage[63]), "Thermal switch",
         "D.IN:4"},
        {"Unwinder", Binding::kDigitalIn, 5, BoundByte(u.StatusImage[185]), "Media fwd button",
         "D.IN:5"},
        {"Unwinder", Binding::kDigitalIn, 6, BoundByte(u.StatusImage[188]), "Pause button",
         "D.IN:6"},
        {"Unwinder", Binding::kDigitalOut, 2, BoundByte(u.OutputImage[69]), "Vacuum plate",
         "Relay:2"},
        {"Unwinder", Binding::kAnalogIn, 1, BoundWord(t.DryerTemperature), "Dryer temp.", "A.IN:1"},
        {"Winder+Wiper", Binding::kDigitalIn, 1, &m.Io.winder_upper_limit_input, "Ballerino",
         "D.IN:1"},
        {"Winder+Wiper", Binding::kDigitalIn, 2, BoundByte(r.WinderReverse), "Jog rev button",
         "D.IN:2"},
        {"Winder+Wiper", Binding::kDigitalIn, 3, BoundByte(r.WinderForward), "Jog fwd button",
         "D.IN:3"},
        {"Winder+Wiper", Binding::kDigitalIn, 4, BoundByte(WiperCycle().WiperDown), "Wiper down",
         "D.IN:4"},
        {"Winder+Wiper", Binding::kDigitalIn, 5, BoundByte(u.StatusImage[41]), "Water tank low",
         "D.IN:5"},
        {"Winder+Wiper", Binding::kDigitalIn, 6, BoundByte(u.StatusImage[42]), "Waste tank full",
         "D.IN:6"},
        {"Winder+Wiper", Binding::kDigitalOut, 1, BoundByte(UnitCommands().WiperJogOut),
         "Wiper jog", "Relay:1"},
        {"Winder+Wiper", Binding::kDigitalOut, 2, BoundByte(u.OutputImage[43]), "Wiper water",
         "Relay:2"},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(testing::Message() << row.board << " " << row.label);
      SimBoard* b = factory_.Find(row.board);
      const Binding* binding = b->FindBinding(row.kind, 0, row.point);
      ASSERT_NE(binding, nullptr);
      EXPECT_EQ(binding->variable, row.variable);
      EXPECT_EQ(PointLabelled(b, row.label), row.point_name);
    }
    // The dryer: analog output 1 (0 or 10000) with the sensor, relay 1 otherwise.
    SimBoard* unwinder = factory_.Find("Unwinder");
    // Both possible outputs are looked up each time, because the unused one must be missing as
    // well: a dryer bound to relay and analog output at once would be driven twice.
    const Binding* relay = unwinder->FindBinding(Binding::kDigitalOut, 0, 1);
    const Binding* analog = unwinder->FindBinding(Binding::kAnalogOut, 0, 1);
    if (dryer == 2) {
      EXPECT_EQ(relay, nullptr);
      ASSERT_NE(analog, nullptr);
      EXPECT_EQ(analog->variable, BoundWord(t.DryerAnalogOut));
      EXPECT_EQ(PointLabelled(unwinder, "Dryer"), "A.OUT:1");
      EXPECT_EQ(t.DryerAnalogOut.OutputRaw(1.0), 10000);
    } else {
      EXPECT_EQ(analog, nullptr);
      ASSERT_NE(relay, nullptr);
      EXPECT_EQ(relay->variable, BoundByte(t.DryerHeater));
      EXPECT_EQ(PointLabelled(unwinder, "Dryer"), "Relay:1");
    }
    // The raw temperature counts hundredths of a degree, so 4321 reads as 43.21.
    t.DryerTemperature.SetRaw(4321);
    EXPECT_DOUBLE_EQ(t.DryerTemperature.Value(), 43.21);
  }
}

// The front buttons post on their pressed edges only, from machine state 1 on.
TEST_F(Model8Test, FrontButtonsPostOnTheirEdges) {
  UnitsRecord& u = Units();
  // Holds a button for the given number of calls, then releases it with one more call. That last
  // call lets the code see the button up; without it the next press would look like the same one
  // still held and post nothing.
  const auto press = [&](int channel, int cycles) {
    u.StatusImage[channel] = 1;
    for (int i = 0; i < cycles; ++i) CTRL_HandleFrontButtons();
    u.StatusImage[channel] = 0;
    CTRL_HandleFrontButtons();
  };
  CTRL_ResetModel8Rolls();
  u.StatusImage[188] = 0;
  // Booting: nothing, though the media-forward button is held.
  app_.SetMachineState(0);
  // Channel 185 is the media-forward button and 188 the pause button, as the binding test shows.
  // It stays held from state 0 into state 1 on purpose.
  u.StatusImage[185] = 1;
  CTRL_HandleFrontButtons();
  EXPECT_TRUE(Drain().empty());
  // Held at start: a press on the first call at state 1.
  app_.SetMachineState(1);
  // Two calls with the button down: the first at state 1 posts, the second proves that holding it
  // does not post again.
  CTRL_HandleFrontButtons();
  CTRL_HandleFrontButtons();
  u.StatusImage[185] = 0;
  CTRL_HandleFrontButtons();
  EXPECT_EQ(Drain(), (Pairs{{103, 1}}));
  // Fifty calls per press still give one command each: 103 for media forward, 9 for pause, both
  // with 1 as the second value.
  press(185, 50);
  press(188, 50);
  EXPECT_EQ(Drain(), (Pairs{{103, 1}, {9, 1}}));
  // Remote: media forward ignored, pause posted once per press.
  Ctrl().RemoteMode = 1;
  press(185, 50);
  press(188, 50);
  press(188, 5);
  EXPECT_EQ(Drain(), (Pairs{{9, 1}, {9, 1}}));
}

// The roll control on three simulated drives stepped by hand: the belt (Y) and the two inverters.
class RollTest : public Model8Test {
 protected:
  // Puts three boards straight into the machine's slots instead of running the builder, so the
  // roll control works on them without the other devices or callbacks. The wiper slot is not
  // filled.
  RollTest() {
    CTRL_ReleaseDevices();
    PLOTTER& m = Plotter();
    y_ = Board("LXM32i", "Yaxis", 12);
    unwinder_ = Board("ATV312", "Unwinder", 14);
    winder_ = Board("ATV312", "Winder+Wiper", 15);
    m.YAxisDevice = y_;
    m.YAxis = 0;
    m.UnwinderDevice = unwinder_;
    m.WinderDevice = winder_;
    for (auto& mode : UnitCommands().EnableAutoMode) mode = 0;
    Model8RollRecord& r = Model8Rolls();
    for (Relaxed<std::uint8_t>* k :
         {&r.UnwinderForward, &r.UnwinderReverse, &r.WinderForward, &r.WinderReverse})
      *k = 0;
    // Both dancers where the media holds them: the unwinder's closed, the winder's open.
    Dancers(true, false);
    CTRL_ResetModel8Rolls();
    // Uses up the first task call after the reset, the one that drops directions the dancers
    // contradict. Directions a test sets later with Learned() therefore stay until a watchdog or a
    // key changes them.
    Run(1);
  }
  ~RollTest() override {
    CTRL_ReleaseDevices();
    for (auto& mode : UnitCommands().EnableAutoMode) mode = 0;
  }
  // The fixture keeps a plain pointer and never deletes the board; it is handed to the plotter and
  // let go through CTRL_ReleaseDevices, after which y_, unwinder_ and winder_ must not be used.
  SimBoard* Board(const char* model, const char* name, int unit) {
    auto* b = new SimBoard({model, name, unit, "", ""}, FieldBusManager::Instance());
    Plotter().AddDevice(b);
    return b;
  }
  // Writes the two variables that the builder binds to the "Ballerino" inputs of the inverters, 1
  // meaning closed. In normal running the pair is (true, false).
  static void Dancers(bool unwinder_closed, bool winder_closed) {
    Units().StatusImage[172] = unwinder_closed ? 1 : 0;
    IoStore(Plotter().Io.winder_upper_limit_input, static_cast<std::uint8_t>(winder_closed));
  }
  // One pass is one millisecond: the hook, then the three boards, then the roll task, then the
  // clock. What the hook writes is therefore seen by the task in the same cycle, while what the
  // hook reads is the state left by the cycle before.
  void Run(int ms, const std::function<void()>& each = {}) {
    for (int i = 0; i < ms; ++i) {
      if (each) each();
      for (SimBoard* b : {y_, unwinder_, winder_}) b->Execute();
      CTRL_Model8RollTask(nullptr);
      clock_.AdvanceMs(1);
    }
  }
  // Returns the milliseconds run before the condition held, 0 if it held at once. The condition is
  // tested before each cycle and not after the last, and a timeout gives -1, which fails the range
  // checks made on the result.
  int RunUntil(const std::function<bool()>& done, int limit_ms) {
    for (int i = 0; i < limit_ms; ++i) {
      if (done()) return i;
      Run(1);
    }
    return -1;
  }
  // Presets the directions: 1 and -1 are learned, 0 is unlearned. The refresh carries the changed
  // parameters into the roll control; setting them alone would leave the loop on its old values.
  static void Learned(int unwinder, int winder) {
    Set("NVram.UnwinderRollDirection", unwinder);
    Set("NVram.WinderRollDirection", winder);
    CTRL_RefreshModel8Rolls();
  }
  // The directions as the loop left them, written back to their parameters.
  static std::pair<int, int> Directions() {
    // The refresh has to come first, because the loop changes its own copy and the parameters hold
    // the older value until then.
    CTRL_RefreshModel8Rolls();
    return {static_cast<int>(QELparm::Find("NVram.UnwinderRollDirection")->Value()),
            static_cast<int>(QELparm::Find("NVram.WinderRollDirection")->Value())};
  }
  // Collects the arguments of all terminal control calls since the board was made, 1 for on and 0
  // for off. The list grows over the cases of a test, so compare its size with an earlier one or
  // look at the last entry.
  static std::vector<std::int64_t> TerminalControl(SimBoard* b) {
    std::vector<std::int64_t> calls;
    for (const auto& c : b->Configs())
      if (c.key == "Terminal Control") calls.push_back(c.a);
    return calls;
  }
  static platform::Event& ModeEvent() { return *CTRL_CommandEvent(CMD_UW_SETOPMODE); }

  platform::FakeClock clock_;
  // Declared after clock_, so the fake clock is uninstalled before it is destroyed.
  platform::ScopedClock use_clock_{clock_};
  // The command's events exist while the control runs; the test keeps its own.
  SimBoard* y_ = nullptr;
  SimBoard* unwinder_ = nullptr;
  SimBoard* winder_ = nullptr;
};

TEST_F(RollTest, FirstCallForgetsDirectionsTheDancersContradict) {
  // The unwinder's direction needs its dancer closed and the winder's needs its dancer open. Each
  // case breaks at most one of these, and just that roll falls back to 0.
  const struct {
    bool unwinder_closed, winder_closed;
    std::pair<int, int> want;
  } cases[] = {{true, false, {1, -1}}, {false, false, {0, -1}}, {true, true, {1, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.unwinder_closed << c.winder_closed);
    Learned(1, -1);
    // The learned values outlive the reset, and the dancers are set before the single cycle, so
    // that cycle is the first call and judges exactly this pair.
    CTRL_ResetModel8Rolls();
    Dancers(c.unwinder_closed, c.winder_closed);
    Run(1);
    EXPECT_EQ(Directions(), c.want);
  }
}

// Records the states a phase passes through, one entry per change.
struct StateTrail {
  std::vector<int> states;
  // Drops repeats of the last state alone, so a state that comes back later is listed again: 0, 0,
  // 1, 2, 2, 6, 0 becomes 0, 1, 2, 6, 0.
  void See(int state) {
    if (states.empty() || states.back() != state) states.push_back(state);
  }
};

TEST_F(RollTest, AutomaticModeByTerminalControlAtTheLearnedDirection) {
  // The expected speed is 2000 times the learned direction, so an unlearned roll gets 0 and stands
  // still even though automatic mode is entered.
  const struct {
    int unwinder, winder;
    int want_unwinder_speed, want_winder_speed;
  } cases[] = {{1, -1, 2000, -2000}, {-1, 1, -2000, 2000}, {0, 0, 0, 0}};
  UnitCommandState& cmd = UnitCommands();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.unwinder << " " << c.winder);
    Learned(c.unwinder, c.winder);
    // Earlier cases have already added calls to the list, so the check below counts from here:
    // entering automatic mode must switch terminal control exactly once.
    const std::size_t before = TerminalControl(winder_).size();
    StateTrail trail;
    cmd.EnableAutoMode[UnitCommandState::kWinder] = 1;
    // The hook sees each state before the cycle that leaves it, so the first entry is the idle 0.
    // The extra See() after the run picks up the state of the last cycle.
    Run(5, [&] { trail.See(CTRL_Model8RollMode()); });
    trail.See(CTRL_Model8RollMode());
    // ENTER AUTO, WAIT AUTO (both stand), OPMODE CHANGED, IDLE.
    EXPECT_EQ(trail.states, (std::vector<int>{0, 1, 2, 6, 0}));
    EXPECT_EQ(unwinder_->Axis(0)->jog_speed, c.want_unwinder_speed);
    EXPECT_EQ(winder_->Axis(0)->jog_speed, c.want_winder_speed);
    EXPECT_EQ(TerminalControl(winder_).size(), before + 1);
    EXPECT_EQ(TerminalControl(winder_).back(), 1);
    EXPECT_EQ(TerminalControl(unwinder_).back(), 1);
    // Back to manual while the winder still turns: terminal control off after 2 s, then 200 ms
    // more; the unwinder's dancer is closed, so no jog back.
    winder_->Axis(0)->actual_velocity = 300;
    cmd.EnableAutoMode[UnitCommandState::kWinder] = 0;
    Run(1);
    EXPECT_EQ(CTRL_Model8RollMode(), 3);
    // Counted from the cycle that entered state 3. The simulated velocity stays at 300 because the
    // test sets it by hand, so the state can end by its time limit alone. A timeout of RunUntil,
    // -1, would fail here too.
    EXPECT_NEAR(RunUntil([&] { return CTRL_Model8RollMode() == 4; }, 5000), 2000, 3);
    EXPECT_EQ(TerminalControl(winder_).back(), 0);
    EXPECT_EQ(TerminalControl(unwinder_).back(), 0);
    EXPECT_NEAR(RunUntil([&] { return CTRL_Model8RollMode() == 0; }, 5000), 202, 3);
    // The next case enters automatic mode again, and its wait for both rolls to stand would not
    // end with the winder still turning.
    winder_->Axis(0)->actual_velocity = 0;
  }
  // The unwinder's request alone changes nothing: the winder's decides for both.
  cmd.EnableAutoMode[UnitCommandState::kUnwinder] = 1;
  Run(10);
  EXPECT_EQ(CTRL_Model8RollMode(), 0);
}

// Leaving automatic mode with the unwinder's dancer open jogs the unwinder back until it closes;
// a switch that never closes is ended by the 3-s watchdog, which forgets the direction.
TEST_F(RollTest, ManualModeJogsTheUnwinderBackToItsDancer) {
  UnitCommandState& cmd = UnitCommands();
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "switch never closes" : "switch closes");
    Learned(1, -1);
    cmd.EnableAutoMode[UnitCommandState::kWinder] = 1;
    Run(10);
    // Opened while automatic mode is still on, so the dancer is already open when the control
    // comes to decide about the jog back in state 5.
    Dancers(false, false);
    cmd.EnableAutoMode[UnitCommandState::kWinder] = 0;
    ASSERT_GT(RunUntil([] { return CTRL_Model8RollMode() == 5; }, 3000), 0);
    Run(20);
    EXPECT_TRUE(unwinder_->IsJogging(0)) << "MOVING";
    // The jog back runs against the learned direction: 1 is learned, so the jog goes in reverse,
    // with the full 2000 of a known roll.
    EXPECT_EQ(unwinder_->Axis(0)->jog_direction, 0) << "direction 1: reverse";
    EXPECT_EQ(unwinder_->Axis(0)->jog_speed, 2000);
    // Created after the jog has started, so the count below covers just what is logged from here
    // on.
    automation_test::LogCapture log;
    if (!broken) {
      Dancers(true, false);
      // Three cycles are enough for the control to see the closed dancer, stop the jog and return
      // to idle. The direction has to stay 1, since closing the dancer this way is not a learning
      // step.
      Run(3);
      EXPECT_EQ(CTRL_Model8RollMode(), 0);
      EXPECT_FALSE(unwinder_->IsJogging(0));
      EXPECT_EQ(Directions().first, 1);
      EXPECT_EQ(log.Count("=== UnwinderRollDirection"), 0)
          << "the request ended before the key phase saw the dancer";
    } else {
      // The limit of 20000 is far above the watchdog, so a jog that never ended would show up as
      // -1. The accepted range is wide because the watchdog's 3 s need not start at the moment
      // this count does.
      const int ms = RunUntil([] { return CTRL_Model8RollMode() == 0; }, 20000);
      EXPECT_GT(ms, 2000);
      EXPECT_LT(ms, 3300);
      Run(3);
      EXPECT_FALSE(unwinder_->IsJogging(0));
      EXPECT_EQ(Directions().first, 0);
      Dancers(true, false);
    }
    Run(50);
  }
}

TEST_F(RollTest, WinderKeysLearnTheDirectionOrStopCritically) {
  Model8RollRecord& r = Model8Rolls();
  // The first speed depends on what is known at the press: 200 with the roll unlearned and the
  // dancer open, 1000 unlearned and closed, 2000 when learned. The dancer opening during a 1000
  // jog teaches the key's own sign, 1 for forward and -1 for reverse. Closing during the slow jog
  // raises the speed to 2000 but teaches nothing.
  const struct {
    const char* what;
    int learned;
    bool forward;
    bool dancer_closed_at_press;
    int dancer_change_ms;  // the dancer toggles then (-1 never)
    int hold_ms;
    std::vector<int> speeds;  // the jog speeds seen, in order
    int learned_after;
    const char* log;
  } cases[] = {
      {"unlearned, open: slow for 1 s",
       0,
       true,
       false,
       -1,
       1500,
       {200},
       0,
       "=== WINDER CRITICAL STOP!!"},
      {"unlearned, open, closes: fast", 0, true, false, 300, 800, {200, 2000}, 0, nullptr},
      {"unlearned, closed, opens: learned",
       0,
       true,
       true,
       200,
       600,
       {1000},
       1,
       "=== WINDER DIRECTION CONFIRMED = 1"},
      {"unlearned reverse, closed, opens: learned",
       0,
       false,
       true,
       200,
       600,
       {1000},
       -1,
       "=== WINDER DIRECTION CONFIRMED = -1"},
      {"learned 1, reverse against it", 1, false, true, 200, 600, {2000}, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The unwinder is given a learned direction and a closed dancer, so it stays quiet and the
    // case is about the winder alone.
    Learned(1, c.learned);
    Dancers(true, c.dancer_closed_at_press);
    // Lets the task take in the dancer's position before the key goes down; otherwise setting up
    // the case could count as a change during the jog.
    Run(5);
    automation_test::LogCapture log;
    std::vector<int> speeds;
    (c.forward ? r.WinderForward : r.WinderReverse) = 1;
    int t = 0;
    Run(c.hold_ms, [&] {
      // t counts cycles from 0, so the dancer toggles in the cycle of that number and -1 never
      // matches.
      if (t++ == c.dancer_change_ms) Dancers(true, !c.dancer_closed_at_press);
      // The speed counts just while the axis jogs, because the field can still hold the value of
      // an earlier jog.
      const int speed = winder_->Axis(0)->jog_speed;
      if (winder_->IsJogging(0) && (speeds.empty() || speeds.back() != speed))
        speeds.push_back(speed);
    });
    EXPECT_EQ(speeds, c.speeds);
    if (c.log != nullptr) {
      EXPECT_FALSE(winder_->IsJogging(0));
      // State 3 lasts as long as the key is down, so a stopped roll cannot start again by itself.
      // In the first case the jog ends after 1000 ms and the key is held 500 ms longer without
      // effect.
      EXPECT_EQ(CTRL_Model8WinderKeys(), 3) << "waits for the release";
      EXPECT_EQ(log.Count(c.log), 1);
    }
    EXPECT_EQ(winder_->Axis(0)->jog_direction, c.forward ? 1 : 0);
    r.WinderForward = 0;
    r.WinderReverse = 0;
    Run(5);
    // Releasing the key ends the jog in the cases without a stop and brings the key phase back to
    // 0 in all of them, ready for the next press.
    EXPECT_FALSE(winder_->IsJogging(0));
    EXPECT_EQ(CTRL_Model8WinderKeys(), 0);
    EXPECT_EQ(Directions().second, c.learned_after);
  }
}

TEST_F(RollTest, UnwinderKeysLearnTheDirectionOrStopCritically) {
  Model8RollRecord& r = Model8Rolls();
  // Mirrors the winder's table with the dancer reversed: closed is the slow, doubtful start at
  // 200, open gives 1000, and closing teaches the direction. The sign is opposite to the key, so
  // forward teaches -1 and reverse teaches 1. Once learned, a key can also be refused: with -1 and
  // a closed dancer, forward never starts a jog and the list of speeds stays empty.
  const struct {
    const char* what;
    int learned;
    bool forward;
    bool dancer_closed_at_press;
    int dancer_change_ms;
    int hold_ms;
    std::vector<int> speeds;
    int learned_after;
    const char* log;
  } cases[] = {
      {"unlearned, closed: slow for 1 s",
       0,
       true,
       true,
       -1,
       1500,
       {200},
       0,
       "=== UNWINDER CRITICAL STOP!!"},
      {"unlearned, open, closes: learned",
       0,
       true,
       false,
       300,
       600,
       {1000},
       -1,
       "=== UnwinderRollDirection=-1"},
      {"unlearned reverse, open, closes: learned",
       0,
       false,
       false,
       300,
       600,
       {1000},
       1,
       "=== UnwinderRollDirection=1"},
      {"learned -1, closed, reverse follows: fast stop after 800 ms",
       -1,
       false,
       true,
       -1,
       1200,
       {2000},
       -1,
       "=== UNWINDER FAST CRITICAL STOP!!"},
      {"learned -1, closed, forward against it: no jog", -1, true, true, -1, 500, {}, -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The winder gets a learned direction and an open dancer, its normal state, so nothing but the
    // unwinder acts here.
    Learned(c.learned, -1);
    Dancers(c.dancer_closed_at_press, false);
    Run(5);
    automation_test::LogCapture log;
    std::vector<int> speeds;
    (c.forward ? r.UnwinderForward : r.UnwinderReverse) = 1;
    int t = 0;
    Run(c.hold_ms, [&] {
      if (t++ == c.dancer_change_ms) Dancers(!c.dancer_closed_at_press, false);
      const int speed = unwinder_->Axis(0)->jog_speed;
      // The jogging test matters for the last case: the case before it jogged at 2000, and that
      // value must not be listed when no jog starts.
      if (unwinder_->IsJogging(0) && (speeds.empty() || speeds.back() != speed))
        speeds.push_back(speed);
    });
    EXPECT_EQ(speeds, c.speeds);
    if (c.log != nullptr) {
      EXPECT_FALSE(unwinder_->IsJogging(0));
      EXPECT_EQ(CTRL_Model8UnwinderKeys(), 3);
      EXPECT_EQ(log.Count(c.log), 1);
    }
    r.UnwinderForward = 0;
    r.UnwinderReverse = 0;
    Run(5);
    EXPECT_EQ(CTRL_Model8UnwinderKeys(), 0);
    EXPECT_EQ(Directions().first, c.learned_after);
    // Several cases end with the dancer open or toggled. Closing it again and running a few cycles
    // keeps the open time of one case from counting towards the 3-s watchdog in the next.
    Dancers(true, false);
    Run(5);
  }
}

// While no job runs: the winder's dancer closed 15 s or the unwinder's open 3 s forget the
// direction; automatic mode and a running job hold the watchdogs.
TEST_F(RollTest, WatchdogsForgetDirections) {
  // The times sit just below and just above each limit: 14900 and 15010 ms around 15 s, 2900 and
  // 3010 ms around 3 s. The last two rows put both dancers in the wrong position for 20 s, beyond
  // either limit, and must still keep both directions.
  const struct {
    const char* what;
    bool automatic, job;
    bool unwinder_closed, winder_closed;
    int ms;
    std::pair<int, int> want;
  } cases[] = {
      {"winder closed 14.9 s", false, false, true, true, 14900, {1, -1}},
      {"winder closed 15 s", false, false, true, true, 15010, {1, 0}},
      {"unwinder open 2.9 s", false, false, false, false, 2900, {1, -1}},
      {"unwinder open 3 s", false, false, false, false, 3010, {0, -1}},
      {"automatic mode", true, false, false, true, 20000, {1, -1}},
      {"a job runs", false, true, false, true, 20000, {1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Learned(1, -1);
    // Runs with the dancers in their normal positions first, so both watchdogs start from zero
    // when the case moves them.
    Run(10);
    // Mode and job are set before the dancers move, so a watchdog that should be held never sees a
    // cycle without its reason to hold.
    UnitCommands().EnableAutoMode[UnitCommandState::kWinder] = c.automatic ? 1 : 0;
    JobState = c.job ? kJobPrinting : kJobIdle;
    Dancers(c.unwinder_closed, c.winder_closed);
    Run(c.ms);
    EXPECT_EQ(Directions(), c.want);
    // The not-ready flags follow the directions: each is set exactly when its roll is back at 0.
    EXPECT_EQ(CTRL_StatusFlag(kStatusUnwinderNotReady), c.want.first == 0);
    EXPECT_EQ(CTRL_StatusFlag(kStatusWinderNotReady), c.want.second == 0);
    UnitCommands().EnableAutoMode[UnitCommandState::kWinder] = 0;
    JobState = kJobIdle;
    Dancers(true, false);
    Run(20);
  }
}

// 80 mm of belt (8000 counts at 2540 counts per inch) past the lowest position since the
// unwinder's dancer was last closed ends the job through local mode, in remote mode only.
TEST_F(RollTest, MediaEndAfter80MillimetresInRemoteMode) {
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    Learned(1, -1);
    // Cleared so that an end-of-media flag seen below was set in this pass.
    Ctrl().StatusWord = 0;
    Ctrl().RemoteMode = remote ? 1 : 0;
    // A running job also holds the 3-s watchdog, so the unwinder's direction can be lost here
    // through the media end alone.
    JobState = kJobPrinting;
    QELaxis& y = *y_->Axis(0);
    y.actual_value = 100000;
    Run(5);
    Dancers(false, false);
    // The reference must move down with the belt. Measured from 100000 the later position 107001
    // would be 7001 counts and no media end; measured from 99000 it is 8001.
    y.actual_value = 99000;  // the lowest since
    Run(5);
    automation_test::LogCapture log;
    // Exactly 8000 counts past the lowest position, 107000 - 99000, still counts as inside the
    // limit. One count more, below, triggers it.
    y.actual_value = 99000 + 8000;
    Run(5);
    EXPECT_EQ(JobState.load(), kJobPrinting) << "not beyond 80 mm";
    y.actual_value = 99000 + 8001;
    Run(5);
    if (remote) {
      // The media end has several effects at once: the job is aborted, remote mode is left, the
      // status flag is raised and the unwinder's direction is forgotten, since the roll it was
      // learned on has run out.
      EXPECT_EQ(JobState.load(), kJobAborting);
      EXPECT_EQ(Ctrl().RemoteMode, 0);
      EXPECT_TRUE(CTRL_StatusFlag(kStatusEndOfMedia));
      EXPECT_EQ(Directions().first, 0);
      EXPECT_EQ(log.Count("EnterLocalMode due to media end"), 1);
    } else {
      EXPECT_EQ(JobState.load(), kJobPrinting);
      EXPECT_FALSE(CTRL_StatusFlag(kStatusEndOfMedia));
    }
    // Job state and remote mode go back to idle before the dancer closes, so the few cycles at the
    // end leave the control in its normal state.
    JobState = kJobIdle;
    Ctrl().RemoteMode = 0;
    Dancers(true, false);
    Run(5);
  }
}

// A belt jog that pulls against an open winder dancer, or forward against a closed unwinder
// dancer of an unlearned roll, is stopped with the media feed, once.
TEST_F(RollTest, BeltJogStopsAtTheDancers) {
  // Each stopping case has a partner that differs in one condition: a learned unwinder lets the
  // forward jog go on, and a closed winder dancer lets the backward jog go on.
  const struct {
    const char* what;
    bool forward;
    int unwinder_learned;
    bool unwinder_closed, winder_closed;
    bool stopped;
  } cases[] = {
      {"forward, unwinder closed and unlearned", true, 0, true, true, true},
      {"forward, unwinder closed and learned", true, 1, true, true, false},
      {"backward, winder open", false, 1, true, false, true},
      {"backward, winder closed", false, 1, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Learned(c.unwinder_learned, -1);
    Dancers(c.unwinder_closed, c.winder_closed);
    Run(2);
    // Throws away commands posted while the case was set up, so the list checked below comes from
    // this jog.
    Drain();
    y_->Jog(0, 1, c.forward ? 1 : 0, 100, QELdrv::kKeep, QELdrv::kKeep);
    // Fifty cycles are far more than the stop needs. They show that command 105 with 0 is posted a
    // single time and not again in each cycle while the dancer stays where it is.
    Run(50);
    EXPECT_EQ(!y_->IsJogging(0), c.stopped);
    EXPECT_EQ(Drain(), c.stopped ? (Pairs{{105, 0}}) : Pairs{});
    // Ends the jog in the cases that were not stopped, so the next case starts with a standing
    // belt.
    y_->Jog(0, 0, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep);
    Dancers(true, false);
    Run(5);
  }
}

}  // namespace
