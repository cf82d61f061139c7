// Heads cleaning cycles on simulated machines of four model shapes, carried out by the real
// automation loop (each cycle lets 1 ms of the test's clock pass), and the pressure-restore thread
// on its own, where its own waits move the clock (and the test, past a bound the thread waits out).
// Every output the cycle and the thread set is recorded with the clock's time and the thread that
// set it.

#include "machine/heads_cleaning.h"
#include "machine/wiper_task.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_events.h"
#include "app/core/plx_startup.h"
#include "error_filters.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_supervision.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/ink_channels.h"
#include "machine/pressure_restore.h"
#include "platform/byte_order.h"
#include "print/job_engine.h"
#include "print/print_path.h"
#include "sim_machine.h"
#include "support/wait_until.h"

namespace {

using machine_sim::SimBoard;
using machine_testing::kMm;
using machine_testing::kRealWaitMs;
using machine_testing::kWz;
using machine_testing::kXcap;
using machine_testing::kZcap;
using machine_testing::kZoff;
using machine_testing::Sim;

constexpr int kXwipe = 200000;
constexpr int kOffsetMm[8] = {0, 10, 20, 30, 40, 50, 60, 70};  // HeadsLayout.Color%dRow1.Offset
constexpr int kVacuumType = 2;
constexpr int kHeadHeightMm = 3;  // parameter 181

struct Write {
  std::int64_t ms;
  int channel, value;
  bool cycle_thread;
};

class Recorder {
 public:
  static Recorder& Get() {
    static Recorder r;
    return r;
  }
  static void Observe(int channel, int value) {
    Recorder& r = Get();
    std::function<void(int, int)> hook;
    {
      std::lock_guard<std::mutex> lock(r.mutex_);
      r.writes_.push_back(
          {platform::MonotonicMs(), channel, value, std::this_thread::get_id() == r.cycle_thread_});
      hook = r.on_write_;
    }
    if (hook) hook(channel, value);
  }
  void Start(std::function<void(int, int)> hook = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.clear();
    cycle_thread_ = std::this_thread::get_id();
    on_write_ = std::move(hook);
  }
  std::vector<Write> Writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

