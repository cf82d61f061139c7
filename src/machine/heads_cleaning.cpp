/*
 * Carries out a heads-cleaning cycle on the caller's thread: park the carriage, purge the selected
 * inks, start the pressure restore, count the cleaning, open the capping, wipe the heads, then cap
 * them or go back to the running job. CTRL_HeadsCleaning admits one cycle at a time and fixes the
 * ink selection before Cycle::Run takes the steps in order. A failed motion skips the remaining
 * steps but still reaches the common clean-up at the end of Run. The HeadsCleaning object is
 * shared with the pressure restore, which learns through the ink_done flags and restore_wake which
 * inks have been wiped.
 */
#include "machine/heads_cleaning.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>

#include "app/core/plx_app_core.h"
#include "app/core/plx_events.h"
#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ink_channels.h"
#include "machine/plotter.h"
#include "machine/pressure_restore.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "print/job_engine.h"
#include "print/print_path.h"
#include "print/zavhc_commands.h"

namespace {

constexpr int kInks = HeadsCleaning::kInks;
constexpr int kCommandLimitS = 30;
constexpr int kLoad = -1;  // L in a purge step: the value of output 139+i
constexpr const char* kIntensityNames[3] = {"Soft", "Normal", "Strong"};
constexpr const char* kRestoreStates[] = {"IDLE", "ATMOSPHERIC", "NEGATIVE", "OPEN INLET",
                                          "DONE", "ERROR",       nullptr};
// Rank of each colour index 0 to 24 in the purge order; a 0 ends the table.
constexpr std::uint8_t kColourRanks[] = {30, 1,  13, 4,  8,  10, 11, 6,  7,  2,  3, 5,  24,
                                         23, 22, 16, 20, 21, 18, 19, 14, 15, 17, 9, 12, 0};
// The table has 26 entries; less the closing 0 that leaves 25, so colour indices 0 to 24 have a
// rank.
constexpr int kRankedColours = static_cast<int>(sizeof(kColourRanks)) - 1;

// Models 8 and 10 to 14 keep the head-height axis powered while the carriage is powered for
// wiping.
void KeepZPowered(bool on) {
  if (ModelId != 8 && (ModelId < 10 || ModelId > 14)) return;
  PLOTTER& m = Plotter();
  if (QELaxis* z = m.ZAxisDevice != nullptr ? m.ZAxisDevice->Axis(m.ZAxis) : nullptr)
    z->keep_powered = on ? 1 : 0;
}

// One step of a purge profile: the seven values, its duration and whether it runs colour by
// colour. The duration is a fixed time, or seconds from a parameter (divided by the number of
// heads when per_head).
struct PurgeStep {
  // Values 0 to 6 go to outputs 115, 99, 107, 123, 131, 139 and 45, each plus the ink's index, as
  // CTRL_SetCleaningValves writes them.
  std::int8_t values[7];
  int fixed_ms;
  const char* seconds_key;
  bool per_head;
  // Honoured on models 4, 7, 8, 10 and 14; other models run such a step for all selected inks at
  // once.
  bool per_colour;
};
constexpr PurgeStep kSoft[] = {
    {{1, 0, 1, 0, 0, 1, 1}, 1000, nullptr, false, true},
    {{1, 0, 0, 0, 1, kLoad, 1}, 0, "InkSupply.Cleaning.SoftCleaningTime", false, false},
};
constexpr PurgeStep kNormal[] = {
    {{0, 0, 1, 0, 0, 1, 0}, 0, "InkSupply.Cleaning.PreOpDelay", false, false},
    {{1, 0, 1, 0, 0, kLoad, 1}, 0, "InkSupply.Cleaning.CleaningTime", false, true},
};
// Purge ends a profile at its first step of zero length, so a PreOpDelay of 0 means that neither
// this profile nor the normal one opens a valve.
constexpr PurgeStep kStrong[] = {
    {{0, 0, 1, 0, 0, 1, 0}, 0, "InkSupply.Cleaning.PreOpDelay", false, false},
    {{1, 1, 1, 0, 0, kLoad, 1}, 0, "InkSupply.Cleaning.StrongPurgeTime1", true, false},
    {{1, 0, 1, 0, 0, kLoad, 1}, 0, "InkSupply.Cleaning.StrongPurgeTime2", true, true},
};

std::atomic<void (*)(int, int)> g_observer{nullptr};

void Log(const char* format, auto... args) {
  LogPrint(GetLog(), AppLogCategories[kLogControl], format, args...);
}

// A parameter that does not exist reads as 0, so a mistyped key shows up as an option switched off
// or a zero time, not as an error.
double Parm(const char* name) {
  const QELparm* p = QELparm::FindExisting(name);
  return p ? p->Value() : 0.0;
}
int IParm(const char* name) { return static_cast<int>(Parm(name)); }
// An unnamed parameter by its id; 0 when the id is not defined.
double ParmById(int id) { return parms[id].Id() == id ? parms[id].Value() : 0.0; }

bool Model(std::initializer_list<int> models) {
  return std::find(models.begin(), models.end(), ModelId) != models.end();
}

// The lower bound is one above INT32_MIN, so a clamped value can be negated without overflow.
int Clamp32(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, INT32_MIN + 1, INT32_MAX));
}
std::int64_t ZCounts(double mm) {
  return CTRL_MmToCounts(Parm("Motion.CarriageHeight.EncoderResolution"), mm);
}
std::int64_t XCounts(double mm) {
  return CTRL_MmToCounts(Parm("Motion.Carriage.EncoderResolution"), mm);
}
std::int64_t Wz() { return static_cast<std::int64_t>(Parm("Motion.Carriage.WipingPositionZ")); }
int CappingX() {
  return Clamp32(static_cast<std::int64_t>(Parm("Motion.Carriage.CappingPosition")));
}
// The jog speed is a percentage of the speed range: 50 with a range of 20000 gives 10000. The
// product is formed in 64 bits before the division.
int JogSpeed() {
  return Clamp32(static_cast<std::int64_t>(Parm("Motion.Carriage.JogSpeed")) *
                 static_cast<std::int64_t>(Parm("Motion.Carriage.MaxSpeedRange")) / 100);
}

