// The test prints through the program's own print path: InstallPrintPath wires the head client's
// host, the print modes, the job settings and hooks and the test prints' host over the printer's
// parameters and ink set; two stand-in controllers answer on loopback, and the printer-control
// thread prints on the bench (X and Y as drives on the drive simulator). What each stand-in
// recorded is compared, digest by digest, with the naive converter applied to the lines fed.
// One head kind per test, so that ctest runs them side by side.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/core/plx_parms.h"
#include "app/core/plx_startup.h"
#include "app/plx_app.h"
#include "app/plx_print_link.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_control.h"
#include "machine/plotter.h"
#include "platform/named_mapping.h"
#include "print/head_client_link.h"
#include "print/head_setup.h"
#include "print/head_control.h"
#include "print/job_engine.h"
#include "print/job_record.h"
#include "print/network.h"
#include "print/print_control.h"
#include "print/print_path.h"
#include "print/test_draw_control.h"
#include "print/test_pattern_reference.h"
#include "print/test_patterns.h"
#include "print/zavhc_commands.h"
#include "print/head_test_support.h"
#include "print/test_print_rig.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using print_test::HeadKind;
using print_test::TappedJob;
using testing_support::WaitUntil;

constexpr int kRows = 2;  // colour rows, one on each of two controllers

HeadKind KindOf(int model) {
  const print::HeadGeometry g = print::GeometryOfModel(model);
  return {model, g.nozzles, g.native_y, g.margin, g.nozzles};
}

void SetNamed(const char* name, double value) {
  QELparm* p = QELparm::FindExisting(name);
  ASSERT_NE(p, nullptr) << name;
  p->Set(value, false);
}

class ProgramTestPrintTest : public ::testing::TestWithParam<int> {
 protected:
  ProgramTestPrintTest()
      : prefix_(Prefix()),
        rig_(kRows, kRows, 1, [this](hc_sim::SimOptions& o) {
          o.shm_prefix = prefix_;
          o.nozzles = KindOf(GetParam()).nozzles;  // the controller's "-150dpi" or "-300dpi"
        }) {}

  static std::string Prefix() {
    const std::string p = "plxap" + std::to_string(getpid()) + "_";
    platform::SetMappingNamePrefix(p);
    return p;
  }

  void SetUp() override {
    ModelId = static_cast<std::int8_t>(GetParam());
    VirtualHeadControllers = false;
    HeadSimulation = false;
    CtrlSimulation = true;  // the bench stands in for the machine control
    set_.Define(app_.config, ModelId);
    QELparm::Load();  // the defaults: no files here

    // Two colour rows, each head on a controller of its own; channel 2 is "Black".
    SetNamed("HeadsLayout.NumberOfColors", kRows);
    SetNamed("HeadsLayout.NumberOfHeads", 1);
    SetNamed("HeadsLayout.HeadsPerColor", 1);
    SetNamed("HeadsLayout.DisableNozzles.Bottom", 0);
    SetNamed("HeadsLayout.Color1Row1.Port", 11);
    SetNamed("HeadsLayout.Color2Row1.Port", 21);
    SetNamed("Motion.Carriage.EncoderResolution", 1200);
    SetNamed("Motion.Belt.EncoderResolution", 1200);
    SetNamed("Motion.Carriage.PrintingWidth", 3000);
    SetNamed("Status.BoardsPower", 1);
    PlxInkConfig& ink = app_.config.ink;
    for (int c = 0; c < 8; ++c) {
      std::snprintf(ink.waveform[c], sizeof ink.waveform[c], "%s", c < kRows ? "Ink-A" : "Not set");
      ink.color_index[c] = static_cast<std::uint8_t>(c == 0 ? 8 : c == 1 ? 1 : 0);
    }
    app_.RefreshInkSet(false);
    // The test page's settings: a narrow, short print in "Black" only, dot size 3.
    parms[1323].Set(60, false);
    parms[1324].Set(10, false);
    parms[1314].Set(3, false);
    for (int c = 0; c < 8; ++c) parms[1297 + c].Set(c == 1 ? 1 : 0, false);
    Plotter().StatusLine.MachineReadyFlag.Store(1);

    InstallPrintPath();
    // The printer-control thread on the bench in place of the machine control's.
    print_test::SetBenchFigures(bench_);
    bench_.settings.feed_correction = 0;
    ASSERT_TRUE(bench_.Start());
    print::PrintJobControl::Install(&control_);
    print::SetPrintControl(&control_);
    print::SetTestJobEngine(&tap_);
    ASSERT_TRUE(print::reference::AddSkinFonts());
    ASSERT_TRUE(rig_.BringUp()) << "head state " << print::HeadState();
    ASSERT_EQ(print::UsableNozzles(), KindOf(GetParam()).used);
  }

  void TearDown() override {
    // What the print path logged, for a failure's message.
    if (HasFailure())
      for (const std::string& l : print_test::LogSince(0)) std::printf("log: %s\n", l.c_str());
    if (JobState.load() != kJobIdle) ::AbortJob(0, 0, 0);
    print::JoinTestPrintThread();
    print::SetTestPrintHost(nullptr);
    print::SetTestJobEngine(nullptr);
    print::SetPrintControl(nullptr);
    print::PrintJobControl::Install(nullptr);
    print::SetHeadClient(nullptr);
    print::SetPrintMachine(nullptr);
    print::SetJobSettingsSource(nullptr);
    print::SetPrintModeSettingsSource(nullptr);
    print::SetJobHooks({});
    print::ClearJobRecord();
    ModelId = 0;
    CtrlSimulation = false;
  }

