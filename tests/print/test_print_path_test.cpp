// The test prints end to end: TestDrawControl starts the pattern thread, whose jobs go through
// the job engine, the print processor and the head-controller link to stand-in controllers on
// loopback, while the printer-control thread prints them pass by pass on the bench (X and Y as
// drives on the drive simulator through the automation loop). What each stand-in recorded is
// compared, digest by digest, with the naive converter applied to the lines the pattern fed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_machine.h"
#include "frameworklib/log.h"
#include "head_test_support.h"
#include "platform/image_codec.h"
#include "platform/named_mapping.h"
#include "print/dataport_host.h"
#include "print/head_client_link.h"
#include "print/head_setup.h"
#include "print/job_engine.h"
#include "print/job_record.h"
#include "print/network.h"
#include "print/print_control.h"
#include "print/print_modes.h"
#include "print/print_path.h"
#include "print/canvas.h"
#include "print/receive_ring.h"
#include "print/test_draw_control.h"
#include "print/test_pattern_reference.h"
#include "print/test_patterns.h"
#include "print/zavhc_link.h"
#include "printed_jobs.h"
#include "rip_client/rip_client.h"
#include "support/wait_until.h"
#include "test_print_rig.h"

namespace print {
namespace {

using testing_support::WaitUntil;

constexpr int kRows = 2;           // colour rows, one on each of two controllers
constexpr int kNozzles = 2558;     // the head kind's nozzles
constexpr int kUsed = 2558;        // every nozzle: the patterns draw for whole heads
constexpr int kTestWidthMm = 60;   // narrow test prints

using print_test::LoggedAt;
using print_test::LogSince;
using print_test::TappedJob;
using Bench = print_test::HeadLinkBench;

class Remote final : public PrintMachine {
 public:
  bool IsRemoteMode() override { return true; }
  void EnterLocalMode(bool) override {}
};

using TapEngine = print_test::TapEngine;

// The test prints' host: the settings of the case, the machine's commands on the bench, the XT
// parameters in the heads' layout.
class BenchHost final : public reference::PatternHost {
 public:
  BenchHost(Bench& bench, head_test::ScriptedHost& heads) : bench_(bench), heads_(heads) {}

  TestSettings Settings() override {
    std::lock_guard lock(mu_);
    return settings_;
  }
  std::array<TestChannel, 8> Channels() override {
    std::array<TestChannel, 8> c{};
    c[0] = {8, true};
    c[1] = {1, true};  // "Black": the reference channel
    return c;
  }
  void EnterRemoteMode() override { remote_calls.fetch_add(1); }
  double Parm(const char* name) override { return bench_.Parm(name); }
  void SetParm(const char* name, double value) override {
    bench_.SetParm(name, value);
    int colour = 0, row = 0;
    char speed[16] = {};
    if (std::sscanf(name, "HeadsParms.Color%dRow%d.%15[A-Za-z].XT", &colour, &row, speed) == 3 &&
        colour >= 1 && colour <= 8 && row >= 1 && row <= 8) {
      heads_.Edit([&](HeadSettings& s) {
        HeadLayoutEntry& e = s.layout[colour - 1][row - 1];
        (std::string(speed) == "HiSpeed" ? e.xt_hi : e.xt_std) = static_cast<std::uint8_t>(value);
      });
    }
  }
  std::int32_t GetStatus(int channel) override {
    return channel == kStatusCappingClosed && at_capping.load() ? 1 : bench_.GetStatus(channel);
  }
  std::uint32_t AlarmWord() override { return alarm_word.load(); }
  int ExecuteCommand(int code, std::initializer_list<std::int32_t> args) override {
    {
      std::lock_guard lock(mu_);
      moves_.push_back({code & ~kCmdWait, (code & kCmdWait) != 0, std::vector<std::int32_t>(args)});
    }
    return bench_.ExecuteCommand(code, args);
  }
  std::vector<print_test::Move> Moves() {
    std::lock_guard lock(mu_);
    return moves_;
  }
  void ClearMoves() {
    std::lock_guard lock(mu_);
    moves_.clear();
  }