 private:
  std::mutex mutex_;
  std::vector<Write> writes_;
  std::thread::id cycle_thread_;
  std::function<void(int, int)> on_write_;
};

struct Rig {
  SimBoard* x = nullptr;
  SimBoard* y = nullptr;
  // Distinct X move targets in the order the carriage was sent to them.
  std::mutex mutex;
  std::vector<std::int32_t> x_targets;
  std::int32_t last_target = INT32_MIN;
  std::vector<std::int32_t> z_targets;
  std::int32_t last_z_target = INT32_MIN;
  int capping_target = -1;
  std::atomic<int> wiper_strokes{0};
  // The head-height axis was seen kept powered.
  std::atomic<bool> z_kept_powered{false};
};
Rig* g_rig = nullptr;

// The units of other parts as far as a cleaning cycle sees them: the capping drive and the wiper
// of the older models, both answering in the next cycle.
void StandIns(void*) {
  machine_testing::StepClock();
  Rig& r = *g_rig;
  UnitCommandState& s = UnitCommands();
  if (ModelId <= 2) {
    const int want = Ctrl().CappingOpenRequest;
    UnitsRecord& u = Units();
    u.StatusImage[34] = want ? 1 : 0;
    u.StatusImage[33] = want ? 0 : 1;
  }
  if (const QELdrv* z = Plotter().ZAxisDevice; z != nullptr && z->Axis(0)->keep_powered != 0)
    r.z_kept_powered = true;
  const bool move = s.WiperMoveRequest.exchange(0) != 0;
  const bool cycle = s.WiperCycleRequest.exchange(0) != 0;
  if (move || cycle) {
    ++r.wiper_strokes;
    if (platform::Event* e = Plotter().WiperDoneEvent.load()) e->Set();
  }
  if (r.x) {
    const std::int32_t target = r.x->Axis(0)->move_target.Load();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (target != r.last_target && r.x->moves_counted > 0) {
      r.last_target = target;
      r.x_targets.push_back(target);
    }
    const auto* z = static_cast<SimBoard*>(Plotter().ZAxisDevice);
    const std::int32_t z_target = z ? z->Axis(0)->move_target.Load() : 0;
    if (z && z_target != r.last_z_target && z->moves_counted > 0) {
      r.last_z_target = z_target;
      r.z_targets.push_back(z_target);
    }
  }
}

bool BuildSimulatedMachine(PLOTTER& m) {
  Rig& r = *g_rig;
  CTRL_AddWiper();
  CTRL_AddCarriage(true);
  r.x = Sim("LXM32i", "Xaxis", 1, "ixxat_can:1");
  r.y = Sim("LXM32i", "Yaxis", 2, "ixxat_can:2");
  m.XAxisDevice = r.x;
  m.YAxisDevice = r.y;
  m.CarriageAcceleration = 1100;
  m.CarriageDeceleration = 2200;
  Units().WiperSpeed = 1000;
  // Model 8's wiper rests on its switch between strokes.
  WiperCycle().WiperDown = 1;
  m.AddCycleCallback(StandIns, nullptr);
  return true;
}

void ReleaseSimulatedMachine(PLOTTER&) { g_rig->x = g_rig->y = nullptr; }

// The parameters a cycle reads, the ink set of the test and the recorder.
class CleaningBase : public machine_testing::SimMachineTest {
 protected:
  CleaningBase() : SimMachineTest(true) {
    AddParms(machine_testing::MachineParms());
    AddParms({{"Motion.Carriage.WipingPosition", kXwipe},
              {"HeadsLayout.NumberOfHeads", 1},
              {"HeadsLayout.ForceMirroredWiping", 0},
              {"Settings.Carriage.CleaningHeight", 2},
              {"InkSupply.Cleaning.Load2TankDuringPurge", 0},
              {"InkSupply.Cleaning.SoftCleaningTime", 2},
              {"InkSupply.Cleaning.PreOpDelay", 1},
              {"InkSupply.Cleaning.CleaningTime", 3},
              {"InkSupply.Cleaning.StrongPurgeTime1", 4},
              {"InkSupply.Cleaning.StrongPurgeTime2", 6},
              {"InkSupply.Cleaning.SoftCleanInkUsage", 1.5},
              {"InkSupply.Cleaning.CleanigInkUsage", 3},
              {"InkSupply.Cleaning.StrongPurgeInkUsage", 5},
              {"InkSupply.Cleaning.WipingDelay3", 1},
              {"InkSupply.Cleaning.CappingType", 1},
              {"InkSupply.Cleaning.CarriageShake", 0},
              {"InkSupply.Cleaning.RestoreNegPresBeforeWiping", 0},
              {"InkSupply.Cleaning.OpenAllVIAfterWiping", 0},
              {"InkSupply.VacuumType", kVacuumType},
              {"InkSupply.Color1.TargetMeniscus", 0},
              {"InkSupply.Recirculation.OnIdleDurationON", 2},
              {"InkSupply.Recirculation.OnIdleDurationOFF", 3},
              {"InkSupply.Recirculation.Enable", 0},
              {"InkSupply.Recirculation.OnIdleFreq", 10},
              {"InkSupply.Recirculation.OnIdleDuration", 60},
              {"InkSupply.OnIdleCleaning.Enable", 0},
              {"InkSupply.OnIdleCleaning.Freq", 5},
              {"InkSupply.Spitting.OnIdleEnable", 0},
              {"InkSupply.Spitting.OnIdleCount", 1},
              {"InkSupply.Spitting.OnIdleFreq", 30},
              {"InkSupply.NumberOftanks", 0},
              {"Settings.HeadsDriverTimeout", 1},
              {"Settings.EventLog.EnableLog", 0},
              {"Settings.EventLog.RemoteModeTimeout", 2}});
    for (int k = 0; k < 8; ++k) {
      offset_names_[k] = "HeadsLayout.Color" + std::to_string(k + 1) + "Row1.Offset";
      parms_.emplace_back(MakeParm(offset_names_[k].c_str(), kOffsetMm[k]));
      parms_.emplace_back(MakeParm("", 0, 131 + k));  // cleaning selection
      parms_.emplace_back(MakeParm("", 0, 141 + k));  // automatic cleaning selection
      parms_.emplace_back(MakeParm("", 0, 253 + k));  // channel switched off
    }
    parms_.emplace_back(MakeParm("", kHeadHeightMm, 181));
    LoadParms();
    Ctrl().CommonInkSupply = 0;
    JobState = kJobIdle;
    CurrentJob().paused = 0;
    print::PrintedRecord().fill(0);
    Plotter().InkSupply.meniscus.gain = 1.0;
    Plotter().InkSupply.meniscus.offset = 0.0;
    Plotter().InkSupply.meniscus.SetRaw(0);
    // Four inks: black, yellow, cyan and magenta, of ranks 1, 11, 7 and 5 in the purge order.
    SetInks({{"InkK", 1}, {"InkY", 6}, {"InkC", 8}, {"InkM", 11}});
    app_.LoadEventList();
    ClearCalls();
    Recorder::Get().Start();
    CTRL_SetCleaningOutputObserver(&Recorder::Observe);
  }
  ~CleaningBase() override {
    CTRL_SetCleaningOutputObserver(nullptr);
    Ctrl().CommonInkSupply = 0;
    JobState = kJobIdle;
    CtrlSimulation = false;
    TestPmu = false;
  }
  void SetInks(std::vector<std::pair<const char*, int>> inks) {
    PlxInkConfig& ink = app_.config.ink;
    for (int c = 0; c < 8; ++c) {
      const bool used = c < static_cast<int>(inks.size());
      std::snprintf(ink.waveform[c], sizeof ink.waveform[c], "%s",
                    used ? inks[c].first : "Not set");
      ink.color_index[c] = static_cast<std::uint8_t>(used ? inks[c].second : 0);
    }
    app_.config.heads.number_of_colors = 8;
    app_.RefreshInkSet(false);
  }
  void Select(std::initializer_list<int> inks) {
    for (int k = 0; k < 8; ++k) parms[131 + k].Set(0, false);
    for (int k : inks) parms[131 + k].Set(1, false);
  }
  static void SetParm(const char* name, double value) { QELparm::Find(name)->Set(value, false); }

  std::string offset_names_[8];
};

// The purge of a cycle expanded by hand from the profile table: the writes of one ink in the
// order the valves are set, and the clock's time before them.
struct Burst {
  int wait_ms;
  std::vector<std::pair<int, int>> writes;
};

// The seven values of a step for ink i: 115, 99, 107, 123, 131 then 45 and 139.
std::vector<std::pair<int, int>> InkValves(int i, std::array<int, 7> v) {
  return {{115 + i, v[0]}, {99 + i, v[1]}, {107 + i, v[2]}, {123 + i, v[3]},
          {131 + i, v[4]}, {45 + i, v[6]}, {139 + i, v[5]}};
}

// Splits the first `count` writes of the cycle thread into bursts where the clock moved by half
// a second or more (every purge step lasts a second or more; the loop's cycles move the clock a
// millisecond at a time meanwhile).
std::vector<Burst> Bursts(const std::vector<Write>& writes, std::size_t count) {
  std::vector<Burst> out;
  std::int64_t last = -1;
  for (const Write& w : writes) {
    if (!w.cycle_thread) continue;
    if (count-- == 0) break;
    if (out.empty() || w.ms - last >= 500)
      out.push_back({last < 0 ? 0 : static_cast<int>(w.ms - last), {}});
    out.back().writes.emplace_back(w.channel, w.value);
    last = w.ms;
  }
  return out;
}

class CleaningTest : public CleaningBase {
 protected:
  CleaningTest() { g_rig = &rig_; }
  ~CleaningTest() override { StopMachine(); }
  void Start(int model) {
    StartMachine(model, {BuildSimulatedMachine, ReleaseSimulatedMachine});
    if (HasFatalFailure()) return;
    // Capped over the station with the wiper down; on the older models the capping sensor
    // follows the request.
    rig_.x->Axis(0)->actual_value = kXcap;
    Plotter().ZAxisDevice->Axis(0)->actual_value = kWz + 1000;
    Plotter().WiperDevice->Axis(0)->home_input = 1;
    Ctrl().CappingOpenRequest = 0;
    ASSERT_TRUE(testing_support::WaitUntil([] { return Ctrl().SupervisionThreads.load() == 2; },
                                           kRealWaitMs));
  }
  std::vector<std::int32_t> XTargets() {
    std::lock_guard<std::mutex> lock(rig_.mutex);
    return rig_.x_targets;
  }
  std::vector<std::int32_t> ZTargets() {
    std::lock_guard<std::mutex> lock(rig_.mutex);
    return rig_.z_targets;
  }
  std::int32_t WipeX(int slot) { return kXwipe + (kOffsetMm[slot] - kOffsetMm[0]) * kMm; }

