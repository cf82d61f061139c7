// The external unwinder and winder of models 12 and 13: what the builders ask for, the monitor
// of another maker's unit, the Zav-Link words, and the maker's unit stepped one cycle at a time
// on the test's clock over a roll model behind its simulated drive.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fieldbus/fieldbus_manager.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/model10_machine.h"
#include "machine/model12_record.h"
#include "machine/units/ext_rolls.h"
#include "machine_sim/roll_model.h"
#include "support/wait_until.h"

namespace {

using model10_testing::DrainPanel;
using model10_testing::ErrorCodes;
using Codes = std::vector<std::vector<int>>;
using Panel = std::vector<std::pair<int, int>>;

// These masks are written out here instead of being taken from a machine header, so a status bit
// that moves in the code under test makes these tests fail.
constexpr std::uint32_t kEndOfMedia = 1u << 4;
constexpr std::uint32_t kUnwinderFailure = 1u << 5;
constexpr std::uint32_t kUnwinderNotReady = 1u << 7;
constexpr std::uint32_t kWinderFailure = 1u << 9;
constexpr std::uint32_t kWinderNotReady = 1u << 10;
constexpr std::uint32_t kWinderMaxDiameter = 1u << 11;
constexpr int K = QELdrv::kKeep;
// Bits of the status byte in ExternalUnitRecords, a different layout from the status word above. A
// healthy unit reads kConnected | kReady, which is 0xA0.
constexpr std::uint8_t kReady = 1u << 5, kFault = 1u << 6, kConnected = 1u << 7;

bool Bit(std::uint32_t bit) { return (Ctrl().StatusWord.load() & bit) != 0; }

// The raw word of a dancer position (percent).
std::uint16_t DancerRaw(double percent) {
  // The scale is 98 counts per percent, so 50 % is 4900 and 100 % is 9800. A result above 65535
  // would not fit the word, so the full-scale test writes its raw value directly.
  return static_cast<std::uint16_t>(std::lround(percent * 98.0));
}
// The raw word of a diameter (mm).
std::uint16_t DiameterRaw(double mm) {
  // The diameter scale runs backwards: a larger roll gives a smaller word. 1098 mm is raw 0, 74 mm
  // is raw 7876, and 300 mm comes to 798 x 7876 / 1024, rounded to 6138. One count is about 0.13
  // mm. An argument above 1098 would go negative and wrap in the cast.
  return static_cast<std::uint16_t>(std::lround((1098.0 - mm) * 7876.0 / 1024.0));
}

using Task = void (*)(void*);
// Translates the names under which the builders register their callbacks into functions that
// Cycle() can call. Cycle() skips a name that is not in this map without a word, so a new task of
// these units has to be added here before the tests can step it.
const std::map<std::string, Task>& Tasks() {
  static const std::map<std::string, Task> tasks = {
      {"ExtRoll_AutoReadyTask", ExtRoll_AutoReadyTask},
      {"ExtUnwinder_Task", ExtUnwinder_Task},
      {"ExtWinder_Task", ExtWinder_Task},
      {"ExtUnwinder_MonitorTask", ExtUnwinder_MonitorTask},
      {"ExtWinder_MonitorTask", ExtWinder_MonitorTask},
      {"ExtUnwinder_ZavLinkTask", ExtUnwinder_ZavLinkTask},
      {"ExtWinder_ZavLinkTask", ExtWinder_ZavLinkTask},
  };
  return tasks;
}

// Puts the process-wide machine state back to idle. The fixture calls it on both sides of each
// test, and tests that build the machine more than once call it between builds, because latches,
// status bits and learned directions would otherwise leak into the next pass.
void ResetMachine() {
  CTRL_ResetExtRolls();
  Ctrl().StatusWord = 0;
  Ctrl().RemoteMode = 0;
  JobState = kJobIdle;
  CurrentJob().paused = 0;  // entering local mode pauses the job
  Plotter().PrintingON.value.store(false);
  for (auto& a : UnitCommands().EnableAutoMode) a = 0;
  UnitCommands().ExtUnwinderDirection = 0;
  for (auto& r : Plotter().ExternalUnitRecords) r.status = 0;
  Units().StatusImage[92] = 0;
  // One test changes a gain and an offset here; without this reset its scaling would carry over to
  // later tests.
  for (auto& p : Plotter().PlcOutputs.analog) {
    p.gain = 1.0;
    p.offset = 0.0;
    p.SetRaw(0);
  }
  // Throws away panel messages still queued, since the tests compare what DrainPanel returns with
  // an exact list.
  DrainPanel();
}

// Owns the fake clock, parameters, recording device factory and error collector behind each test.
// A test calls Build() first, then sets inputs through Keys, SetDancer or the status records, and
// advances time with Cycle(). Data(side) and Unit(side) give direct access to the state that the
// tasks work on.
class ExtRollsTest : public ::testing::Test {
 protected:
  ExtRollsTest() {
    ModelId = 12;
    Plotter().UseUsbCan = 0;
    ResetMachine();
  }
  ~ExtRollsTest() override {
    // The devices go before the bus accessors, the same order as in the tests that rebuild. The
    // error filter points at errors_, a member, so it has to be removed before the members are
    // destroyed.
    CTRL_ReleaseDevices();
    FieldBusManager::Instance().DeleteAccessors();
    GetErrorRegistry().RemoveFilter(&errors_);
    if (app_.mediaFeedingSpeed.value.load() != 0) app_.mediaFeedingSpeed.value.store(0);
    ResetMachine();
    ModelId = 0;
  }

