#pragma once
// A machine of models 12 and 13 built by its own builder on simulated boards (a recording
// factory), with its parameters, the application, an error filter that keeps the codes raised,
// and the test's clock. The cycle callbacks are stepped by hand; no loop thread runs.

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
#include "machine/ctrl_units.h"
#include "machine/machine_tasks.h"
#include "machine/model12_builder.h"
#include "machine/model12_record.h"
#include "machine/units/model12_tasks.h"
#include "machine_sim/recording_factory.h"
#include "platform/clock.h"
#include "print/print_path.h"
#include "support/temp_dir.h"

namespace model12_testing {

class ErrorCodes final : public ErrorFilter {
 public:
  bool FilterError(ErrorRecord* record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    codes_.push_back({record->code, record->sub1, record->sub2});
    texts_.emplace_back(record->message != nullptr ? record->message : "");
    return false;
  }
  // (code, sub-code 1, sub-code 2) that reached the application since the last call.
  std::vector<std::vector<int>> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.clear();
    return std::exchange(codes_, {});
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<int>> codes_;
  std::vector<std::string> texts_;
};

class Model12Machine : public ::testing::Test {
 protected:
  Model12Machine() {
    // A test before may have run an automation object of its own, whose end left the process
    // none: the machine's devices would post their errors past its decision table.
    Plotter().MakeCurrent();
    Plotter().UseUsbCan = 0;
    Ctrl().StatusWord = 0;
    JobState = kJobIdle;
    GetErrorRegistry().SetApplicationFilter(&errors_);
    for (const auto& [name, value] : Defaults()) Define(name.c_str(), value);
    QELparm::Load();
  }
  ~Model12Machine() override {
    Release();
    GetErrorRegistry().RemoveFilter(&errors_);
    Ctrl().StatusWord = 0;
    JobState = kJobIdle;
    ModelId = 0;
  }
  void Release() {
    CTRL_ReleaseDevices();
    FieldBusManager::Instance().DeleteAccessors();
    factory_.Clear();
    UnitsRecord& u = Units();
    for (SafetyInput& row : u.SafetyInputs) row.number = 0;
    for (int c : {1, 61, 97, 68}) u.StatusImage[c] = 0;
  }

  // The parameters of a machine of the model and printing width, with the overrides, and the
  // machine built on them.
  void Build(int model, int width, const std::map<std::string, double>& overrides = {},
             const char* command_line = "Plexafw64") {
    Release();
    ModelId = static_cast<std::int8_t>(model);
    std::map<std::string, double> p = Defaults();
    p["Motion.Carriage.PrintingWidth"] = width;
    for (const auto& [name, value] : overrides) p[name] = value;
    for (const auto& [name, value] : p) QELparm::Find(name.c_str())->Set(value, false);
    app_.SetCommandLine(command_line);
    CTRL_ResetModel12Tasks();
    EXPECT_TRUE(CTRL_BuildModel12Machine(Plotter()));
    CTRL_RefreshModel12Tasks();
  }
  static std::map<std::string, double> Defaults() {
    return {
        {"Motion.Carriage.PrintingWidth", 2300},
        {"Devices.Enable.Keypad", 1},
        {"Devices.Enable.Carriage_VEK183", 1},
        {"Devices.Enable.PMU_ISS_VEK184", 1},
        {"Devices.Enable.Wiper", 1},
        {"Devices.Enable.Xaxis", 1},
        {"Devices.Enable.Yaxis", 1},
        {"Devices.Enable.Unwinder", 1},
        {"Devices.Enable.MovingRoll", 1},
        {"Devices.Enable.Zaxis", 1},
        {"Options.EnableBeltHeater", 1},
        {"Devices.Enable.Washer", 1},
        {"Devices.Enable.FoldSensors", 1},
        {"Devices.Enable.SafetyPLC", 1},
        {"Options.SafetyPLCvers", 2},
        {"Options.PressureRoll", 0},
        {"Options.EnableMovingRoll", 0},
        {"Options.MovingRollHeater", 0},
        {"Options.EnableWidener", 0},
        {"Motion.Belt.MaxSpeedRange", 3000},
        {"Motion.Belt.MaxJogSpeedPercent", 50.7},
        {"Motion.Belt.EncoderResolution", 2540},
        {"Motion.CarriageHeight.MinPulsesLimit", -100},
        {"Motion.CarriageHeight.MaxPulsesLimit", 40000},
        {"HeadsLayout.NumberOfColors", 8},
        {"HeadsLayout.HeadsPerColor", 4},
        {"InkSupply.NumberOftanks", 4},
        {"InkSupply.EnableWacuumTrapCheck", 1},
        {"Status.BeltHeater", 0},
        {"Devices.Enable.CarriageTankHeater1", 0},
        {"Devices.Enable.CarriageTankHeater2", 0},
    };
  }
  void Define(const char* name, double value) {
    parms_.push_back(std::make_unique<QELparm>(name, -1e9, value, 1e9,
                                               static_cast<double*>(nullptr), 0, "%.1lf"));
  }
  static double Value(const char* name) { return QELparm::Find(name)->Value(); }
  machine_sim::SimBoard* Board(const char* name) { return factory_.Find(name); }

  machine_testing::KeptLoopSettings loop_settings_;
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

}  // namespace model12_testing