  machine_sim::RecordingFactory factory_;
  Rig rig_;
};

// The last lines logged, to show why a cycle failed.
std::string LogTail(const automation_test::LogCapture& log) {
  const std::vector<std::string> lines = log.Lines();
  std::string out;
  for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i)
    out += lines[i] + "\n";
  return out;
}

int Load(bool load_2tank) { return load_2tank ? 0 : 1; }

// The Part's profiles with the fixture's times (2 s soft, 1 s pre-op, 3 s normal, 4 and 6 s
// strong over the number of heads); L stands as -1.
struct ProfileStep {
  std::array<int, 7> v;
  int ms;
  bool per_colour;
};
std::vector<ProfileStep> Profile(int intensity, int heads) {
  switch (intensity) {
    case 0:
      return {{{1, 0, 1, 0, 0, 1, 1}, 1000, true}, {{1, 0, 0, 0, 1, -1, 1}, 2000, false}};
    case 1:
      return {{{0, 0, 1, 0, 0, 1, 0}, 1000, false}, {{1, 0, 1, 0, 0, -1, 1}, 3000, true}};
    default:
      return {{{0, 0, 1, 0, 0, 1, 0}, 1000, false},
              {{1, 1, 1, 0, 0, -1, 1}, 4 / heads * 1000, false},
              {{1, 0, 1, 0, 0, -1, 1}, 6 / heads * 1000, true}};
  }
}

// Expands a profile: `ranked` lists the selected inks in purge order on the models that purge
// colour by colour (empty elsewhere); `common` the inks whose ink-closed output the common
// supply sets.
std::vector<Burst> Expand(int intensity, int heads, const std::vector<int>& selected,
                          const std::vector<int>& ranked, int load, const std::vector<int>& common,
                          bool common_supply) {
  std::vector<Burst> out;
  int wait = 0;
  // Writes with no time between them form one burst.
  const auto add = [&](std::vector<std::pair<int, int>> writes) {
    if (wait == 0 && !out.empty())
      out.back().writes.insert(out.back().writes.end(), writes.begin(), writes.end());
    else
      out.push_back({wait, std::move(writes)});
    wait = 0;
  };
  const auto valves = [&](const std::vector<int>& inks, std::array<int, 7> v) {
    if (v[5] == -1) v[5] = load;
    std::vector<std::pair<int, int>> writes;
    for (int i : inks)
      for (auto w : InkValves(i, v))
        if (!common_supply || w.first < 139) writes.push_back(w);
    if (common_supply)
      for (int k : common) writes.emplace_back(139 + k, v[5]);
    return writes;
  };
  if (common_supply) {
    std::vector<std::pair<int, int>> off;
    for (int i = 0; i < 8; ++i) off.emplace_back(115 + i, 0);
    add(off);
    wait = 1000;
  }
  std::vector<std::pair<int, int>> first{{98, 1}};
  bool first_pending = true;
  for (const ProfileStep& s : Profile(intensity, heads)) {
    if (s.per_colour && !ranked.empty()) {
      for (int i : ranked) {
        auto on = s.v;
        on[0] = 1;
        auto writes = valves({i}, on);
        if (first_pending) writes.insert(writes.begin(), first.begin(), first.end());
        first_pending = false;
        add(writes);
        wait = s.ms;
        auto off = s.v;
        off[0] = 0;
        add(valves({i}, off));
      }
    } else {
      auto writes = valves(selected, s.v);
      if (first_pending) writes.insert(writes.begin(), first.begin(), first.end());
      first_pending = false;
      add(writes);
    }
    wait = s.ms;
  }
  return out;
}

std::size_t WriteCount(const std::vector<Burst>& bursts) {
  std::size_t n = 0;
  for (const Burst& b : bursts) n += b.writes.size();
  return n;
}

