// The machine control against two kinds of machine: stand-in axes that record
// the motion requests they are sent (guards, claims, outputs, the lifecycle's
// tables), and a test builder that wires X, Y and Z as Lexium 32 drives on the
// drive simulator over the virtual CAN bus, with the real automation loop
// carrying out the commands.

#include "machine/ctrl_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "canopen_sim/sim_network.h"
#include "cia402_sim/cia402_drive.h"
#include "error_filters.h"
#include "fieldbus/canopen/xat_binding.h"
#include "fieldbus/devices/lxm32.h"
#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/virtual_accessor.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ink_channels.h"
#include "machine/plotter.h"
#include "platform/can_bus.h"
#include "platform/canopen/master.h"
#include "platform/clock.h"
#include "print/head_control.h"
#include "print/print_path.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "ui/plx_panel.h"

namespace {

using machine_testing::HookFilter;

constexpr double kResolution = 2540.0;  // counts per inch: 1 mm = 100 counts
constexpr std::int32_t kWipingZ = 1000;
constexpr std::int32_t kZOffset = 500;
constexpr std::int32_t kCappingX = 5000;

// An axis that records what it is asked; its done event is the test's to set.
class StubAxis final : public QELdrv {
 public:
  StubAxis(const char* name, int unit) : QELdrv(name, unit) { Axis(0)->ready = 1; }
  bool Move(int, int type, int target, int speed, int acc, int dec, int) override {
    last_type = type;
    last_target = target;
    last_speed = speed;
    last_acc = acc;
    last_dec = dec;
    ++moves;
    return true;
  }
  void Home(int, int, int) override { ++homes; }
  void Jog(int, int on, int direction, int, int, int) override {
    last_on = on;
    last_direction = direction;
    ++jogs;
  }
  bool IsBusy(int) override { return busy; }
  bool IsJogging(int) override { return jogging; }
  int GetAxisState(int) override { return 0; }
  int Sent() const { return moves + homes + jogs; }

  std::atomic<int> moves{0}, homes{0}, jogs{0};
  std::atomic<int> last_type{0}, last_target{0}, last_speed{0}, last_acc{0}, last_dec{0};
  std::atomic<int> last_on{0}, last_direction{0};
  std::atomic<bool> busy{false};
  std::atomic<bool> jogging{false};
};

struct Stubs {
  StubAxis x{"X Axis", 1}, y{"Y Axis", 2}, z{"Z Axis", 3}, wiper{"Wiper", 4};
};
Stubs* g_stubs = nullptr;

bool BuildStubs(PLOTTER& m) {
  Stubs& s = *g_stubs;
  for (QELdrv* d : {static_cast<QELdrv*>(&s.x), static_cast<QELdrv*>(&s.y),
                    static_cast<QELdrv*>(&s.z), static_cast<QELdrv*>(&s.wiper)})
    m.AddDevice(d);
  m.XAxisDevice = &s.x;
  m.YAxisDevice = &s.y;
  m.ZAxisDevice = &s.z;
  m.WiperDevice = &s.wiper;
  m.WiperDoneEvent = &s.wiper.Axis(0)->done;
  return true;
}
void ReleaseStubs(PLOTTER& m) {
  m.ClearDevices();
  m.XAxisDevice = m.YAxisDevice = m.ZAxisDevice = m.WiperDevice = nullptr;
}

// Parameters, the filter and the model for one test; the control stopped at the
// end.
class ControlTest : public ::testing::Test {
 protected:
  ControlTest() {
    ModelId = 10;
    CtrlSimulation = false;
    NoMotionUnit = false;
    Ctrl().InkSupplyHardwareType = 0;
    Ctrl().CommonInkSupply = 0;
    parms_.push_back(std::make_unique<QELparm>("Motion.Carriage.WipingPositionZ", -4000000,
                                               kWipingZ, 4000000, nullptr_i32(), 0, "%.0lf"));
    parms_.push_back(std::make_unique<QELparm>("Motion.CarriageHeight.Offset", -4000000, kZOffset,
                                               4000000, nullptr_i32(), 0, "%.0lf"));
    parms_.push_back(std::make_unique<QELparm>("Motion.Carriage.CappingPosition", -4000000,
                                               kCappingX, 4000000, nullptr_i32(), 0, "%.0lf"));
    parms_.push_back(std::make_unique<QELparm>("Motion.Carriage.CappingPositionZ", -4000000, 0,
                                               4000000, nullptr_i32(), 0, "%.0lf"));
    for (const char* name : {"Motion.CarriageHeight.EncoderResolution",
                             "Motion.Carriage.EncoderResolution", "Motion.Belt.EncoderResolution"})
      parms_.push_back(std::make_unique<QELparm>(name, 1.0, kResolution, 4000000.0,
                                                 static_cast<double*>(nullptr), 0, "%.0lf"));
    parms_.push_back(std::make_unique<QELparm>("HeadsLayout.NumberOfColors", 0, 4, 8, nullptr_i32(),
                                               0, "%.0lf"));
    parms_.push_back(std::make_unique<QELparm>("NVram.WiperWaterChanged", 0.0, 0.0, 1e12,
                                               static_cast<double*>(nullptr), 0, "%.0lf"));
    for (const char* name : {"InkSupply.Cleaning.CappingType", "Devices.Enable.PMU_ISS_VEK184"})
      parms_.push_back(std::make_unique<QELparm>(name, 0, 0, 3, nullptr_i32(), 0, "%.0lf"));
    QELparm::Load();
    GetErrorRegistry().SetApplicationFilter(&filter_);
    // The command-error event outlives a stop: an earlier test's error is not this test's.
    if (platform::Event* error = CTRL_CommandEvent(CMD_ERROR)) error->Reset();
  }
  ~ControlTest() override {
    CTRL_Control(0);
    // A restart of models 10-14 restarts the heads too: their initialisation ends with the test.
    HEAD_Control(4);
    CTRL_ReleaseDevices();
    GetErrorRegistry().RemoveFilter(&filter_);
    CTRL_SetMachineBuilder(CTRL_BuilderGroup(ModelId), {});
    Ctrl().WiperPositionUnknown = 0;
    // A unit error closes inks for the process's life; later tests start with every ink open.
    for (auto& closed : Ink().InkFaultClosed) closed = 0;
    ModelId = 0;
  }
  static std::int32_t* nullptr_i32() { return nullptr; }

