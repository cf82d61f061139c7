// The operator pages' work on the user-interface thread, each beside a reference doing plain work
// of the same kind in the same run (a fill and copy of the 800 x 600 surface, plain file calls,
// a bare directory read):
//   - the local-mode page with the busiest status bar of model 12 (every unit it can have, its
//     pressure-roll extras, 8 inks, the environment pane, the media counter, the speed note):
//     page switch; 500-ms update unchanged (also counting the pixels presented) and with the
//     warning line moving; a preset switch (save A, load B, rebuild) beside a plain write,
//     flush and rename of one 108-byte file and a read of another, plus a page switch.
//     Goals: switch p99 <= 5 ms; unchanged update p50 <= 0.3 ms and no pixel presented; preset
//     switch p50 within 1.5x of its reference;
//   - the diagnostics page of the model whose layout holds the most indicator lamps, rebuilt on
//     a readiness flip, and its unchanged 500-ms update; the heads diagnostics' 32 rows updated
//     every 500 ms with the heads reporting every second. Goals: rebuild p99 <= 5 ms; unchanged
//     updates p50 <= 0.5 ms;
//   - the ink supply page of model 12 with pigments: switch, and the update with every value
//     changing. Goals: switch p99 <= 5 ms, update p50 <= 1 ms;
//   - the ink set page's update listing 2,000 files in "D:/Waveforms", beside a bare read of the
//     same folder (names, and each entry's size and time as the listing gives them). Goals:
//     p50 within 1.5x and under 2 ms; the switch to each of the four settings pages p99 <= 5 ms;
//   - the environment history page with four weeks of quarter-hour samples: page switch onto it
//     (the history already loaded) and a scroll by one day. Goals: switch p99 <= 5 ms, scroll
//     p99 <= 2 ms;
//   - the printed-jobs page entry with 50,000 records, beside a copy of the same 51.2 MB into a
//     kept buffer, the two taking turns (and into a fresh buffer, for information). Goals:
//     p50 <= 20 ms and within 2x the copy.
// Run from an optimised build: ui_pages_bench [repeats, default 200] [local | diagnostics |
// inksupply | settings | environment | printedjobs: that part alone]. The Default skin is read
// from the source tree.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/core/media_store.h"
#include "app/core/plx_app_core.h"
#include "app/core/plx_counters.h"
#include "app/core/plx_environment_log.h"
#include "app/core/plx_job_records.h"
#include "app/core/plx_parms.h"
#include "app/core/plx_startup.h"
#include "bench_goals.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/ui/fonts.h"
#include "frameworklib/ui/page.h"
#include "frameworklib/ui/widget.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/ink_channels.h"
#include "machine/plotter.h"
#include "machine/pmu.h"
#include "page_rig.h"
#include "page_timing.h"
#include "platform/display_window.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "print/print_path.h"
#include "print/zavhc_link.h"
#include "ui/diagnostics_page.h"
#include "ui/info_pages.h"
#include "ui/plx_panel.h"

namespace {

using bench::Figures;
using bench::Measure;

constexpr int kWidth = 800, kHeight = 600;

// The printer's panel, counting the pixels its front window presents.
class CountingPanel final : public PlxPanel {
 public:
  void OnFrontPresented(QELwnd& window, const ui::Rect& rect) override {
    presented += static_cast<std::int64_t>(rect.Width()) * rect.Height();
    PlxPanel::OnFrontPresented(window, rect);
  }
  std::int64_t presented = 0;
};

// The page rig on the counting panel, its window 800 x 600.
class Rig : public bench::PageRig<CountingPanel> {
 public:
  explicit Rig(int model, int level = 5) : PageRig(model, level) { OpenWindow(kWidth, kHeight); }