// One cycle of each intensity on each model shape: the purge as expanded by hand, the restore
// thread's first state, the counts, the event and the machine left capped.
TEST_F(CleaningTest, OneCycleOfEachIntensityOnFourModelShapes) {
  const struct {
    int model;
    bool common_supply;
    bool load_2tank;
    std::vector<int> ranked;  // purge order of the selected inks 0, 1 and 3 on models 8 and 10
  } machines[] = {
      {1, false, false, {}},
      {8, false, true, {0, 3, 1}},  // black (rank 1), magenta (5), yellow (11)
      {10, true, false, {0, 3, 1}},
      {12, false, false, {}},
  };
  const std::vector<int> selected{0, 1, 3};
  for (const auto& m : machines) {
    SCOPED_TRACE(m.model);
    Start(m.model);
    Ctrl().CommonInkSupply = m.common_supply ? 1 : 0;
    SetParm("InkSupply.Cleaning.Load2TankDuringPurge", m.load_2tank ? 1 : 0);
    parms[253 + 2].Set(m.common_supply ? 1 : 0, false);  // ink 3 switched off
    const std::vector<int> common =
        m.common_supply ? std::vector<int>{0, 1, 3} : std::vector<int>{};
    std::uint8_t counts[3] = {};
    print::PrintedRecord().fill(0);
    JobState = kJobReceiving;  // a job runs, not printing yet: the cycle ends capped
    for (int intensity = 0; intensity < 3; ++intensity) {
      SCOPED_TRACE(intensity);
      Select({0, 1, 3});
      Recorder::Get().Start();
      rig_.z_kept_powered = false;
      const int events_before = static_cast<int>(app_.EventList()->ReadLog().size());
      const std::int64_t start_wall = platform::Clock().Now().seconds;
      automation_test::LogCapture cycle_log;
      ASSERT_EQ(CTRL_HeadsCleaning(intensity), 1) << LogTail(cycle_log);
      EXPECT_TRUE(filter_.Take().empty());
      const std::vector<Write> writes = Recorder::Get().Writes();

      const std::vector<Burst> want =
          Expand(intensity, 1, selected, m.ranked, Load(m.load_2tank), common, m.common_supply);
      const std::vector<Burst> got = Bursts(writes, WriteCount(want));
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t b = 0; b < want.size(); ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(got[b].writes, want[b].writes);
        // The loop's cycles also move the clock: a step lasts at least its time.
        EXPECT_GE(got[b].wait_ms, want[b].wait_ms);
        EXPECT_LT(got[b].wait_ms, want[b].wait_ms + 3000);
      }

      // The restore thread starts in NEGATIVE after a soft purge and vents first otherwise.
      std::vector<std::pair<int, int>> restore;
      for (const Write& w : writes)
        if (!w.cycle_thread && restore.size() < 5) restore.emplace_back(w.channel, w.value);
      ASSERT_EQ(restore.size(), 5u);
      const std::vector<std::pair<int, int>> vent{{115, 0}, {99, 0}, {107, 0}, {123, 0}, {131, 1}};
      const std::vector<std::pair<int, int>> vacuum{
          {115, 0}, {99, 0}, {107, 0}, {123, 1}, {131, 0}};
      EXPECT_EQ(restore, intensity == 0 ? vacuum : vent);
      EXPECT_EQ(CTRL_HeadsCleaningObject().restore_phase.currentState.load(),
                HeadsCleaning::kRestoreDone);

      // Counted in the job's ink rows.
      ++counts[intensity];
      const auto& record = print::PrintedRecord();
      for (int i : selected) {
        const std::uint8_t* row = record.data() + 224 + 60 * i;
        EXPECT_EQ(row[49], counts[0]);
        EXPECT_EQ(row[50], counts[1]);
        EXPECT_EQ(row[51], counts[2]);
        const float ml = std::bit_cast<float>(platform::LoadLe32(row + 56));
        EXPECT_FLOAT_EQ(ml, counts[0] * 1.5f + counts[1] * 3.0f + counts[2] * 5.0f);
      }
      EXPECT_EQ(record[224 + 60 * 2 + 49 + intensity], 0) << "ink 3 was not selected";

      const std::vector<OperatorEventRecord> log = app_.EventList()->ReadLog();
      ASSERT_EQ(static_cast<int>(log.size()), events_before + 1);
      EXPECT_EQ(log.back().code, 140 + intensity);
      const char* const names[3] = {"Soft", "Normal", "Strong"};
      EXPECT_EQ(log.back().description, std::string("Heads cleaning (") + names[intensity] + ")");
      EXPECT_EQ(log.back().notes, "Inks: 1, 2, 4");
      EXPECT_NEAR(log.back().time, start_wall, 1);

      // Back over the capping station, capped, the pumps off, the vacuum back to its type.
      EXPECT_EQ(rig_.x->Axis(0)->actual_value, kXcap);
      if (m.model <= 2)
        EXPECT_EQ(Units().StatusImage[33], 1);
      else
        EXPECT_EQ(Plotter().ZAxisDevice->Axis(0)->actual_value, kZcap);
      int vacuum_out = -1;
      for (const Write& w : writes)
        if (w.channel == 98) vacuum_out = w.value;
      EXPECT_EQ(vacuum_out, kVacuumType);
      for (int i = 0; i < 8; ++i) EXPECT_EQ(Units().OutputImage[45 + i], 0);
      EXPECT_EQ(Units().OutputImage[43], 0);
      EXPECT_FALSE(CTRL_HeadsCleaningActive());
      // Models 8 and 10 to 14 keep Z powered while the carriage is powered for wiping, then let go.
      EXPECT_EQ(rig_.z_kept_powered.load(), m.model == 8 || m.model >= 10);
      if (m.model > 2) {
        EXPECT_EQ(Plotter().ZAxisDevice->Axis(0)->keep_powered, 0);
      }
    }
    JobState = kJobIdle;
    CTRL_Control(0);
    CTRL_ReleaseDevices();
    parms[253 + 2].Set(0, false);
  }
}

// An ink whose colour index lies beyond the rank table is purged after every ranked colour.
TEST_F(CleaningTest, PurgesAColourBeyondTheRankTableLast) {
  Start(10);
  Ctrl().CommonInkSupply = 0;
  SetInks({{"InkX", 40}, {"InkK", 1}, {"InkC", 8}, {"InkM", 11}});
  Select({0, 1});
  ASSERT_EQ(CTRL_HeadsCleaning(0), 1);
  const std::vector<Burst> want = Expand(0, 1, {0, 1}, {1, 0}, 1, {}, false);
  const std::vector<Burst> got = Bursts(Recorder::Get().Writes(), WriteCount(want));
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t b = 0; b < want.size(); ++b) EXPECT_EQ(got[b].writes, want[b].writes) << b;
}