// A missing device or axis reads as position 0. The callers run UpdateEncoders first so that the
// value is current.
std::int64_t AxisPosition(QELdrv* device, int axis) {
  const QELaxis* a = device ? device->Axis(axis) : nullptr;
  return a ? static_cast<std::int64_t>(a->actual_value) : 0;
}

// Blocks until the command has ended; callers take 1 as success and anything else as failure.
int Exec(int code, int a1 = 0, int a2 = 0, int a3 = 0, int a4 = 0, int a5 = 0) {
  return CTRL_ExecuteCommand(code | kCtrlWaitFlag, a1, a2, a3, a4, a5);
}
// Returns without waiting and drops the result, so a failure shows only where CTRL_WaitPending is
// later called for the same code.
void Start(int code, int a1 = 0, int a2 = 0, int a3 = 0, int a4 = 0, int a5 = 0) {
  CTRL_ExecuteCommand(code, a1, a2, a3, a4, a5);
}
bool MoveX(int target, int speed, int acc = 0, int dec = 0) {
  return Exec(CMD_X_POSITION, target, 0, speed, acc, dec) == 1;
}
bool MoveZ(std::int64_t target) { return Exec(CMD_Z_POSITION, Clamp32(target)) == 1; }

// The ink switches of an ink: installed (the ink set) and switched off (its channel disabled).
struct InkFlags {
  bool installed[kInks] = {};
  bool switched_off[kInks] = {};
  int colour_index[kInks] = {};
  std::string name[kInks];
};
InkFlags ReadInkFlags() {
  InkFlags f;
  PlxAppCore* app = GetAppCore();
  const InkSetState set = app ? app->InkSet() : InkSetState{};
  for (int i = 0; i < kInks; ++i) {
    f.installed[i] = set.installed[i] != 0;
    f.colour_index[i] = set.colour_indices[i];
    f.name[i] = set.ink_names[i];
    f.switched_off[i] = ParmById(253 + i) != 0;
  }
  return f;
}

class Cycle {
 public:
  // The intensity must be 0 to 2, which CTRL_HeadsCleaning checks: it indexes the name table and
  // the counters of the job record without a further test.
  Cycle(HeadsCleaning& c, int intensity) : c_(c), intensity_(intensity) {}
  bool Run();