  std::vector<std::size_t> SwatheCounts() {
    std::vector<std::size_t> out;
    for (int r = 0; r < kRows; ++r) out.push_back(rig_.Sim(r + 1).Swathes(0).size());
    return out;
  }

  // Runs a test print from its start to its stop, aborted once that many swathes of its second
  // job have printed (0: to its end); false when it did not end in time.
  bool RunTestPrint(int id, int abort_in_second_job = 0) {
    print::TestDrawControl(id);
    if (abort_in_second_job > 0) {
      EXPECT_TRUE(WaitUntil(
          [&] {
            return tap_.Jobs().size() >= 2 &&
                   print::Job().printed_swathes.load() >= abort_in_second_job;
          },
          120'000));
      ::AbortJob(0, 0, 0);
    }
    const bool ended = WaitUntil([] { return !print::TestPrintRunning(); }, 120'000);
    print::TestDrawControl(0);
    return ended && WaitUntil([] { return JobState.load() == kJobIdle; }, 30'000);
  }

  // Every job's swathes at both stand-ins against the converter; the last one only as far as it
  // got when aborted. Returns the swathes with ink.
  int ExpectJobs(const std::vector<TappedJob>& jobs, bool last_aborted) {
    const std::vector<std::size_t> after = SwatheCounts();
    int inked = 0;
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      const bool last = k + 1 == jobs.size();
      inked += print_test::ExpectSwathesOf(
          jobs[k], last ? after : jobs[k + 1].swathes_before, !(last && last_aborted),
          KindOf(GetParam()), [this](int r) { return rig_.Sim(r + 1).Swathes(0); });
    }
    return inked;
  }

  testing_support::TempWorkDir dir_;
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  PlxApp app_;
  PlxParameters set_;
  std::string prefix_;
  print_test::HeadLinkBench bench_;
  head_test::HeadRig rig_;
  print_test::MachinePlan plan_{bench_};
  print::PrintJobControl control_{bench_, &plan_};
  print_test::TapEngine tap_{print::CurrentTestJobEngine(), [this] { return SwatheCounts(); }};
};

// "Test draw" reaches both controllers as the converter gives them. "Head Parms Test" too where
// the print-mode table has its job's mode (one pass at 600 x 600 dpi, 3 drops: the 2558-nozzle
// heads): each job of the sweep gives the heads its XT row through the printer's parameters, and
// the sweep gives the XT numbers back when aborted. The 1328- and 664-nozzle heads have no
// one-pass 3-drop mode at their native y resolution: the job is refused (249, 5), the pattern ends
// with its log line and the XT numbers stay as they were.
TEST_P(ProgramTestPrintTest, TestDrawAndHeadParmsReachTheControllers) {
  {
    SCOPED_TRACE("Test draw");
    tap_.Clear();
    ASSERT_TRUE(RunTestPrint(25));
    const std::vector<TappedJob> jobs = tap_.Jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].name, "Test draw");
    EXPECT_EQ(jobs[0].height, KindOf(GetParam()).used);
    EXPECT_GT(ExpectJobs(jobs, false), 0);
  }
  SCOPED_TRACE("Head Parms Test");
  QELparm* xt = QELparm::Find("HeadsParms.Color2Row1.StdSpeed.XT");
  xt->Set(6, false);
  tap_.Clear();
  const std::uint64_t mark = GetLog()->Produced();
  if (KindOf(GetParam()).nozzles != 2558) {
    ASSERT_TRUE(RunTestPrint(436));
    EXPECT_TRUE(tap_.Jobs().empty());
    EXPECT_GE(print_test::LoggedAt(
                  mark, "Test print 436: the job \"Head Parms Test XT:1\" did not start"),
              0);
    EXPECT_EQ(xt->Value(), 6) << "given back";
    return;
  }
  ASSERT_TRUE(RunTestPrint(436, 1));
  const std::vector<TappedJob> jobs = tap_.Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_GT(ExpectJobs(jobs, true), 0);
  const auto blocks = rig_.Sim(2).BlocksOf(44);
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    const int number = static_cast<int>(k) + 1;
    EXPECT_EQ(jobs[k].name, "Head Parms Test XT:" + std::to_string(number));
    const print::XtRow want = print::XtRowFor(number, jobs[k].speed_class);
    int seen = 0;
    for (const hc_sim::BlockRecord& b : blocks)
      seen += std::memcmp(b.bytes.data() + 8, want.code, 4) == 0 && b.Word(3) == want.first &&
              b.Word(4) == want.second;
    EXPECT_GE(seen, 1) << "XT " << number;
  }
  EXPECT_EQ(xt->Value(), 6) << "given back";
}

INSTANTIATE_TEST_SUITE_P(HeadKinds, ProgramTestPrintTest, ::testing::Values(11, 10, 8),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Nozzles" + std::to_string(KindOf(info.param).nozzles);
                         });

}  // namespace
