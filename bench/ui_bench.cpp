// Drawing, blur and JPEG costs of the operator interface, each beside a reference doing the
// same amount of plain work in the same run:
//   - full repaint of a test page (the Default skin's background, 40 framed images, icons, text
//     in three fonts, two shadows) at 800 x 600 and 1024 x 768, beside a plain fill and copy of
//     the surface;
//   - blur per megapixel and channel at radius 5 and 10, 800 x 600 and 1280 x 1024, one and
//     three threads, beside one plain pass over the same bytes;
//   - JPEG of the 800 x 600 page at quality 90 and 40 through our encoder, beside a bare
//     tjCompress2 on the same pixels;
//   - the printer's start-up page shown (ShowPage, with 24 status lines of the safety
//     controller) and refreshed unchanged, in an 800 x 600 and a 1024 x 768 window, beside a
//     fill and copy of the surface. Goals: a page switch p99 <= 5 ms and p50 within 15x the
//     copy; an unchanged refresh <= 0.3 ms;
//   - the environment history page shown (the static graphs painted) with four weeks of samples,
//     and a scroll to another day (the curves redrawn), beside a fill and copy of the surface.
//     Goals: a page switch p99 <= 5 ms, a scroll p99 <= 2 ms;
//   - the printed jobs page entered with 50,000 job records, beside a copy of the same records
//     into a buffer kept between entries. Goals: p99 <= 20 ms and p50 within 2x the copy.
// Run from an optimised build: ui_bench [repeats, default 200]. The Default skin is read from the
// source tree.

#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "page_timing.h"
#include "frameworklib/jpeg_encoder.h"
#include "frameworklib/ui/bitmap.h"
#include "frameworklib/ui/blur.h"
#include "frameworklib/ui/fonts.h"
#include "frameworklib/ui/images.h"
#include "frameworklib/ui/qeldc.h"
#include "frameworklib/ui/widget.h"
#include "platform/image_codec.h"
#include "app/core/plx_app_core.h"
#include "app/core/plx_parms.h"
#include "app/core/plx_startup.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/plotter.h"
#include "machine/safety_controller.h"
#include "platform/display_window.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "ui/plx_panel.h"
#include "ui/info_pages.h"
#include "ui/startup_page.h"

namespace {

using bench::Figures;
using bench::Measure;

ui::Bitmap Frame(int w, int h, std::uint32_t fill) {
  ui::Bitmap b(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool edge = x < 2 || y < 2 || x >= w - 2 || y >= h - 2;
      b.At(x, y) = edge ? ui::Pixel(30, 30, 30, 255) : fill;
    }
  }
  return b;
}

ui::Bitmap Ground(int w, int h) {
  ui::Bitmap b(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) b.At(x, y) = ui::Pixel(40 + y % 60, 50 + x % 40, 60, 255);
  }
  return b;
}

struct Page {
  ui::Bitmap ground, frame, icon;
};

// The Default skin's background, button frame and LED as the page's pictures (synthetic ones
// when the skin cannot be read).
Page SkinPage(int w, int h) {
  const std::string qel = std::string(PLX_SOURCE_DIR) + "/data/Skins/Default/QEL/";
  const auto load = [&](const char* name, int box_w, int box_h, ui::Bitmap fallback) {
    const auto decoded = platform::DecodeImageFile(qel + name, {});
    if (!decoded) return fallback;
    return box_w > 0 ? ui::FitIntoBox(*decoded, box_w, box_h) : ui::PremultipliedImage(*decoded);
  };
  Page page{load("BackGround.png", 0, 0, Ground(w, h)),
            load("Button1_enabled.png", 0, 0, Frame(60, 40, ui::Pixel(200, 200, 210, 230))),
            load("Led_Round.png", 24, 24, Frame(24, 24, ui::Pixel(0, 120, 200, 255)))};
  if (page.ground.width() != w || page.ground.height() != h) {
    ui::Bitmap stretched(w, h);
    QELdc(&stretched).DrawStretched(0, 0, w, h, &page.ground, 255, false);
    page.ground = std::move(stretched);
  }
  return page;
}