 private:
  bool Park();
  void Purge();
  void RunStep(const PurgeStep& step, const InkFlags& flags);
  int StepMs(const PurgeStep& step) const;
  void CountCleaning(const InkFlags& flags);
  bool OpenCapping();
  void RestoreBeforeWiping();
  bool Wipe();
  bool WipeGroupAtOnce(int first, int size, int target, int speed, int acc, int dec);
  bool WipeGroupWithStrokes(int first, int size, int target, int speed, int acc, int dec);
  bool Return();
  void MarkGroup(int first, int size);
  std::uint8_t Selected(int ink) const { return c_.selected[ink].load(); }
  void Sleep(int ms) const { CTRL_Sleep(ms); }

  HeadsCleaning& c_;
  const int intensity_;
};

// The position is saved before anything moves, because Return drives back to it. Printing is
// suspended before the carriage leaves its place. With status 33 set the move to the capping
// position is skipped. Models up to 2 then close the capping, the others go to the wiping height
// plus the cleaning height plus 4 mm.
bool Cycle::Park() {
  UpdateEncoders();
  PLOTTER& m = Plotter();
  c_.saved_x.store(Clamp32(AxisPosition(m.XAxisDevice, m.XAxis)));
  if (JobState.load() == kJobPrinting) HEAD_SuspendPrinting(1);
  if (CTRL_GetStatus(33) == 0 && !MoveX(CappingX(), JogSpeed())) return false;
  if (ModelId <= 2) return Exec(CMD_SET_CAPPING, 1) == 1;
  return MoveZ(Wz() + ZCounts(Parm("Settings.Carriage.CleaningHeight") + 4));
}

// With per_head the seconds are divided and cut to whole ones: 10 s for 4 heads gives 2 s, while 3
// s for 4 heads gives 0, which ends the profile in Purge.
int Cycle::StepMs(const PurgeStep& step) const {
  if (step.seconds_key == nullptr) return step.fixed_ms;
  double seconds = Parm(step.seconds_key);
  if (step.per_head) {
    // A head count below 1 would divide by zero: one head.
    const int heads = std::max(1, IParm("HeadsLayout.NumberOfHeads"));
    seconds = std::trunc(seconds / heads);
  }
  return std::clamp(static_cast<int>(seconds * 1000), 0, 24 * 3600 * 1000);
}

void Cycle::RunStep(const PurgeStep& step, const InkFlags& flags) {
  const int ms = StepMs(step);
  std::uint8_t inks[kInks];
  for (int i = 0; i < kInks; ++i) inks[i] = Selected(i);
  if (step.per_colour && Model({4, 7, 8, 10, 14})) {
    // Colour by colour in rank order; a rank that no selected ink has takes no time.
    const int colours = CTRL_NumberOfColors();
    // Inks of equal rank are purged together. The upper bound is included so that colours without
    // a rank of their own get a turn as well.
    for (int rank = 0; rank <= kUnrankedColour; ++rank) {
      std::uint8_t ranked[kInks] = {};
      bool any = false;
      for (int i = 0; i < colours; ++i) {
        ranked[i] =
            inks[i] != 0 && flags.installed[i] && CTRL_ColourRank(flags.colour_index[i]) == rank;
        any = any || ranked[i] != 0;
      }
      if (!any) continue;
      // The forced 1 opens output 115+i for this rank's inks, and the forced 0 after the wait
      // closes it again. The other outputs keep the step's values after that second call.
      CTRL_SetCleaningValves(step.values, ranked, 1);
      Sleep(ms);
      CTRL_SetCleaningValves(step.values, ranked, 0);
    }
  } else {
    CTRL_SetCleaningValves(step.values, inks);
  }
  Sleep(ms);
}

void Cycle::Purge() {
  // Read once, so a change of the ink set during the purge does not alter the order or the choice
  // of inks halfway through.
  const InkFlags flags = ReadInkFlags();
  CTRL_CleaningOutput(98, 1);
  const auto run = [&](const auto& profile) {
    for (const PurgeStep& step : profile) {
      // Leaves the whole profile, not just this step: later steps do not run even if they have a
      // duration.
      if (StepMs(step) == 0) return;  // a duration of 0 ends the profile
      RunStep(step, flags);
    }
  };
  switch (intensity_) {
    case 0:
      run(kSoft);
      break;
    case 1:
      run(kNormal);
      break;
    default:
      run(kStrong);
      break;
  }
}