  // Creates the parameters, the X and Y drives and then the two external units of the given kinds.
  // The defaults below are written again on each call, so an override from an earlier Build does
  // not survive into the next one. An override whose name is missing from the defaults would not
  // get that treatment.
  void Build(int unwinder, int winder, const std::map<std::string, double>& overrides = {}) {
    std::map<std::string, double> p = {
        {"Options.ExternalUnwinderType", unwinder},
        {"Options.ExternalWinderType", winder},
        {"Motion.Carriage.PrintingWidth", 2300},
        {"NVram.ExtUnwinderRollDirection", 0},
        {"NVram.ExtWinderRollDirection", 0},
        {"Motion.ExtUnwinder.TorqueTimeout", 30000},
        {"Motion.ExtWinder.TorqueTimeout", 30000},
        {"Motion.ExtUnwinder.pid_kp", -1.0},
        {"Motion.ExtUnwinder.pid_ki", 0.0},
        {"Motion.ExtUnwinder.pid_kff", 1.0},
        {"Motion.ExtWinder.pid_kp", -1.0},
        {"Motion.ExtWinder.pid_ki", 0.0},
        {"Motion.ExtWinder.pid_kff", -1.0},
    };
    for (const auto& [name, value] : overrides) p[name] = value;
    // A machine built again in the same test takes the new values.
    for (const auto& [name, value] : p)
      if (QELparm* existing = QELparm::FindExisting(name.c_str()))
        existing->Set(value, false);
      else
        parms_.push_back(std::make_unique<QELparm>(name.c_str(), -1e9, value, 1e9,
                                                   static_cast<double*>(nullptr), 0, "%.0lf"));
    QELparm::Load();
    GetErrorRegistry().SetApplicationFilter(&errors_);
    PLOTTER& m = Plotter();
    // X and Y have to exist before any cycle runs: the failure and limit tests check that the
    // external units halt them.
    m.XAxisDevice = CTRL_CreateDevice({"LXM32M", "Xaxis", 11, "vantel_vek:1->can0:11", ""});
    m.YAxisDevice = CTRL_CreateDevice({"LXM32M", "Yaxis", 12, "vantel_vek:1->can0:12", ""});
    m.XAxis = m.YAxis = 0;
    CTRL_AddExtUnwinder();
    CTRL_AddExtWinder();
    Model12().MaxMediaSpeed = 0.5;
  }

  // One cycle: the boards, the registered tasks, 1 ms.
  void Cycle(int n = 1) {
    const std::vector<std::string> names = factory_.Callbacks();
    for (int i = 0; i < n; ++i) {
      for (const auto& d : factory_.Created())
        if (d.device) d.device->Execute();
      if (on_cycle_) on_cycle_();
      for (const std::string& name : names)
        if (auto t = Tasks().find(name); t != Tasks().end()) t->second(nullptr);
      clock_.AdvanceMs(1);
    }
  }
  // Cycles until the condition holds; false after the limit.
  template <class Cond>
  bool CycleUntil(Cond cond, int limit_ms) {
    for (int i = 0; i < limit_ms; ++i) {
      if (cond()) return true;
      Cycle();
    }
    return cond();
  }

  machine_sim::SimBoard* Board(const char* name) { return factory_.Find(name); }
  static ExtRollData& Data(int side) { return ExtRolls().data[side]; }
  static ExtRollUnit& Unit(int side) { return ExtRolls().unit[side]; }
  static int State(int side) { return Unit(side).State(); }
  // Writes the input word directly. This lasts only while no roll model is attached to the side,
  // since the model hook overwrites the word in each cycle.
  static void SetDancer(int side, double percent) { Data(side).dancer.SetRaw(DancerRaw(percent)); }
  static void Keys(int side, bool fwd, bool rev) {
    IoStore(Data(side).jogForward, std::uint8_t{fwd});
    IoStore(Data(side).jogReverse, std::uint8_t{rev});
  }
  // True while a jog request is pending on axis 0, whatever its speed. A roll held with torque is
  // a jog at speed 0, so a test that means a turning roll has to look at jog_speed too.
  static bool Jogging(QELdrv* d) { return d->RequestPending(0, QELdrv::kJogRequest); }

  // The declaration order is part of the design: members are destroyed in reverse, so the
  // parameters go before the registry that they were created in, and the scoped clock and registry
  // are undone before the objects they refer to.
  testing_support::TempWorkDir dir_;
  platform::FakeClock clock_;
  platform::ScopedClock use_clock_{clock_};
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  std::vector<std::unique_ptr<QELparm>> parms_;
  PlxAppCore app_;
  ErrorCodes errors_;
  machine_sim::RecordingFactory factory_;
  std::function<void()> on_cycle_;
};

// Kind 1 gets just a monitor, kind 2 a drive with its control task, kind 3 a PLC with both a link
// task and a monitor, and 0, 7 and -1 get nothing. The lists are compared in order of
// registration. ExtRoll_AutoReadyTask appears once even when both sides are kind 2, and is still
// there when the winder alone is.
TEST_F(ExtRollsTest, EachKindBuildsItsDevicesAndTasks) {
  const struct {
    int unwinder, winder;
    std::vector<std::string> devices;  // model name unit address, beside X and Y
    std::vector<std::string> tasks;
  } cases[] = {
      {0, 0, {}, {}},
      {1, 1, {}, {"ExtUnwinder_MonitorTask", "ExtWinder_MonitorTask"}},
      {2,
       2,
       {"LXM32M ExtUnwinder 1 vantel_vek:4->can0:1", "LXM32M ExtWinder 15 vantel_vek:5->can0:1"},
       {"ExtRoll_AutoReadyTask", "ExtUnwinder_Task", "ExtWinder_Task"}},
      {1,
       2,
       {"LXM32M ExtWinder 15 vantel_vek:5->can0:1"},
       {"ExtUnwinder_MonitorTask", "ExtRoll_AutoReadyTask", "ExtWinder_Task"}},
      {3,
       3,
       {"SchneiderPLC Zav-Link::Unwinder 54 modbus:54", "SchneiderPLC Zav-Link::Winder 55 modbus:55"},
       {"ExtUnwinder_ZavLinkTask", "ExtUnwinder_MonitorTask", "ExtWinder_ZavLinkTask",
        "ExtWinder_MonitorTask"}},
      {7, -1, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.unwinder) + "/" + std::to_string(c.winder));
    Build(c.unwinder, c.winder);
    std::vector<std::string> devices;
    for (const auto& d : factory_.Created())
      if (d.name != "Xaxis" && d.name != "Yaxis")
        devices.push_back(d.model + " " + d.name + " " + std::to_string(d.unit_id) + " " +
                          d.address);
    EXPECT_EQ(devices, c.devices);
    EXPECT_EQ(factory_.Callbacks(), c.tasks);
    // The 7/-1 case follows 3/3, so it also shows that the PLC pointers are null again after the
    // teardown between builds.
    EXPECT_EQ(Plotter().ExtUnwinderPlcDevice != nullptr, c.unwinder == 3);
    EXPECT_EQ(Plotter().ExtWinderPlcDevice != nullptr, c.winder == 3);
    CTRL_ReleaseDevices();
    FieldBusManager::Instance().DeleteAccessors();
    factory_.Clear();
    ResetMachine();
  }
}