  static void Set(const char* name, double value) {
    QELparm* p = QELparm::FindExisting(name);
    if (p == nullptr) {
      std::fprintf(stderr, "no parameter %s\n", name);
      std::exit(1);
    }
    p->Set(value, false);
  }
  void Show(const char* page) {
    if (!panel.ShowPage(page)) {
      std::fprintf(stderr, "no page %s\n", page ? page : "(shown)");
      std::exit(1);
    }
  }
  // A switch onto the page from itself, as its menu entry makes it, shown once before.
  Figures TimeShow(const char* page, int repeats) {
    Show(page);
    return Measure(repeats, [&] { Show(page); });
  }
  // The reference of a page figure on this panel's picture.
  Figures FillAndCopy(int repeats) { return bench::FillAndCopy(repeats, panel.compose_bitmap()); }
};

bench::Goal AtMost(std::string name, double figure, double reference, std::string reference_name,
                   double limit, std::string unit = "ms") {
  return {std::move(name), figure, reference, std::move(unit), std::move(reference_name),
          bench::Bound::AtMost, limit};
}

bench::Goal Within(std::string name, double figure, double reference, std::string reference_name,
                   double ratio) {
  return {std::move(name), figure, reference, "ms", std::move(reference_name),
          bench::Bound::RatioAtMost, ratio};
}

// A goal against the fill and copy of the panel's surface.
bench::Goal AtMostFill(std::string name, double figure, const Figures& reference, double limit) {
  return AtMost(std::move(name), figure, reference.p50_ms, "fill and copy of the surface, p50",
                limit);
}

std::vector<bench::Goal>& Goals() {
  static std::vector<bench::Goal> goals;
  return goals;
}

void Report(const char* what, const Figures& f, const Figures& reference) {
  std::printf("%-48s p50 %7.3f ms  p99 %7.3f ms | fill+copy p50 %6.3f ms | ratio p50 %5.1fx\n",
              what, f.p50_ms, f.p99_ms, reference.p50_ms, f.p50_ms / reference.p50_ms);
}

// A page switch, reported and held to 5 ms at p99.
void ReportSwitch(const std::string& what, const std::string& goal, const Figures& show,
                  const Figures& reference) {
  Report(what.c_str(), show, reference);
  Goals().push_back(AtMostFill(goal + " page switch p99", show.p99_ms, reference, 5));
}

// ---- local-mode page ----

// The dryer option that gives model 12 the dryer with a set-temperature button.
int DryerOptionOfKind2() {
  for (int v = 0; v < 16; ++v)
    if (GetDryerKind(12, v) == 2) return v;
  return 1;
}

// A plain write of a 108-byte file through a temporary name, flushed and renamed; with
// `flush_folder` the folder is flushed too, so that the rename itself survives a power cut.
void PlainWrite(const std::string& path, const std::string& bytes, bool flush_folder) {
  const std::string temp = path + ".tmp~";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    std::perror("plain write");
    std::exit(1);
  }
  if (flush_folder) {
    const int dir = ::open(path.substr(0, path.rfind('/') + 1).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0 || ::fsync(dir) != 0) std::exit(1);
    ::close(dir);
  }
}