// Runs straight after the purge, so the ink is counted even when capping or wiping fails later.
// Each ink has a 60-byte row from offset 224 in the job record: ink index 1 starts at 284, and its
// strong-cleaning counter is at 284 + 51 = 335.
void Cycle::CountCleaning(const InkFlags& flags) {
  const double usage[3] = {Parm("InkSupply.Cleaning.SoftCleanInkUsage"),
                           Parm("InkSupply.Cleaning.CleanigInkUsage"),
                           Parm("InkSupply.Cleaning.StrongPurgeInkUsage")};
  // The job record is the running job's: between jobs it is the last job's, already written,
  // and the next job's start fills it on another thread.
  const bool job = JobState.load() != kJobIdle;
  auto& record = print::PrintedRecord();
  PlxAppCore* app = GetAppCore();
  const std::vector<InkUsageRecord> usage_records =
      app ? app->InkUsage().Records() : std::vector<InkUsageRecord>{};
  for (int i = 0; i < kInks; ++i) {
    if (Selected(i) == 0) continue;
    if (job) {
      // Held for the row update alone and released before the ink usage is touched. The counter
      // stops at 255 instead of wrapping.
      std::lock_guard record_lock(print::PrintedRecordMutex());
      std::uint8_t* row = record.data() + 224 + 60 * i;
      if (row[49 + intensity_] < 255) ++row[49 + intensity_];
      // Recomputed from the three counters each time rather than added up: 2 soft cleanings at 1.5
      // and 1 strong at 10 give 13.
      const double ml = row[49] * usage[0] + row[50] * usage[1] + row[51] * usage[2];
      platform::StoreLe32(row + 56, std::bit_cast<std::uint32_t>(static_cast<float>(ml)));
    }
    if (app == nullptr) continue;
    const bool known = std::any_of(usage_records.begin(), usage_records.end(), [&](const auto& r) {
      return r.ink_name() == flags.name[i] && r.colour_index() == flags.colour_index[i];
    });
    // Only an ink already on record under this name and colour index is charged; an unknown one
    // gets no new entry here. Exactly one of the three flags is true.
    if (known)
      app->InkUsage().AddUsage(flags.name[i], static_cast<std::uint8_t>(flags.colour_index[i]), 0,
                               intensity_ == 0, intensity_ == 1, intensity_ == 2);
  }
  const print::JobHooks& hooks = print::CurrentJobHooks();
  if (job && hooks.add_printed_job) {
    // The hook gets a copy: the record is shared with the job's threads.
    std::unique_lock record_lock(print::PrintedRecordMutex());
    const auto counted = record;
    record_lock.unlock();
    hooks.add_printed_job(counted.data(), 0);
  }
}

bool Cycle::OpenCapping() {
  // Output 43 is switched on only when statuses 41 and 42 are both 0. Run switches it off again on
  // every path that got this far.
  if (CTRL_GetStatus(42) == 0 && CTRL_GetStatus(41) == 0) CTRL_CleaningOutput(43, 1);
  if (Exec(CMD_SET_CAPPING, 0) != 1) return false;
  for (int i = 0; i < kInks; ++i)
    if (Selected(i) != 0) CTRL_CleaningOutput(45 + i, 1);
  const int delay_ms = std::clamp(IParm("InkSupply.Cleaning.WipingDelay3"), 0, 3600) * 1000;
  switch (IParm("InkSupply.Cleaning.CappingType")) {
    // Type 0 waits with the outputs on, switches them off, closes the capping for 3 s and opens it
    // again for the wiping.
    case 0:
      Sleep(delay_ms);
      for (int i = 0; i < kInks; ++i)
        if (Selected(i) != 0) CTRL_CleaningOutput(45 + i, 0);
      if (Exec(CMD_SET_CAPPING, 1) != 1) return false;
      Sleep(3000);
      return Exec(CMD_SET_CAPPING, 0) == 1;
    case 1:
    case 2:
      if (Parm("InkSupply.Cleaning.CarriageShake") != 0) {
        // Six passes of four moves around the capping position make 24 moves, each followed by 200
        // ms, with 2 s more after every second pass: 10.8 s of pauses in all. The last offset is
        // 0, so the carriage ends where it began. WipingDelay3 is not used in this case.
        const int offsets[4] = {-3, 0, 3, 0};
        for (int pass = 0; pass < 6; ++pass) {
          for (int mm : offsets) {
            if (!MoveX(Clamp32(CappingX() + XCounts(mm)), Clamp32(2LL * JogSpeed()))) return false;
            Sleep(200);
          }
          if (pass % 2 == 1) Sleep(2000);
        }
      } else {
        Sleep(delay_ms);
      }
      for (int i = 0; i < kInks; ++i) CTRL_CleaningOutput(45 + i, 0);
      return true;
    // Any other type goes on at once and leaves the outputs from 45 on as they are; the end of Run
    // switches them off.
    default:
      return true;
  }
}