  void Set(const TestSettings& s) {
    std::lock_guard lock(mu_);
    settings_ = s;
  }

  std::atomic<bool> at_capping{false};
  std::atomic<std::uint32_t> alarm_word{0};
  std::atomic<int> remote_calls{0};

 private:
  Bench& bench_;
  head_test::ScriptedHost& heads_;
  std::mutex mu_;
  TestSettings settings_;
  std::vector<print_test::Move> moves_;
};

class TestPrintPathTest : public ::testing::Test {
 protected:
  TestPrintPathTest()
      : prefix_(Prefix()),
        rig_(kRows, kRows, 1, [this](hc_sim::SimOptions& o) { o.shm_prefix = prefix_; }) {}

  static std::string Prefix() {
    const std::string p = "plxtp" + std::to_string(getpid()) + "_";
    platform::SetMappingNamePrefix(p);
    return p;
  }

  void SetUp() override {
    print_test::SetBenchFigures(bench_);
    bench_.settings.feed_correction = 0;
    ASSERT_TRUE(bench_.Start());
    rig_.host.Edit([](HeadSettings& s) {
      s.encoder_resolution = 1200;
      s.disable_nozzles_bottom = kNozzles - kUsed;
    });
    rig_.host.on_swathe_ready = [this] { control_.SwatheReady(); };
    rig_.host.on_start = [this] { control_.StartThread(); };
    ASSERT_TRUE(rig_.BringUp());
    SetPrintMachine(&remote_);
    SetPrintModeSettingsSource([] { return PrintModeSettings{}; });
    SetJobSettingsSource([] {
      JobSettings s;
      s.printing_width_mm = 3000;
      s.printable_width_mm = 3000;
      s.encoder_resolution = 1200;
      s.colors = kRows;
      s.disable_nozzles_bottom = kNozzles - kUsed;
      return s;
    });
    SetJobHooks(printed_.Hooks());
    InitPrintModes();
    SetHeadClient(&HeadControllerClient());
    SetPrintControl(&control_);
    SetTestJobEngine(&tap_);
    SetTestPrintHost(&host_);
    EnableDataPort(true);
  }

  void TearDown() override {
    if (JobState.load() != kJobIdle) AbortJob(0, 0, 0);
    JoinTestPrintThread();
    SetTestPrintHost(nullptr);
    SetTestJobEngine(nullptr);
    SetPrintControl(nullptr);
    SetHeadClient(nullptr);
    SetPrintMachine(nullptr);
    SetJobSettingsSource(nullptr);
    SetPrintModeSettingsSource(nullptr);
    SetJobHooks({});
    InitPrintModes();
    EnableDataPort(true);
    ClearJobRecord();
  }

  std::vector<std::size_t> SwatheCounts() {
    std::vector<std::size_t> out;
    for (int r = 0; r < kRows; ++r) out.push_back(rig_.Sim(r + 1).Swathes(0).size());
    return out;
  }

