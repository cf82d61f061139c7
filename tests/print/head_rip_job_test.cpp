// RIP jobs over DataPort through the job engine, the print processor and the real head-controller
// link to stand-in controllers on loopback: the swathes they record are the swathes the engine
// handed over, announced with the head set-up's start positions, and their acknowledgements
// start and feed a printer-control thread that prints the job to its end.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "head_test_support.h"
#include "pass_loop.h"
#include "platform/named_mapping.h"
#include "print/dataport_host.h"
#include "print/head_client_link.h"
#include "print/head_setup.h"
#include "print/job_engine.h"
#include "print/job_record.h"
#include "print/network.h"
#include "print/print_modes.h"
#include "print/print_path.h"
#include "print/zavhc_swathe.h"
#include "print_path_reset.h"
#include "printed_jobs.h"
#include "rip_client/rip_client.h"
#include "rip_client/sha256.h"

namespace {

using testing_support::WaitUntil;

class Remote final : public print::PrintMachine {
 public:
  bool IsRemoteMode() override { return true; }
  void EnterLocalMode(bool) override {}
};

// The link's client with every swathe's digest and mapping name noted before it goes out.
class RecordingClient final : public print::HeadClient {
 public:
  struct Sent {
    std::string sha256;
    std::string name;
  };

  void StartJob() override {
    print::HeadControllerClient().StartJob();
    std::lock_guard lock(mu);
    sent.clear();
    const print::JobParameters& p = print::Job().p;
    to_buffer = p.swathes_to_buffer;
    passes = std::max(p.passes, 1);
    interlace = std::max(p.interlace, 1);
    std::copy(std::begin(p.conversion_flags), std::end(p.conversion_flags), flags);
  }
  void SendSwathe(int row, int bank, int swathe, const std::uint8_t* view, std::size_t size,
                  const char* name) override {
    rip::Sha256 h;
    if (view != nullptr) h.Update(std::vector<std::uint8_t>(view, view + size));
    {
      std::lock_guard lock(mu);
      sent[{row, bank, swathe}] = {h.HexFinal(), name};
    }
    print::HeadControllerClient().SendSwathe(row, bank, swathe, view, size, name);
  }
  void StopPrinting() override { print::HeadControllerClient().StopPrinting(); }
  bool ReadInkUsage() override { return print::HeadControllerClient().ReadInkUsage(); }

  std::mutex mu;
  std::map<std::tuple<int, int, int>, Sent> sent;
  int to_buffer = 0;
  int passes = 1, interlace = 1;
  std::int16_t flags[32] = {};
};

// Four colour rows: rows 0-1 on controller 1, rows 2-3 on controller 2, one bank. The carriage
// encoder has 1200 counts per inch and every head is aligned by 1200 counts each way.
class HeadRipJobTest : public ::testing::Test {
 protected:
  static constexpr int kRows = 4;

  explicit HeadRipJobTest(int controllers = 2)
      : prefix_(Prefix()),
        rig_(controllers, kRows, 2, [this](hc_sim::SimOptions& o) { o.shm_prefix = prefix_; }) {}

  static std::string Prefix() {
    const std::string p = "plxhj" + std::to_string(getpid()) + "_";
    platform::SetMappingNamePrefix(p);
    return p;
  }

  void SetUp() override {
    rig_.host.Edit([](print::HeadSettings& s) {
      s.encoder_resolution = 1200;
      s.enable_reverse_alignment = true;
      s.disable_nozzles_bottom = 2558 - 40;
      for (int r = 0; r < kRows; ++r) {
        s.layout[r][0].forward_alignment = 6000;
        s.layout[r][0].reverse_alignment = -6000;
      }
    });
    rig_.host.on_swathe_ready = [this] { loop_.Ready(); };
    rig_.host.on_start = [this] { loop_.Start(); };
    ASSERT_TRUE(rig_.BringUp());
    print::SetPrintMachine(&remote_);
    print::SetPrintModeSettingsSource([] { return print::PrintModeSettings{}; });
    print::SetJobSettingsSource([this] {
      print::JobSettings s;
      s.printing_width_mm = 3000;
      s.printable_width_mm = 3000;
      s.encoder_resolution = 1200;
      s.colors = kRows;
      s.disable_nozzles_bottom = 2558 - 40;
      s.virtual_head_controllers = virtual_controllers_.load();
      return s;
    });
    print::SetJobHooks(printed_.Hooks());
    InitPrintModes();
    print::SetHeadClient(&client_);
    print::SetPrintControl(&loop_);
    ASSERT_TRUE(service_.Start(0, host_));
  }