// Waits for the pressure restore, already started by Run, to bring the meniscus value up to within
// 1 of the target: with a target of -40 the wait ends once the reading is -41 or higher. An abort
// or a timeout ends the wait too, and the cycle goes on to wipe in each case.
void Cycle::RestoreBeforeWiping() {
  if (Parm("InkSupply.Cleaning.RestoreNegPresBeforeWiping") == 0 || !CTRL_PressureSupplyModel())
    return;
  const auto mbar = [] { return Plotter().InkSupply.meniscus.Value() / 100; };
  const double target = static_cast<std::int16_t>(Parm("InkSupply.Color1.TargetMeniscus"));
  for (int pass = 0; mbar() < target - 1; ++pass) {
    if (c_.abort_restore.load() != 0) return;
    if (pass == kPressureWaitLimitMs / 250) {
      Log("WARNING: Timeout in Negative pressure restoring before wiping.");
      return;
    }
    // Every fourth pass of 250 ms, so one line a second with the elapsed seconds.
    if (pass % 4 == 0) Log("Negative pressure restoring... %d, TankPress:%.2f", pass / 4, mbar());
    platform::SleepMs(250);
  }
}

// Marks the whole group, including inks in it that were not selected, since one wiping covers them
// all. The bound on kInks matters when a group reaches past the last ink.
void Cycle::MarkGroup(int first, int size) {
  for (int d = first; d < first + size && d < kInks; ++d) c_.MarkDone(d);
}

bool Cycle::WipeGroupAtOnce(int first, int size, int target, int speed, int acc, int dec) {
  if (!MoveX(target, speed, acc, dec)) return false;
  if (Exec(CMD_WIPING) != 1) return false;
  MarkGroup(first, size);
  return true;
}

// The carriage and the wiper move at the same time, and both must have arrived before the heads
// come down to the wiping height for the stroke. The wait for Z covers the raise that the previous
// group started without waiting; lowering the heads before it ended would overlap two Z commands.
bool Cycle::WipeGroupWithStrokes(int first, int size, int target, int speed, int acc, int dec) {
  Start(CMD_X_POSITION, target, 0, speed, acc, dec);
  if (ModelId == 3 && Exec(CMD_WIPER_MOVETO, 0) != 1) return false;
  Start(CMD_WIPER_MOVETO, 1);
  if (CTRL_WaitPending(CMD_X_POSITION, kCommandLimitS) != 1 ||
      CTRL_WaitPending(CMD_WIPER_MOVETO, kCommandLimitS) != 1 ||
      CTRL_WaitPending(CMD_Z_POSITION, kCommandLimitS) != 1)
    return false;
  if (!MoveZ(Wz())) return false;
  if (Exec(CMD_WIPER_MOVETO, 2) != 1) return false;
  Start(CMD_Z_POSITION, Clamp32(Wz() + ZCounts(4)));
  MarkGroup(first, size);
  // The next group's move needs the heads clear of the wiper. The steps end early when the move
  // ends; a Z that never rises fails the wiping after the command limit instead of holding the
  // cycle.
  PLOTTER& m = Plotter();
  platform::Event* z_done = CTRL_CommandEvent(CMD_Z_POSITION);
  for (int step = 0;; ++step) {
    UpdateEncoders();
    // The raise goes to 4 mm, but 2 mm is enough to go on, so the next group's carriage move
    // overlaps the rest of the lift.
    if (AxisPosition(m.ZAxisDevice, m.ZAxis) >= Wz() + ZCounts(2)) return true;
    // 300 steps of up to 100 ms make the 30 s limit.
    if (step == kCommandLimitS * 10) {
      Log("Heads cleaning: heads not 2 mm above the wiping height after %d s", kCommandLimitS);
      return false;
    }
    // Once the move's event is set, waiting on it would return at once and the loop would spin, so
    // a plain sleep takes over while the height is still short.
    if (z_done != nullptr && !z_done->IsSet())
      z_done->Wait(100);
    else
      platform::SleepMs(100);
  }
}

