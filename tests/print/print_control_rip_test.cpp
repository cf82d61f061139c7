// A RIP job over DataPort through the job engine and the print processor to head-controller
// stand-ins that count delivered swathes as the link does, and the printer-control thread
// printing it pass by pass: in simulation ("-no_ctrl"), and with one test body on two machines,
// the scripted one and the bench (X and Y as Lexium 32 drives on the drive simulator through the
// real automation loop).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench_machine.h"
#include "platform/clock.h"
#include "platform/named_mapping.h"
#include "print/dataport_host.h"
#include "print/job_engine.h"
#include "print/job_record.h"
#include "print/network.h"
#include "print/print_control.h"
#include "print/print_modes.h"
#include "print/print_path.h"
#include "printed_jobs.h"
#include "rip_job_road.h"
#include "rip_client/rip_client.h"
#include "scripted_machine.h"
#include "support/wait_until.h"

namespace print {
namespace {

// The simulation's machine: no motion, remote mode, the swathe-ready semaphore and the waits
// real; sleeps only counted.
class SimulatedMachine : public PrintControlMachine {
 public:
  // Motion and I/O are stubbed with fixed answers: a command answers 1, a status reads 0 and an
  // output does nothing, so no carriage or media move has to be modelled.
  int ExecuteCommand(int, std::initializer_list<std::int32_t>) override { return 1; }
  int WaitPending(int, int) override { return 1; }
  std::int32_t GetStatus(int) override { return 0; }
  void SetOutput(int, int) override {}
  void ClearCommandError() override {}
  void UpdateEncoders() override {}
  // The requested time is recorded and the call returns at once. The lock is needed because the
  // control thread sleeps here while the test thread later reads the list.
  void Sleep(int ms) override {
    std::lock_guard lock(mu);
    sleeps.push_back(ms);
  }
  // Selects the control's simulation branch, which the test recognises by the logged
  // "PrintJobControl::SIMULATION".
  bool NoControl() override { return true; }
  int ModelId() override { return 10; }
  double Parm(const char* name) override {
    return std::string(name) == "Motion.Belt.EncoderResolution" ? 1200 : 0;
  }
  void SetParm(const char*, double) override {}
  ControlSettings Settings() override { return {}; }
  void Log(const std::string& line) override {
    std::lock_guard lock(mu);
    log.push_back(line);
  }
  // Release and wait work on the same semaphore, so the control thread really blocks until a
  // swathe is announced. The remote half of the wait needs no state, since this machine never
  // leaves remote mode.
  bool ReleaseSwatheReady() override { return ready.Release(); }
  bool WaitReadyAndRemote(int ms) override { return ready.Wait(ms); }
  bool WaitRemote(int) override { return true; }
  void SetRemoteEvent(bool) override {}
  int HeadState() override { return 9; }
  bool HeadsDisabled() override { return false; }
  void ReleaseSwathePrinted() override {}
  bool WaitSwathePrinted(int) override { return true; }
  void Command32() override {}
  void ReadInkUsage() override {}
  int PollStatus() override { return 0; }
  bool Spit(int, int) override { return true; }
  bool HeadSpitReady() override { return true; }
  void SetSpittingInProgress(bool) override {}
  // Moves the job to printing unless it is being aborted. A failed exchange reloads the state and
  // the loop tests it again, so an abort arriving between load and exchange is not overwritten, as
  // it would be by a plain store. The final load also reports an abort that came just after the
  // exchange.
  bool StartPrinting() override {
    std::int32_t state = JobState.load();
    while (state != kJobAborting && !JobState.compare_exchange_weak(state, kJobPrinting)) {
    }
    return JobState.load() != kJobAborting;
  }
  void SuspendHeadPrinting() override {}
  // The qualification matters: an unqualified call would find this member and recurse without end.
  void ReleasePrintedSwathe() override { print::ReleasePrintedSwathe(); }
  void RaiseError(int, int) override {}
  std::int32_t Position(char) override { return 0; }
  bool Input(ControlInput) override { return false; }
  bool MediaRestart() override { return false; }
  void SetMediaRestart(bool) override {}
  bool RaisedZ() override { return false; }
  void SetRaisedZ(bool) override {}
  bool BeltBackMoveSkip() override { return false; }
  void ClearBeltBackMove() override {}
  void SetLamps(int, int, int) override {}
  void SetAverageSpeed(float) override {}
  void SetInkDustExhauster(bool) override {}
  void SetAsyncBusy(bool) override {}
  bool HasZDrive() override { return false; }
  bool HasMediaDrive() override { return false; }
  bool MediaJogging() override { return false; }
  void InvalidateMediaPosition() override {}
  int MediaAcceleration() override { return 0; }
  int MediaDeceleration() override { return 0; }
  void SetMediaRamps(int, int) override {}
  bool MediaMoving() override { return false; }
  void ExternalSpeedControl(ExternalRoll, int) override {}
  double ExternalSpeedFigure(ExternalRoll) override { return 0; }
  double RollDiameter(ExternalRoll) override { return 100; }
  void RequestMovingRoll() override {}
  bool PressureRollEnabled() override { return false; }
  bool PressureRollDown() override { return true; }
  bool PressureRollLowerPending() override { return false; }
  void RequestPressureRollLower() override {}
  int PressureRollMode() override { return 0; }
  bool PressureRollMoving() override { return false; }
  void MovePressureRollDrive() override {}
  void SetPressureRollSlow(bool) override {}
  void RequestWasherRun(int) override {}
  bool HasBlade() override { return false; }
  bool BladeMoving() override { return false; }
  void MoveBlade(int) override {}
  bool BladeCleaningRequested() override { return false; }
  void ClearBladeCleaningRequest() override {}
  void HeadsCleaning(int) override {}
  void SelectAutoCleanInks() override {}
  // Sums only the metres of media; the other counters are ignored.
  void AddCounters(int, double, double media_m, double) override {
    std::lock_guard lock(mu);
    media_metres += media_m;
  }