  testing_support::TempWorkDir dir_;
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  std::vector<std::unique_ptr<QELparm>> parms_;
  HookFilter filter_;
};

class StubMachineTest : public ControlTest {
 protected:
  void Start(int model = 10) {
    ModelId = static_cast<std::int8_t>(model);
    g_stubs = &stubs_;
    CTRL_SetMachineBuilder(CTRL_BuilderGroup(model), {BuildStubs, ReleaseStubs});
    ASSERT_EQ(CTRL_Control(1), 1);
  }
  // Parked wiper (home switch down), Z ready at z, X at x.
  void Place(bool parked, std::int32_t z, std::int32_t x, bool z_ready = true) {
    stubs_.wiper.Axis(0)->home_input = parked ? 1 : 0;
    stubs_.z.Axis(0)->actual_value = z;
    stubs_.z.Axis(0)->ready = z_ready ? 1 : 0;
    stubs_.x.Axis(0)->actual_value = x;
  }
  void Reset() {
    for (StubAxis* a : {&stubs_.x, &stubs_.y, &stubs_.z}) a->Axis(0)->done.Set();
    CTRL_ClearCommandError();
    filter_.Take();
  }
  ~StubMachineTest() override {
    CTRL_Control(0);
    CTRL_ReleaseDevices();
  }
  Stubs stubs_;
};

TEST_F(StubMachineTest, GuardsRaiseTheirErrorAtTheMillimetreBoundaries) {
  Start();
  struct Case {
    const char* what;
    int model;
    bool parked;
    std::int32_t z, x;
    bool z_ready;
    bool position_unknown;
    int code, a1, a2, a3;
    int error;  // 0: the motion is sent
  };
  const Case cases[] = {
      {"home, wiper engaged", 10, false, 5000, 0, true, false, CMD_X_HOME, 0, 0, 0, 55},
      {"home, Z one below wiping + 0.4", 10, true, kWipingZ + 39, 0, true, false, CMD_X_HOME, 0, 0,
       0, 58},
      {"home, Z at wiping + 0.4", 10, true, kWipingZ + 40, 0, true, false, CMD_X_HOME, 0, 0, 0, 0},
      {"jog, Z not ready", 10, true, 5000, 0, false, false, CMD_X_JOG, 1, 0, 0, 77},
      {"jog stop, Z not ready", 10, true, 5000, 0, false, false, CMD_X_JOG, 0, 0, 0, 77},
      {"jog, low Z and wiper engaged", 10, false, kWipingZ + 29, 0, true, false, CMD_X_JOG, 1, 0, 0,
       55},
      {"jog, Z at wiping + 0.3", 10, false, kWipingZ + 30, 0, true, false, CMD_X_JOG, 1, 0, 0, 0},
      {"jog, Z one below offset - 0.4", 10, true, kZOffset - 41, 0, true, false, CMD_X_JOG, 1, 0, 0,
       58},
      {"jog, Z at offset - 0.4", 10, true, kZOffset - 40, 0, true, false, CMD_X_JOG, 1, 0, 0, 0},
      {"jog on model 1 skips the height", 1, false, -100000, 0, true, false, CMD_X_JOG, 1, 0, 0, 0},
      {"position, wiper unknown, Z 0.3 mm + 1", 10, true, 31, 0, true, true, CMD_X_POSITION, 0, 0,
       0, 50},
      {"position, wiper engaged", 10, false, kWipingZ + 29, 0, true, false, CMD_X_POSITION, 0, 0, 0,
       55},
      {"position, Z low", 10, true, kZOffset - 41, 0, true, false, CMD_X_POSITION, 0, 0, 0, 58},
      {"position, clear", 10, true, kWipingZ + 30, 0, true, false, CMD_X_POSITION, 0, 0, 0, 0},
      {"Z down, wiper unknown", 10, true, 5000, kCappingX, true, true, CMD_Z_POSITION, 1, 0, 0, 50},
      {"Z down, wiper unknown, to 0", 10, true, 5000, kCappingX, true, true, CMD_Z_POSITION, 0, 0,
       0, 0},
      {"Z below wiping - 0.1, wiper engaged", 10, false, 5000, kCappingX, true, false,
       CMD_Z_POSITION, kWipingZ - 11, 0, 0, 59},
      {"Z at wiping - 0.1, wiper engaged", 10, false, 5000, kCappingX + 5000, true, false,
       CMD_Z_POSITION, kWipingZ - 10, 0, 0, 0},
      {"Z low, X off the capping by 1.2 mm + 1", 10, true, 5000, kCappingX + 121, true, false,
       CMD_Z_POSITION, kZOffset - 11, 0, 0, 60},
      {"Z low, X within 1.2 mm", 10, true, 5000, kCappingX - 120, true, false, CMD_Z_POSITION,
       kZOffset - 11, 0, 0, 0},
      {"Z at offset - 0.1, X away", 10, true, 5000, kCappingX + 121, true, false, CMD_Z_POSITION,
       kZOffset - 10, 0, 0, 0},
      {"Z skip checks", 10, false, 5000, kCappingX + 9999, true, false, CMD_Z_POSITION, 0, 0, 1, 0},
      {"Z on model 2 moves at once", 2, false, 5000, kCappingX + 9999, true, false, CMD_Z_POSITION,
       0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelId = static_cast<std::int8_t>(c.model);
    Reset();
    Place(c.parked, c.z, c.x, c.z_ready);
    Ctrl().WiperPositionUnknown = c.position_unknown ? 1 : 0;
    const int sent_before = stubs_.x.Sent() + stubs_.z.Sent();
    EXPECT_EQ(CTRL_ExecuteCommand(c.code, c.a1, c.a2, c.a3), 0);
    const int sent = stubs_.x.Sent() + stubs_.z.Sent() - sent_before;
    if (c.error != 0) {
      EXPECT_EQ(filter_.Take(), std::vector<int>{c.error});
      EXPECT_EQ(sent, 0);
      // The guard leaves the event alone; the error fails the next wait at
      // once.
      EXPECT_TRUE(CTRL_CommandEvent(c.code)->IsSet());
      EXPECT_EQ(CTRL_WaitPending(c.code, 30), 0);
    } else {
      EXPECT_TRUE(filter_.Take().empty());
      EXPECT_EQ(sent, 1);
    }
  }
}

TEST_F(StubMachineTest, CommandsPassTheirArgumentsAndRefuseWhatIsInProgress) {
  Start();
  Place(true, 5000, kCappingX);
  Plotter().CarriageAcceleration = 5005;
  Plotter().CarriageDeceleration = 1000;
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_X_POSITION | 0x1000, 1234, 1, 777, 0, 0, 0), 0);
  EXPECT_EQ(stubs_.x.last_target, 1234);
  EXPECT_EQ(stubs_.x.last_type, 1);
  EXPECT_EQ(stubs_.x.last_acc, 1001);
  EXPECT_EQ(stubs_.x.last_dec, 200);
  // Still moving: refused, also with the wait flag, and nothing sent.
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_X_HOME | kCtrlWaitFlag), 0);
  EXPECT_EQ(stubs_.x.homes, 0);
  // A jog stop of an idle axis sends nothing and leaves the command free.
  Reset();
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_X_JOG, 0, 0), 0);
  EXPECT_EQ(stubs_.x.jogs, 0);
  EXPECT_TRUE(CTRL_CommandEvent(CMD_X_JOG)->IsSet());
  // Z home: nothing on a homed, ready axis unless forced.
  stubs_.z.Axis(0)->ref_done = 1;
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_Z_HOME, 0), 0);
  EXPECT_EQ(stubs_.z.homes, 0);
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_Z_HOME, 1), 0);
  EXPECT_EQ(stubs_.z.homes, 1);
  Reset();
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_Z_JOG, 1, 0), 0);
  EXPECT_EQ(stubs_.z.last_direction, 1);
  // Bad words and codes: refused, nothing sent, nothing raised.
  Reset();
  for (int word : {16, 19, 22, 0xFFF})
    EXPECT_EQ(CTRL_ExecuteCommand(word | kCtrlWaitFlag, 1, 1), 0) << word;
  EXPECT_TRUE(filter_.Take().empty());
  // A wait on a command this machine has no event for fails at once.
  EXPECT_EQ(CTRL_WaitPending(CMD_U_JOG, 0), 0);
  EXPECT_EQ(CTRL_WaitPending(CMD_ERROR, 0), 0);
}

