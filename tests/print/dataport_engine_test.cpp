/*
 * Sends whole jobs from the rip client over a connection to a DataPortService, through the
 * program's own host and the job engine, into a swathe sink, and checks the job statuses and the
 * swathes that come out. The fixture installs its settings sources, hooks, machine and head client
 * process-wide before the service starts and takes them back once it has stopped. Jobs run on
 * other threads, so the tests wait for a status or for the idle state before they check a result.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "frameworklib/automation/test_support.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "platform/named_mapping.h"
#include "print/dataport_host.h"
#include "print/job_engine.h"
#include "print/job_record.h"
#include "print/network.h"
#include "print/print_modes.h"
#include "print/print_path.h"
#include "print/receive_ring.h"
#include "printed_jobs.h"
#include "rip_client/rip_client.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "swathe_sink.h"

namespace print {
namespace {

class Remote : public PrintMachine {
 public:
  bool IsRemoteMode() override { return true; }
  void EnterLocalMode(bool) override {}
};

// DataPort on a free port in front of the job engine, the swathe sink behind it.
class DataPortEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps the mapping names of test runs going on at the same time apart, so the
    // checks for leftover mappings see this process's names.
    platform::SetMappingNamePrefix("plxtest" + std::to_string(getpid()) + "_");
    SetPrintMachine(&remote_);
    SetPrintModeSettingsSource([] { return PrintModeSettings{}; });
    SetJobSettingsSource([] {
      JobSettings s;
      s.printing_width_mm = 3000;
      s.printable_width_mm = 3000;
      s.encoder_resolution = 1200;
      s.colors = 4;
      // Leaves 40 of the 2558, which two passes divide into the 20-line step that the swathe count
      // of the first job test rests on.
      s.disable_nozzles_bottom = 2558 - 40;
      return s;
    });
    SetJobHooks(printed_.Hooks());
    InitPrintModes();
    sink_.channels = 4;
    SetHeadClient(&sink_);
    // Started last, so that no connection can reach the engine before the sources, hooks and sink
    // are in place. Port 0 lets the system choose; the tests ask Port() for the result.
    ASSERT_TRUE(service_.Start(0, host_));
  }
  void TearDown() override {
    // Must come first: the service works with the sink and hooks that the next lines remove. It
    // cannot be left to the destructor either, since sink_ and printed_ are declared after
    // service_ and so are destroyed before it.
    service_.Stop();
    SetHeadClient(nullptr);
    SetPrintMachine(nullptr);
    SetJobSettingsSource(nullptr);
    SetPrintModeSettingsSource(nullptr);
    SetJobHooks({});
    InitPrintModes();
  }
  std::vector<int> Statuses() { return printed_.All(); }
  // Waits for n statuses since the test began, aborted jobs included, and then for the engine to
  // be idle. Each wait has its own 30 seconds; a timeout gives false.
  bool WaitJobs(std::size_t n) {
    return testing_support::WaitUntil([&] { return Statuses().size() >= n; }, 30000) &&
           testing_support::WaitUntil([] { return JobState.load() == kJobIdle; }, 30000);
  }

  static rip::JobSpec Spec(int height) {
    rip::JobSpec job;
    job.width = 300;
    job.height = static_cast<std::uint32_t>(height);
    job.passes = 2;
    job.drops_per_dot = 7;  // mode C
    job.colors = 4;
    return job;
  }

  Remote remote_;
  ProgramDataPortHost host_;
  DataPortService service_;
  testing_support::SwatheSink sink_;
  print_test::PrintedJobStatuses printed_;
};

// The program's host follows the option as the operator sets it, from the next job name on.
TEST(ProgramDataPortHostTest, FollowsTheOrderNumberOption) {
  testing_support::TempWorkDir dir;
  ParmRegistry registry{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry{registry};
  ProgramDataPortHost host;
  EXPECT_FALSE(host.OrderNumberRequired());  // no such parameter: off
  QELparm option("Options.Fennaro.OrderNumberRequired", 0, 0, 1, static_cast<double*>(nullptr),
                 0, "%.0lf");
  QELparm::Load();
  EXPECT_FALSE(host.OrderNumberRequired());
  // The same host object is asked after each change, so a value remembered from an earlier call
  // would fail here.
  option.Set(1, false);
  EXPECT_TRUE(host.OrderNumberRequired());
  option.Set(0, false);
  EXPECT_FALSE(host.OrderNumberRequired());
}

TEST_F(DataPortEngineTest, JobsAreConvertedAndHandedToTheSink) {
  const rip::BuiltJob built = rip::BuildJob(Spec(200));
  ASSERT_TRUE(rip::SendToPrinter(service_.Port(), built.stream));
  ASSERT_TRUE(WaitJobs(1));
  EXPECT_EQ(Statuses(), std::vector<int>{1});
  // 200 lines + 20 preload lines in steps of 20: 11 swathes of 4 channels.
  EXPECT_EQ(sink_.Count(), 11u * 4u);
  EXPECT_EQ(platform::RemoveStaleMappings("PLXSW:"), 0);
}

TEST_F(DataPortEngineTest, ALostConnectionAbortsAndTheNextClientIsServed) {
  const rip::BuiltJob built = rip::BuildJob(Spec(400));
  // Cutting the stream at half its size breaks the connection inside the job, which must then be
  // reported with status 3 instead of 1.
  rip::SendToPrinter(service_.Port(), built.stream, {.drop_after = built.stream.size() / 2});
  ASSERT_TRUE(WaitJobs(1));
  EXPECT_EQ(Statuses(), std::vector<int>{3});
  ASSERT_TRUE(rip::SendToPrinter(service_.Port(), rip::BuildJob(Spec(100)).stream));
  ASSERT_TRUE(WaitJobs(2));
  EXPECT_EQ(Statuses().back(), 1);
  EXPECT_EQ(platform::RemoveStaleMappings("PLXSW:"), 0);
}

TEST_F(DataPortEngineTest, HostileSequencesLeaveNoJobBehind) {
  for (const rip::HostileCase& c : rip::HostileSequences()) {
    SCOPED_TRACE(c.name);
    rip::SendToPrinter(service_.Port(), c.stream, {.drop_after = c.stream.size()});
    ASSERT_TRUE(testing_support::WaitUntil([] { return JobState.load() == kJobIdle; }, 30000));
  }
  // The sequences may have left statuses of their own, so the good job is counted from here.
  const std::size_t before = Statuses().size();
  ASSERT_TRUE(rip::SendToPrinter(service_.Port(), rip::BuildJob(Spec(60)).stream));
  ASSERT_TRUE(WaitJobs(before + 1));
  EXPECT_EQ(Statuses().back(), 1);
  EXPECT_EQ(platform::RemoveStaleMappings("PLXSW:"), 0);
}

TEST_F(DataPortEngineTest, AFullRingStallsTheRipUntilSwathesAreTaken) {
  rip::JobSpec spec = Spec(12000);
  spec.width = 32;
  const rip::BuiltJob built = rip::BuildJob(spec);
  sink_.Hold(true);
  automation_test::LogCapture log;
  std::atomic<bool> sent{false};
  // Sending needs its own thread, because it blocks once the ring is full and the held sink takes
  // nothing.
  std::thread rip([&] {
    rip::SendToPrinter(service_.Port(), built.stream);
    sent.store(true);
  });
  ASSERT_TRUE(testing_support::WaitUntil([] { return GetReceiveBufferFill() >= 95; }, 30000));
  // DataPort's thread says when a line found the ring full: from then on it reads nothing.
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return log.Count("receiving buffer full") == 1; }, 30000));
  EXPECT_FALSE(sent.load()) << "the RIP's sends stall while the ring is full";
  // Has to precede the join: the sender finishes only when swathes are taken again.
  sink_.Hold(false);
  rip.join();
  ASSERT_TRUE(WaitJobs(1));
  EXPECT_EQ(Statuses(), std::vector<int>{1});
}

}  // namespace
}  // namespace print