bool Cycle::Wipe() {
  // The heads must be above the wiper before the first carriage move to a wiping position.
  if (ModelId > 2 && !MoveZ(Wz() + ZCounts(4))) return false;
  const int heads = IParm("HeadsLayout.NumberOfHeads");
  // Copies the selection of the first four inks in reverse onto the last four: index 0 to 7, 1 to
  // 6, 2 to 5 and 3 to 4. This overwrites the shared selection, so the ink list of the event at
  // the end of Run shows the mirrored inks too.
  if ((ModelId == 8 && heads == 2) || Parm("HeadsLayout.ForceMirroredWiping") == 1)
    for (int k = 0; k < 4; ++k) c_.selected[7 - k].store(c_.selected[k].load());
  // One slot per head controller; only eight have a selection byte and an offset.
  const int slots = std::clamp(CTRL_NumberOfColors() * std::max(heads, 0), 0, kInks);
  // Number of heads wiped per carriage stop. With 8 slots, model 8 stops at slots 0 and 4, model
  // 10 at 0, 2, 4 and 6, and model 3 at each slot.
  const int group = ModelId == 8 ? 4 : Model({4, 7, 10, 14}) ? 2 : 1;
  const double resolution = Parm("Motion.Carriage.EncoderResolution");
  const auto offset = [&](int d) {
    char key[48];
    std::snprintf(key, sizeof key, "HeadsLayout.Color%dRow1.Offset", d + 1);
    return CTRL_MmToCounts(resolution, Parm(key));
  };
  const std::int64_t base = static_cast<std::int64_t>(Parm("Motion.Carriage.WipingPosition"));
  const int speed = JogSpeed() / 4;
  const int acc = Plotter().CarriageAcceleration / 11;
  const int dec = Plotter().CarriageDeceleration / 11;
  const bool at_once = ModelId == 8 || ModelId <= 2;
  for (int first = 0; first < slots; first += group) {
    bool any = false;
    for (int d = first; d < first + group && d < slots; ++d) any = any || Selected(d) != 0;
    if (!any) continue;
    // The wiping position belongs to slot 0, so other groups are shifted by the difference of the
    // offsets: 100 mm for this group and 20 mm for slot 0 move the target by the counts of 80 mm.
    const int target = Clamp32(base + offset(first) - offset(0));
    const bool ok = at_once ? WipeGroupAtOnce(first, group, target, speed, acc, dec)
                            : WipeGroupWithStrokes(first, group, target, speed, acc, dec);
    if (!ok) return false;
  }
  // The carriage starts back to the capping position while the wiper moves away. The wait for Z
  // collects the raise left pending by the last group.
  if (!at_once) {
    Start(CMD_X_POSITION, CappingX(), 0, speed, acc, dec);
    if (Exec(CMD_WIPER_MOVETO, Model({12, 13}) ? 0 : 3) != 1) return false;
    if (CTRL_WaitPending(CMD_X_POSITION, kCommandLimitS) != 1 ||
        CTRL_WaitPending(CMD_Z_POSITION, kCommandLimitS) != 1)
      return false;
  }
  CTRL_CleaningOutput(43, 0);
  if ((ModelId >= 3 && ModelId <= 7) || (ModelId >= 9 && ModelId <= 14))
    if (CTRL_WaitPending(CMD_WIPER_MOVETO, kCommandLimitS) != 1) return false;
  if (ModelId >= 10 && ModelId <= 14 && Exec(CMD_WIPER_HOME) != 1) return false;
  return true;
}

// A job that is paused or not printing ends in the capping position with the capping closed. For a
// running job the height is restored before the carriage goes back to the saved position, and
// printing resumes last, when both axes are in place.
bool Cycle::Return() {
  const bool printing = JobState.load() == kJobPrinting && CurrentJob().paused.load() == 0;
  if (!printing) {
    if (!MoveX(CappingX(), JogSpeed() / 2)) return false;
    if (Exec(CMD_SET_CAPPING, 1) != 1) return false;
    CTRL_CleaningOutput(98, IParm("InkSupply.VacuumType"));
    return true;
  }
  if (ModelId > 2) {
    const double height = ParmById(181);
    const auto z_at = [&](double extra_mm) {
      return ZCounts(height + extra_mm) +
             static_cast<std::int64_t>(Parm("Motion.CarriageHeight.Offset"));
    };
    // Model 3 stops 0.5 mm above the print height first and then makes the last short move.
    if (ModelId == 3 && !MoveZ(z_at(0.5))) return false;
    if (!MoveZ(z_at(0))) return false;
  }
  if (!MoveX(c_.saved_x.load(), JogSpeed())) return false;
  HEAD_SuspendPrinting(0);
  return true;
}