TEST_F(ExtRollsTest, TheMakersUnitIsSetUpOnItsOwnBoard) {
  // The two widths sit on either side of the step in the largest roll: up to 2300 the limit is
  // 1000 mm, from 2301 it is 700 mm.
  for (int width : {2300, 2301}) {
    SCOPED_TRACE(width);
    Build(2, 2, {{"Motion.Carriage.PrintingWidth", width}});
    for (int side : {kExtUnwinderSide, kExtWinderSide}) {
      const bool winder = side == kExtWinderSide;
      SCOPED_TRACE(winder ? "winder" : "unwinder");
      machine_sim::SimBoard* d = Board(winder ? "ExtWinder" : "ExtUnwinder");
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(Data(side).drive, d);
      std::vector<std::string> configs;
      // Flattens a setting to one string: the text if there is one, otherwise the first number,
      // then the second number if it is not zero. EncoderScaling with 1 and 32768 becomes
      // "EncoderScaling=1,32768".
      for (const auto& c : d->Configs())
        configs.push_back(c.key + "=" + (c.text.empty() ? std::to_string(c.a) : c.text) +
                          (c.b ? "," + std::to_string(c.b) : ""));
      EXPECT_EQ(configs, (std::vector<std::string>{"ConfigFile=DeviceConfigs/Ext-UWN-01.ccr",
                                                   "EncoderScaling=1,32768",
                                                   "IOM Inhibit Time=50"}));
      const auto* halt = d->FindBit(machine_sim::Binding::kCommand, 0, "Halt");
      ASSERT_NE(halt, nullptr);
      // Both sides bind Halt to the same channel byte, as they do digital output 10 further down,
      // so one byte acts on both units.
      EXPECT_EQ(halt->variable, CTRL_ChannelByte(1));
      // Compares addresses, not values. The rest of the tests write these fields of Data(side) in
      // place of real inputs, which is valid only as long as the board is bound to exactly these
      // variables.
      const struct {
        machine_sim::Binding::Kind kind;
        int point;
        const void* variable;
      } points[] = {
          {machine_sim::Binding::kDigitalIn, 10, &Data(side).jogForward},
          {machine_sim::Binding::kDigitalIn, 11, &Data(side).jogReverse},
          {machine_sim::Binding::kDigitalIn, 12, &Data(side).centerFault},
          {machine_sim::Binding::kDigitalIn, 13, &Data(side).mediaFeed},
          {machine_sim::Binding::kDigitalOut, 10, CTRL_ChannelByte(79)},
          {machine_sim::Binding::kAnalogIn, 11, &Data(side).dancer.raw},
          {machine_sim::Binding::kAnalogIn, 12, &Data(side).diameter.raw},
      };
      for (const auto& p : points) {
        SCOPED_TRACE(p.point);
        const auto* b = d->FindBinding(p.kind, 0, p.point);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->variable, p.variable);
      }
      const QELaxis& a = *d->Axis(0);
      EXPECT_EQ(a.settings[QELaxis::kPositionRefreshMs], 1000);
      EXPECT_EQ(a.settings[QELaxis::kJogSpeedMin], -3000);
      EXPECT_EQ(a.settings[QELaxis::kJogSpeedMax], 3000);
      // This is the set-point straight after the build. A winder jog moves its target to 67, which
      // another test checks, so this has to be read before any key is pressed.
      EXPECT_EQ(Unit(side).target, winder ? 65 : 30);
      EXPECT_EQ(Data(side).maxDiameter, width > 2300 ? 700 : 1000);
      EXPECT_EQ(Unit(side).phase.label, std::string(winder ? "Zav Ex Winder mgr:" : "Zav Ex Unwinder mgr:"));
      EXPECT_STREQ(Unit(side).jogPid.Name(), winder ? "ExtWinder Jog" : "ExtUnwinder Jog");
      EXPECT_STREQ(Unit(side).printPid.Name(), winder ? "ExtWinder Print" : "ExtUnwinder Print");
      ErrorRecord record;
      ASSERT_TRUE(LookupError(record, 441, winder ? 5 : 4, 0, 0, nullptr));
      EXPECT_STREQ(record.messageText,
                   winder ? "External winder not found" : "External unwinder not found");
    }
    // Dancer 0 % at raw 0 and 100 % at raw 9800; diameter 1098 mm at raw 0, 74 mm at raw 7876.
    ExtRollData& r = Data(kExtUnwinderSide);
    r.dancer.SetRaw(9800);
    EXPECT_NEAR(r.dancer.Value(), 100.0, 1e-9);
    r.diameter.SetRaw(7876);
    EXPECT_NEAR(r.diameter.Value(), 74.0, 1e-9);
    r.diameter.SetRaw(0);
    EXPECT_NEAR(r.diameter.Value(), 1098.0, 1e-9);
    std::vector<std::string> layouts;
    // Renders each layout as "board/line: nodes". The whole body runs for two widths, and the
    // exact comparison below holds on the second pass because factory_.Clear() empties the record.
    for (const auto& l : factory_.LineLayouts()) {
      std::string s = std::to_string(l.board) + "/" + std::to_string(l.line) + ":";
      for (int node : l.nodes) s += " " + std::to_string(node);
      layouts.push_back(s);
    }
    EXPECT_EQ(layouts, (std::vector<std::string>{"4/0: 1", "5/0: 1"}));
    CTRL_ReleaseDevices();
    FieldBusManager::Instance().DeleteAccessors();
    factory_.Clear();
    ResetMachine();
  }
}

