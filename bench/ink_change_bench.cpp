// An ink change on the ink set page with 8 colours x 2 rows of heads on two stand-in controllers
// on loopback, every head needing its waveform (as after a start):
//   - figure: the time from the change reaching the panel's loop to the last download
//     acknowledged, through the page's real path (the user-interface thread hands the change to
//     the panel's worker, which refreshes the ink set and the print modes and downloads);
//   - reference: the same 16 downloads called directly on the head link, one after the other,
//     interleaved with the changes in the same run;
//   - the panel's 500-ms ticks meanwhile, run by the panel's own loop: the worst lateness of the
//     ticks that fell inside a change, beside the worst of the same loop idle before the changes;
//     printed beside it, the user-interface thread's own part of a change, which a tick due
//     meanwhile waits for.
// No numeric goal: the figures and ratios are printed with "no goal".
// Run from an optimised build, pinned: ink_change_bench [seconds of changes, default 6].
// The Default skin is read from the source tree.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/media_store.h"
#include "app/core/plx_app_core.h"
#include "app/core/plx_parms.h"
#include "app/core/plx_startup.h"
#include "bench_goals.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "page_rig.h"
#include "platform/clock.h"
#include "platform/display_window.h"
#include "platform/window_messages.h"
#include "print/head_control.h"
#include "print/head_test_support.h"
#include "print/waveform.h"
#include "ui/plx_panel.h"
#include "ui/settings_pages.h"

namespace {

constexpr int kColours = 8, kRows = 2, kHeads = kColours * kRows;
const char* const kInk[kColours] = {"InkA", "InkC", "InkM", "InkY", "InkA", "InkC", "InkM", "InkY"};
constexpr int kColourIndex[kColours] = {1, 8, 11, 6, 1, 8, 11, 6};

std::int64_t NowNs() { return platform::Clock().MonotonicNs(); }
double Ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "ink_change_bench: %s\n", what.c_str());
  std::exit(1);
}

// The rig's host, noting each acknowledged download (the link records the head's new waveform
// code only once the controller has acknowledged it).
class TimingHost final : public print::HeadHost {
 public:
  explicit TimingHost(head_test::ScriptedHost& inner) : inner_(inner) {}

  // Forgets every head's waveform, so that the next change downloads to all of them.
  void ForgetWaveforms() {
    std::lock_guard lock(inner_.mu);
    for (auto& h : inner_.heads) h.codes[0] = h.codes[1] = "";
    acks.store(0);
  }

  std::atomic<int> acks{0};
  std::atomic<std::int64_t> first_ack_ns{0}, last_ack_ns{0};

  print::HeadSettings Settings() override { return inner_.Settings(); }
  int MachineStatus(int channel) override { return inner_.MachineStatus(channel); }
  void MachineOutput(int channel, int value) override { inner_.MachineOutput(channel, value); }
  bool MachineStarted() override { return inner_.MachineStarted(); }
  int FindOrAddHead(std::int32_t serial, const std::string& text, std::int64_t now) override {
    return inner_.FindOrAddHead(serial, text, now);
  }
  std::int32_t HeadSerial(int head) override { return inner_.HeadSerial(head); }
  std::string WaveformCode(int head, int slot) override { return inner_.WaveformCode(head, slot); }
  void SetWaveformCode(int head, int slot, const std::string& code) override {
    const std::int64_t now = NowNs();
    last_ack_ns.store(now);
    if (acks.load() == 0) first_ack_ns.store(now);
    inner_.SetWaveformCode(head, slot, code);
    acks.fetch_add(1);
  }
  bool HeadsHistoryChanged() override { return inner_.HeadsHistoryChanged(); }
  void SaveHeadsHistory() override { inner_.SaveHeadsHistory(); }
  void SetHeadVoltage(int row, int position, float voltage, const float trims[4]) override {
    inner_.SetHeadVoltage(row, position, voltage, trims);
  }
  void SetVersion(const char* name, const char* version) override {
    inner_.SetVersion(name, version);
  }
  void DrawHeadMap() override { inner_.DrawHeadMap(); }
  void ClearHeadsSettingsChanged() override { inner_.ClearHeadsSettingsChanged(); }
  int FindLatestVersionedFile(const std::string& folder, const std::string& prefix,
                              const std::string& extension, std::string* name) override {
    return inner_.FindLatestVersionedFile(folder, prefix, extension, name);
  }
  void InkCleaningCounts(int row, int counts[3]) override { inner_.InkCleaningCounts(row, counts); }
  void SetInkRowUsage(int row, float ml_print, float ml_clean) override {
    inner_.SetInkRowUsage(row, ml_print, ml_clean);
  }
  void SwatheReady() override { inner_.SwatheReady(); }
  void StartPrinterControl() override { inner_.StartPrinterControl(); }