// Groups of 4, 2 and 1 slots; the X target of a group comes from its first slot's head offset.
TEST_F(CleaningTest, WipesEveryGroupWithASelectedSlot) {
  const struct {
    int model, heads, colours;
    std::vector<int> selected;
    std::vector<int> groups;  // first slots of the groups wiped
    int strokes;              // wiper requests served by the stand-in (-1: not counted)
  } cases[] = {
      // Mirrored: ink 2 gives its selection to ink 7, in the second group of four.
      {8, 2, 4, {1}, {0, 4}, 2},     {10, 1, 4, {2}, {2}, 0},       {10, 1, 4, {0, 3}, {0, 2}, 0},
      {12, 1, 4, {1, 3}, {1, 3}, 0}, {1, 1, 4, {0, 2}, {0, 2}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    SetParm("HeadsLayout.NumberOfHeads", c.heads);
    SetParm("HeadsLayout.NumberOfColors", c.colours);
    Start(c.model);
    {
      std::lock_guard<std::mutex> lock(rig_.mutex);
      rig_.x_targets.clear();
      rig_.last_target = INT32_MIN;
    }
    rig_.wiper_strokes = 0;
    Select(std::initializer_list<int>{});
    for (int k : c.selected) parms[131 + k].Set(1, false);
    ASSERT_EQ(CTRL_HeadsCleaning(1), 1);
    std::vector<std::int32_t> targets;
    for (std::int32_t t : XTargets())
      if (t != kXcap) targets.push_back(t);
    std::vector<std::int32_t> want;
    for (int g : c.groups) want.push_back(WipeX(g));
    EXPECT_EQ(targets, want);
    if (c.strokes >= 0) {
      EXPECT_EQ(rig_.wiper_strokes, c.strokes);
    }
    for (int g : c.groups) EXPECT_EQ(CTRL_HeadsCleaningObject().ink_done[g].load(), 1);
    EXPECT_TRUE(filter_.Take().empty());
    CTRL_Control(0);
    CTRL_ReleaseDevices();
  }
}

// During a job the carriage goes back to where it stood, at the media's head height, and the
// heads print again; without one (or with the job paused) it is capped.
TEST_F(CleaningTest, ReturnsToTheJobOrToTheCapping) {
  Start(10);
  Select({0});
  const struct {
    int job_state;
    int paused;
    bool back_to_job;
  } cases[] = {{kJobPrinting, 0, true}, {kJobPrinting, 1, false}, {kJobIdle, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job_state * 10 + c.paused);
    rig_.x->Axis(0)->actual_value = kXcap + 50000;
    Plotter().ZAxisDevice->Axis(0)->actual_value = kWz + 1000;
    JobState = c.job_state;
    CurrentJob().paused = static_cast<std::uint8_t>(c.paused);
    ClearCalls();
    ASSERT_EQ(CTRL_HeadsCleaning(0), 1);
    const std::vector<std::string> calls = Calls();
    if (c.back_to_job) {
      EXPECT_EQ(rig_.x->Axis(0)->actual_value, kXcap + 50000);
      EXPECT_EQ(Plotter().ZAxisDevice->Axis(0)->actual_value, kHeadHeightMm * kMm + kZoff);
      EXPECT_EQ(calls,
                (std::vector<std::string>{"HEAD_SuspendPrinting(1)", "HEAD_SuspendPrinting(0)"}));
    } else {
      EXPECT_EQ(rig_.x->Axis(0)->actual_value, kXcap);
      EXPECT_EQ(Plotter().ZAxisDevice->Axis(0)->actual_value, kZcap);
      EXPECT_EQ(calls.size(), c.job_state == kJobPrinting ? 1u : 0u) << "suspended, not resumed";
    }
  }
  JobState = kJobIdle;
  CurrentJob().paused = 0;
}

// The capping types: 0 closes and opens the capping again after the delay, 1 and 2 wait (or shake
// the carriage) and then stop every capping pump, 3 goes on to wiping at once.
TEST_F(CleaningTest, OpensTheCappingByItsType) {
  Start(10);
  Select({0});
  const struct {
    int type, shake;
    int closes;     // Z sent to the capping height, the return's close included
    int shakes;     // X sent 3 mm before the capping position
    int pumps_off;  // capping pumps switched off between the water pump and the X power
    int delay_ms;   // at least this between the pumps and the X power
  } cases[] = {{0, 0, 2, 0, 1, 1000 + 3000},
               {1, 1, 1, 6, 8, 6 * 4 * 200 + 3 * 2000},
               {2, 0, 1, 0, 8, 1000},
               {3, 0, 1, 0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    SetParm("InkSupply.Cleaning.CappingType", c.type);
    SetParm("InkSupply.Cleaning.CarriageShake", c.shake);
    {
      std::lock_guard<std::mutex> lock(rig_.mutex);
      // Only the moves of this cycle: what the axes were last sent to is not one of them.
      rig_.x_targets.clear();
      rig_.z_targets.clear();
      rig_.last_target = rig_.x->Axis(0)->move_target.Load();
      rig_.last_z_target = Plotter().ZAxisDevice->Axis(0)->move_target.Load();
    }
    Recorder::Get().Start();
    ASSERT_EQ(CTRL_HeadsCleaning(0), 1);
    int closes = 0, shakes = 0, pumps_off = 0;
    for (std::int32_t z : ZTargets()) closes += z == kZcap;
    for (std::int32_t x : XTargets()) shakes += x == kXcap - 3 * kMm;
    std::int64_t pumps_on_ms = -1, power_ms = -1;
    for (const Write& w : Recorder::Get().Writes()) {
      if (!w.cycle_thread) continue;
      if (w.channel == 43 && w.value == 1) pumps_on_ms = w.ms;
      if (w.channel == 28 && w.value == 1) power_ms = w.ms;
      if (pumps_on_ms >= 0 && power_ms < 0 && w.channel >= 45 && w.channel < 53 && w.value == 0)
        ++pumps_off;
    }
    EXPECT_EQ(closes, c.closes);
    EXPECT_EQ(shakes, c.shakes);
    EXPECT_EQ(pumps_off, c.pumps_off);
    EXPECT_GE(power_ms - pumps_on_ms, c.delay_ms);
  }
}

// The ink-usage entry of an ink gets the cleaning; an ink without one gets none (no new entry).
// Between jobs the last job's record stays as it was written.
TEST_F(CleaningTest, CountsInTheInkUsageOnlyWhereAnEntryExists) {
  Start(12);
  print::PrintedRecord().fill(0);
  app_.InkUsage().AddUsage("InkK", 1, 0, 0, 0, 0);
  const std::size_t entries = app_.InkUsage().Records().size();
  Select({0, 1});
  ASSERT_EQ(CTRL_HeadsCleaning(2), 1);
  EXPECT_EQ(print::PrintedRecord()[224 + 49 + 2], 0);
  const std::vector<InkUsageRecord> records = app_.InkUsage().Records();
  ASSERT_EQ(records.size(), entries);
  for (const InkUsageRecord& r : records)
    if (r.ink_name() == "InkK" && r.colour_index() == 1) {
      EXPECT_EQ(r.cleanings(2), 1);
      EXPECT_EQ(r.cleanings(0), 0);
    }
}

// During a job the counted record goes to the job's file as a copy: the job's threads, which
// write the shared record under its lock, do not change what the file gets.
TEST_F(CleaningTest, HandsTheJobFileACopyOfTheCountedRecord) {
  Start(12);
  print::PrintedRecord().fill(0);
  JobState = kJobReceiving;
  int calls = 0;
  std::uint8_t handed = 0, after_write = 0;
  print::JobHooks hooks;
  hooks.add_printed_job = [&](const std::uint8_t* bytes, int append) {
    ++calls;
    EXPECT_EQ(append, 0);
    handed = bytes[224 + 49 + 2];
    {
      std::lock_guard lock(print::PrintedRecordMutex());
      print::PrintedRecord()[224 + 49 + 2] = 200;  // another thread's write meanwhile
    }
    after_write = bytes[224 + 49 + 2];
  };
  print::SetJobHooks(hooks);
  Select({0});
  const int result = CTRL_HeadsCleaning(2);
  print::SetJobHooks({});
  JobState = kJobIdle;
  ASSERT_EQ(result, 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(handed, 1) << "one strong cleaning of ink 1 counted";
  EXPECT_EQ(after_write, 1);
}

// A failed step leaves the cleanup: after a failed park only the final reset runs; after a
// failed capping or wipe the restore thread is stopped and joined and the channels open again.
TEST_F(CleaningTest, CleansUpAfterAFailedParkCappingOrWipe) {
  Start(10);
  SimBoard* wiper = factory_.Find("Wiper");
  SimBoard* z = static_cast<SimBoard*>(Plotter().ZAxisDevice);
  const struct {
    const char* what;
    std::function<void()> arm;           // before the cycle
    std::function<void(int, int)> hook;  // on each output the cycle sets
    bool purged;
    int error;
  } cases[] = {
      {"park", [&] { rig_.x->fail_code = 509; }, {}, false, 509},
      {"capping",
       {},
       [&](int channel, int value) {
         if (channel == 98 && value == 1) z->fail_code = 509;
       },
       true,
       509},
      {"wipe", [&] { wiper->fail_code = 509; }, {}, true, 509},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CTRL_ClearCommandError();
    rig_.x->Axis(0)->actual_value = kXcap;
    z->Axis(0)->actual_value = kWz + 1000;
    Select({0, 1});
    if (c.arm) c.arm();
    Recorder::Get().Start(c.hook);
    const int events = static_cast<int>(app_.EventList()->ReadLog().size());
    EXPECT_EQ(CTRL_HeadsCleaning(1), 0);
    Recorder::Get().Start();
    rig_.x->fail_code = 0;
    z->fail_code = 0;
    wiper->fail_code = 0;
    const std::vector<int> errors = filter_.Take();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], c.error);
    EXPECT_EQ(static_cast<int>(app_.EventList()->ReadLog().size()), events) << "no event";
    EXPECT_FALSE(CTRL_HeadsCleaningActive());
    EXPECT_FALSE(CTRL_HeadsCleaningObject().restore_thread.joinable());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Units().OutputImage[45 + i], 0);
    EXPECT_EQ(Units().OutputImage[43], 0);
    EXPECT_EQ(Units().OutputImage[28], 0);
    if (c.purged) {
      EXPECT_EQ(CTRL_HeadsCleaningObject().restore_phase.currentState.load(),
                HeadsCleaning::kRestoreDone);
      for (int i = 0; i < 4; ++i) EXPECT_EQ(Units().OutputImage[115 + i], 1) << "channel " << i;
    }
  }
}