// Motor speed and acceleration follow from the roll's circumference and a gear ratio of 28, with
// the diameter held between 74 and 1098 mm. Results are cut, not rounded: for the full roll 28 x
// 500 x 60 / (1098 x pi) is 243.5 and gives 243, and for the core 28 x 60 x 150 / (74 x pi) is
// 1083.97 and gives 1083.
TEST_F(ExtRollsTest, RollSpeedKeepsTheDiameterWithinTheSensorsScale) {
  Build(2, 2);
  ExtRollData& r = Data(kExtUnwinderSide);
  const struct {
    const char* what;
    std::uint16_t raw;
    double speed;
    int rpm, acc;
  } cases[] = {
      // 28 x 60 x 150 / (d x pi) and 28 x 500 x 60 / (d x pi).
      {"full roll", 0, 150.0, 73, 243},
      {"core", 7876, 150.0, 1083, 3613},
      {"beyond the scale: the core", 9000, 150.0, 1083, 3613},
      {"far beyond, the value negative: the core", 65535, 150.0, 1083, 3613},
      {"speed beyond the drive: its limit", 7876, 1000.0, 3000, 3613},
      {"a negative speed stays negative", 0, -150.0, -73, 243},
      {"no speed", 0, NAN, 0, 243},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    r.diameter.SetRaw(c.raw);
    int rpm = -1, acc = -1;
    ExtRoll_SpeedToRpm(c.speed, r, &rpm, &acc);
    EXPECT_EQ(rpm, c.rpm);
    EXPECT_EQ(acc, c.acc);
  }
  // A diameter scale never set (factor and offset 0) gives the core, not a division by zero.
  r.diameter.factor = 0.0;
  r.diameter.offset = 0.0;
  int rpm = 0, acc = 0;
  ExtRoll_SpeedToRpm(150.0, r, &rpm, &acc);
  EXPECT_EQ(rpm, 1083);
  // A diameter that is not a number falls to the other end of the range, the full 1098 mm, as the
  // 73 rpm show. That is the slowest speed for a given media speed.
  r.diameter.factor = NAN;
  ExtRoll_SpeedToRpm(150.0, r, &rpm, &acc);
  EXPECT_EQ(rpm, 73);
}

// Kind 3 runs the same kind of monitor task as kind 1, so one build covers the monitor on both
// sides. Record 4 belongs to the unwinder and record 5 to the winder; StatusImage[92] says whether
// media is present.
TEST_F(ExtRollsTest, MonitorReportsAnotherMakersUnitAndStopsX) {
  Build(1, 3);
  QELdrv* x = Plotter().XAxisDevice;
  auto& unwinder = Plotter().ExternalUnitRecords[4].status;
  auto& winder = Plotter().ExternalUnitRecords[5].status;
  Units().StatusImage[92] = 1;
  // Not connected: nothing is reported, whatever the other bits say.
  unwinder = kFault;
  winder = kFault;
  Cycle(5);
  EXPECT_EQ(Ctrl().StatusWord.load(), 0u);
  EXPECT_EQ(x->Axis(0)->halt, 0);
  // Connected without Ready while media is present: not ready.
  unwinder = kConnected;
  winder = kConnected | kReady;
  Cycle();
  EXPECT_TRUE(Bit(kUnwinderNotReady));
  EXPECT_FALSE(Bit(kWinderNotReady));
  // During a job that started without media the unit's readiness is not asked for.
  Units().StatusImage[92] = 0;
  // The job has to be seen for one cycle without media. That decision then sticks for the rest of
  // the job, so media appearing later does not raise the bit until the job has ended.
  JobState = kJobPrinting;
  Cycle();
  Units().StatusImage[92] = 1;
  Cycle();
  EXPECT_FALSE(Bit(kUnwinderNotReady));
  JobState = kJobIdle;
  Cycle();
  EXPECT_TRUE(Bit(kUnwinderNotReady));
  // A fault: the failure bit and a halt of X, held 1000 ms after the fault clears.
  winder = kConnected | kReady | kFault;
  Cycle();
  EXPECT_TRUE(Bit(kWinderFailure));
  EXPECT_FALSE(Bit(kUnwinderFailure));
  EXPECT_EQ(x->Axis(0)->halt, 1);
  winder = kConnected | kReady;
  // The last faulty cycle ran at some time t. These 998 cycles end at t + 998, still inside the
  // hold, and the three that follow reach t + 1001, just past it.
  Cycle(998);
  EXPECT_TRUE(Bit(kWinderFailure));
  EXPECT_EQ(x->Axis(0)->halt, 1);
  Cycle(3);
  EXPECT_FALSE(Bit(kWinderFailure));
  EXPECT_EQ(x->Axis(0)->halt, 0);
}