std::string PlainRead(const std::string& path) {
  std::string out(128, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t n = fd >= 0 ? ::read(fd, out.data(), out.size()) : -1;
  if (fd >= 0) ::close(fd);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

void LocalModeBench(int repeats) {
  Rig rig(12);
  // 8 inks and every unit the page can show.
  for (const auto& [name, value] : std::initializer_list<std::pair<const char*, double>>{
           {"HeadsLayout.NumberOfColors", 8},
           {"Options.EnableWidener", 2},
           {"Options.EnableStaticBars", 1},
           {"Options.StaticDischargeBar", 1},
           {"Options.PressureRoll", 1},
           {"Status.WidenerSelvedgesPresent", 1},
           {"Options.EnableExtraction", 1},
           {"Options.EnableDryer", DryerOptionOfKind2()},
           {"Options.EnableIRlamps", 1},
           {"Options.EnableBeltHeater", 1},
           {"Options.ExternalFeeder", 1},
           {"Settings.LeftInfoPane", 2},
           {"Settings.ShowMediaCounter", 1},
           {"Settings.Carriage.SpeedLimit", 80},
       })
    Rig::Set(name, value);
  Ink().EnvValid = 1;
  Ink().EnvTemperature = 25;
  Ink().EnvHumidity = 55;
  Ctrl().StatusWord = 0;
  Ctrl().StatusMasks[kStatusMaskIgnored] = 0;
  Ctrl().StatusMasks[kStatusMaskIgnorable] = 1u << 10;
  JobState = kJobIdle;
  Heads().state = 3;
  MediaStore::RefreshList(&rig.app, false);
  // Two presets that differ in their head gap.
  CurrentMediaPreset().head_height_mm = 2.5f;
  MediaStore::Save(&rig.app, "A");
  CurrentMediaPreset().head_height_mm = 3.0f;
  MediaStore::Save(&rig.app, "B");
  MediaStore::Load(&rig.app, "A");

  rig.Show("LocalModePage");
  int units = 0;
  for (int id : {82, 46, 42, 50, 54, 66, 58, 234, 85, 63, 81})
    if (rig.panel.GetWidget(id) != nullptr && rig.panel.GetWidget(id)->active) ++units;
  const Figures show = rig.TimeShow("LocalModePage", repeats);
  const Figures reference = rig.FillAndCopy(repeats);

  rig.panel.UpdatePages(true);
  rig.panel.UpdatePages(true);
  rig.panel.presented = 0;
  const Figures unchanged = Measure(repeats, [&] { rig.panel.UpdatePages(true); });
  const std::int64_t presented = rig.panel.presented;

  // Three warnings that block nothing: the line steps to the next one every third tick.
  Ctrl().StatusWord = (1u << 5) | (1u << 9) | (1u << 12);
  std::vector<double> moving;
  for (int i = 0; i < 6 * repeats && static_cast<int>(moving.size()) < repeats; ++i) {
    const std::int64_t before = rig.panel.presented;
    const double ms = bench::TimeMs([&] { rig.panel.UpdatePages(true); });
    if (rig.panel.presented != before && i > 3) moving.push_back(ms);
  }
  Ctrl().StatusWord = 0;
  const Figures line = bench::Summarise(moving);

  // The preset switch as the media list's choice makes it: the shown preset saved, the other
  // loaded, the page rebuilt.
  int which = 0;
  const char* names[2] = {"A", "B"};
  const Figures preset = Measure(repeats, [&] {
    MediaStore::Save(&rig.app, names[which]);
    which ^= 1;
    if (MediaStore::Load(&rig.app, names[which]) != 0) std::exit(1);
    rig.Show(nullptr);
  });
  // Its parts: the save, the load.
  const Figures save = Measure(repeats, [&] { MediaStore::Save(&rig.app, "A"); });
  const Figures load = Measure(repeats, [&] { MediaStore::Load(&rig.app, "B"); });
  const std::string bytes = PlainRead("Media/A");
  if (bytes.size() != 108) std::exit(1);
  volatile std::size_t sink = 0;
  const Figures files = Measure(repeats, [&] {
    PlainWrite("Media/PlainA", bytes, false);
    sink = sink + PlainRead("Media/B").size();
  });
  const Figures durable = Measure(repeats, [&] {
    PlainWrite("Media/PlainA", bytes, true);
    sink = sink + PlainRead("Media/B").size();
  });
  std::printf("LocalModePage, model 12, %d units, 8 inks\n", units);
  ReportSwitch("  page switch", "local-mode", show, reference);
  Report("  500-ms update, unchanged", unchanged, reference);
  std::printf("    pixels presented over %d unchanged updates: %lld\n", repeats + 3,
              static_cast<long long>(presented));
  Report("  500-ms update, warning line moving", line, reference);
  std::printf("  preset switch p50 %7.3f ms  p99 %7.3f ms | plain file work p50 %6.3f ms + page"
              " switch p50 %6.3f ms\n",
              preset.p50_ms, preset.p99_ms, files.p50_ms, show.p50_ms);
  std::printf("    save p50 %6.3f ms, load p50 %6.3f ms | plain file work with the folder flushed"
              " as well p50 %6.3f ms + page switch: ratio p50 %4.2fx\n",
              save.p50_ms, load.p50_ms, durable.p50_ms,
              preset.p50_ms / (durable.p50_ms + show.p50_ms));
  Goals().push_back(
      AtMostFill("local-mode unchanged 500-ms update p50", unchanged.p50_ms, reference, 0.3));
  Goals().push_back(AtMost("local-mode unchanged 500-ms updates, pixels presented",
                           static_cast<double>(presented), kWidth * kHeight,
                           "one whole surface", 0, "px"));
  Goals().push_back(Within("local-mode preset switch p50", preset.p50_ms,
                           files.p50_ms + show.p50_ms,
                           "write, flush, rename of one 108-byte file and read of another, plus a "
                           "page switch, p50",
                           1.5));
}

// ---- diagnostics pages ----

// The model and options whose diagnostics layout holds the most indicator lamps.
struct BusiestDiagnostics {
  DiagnosticsInput in;
  int lamps = -1;
};

BusiestDiagnostics FindBusiestDiagnostics() {
  BusiestDiagnostics best;
  for (int model = 0; model < 15; ++model) {
    for (int builtin = 0; builtin < 3; ++builtin) {
      for (int ext = 0; ext < 9; ++ext) {
        for (int flags = 0; flags < 4; ++flags) {
          DiagnosticsInput in;
          in.model = model;
          in.level = 5;
          in.builtin_winder = builtin;
          in.ext_unwinder = ext % 3;
          in.ext_winder = ext / 3;
          in.front_winder = (flags & 1) != 0;
          in.moving_roll = (flags & 2) != 0;
          for (auto& r : in.rows) r = {1, true, "Ready"};
          int lamps = 0;
          for (const DiagnosticsControl& c : DiagnosticsLayout(in).controls)
            if (c.channel >= 0) ++lamps;
          if (lamps > best.lamps) best = {in, lamps};
        }
      }
    }
  }
  return best;
}

void DiagnosticsBench(int repeats) {
  const BusiestDiagnostics busiest = FindBusiestDiagnostics();
  {
    Rig rig(busiest.in.model);
    Rig::Set("Options.BuiltinWinderUnwinder", busiest.in.builtin_winder);
    Rig::Set("Options.ExternalUnwinderType", busiest.in.ext_unwinder);
    Rig::Set("Options.ExternalWinderType", busiest.in.ext_winder);
    Rig::Set("Devices.Enable.FrontWinder", busiest.in.front_winder ? 1 : 0);
    Rig::Set("Options.EnableMovingRoll", busiest.in.moving_roll ? 1 : 0);
    CtrlSimulation = true;  // every row ready
    rig.Show("Diagnostics");
    const auto* page = static_cast<UI_PAGE_Diagnostics*>(QELpage::Find("Diagnostics"));
    // The carriage drive's ready flag, one of the flags the page rebuilds on.
    QELdrv drive("Xaxis", 120);
    Plotter().XAxisDevice = &drive;
    Plotter().XAxis = 0;
    const Figures rebuild = Measure(repeats, [&] {
      drive.Axis(0)->ready = drive.Axis(0)->ready != 0 ? 0 : 1;
      rig.panel.UpdatePages(true);
    });
    rig.panel.UpdatePages(true);
    const Figures unchanged = Measure(repeats, [&] { rig.panel.UpdatePages(true); });
    const Figures reference = rig.FillAndCopy(repeats);
    std::printf("Diagnostics, model %d, %d indicator entries (the layout's lamps: %d)\n",
                busiest.in.model, page->indicators().count(), busiest.lamps);
    Report("  rebuild on a readiness flip", rebuild, reference);
    Report("  500-ms update, unchanged", unchanged, reference);
    Goals().push_back(
        AtMostFill("diagnostics rebuild on a readiness flip p99", rebuild.p99_ms, reference, 5));
    Goals().push_back(
        AtMostFill("diagnostics unchanged 500-ms update p50", unchanged.p50_ms, reference, 0.5));
    CtrlSimulation = false;
    Plotter().XAxisDevice = nullptr;
  }
  {
    // 8 colours of 5 heads: 40 heads, the first 32 on the page.
    constexpr int kColours = 8, kPerColour = 5;
    Rig rig(1);
    for (int r = 0; r < 8; ++r) {
      for (int p = 0; p < 8; ++p) {
        const int i = r * kPerColour + p;
        parms[304 + r + 8 * p].Set(p < kPerColour ? (i / 8 + 1) * 10 + i % 8 + 1 : 0, false);
      }
    }
    Rig::Set("HeadsLayout.NumberOfColors", kColours);
    Rig::Set("HeadsLayout.HeadsPerColor", kPerColour);
    Rig::Set("Status.BoardsPower", 1);
    Heads().ink_rows = kColours;
    Heads().state = 3;
    print::ZavHcLink& link = print::Link();
    for (int c = 0; c < 5; ++c)
      for (int ch = 0; ch < 8; ++ch) link.channel_state[c][ch] = 3;
    int report = 0;
    // A report of every head: encoder and temperature moved.
    const auto reports = [&] {
      ++report;
      for (int c = 0; c < 5; ++c) {
        for (int ch = 0; ch < 8; ++ch) {
          link.report3[c][ch] = 100000 + report * 37 + c * 8 + ch;
          Heads().temperature[c][ch] = 3000 + (report * 7 + ch) % 500;
        }
      }
    };
    rig.Show("HeadsDiagnostics");
    rig.panel.UpdatePages(true);
    // Updates every 500 ms, reports every second: one update after each report, one without.
    std::vector<double> after_report, without;
    for (int i = 0; i < repeats + 3; ++i) {
      reports();
      const double a = bench::TimeMs([&] { rig.panel.UpdatePages(true); });
      const double b = bench::TimeMs([&] { rig.panel.UpdatePages(true); });
      if (i < 3) continue;
      after_report.push_back(a);
      without.push_back(b);
    }
    const Figures reported = bench::Summarise(after_report), unchanged = bench::Summarise(without);
    const Figures reference = rig.FillAndCopy(repeats);
    std::printf("HeadsDiagnostics, 40 heads, 32 rows shown, reports every second\n");
    Report("  500-ms update after a report", reported, reference);
    Report("  500-ms update, unchanged", unchanged, reference);
    Goals().push_back(AtMostFill("heads diagnostics unchanged 500-ms update p50", unchanged.p50_ms,
                                 reference, 0.5));
    Heads().ink_rows = 0;
    Heads().state = -1;
    for (int c = 0; c < 5; ++c) {
      for (int ch = 0; ch < 8; ++ch) {
        link.channel_state[c][ch] = 0;
        link.report3[c][ch] = 0;
        Heads().temperature[c][ch] = 0;
      }
    }
  }
}

// ---- ink supply page ----

void InkSupplyBench(int repeats) {
  Rig rig(12);
  Ctrl().InkSupplyReady = 1;
  Ctrl().CommonInkSupply = 1;
  Ctrl().InkChannelMode = 2;
  Ctrl().InkSupplyHardwareType = 9;
  Heads().ink_rows = 8;
  Rig::Set("HeadsLayout.NumberOfColors", 8);
  Rig::Set("InkSupply.Pigments.Enable", 1);
  Rig::Set("InkSupply.Cleaning.CappingType", 2);
  for (int k = 0; k < 8; ++k) Ink().InkLevelState[k] = 2;
  int step = 0;
  // Every value the page shows moves.
  const auto move = [&] {
    ++step;
    for (int k = 0; k < 8; ++k) {
      Ink().InkPressure[k] = -5.0f - static_cast<float>((step + k) % 20) * 0.1f;
      for (int h = 0; h < InkRecord::kHeadsPerRow; ++h)
        Ink().HeadTemperature[k][h] = 30.0f + static_cast<float>((step + k + h) % 50) * 0.1f;
    }
    UnitsRecord& u = Units();
    u.NegativeTankIn.SetRaw(static_cast<std::int16_t>(-200 - step % 100));
    u.PositiveTankIn.SetRaw(static_cast<std::int16_t>(300 + step % 100));
    u.PmuAnalogIn3.SetRaw(static_cast<std::int16_t>(1000 + step % 300));
    Plotter().InkSupply.meniscus.SetRaw(static_cast<std::int16_t>(2000 + step % 300));
    MachineCounters& counters = rig.app.MachineData().counters();
    counters.vacuum_tank_cycles = step;
    counters.pressure_tank_cycles = step * 2;
    counters.pump_seconds = 100000 + step;
    counters.pump_starts = step * 3;
    Pmu().LastVacuumCycleS = step % 60;
    Pmu().LastPressureCycleS = (step + 7) % 60;
  };
  move();
  const Figures show = rig.TimeShow("InkSupplyParms3", repeats);
  const Figures update = Measure(repeats, [&] {
    move();
    rig.panel.UpdatePages(true);
  });
  const Figures reference = rig.FillAndCopy(repeats);
  std::printf("InkSupplyParms3, model 12 with pigments, 8 inks\n");
  ReportSwitch("  page switch", "ink supply", show, reference);
  Report("  500-ms update, every value changing", update, reference);
  Goals().push_back(AtMostFill("ink supply 500-ms update p50", update.p50_ms, reference, 1));
  Ctrl().InkSupplyReady = 0;
  Ctrl().CommonInkSupply = 0;
  Ctrl().InkChannelMode = 0;
  Ctrl().InkSupplyHardwareType = 0;
  Heads().ink_rows = 0;
  for (int k = 0; k < 8; ++k) Ink().InkLevelState[k] = 0;
}

// ---- settings pages ----

// A bare read of a folder: every name, and each entry's size and time as the listing gives them.
std::size_t BareFolderRead(const char* folder) {
  DIR* d = opendir(folder);
  if (d == nullptr) return 0;
  std::size_t n = 0;
  struct stat st{};
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (fstatat(dirfd(d), e->d_name, &st, 0) == 0 && !S_ISDIR(st.st_mode)) ++n;
  }
  closedir(d);
  return n;
}

// Names only.
std::size_t NamesRead(const char* folder) {
  DIR* d = opendir(folder);
  if (d == nullptr) return 0;
  std::size_t n = 0;
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

void SettingsBench(int repeats) {
  constexpr int kFiles = 2000;
  const char* folder = "drives/d/Waveforms";
  platform::CreateDirectories(folder);
  char name[64];
  for (int i = 0; i < kFiles; ++i) {
    std::snprintf(name, sizeof name, "%s/Waveform %04d.wf", folder, i);
    if (FILE* f = std::fopen(name, "wb")) {
      std::fputs("waveform", f);
      std::fclose(f);
    }
  }
  Rig rig(0, 5);
  Figures reference;
  for (const char* page : {"GeneralSettings", "InkSet", "Passwords2", "SystemSettings"}) {
    const Figures show = rig.TimeShow(page, repeats);
    if (reference.p50_ms == 0) reference = rig.FillAndCopy(repeats);
    ReportSwitch(std::string(page) + " page switch", page, show, reference);
  }
  rig.Show("InkSet");
  rig.panel.UpdatePages(true);
  volatile std::size_t sink = 0;
  const Figures update = Measure(repeats, [&] { rig.panel.UpdatePages(true); });
  const Figures bare = Measure(repeats, [&] { sink = sink + BareFolderRead(folder); });
  const Figures names = Measure(repeats, [&] { sink = sink + NamesRead(folder); });
  std::printf("InkSet 500-ms update with %d waveform files  p50 %7.3f ms  p99 %7.3f ms | bare read"
              " of the folder p50 %6.3f ms (names alone %6.3f ms) | ratio p50 %5.2fx\n",
              kFiles, update.p50_ms, update.p99_ms, bare.p50_ms, names.p50_ms,
              update.p50_ms / bare.p50_ms);
  Goals().push_back(Within("ink set 500-ms update, 2000 files, p50", update.p50_ms, bare.p50_ms,
                           "opendir, readdir and fstatat of each entry, p50", 1.5));
  Goals().push_back(AtMost("ink set 500-ms update, 2000 files, p50 under 2 ms", update.p50_ms,
                           bare.p50_ms, "opendir, readdir and fstatat of each entry, p50", 2));
}

// ---- information pages ----

void EnvironmentBench(int repeats) {
  constexpr int kDays = 28;
  // One sample per quarter hour, ending in the current quarter, both values moving.
  const std::int64_t now = platform::Clock().Now().seconds / 900 * 900;
  std::string bytes;
  for (std::int64_t t = now - std::int64_t{kDays} * 86400; t <= now; t += 900) {
    char b[PlxEnvironmentLog::kSampleSize] = {};
    platform::StoreLe32(b, static_cast<std::uint32_t>(t));
    b[4] = static_cast<char>(18 + (t / 900) % 15);
    b[5] = static_cast<char>(35 + (t / 900) % 40);
    bytes.append(b, sizeof b);
  }
  if (!platform::WriteFileAtomic("envlog.dat", bytes)) std::exit(1);
  Rig rig(12);
  auto* page = static_cast<UI_PAGE_Info_EnvHistory*>(QELpage::Find("Info_EnvHistory"));
  page->ForgetHistory();
  const Figures show = rig.TimeShow("Info_EnvHistory", repeats);
  // A day back and forth, as the scroll bar's arrows move it.
  QELwidget* bar = rig.panel.GetWidget(UI_PAGE_Info_EnvHistory::ID_SCROLL);
  const int last = page->day_count() - 1;
  int step = 0;
  const Figures scroll = Measure(repeats, [&] {
    bar->scroll_pos = last - (++step & 1);
    page->OnCommand(UI_PAGE_Info_EnvHistory::ID_SCROLL, false);
  });
  const Figures reference = rig.FillAndCopy(repeats);
  std::printf("Info_EnvHistory, %d days of quarter-hour samples\n", page->day_count());
  ReportSwitch("  page switch", "environment", show, reference);
  Report("  scroll by a day", scroll, reference);
  Goals().push_back(AtMostFill("environment day scroll p99", scroll.p99_ms, reference, 2));
  page->ForgetHistory();
}

void PrintedJobsBench(int repeats) {
  constexpr int kJobs = 50000;
  // Every 50th a pseudo-job, which the page leaves out.
  std::string bytes;
  bytes.reserve(std::size_t{kJobs} * PrintedJobRecord::kSize);
  for (int n = 0; n < kJobs; ++n) {
    PrintedJobRecord r;
    char name[64];
    std::snprintf(name, sizeof name, n % 50 == 0 ? "#clean %d" : "Customer order %06d.tif", n);
    r.set_name(name);
    r.set_start_time(1700000000 + std::int64_t{n} * 1800);
    r.set_end_time(1700000000 + std::int64_t{n} * 1800 + 1200);
    platform::StoreLe32(&r.bytes[172], static_cast<std::uint32_t>(1000 + n % 90000));
    r.set_status(1);
    bytes.append(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
  }
  if (!platform::WriteFileAtomic("printjobs5.dat", bytes)) std::exit(1);
  Rig rig(12);
  rig.app.PrintedJobs().Load({});
  if (rig.app.PrintedJobs().Count() != static_cast<std::size_t>(kJobs)) {
    std::fprintf(stderr, "printed jobs: %zu loaded\n", rig.app.PrintedJobs().Count());
    std::exit(1);
  }
  volatile std::size_t sink = 0;
  // The same bytes into one kept buffer: the copy itself. Entry and copy take turns, so that
  // both see the same load of the machine's memory.
  std::vector<std::uint8_t> kept(bytes.size());
  const auto show = [&] { rig.Show("Info_PrintedJobs"); };
  const auto copy_bytes = [&] {
    std::memcpy(kept.data(), bytes.data(), bytes.size());
    sink = sink + kept[bytes.size() / 2];
  };
  for (int i = 0; i < 3; ++i) show(), copy_bytes();
  std::vector<double> entries, copies;
  for (int i = 0; i < repeats; ++i) {
    entries.push_back(bench::TimeMs(show));
    copies.push_back(bench::TimeMs(copy_bytes));
  }
  const Figures entry = bench::Summarise(entries), copy = bench::Summarise(copies);
  // A snapshot of whole records, the list's own copy of what the page keeps a little of.
  const Figures records =
      Measure(repeats, [&] { sink = sink + rig.app.PrintedJobs().Get(true).size(); });
  // And into a buffer allocated for each copy (not zeroed): the copy plus the first touch of
  // 51.2 MB of fresh pages, which dwarfs it.
  const Figures fresh = Measure(repeats, [&] {
    std::unique_ptr<std::uint8_t[]> to(new std::uint8_t[bytes.size()]);
    std::memcpy(to.get(), bytes.data(), bytes.size());
    sink = sink + to[bytes.size() / 2];
  });
  const Figures reference = rig.FillAndCopy(repeats);
  std::printf("Info_PrintedJobs, %d records (%zu bytes)\n", kJobs, bytes.size());
  Report("  page entry", entry, reference);
  std::printf("    copy of the bytes p50 %7.3f ms  p99 %7.3f ms | entry / copy p50 %5.2fx | into a"
              " fresh buffer p50 %7.3f ms\n",
              copy.p50_ms, copy.p99_ms, entry.p50_ms / copy.p50_ms, fresh.p50_ms);
  std::printf("    a copy of the filtered whole records p50 %7.3f ms  p99 %7.3f ms\n",
              records.p50_ms, records.p99_ms);
  Goals().push_back(AtMost("printed-jobs page entry, 50000 records, p50", entry.p50_ms,
                           copy.p50_ms, "copy of the same bytes, p50", 20));
  Goals().push_back(Within("printed-jobs page entry, 50000 records, p50 within the copy",
                           entry.p50_ms, copy.p50_ms, "copy of the same bytes, p50", 2));
  rig.Show("Info_EnvHistory");  // leaves the jobs page, freeing its snapshot
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  const std::string skin = std::string(PLX_SOURCE_DIR) + "/data/Skins/Default";
  QELfonts::Instance().Load(skin, skin);
  // The printer's pages read the skin from "Skins" of the working folder.
  const std::string work = "/tmp/ui_pages_bench_" + std::to_string(getpid());
  platform::CreateDirectories(work + "/Skins");
  std::filesystem::create_directory_symlink(skin, work + "/Skins/Default");
  platform::SetCurrentDirectory(work);
  const std::string only = argc > 2 ? argv[2] : "";
  const struct {
    const char* name;
    void (*run)(int);
  } sections[] = {{"local", LocalModeBench},
                  {"diagnostics", DiagnosticsBench},
                  {"inksupply", InkSupplyBench},
                  {"settings", SettingsBench},
                  {"environment", EnvironmentBench},
                  {"printedjobs", PrintedJobsBench}};
  for (const auto& section : sections)
    if (only.empty() || only == section.name) section.run(repeats);
  for (const bench::Goal& g : Goals()) bench::PrintGoal(g);
  std::filesystem::remove_all(work);
  return 0;
}
