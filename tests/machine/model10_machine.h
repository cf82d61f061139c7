/*
 * Builds a simulated machine inside the test process and runs its roll task one step at a time.
 * The fixture owns a Rig, whose constructor puts the process-wide records to rest; Build then
 * defines the parameters, loads them, installs the error filter and runs the real builder. After
 * that a test moves time with Cycle and reads the boards, the errors taken and the panel commands
 * drained. Those records outlive a Rig, so its destructor rests them again, and two Rigs must not
 * be alive together.
 */
#pragma once
// A machine of models 10, 11 and 14 built by its own builder on simulated boards (a recording
// factory), with its parameters, the application, an error filter that keeps the codes raised,
// and the test's clock. The roll task is stepped by hand, one cycle at a time; no loop thread
// runs.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "loop_settings.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/ctrl_units.h"
#include "machine/model10_builder.h"
#include "machine/roll_control.h"
#include "machine_sim/recording_factory.h"
#include "platform/clock.h"
#include "platform/window_messages.h"
#include "print/print_path.h"
#include "support/temp_dir.h"

namespace model10_testing {

class ErrorCodes final : public ErrorFilter {
 public:
  // Copies the three numbers instead of keeping the pointer, so the list does not depend on how
  // long the record lives.
  bool FilterError(ErrorRecord* record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    codes_.push_back({record->code, record->sub1, record->sub2});
    return false;
  }
  // (code, sub-code 1, sub-code 2) raised since the last call.
  std::vector<std::vector<int>> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Hands over the list and empties it under one lock, so a code raised meanwhile lands in
    // exactly one Take.
    return std::exchange(codes_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<int>> codes_;
};

// The panel commands posted since the last call.
inline std::vector<std::pair<int, int>> DrainPanel() {
  std::vector<std::pair<int, int>> commands;
  // Runs until the queue is empty; messages of other kinds are taken out and dropped too.
  while (auto msg = platform::MainWindowQueue().Get(0))
    if (msg->message == kWmPanelCommand)
      commands.emplace_back(static_cast<int>(msg->wparam), static_cast<int>(msg->lparam));
  return commands;
}

// Everything the roll record holds between tests, back to rest.
inline void ResetRolls() {
  CTRL_ResetRollControl();
  RollControlRecord& r = RollControl();
  for (std::uint8_t& k : r.keys) IoStore(k, std::uint8_t{0});
  for (auto& t : r.touch) t = 0;
  r.winder_setpoint = 0.0;
  for (ParmMirror* p :
       {&r.unwinder_direction, &r.winder_direction, &r.winder_active_motor, &r.feeder_vacuum})
    p->Reload();
  for (DancerInput* d : {&r.unwinder_dancer, &r.winder_dancer, &r.feeder_dancer}) {
    d->factor = 0.0;
    d->offset = 0.0;
    d->SetRaw(0);
    d->SetRawRange(0, 0);
  }
  for (auto& a : UnitCommands().EnableAutoMode) a = 0;
  UnitsRecord& u = Units();
  // These points rest at gain 1, while the dancers above rest at factor 0, so the two loops cannot
  // share their values. Two of the points live in the roll record, two in the units record.
  for (ScaledPoint* p :
       {&u.UnwinderDiameter, &u.WinderDiameter, &r.dual_diameter[0], &r.dual_diameter[1]}) {
    p->gain = 1.0;
    p->offset = 0.0;
    p->SetRaw(0);
  }
  u.UnwinderKff = 0.0;
  u.WinderKff = 0.0;
}

// One machine: built once, released when the rig goes.
class Rig {
 public:
  // The members exist before this body runs, so the fake clock and the test's own parameter
  // registry are already in place. Build does not set ModelId; the 10 stands unless a test changes
  // it.
  Rig() {
    ModelId = 10;
    UvOption = false;
    Plotter().UseUsbCan = 0;
    ResetRolls();
    Ctrl().StatusWord = 0;
    Ctrl().RemoteMode = 0;
    JobState = kJobIdle;
    Plotter().PrintingON.value.store(false);
    DrainPanel();
  }
  // The body runs while the members still live: devices are released before the clock, registry
  // and factory go, and the filter is taken out of the global registry before errors_ dies, which
  // would otherwise leave a dangling pointer there.
  ~Rig() {
    CTRL_ReleaseDevices();
    FieldBusManager::Instance().DeleteAccessors();
    GetErrorRegistry().RemoveFilter(&errors_);
    ResetRolls();
    Ctrl().StatusWord = 0;
    Ctrl().RemoteMode = 0;
    JobState = kJobIdle;
    CurrentJob().paused = 0;  // the roll control's local mode pauses the job
    Plotter().PrintingON.value.store(false);
    DrainPanel();
    ModelId = 0;
  }