// Word 0 carries the media feeding speed and word 1 the average production speed. Bits 0 and 1
// tell the two directions of the Y axis apart, and bit 2 is set while printing.
TEST_F(ExtRollsTest, ZavLinkWordsAndBits) {
  Build(3, 0);
  PLOTTER& m = Plotter();
  // A gain on one word and an offset on the other, so the expected values show that each word's
  // own scaling is applied.
  m.PlcOutputs.analog[0].gain = 2.0;
  m.PlcOutputs.analog[1].offset = 10.0;
  app_.mediaFeedingSpeed.value.store(0.25f);
  app_.averageProductionSpeed.value.store(0.5f);
  m.YAxisDevice->Axis(0)->actual_velocity = 11;
  JobState = kJobPrinting;
  Cycle();
  // 0.25 m/s x 60 x 1000 / 50 = 300, x 2; 0.5 m/s gives 600, + 10.
  EXPECT_EQ(m.PlcOutputs.analog[0].Raw(), 600);
  EXPECT_EQ(m.PlcOutputs.analog[1].Raw(), 610);
  EXPECT_EQ(m.PlcOutputs.bits[0], 1);
  EXPECT_EQ(m.PlcOutputs.bits[1], 0);
  EXPECT_EQ(m.PlcOutputs.bits[2], 1);
  m.YAxisDevice->Axis(0)->actual_velocity = -11;
  JobState = kJobIdle;
  // A speed beyond the word keeps the word at its end.
  app_.mediaFeedingSpeed.value.store(1e9f);
  Cycle();
  EXPECT_EQ(m.PlcOutputs.analog[0].raw, 65535);
  EXPECT_EQ(m.PlcOutputs.bits[0], 0);
  EXPECT_EQ(m.PlcOutputs.bits[1], 1);
  EXPECT_EQ(m.PlcOutputs.bits[2], 0);
  // The fixture's destructor puts only the feeding speed back to zero, so the production speed has
  // to be cleared here.
  app_.mediaFeedingSpeed.value.store(0.0f);
  app_.averageProductionSpeed.value.store(0.0f);
}

// The maker's unit over a roll model: the drive's jog turns the roll, the roll moves the dancer.
class ExtRollModelTest : public ExtRollsTest {
 protected:
  // Call this after Build(), because the hook dereferences the side's drive. The hook is installed
  // once and looks up the models by side in each cycle, so a second Attach just adds its model and
  // a test may swap a model while running. The 0.001 s step has to match the 1 ms that Cycle()
  // adds to the clock.
  void Attach(int side, machine_sim::RollModelConfig config) {
    model_[side] = std::make_unique<machine_sim::RollModel>(config);
    if (!on_cycle_)
      on_cycle_ = [this] {
        for (int s = 0; s < kExtSides; ++s) {
          if (!model_[s]) continue;
          QELdrv* d = Data(s).drive;
          const QELaxis& a = *d->Axis(0);
          const int rpm = Jogging(d) ? (a.jog_direction ? 1 : -1) * a.jog_speed : 0;
          model_[s]->Step(0.001, rpm, belt_mm_s_);
          Data(s).dancer.SetRaw(model_[s]->DancerRaw());
          Data(s).diameter.SetRaw(model_[s]->DiameterRaw());
        }
      };
  }
  // The model's dancer reads 100 % at its slack end; the unit's reads 0 % there.
  static machine_sim::RollModelConfig Config(bool winder, int winding, double dancer) {
    machine_sim::RollModelConfig c;
    c.winder = winder;
    c.winding = winding;
    c.gear_ratio = 28.0;
    c.diameter_mm = 300.0;
    c.dancer_start_percent = 100.0 - dancer;
    c.dancer_raw_at_0 = 9800;
    c.dancer_raw_at_100 = 0;
    c.diameter_gain = -1024.0 / 7876.0;
    c.diameter_offset = 1098.0;
    return c;
  }
  static double Dancer(int side) { return Data(side).dancer.Value(); }
  std::unique_ptr<machine_sim::RollModel> model_[kExtSides];
  // Speed of the media in the model. It is independent of the speeds stored in app_, so a test has
  // to set both to matching values: 0.05 m/s there is 50 mm/s here.
  double belt_mm_s_ = 0.0;
};

// The direction is derived from how the dancer answers a jog, so a roll that does not turn must
// teach nothing. The parameter starts at 0, meaning unknown.
TEST_F(ExtRollModelTest, AJogLearnsTheDirectionOnlyWhenTheDancerMoves) {
  Build(2, 0);
  Attach(kExtUnwinderSide, Config(false, 1, 50.0));
  QELdrv* d = Data(kExtUnwinderSide).drive;
  // Blocked: the jog runs but the dancer stands, the direction stays unknown.
  model_[kExtUnwinderSide]->BlockDrive(true);
  Keys(kExtUnwinderSide, true, false);
  ASSERT_TRUE(CycleUntil([&] { return Jogging(d); }, 5));
  EXPECT_EQ(State(kExtUnwinderSide), ExtRollUnit::kWaitRelease);
  Cycle(2000);
  EXPECT_EQ(Data(kExtUnwinderSide).rollDirection.Get(), 0);
  Keys(kExtUnwinderSide, false, false);
  Cycle(2);
  EXPECT_EQ(State(kExtUnwinderSide), ExtRollUnit::kWaitTorque);
  EXPECT_EQ(d->Axis(0)->jog_speed, 0);  // held with torque
  // Free: forward lets media out, the dancer falls and the direction is learned as +1.
  model_[kExtUnwinderSide]->BlockDrive(false);
  Keys(kExtUnwinderSide, true, false);
  ASSERT_TRUE(CycleUntil([&] { return Data(kExtUnwinderSide).rollDirection.Get() != 0; }, 20000));
  const double fell = Dancer(kExtUnwinderSide);
  EXPECT_EQ(Data(kExtUnwinderSide).rollDirection.Get(), 1);
  EXPECT_EQ(UnitCommands().ExtUnwinderDirection, 1);
  // The dancer started at 50 %, so the direction is accepted only after a move of more than 2.5
  // points; smaller movement does not count.
  EXPECT_LT(fell, 47.5);
  // Both keys count as none: the jog is held.
  Keys(kExtUnwinderSide, true, true);
  Cycle(2);
  EXPECT_EQ(State(kExtUnwinderSide), ExtRollUnit::kWaitTorque);
  // The torque is released after "Motion.ExtUnwinder.TorqueTimeout".
  Keys(kExtUnwinderSide, false, false);
  // The hold began at most two cycles earlier, so this stops just short of the 30000 ms timeout
  // set in Build(), and the 100 ms that follow cover the end of it.
  Cycle(29990);
  EXPECT_EQ(State(kExtUnwinderSide), ExtRollUnit::kWaitTorque);
  ASSERT_TRUE(CycleUntil([&] { return State(kExtUnwinderSide) == ExtRollUnit::kIdle; }, 100));
  EXPECT_FALSE(Jogging(d));
  // The learned direction goes to the parameter off the loop.
  CTRL_RefreshExtRolls();
  EXPECT_EQ(QELparm::Find("NVram.ExtUnwinderRollDirection")->Value(), 1);
}