TEST_F(StubMachineTest, JogStopReachesTheJogThatHoldsTheAxis) {
  Start();
  Place(true, 5000, kCappingX);
  const struct {
    const char* what;
    int code;
    StubAxis* axis;
  } cases[] = {{"carriage", CMD_X_JOG, &stubs_.x}, {"head height", CMD_Z_JOG, &stubs_.z}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    platform::Event* event = CTRL_CommandEvent(c.code);
    ASSERT_EQ(CTRL_ExecuteCommand(c.code, 1, 0), 0);
    c.axis->busy = true;
    c.axis->jogging = true;
    const int started = c.axis->jogs;
    // A second start is refused; the stop reaches the axis and leaves the event to the jog,
    // which signals it once the axis stands.
    EXPECT_EQ(CTRL_ExecuteCommand(c.code, 1, 0), 0);
    EXPECT_EQ(c.axis->jogs, started);
    EXPECT_EQ(CTRL_ExecuteCommand(c.code, 0, 0), 0);
    EXPECT_EQ(c.axis->jogs, started + 1);
    EXPECT_EQ(c.axis->last_on, 0);
    EXPECT_FALSE(event->IsSet());
    // A stop does not take the event of a move of the same axis.
    c.axis->jogging = false;
    EXPECT_EQ(CTRL_ExecuteCommand(c.code, 0, 0), 0);
    EXPECT_EQ(c.axis->jogs, started + 1);
    EXPECT_FALSE(event->IsSet());
    c.axis->busy = false;
  }
  EXPECT_TRUE(filter_.Take().empty());
}