// Mirrored wiping on eight colours purges ink 6 but never wipes it (its mirror, ink 3, is not
// selected): the cycle still ends, the restore thread told to stop once wiping and return are
// over.
TEST_F(CleaningTest, AnInkNeverWipedDoesNotHoldTheCycle) {
  SetParm("HeadsLayout.NumberOfColors", 8);
  SetParm("HeadsLayout.ForceMirroredWiping", 1);
  SetInks({{"InkK", 1},
           {"InkY", 6},
           {"InkC", 8},
           {"InkM", 11},
           {"InkK", 1},
           {"InkY", 6},
           {"InkC", 8},
           {"InkM", 11}});
  Start(12);
  Select({0, 5});
  automation_test::LogCapture log;
  EXPECT_EQ(CTRL_HeadsCleaning(1), 1);
  EXPECT_EQ(log.Count("WARNING: Timeout in RESTORE_PRESSURE_OPEN_INLET"), 0) << "not held 40 s";
  EXPECT_EQ(CTRL_HeadsCleaningObject().ink_done[5].load(), 0);
  EXPECT_EQ(CTRL_HeadsCleaningObject().restore_phase.currentState.load(),
            HeadsCleaning::kRestoreDone);
}

// Intensities outside 0..2 are refused before anything moves; "-no_ctrl" waits 5 s and logs the
// event without moving.
TEST_F(CleaningTest, RefusesOtherIntensitiesAndOnlyWaitsWithoutControl) {
  Start(10);
  Select({0});
  const std::size_t events = app_.EventList()->ReadLog().size();
  for (int intensity : {-1, 3}) {
    SCOPED_TRACE(intensity);
    automation_test::LogCapture log;
    EXPECT_EQ(CTRL_HeadsCleaning(intensity), 0);
    EXPECT_EQ(log.Count("Heads cleaning refused: intensity " + std::to_string(intensity)), 1);
  }
  EXPECT_TRUE(Recorder::Get().Writes().empty());
  EXPECT_EQ(rig_.x->moves_counted, 0);
  EXPECT_EQ(app_.EventList()->ReadLog().size(), events);

  CtrlSimulation = true;
  const std::int64_t start = platform::MonotonicMs();
  EXPECT_EQ(CTRL_HeadsCleaning(2), 1);
  EXPECT_GE(platform::MonotonicMs() - start, 5000);
  CtrlSimulation = false;
  EXPECT_TRUE(Recorder::Get().Writes().empty());
  EXPECT_EQ(rig_.x->moves_counted, 0);
  const std::vector<OperatorEventRecord> log = app_.EventList()->ReadLog();
  ASSERT_EQ(log.size(), events + 1);
  EXPECT_EQ(log.back().code, 142);
  EXPECT_EQ(log.back().notes, "Inks: 1");
}