// With direction +1 the reverse key winds media up and raises the winder's dancer. Pressing a key
// also moves the target from 65 to 67, even when the jog itself is refused.
TEST_F(ExtRollModelTest, WinderJogTargetsSixtySevenAndARaisingJogStopsAboveIt) {
  Build(0, 2, {{"NVram.ExtWinderRollDirection", 1}});
  Attach(kExtWinderSide, Config(true, 1, 80.0));
  QELdrv* d = Data(kExtWinderSide).drive;
  EXPECT_EQ(Unit(kExtWinderSide).target, 65);
  // A jog that would raise the dancer while it is above the set-point is ignored.
  Keys(kExtWinderSide, false, true);
  Cycle(10);
  EXPECT_EQ(Unit(kExtWinderSide).target, 67);
  EXPECT_EQ(State(kExtWinderSide), ExtRollUnit::kIdle);
  EXPECT_FALSE(Jogging(d));
  Keys(kExtWinderSide, false, false);
  Cycle();
  // Below it the raising jog runs and is held once the dancer passes 67 %.
  model_[kExtWinderSide] = std::make_unique<machine_sim::RollModel>(Config(true, 1, 50.0));
  Keys(kExtWinderSide, false, true);
  ASSERT_TRUE(CycleUntil([&] { return Jogging(d) && d->Axis(0)->jog_speed > 0; }, 5));
  // The key is still pressed here: passing the target brings the jog to speed 0 by itself. The 70
  // % bound below allows for less than 3 points of overshoot.
  ASSERT_TRUE(CycleUntil([&] { return d->Axis(0)->jog_speed == 0; }, 30000));
  EXPECT_GT(Dancer(kExtWinderSide), 67.0);
  EXPECT_LT(Dancer(kExtWinderSide), 70.0);
}

TEST_F(ExtRollModelTest, AutomaticModeSearchesTheSetPointAndFollowsFeeding) {
  Build(2, 2, {{"NVram.ExtUnwinderRollDirection", 1}, {"NVram.ExtWinderRollDirection", 1}});
  Attach(kExtUnwinderSide, Config(false, 1, 60.0));
  Attach(kExtWinderSide, Config(true, 1, 60.0));
  UnitCommands().EnableAutoMode[UnitCommandState::kExtUnwinder] = 1;
  UnitCommands().EnableAutoMode[UnitCommandState::kExtWinder] = 1;
  Cycle(2);
  EXPECT_EQ(State(kExtUnwinderSide), ExtRollUnit::kWaitAuto);
  // Both reach their set-points; the auto-ready task then clears both answers in one cycle.
  ASSERT_TRUE(CycleUntil([&] {
    return State(kExtUnwinderSide) == ExtRollUnit::kAuto && State(kExtWinderSide) == ExtRollUnit::kAuto;
  }, 4900));
  EXPECT_NEAR(Dancer(kExtUnwinderSide), 30.0, 3.5);
  EXPECT_NEAR(Dancer(kExtWinderSide), 65.0, 3.5);
  Cycle(2);
  EXPECT_EQ(Unit(kExtUnwinderSide).autoReady, 0);
  EXPECT_EQ(Unit(kExtWinderSide).autoReady, 0);
  EXPECT_EQ(errors_.Take(), Codes{});
  // Media feeding: the rolls follow the belt and keep their dancers near the set-points.
  app_.mediaFeedingSpeed.value.store(0.05f);
  belt_mm_s_ = 50.0;
  Plotter().YAxisDevice->Axis(0)->actual_velocity = 100;
  Cycle(20000);
  EXPECT_NEAR(Dancer(kExtUnwinderSide), 30.0, 10.0);
  EXPECT_NEAR(Dancer(kExtWinderSide), 65.0, 10.0);
  EXPECT_EQ(errors_.Take(), Codes{});
  // Leaving automatic mode holds the rolls and answers.
  app_.mediaFeedingSpeed.value.store(0.0f);
  belt_mm_s_ = 0.0;
  UnitCommands().EnableAutoMode[UnitCommandState::kExtUnwinder] = 0;
  UnitCommands().EnableAutoMode[UnitCommandState::kExtWinder] = 0;
  Cycle();
  EXPECT_EQ(State(kExtUnwinderSide), ExtRollUnit::kWaitTorque);
  EXPECT_EQ(State(kExtWinderSide), ExtRollUnit::kWaitTorque);
}

// With the drive blocked the dancer stays at 50 %, away from both set-points (30 and 65), so the
// search cannot succeed. The unit then goes idle, reports error 66 or 67 with code 2, sends the
// panel one message and clears its own automatic mode flag.
TEST_F(ExtRollModelTest, SetPointSearchTimesOutAfterFiveSeconds) {
  for (int side : {kExtUnwinderSide, kExtWinderSide}) {
    const bool winder = side == kExtWinderSide;
    SCOPED_TRACE(winder ? "winder" : "unwinder");
    Build(winder ? 0 : 2, winder ? 2 : 0,
          {{"NVram.ExtUnwinderRollDirection", 1}, {"NVram.ExtWinderRollDirection", 1}});
    Attach(side, Config(winder, 1, 50.0));
    model_[side]->BlockDrive(true);
    UnitCommands().EnableAutoMode[winder ? UnitCommandState::kExtWinder
                                         : UnitCommandState::kExtUnwinder] = 1;
    Cycle(4990);
    EXPECT_EQ(State(side), ExtRollUnit::kWaitAuto);
    ASSERT_TRUE(CycleUntil([&] { return State(side) == ExtRollUnit::kIdle; }, 20));
    EXPECT_EQ(errors_.Take(), (Codes{{winder ? 67 : 66, 2, 0}}));
    EXPECT_EQ(DrainPanel(), (Panel{{105, 0}}));
    EXPECT_EQ(UnitCommands().EnableAutoMode[winder ? UnitCommandState::kExtWinder
                                                   : UnitCommandState::kExtUnwinder],
              0);
    CTRL_ReleaseDevices();
    FieldBusManager::Instance().DeleteAccessors();
    factory_.Clear();
    // The model goes together with its drive. If the unwinder's model stayed, the hook would still
    // step it in the winder's pass, where no unwinder drive has been built.
    on_cycle_ = nullptr;
    model_[side].reset();
    ResetMachine();
  }
}