// A jog of an idle axis is sent only with on = 1; any other value only reaches a busy axis.
TEST_F(StubMachineTest, JogOfAnIdleAxisIsSentOnlyToStart) {
  Start();
  Place(true, 5000, kCappingX);
  const struct {
    const char* what;
    int code;
    StubAxis* axis;
    int on;
    bool busy;
    bool sent;
  } cases[] = {
      {"X start", CMD_X_JOG, &stubs_.x, 1, false, true},
      {"X on 2, idle", CMD_X_JOG, &stubs_.x, 2, false, false},
      {"X on 2, busy", CMD_X_JOG, &stubs_.x, 2, true, true},
      {"X stop, idle", CMD_X_JOG, &stubs_.x, 0, false, false},
      {"Z start", CMD_Z_JOG, &stubs_.z, 1, false, true},
      {"Z on 2, idle", CMD_Z_JOG, &stubs_.z, 2, false, false},
      {"Z on 2, busy", CMD_Z_JOG, &stubs_.z, 2, true, true},
      {"Z on -1, idle", CMD_Z_JOG, &stubs_.z, -1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    c.axis->busy = c.busy;
    const int before = c.axis->jogs;
    EXPECT_EQ(CTRL_ExecuteCommand(c.code, c.on, 0), 0);
    EXPECT_EQ(c.axis->jogs - before, c.sent ? 1 : 0);
    if (!c.sent) {
      EXPECT_TRUE(CTRL_CommandEvent(c.code)->IsSet()) << "the command stays free";
    }
    c.axis->busy = false;
  }
  EXPECT_TRUE(filter_.Take().empty());
}

// The application's filter as the program has it: the record's time on the disk (here a gate the
// test opens) before the machine control's hook sees it.
class GateFilter final : public ErrorFilter {
 public:
  explicit GateFilter(int code) : code_(code) {}
  bool FilterError(ErrorRecord* record) override {
    if (record->code == code_) {
      entered = true;
      gate.Wait(20000);
    }
    CTRL_HandleUnitError(record);
    return false;
  }
  std::atomic<bool> entered{false};
  platform::Event gate{true, false};

 private:
  int code_;
};

// A guard refused on the operator's thread while its error is still on its way, and meanwhile
// the loop's unit error starts a Z move: the loop does not wait for the refused command.
TEST_F(StubMachineTest, UnitErrorDoesNotWaitForARefusedCommand) {
  Start();
  Place(true, kWipingZ, kCappingX);  // X home refused: Z below the wiping height + 0.4 mm
  Reset();
  GateFilter filter(58);
  GetErrorRegistry().SetApplicationFilter(&filter);
  std::atomic<int> result{-1};
  std::thread ui([&] { result = CTRL_ExecuteCommand(CMD_X_HOME | kCtrlWaitFlag); });
  ASSERT_TRUE(testing_support::WaitUntil([&] { return filter.entered.load(); }));
  std::atomic<bool> handled{false};
  std::thread loop([&] {
    ErrorRecord wiper_fault;
    wiper_fault.unit = 103;
    wiper_fault.code = 500;
    wiper_fault.sub1 = 91;
    CTRL_HandleUnitError(&wiper_fault);
    handled = true;
  });
  EXPECT_TRUE(testing_support::WaitUntil([&] { return handled.load(); }, 5000))
      << "the unit error waited for the refused command";
  filter.gate.Set();
  ui.join();
  loop.join();
  GetErrorRegistry().SetApplicationFilter(&filter_);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(stubs_.x.homes, 0);
  EXPECT_EQ(stubs_.z.moves, 1) << "the Z move to 0 of the wiper fault";
  EXPECT_EQ(stubs_.z.last_target, 0);
  Ctrl().WiperPositionUnknown = 0;
}

// A clock whose sleeps run a hook on one thread: what a panel message handled while a command
// settles (CTRL_Sleep) may do.
class SleepHookClock final : public platform::ClockSource {
 public:
  std::int64_t MonotonicNs() override { return fake_.MonotonicNs(); }
  platform::WallTime Now() override { return fake_.Now(); }
  void SleepMs(std::int64_t ms) override {
    fake_.AdvanceMs(ms);
    if (std::this_thread::get_id() == thread && hook) std::exchange(hook, nullptr)();
  }
  std::thread::id thread;
  std::function<void()> hook;

 private:
  platform::FakeClock fake_;
};

// A refused X home settles (CTRL_Sleep) while a second command is issued on the same thread.
TEST_F(StubMachineTest, CommandIssuedWhileARefusedCommandSettlesRuns) {
  Start();
  Place(true, kWipingZ, kCappingX);
  Reset();
  SleepHookClock clock;
  std::atomic<int> nested{-1};
  std::atomic<bool> done{false};
  clock.hook = [&] { nested = CTRL_ExecuteCommand(CMD_Z_JOG, 1, 0); };
  std::thread ui([&] {
    clock.thread = std::this_thread::get_id();
    {
      platform::ScopedClock use(clock);
      CTRL_ExecuteCommand(CMD_X_HOME | kCtrlWaitFlag);
    }
    done = true;
  });
  const bool finished = testing_support::WaitUntil([&] { return done.load(); }, 5000);
  EXPECT_TRUE(finished) << "the second command found the executor held by the first";
  if (!finished) {
    ui.detach();
    return;
  }
  ui.join();
  EXPECT_EQ(filter_.Take(), std::vector<int>{58});
  EXPECT_EQ(nested, 0);
  EXPECT_EQ(stubs_.z.jogs, 1);
}

TEST_F(StubMachineTest, RacingCallersStartACommandOnce) {
  Start();
  Place(true, 5000, kCappingX);
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    stubs_.z.Axis(0)->done.Set();
    std::atomic<bool> go{false};
    auto caller = [&] {
      while (!go) std::this_thread::yield();
      CTRL_ExecuteCommand(CMD_Z_POSITION, 2000, 0, 0);
    };
    std::thread a(caller), b(caller);
    go = true;
    a.join();
    b.join();
    ASSERT_EQ(stubs_.z.moves, round + 1);
  }
}