// One full repaint of the test page on target.
void Repaint(QELdc& dc, ui::Bitmap& target, const Page& page) {
  dc.CopyFrom(page.ground, 0, 0, target.width(), target.height());
  const int cols = 5, rows = 8;
  const int cw = target.width() / cols, ch = target.height() / rows;
  int n = 0;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c, ++n) {
      const int x = c * cw + 4, y = r * ch + 4, w = cw - 8, h = ch - 8;
      dc.DrawImage(x, y, w, h, &page.frame, 255);
      if (n % 2 == 0) dc.DrawBitmap(x + 4, y + (h - 24) / 2, &page.icon, 255);
      dc.SelectFont((n % 3 + 2) << 3);
      ui::Rect text{x + 32, y, x + w - 4, y + h};
      dc.DrawText("Value 123.4 mm", -1, &text, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
    }
  }
  dc.DrawShadowBox(target.width() / 4, target.height() / 4, target.width() / 2, target.height() / 3,
                   5, 135, 128);
  dc.DrawShadowBox(40, 40, 200, 60, 4, 1, 192);
}

void PageBench(int w, int h, int repeats) {
  const Page page = SkinPage(w, h);
  ui::Bitmap target(w, h);
  QELdc dc(&target);
  const Figures ours = Measure(repeats, [&] { Repaint(dc, target, page); });
  const Figures plain = Measure(repeats, [&] {
    dc.FillSolid(0, 0, w, h, ui::Pixel(1, 2, 3, 255));
    dc.CopyFrom(page.ground, 0, 0, w, h);
  });
  std::printf(
      "repaint %4dx%-4d  p50 %6.3f ms  p99 %6.3f ms | fill+copy p50 %6.3f ms p99 %6.3f ms"
      " | ratio p50 %5.1fx\n",
      w, h, ours.p50_ms, ours.p99_ms, plain.p50_ms, plain.p99_ms, ours.p50_ms / plain.p50_ms);
}

void BlurBench(int w, int h, int radius, int threads, int repeats) {
  ui::Bitmap src = Ground(w, h), dst(w, h), scratch(w, h);
  const Figures ours = Measure(repeats, [&] {
    std::memcpy(scratch.data(), src.data(), static_cast<std::size_t>(w) * h * 4);
    if (threads == 1) {
      for (int c = 0; c < 3; ++c)
        ui::BlurChannel(scratch.Channel(c), dst.Channel(c), 0, 0, w, h, radius, w);
    } else {
      std::thread t[3];
      for (int c = 0; c < 3; ++c) {
        t[c] = std::thread(ui::BlurWorker, ui::BlurRecord{scratch.Channel(c), dst.Channel(c), 0, 0,
                                                          w, h, radius, w});
      }
      for (std::thread& x : t) x.join();
    }
  });
  // The reference: the same copy, then one plain pass reading and writing each blurred byte.
  const Figures plain = Measure(repeats, [&] {
    std::memcpy(scratch.data(), src.data(), static_cast<std::size_t>(w) * h * 4);
    for (int c = 0; c < 3; ++c) {
      const std::uint8_t* s = scratch.Channel(c);
      std::uint8_t* d = dst.Channel(c);
      for (std::size_t i = 0, n = static_cast<std::size_t>(w) * h; i < n; ++i)
        d[4 * i] = s[4 * i] ^ 1;
    }
  });
  const double mpx_ch = w * static_cast<double>(h) / 1e6 * 3;
  std::printf(
      "blur %4dx%-4d r%-2d %d thread%s  %6.3f ms/Mpx/channel (p50 %6.3f ms) | plain pass"
      " %6.3f ms/Mpx/channel | ratio %5.1fx\n",
      w, h, radius, threads, threads == 1 ? " " : "s", ours.p50_ms / mpx_ch, ours.p50_ms,
      plain.p50_ms / mpx_ch, ours.p50_ms / plain.p50_ms);
}

void JpegBench(int repeats) {
  const int w = 800, h = 600;
  const Page page = SkinPage(w, h);
  ui::Bitmap target(w, h);
  QELdc dc(&target);
  Repaint(dc, target, page);
  const auto* pixels = reinterpret_cast<const std::uint8_t*>(target.data());
  JpegEncoder encoder;
  tjhandle tj = tjInitCompress();
  for (int quality : {90, 40}) {
    std::size_t size = 0;
    const Figures ours = Measure(repeats, [&] {
      size = encoder.Encode(pixels, w, h, {0, 0, w, h}, quality).size();
    });
    std::vector<unsigned char> buffer(tjBufSize(w, h, TJSAMP_444));
    const Figures bare = Measure(repeats, [&] {
      unsigned char* out = buffer.data();
      unsigned long out_size = buffer.size();
      tjCompress2(tj, pixels, w, 0, h, TJPF_BGRX, &out, &out_size, TJSAMP_444, quality,
                  TJFLAG_NOREALLOC);
    });
    std::printf(
        "jpeg 800x600 q%-2d  p50 %6.3f ms p99 %6.3f ms  %6.1f KB | bare tjCompress2 p50"
        " %6.3f ms | ratio %4.2fx\n",
        quality, ours.p50_ms, ours.p99_ms, size / 1024.0, bare.p50_ms, ours.p50_ms / bare.p50_ms);
  }
  tjDestroy(tj);
}