// The idle cleaning hands its inks to the cycle through the cleaning selection and clears it
// afterwards.
std::array<int, 8> g_seen_selection;
int g_seen_intensity = -1;

class IdleCleaningTest : public CleaningBase {
 protected:
  IdleCleaningTest() {
    ModelId = 1;
    CtrlSimulation = true;  // the carriage counts as over the capping station
    Heads().state = -1;
    Ctrl().RemoteMode = 0;
    for (int i = 0; i < 8; ++i) CTRL_SetOutput(139 + i, 0);  // no ink closed
    g_seen_intensity = -1;
    CTRL_HeadsCleaningEntry = [](int intensity) {
      g_seen_intensity = intensity;
      for (int k = 0; k < 8; ++k) g_seen_selection[k] = static_cast<int>(parms[131 + k].Value());
      return 1;
    };
    // The supervision's first tick sets the timers' start on this test's clock: a machine run
    // before on another clock leaves a last cleaning that this clock may never reach.
    CTRL_CheckTimedEventsTick(0);
  }
  ~IdleCleaningTest() override {
    CTRL_HeadsCleaningEntry = CTRL_HeadsCleaning;
    for (int i = 0; i < 8; ++i) Units().StatusImage[163 + i] = 0;
  }
};

TEST_F(IdleCleaningTest, HandsItsInksToTheCycleThroughTheSelection) {
  SetParm("InkSupply.OnIdleCleaning.Enable", 1);
  Units().StatusImage[163 + 1] = 1;  // ink 2's tank is empty
  Ink().InkFaultClosed[2] = 1;       // a unit fault closed ink 3
  CTRL_CheckTimedEventsTick(1);
  automation_test::TestClock().AdvanceMs(5 * 60 * 1000);
  CTRL_CheckTimedEventsTick(2);
  Ink().InkFaultClosed[2] = 0;
  EXPECT_EQ(g_seen_intensity, 0);
  EXPECT_EQ(g_seen_selection, (std::array<int, 8>{1, 0, 0, 1, 0, 0, 0, 0}));
  for (int k = 0; k < 8; ++k) EXPECT_EQ(parms[131 + k].Value(), 0) << k;
}

// The restore thread on its own: no loop runs, so only its waits move the clock.
class RestoreTest : public CleaningBase {
 protected:
  RestoreTest() { ModelId = 1; }
  ~RestoreTest() override { CTRL_JoinPressureRestore(c_, true); }
  void Done(std::initializer_list<int> inks) {
    for (int i = 0; i < 8; ++i) c_.ink_done[i] = 0;
    for (int i : inks) c_.MarkDone(i);
  }
  void SelectAll() {
    for (int i = 0; i < 8; ++i) c_.selected[i] = i < 4 ? 1 : 0;
  }
  HeadsCleaning& c_ = CTRL_HeadsCleaningObject();
};