 private:
  head_test::ScriptedHost& inner_;
};

// The printer's panel, noting when each 500-ms tick ran against when it was due. Its loop is the
// panel's own; a private command posted to it makes the change on the user-interface thread, as
// an operator's choice in the ink field does.
class BenchPanel final : public PlxPanel {
 public:
  static constexpr int kChangeInk = 1 << 20;  // beyond every control id

  struct Tick {
    std::int64_t at_ns;
    double late_ms;
  };

  int Run() {
    AdoptUiThread();
    return RunModalLoop();
  }
  // How long the user-interface thread took over each change before handing it to the worker.
  std::vector<double> UiChangeMs() {
    std::lock_guard lock(ticks_mu_);
    return ui_change_ms_;
  }
  // Each tick with its lateness. The timer is due a whole period after its last due time (in
  // whole ms of the monotonic clock), or a period after a tick that missed a whole period; the
  // first due time is taken from the least late of the ticks before such a miss.
  std::vector<Tick> Ticks() {
    std::vector<std::int64_t> at;
    {
      std::lock_guard lock(ticks_mu_);
      at = fired_ns_;
    }
    std::vector<Tick> ticks;
    std::int64_t due = 0;
    for (std::size_t k = 0; k < at.size(); ++k) {
      if (k == 0) {
        due = at[0];
        for (std::size_t j = 1; j < at.size() && at[j] - at[j - 1] < 2 * kPeriodNs; ++j)
          due = std::min(due, at[j] - static_cast<std::int64_t>(j) * kPeriodNs);
        due -= due % 1'000'000;
      }
      const std::int64_t late = std::max<std::int64_t>(at[k] - due, 0);
      ticks.push_back({at[k], Ms(late)});
      due = late >= kPeriodNs ? at[k] - at[k] % 1'000'000 + kPeriodNs : due + kPeriodNs;
    }
    return ticks;
  }

 protected:
  void OnTimer(int id) override {
    if (id == kTimerTick) {
      const std::int64_t now = NowNs();
      std::lock_guard lock(ticks_mu_);
      fired_ns_.push_back(now);
    }
    PlxPanel::OnTimer(id);
  }
  void ExecuteCommand(int id, int param, bool async) override {
    if (id != kChangeInk) {
      PlxPanel::ExecuteCommand(id, param, async);
      return;
    }
    // Colour 1 swaps between two inks; the page downloads every colour's ink to its heads.
    QELparm* ink = QELparm::Find("InkSet.Color1.InkWaveform");
    if (ink == nullptr || !ink->SetText(param != 0 ? "InkY" : "InkA", false))
      Fail("colour 1's ink cannot be set");
    const std::int64_t t0 = NowNs();
    DispatchCommand(UI_PAGE_InkSet::ID_INKWAVEFORM1, 0);
    const double ms = Ms(NowNs() - t0);
    std::lock_guard lock(ticks_mu_);
    ui_change_ms_.push_back(ms);
  }

 private:
  static constexpr std::int64_t kPeriodNs = 500'000'000;
  std::mutex ticks_mu_;
  std::vector<std::int64_t> fired_ns_;
  std::vector<double> ui_change_ms_;
};

void SetParm(const char* name, double value) {
  QELparm* p = QELparm::FindExisting(name);
  if (p == nullptr) Fail(std::string("no parameter ") + name);
  p->Set(value, false);
}