  // The parameters of a machine of the roll variant and printing width, with the overrides, and
  // the machine built on them.
  void Build(int variant, int width, const std::map<std::string, double>& overrides = {},
             const char* command_line = "Plexafw64") {
    std::map<std::string, double> p = {
        {"Options.BuiltinWinderUnwinder", variant},
        {"Motion.Carriage.PrintingWidth", width},
        {"Devices.Enable.IOmodule", 1},
        {"Devices.Enable.Xaxis", 1},
        {"Devices.Enable.Yaxis", 1},
        {"Devices.Enable.Unwinder", 1},
        {"Devices.Enable.Winder", 1},
        {"Devices.Enable.FrontWinder", 0},
        {"Devices.Enable.Feeder", variant == 1 ? 1 : 0},
        {"Devices.Enable.PMU_ISS_VEK184", 0},
        {"Devices.Enable.Carriage_VEK183", 0},
        {"Devices.Enable.Wiper", 0},
        {"Motion.Unwinder.Type", 0},
        {"Motion.Unwinder.RangeMin", 100},
        {"Motion.Unwinder.RangeMax", 300},
        {"Motion.Winder.Type", 0},
        {"Motion.Winder.RangeMin", 100},
        {"Motion.Winder.RangeMax", 300},
        {"Motion.Belt.MaxSpeedRange", 3000},
        {"Motion.Belt.MaxJogSpeedPercent", 50},
        {"Motion.Belt.JogSpeed", 50},
        {"Motion.Belt.EncoderResolution", 2540},
        {"NVram.UnwinderRollDirection", 0},
        {"NVram.WinderRollDirection", 0},
        {"NVram.WinderActiveMotor", 1},
        {"Status.FeederVacuum", 1},
        {"Settings.Unwinder.NearEndDiameter", 0},
        {"Motion.Winder.MaxAllowedDiameter", 305},
        {"Options.ExternalFeeder", 0},
        {"Motion.Unwinder.Kp3", 0.3},
        {"Motion.Unwinder.Kff3", 0.15},
        {"Motion.Winder.Kp", 0.5},
        {"Motion.Winder.Kff", 0.2},
        {"Motion.UnwinderBigRoll.Kp", 0.1},
        {"Motion.UnwinderBigRoll.Kff", 0.5},
        {"Motion.WinderBigRoll.Kp", 0.05},
        {"Motion.WinderBigRoll.Kff", 0.5},
        {"Motion.Feeder.Kp", 1.0},
    };
    // Parameters that carry a number besides their name; those in p are defined with id 0.
    std::map<int, std::pair<const char*, double>> by_id = {
        {1048, {"Motion.WinderBigRoll.DiamSensDistance", 449}},
        {1065, {"Motion.UnwinderBigRoll.DiamSensDistance", 660}},
        {1067, {"Motion.Unwinder1000.DiamSensDistance", 660}},
        {1068, {"Motion.Unwinder500.DiamSensDistance", 449}},
    };
    // An override of a numbered parameter changes its value and keeps its id:
    // Motion.Unwinder500.DiamSensDistance set to 500 is still 1068. Put into p instead, it would
    // be defined twice. A name found in neither table becomes a new parameter.
    for (const auto& [name, value] : overrides) {
      bool is_id = false;
      for (auto& [id, entry] : by_id)
        if (name == entry.first) entry.second = value, is_id = true;
      if (!is_id) p[name] = value;
    }
    for (const auto& [name, value] : p) Define(name.c_str(), value, 0);
    for (const auto& [id, entry] : by_id) Define(entry.first, entry.second, id);
    QELparm::Load();
    // Installed before the builder runs, so errors raised while building are recorded as well.
    GetErrorRegistry().SetApplicationFilter(&errors_);
    app_.SetCommandLine(command_line);
    EXPECT_TRUE(CTRL_BuildModel10Machine(Plotter()));
    CTRL_RefreshRollSettings();
  }
  // The wide range leaves room for any value a test is likely to give. The cast null pointer
  // selects the double overload without binding a variable, and the unique_ptr keeps each
  // parameter at a fixed address while the vector grows.
  void Define(const char* name, double value, int id) {
    parms_.push_back(std::make_unique<QELparm>(name, -1e9, value, 1e9,
                                               static_cast<double*>(nullptr), id, "%.0lf"));
  }
  // The name must already be defined, since the result of Find is used directly.
  static double Value(const char* name) { return QELparm::Find(name)->Value(); }

  // One cycle: the boards, the roll task, 1 ms.
  void Cycle(int n = 1) {
    // Boards run first and the roll task after them, both at the same clock reading; time moves
    // last. Cycle(5) does this five times and ends 5 ms later.
    for (int i = 0; i < n; ++i) {
      for (const auto& d : factory_.Created())
        if (d.device) d.device->Execute();
      CTRL_RollControlTask(nullptr);
      clock_.AdvanceMs(1);
    }
  }
  machine_sim::SimBoard* Board(const char* name) { return factory_.Find(name); }

  // Declaration order matters, as members are destroyed in reverse: the parameters go before the
  // registry they were made in, and each scoped override goes before the object it points to.
  testing_support::TempWorkDir dir_;
  platform::FakeClock clock_;
  platform::ScopedClock use_clock_{clock_};
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  std::vector<std::unique_ptr<QELparm>> parms_;
  PlxAppCore app_;
  ErrorCodes errors_;
  machine_sim::RecordingFactory factory_;
};

class Model10Machine : public ::testing::Test {
 protected:
  // A new machine in place of the one before (for tables of machines).
  void Fresh() {
    // The old rig must be gone first. Assigning alone would construct the new one and then run the
    // old destructor, which sets ModelId to 0 and rests the shared records underneath it.
    rig_.reset();
    rig_ = std::make_unique<Rig>();
  }
  void Build(int variant, int width, const std::map<std::string, double>& overrides = {},
             const char* command_line = "Plexafw64") {
    rig_->Build(variant, width, overrides, command_line);
  }
  void Cycle(int n = 1) { rig_->Cycle(n); }
  machine_sim::SimBoard* Board(const char* name) { return rig_->Board(name); }
  static double Value(const char* name) { return Rig::Value(name); }
  ErrorCodes& errors() { return rig_->errors_; }
  machine_sim::RecordingFactory& factory() { return rig_->factory_; }
  platform::FakeClock& clock() { return rig_->clock_; }
  PlxAppCore& app() { return rig_->app_; }

  // Declared before rig_, so it is set up earlier and outlives the machine.
  machine_testing::KeptLoopSettings loop_settings_;
  std::unique_ptr<Rig> rig_ = std::make_unique<Rig>();
};

}  // namespace model10_testing
