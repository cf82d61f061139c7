// Costs of the panel's presents with remote panels, and of the page and log window, each beside
// a reference doing plain work in the same run:
//   - ShowPage of a page of 24 widgets and one widget repaint at 800 x 600, beside a full-surface
//     copy;
//   - Present of a button and of the full screen with no remote panel, with one that reads and
//     with one that stopped reading (the user-interface thread only hands the rectangle over, so
//     none may come near 50 ms);
//   - the log window under 10 000 lines a second: redraws per second (at most 10).
// Run from an optimised build: rpanel_bench [repeats, default 300].

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_goals.h"
#include "frameworklib/log.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/published_picture.h"
#include "frameworklib/ui/logwnd.h"
#include "frameworklib/ui/page.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/rpanel.h"
#include "frameworklib/ui/widget.h"
#include "platform/display_window.h"
#include "rpanel_client/rpanel_client.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Figures {
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  // The slowest sample's own CPU time and the involuntary context switches during it: a sample
  // whose wall time far exceeds its CPU time with switches was preempted, not blocked by us.
  double max_cpu_ms = 0;
  long max_switches = 0;
  int max_at = 0;  // which sample
};

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

long InvoluntarySwitches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nivcsw;
}

Figures Measure(int repeats, const std::function<void()>& work) {
  for (int i = 0; i < 3; ++i) work();
  std::vector<double> ms;
  Figures f;
  for (int i = 0; i < repeats; ++i) {
    const long s0 = InvoluntarySwitches();
    const double c0 = ThreadCpuMs();
    const auto t0 = SteadyClock::now();
    work();
    const double wall = std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
    if (wall > f.max_ms) {
      f.max_ms = wall;
      f.max_cpu_ms = ThreadCpuMs() - c0;
      f.max_switches = InvoluntarySwitches() - s0;
      f.max_at = i;
    }
    ms.push_back(wall);
  }
  std::sort(ms.begin(), ms.end());
  f.p50_ms = ms[ms.size() / 2];
  f.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return f;
}

void Report(const char* what, const Figures& f, const Figures& ref) {
  std::printf(
      "%-44s p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms (sample %d: cpu %.3f ms, %ld preemptions)  "
      "(%.1fx the reference p50)\n",
      what, f.p50_ms, f.p99_ms, f.max_ms, f.max_at, f.max_cpu_ms, f.max_switches,
      ref.p50_ms > 0 ? f.p50_ms / ref.p50_ms : 0);
}

class DemoPage : public QELpage {
 public:
  using QELpage::QELpage;
  void Build(QELpage* target) override {
    target->ClearControls();
    target->AddControls(8, 1, 0, 0, 1, 1, 1, nullptr, UI_BUTTON | UI_FONT_MEDIUM, 100, "ID_B",
                        "Button", nullptr);
    target->AddControls(8, 1, 0, 0, 3, 1, 1, nullptr, UI_LED | 2, 200, "ID_L", "Led", nullptr);
    target->AddControls(8, 1, 0, 0, 5, 1, 1, nullptr, UI_PLAIN | UI_FONT_BIG | UI_SHADOW, 300,
                        "ID_T", "Text", nullptr);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  ParmRegistry registry{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use{registry};
  QELpanel panel;
  panel.SetLayout(800, 600, 8, 10);
  panel.SetWindowSize(1024, 600);
  panel.UpdateGrid();
  auto screen = platform::DisplayWindow::CreateHeadless(platform::WindowSpec{}, nullptr);
  panel.CreateSystemWindow(screen.get());
  panel.SetPresenting(true);
  DemoPage page;
  QELpage::Register(&page, "Demo");

  ui::Bitmap a(800, 600), b(800, 600);
  const Figures copy = Measure(repeats, [&] { std::memcpy(b.data(), a.data(), 800u * 600u * 4u); });
  Report("reference: full-surface copy", copy, copy);
  Report("ShowPage of the demo page", Measure(repeats, [&] { panel.ShowPage("Demo"); }), copy);
  QELwidget* button = panel.GetWidget(100);
  Report("one widget repaint", Measure(repeats, [&] { button->Repaint(); }), copy);

  if (!panel.StartRemotePanel(-QELrpanel::kBasePort)) return 1;
  const std::uint16_t port = panel.remote_panel()->LocalPort();
  std::vector<bench::Goal> goals;
  // The user-interface thread only hands the rectangle over: no present may come near 50 ms.
  const auto goal = [&](const char* what, const Figures& f, const Figures& ref) {
    Report(what, f, ref);
    goals.push_back({std::string(what) + ", slowest", f.max_ms, ref.max_ms, "ms",
                     "full-surface copy, slowest", bench::Bound::AtMost, 50});
  };
  const auto presents = [&](const char* label, const Figures& ref) {
    char what[96];
    std::snprintf(what, sizeof what, "Present button, %s", label);
    goal(what,
         Measure(repeats,
                 [&] { panel.Present(button->left, button->top, button->width, button->height); }),
         ref);
    std::snprintf(what, sizeof what, "Present full screen, %s", label);
    goal(what, Measure(repeats, [&] { panel.Present(0, 0, 0, 0); }), ref);
  };
  presents("no remote panel", copy);
  {
    rpanel::Client fast;
    fast.Connect(port, 5000);
    for (int i = 0; i < 500 && fast.pictures() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    presents("a remote panel reading", copy);
    std::printf("  pictures received: %d\n", fast.pictures());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    rpanel::Client stalled;
    stalled.Connect(port, 5000);
    for (int i = 0; i < 500 && stalled.pictures() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stalled.PauseReading(true);
    presents("a remote panel that stopped reading", copy);
    std::printf("  stalled panel dropped: %s\n", QELrpanel::HasActive() ? "no" : "yes");
    stalled.PauseReading(false);
  }

  panel.CreateLogWindow();
  QELlogwnd* log = panel.log_window();
  const int before = log->draws();
  const auto start = SteadyClock::now();
  int lines = 0;
  while (SteadyClock::now() - start < std::chrono::seconds(1)) {
    for (int i = 0; i < 10; ++i) LogPrint(GetLog(), 0, "bench line %d", lines++);
    panel.RunTimers();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::printf("log window: %d lines in 1 s, %d redraws\n", lines, log->draws() - before);
  for (const bench::Goal& g : goals) bench::PrintGoal(g);
  bench::PrintGoal({"log window redraws in 1 s", static_cast<double>(log->draws() - before),
                    static_cast<double>(lines), "", "log lines in the same second",
                    bench::Bound::AtMost, 10});
  return 0;
}