  platform::Semaphore ready{0, 1000};
  // Guards sleeps, log and media_metres, which the control thread writes and the test reads.
  std::mutex mu;
  std::vector<int> sleeps;
  std::vector<std::string> log;
  double media_metres = 0;
};

using print_test::DeliveringHeads;
using print_test::RipJobRoad;

// 200 lines in 2 passes: 11 swathes.
rip::JobSpec TwoPassJob(int direction) {
  rip::JobSpec spec;
  spec.width = 300;
  spec.height = 200;
  spec.passes = 2;
  spec.direction = static_cast<std::uint8_t>(direction);
  spec.drops_per_dot = 7;
  spec.colors = 4;
  return spec;
}
// Must be changed together with the height and passes of TwoPassJob. The abort cases below also
// count their trigger points from it.
constexpr int kSwathes = 11;

TEST(PrintControlRipTest, ARipJobPrintsPassByPassInSimulation) {
  SimulatedMachine machine;
  PrintJobControl control(machine, nullptr);
  {
    RipJobRoad road(control, 1200);
    // Print returns the end status of the job: 1 for a completed one, against 3 or 4 for the
    // aborted ones further down.
    EXPECT_EQ(road.Print(TwoPassJob(1)), std::vector<int>{1});
  }
  std::lock_guard lock(machine.mu);
  // Each swathe one pass of 100 ms.
  EXPECT_EQ(std::count(machine.sleeps.begin(), machine.sleeps.end(), 100), kSwathes);
  EXPECT_GT(machine.media_metres, 0);
  bool simulated = false, ended = false;
  for (const std::string& l : machine.log) {
    simulated = simulated || l == "PrintJobControl::SIMULATION";
    ended = ended || l == "Printer control thread ended.";
  }
  EXPECT_TRUE(simulated);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(control.ThreadRunning());
}

enum class MachineKind { Scripted, Bench };

// Runs one test body on either machine. BenchMachine is held through its ScriptedMachine base, so
// the body reads the same counters and recorded moves for both, and a dynamic_cast picks out what
// only the bench has.
class RipJobOnTheMachine : public ::testing::TestWithParam<MachineKind> {
 protected:
  void SetUp() override {
    if (GetParam() == MachineKind::Scripted) {
      // Only the scripted machine runs on this fake clock, which must exist and be installed
      // before the machine is built on it.
      fake_ = std::make_unique<platform::FakeClock>();
      scoped_ = std::make_unique<platform::ScopedClock>(*fake_);
      machine_ = std::make_unique<print_test::ScriptedMachine>(*fake_);
    } else {
      machine_ = std::make_unique<print_test::BenchMachine>();
    }
    print_test::SetBenchFigures(*machine_);
    if (auto* bench = dynamic_cast<print_test::BenchMachine*>(machine_.get())) {
      // A fatal failure in SetUp makes the framework skip the test body, so no job is sent to a
      // bench that did not start.
      ASSERT_TRUE(bench->Start());
    }
  }
  void TearDown() override { print::ClearJobRecord(); }