// The page rig of model 1 with the inks of "Inks", showing the ink set page.
class PanelRig : public bench::PageRig<BenchPanel> {
 public:
  PanelRig() : PageRig(1, 5) {
    app.RefreshInkSet(false);
    // The inks found reach the program's parameter set; this set takes them over.
    parameters.FillList(PlxRuntimeList::WaveformNames,
                        AppParameters().ListEntries(PlxRuntimeList::WaveformNames));
    SetParm("HeadsLayout.NumberOfColors", kColours);
    SetParm("HeadsLayout.HeadsPerColor", kRows);
    for (int c = 0; c < kColours; ++c) {
      const std::string n = std::to_string(c + 1);
      QELparm* ink = QELparm::Find(("InkSet.Color" + n + ".InkWaveform").c_str());
      if (ink == nullptr || !ink->SetText(kInk[c], false)) Fail("ink of colour " + n);
      SetParm(("InkSet.Color" + n + ".ColorIndex").c_str(), kColourIndex[c]);
    }
    app.RefreshInkSet(false);
    OpenWindow(800, 600);
    if (!panel.ShowPage("InkSet")) Fail("no ink set page");
  }
};

// A working folder of its own: the skin from the source tree, each ink's waveform file.
std::string MakeWorkFolder() {
  char folder[] = "/tmp/ink_change_bench.XXXXXX";
  if (mkdtemp(folder) == nullptr || chdir(folder) != 0) Fail("no working folder");
  namespace fs = std::filesystem;
  fs::create_directories("Skins");
  fs::create_directory_symlink(std::string(PLX_SOURCE_DIR) + "/data/Skins/Default",
                               "Skins/Default");
  fs::create_directories("Inks");
  for (const char* ink : {"InkA", "InkC", "InkM", "InkY"}) {
    std::ofstream(std::string("Inks/") + ink + ".wf", std::ios::binary)
        << head_test::InkWaveformBytes(ink);
  }
  return folder;
}

struct Run {
  std::vector<double> change_ms, direct_ms;
  std::vector<double> to_first_ms, span_ms;  // the change's hand-off and refreshes; its downloads
  std::vector<std::pair<std::int64_t, std::int64_t>> changes;  // each change's span
  std::int64_t idle_from = 0, idle_to = 0;
};

// The downloads' blocks the stand-ins have seen.
std::size_t Downloads(head_test::HeadRig& rig) {
  return rig.Sim(1).BlocksOf(18).size() + rig.Sim(2).BlocksOf(18).size();
}