bool Cycle::Run() {
  const platform::WallTime started = platform::Clock().Now();
  const std::int64_t started_ms = platform::MonotonicMs();
  const int colours = CTRL_NumberOfColors();
  bool ok = false;
  // A simulated cycle touches no output and counts no ink, but it still succeeds and writes the
  // event.
  if (CtrlSimulation) {
    Sleep(5000);
    ok = true;
  } else {
    c_.active.store(1);
    // Inks that are not selected, and channels beyond the number of colours, count as done from
    // the start, so the restore does not wait for them. With 4 colours and only the first
    // selected, the flags are 0 followed by seven 1s. This has to precede the start of the
    // restore.
    for (int i = 0; i < kInks; ++i) c_.ink_done[i].store(i < colours ? Selected(i) == 0 : 1);
    c_.restore_phase.SetStateTable("Restore Pres.", kRestoreStates);
    if (CTRL_GetStatus(67) != 0) {
      Start(CMD_MEDIA_FEED, 0);
      Start(CMD_WASHER, 0);
    }
    if (Park()) {
      if (Ctrl().CommonInkSupply) {
        for (int i = 0; i < kInks; ++i) CTRL_CleaningOutput(115 + i, 0);
        Sleep(1000);
      }
      Purge();
      // Started before the capping opens, so the pressure recovers while the heads are being
      // prepared and wiped.
      CTRL_StartPressureRestore(c_, intensity_ == 0 ? HeadsCleaning::kRestoreNegative
                                                    : HeadsCleaning::kRestoreAtmospheric);
      CountCleaning(ReadInkFlags());
      if (OpenCapping()) {
        CTRL_CleaningOutput(28, 1);
        KeepZPowered(true);
        RestoreBeforeWiping();
        if (Parm("InkSupply.Cleaning.OpenAllVIAfterWiping") != 0)
          Log("Open_all_VI_after_wiping: enabled");
        for (int i = 0; i < kInks; ++i) CTRL_CleaningOutput(115 + i, 0);
        Sleep(1000);
        // Return runs only after a complete wiping. Output 28 and the Z power hold are taken back
        // below in either case.
        ok = Wipe() && Return();
        CTRL_CleaningOutput(28, 0);
        KeepZPowered(false);
      }
      // Wiping and return are over: an ink never wiped must not hold the restore thread.
      CTRL_JoinPressureRestore(c_, true);
      for (int i = 0; i < kInks; ++i) CTRL_CleaningOutput(115 + i, CTRL_InkChannelOpens(i));
    }
    // Reached after a failed park or wiping as well, so the ink settings are applied again and
    // outputs 43 and 45 to 52 go off however the cycle ended.
    CTRL_ApplyInkSettings(1, 1);
    CTRL_CleaningOutput(43, 0);
    for (int i = 0; i < kInks; ++i) CTRL_CleaningOutput(45 + i, 0);
    c_.active.store(0);
  }
  // A failed cycle leaves no event in the operator's list.
  if (!ok) return false;
  std::string inks;
  for (int i = 0; i < kInks; ++i) {
    if (Selected(i) == 0) continue;
    if (!inks.empty()) inks += ", ";
    inks += std::to_string(i + 1);
  }
  PlxAppCore* app = GetAppCore();
  if (PlxEventList* events = app ? app->EventList() : nullptr) {
    OperatorEventRecord record;
    // Codes 140, 141 and 142 stand for soft, normal and strong.
    record.code = static_cast<std::uint8_t>(140 + intensity_);
    record.description = std::string("Heads cleaning (") + kIntensityNames[intensity_] + ")";
    record.notes = "Inks: " + inks;
    // The length comes from the monotonic clock, so setting the wall clock during a cycle does not
    // distort it; the wall time serves as the event's start.
    record.duration = static_cast<std::int32_t>((platform::MonotonicMs() - started_ms) / 1000);
    events->Append(record, started.seconds);
  }
  return true;
}

std::mutex& CycleMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