TEST_F(StubMachineTest, WaitPendingOutcomes) {
  Start();
  Place(true, 5000, kCappingX);
  platform::Event* z_done = CTRL_CommandEvent(CMD_Z_POSITION);
  // Done: the event is set from another thread.
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_Z_POSITION, 2000, 0, 0), 0);
  std::thread finisher([&] { z_done->Set(); });
  EXPECT_EQ(CTRL_WaitPending(CMD_Z_POSITION, 45), 1);
  finisher.join();
  // Error and done together: the error wins, and every wait fails until it is
  // cleared.
  Reset();
  CTRL_CommandEvent(CMD_ERROR)->Set();
  EXPECT_EQ(CTRL_WaitPending(CMD_Z_POSITION, 45), 0);
  EXPECT_EQ(CTRL_WaitPending(CMD_X_HOME, 45), 0);
  CTRL_ClearCommandError();
  EXPECT_EQ(CTRL_WaitPending(CMD_X_HOME, 45), 1);
  // A drive that never finishes: the limit on the clock, then the command is
  // free again.
  platform::FakeClock clock;
  platform::ScopedClock scoped(clock);
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_Z_POSITION, 2500, 0, 0), 0);
  std::thread ticker([&] {
    for (int i = 0; i < 50 && !z_done->IsSet(); ++i) {
      clock.AdvanceMs(1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_EQ(CTRL_WaitPending(CMD_Z_POSITION, 45), 0);
  const std::int64_t waited = clock.MonotonicNs() / 1'000'000;
  ticker.join();
  EXPECT_GE(waited, 45000);
  EXPECT_TRUE(z_done->IsSet());
  EXPECT_EQ(CTRL_Sleep(150), 1);
  EXPECT_EQ(CTRL_Sleep(750), 7);
}

TEST_F(StubMachineTest, OutputsAndStatusTable) {
  Start();
  Ctrl().CommonInkSupply = 1;
  CTRL_SetOutput(123 + 2, 1);
  EXPECT_EQ(CTRL_GetStatus(123), 1);
  EXPECT_EQ(CTRL_GetStatus(123 + 5), 1);
  EXPECT_EQ(CTRL_GetStatus(107), 0);
  CTRL_SetOutput(107 + 1, 1);
  EXPECT_EQ(CTRL_GetStatus(107), 1);
  EXPECT_EQ(CTRL_GetStatus(123), 0);
  EXPECT_EQ(CTRL_GetStatus(131), 0);
  Ctrl().CommonInkSupply = 0;
  CTRL_SetOutput(131 + 3, 1);
  CTRL_SetOutput(107 + 3, 1);
  EXPECT_EQ(CTRL_GetStatus(131 + 3), 0);
  EXPECT_EQ(CTRL_GetStatus(107 + 3), 1);

  CTRL_SetOutput(28, 1);
  EXPECT_EQ(stubs_.x.Axis(0)->power, 1);
  EXPECT_EQ(CTRL_GetStatus(28), 1);
  CTRL_SetOutput(27, 0);
  EXPECT_EQ(stubs_.x.Axis(0)->power, 0);
  EXPECT_EQ(CTRL_GetStatus(28), 0);

  // Wiper water once a day unless forced.
  platform::FakeClock clock;
  platform::ScopedClock scoped(clock);
  clock.SetWallSeconds(1'000'000);
  CTRL_SetOutput(43, 1);
  EXPECT_EQ(CTRL_GetStatus(43), 1);
  CTRL_SetOutput(43, 0);
  clock.SetWallSeconds(1'000'000 + 86400);
  CTRL_SetOutput(43, 1);
  EXPECT_EQ(CTRL_GetStatus(43), 0);
  CTRL_SetOutput(43, 2);
  EXPECT_EQ(CTRL_GetStatus(43), 1);
  CTRL_SetOutput(43, 0);
  clock.SetWallSeconds(1'000'000 + 2 * 86400 + 1);
  CTRL_SetOutput(43, 1);
  EXPECT_EQ(CTRL_GetStatus(43), 1);

  // Wiper parked follows the wiper axis's home switch on the newer models.
  Place(false, 0, 0);
  EXPECT_EQ(CTRL_GetStatus(39), 0);
  EXPECT_EQ(CTRL_GetStatus(30), 0);
  Place(true, 0, 0);
  EXPECT_EQ(CTRL_GetStatus(39), 1);
  EXPECT_EQ(CTRL_GetStatus(30), 1);

  stubs_.x.Axis(0)->ready = 1;
  stubs_.y.Axis(0)->ready = 0;
  stubs_.z.Axis(0)->ready = 1;
  EXPECT_EQ(CTRL_GetStatusBits({20, 6, 11, 0}), 0b101u);
  EXPECT_EQ(CTRL_GetStatusBits({20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20,
                                20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20}),
            0u);
  for (int channel : {0, -1, 190, 1000}) EXPECT_EQ(CTRL_GetStatus(channel), 0) << channel;
  for (int channel : {0, -5, 163, 99999}) CTRL_SetOutput(channel, 1);
}

TEST_F(StubMachineTest, MissingDevicesReadReadyAndHomed) {
  ModelId = 10;
  CTRL_SetMachineBuilder(kBuilderModel10, {});
  ASSERT_EQ(CTRL_Control(1), 1);
  for (int channel : {6, 11, 15, 20, 25}) EXPECT_EQ(CTRL_GetStatus(channel), 1) << channel;
  for (int channel : {21, 31, 32}) EXPECT_EQ(CTRL_GetStatus(channel), 0) << channel;
  // No events for axes that are not there: every axis command is refused.
  EXPECT_EQ(CTRL_CommandEvent(CMD_X_HOME), nullptr);
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_X_HOME | kCtrlWaitFlag), 0);
}

TEST_F(StubMachineTest, UnitErrorHookClosesInksAndFailsWaits) {
  Start();
  struct Case {
    int unit, code, sub1, sub2;
    bool common;
    unsigned closed;  // inks closed, of 4 colours
    bool wiper_unknown;
  };
  const Case cases[] = {
      {104, 500, 3, 0, false, 0xF, false},  {104, 500, 31, 2, false, 0x2, false},
      {104, 500, 51, 8, false, 0x0, false},  // ink 8 is beyond the 4 colours
      {104, 500, 51, 9, false, 0x0, false}, {104, 500, 51, 0, false, 0x0, false},
      {104, 500, 51, 2, true, 0xF, false},  {0, 64, 32, 0, false, 0xF, false},
      {0, 62, 51, 0, false, 0xF, false},    {0, 62, 50, 0, false, 0x0, false},
      {103, 500, 91, 0, false, 0x0, true},  {105, 500, 3, 0, false, 0x0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.unit << "/" << c.code << "/" << c.sub1 << "/" << c.sub2);
    for (int i = 0; i < 8; ++i) CTRL_SetOutput(139 + i, 0);
    for (int i = 0; i < 8; ++i) CTRL_SetOutput(115 + i, 1);
    CTRL_SetOutput(28, 1);
    CTRL_ClearCommandError();
    Ctrl().CommonInkSupply = c.common ? 1 : 0;
    Ctrl().WiperPositionUnknown = 0;
    stubs_.z.Axis(0)->done.Set();
    ErrorRecord record;
    record.unit = c.unit;
    record.code = c.code;
    record.sub1 = c.sub1;
    record.sub2 = c.sub2;
    CTRL_HandleUnitError(&record);
    unsigned closed = 0;
    for (int i = 0; i < 8; ++i) {
      if (CTRL_GetStatus(139 + i)) {
        closed |= 1u << i;
        EXPECT_EQ(CTRL_GetStatus(115 + i), 0);
      }
    }
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(Ctrl().WiperPositionUnknown != 0, c.wiper_unknown);
    EXPECT_EQ(stubs_.x.Axis(0)->power, 0);
    EXPECT_EQ(CTRL_GetStatus(28), 0);
    EXPECT_TRUE(CTRL_CommandEvent(CMD_ERROR)->IsSet());
  }
  // A guard error raised by a command reaches the hook and fails the caller's
  // wait.
  CTRL_ClearCommandError();
  Place(false, 0, 0);
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_X_HOME | kCtrlWaitFlag), 0);
  EXPECT_EQ(filter_.Take().back(), 55);
}

TEST_F(StubMachineTest, LifecycleTablesAndStops) {
  EXPECT_EQ(CTRL_Control(8), 0);
  EXPECT_EQ(CTRL_Control(1000), 0);
  Start();
  PLOTTER& m = Plotter();
  EXPECT_EQ(m.StatusLine.MachineReadyFlag, 1);
  EXPECT_EQ(m.StatusLine.MachineBusyFlag, 0);
  EXPECT_EQ(Ctrl().InkSupplyHardwareType, 9);
  EXPECT_EQ(Ctrl().CommonInkSupply, 1);
  EXPECT_EQ(Ctrl().InkChannelMode, 2);
  EXPECT_EQ(CTRL_CommandEvent(CMD_X_HOME), &stubs_.x.Axis(0)->done);
  EXPECT_EQ(CTRL_CommandEvent(CMD_Y_POSITION), &stubs_.y.Axis(0)->done);
  EXPECT_EQ(CTRL_CommandEvent(CMD_Z_POSITION), &stubs_.z.Axis(0)->done);
  EXPECT_EQ(CTRL_CommandEvent(CMD_WIPER_HOME), &stubs_.wiper.Axis(0)->done);
  EXPECT_EQ(CTRL_CommandEvent(CMD_U_JOG), nullptr);
  EXPECT_FALSE(CTRL_CommandEvent(CMD_ERROR)->IsSet());
  platform::Event* feed = CTRL_CommandEvent(CMD_MEDIA_FEED);
  ASSERT_NE(feed, nullptr);
  EXPECT_TRUE(feed->IsSet());
  ASSERT_NE(CTRL_RemoteModeEvent(), nullptr);
  EXPECT_FALSE(CTRL_RemoteModeEvent()->IsSet());
  ASSERT_NE(CTRL_SwatheSemaphore(), nullptr);
  EXPECT_TRUE(testing_support::WaitUntil([] { return Ctrl().SupervisionThreads == 2; }, 20000));

  // Kind 3 keeps the outputs, kind 0 switches them off; both end the threads
  // and events.
  EXPECT_EQ(CTRL_Control(3), 1);
  EXPECT_EQ(Ctrl().SupervisionThreads, 0);
  EXPECT_EQ(CTRL_RemoteModeEvent(), nullptr);
  EXPECT_FALSE(m.Running());
  // A second start reuses the control's own events.
  CTRL_ReleaseDevices();
  Start();
  EXPECT_EQ(CTRL_CommandEvent(CMD_MEDIA_FEED), feed);
  EXPECT_EQ(CTRL_Control(5), 1);
  EXPECT_EQ(CTRL_Control(0), 1);  // a second stop finds nothing to end
}