// One change through the page: posted to the panel's loop, timed to the last acknowledgement.
double ChangeThroughPage(PanelRig& p, TimingHost& timing, int n, Run& run) {
  timing.ForgetWaveforms();
  const std::int64_t t0 = NowNs();
  platform::WindowMessage change;
  change.message = QELpanel::kCommandMessage;
  change.wparam = BenchPanel::kChangeInk;
  change.lparam = n & 1;
  if (platform::MainWindowQueue().Post(std::move(change))) Fail("the panel's queue is full");
  const std::int64_t give_up = t0 + 10'000'000'000;
  // The worker is done once it has cleared its pending command.
  while (timing.acks.load() < kHeads || p.panel.pending_command() != 0 || p.panel.async_busy()) {
    if (NowNs() > give_up) Fail("a change did not reach every head");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const std::int64_t t1 = timing.last_ack_ns.load();
  run.changes.emplace_back(t0, NowNs());
  run.to_first_ms.push_back(Ms(timing.first_ack_ns.load() - t0));
  run.span_ms.push_back(Ms(t1 - timing.first_ack_ns.load()));
  return Ms(t1 - t0);
}

// The same downloads called directly, in the page's order.
double DirectDownloads(TimingHost& timing, int n) {
  timing.ForgetWaveforms();
  const std::int64_t t0 = NowNs();
  for (int c = 0; c < kColours; ++c) {
    const char* ink = c == 0 ? (n & 1 ? "InkY" : "InkA") : kInk[c];
    for (int r = 0; r < kRows; ++r) HEAD_DownloadWaveform(c, r, ink, kColourIndex[c], false);
  }
  const std::int64_t t1 = NowNs();
  if (timing.acks.load() != kHeads) Fail("a direct download was not acknowledged");
  return Ms(t1 - t0);
}

void Measure(PanelRig& p, head_test::HeadRig& rig, TimingHost& timing, double seconds, Run& run) {
  // The loop idle first, for as long as the changes will run.
  run.idle_from = NowNs();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  run.idle_to = NowNs();
  for (int n = 0; n < 3; ++n) {  // warm-up: files cached, connections busy
    ChangeThroughPage(p, timing, n, run);
    DirectDownloads(timing, n);
  }
  run.changes.clear();
  run.to_first_ms.clear();
  run.span_ms.clear();
  const std::size_t before = Downloads(rig);
  const std::int64_t end = NowNs() + static_cast<std::int64_t>(seconds * 1e9);
  int n = 0;
  for (; NowNs() < end || n < 20; ++n) {
    run.change_ms.push_back(ChangeThroughPage(p, timing, n, run));
    run.direct_ms.push_back(DirectDownloads(timing, n));
  }
  if (Downloads(rig) - before != static_cast<std::size_t>(2 * kHeads * n))
    Fail("the stand-ins saw another number of downloads than sent");
}

// A goal line without a bound: the figures and their ratio.
void PrintNoGoal(const std::string& what, double figure, double reference,
                 const std::string& reference_name, const std::string& unit) {
  std::printf("goal %s: figure %s, reference %s (%s), ratio %.3f, no goal\n", what.c_str(),
              bench::Amount(figure, unit).c_str(), bench::Amount(reference, unit).c_str(),
              reference_name.c_str(), reference != 0 ? figure / reference : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 6.0;
  const std::string folder = MakeWorkFolder();
  Run run;
  {
    PanelRig p;
    head_test::HeadRig rig(2, kColours, 8);
    rig.host.Edit(head_test::TwoHeadsPerRow);
    TimingHost timing(rig.host);
    print::SetHeadHost(&timing);
    if (!rig.BringUp()) Fail("the stand-in controllers did not come up");
    rig.host.status[68].store(1);  // heads powered

    std::thread driver([&] {
      Measure(p, rig, timing, seconds, run);
      p.panel.EndLoop(0);
    });
    p.panel.Run();
    driver.join();

    std::vector<double> idle, during;
    for (const BenchPanel::Tick& t : p.panel.Ticks()) {
      if (t.at_ns >= run.idle_from && t.at_ns <= run.idle_to) idle.push_back(t.late_ms);
      for (const auto& [from, to] : run.changes)
        if (t.at_ns >= from && t.at_ns <= to) during.push_back(t.late_ms);
    }
    const double p50 = bench::Percentile(run.change_ms, 0.5);
    const double p99 = bench::Percentile(run.change_ms, 0.99);
    const double ref50 = bench::Percentile(run.direct_ms, 0.5);
    const double ref99 = bench::Percentile(run.direct_ms, 0.99);
    const double worst_idle = idle.empty() ? 0 : *std::max_element(idle.begin(), idle.end());
    const double worst_during =
        during.empty() ? 0 : *std::max_element(during.begin(), during.end());
    std::printf(
        "%zu changes of %d heads: page p50 %.3f ms p99 %.3f ms | direct p50 %.3f ms "
        "p99 %.3f ms | ratio p50 %.2f\n",
        run.change_ms.size(), kHeads, p50, p99, ref50, ref99, p50 / ref50);
    std::printf(
        "page path p50: %.3f ms to the first download acknowledged (hand-off to the worker, "
        "ink set and print modes refreshed twice, page shown again), %.3f ms from the "
        "first to the last\n",
        bench::Percentile(run.to_first_ms, 0.5), bench::Percentile(run.span_ms, 0.5));
    const std::vector<double> ui_ms = p.panel.UiChangeMs();
    std::printf(
        "the user-interface thread's part of a change (refreshes, page shown again, "
        "hand-off): p50 %.3f ms, worst %.3f ms\n",
        bench::Percentile(ui_ms, 0.5),
        ui_ms.empty() ? 0.0 : *std::max_element(ui_ms.begin(), ui_ms.end()));
    std::printf(
        "500-ms ticks: %zu inside a change, worst %.3f ms late | %zu idle, worst %.3f ms "
        "late\n",
        during.size(), worst_during, idle.size(), worst_idle);
    PrintNoGoal("ink change to the last download, 8 colours x 2 rows, p50", p50, ref50,
                "the same downloads called directly", "ms");
    PrintNoGoal("ink change to the last download, 8 colours x 2 rows, p99", p99, ref99,
                "the same downloads called directly", "ms");
    PrintNoGoal("500-ms ticks inside a change, worst lateness", worst_during, worst_idle,
                "the same loop idle, worst", "ms");
    if (during.empty()) std::printf("no tick fell inside a change: run longer\n");
    // The link gone, the rig's own host goes back before the timing host ends.
    ZavHC_Disconnect();
    print::SetHeadHost(&rig.host);
  }
  HEAD_Control(6);
  std::filesystem::remove_all(folder);
  return 0;
}