void HeadsCleaning::MarkDone(int ink) {
  if (ink < 0 || ink >= kInks) return;
  // The flag is stored before the wake-up, so a thread woken by it finds the ink marked. The
  // reverse order could let it look too early and sleep on.
  ink_done[ink].store(1);
  restore_wake.Set();
}

// Setting the abort wakes the restore at once; clearing it needs no wake-up. RestoreBeforeWiping
// polls the same flag.
void HeadsCleaning::SetAbort(bool abort) {
  abort_restore.store(abort ? 1 : 0);
  if (abort) restore_wake.Set();
}

// Allocated once and never deleted, so a thread still using it while the program exits does not
// meet a destroyed object.
HeadsCleaning& CTRL_HeadsCleaningObject() {
  static HeadsCleaning* cleaning = new HeadsCleaning;
  return *cleaning;
}

// Index 2 gives rank 13 and index 24 gives 12; 25 or a negative index is unranked.
int CTRL_ColourRank(int colour_index) {
  if (colour_index < 0 || colour_index >= kRankedColours) return kUnrankedColour;
  return kColourRanks[colour_index];
}

void CTRL_SetCleaningOutputObserver(void (*observer)(int, int)) { g_observer.store(observer); }

// The observer is called after the output is written, on the caller's thread. The pointer is
// loaded once, so it may be removed at any time without a null call.
void CTRL_CleaningOutput(int channel, int value) {
  CTRL_SetOutput(channel, value);
  if (auto* observer = g_observer.load()) observer(channel, value);
}

// Writes one step's values for the selected inks; an ink with 0 in the array keeps its outputs. A
// force_inlet of 0 or 1 replaces value 0, and any other number leaves the step's own value in
// force.
void CTRL_SetCleaningValves(const std::int8_t values[7], const std::uint8_t inks[kInks],
                            int force_inlet) {
  // A set Load2TankDuringPurge turns the kLoad entries into 0, an unset one into 1.
  const int load = Parm("InkSupply.Cleaning.Load2TankDuringPurge") != 0 ? 0 : 1;
  const auto value = [&](int k) { return values[k] == kLoad ? load : values[k]; };
  const bool common = Ctrl().CommonInkSupply != 0;
  const int colours = CTRL_NumberOfColors();
  bool any = false;
  for (int i = 0; i < colours; ++i) {
    if (inks[i] == 0) continue;
    any = true;
    CTRL_CleaningOutput(115 + i, force_inlet == 0 || force_inlet == 1 ? force_inlet : value(0));
    CTRL_CleaningOutput(99 + i, value(1));
    CTRL_CleaningOutput(107 + i, value(2));
    CTRL_CleaningOutput(123 + i, value(3));
    CTRL_CleaningOutput(131 + i, value(4));
    CTRL_CleaningOutput(45 + i, value(6));
    if (!common) CTRL_CleaningOutput(139 + i, value(5));
  }
  // With a common supply the outputs from 139 on are switched for every installed ink that is not
  // switched off, selected or not: one selected ink out of four installed still sets all four.
  // With no ink selected nothing is written.
  if (!common || !any) return;
  const InkFlags flags = ReadInkFlags();
  for (int k = 0; k < kInks; ++k)
    if (flags.installed[k] && !flags.switched_off[k]) CTRL_CleaningOutput(139 + k, value(5));
}

bool CTRL_HeadsCleaningActive() { return CTRL_HeadsCleaningObject().active.load() != 0; }

// Blocks for the whole cycle. 0 means refused as well as failed; the log tells a refusal.
int CTRL_HeadsCleaning(int intensity) {
  if (intensity < 0 || intensity > 2) {
    Log("Heads cleaning refused: intensity %d (0 soft, 1 normal, 2 strong)", intensity);
    return 0;
  }
  // A second caller is turned away instead of queued. The selection is written under this lock, so
  // a refused call cannot change the inks of the running cycle.
  std::unique_lock<std::mutex> lock(CycleMutex(), std::try_to_lock);
  if (!lock.owns_lock()) {
    Log("Heads cleaning refused: a cycle is running");
    return 0;
  }
  HeadsCleaning& c = CTRL_HeadsCleaningObject();
  for (int i = 0; i < HeadsCleaning::kInks; ++i)
    c.selected[i].store(ParmById(131 + i) != 0 ? 1 : 0);
  return Cycle(c, intensity).Run() ? 1 : 0;
}