TEST_F(StubMachineTest, NoCtrlRunsWithoutDevicesOrLoop) {
  CtrlSimulation = true;
  ModelId = 3;
  EXPECT_EQ(CTRL_Control(1), 1);
  EXPECT_FALSE(Plotter().Running());
  EXPECT_EQ(Plotter().XAxisDevice, nullptr);
  EXPECT_EQ(Ctrl().InkSupplyHardwareType, 0);
  EXPECT_EQ(Ctrl().InkSupplyReady, 1);
  EXPECT_TRUE(testing_support::WaitUntil([] { return Ctrl().SupervisionThreads == 2; }, 20000));
  for (int word : {CMD_X_HOME | kCtrlWaitFlag, int{CMD_Z_POSITION}, 99})
    EXPECT_EQ(CTRL_ExecuteCommand(word), 1);
  EXPECT_EQ(CTRL_GetStatus(30), 1);
  EXPECT_EQ(CTRL_Control(0), 1);
  CtrlSimulation = false;
}

TEST_F(StubMachineTest, RestartIsSerialised) {
  Start();
  platform::FakeClock clock;
  platform::ScopedClock scoped(clock);
  EXPECT_EQ(CTRL_Control(2), 0);
  // The ready flag is not read here: the fake clock's sleeps return at once, so the restart
  // may already have finished.
  EXPECT_EQ(CTRL_Control(2), 0);  // refused while the first runs
  ASSERT_TRUE(testing_support::WaitUntil([] { return !CTRL_Busy(); }, 20000));
  EXPECT_EQ(Plotter().StatusLine.MachineReadyFlag, 1);
  EXPECT_TRUE(Plotter().Running());
  EXPECT_GE(clock.MonotonicNs() / 1'000'000, 3000);
  EXPECT_EQ(Ctrl().SupervisionThreads.load() <= 2, true);
}

// A stop right after a restart waits for the restart's thread: the machine is stopped when
// the stop returns, and no thread of the restart is left to start it again.
TEST_F(StubMachineTest, StopAfterARestartWaitsForItsThread) {
  Start();
  platform::FakeClock clock;
  platform::ScopedClock scoped(clock);
  EXPECT_EQ(CTRL_Control(2), 0);
  EXPECT_EQ(CTRL_Control(0), 1);
  EXPECT_FALSE(CTRL_Busy());
  EXPECT_FALSE(Plotter().Running());
}

TEST_F(StubMachineTest, ModesFollowTheEventAndStopAtAFailedReturn) {
  Start(3);
  CTRL_EnterRemoteMode();
  EXPECT_EQ(CTRL_IsRemoteMode(), 1);
  EXPECT_TRUE(CTRL_RemoteModeEvent()->IsSet());
  CTRL_EnterLocalMode(0);
  EXPECT_EQ(CTRL_IsRemoteMode(), 0);
  EXPECT_FALSE(CTRL_RemoteModeEvent()->IsSet());
  EXPECT_EQ(Ctrl().BeltRestartPause, 1);

  // An interrupted pass whose Z move is refused (wiper engaged): stays local,
  // flag kept.
  JobState = kJobPrinting;
  CurrentJob().pass_interrupted = 1;
  Place(false, 5000, kCappingX + 9999);
  Reset();
  CTRL_EnterRemoteMode();
  EXPECT_EQ(CTRL_IsRemoteMode(), 0);
  EXPECT_FALSE(CTRL_RemoteModeEvent()->IsSet());
  EXPECT_EQ(CurrentJob().pass_interrupted, 1);
  EXPECT_EQ(filter_.Take(), std::vector<int>{59});
  JobState = kJobIdle;
  CurrentJob().pass_interrupted = 0;
}

// The ink-supply unit of the older models reports its hardware generation while the machine is
// built; the start then sets the channel mode, the capping type, the common supply and the
// options text from it.
int g_hardware_type = 0;
bool BuildStubsWithInkSupply(PLOTTER& m) {
  Ctrl().InkSupplyHardwareType = static_cast<std::uint8_t>(g_hardware_type);
  return BuildStubs(m);
}