  // The order of these members matters: destruction runs backwards, so the machine goes first,
  // then the installed clock, and last the fake clock that both refer to.
  std::unique_ptr<platform::FakeClock> fake_;
  std::unique_ptr<platform::ScopedClock> scoped_;
  std::unique_ptr<print_test::ScriptedMachine> machine_;
};

// Prints the same job in both directions on one machine and one control, then checks the recorded
// moves against a sequence built from the first two X targets. The second job starts from whatever
// state the first left behind.
TEST_P(RipJobOnTheMachine, PrintsPassByPassAndParksAtTheCapping) {
  print_test::ScriptedMachine& m = *machine_;
  print_test::MachinePlan plan(m);
  PrintJobControl control(m, &plan);
  RipJobRoad road(control, 1200);
  const std::int32_t capping = 0;
  for (const int direction : {0, 1}) {
    SCOPED_TRACE(direction);
    {
      // The previous job's thread has ended by now, but the plain fields are still reset under the
      // lock that guards them; released and command32 are atomics and need none.
      std::lock_guard lock(m.mu);
      m.moves.clear();
      m.carriage_passes = 0;
      m.travel_mm = 0;
      m.media_metres = 0;
    }
    m.released = 0;
    m.command32 = 0;
    // The machine's travel runs on from job to job, so only the difference is compared with this
    // job's feeds.
    const std::int64_t travel_before = m.MediaTravel();
    EXPECT_EQ(road.Print(TwoPassJob(direction)), std::vector<int>{1});
    EXPECT_FALSE(control.ThreadRunning());

    // One printed wait and one release per swathe.
    EXPECT_EQ(m.command32.load(), kSwathes);
    EXPECT_EQ(m.released.load(), kSwathes);
    EXPECT_TRUE(m.errors.empty());

    // To the start, the passes (to the end and back, or alternating), the last return at the
    // capping, and the end's park there.
    const std::vector<std::int32_t> x = m.XTargets();
    ASSERT_GE(x.size(), 2u);
    // The plan chooses these positions, so they are taken from the first two moves; the loop below
    // then proves that the later passes return to the same two.
    const std::int32_t start = x[0], end = x[1];
    EXPECT_LT(start, end);
    std::vector<std::int32_t> expected{start};
    for (int k = 0; k < kSwathes; ++k) {
      const bool last = k == kSwathes - 1;
      // Direction 0 gives two moves a swathe: with the start and the park that is 1 + 22 + 1 = 24
      // targets, the last two both at the capping.
      if (direction == 0) {
        expected.push_back(end);
        expected.push_back(last ? capping : start);
      } else {
        // Direction 1 gives one move a swathe, 1 + 11 + 1 = 13 targets. The last index is 10,
        // which is even, so the last pass finishes at the end position and only the park goes to
        // the capping. The inner choice of the capping would apply with an even number of swathes.
        expected.push_back(k % 2 == 0 ? end : (last ? capping : start));
      }
    }
    expected.push_back(capping);
    EXPECT_EQ(x, expected);
    EXPECT_TRUE(m.CappingClosed());
    // The start lowered the pressure roll and raised the washer.
    EXPECT_TRUE(m.PressureRollDown());

    // The pass moves at the planned speeds with the carriage ramps; the relative feeds add up to
    // the media's travel; the counters follow the passes.
    std::int64_t fed = 0;
    int feeds = 0;
    {
      std::lock_guard lock(m.mu);
      EXPECT_EQ(std::count_if(m.moves.begin(), m.moves.end(),
                              [](const print_test::Move& mv) {
                                return mv.code == print::kCmdWasher && mv.wait && mv.args[0] == 1;
                              }),
                1);
      for (const print_test::Move& mv : m.moves) {
        // Only X moves issued without waiting are checked here; argument 2 is the speed and
        // argument 3 the ramp.
        if (mv.code == print::kCmdXPosition && !mv.wait) {
          EXPECT_GT(mv.args[2], 0);
          EXPECT_EQ(mv.args[3], 100000);
        }
        if (mv.code != print::kCmdYPosition) continue;
        // A 1 here marks the move as relative, which is why the distances can simply be added up.
        EXPECT_EQ(mv.args[1], 1);
        fed += mv.args[0];
        ++feeds;
      }
      // The returns count as carriage passes too: 22 for direction 0, 11 for direction 1.
      EXPECT_EQ(m.carriage_passes, direction == 0 ? 2 * kSwathes : kSwathes);
      EXPECT_GT(m.media_metres, 0);
    }
    EXPECT_EQ(feeds, kSwathes);  // the first feed and one after each pass but the last
    EXPECT_GT(fed, 0);
    EXPECT_EQ(m.MediaTravel() - travel_before, fed);
  }
  if (auto* bench = dynamic_cast<print_test::BenchMachine*>(machine_.get())) {
    // Reads the position of the simulated drive itself, independently of the targets that were
    // commanded.
    EXPECT_EQ(bench->XSim(), capping);
  }
}

// All the job's data has arrived before its last swathes print; an abort while they print is
// still the job's end status.
TEST(PrintControlRipTest, AnAbortWhileTheLastSwathesPrintIsTheJobsEndStatus) {
  // Each row arranges one failure by the count of command 32 and names the status and error it
  // must end with. The arrange functions are plain pointers, so the lambdas can't capture. The
  // silent controllers stop at the 10th command, so the wait for a printed signal before the 11th
  // runs out and raises 225.
  const struct {
    const char* what;
    void (*arrange)(print_test::ScriptedMachine&);
    int want_status;
    int want_error;
  } cases[] = {
      {"carriage fails on the last pass",
       [](print_test::ScriptedMachine& m) { m.fail_x_at_command32 = kSwathes; }, 3, 0},
      {"operator stop on the last pass",
       [](print_test::ScriptedMachine& m) { m.operator_stop_at_command32 = kSwathes; }, 3, 0},
      {"controllers fall silent before the last pass",
       [](print_test::ScriptedMachine& m) { m.controllers_stop_at_command32 = kSwathes - 1; }, 4,
       225},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    // Clock, machine and control are built anew for each case, so no failure setting leaks into
    // the next.
    platform::FakeClock fake;
    platform::ScopedClock scoped(fake);
    print_test::ScriptedMachine m(fake);
    print_test::SetBenchFigures(m);
    m.errors_abort_job = true;
    t.arrange(m);
    print_test::MachinePlan plan(m);
    PrintJobControl control(m, &plan);
    {
      RipJobRoad road(control, 1200);
      EXPECT_EQ(road.Print(TwoPassJob(0)), std::vector<int>{t.want_status});
    }
    EXPECT_FALSE(control.ThreadRunning());
    // Silent controllers leave the count at 10, while the other two cases act only on the 11th
    // command.
    EXPECT_GE(m.command32.load(), kSwathes - 1);
    std::lock_guard lock(m.mu);
    if (t.want_error != 0) {
      ASSERT_EQ(m.errors.size(), 1u);
      EXPECT_EQ(m.errors[0].first, t.want_error);
    } else {
      EXPECT_TRUE(m.errors.empty());
    }
    // The job record is global and this test has no fixture to clear it between cases.
    print::ClearJobRecord();
  }
}

// The bench alone: a job set up by hand, the printer-control thread started as the link starts
// it.
class PrintControlBenchTest : public ::testing::Test {
 protected:
  // Builds by hand what the job engine and the plan would otherwise supply: a one-pass job of
  // three swathes between 500 and 3000. The old record is cleared first and JobState is set last.
  void SetUp() override {
    print::ClearJobRecord();
    print_test::SetBenchFigures(bench_);
    ASSERT_TRUE(bench_.Start());
    JobParameters& p = Job().p;
    p.passes = 1;
    p.total_swathes = 3;
    p.pass_feeds[0] = 100;
    p.first_feed = 50;
    p.start_position = 500;
    p.end_position = 3000;
    p.park_at_end = 1;
    p.width = 600;
    p.x_resolution = 600;
    p.swathe_feed = 100;
    p.plan_results[kPlanPrintSpeed] = 2000;
    p.plan_results[kPlanReturnSpeed] = 4000;
    Job().swathes_in_flight.store(100);
    // All three swathes are ready in advance, so the thread never waits for a delivery.
    bench_.ready = 3;
    JobState.store(kJobReceiving);
  }
  void TearDown() override { print::ClearJobRecord(); }