// The safety controller's answers: its version and 24 status lines.
class StatusPlc final : public QELdrv {
 public:
  StatusPlc() : QELdrv("FLEXI", 1) {}
  int GetText(const char* key, std::span<char> out, int) override {
    std::string text = "2";
    if (std::string(key) == "Status") {
      text.clear();
      for (int i = 0; i < 24; ++i) text += "Module " + std::to_string(i) + ": input open\n";
    }
    std::snprintf(out.data(), out.size(), "%s", text.c_str());
    return 1;
  }
};

void StartupPageBench(int window_w, int window_h, int repeats) {
  ParmRegistry registry{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use(registry);
  PlxAppCore app;
  PlxParameters parameters;
  ModelId = 12;
  parameters.Define(app.config, 12);
  QELparm::Load();
  QELparm::Find("Options.SafetyPLCvers")->Set(2, false);
  app.SetMachineState(1);
  StatusPlc plc;
  Plotter().SafetyPlcDevice = &plc;
  SafetyController().Operational = 1;
  SafetyController().FlexiLineStatus = 1;
  {
    PlxPanel panel;
    panel.SetLayout(800, 600, 8, 10);
    panel.SetWindowSize(static_cast<std::int16_t>(window_w), static_cast<std::int16_t>(window_h));
    panel.UpdateGrid();
    panel.SetSkin("Default");
    panel.SetBootBackground("BootGround+BootGround-VZKOV");
    platform::WindowSpec spec;
    spec.width = window_w;
    spec.height = window_h;
    unsetenv("DISPLAY");
    panel.CreateMainWindow(spec);
    const Figures show = Measure(repeats, [&] { panel.ShowPage("StartupPage"); });
    const Figures refresh = Measure(repeats, [&] { panel.UpdatePages(false); });
    ui::Bitmap target(800, 600);
    QELdc dc(&target);
    const Figures plain = Measure(repeats, [&] {
      dc.FillSolid(0, 0, 800, 600, ui::Pixel(1, 2, 3, 255));
      dc.CopyFrom(panel.compose_bitmap(), 0, 0, 800, 600);
    });
    std::printf(
        "StartupPage %4dx%-4d  show p50 %6.3f ms  p99 %6.3f ms (goal p99 <= 5: %s) | refresh "
        "unchanged p50 %6.3f ms (goal <= 0.3: %s) | fill+copy p50 %6.3f ms | ratio p50 %5.1fx "
        "(goal <= 15: %s)\n",
        window_w, window_h, show.p50_ms, show.p99_ms, show.p99_ms <= 5 ? "met" : "missed",
        refresh.p50_ms, refresh.p50_ms <= 0.3 ? "met" : "missed", plain.p50_ms,
        show.p50_ms / plain.p50_ms, show.p50_ms / plain.p50_ms <= 15 ? "met" : "missed");
    panel.StopWorker();
  }
  Plotter().SafetyPlcDevice = nullptr;
}

// The information pages on one panel: the environment history with four weeks of samples and
// the printed jobs with 50,000 records.
void InfoPagesBench(int repeats) {
  ParmRegistry registry{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use(registry);
  PlxAppCore app;
  PlxParameters parameters;
  ModelId = 12;
  parameters.Define(app.config, 12);
  QELparm::Load();
  {
    const std::int64_t first_day = platform::Clock().Now().seconds / 86400 - 27;
    std::string log;
    for (int q = 0; q < 28 * 96; ++q) {
      if (q % 96 == 40) continue;  // a gap each day
      char b[8] = {};
      platform::StoreLe32(b, static_cast<std::uint32_t>(first_day * 86400 + q * 900));
      b[4] = static_cast<char>(18 + (q % 96) / 8);
      b[5] = static_cast<char>(35 + (q % 40));
      log.append(b, sizeof b);
    }
    platform::WriteFileAtomic("envlog.dat", log);
  }
  std::vector<PrintedJobRecord> jobs(50000);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    std::snprintf(reinterpret_cast<char*>(jobs[i].bytes.data()), 128, "job %zu", i);
    jobs[i].set_start_time(1'700'000'000 + static_cast<std::int64_t>(i) * 600);
    platform::StoreLe32(&jobs[i].bytes[172], static_cast<std::uint32_t>(1000 + i));
  }
  // Appended as jobs start, so the working folder's file grows to 50 MB.
  for (const PrintedJobRecord& r : jobs) app.PrintedJobs().Add(r, true);
  PlxPanel panel;
  panel.SetLayout(800, 600, 8, 10);
  panel.UpdateGrid();
  panel.SetSkin("Default");
  platform::WindowSpec spec;
  unsetenv("DISPLAY");
  panel.CreateMainWindow(spec);
  ui::Bitmap target(800, 600);
  QELdc dc(&target);
  const Figures plain = Measure(repeats, [&] {
    dc.FillSolid(0, 0, 800, 600, ui::Pixel(1, 2, 3, 255));
    dc.CopyFrom(panel.compose_bitmap(), 0, 0, 800, 600);
  });
  const Figures env_show = Measure(repeats, [&] { panel.ShowPage("Info_EnvHistory"); });
  auto* env = static_cast<UI_PAGE_Info_EnvHistory*>(QELpage::Find("Info_EnvHistory"));
  int day = 0;
  const Figures scroll = Measure(repeats, [&] {
    panel.GetWidget(UI_PAGE_Info_EnvHistory::ID_SCROLL)->scroll_pos = day;
    env->OnCommand(UI_PAGE_Info_EnvHistory::ID_SCROLL, false);
    day = (day + 1) % env->day_count();
  });
  std::printf(
      "Info_EnvHistory (%d days)  show p50 %6.3f ms  p99 %6.3f ms (goal p99 <= 5: %s) | scroll "
      "p50 %6.3f ms  p99 %6.3f ms (goal p99 <= 2: %s) | fill+copy p50 %6.3f ms\n",
      env->day_count(), env_show.p50_ms, env_show.p99_ms, env_show.p99_ms <= 5 ? "met" : "missed",
      scroll.p50_ms, scroll.p99_ms, scroll.p99_ms <= 2 ? "met" : "missed", plain.p50_ms);
  const int entries = std::max(10, repeats / 5);
  const Figures jobs_show = Measure(entries, [&] { panel.ShowPage("Info_PrintedJobs"); });
  // The records read from memory as the page reads the list's, copied into a buffer kept from
  // the last entry.
  volatile std::uint8_t sink = 0;
  std::vector<PrintedJobRecord> copy;
  const Figures jobs_copy = Measure(entries, [&] {
    copy.assign(jobs.begin(), jobs.end());
    sink = copy.back().bytes[0];
  });
  std::printf(
      "Info_PrintedJobs (50000 jobs)  entry p50 %6.3f ms  p99 %6.3f ms (goal p99 <= 20: %s) | "
      "copy of the records p50 %6.3f ms | ratio p50 %4.2fx (goal <= 2: %s)\n",
      jobs_show.p50_ms, jobs_show.p99_ms, jobs_show.p99_ms <= 20 ? "met" : "missed",
      jobs_copy.p50_ms, jobs_show.p50_ms / jobs_copy.p50_ms,
      jobs_show.p50_ms / jobs_copy.p50_ms <= 2 ? "met" : "missed");
  panel.StopWorker();
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  const std::string skin = std::string(PLX_SOURCE_DIR) + "/data/Skins/Default";
  QELfonts::Instance().Load(skin, skin);
  PageBench(800, 600, repeats);
  PageBench(1024, 768, repeats);
  for (const auto& [w, h] : {std::pair{800, 600}, std::pair{1280, 1024}}) {
    for (int radius : {5, 10}) {
      for (int threads : {1, 3}) BlurBench(w, h, radius, threads, std::max(10, repeats / 10));
    }
  }
  JpegBench(repeats);
  // The printer's pages read the skin from "Skins" of the working folder.
  const std::string work = "/tmp/ui_bench_" + std::to_string(getpid());
  platform::CreateDirectories(work + "/Skins");
  std::filesystem::create_directory_symlink(skin, work + "/Skins/Default");
  platform::SetCurrentDirectory(work);
  StartupPageBench(800, 600, repeats);
  StartupPageBench(1024, 768, repeats);
  InfoPagesBench(repeats);
  std::filesystem::remove_all(work);
  return 0;
}