TEST_F(StubMachineTest, EveryHardwareTypeOnModel1) {
  const struct {
    int type;
    int channel_mode, capping_type, common;
    const char* options;
    int ready;
  } cases[] = {
      {0, 1, 0, 0, "", 0},
      {1, 1, 0, 0, "(WACx4,CAPv1,VALx8)", 0},
      {2, 1, 2, 0, "(WACx4,CAPv2,VALx8)", 0},
      {3, 2, 0, 0, "(WACx1,CAPv1,VALx8)", 0},
      {4, 2, 2, 0, "(WACx1,CAPv2,VALx8)", 0},
      {5, 2, 2, 1, "(WACx1,CAPv2,VALx1)", 0},
      {6, 0, 0, 0, "", 0},  // model 1 keeps its capping type
      {7, 1, 2, 1, "", 0},
      {8, 1, 0, 0, "", 0},  // no such generation: nothing changes
      {9, 1, 0, 0, "", 1},  // no PMU board enabled: the supply is ready
      {200, 1, 0, 0, "", 0},
  };
  platform::FakeClock clock;  // the capping start of models 0-2 waits 500 ms
  platform::ScopedClock scoped(clock);
  g_stubs = &stubs_;
  ModelId = 1;
  CTRL_SetMachineBuilder(kBuilderLegacy, {BuildStubsWithInkSupply, ReleaseStubs});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    g_hardware_type = c.type;
    QELparm::Find("InkSupply.Cleaning.CappingType")->Set(0, false);
    Ctrl().CommonInkSupply = 0;
    MachineOptionsText = "";
    automation_test::LogCapture log;
    ASSERT_EQ(CTRL_Control(1), 1);
    EXPECT_EQ(log.Count("InkSupply Hardware type: " + std::to_string(c.type)), 1);
    EXPECT_EQ(Ctrl().InkChannelMode, c.channel_mode);
    EXPECT_EQ(QELparm::Find("InkSupply.Cleaning.CappingType")->Value(), c.capping_type);
    EXPECT_EQ(Ctrl().CommonInkSupply, c.common);
    EXPECT_STREQ(MachineOptionsText.load(), c.options);
    EXPECT_EQ(Ctrl().InkSupplyReady, c.ready);
    // With one common supply every supply-valve output acts on the first ink.
    CTRL_SetOutput(107, 0);
    CTRL_SetOutput(107 + 3, 1);
    EXPECT_EQ(CTRL_GetStatus(107), c.common);
    CTRL_SetOutput(107 + 3, 0);
    EXPECT_EQ(CTRL_Control(0), 1);
  }
  MachineOptionsText = "";
}

TEST_F(StubMachineTest, HeadsPowerOptionAndWhatEachStopSwitchesOff) {
  PlxAppCore app;
  app.SetCommandLine("-vz1 -set_heads_power");
  Start(3);
  EXPECT_EQ(CTRL_GetStatus(68), 1);
  for (int channel : {69, 70, 71, 72, 73, 74}) CTRL_SetOutput(channel, 1);
  // Kind 3 leaves every output; kind 0 switches 69-73 off but not the IR lamps or the heads.
  EXPECT_EQ(CTRL_Control(3), 1);
  EXPECT_EQ(CTRL_GetStatusBits({68, 69, 70, 71, 72, 73, 0}), 0x3Fu);
  EXPECT_EQ(IoLoad(*CTRL_ChannelByte(74)), 1);  // the IR lamps have an output but no status
  CTRL_ReleaseDevices();
  Start(3);
  for (int channel : {69, 70, 71, 72, 73, 74}) CTRL_SetOutput(channel, 1);
  EXPECT_EQ(CTRL_Control(0), 1);
  EXPECT_EQ(CTRL_GetStatusBits({68, 69, 70, 71, 72, 73, 0}), 0x1u);
  EXPECT_EQ(IoLoad(*CTRL_ChannelByte(74)), 1);
  // Kind 5 (an update waits) switches the heads off as well.
  CTRL_ReleaseDevices();
  Start(3);
  EXPECT_EQ(CTRL_Control(5), 1);
  EXPECT_EQ(CTRL_GetStatus(68), 0);
  // Without the option the start leaves the heads as they are.
  CTRL_ReleaseDevices();
  app.SetCommandLine("-vz1");
  Start(3);
  EXPECT_EQ(CTRL_GetStatus(68), 0);
  // The supervision thread reads the application object: it stops before the object goes.
  EXPECT_EQ(CTRL_Control(0), 1);
}

TEST_F(StubMachineTest, DeviceEventsAreForgottenWithTheirDevices) {
  Start();
  platform::Event* feed = CTRL_CommandEvent(CMD_MEDIA_FEED);
  EXPECT_EQ(CTRL_CommandEvent(CMD_WIPING), &stubs_.wiper.Axis(0)->done);
  EXPECT_EQ(CTRL_Control(0), 1);
  for (int code : {CMD_X_HOME, CMD_Y_POSITION, CMD_Z_POSITION, CMD_WIPING})
    EXPECT_EQ(CTRL_CommandEvent(code), nullptr) << code;
  EXPECT_EQ(CTRL_CommandEvent(CMD_MEDIA_FEED), feed);
  // A machine built without axes or wiper: nothing points at the devices of the last start.
  CTRL_ReleaseDevices();
  CTRL_SetMachineBuilder(kBuilderModel10, {});
  ASSERT_EQ(CTRL_Control(1), 1);
  EXPECT_EQ(CTRL_CommandEvent(CMD_X_HOME), nullptr);
  EXPECT_NE(Plotter().WiperDoneEvent.load(), &stubs_.wiper.Axis(0)->done);
  EXPECT_EQ(CTRL_CommandEvent(CMD_WIPING), Plotter().WiperDoneEvent.load());
  EXPECT_TRUE(CTRL_CommandEvent(CMD_WIPING)->IsSet());
}

// A fieldbus whose start fails: the boards do not answer.
class FailingTransport final : public FieldBusTransport {
 public:
  bool Start(FieldBusManager& manager) override {
    manager.RaiseError(0, 410, 0, 9, 0, "board 1 does not answer");
    return false;
  }
};
std::unique_ptr<ACC_DEV> BoardAccessor(FieldBusManager&, const char*) {
  return std::make_unique<ACC_DEV_VIRTUAL>("virtual:can0:9");
}
bool BuildStubsOnABoard(PLOTTER& m) {
  BuildStubs(m);
  return FieldBusManager::Instance().Create("Wiper", "modbus:9", &g_stubs->wiper) != nullptr;
}

TEST_F(StubMachineTest, StopAfterAFailedStart) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(clock);
  FieldBusManager& bus = FieldBusManager::Instance();
  FailingTransport failing;
  bus.RegisterAccessorFactory("modbus:", BoardAccessor);
  bus.RegisterTransport(ACC_DEV::kTransportBoard, &failing);
  g_stubs = &stubs_;
  CTRL_SetMachineBuilder(kBuilderModel10, {BuildStubsOnABoard, ReleaseStubs});

  EXPECT_EQ(CTRL_Control(1), 0);
  EXPECT_FALSE(Plotter().Running());
  EXPECT_EQ(Plotter().StatusLine.MachineReadyFlag, 0);
  EXPECT_EQ(Plotter().StatusLine.MachineBusyFlag, 1);
  EXPECT_EQ(Plotter().StatusLine.Text(), "<Initializing motion control>...");
  EXPECT_EQ(Ctrl().SupervisionThreads, 0);
  EXPECT_EQ(CTRL_RemoteModeEvent(), nullptr);
  EXPECT_EQ(CTRL_SwatheSemaphore(), nullptr);
  EXPECT_EQ(filter_.Take(), std::vector<int>{410});
  // Commands are refused rather than sent to devices the fieldbus never reached.
  EXPECT_EQ(CTRL_CommandEvent(CMD_X_HOME), nullptr);
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_X_HOME | kCtrlWaitFlag), 0);
  EXPECT_EQ(stubs_.x.Sent(), 0);
  CTRL_EnterLocalMode(0);
  // The stops that follow find no threads and no events, and end.
  EXPECT_EQ(CTRL_Control(0), 1);
  EXPECT_EQ(CTRL_Control(5), 1);

  // The operator's restart, once the board answers, runs the machine.
  bus.RegisterTransport(ACC_DEV::kTransportBoard, nullptr);
  CTRL_ReleaseDevices();
  EXPECT_EQ(CTRL_Control(1), 1);
  EXPECT_TRUE(Plotter().Running());
  EXPECT_EQ(CTRL_Control(0), 1);
  CTRL_ReleaseDevices();
  bus.RegisterAccessorFactory("modbus:", nullptr);
}