  // Runs a test print from its start to its stop; false when it did not end in time.
  bool RunTestPrint(int id, const std::function<void()>& meanwhile = {}) {
    TestDrawControl(id);
    if (meanwhile) meanwhile();
    const bool ended = WaitUntil([] { return !TestPrintRunning(); }, 240'000);
    TestDrawControl(0);
    return ended && WaitUntil([] { return JobState.load() == kJobIdle; }, 30'000);
  }

  // The swathes each stand-in recorded for the job against the naive converter over the lines
  // fed; every swathe when whole, else the ones that arrived (at least one).
  int ExpectSwathesOf(const TappedJob& j, const std::vector<std::size_t>& after, bool whole) {
    return print_test::ExpectSwathesOf(j, after, whole, print_test::HeadKind{},
                                       [this](int r) { return rig_.Sim(r + 1).Swathes(0); });
  }

  std::string prefix_;
  Bench bench_;
  head_test::HeadRig rig_;
  Remote remote_;
  print_test::MachinePlan plan_{bench_};
  PrintJobControl control_{bench_, &plan_};
  TapEngine tap_{CurrentTestJobEngine(), [this] { return SwatheCounts(); }};
  BenchHost host_{bench_, rig_.host};
  print_test::PrintedJobStatuses printed_;
};

// The swathes of every job reach both controllers as the converter gives them, from the lines
// the pattern fed; each pattern's own outcome on the machine besides.
class TestPrintPatternTest : public TestPrintPathTest,
                             public ::testing::WithParamInterface<const char*> {};

// One pattern per test, so that a slow pattern does not hold the others back.
TEST_P(TestPrintPatternTest, ReachesTheControllersAsTheConverterGivesIt) {
  ASSERT_TRUE(reference::AddSkinFonts());
  platform::DecodedImage image;  // the skin's "test_draw": 24 x 6, a grey ramp over black
  image.width = 24;
  image.height = 6;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const auto v = static_cast<std::uint8_t>(y < 3 ? x * 10 : 0);
      image.bgra.insert(image.bgra.end(), {v, v, v, 255});
    }
  SetTestImageSource([&](const std::string& name) -> std::optional<platform::DecodedImage> {
    if (name != "test_draw") return std::nullopt;
    return image;
  });
  struct Outcome {
    std::vector<TappedJob> jobs;
    std::vector<std::string> log;
    std::vector<print_test::Move> host_moves;  // what the pattern commanded the machine
  };
  struct Case {
    const char* what;
    int id;
    std::function<void(TestSettings&)> settings;
    int jobs;
    int abort_after_swathes;  // 0: the print runs to its end
    int abort_in_job;         // the job of the pattern that is aborted (from 1)
    std::function<void(const Outcome&)> check;
  };
  const auto capped = [this](const Outcome& o) {
    ASSERT_GE(o.host_moves.size(), 2u);
    const print_test::Move& x = o.host_moves[o.host_moves.size() - 2];
    const print_test::Move& cap = o.host_moves.back();
    EXPECT_EQ(x.code, kCmdXPosition);
    EXPECT_EQ(x.args[0], 0) << "the capping position";
    EXPECT_EQ(cap.code, kCmdSetCapping);
    EXPECT_EQ(cap.args[0], 1);
    EXPECT_EQ(bench_.XSim(), 0);
    EXPECT_TRUE(bench_.CappingClosed());
  };
  const auto not_capped_by_the_pattern = [](const Outcome& o) {
    for (const print_test::Move& m : o.host_moves) EXPECT_NE(m.code, kCmdSetCapping);
  };
  const Case cases[] = {
      {"Test draw", 25, {}, 1, 0, 0, {}},
      {"X Alignment test Forward", 437, [](TestSettings& s) { s.forward_reverse = 0; }, 1, 0, 0,
       {}},
      {"X Alignment test Reverse", 437, [](TestSettings& s) { s.forward_reverse = 1; }, 1, 0, 0,
       {}},
      {"Bidirection alignment test", 1326, {}, -1, 0, 0, capped},
      {"Bidirection alignment test, already at the capping", 1326,
       [this](TestSettings&) { host_.at_capping = true; }, -1, 1, 1, not_capped_by_the_pattern},
      {"Bidirection alignment test, cover open", 1326,
       [this](TestSettings&) { host_.alarm_word = 0x1; }, -1, 1, 1, not_capped_by_the_pattern},
      {"Bidirection alignment test, fold detected", 1326,
       [this](TestSettings&) { host_.alarm_word = 0x4; }, -1, 1, 1, not_capped_by_the_pattern},
      // Aborted in its second job: the sweep stops and gives the XT number back.
      {"Head Parms Test", 436, {}, 2, 1, 2,
       [this](const Outcome& o) {
         // Each job's start gave the heads its XT row, the sweep's number at the job's speed.
         const auto blocks = rig_.Sim(2).BlocksOf(44);
         for (std::size_t k = 0; k < o.jobs.size(); ++k) {
           const int xt = static_cast<int>(k) + 1;
           EXPECT_EQ(o.jobs[k].name, "Head Parms Test XT:" + std::to_string(xt));
           const XtRow want = XtRowFor(xt, o.jobs[k].speed_class);
           int seen = 0;
           for (const hc_sim::BlockRecord& b : blocks)
             seen += std::memcmp(b.bytes.data() + 8, want.code, 4) == 0 &&
                     b.Word(3) == want.first && b.Word(4) == want.second;
           EXPECT_GE(seen, 1) << "XT " << xt;
         }
         EXPECT_EQ(bench_.Parm("HeadsParms.Color2Row1.StdSpeed.XT"), 0) << "given back";
       }},
      {"Feeding test", 1329, {}, 1, 6, 1,
       [this](const Outcome& o) {
         int dist = 0, imp = 0;
         for (const std::string& l : o.log)
           std::sscanf(l.c_str(), "Test_Feed: Dist=%d Imp=%d", &dist, &imp);
         ASSERT_GT(imp, 0);
         int feeds = 0;
         for (std::int32_t f : bench_.YFeeds()) {
           if (f == 0) continue;
           EXPECT_EQ(f, imp);
           ++feeds;
         }
         EXPECT_GE(feeds, 5);
       }},
      {"Full density test", 1319, [](TestSettings& s) { s.test_length_mm = 1000000; }, 1, 3, 1,
       {}},
      {"Print bitmap 'test_draw'", 1332, {}, 1, 0, 0, {}},
  };
  const auto found = std::find_if(std::begin(cases), std::end(cases),
                                  [](const Case& k) { return std::strcmp(k.what, GetParam()) == 0; });
  ASSERT_NE(found, std::end(cases)) << GetParam();
  {
    const Case& c = *found;
    TestSettings s;
    s.test_width_mm = kTestWidthMm;
    s.test_length_mm = 10;
    s.selected = {false, true};
    s.dot_size = 3;
    host_.at_capping = false;
    host_.alarm_word = 0;
    if (c.settings) c.settings(s);
    host_.Set(s);
    tap_.Clear();
    host_.ClearMoves();
    {
      std::lock_guard lock(bench_.mu);
      bench_.moves.clear();
    }
    const std::uint64_t mark = GetLog()->Produced();
    std::function<void()> meanwhile;
    if (c.abort_after_swathes > 0) {
      // Aborted once that many swathes have printed.
      meanwhile = [&] {
        EXPECT_TRUE(WaitUntil(
            [&] {
              return static_cast<int>(tap_.Jobs().size()) >= c.abort_in_job &&
                     Job().printed_swathes.load() >= c.abort_after_swathes;
            },
            120'000));
        AbortJob(0, 0, 0);
      };
    }
    ASSERT_TRUE(RunTestPrint(c.id, meanwhile));
    const auto after = SwatheCounts();
    Outcome o;
    o.jobs = tap_.Jobs();
    o.log = LogSince(mark);
    o.host_moves = host_.Moves();
    if (c.jobs >= 0) {
      ASSERT_EQ(static_cast<int>(o.jobs.size()), c.jobs);
    }
    ASSERT_FALSE(o.jobs.empty());
    int inked = 0;
    const bool aborted = c.abort_after_swathes > 0;
    for (std::size_t k = 0; k < o.jobs.size(); ++k)
      inked += ExpectSwathesOf(o.jobs[k], k + 1 < o.jobs.size() ? o.jobs[k + 1].swathes_before : after,
                               !aborted || k + 1 < o.jobs.size());
    EXPECT_GT(inked, 0);
    if (c.check) c.check(o);
  }
  SetTestImageSource(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, TestPrintPatternTest,
    ::testing::Values("Test draw", "X Alignment test Forward", "X Alignment test Reverse",
                      "Bidirection alignment test",
                      "Bidirection alignment test, already at the capping",
                      "Bidirection alignment test, cover open",
                      "Bidirection alignment test, fold detected", "Head Parms Test",
                      "Feeding test", "Full density test", "Print bitmap 'test_draw'"),
    [](const ::testing::TestParamInfo<const char*>& info) {
      std::string name;
      for (const char* p = info.param; *p != 0; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

// The heads connection test: a job of empty swathes over the test width and length reaches every
// controller.
TEST_F(TestPrintPathTest, HeadsConnectionTestReachesEveryController) {
  TestSettings s;
  s.test_width_mm = kTestWidthMm;
  s.test_length_mm = 10;
  host_.Set(s);
  RunHeadsConnectionTest();
  ASSERT_TRUE(WaitUntil([] { return JobState.load() == kJobIdle; }, 30'000));
  const std::vector<TappedJob> jobs = tap_.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].name, "Heads connection test");
  EXPECT_GT(jobs[0].total_swathes, 1);
  EXPECT_EQ(ExpectSwathesOf(jobs[0], SwatheCounts(), true), 0);
}

// A RIP job that connects while a test print runs waits (DataPort is off) and is served once the
// test print has stopped; it prints through the same path.
TEST_F(TestPrintPathTest, ARipJobConnectingDuringATestPrintIsServedAfterTheStop) {
  ProgramDataPortHost dataport_host;
  DataPortService dataport;
  ASSERT_TRUE(dataport.Start(0, dataport_host));
  TestSettings s;
  s.test_width_mm = kTestWidthMm;
  s.test_length_mm = 1000000;
  s.selected = {false, true};
  s.dot_size = 3;
  host_.Set(s);
  const std::uint64_t mark = GetLog()->Produced();
  TestDrawControl(1319);  // "Full density test" over the long test length
  ASSERT_TRUE(WaitUntil([&] { return !tap_.Jobs().empty() && Job().printed_swathes.load() >= 1; },
                        120'000));

  rip::JobSpec spec;
  spec.width = 300;
  spec.height = 200;
  spec.colors = kRows;
  std::atomic<bool> sent{false};
  std::thread rip([&] { sent = rip::SendToPrinter(dataport.Port(), rip::BuildJob(spec).stream); });
  ASSERT_TRUE(WaitUntil([&] { return LoggedAt(mark, "DataPort connection accepted") >= 0; }));
  // DataPort stays off while the test print runs: the connection waits unserved.
  EXPECT_TRUE(TestPrintRunning());
  EXPECT_EQ(LoggedAt(mark, "DataPort receiving data"), -1);
  EXPECT_TRUE(printed_.All().empty());

  AbortJob(0, 0, 0);
  EXPECT_TRUE(WaitUntil([] { return !TestPrintRunning(); }, 120'000));
  TestDrawControl(0);
  const auto printed = [&] {
    const std::vector<int> statuses = printed_.All();
    return !statuses.empty() && statuses.back() == 1;
  };
  EXPECT_TRUE(WaitUntil(printed, 120'000));
  rip.join();
  EXPECT_TRUE(sent.load());
  EXPECT_TRUE(WaitUntil([] { return JobState.load() == kJobIdle; }, 30'000));
  dataport.Stop();
  const std::vector<int> statuses = printed_.All();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), 1) << "the RIP job, printed";
  const int stopped = LoggedAt(mark, "TestDraw ended");
  const int served = LoggedAt(mark, "DataPort receiving data");
  EXPECT_GE(stopped, 0);
  EXPECT_GT(served, stopped);
}

}  // namespace
}  // namespace print