  // Declared before control_, which refers to it and so must be destroyed first.
  print_test::BenchMachine bench_;
  PrintJobControl control_{bench_, nullptr};
};

// The fault comes once the carriage has passed 600, just beyond its start at 500 and far from the
// end at 3000, so the first pass is surely moving.
TEST_F(PrintControlBenchTest, ADriveFaultMidPassEndsTheJobThroughTheEndSequence) {
  control_.StartThread();
  // The first pass is under way: the carriage drive faults.
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return bench_.command32.load() == 1 && bench_.XSim() > 600; }, 60000));
  bench_.XFault(0x7121);
  // Waits for the thread to finish, so the end sequence has been logged before the checks below
  // read it.
  EXPECT_FALSE(control_.WaitPrintingComplete());
  EXPECT_TRUE(bench_.Logged("PrintJobControl::Loop aborted - Error while moving X axis to end"));
  EXPECT_TRUE(bench_.Logged("PrintJobControl::EndJob aborting"));
  EXPECT_EQ(JobState.load(), kJobAborting);
  // Command 32 had gone out once, but a swathe counts as printed only when its pass has finished.
  EXPECT_EQ(Job().printed_swathes.load(), 0);
  EXPECT_FALSE(bench_.CappingClosed());
}

TEST_F(PrintControlBenchTest, ACappingThatNeverClosesIsLoggedAndTheJobEnds) {
  // The negative time keeps the capping from ever finishing; it is set before the thread starts so
  // that it holds for the whole job.
  bench_.SetUnitTime(kCmdSetCapping, -1);
  control_.StartThread();
  // Once the carriage parks, each cycle is 50 ms: the capping's 30 s pass in 600 cycles.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Job().printed_swathes.load() == 3; }, 60000));
  // Switched on only after the third swathe is counted, so the passes themselves run without it.
  bench_.clock_.fast_forward = true;
  // A capping that fails to close is logged but is no abort: the job still counts as complete,
  // with the carriage parked at 0.
  EXPECT_TRUE(control_.WaitPrintingComplete());
  EXPECT_TRUE(bench_.Logged("PrintJobControl::EndJob - Error while closing capping"));
  EXPECT_FALSE(bench_.CappingClosed());
  EXPECT_EQ(bench_.XSim(), 0);
  EXPECT_NE(JobState.load(), kJobAborting);
}

INSTANTIATE_TEST_SUITE_P(Machines, RipJobOnTheMachine,
                         ::testing::Values(MachineKind::Scripted, MachineKind::Bench),
                         [](const ::testing::TestParamInfo<MachineKind>& info) {
                           // These become the test name suffixes and must be unique, so a third
                           // machine kind needs its own name here.
                           return info.param == MachineKind::Scripted ? "Scripted" : "Bench";
                         });

}  // namespace
}  // namespace print