class PanelUnderTest final : public PlxPanel {
 public:
  using PlxPanel::ExecuteCommand;
};

TEST_F(StubMachineTest, PanelPauseCommandsEnterLocalMode) {
  Start();
  PanelUnderTest panel;
  CTRL_EnterRemoteMode();
  panel.ExecuteCommand(PlxPanel::kCommandPause, 0, false);
  EXPECT_EQ(CTRL_IsRemoteMode(), 0);
  EXPECT_EQ(panel.CurrentPage(), "LocalModePage");
  // In local mode the pause only stops the media feed.
  panel.ExecuteCommand(PlxPanel::kCommandPause, 0, false);
  EXPECT_EQ(CTRL_IsRemoteMode(), 0);

  // Pause and park with the heads already capped (Z at the capping height): local mode only.
  CTRL_EnterRemoteMode();
  Place(true, 0, kCappingX + 5000);
  CTRL_SetOutput(28, 1);
  panel.ExecuteCommand(PlxPanel::kCommandPauseAndPark, 0, false);
  EXPECT_EQ(CTRL_IsRemoteMode(), 0);
  EXPECT_EQ(stubs_.x.moves, 0);
  EXPECT_EQ(CTRL_GetStatus(28), 1);
}

// The printer-control thread reads the device slots while a job prints: no restart then. And no
// release of devices the running loop still lists.
TEST_F(StubMachineTest, NoRestartWhilePrintingNoReleaseUnderTheLoop) {
  Start();
  automation_test::LogCapture log;
  JobState = kJobPrinting;
  EXPECT_EQ(CTRL_Control(2), 0);
  EXPECT_EQ(log.Count("Restart refused: a job is printing"), 1);
  EXPECT_FALSE(CTRL_Busy());
  EXPECT_EQ(Plotter().StatusLine.MachineReadyFlag, 1);
  JobState = kJobIdle;

  CTRL_ReleaseDevices();
  EXPECT_EQ(log.Count("CTRL_ReleaseDevices refused: the automation loop runs"), 1);
  EXPECT_TRUE(Plotter().Running());
  EXPECT_EQ(Plotter().XAxisDevice, &stubs_.x);
  EXPECT_EQ(Plotter().DeviceCount(), 4);
  EXPECT_EQ(Plotter().GetDevice(0), &stubs_.x);

  // Once the loop has stopped the devices go.
  EXPECT_EQ(CTRL_Control(0), 1);
  CTRL_ReleaseDevices();
  EXPECT_EQ(Plotter().XAxisDevice, nullptr);
}

TEST_F(StubMachineTest, MediaFeedKeysToggleInLocalModeOnceOperational) {
  // The application object exists before the supervision thread that reads it starts, and
  // outlives it.
  PlxAppCore app;
  Start(7);
  PanelUnderTest panel;
  const struct {
    const char* what;
    int state;
    bool remote;
    int command;
    int feeding;
    int want;
  } cases[] = {
      {"forward when stopped", 3, false, PlxPanel::ID_MEDIA_FEED_FWD, 0, 1},
      {"forward when feeding stops", 3, false, PlxPanel::ID_MEDIA_FEED_FWD, 1, 0},
      {"reverse when stopped", 5, false, PlxPanel::ID_MEDIA_FEED_REV, 0, -1},
      {"reverse when feeding forward stops", 3, false, PlxPanel::ID_MEDIA_FEED_REV, 1, 0},
      {"not yet operational", 2, false, PlxPanel::ID_MEDIA_FEED_FWD, 0, 0},
      {"in remote mode", 3, true, PlxPanel::ID_MEDIA_FEED_REV, 1, 1},
      {"the stop, whatever the state and mode", 1, true, PlxPanel::kCommandMediaFeedStop, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Plotter().MediaFeeding.Set(c.feeding);
    app.SetMachineState(c.state);
    if (c.remote)
      CTRL_EnterRemoteMode();
    else
      CTRL_EnterLocalMode(0);
    panel.ExecuteCommand(c.command, 0, false);
    EXPECT_EQ(CTRL_GetStatus(67), c.want);
    EXPECT_TRUE(CTRL_CommandEvent(CMD_MEDIA_FEED)->IsSet());
  }
  CTRL_EnterLocalMode(0);
  EXPECT_EQ(CTRL_Control(0), 1);
}

TEST(MachineErrorTextsTest, SubCodesFallBackToTheirCodesText) {
  RegisterMachineErrors();
  const struct {
    int code, sub1, sub2;
    const char* message;
  } cases[] = {
      {71, 0, 0, "<Fold detected>"},
      {71, 2, 0, "<Fold detected on belt>"},
      {71, 3, 0, "<Fold detected on belt (Pause)>"},
      {55, 0, 0, "<Wiper engaged>"},
      {61, 1, 2,
       "<PMU unit>|<Unable to load negative pressure tank. Air leaking from degasser pipe?>"},
      {61, 10, 0, "<PMU unit>|<External air source missing>"},
      // No text of their own: the code's generic one, never an empty text.
      {61, 11, 0, "<PMU unit>|<Error> "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << "/" << c.sub1 << "/" << c.sub2);
    ErrorRecord record;
    ASSERT_TRUE(LookupError(record, c.code, c.sub1, c.sub2, 0, nullptr));
    EXPECT_EQ(std::string(record.message).rfind(c.message, 0), 0u) << record.message;
  }
}

}  // namespace