// No roll model is attached, so the dancer stays where SetDancer puts it. Crossing 90 % raises the
// error once; 86 % does not rearm it, so the second 90.5 is silent, while 84.5 does and 91 raises
// it again.
TEST_F(ExtRollModelTest, UpperLimitLatchesUntilBelowEightyFivePercent) {
  Build(2, 0, {{"NVram.ExtUnwinderRollDirection", 1}});
  Plotter().PrintingON.value.store(true);
  const struct {
    double dancer;
    bool raised;
  } steps[] = {{89.5, false}, {90.5, true}, {95.0, false}, {86.0, false},
               {90.5, false}, {84.5, false}, {91.0, true}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.dancer);
    SetDancer(kExtUnwinderSide, s.dancer);
    Cycle();
    EXPECT_EQ(errors_.Take(), (s.raised ? Codes{{66, 1, 0}} : Codes{}));
  }
  Plotter().PrintingON.value.store(false);
  // While the belt jogs forward the limit ends the belt's jog and stops feeding.
  SetDancer(kExtUnwinderSide, 50.0);
  Cycle();
  QELdrv* y = Plotter().YAxisDevice;
  y->Jog(0, 1, 1, 100, 100, 100);
  SetDancer(kExtUnwinderSide, 92.0);
  Cycle();
  EXPECT_FALSE(Jogging(y));
  EXPECT_EQ(errors_.Take(), (Codes{{66, 1, 0}}));
  EXPECT_EQ(DrainPanel(), (Panel{{105, 0}}));
  // A dancer reading the whole word (668 %): the limit, and a print speed within the drive's.
  SetDancer(kExtUnwinderSide, 50.0);
  Cycle();
  Plotter().PrintingON.value.store(true);
  Data(kExtUnwinderSide).dancer.SetRaw(65535);
  Cycle();
  EXPECT_EQ(errors_.Take(), (Codes{{66, 1, 0}}));
  app_.averageProductionSpeed.value.store(1e9f);
  // Action 1 starts speed control and 5 updates it. With an absurd production speed and the dancer
  // at full scale, the result still has to stay within 0 to 3000 rpm.
  ExtUnwinder_SpeedControl(Plotter(), 1);
  ExtUnwinder_SpeedControl(Plotter(), 5);
  EXPECT_GE(Unit(kExtUnwinderSide).speedRpm, 0);
  EXPECT_LE(Unit(kExtUnwinderSide).speedRpm, 3000);
  app_.averageProductionSpeed.value.store(0.0f);
  Plotter().PrintingON.value.store(false);
}

// A dancer at 4 % during a job counts as the end of the media on either side. The learned
// directions are dropped, since the next roll may be wound the other way, and the unwinder's
// automatic mode is switched off.
TEST_F(ExtRollModelTest, MediaEndForgetsTheDirectionAndLeavesRemoteMode) {
  Build(2, 2, {{"NVram.ExtUnwinderRollDirection", -1}, {"NVram.ExtWinderRollDirection", 1}});
  SetDancer(kExtUnwinderSide, 40.0);
  SetDancer(kExtWinderSide, 40.0);
  UnitCommands().EnableAutoMode[UnitCommandState::kExtUnwinder] = 1;
  Units().StatusImage[92] = 1;
  Plotter().ExternalUnitRecords[4].status = kConnected | kReady;
  Cycle();
  EXPECT_FALSE(Bit(kUnwinderNotReady));
  EXPECT_FALSE(Bit(kWinderNotReady));
  Ctrl().RemoteMode = 1;
  JobState = kJobPrinting;
  SetDancer(kExtUnwinderSide, 4.0);
  SetDancer(kExtWinderSide, 4.0);
  Cycle();
  EXPECT_EQ(Data(kExtUnwinderSide).rollDirection.Get(), 0);
  EXPECT_EQ(Data(kExtWinderSide).rollDirection.Get(), 0);
  EXPECT_EQ(UnitCommands().ExtUnwinderDirection, 0);
  EXPECT_EQ(UnitCommands().EnableAutoMode[UnitCommandState::kExtUnwinder], 0);
  EXPECT_TRUE(Bit(kEndOfMedia));
  // Without a direction both sides are not ready while media is present.
  Cycle();
  EXPECT_TRUE(Bit(kUnwinderNotReady));
  EXPECT_TRUE(Bit(kWinderNotReady));
  // A jog key clears the end-of-media bit.
  Keys(kExtUnwinderSide, true, false);
  Cycle();
  EXPECT_FALSE(Bit(kEndOfMedia));
}