  void TearDown() override {
    service_.Stop();
    print_test::ResetPrintPathHooks();
  }

  // Sends the job and waits for its end; its printed-job status (0 when it never ended).
  int RunJob(const rip::JobSpec& spec) {
    loop_.NewJob();
    const std::size_t before = Statuses().size();
    EXPECT_TRUE(rip::SendToPrinter(service_.Port(), rip::BuildJob(spec).stream));
    EXPECT_TRUE(WaitUntil([&] { return Statuses().size() > before; }, 90'000));
    EXPECT_TRUE(WaitUntil([] { return JobState.load() == kJobIdle; }, 30'000));
    const auto s = Statuses();
    return s.size() > before ? s.back() : 0;
  }

  std::vector<int> Statuses() { return printed_.All(); }

  // The announcement of swathe s of a bidirectional job: the head set-up's start positions, the
  // heads' 1200 counts of alignment and the pass offset times the swathe's interlace step flag.
  std::uint32_t Announced(int s) {
    const print::HeadJobSetup& setup = print::JobSetup();
    const int shift = client_.flags[(s % client_.passes) / client_.interlace];
    const int offset = setup.encoder_pass_offset.load() * shift;
    return (s & 1) == 0 ? print::SwatheAnnouncement(setup.pd_forward.load() + 1200 + offset, false)
                        : print::SwatheAnnouncement(setup.pd_reverse.load() - 1200 - offset, true);
  }

  std::string prefix_;
  head_test::HeadRig rig_;
  Remote remote_;
  RecordingClient client_;
  print_test::PassLoop loop_{60'000, [] { ADD_FAILURE() << "the job never printed"; }};
  print::ProgramDataPortHost host_;
  print::DataPortService service_;
  std::atomic<bool> virtual_controllers_{false};
  print_test::PrintedJobStatuses printed_;
};

TEST_F(HeadRipJobTest, JobsReachTheControllersAsTheEnginesSwathes) {
  const struct {
    const char* name;
    bool virtual_controllers;
    std::uint8_t drops_per_dot;  // below 4: 2 head bits
    std::uint32_t height;
    std::uint32_t announced_height;  // the height at the start when "Y" sends the real one
    bool row3_ink;                   // without it the ready head of row 3 is skipped
    bool by_name;
    int swathes;
  } cases[] = {
      {"bytes over TCP", false, 3, 200, 0, true, false, 11},
      {"mapping names with -vk and 2 head bits", true, 3, 200, 0, true, true, 11},
      {"four raster bits over TCP", false, 7, 120, 0, true, false, 7},
      {"a skipped head counts as delivered", false, 3, 120, 0, false, false, 7},
      {"fewer swathes than are buffered", true, 3, 10, 0, true, true, 2},
      {"fewer swathes than announced and buffered", false, 3, 10, 200, true, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    virtual_controllers_.store(c.virtual_controllers);
    rig_.host.Edit([&](print::HeadSettings& s) { s.ink_installed[3] = c.row3_ink; });
    std::vector<std::size_t> before;
    for (int r = 0; r < kRows; ++r) before.push_back(rig_.Sim(r / 2 + 1).Swathes(r % 2).size());
    const int starts = rig_.host.printer_starts.load();

    rip::JobSpec spec;
    spec.width = 300;
    spec.height = c.height;
    spec.announced_height = c.announced_height;
    spec.passes = 2;
    spec.direction = 1;
    spec.drops_per_dot = c.drops_per_dot;
    spec.colors = kRows;
    spec.seed = c.height + c.drops_per_dot;
    ASSERT_EQ(RunJob(spec), 1);

    std::lock_guard lock(client_.mu);
    const int total = static_cast<int>(client_.sent.size()) / kRows;
    ASSERT_EQ(total, c.swathes);
    EXPECT_EQ(client_.to_buffer, std::min(c.announced_height != 0 ? 11 : total, 3));
    // One printer-control start per job, once every head had the buffered swathes.
    EXPECT_EQ(rig_.host.printer_starts.load(), starts + 1);
    EXPECT_GE(loop_.ready_at_start, std::min(total, 3));
    {
      std::lock_guard counters(print::Counters().lock);
      EXPECT_EQ(print::Counters().delivered_swathes, total);
      EXPECT_EQ(print::Counters().printed_swathes, total);
      for (int r = 0; r < kRows; ++r)
        EXPECT_EQ(print::Counters().delivered[r / 2][r % 2], total) << r;
    }
    for (int r = 0; r < kRows; ++r) {
      SCOPED_TRACE("row " + std::to_string(r));
      const auto all = rig_.Sim(r / 2 + 1).Swathes(r % 2);
      const std::vector<hc_sim::SwatheRecord> got(all.begin() + static_cast<long>(before[r]),
                                                  all.end());
      if (r == 3 && !c.row3_ink) {
        EXPECT_TRUE(got.empty());
        continue;
      }
      ASSERT_EQ(static_cast<int>(got.size()), total);
      for (int s = 0; s < total; ++s) {
        const RecordingClient::Sent& sent = client_.sent[{r, 0, s}];
        EXPECT_EQ(got[s].sha256, sent.sha256) << s;
        EXPECT_EQ(got[s].by_name, c.by_name) << s;
        if (c.by_name) {
          EXPECT_EQ(got[s].name, sent.name) << s;
        }
        EXPECT_EQ(got[s].announcement, Announced(s)) << s;
      }
    }
  }
}

// A job the head set-up refuses ends as an error (status 4) instead of waiting for swathes that
// could never print; the next job prints.
TEST_F(HeadRipJobTest, RefusedHeadSetUpEndsTheJobAsAnError) {
  head_test::ErrorCatcher errors;
  const struct {
    const char* name;
    std::function<void()> fault;
    bool raises_224;  // else only logged
  } cases[] = {
      {"no swathe memory", [this] { rig_.Sim(2).SetSwatheMemory(0); }, true},
      {"less swathe memory than the buffered swathes", [this] { rig_.Sim(1).SetSwatheMemory(3); },
       true},
      {"no encoder ratio",
       [this] { rig_.host.Edit([](print::HeadSettings& s) { s.encoder_resolution = 0; }); }, false},
  };
  rip::JobSpec spec;
  spec.width = 300;
  spec.height = 120;
  spec.colors = kRows;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    const std::size_t raised = errors.Raised().size();
    EXPECT_EQ(RunJob(spec), 4);
    const auto now = errors.Raised();
    EXPECT_EQ(now.size(), raised + (c.raises_224 ? 1 : 0));
    if (c.raises_224 && !now.empty()) {
      EXPECT_EQ(now.back(), (std::array<int, 3>{224, 0, 0}));
    }
    for (int n = 1; n <= 2; ++n) rig_.Sim(n).SetSwatheMemory(8);
    rig_.host.Edit([](print::HeadSettings& s) { s.encoder_resolution = 1200; });
    EXPECT_EQ(RunJob(spec), 1);
  }
}

// "-no_heads": the heads are simulated, every swathe counts as delivered when it is handed over,
// nothing reaches a controller, and the job prints to its end.
class NoHeadsRipJobTest : public HeadRipJobTest {
 protected:
  NoHeadsRipJobTest() : HeadRipJobTest(1) {
    rig_.host.Edit([](print::HeadSettings& s) { s.no_heads = true; });
  }
};

TEST_F(NoHeadsRipJobTest, SwathesCountAsDeliveredAtHandOver) {
  EXPECT_EQ(print::HeadState(), 3) << "simulated heads come ready";
  rip::JobSpec spec;
  spec.width = 300;
  spec.height = 120;
  spec.colors = kRows;
  ASSERT_EQ(RunJob(spec), 1);
  std::lock_guard lock(client_.mu);
  const int total = static_cast<int>(client_.sent.size()) / kRows;
  EXPECT_GT(total, 0);
  EXPECT_EQ(print::Counters().delivered_total.load(), total);
  EXPECT_EQ(rig_.host.printer_starts.load(), 1);
  for (int c = 0; c < 2; ++c) EXPECT_TRUE(rig_.Sim(1).Swathes(c).empty());
}

}  // namespace