TEST_F(RestoreTest, VentsThenRestoresVacuumThenOpensEachWipedInk) {
  const struct {
    int model;
    bool common_supply;
    int start;
    int vent_ms, vacuum_ms;  // -1: that state does not run
    bool open_all_later;
  } cases[] = {
      {1, false, HeadsCleaning::kRestoreAtmospheric, 3000, 2000, false},
      {1, true, HeadsCleaning::kRestoreAtmospheric, 15000, 7000, false},
      {1, false, HeadsCleaning::kRestoreNegative, -1, 2000, false},
      {10, false, HeadsCleaning::kRestoreAtmospheric, 0, 0, false},  // pressures already there
      {12, false, HeadsCleaning::kRestoreAtmospheric, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model * 100 + c.start * 10 + c.common_supply);
    ModelId = static_cast<std::int8_t>(c.model);
    Ctrl().CommonInkSupply = c.common_supply ? 1 : 0;
    SetParm("InkSupply.Cleaning.OpenAllVIAfterWiping", c.open_all_later ? 1 : 0);
    SetInks({{"InkK", 1}, {"InkY", 6}, {"InkC", 0}, {"InkM", 11}});  // ink 3 not installed
    SelectAll();
    Done({0, 1, 2, 3});
    Recorder::Get().Start();
    automation_test::LogCapture log;
    const std::int64_t start = platform::MonotonicMs();
    ASSERT_TRUE(CTRL_StartPressureRestore(c_, c.start));
    EXPECT_EQ(CTRL_JoinPressureRestore(c_, false), 4);
    EXPECT_EQ(c_.restore_phase.currentState.load(), HeadsCleaning::kRestoreDone);
    std::vector<Write> writes = Recorder::Get().Writes();
    std::int64_t t = start;
    std::size_t n = 0;
    // The valves of one state on the four selected inks, set at once when the state begins.
    const auto state = [&](int wait_ms, int b123, int b131) {
      std::vector<std::pair<int, int>> want;
      for (int i = 0; i < 4; ++i)
        for (auto w : InkValves(i, {0, 0, 0, b123, b131, 1, 0}))
          if (!c.common_supply || w.first < 139) want.push_back(w);
      if (c.common_supply)
        for (int k : {0, 1, 3}) want.emplace_back(139 + k, 1);
      ASSERT_GE(writes.size(), n + want.size());
      EXPECT_EQ(writes[n].ms - t, 0);
      std::vector<std::pair<int, int>> got;
      for (std::size_t k = 0; k < want.size(); ++k, ++n)
        got.emplace_back(writes[n].channel, writes[n].value);
      EXPECT_EQ(got, want);
      t += wait_ms;
    };
    if (c.vent_ms >= 0) state(c.vent_ms, 0, 1);
    state(c.vacuum_ms, 1, 0);
    // One ink a second, each to its installed flag.
    std::vector<std::pair<int, int>> inlets;
    std::vector<std::int64_t> times;
    for (; n < writes.size(); ++n) {
      inlets.emplace_back(writes[n].channel, writes[n].value);
      times.push_back(writes[n].ms - t);
    }
    if (c.open_all_later) {
      EXPECT_TRUE(inlets.empty());
    } else {
      EXPECT_EQ(inlets, (std::vector<std::pair<int, int>>{{115, 1}, {116, 1}, {117, 0}, {118, 1}}));
      EXPECT_EQ(times, (std::vector<std::int64_t>{0, 1000, 2000, 3000}));
    }
    EXPECT_EQ(log.Count("RESTORE_PRESSURE_ATMOSPHERIC: OK"), c.vent_ms >= 0 ? 1 : 0);
    EXPECT_EQ(log.Count("RESTORE_PRESSURE_NEGATIVE: OK"), 1);
  }
}

// A pressure that never comes and an ink that is never wiped hold the thread 40 s each, with a
// warning; an abort ends it before the remaining channels open.
TEST_F(RestoreTest, BoundsItsWaitsAndStopsOnAbort) {
  ModelId = 10;
  SelectAll();
  SetParm("InkSupply.Color1.TargetMeniscus", 30);
  Plotter().InkSupply.meniscus.SetRaw(-5000);  // -50 mbar: neither vented nor at -29
  Done({0, 1, 2, 3});
  {
    automation_test::LogCapture log;
    const std::int64_t start = platform::MonotonicMs();
    ASSERT_TRUE(CTRL_StartPressureRestore(c_, HeadsCleaning::kRestoreAtmospheric));
    EXPECT_EQ(CTRL_JoinPressureRestore(c_, false), 4);
    EXPECT_GE(platform::MonotonicMs() - start, 2 * kPressureWaitLimitMs);
    EXPECT_EQ(log.Count("WARNING: Timeout in RESTORE_PRESSURE_ATMOSPHERIC"), 1);
    EXPECT_EQ(log.Count("WARNING: Timeout in RESTORE_PRESSURE_NEGATIVE"), 1);
    EXPECT_EQ(log.Count("RESTORE_PRESSURE_NEGATIVE: OK"), 1);
  }
  Plotter().InkSupply.meniscus.SetRaw(0);
  SetParm("InkSupply.Color1.TargetMeniscus", 0);

  // Ink 2 never wiped.
  Done({0});
  {
    automation_test::LogCapture log;
    Recorder::Get().Start();
    ASSERT_TRUE(CTRL_StartPressureRestore(c_, HeadsCleaning::kRestoreOpenInlet));
    // The clock jumps past the bound until the thread gives up; a jump before the thread took
    // the start of its wait only costs another one.
    while (c_.restore_phase.currentState.load() != HeadsCleaning::kRestoreDone) {
      automation_test::TestClock().AdvanceMs(kPressureWaitLimitMs);
      testing_support::WaitUntil(
          [&] { return c_.restore_phase.currentState.load() == HeadsCleaning::kRestoreDone; },
          2000);
    }
    EXPECT_EQ(CTRL_JoinPressureRestore(c_, false), 4);
    EXPECT_EQ(log.Count("WARNING: Timeout in RESTORE_PRESSURE_OPEN_INLET: ink 2 not wiped"), 1);
    std::vector<int> opened;
    for (const Write& w : Recorder::Get().Writes()) opened.push_back(w.channel);
    EXPECT_EQ(opened, std::vector<int>{115});
  }

  // Abort while it waits for ink 2.
  Done({0});
  Recorder::Get().Start();
  ASSERT_TRUE(CTRL_StartPressureRestore(c_, HeadsCleaning::kRestoreOpenInlet));
  ASSERT_TRUE(
      testing_support::WaitUntil([] { return !Recorder::Get().Writes().empty(); }, kRealWaitMs));
  c_.MarkDone(2);
  EXPECT_EQ(CTRL_JoinPressureRestore(c_, true), 4);
  for (const Write& w : Recorder::Get().Writes()) EXPECT_NE(w.channel, 117) << "after ink 2";
  EXPECT_EQ(c_.restore_phase.currentState.load(), HeadsCleaning::kRestoreDone);
}

// Colour indices beyond the rank table are never looked up in it: such an ink is purged last.
TEST(ColourRank, IndicesBeyondTheTableComeLast) {
  const struct {
    int colour, rank;
  } cases[] = {{1, 1},
               {9, 2},
               {6, 11},
               {24, 12},
               {0, 30},
               {25, kUnrankedColour},
               {255, kUnrankedColour},
               {-1, kUnrankedColour}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.colour);
    EXPECT_EQ(CTRL_ColourRank(c.colour), c.rank);
  }
}

}  // namespace