// The limit depends on the printing width, as in the set-up test. With 1000 mm the bit comes on at
// 1005, stays on at 960 and goes off at 945, so small changes in the reading near the limit do not
// make it flicker.
TEST_F(ExtRollModelTest, WinderFullRollWithHysteresisAndFailureStops) {
  for (int width : {2300, 2301}) {
    SCOPED_TRACE(width);
    Build(2, 2, {{"Motion.Carriage.PrintingWidth", width}});
    const double max = width > 2300 ? 700 : 1000;
    ExtRollData& w = Data(kExtWinderSide);
    const struct {
      double mm;
      bool bit;
    } steps[] = {{max - 10, false}, {max + 5, true}, {max - 40, true}, {max - 55, false}};
    for (const auto& s : steps) {
      SCOPED_TRACE(s.mm);
      w.diameter.SetRaw(DiameterRaw(s.mm));
      Cycle();
      EXPECT_EQ(Bit(kWinderMaxDiameter), s.bit);
    }
    // A unit failure stops X and Y (unwinder) or X and the winder's own drive, unless a key is
    // held.
    QELdrv* wd = w.drive;
    // Gives the winder's drive a running jog, so that the failure stop at the end has something to
    // cancel.
    wd->Jog(0, 1, 1, 100, 100, 100);
    Keys(kExtWinderSide, true, false);
    Plotter().ExternalUnitRecords[5].status = kConnected | kFault;
    Plotter().ExternalUnitRecords[4].status = kConnected | kFault;
    Keys(kExtUnwinderSide, true, false);
    // With a jog key held on each side the failures are still reported, but X is not halted. This
    // lets the operator move a roll while its unit is in fault.
    Cycle();
    EXPECT_TRUE(Bit(kWinderFailure));
    EXPECT_TRUE(Bit(kUnwinderFailure));
    EXPECT_EQ(Plotter().XAxisDevice->Axis(0)->halt, 0);
    Keys(kExtWinderSide, false, false);
    Keys(kExtUnwinderSide, false, false);
    Cycle(2);
    EXPECT_EQ(Plotter().XAxisDevice->Axis(0)->halt, 1);
    EXPECT_EQ(Plotter().YAxisDevice->Axis(0)->halt, 1);
    EXPECT_FALSE(Jogging(wd));
    CTRL_ReleaseDevices();
    FieldBusManager::Instance().DeleteAccessors();
    factory_.Clear();
    ResetMachine();
  }
}

// The speed controls run on a second thread while the unit tasks run on this one, both working on
// the same units. Each dancer starts at its set-point, so automatic mode is reached within 100 ms.
TEST_F(ExtRollModelTest, SpeedControlFromThePrintThreadDrivesTheRollWhilePrinting) {
  Build(2, 2, {{"NVram.ExtUnwinderRollDirection", 1}, {"NVram.ExtWinderRollDirection", 1}});
  Attach(kExtUnwinderSide, Config(false, 1, 30.0));
  Attach(kExtWinderSide, Config(true, 1, 65.0));
  UnitCommands().EnableAutoMode[UnitCommandState::kExtUnwinder] = 1;
  UnitCommands().EnableAutoMode[UnitCommandState::kExtWinder] = 1;
  ASSERT_TRUE(CycleUntil([&] {
    return State(kExtUnwinderSide) == ExtRollUnit::kAuto && State(kExtWinderSide) == ExtRollUnit::kAuto;
  }, 100));
  JobState = kJobPrinting;
  app_.averageProductionSpeed.value.store(0.05f);
  belt_mm_s_ = 50.0;
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  // The print path: start, an update every pass, zero speed after the last.
  std::thread printer([&] {
    // The print path uses action 1 to start, 5 for each update and 2 to finish at zero speed.
    ExtUnwinder_SpeedControl(Plotter(), 1);
    ExtWinder_SpeedControl(Plotter(), 1);
    while (!stop.load()) {
      ExtUnwinder_SpeedControl(Plotter(), 5);
      ExtWinder_SpeedControl(Plotter(), 5);
      ExtUnwinder_SpeedControl(Plotter(), 9);  // no such action: refused
      ++passes;
      std::this_thread::yield();
    }
    ExtUnwinder_SpeedControl(Plotter(), 2);
    ExtWinder_SpeedControl(Plotter(), 2);
  });
  // The loop's 3 s, the print thread passing at least once in every 100 ms of them: a loaded
  // machine may leave a thread unscheduled for longer than the loop takes.
  for (int step = 0; step < 30; ++step) {
    const int seen = passes.load();
    // A fatal assertion would return from the test with the thread still joinable, and destroying
    // such a std::thread ends the whole program. Hence a recorded failure and a break, so that the
    // stop and join below are still reached.
    if (!testing_support::WaitUntil([&] { return passes.load() > seen; }, 30000)) {
      ADD_FAILURE() << "the print thread stopped passing";
      break;
    }
    Cycle(100);
  }
  // The rolls follow the belt: the dancers stay near their set-points.
  EXPECT_NEAR(Dancer(kExtUnwinderSide), 30.0, 10.0);
  EXPECT_NEAR(Dancer(kExtWinderSide), 65.0, 10.0);
  stop = true;
  // The zero-speed calls are the thread's last action, so the speeds can be checked for 0 only
  // after the join.
  printer.join();
  EXPECT_GT(passes.load(), 0);
  EXPECT_EQ(Unit(kExtUnwinderSide).speedRpm, 0);
  EXPECT_EQ(Unit(kExtWinderSide).speedRpm, 0);
  // Each side's print controller is limited to one sign, the unwinder to zero or above and the
  // winder to zero or below, so a correction cannot reverse the roll.
  EXPECT_GE(Unit(kExtUnwinderSide).printPid.output_min, 0.0);
  EXPECT_LE(Unit(kExtWinderSide).printPid.output_max, 0.0);
  // Speed controls on a side without its drive do nothing.
  QELdrv* d = Data(kExtUnwinderSide).drive;
  // Ends the pending jog first; otherwise the check below could not tell an old request from a new
  // one. The drive pointer is put back before anything else runs, as the model hook dereferences
  // it in each cycle.
  d->Jog(0, 0, 0, K, K, K);
  Data(kExtUnwinderSide).drive = nullptr;
  ExtUnwinder_SpeedControl(Plotter(), 1);
  ExtUnwinder_SpeedControl(Plotter(), 5);
  Data(kExtUnwinderSide).drive = d;
  EXPECT_FALSE(Jogging(d));
  JobState = kJobIdle;
  app_.averageProductionSpeed.value.store(0.0f);
}

}  // namespace
