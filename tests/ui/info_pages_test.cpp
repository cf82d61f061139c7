// The printed jobs and environment history pages of the information menu, driven on the real
// panel: job records and environment samples are built byte by byte into the working folder.

#include "ui/info_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "frameworklib/ui/page.h"
#include "frameworklib/utils.h"
#include "platform/byte_order.h"
#include "platform/files.h"
#include "support/golden.h"
#include "support/panel_driver.h"

namespace {

using testing_support::PanelDriver;
using testing_support::PanelDriverOptions;
using Jobs = UI_PAGE_Info_PrintedJobs;
using Env = UI_PAGE_Info_EnvHistory;

constexpr std::int64_t kFirstStart = 1'700'000'000;

PrintedJobRecord Job(const std::string& name, std::int32_t length_mm, std::int64_t start) {
  PrintedJobRecord r;
  for (std::size_t i = 0; i < name.size() && i < 128; ++i) r.bytes[i] = static_cast<std::uint8_t>(name[i]);
  platform::StoreLe32(&r.bytes[172], static_cast<std::uint32_t>(length_mm));
  platform::StoreLe64(&r.bytes[176], static_cast<std::uint64_t>(start));
  platform::StoreLe64(&r.bytes[184], static_cast<std::uint64_t>(start + 600));
  r.bytes[704] = 1;
  return r;
}

std::string JobLine(std::int64_t start, const char* metres, const std::string& name) {
  return std::string("  ") + FormatTime(nullptr, kTimeDate | kTimeShortClock, start, 0, false) +
         "|" + metres + "  |  " + name;
}

std::string Text(PanelDriver& d, int id) {
  const auto w = d.Widget(id);
  return w ? w->text : "<not shown>";
}

// A press and release inside the scroll bar, `along` pixels from its start.
void ScrollAt(PanelDriver& d, int id, int along) {
  const auto w = d.Widget(id);
  ASSERT_TRUE(w && w->shown);
  const bool horizontal = w->height < w->width;
  const int x = horizontal ? w->left + along : w->left + w->width / 2;
  const int y = horizontal ? w->top + w->height / 2 : w->top + along;
  d.PressAt(x, y);
  d.ReleaseAt(x, y);
}
// The last pixels of the bar are its forward arrow, the first its back arrow.
void ScrollForward(PanelDriver& d, int id) {
  const auto w = d.Widget(id);
  ASSERT_TRUE(w);
  ScrollAt(d, id, (w->height < w->width ? w->width : w->height) - 3);
}
void ScrollBack(PanelDriver& d, int id) { ScrollAt(d, id, 3); }

TEST(PrintedJobsPageTest, NewestFirstScrollsByOneAndLeavesOutPseudoAndUnstartedJobs) {
  PanelDriver driver;
  auto& jobs = driver.app().PrintedJobs();
  for (int n = 1; n <= 25; ++n) {
    const std::int64_t start = kFirstStart + 3600 * n;
    ASSERT_TRUE(jobs.Add(Job("job" + std::to_string(n), n == 25 ? 1234 : 1000 * n, start), true));
    if (n == 12) {
      ASSERT_TRUE(jobs.Add(Job("#clean", 5000, start + 60), true));
    }
    if (n == 20) {
      ASSERT_TRUE(jobs.Add(Job("never started", 5000, 0), true));
    }
  }
  ASSERT_TRUE(driver.panel().ShowPage("Info_PrintedJobs"));
  EXPECT_EQ(Text(driver, Jobs::ID_LIST0), "  <Current date>|<meters>  |  <Name>");
  const auto first = [](int n) { return kFirstStart + 3600 * n; };
  // 25 listed jobs: the first screen 25 down to 2, 1234 mm as "1.2".
  EXPECT_EQ(Text(driver, Jobs::ID_LIST1), JobLine(first(25), "1.2", "job25"));
  EXPECT_EQ(Text(driver, Jobs::ID_LIST1 + 1), JobLine(first(24), "24.0", "job24"));
  EXPECT_EQ(Text(driver, Jobs::ID_LIST1 + 13), JobLine(first(12), "12.0", "job12"));
  EXPECT_EQ(Text(driver, Jobs::ID_LIST1 + 23), JobLine(first(2), "2.0", "job2"));

  ScrollForward(driver, Jobs::ID_SCROLL);
  EXPECT_EQ(Text(driver, Jobs::ID_LIST1), JobLine(first(24), "24.0", "job24"));
  EXPECT_EQ(Text(driver, Jobs::ID_LIST1 + 23), JobLine(first(1), "1.0", "job1"));
  // At the end nothing scrolls further.
  ScrollForward(driver, Jobs::ID_SCROLL);
  EXPECT_EQ(Text(driver, Jobs::ID_LIST1 + 23), JobLine(first(1), "1.0", "job1"));
  ScrollBack(driver, Jobs::ID_SCROLL);
  EXPECT_EQ(Text(driver, Jobs::ID_LIST1), JobLine(first(25), "1.2", "job25"));

  // A job ended while the page is shown appears at the next entry only.
  ASSERT_TRUE(jobs.Add(Job("job26", 2600, first(26)), true));
  driver.Tick();
  EXPECT_EQ(Text(driver, Jobs::ID_LIST1), JobLine(first(25), "1.2", "job25"));
  ASSERT_TRUE(driver.panel().ShowPage("Info_Firmware"));
  ASSERT_TRUE(driver.panel().ShowPage("Info_PrintedJobs"));
  EXPECT_EQ(Text(driver, Jobs::ID_LIST1), JobLine(first(26), "2.6", "job26"));
}

TEST(PrintedJobsPageTest, LinesAreStripedAndAnEmptyListScrollsNothing) {
  PanelDriver driver;
  ASSERT_TRUE(driver.panel().ShowPage("Info_PrintedJobs"));
  for (int i = 0; i < Jobs::kLines; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Text(driver, Jobs::ID_LIST1 + i), "");
  }
  ScrollForward(driver, Jobs::ID_SCROLL);
  EXPECT_EQ(Text(driver, Jobs::ID_LIST1), "");
  // Even lines are filled with (220, 220, 220) at alpha 128, odd ones at 64; probed right of
  // any text, over the frame's own fill.
  const ui::Bitmap& shown = driver.panel().compose_bitmap();
  const ui::Bitmap& ground = *driver.panel().background().target();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto w = driver.Widget(Jobs::ID_LIST1 + i);
    const int x = w->left + w->width - 4, y = w->top + w->height / 2;
    EXPECT_EQ(shown.At(x, y),
              ui::BlendPixel(ground.At(x, y), ui::Pixel(220, 220, 220, 255), i % 2 == 0 ? 128 : 64));
  }
}

TEST(PrintedJobsPageTest, AnUnterminatedNameIsShownUpToItsField) {
  PanelDriver driver;
  PrintedJobRecord r = Job(std::string(128, 'N'), 500, kFirstStart);
  r.bytes[128] = 'U';  // the user field follows the name without a terminator between
  ASSERT_TRUE(driver.app().PrintedJobs().Add(r, true));
  ASSERT_TRUE(driver.panel().ShowPage("Info_PrintedJobs"));
  EXPECT_EQ(Text(driver, Jobs::ID_LIST1), JobLine(kFirstStart, "0.5", std::string(128, 'N')));
}

TEST(PrintedJobsPageTest, EachLineShowsItsOwnNameWhateverTheNamesBeforeIt) {
  PanelDriver driver;
  // Names kept one after another: an empty one, whole fields and short ones between them.
  const std::string names[] = {"", std::string(128, 'A'), "b", std::string(127, 'C'), "",
                               "job six", std::string(128, 'G')};
  for (std::size_t n = 0; n < std::size(names); ++n) {
    ASSERT_TRUE(driver.app().PrintedJobs().Add(
        Job(names[n], 100 * static_cast<int>(n + 1), kFirstStart + 60 * static_cast<int>(n)), true));
  }
  ASSERT_TRUE(driver.panel().ShowPage("Info_PrintedJobs"));
  const char* metres[] = {"0.1", "0.2", "0.3", "0.4", "0.5", "0.6", "0.7"};
  for (std::size_t n = 0; n < std::size(names); ++n) {
    SCOPED_TRACE(n);
    const int line = static_cast<int>(std::size(names) - 1 - n);
    EXPECT_EQ(Text(driver, Jobs::ID_LIST1 + line),
              JobLine(kFirstStart + 60 * static_cast<int>(n), metres[n], names[n]));
  }
  EXPECT_EQ(Text(driver, Jobs::ID_LIST1 + static_cast<int>(std::size(names))), "");
}

// --- Environment history ---

constexpr std::int32_t kDay0 = 20000;  // 4 October 2024

struct Sample {
  std::int64_t time;
  int temperature;
  int humidity;
};

void WriteLog(PanelDriver& d, const std::vector<Sample>& samples) {
  std::string bytes;
  for (const Sample& s : samples) {
    char b[8] = {};
    platform::StoreLe32(b, static_cast<std::uint32_t>(s.time));
    b[4] = static_cast<char>(s.temperature);
    b[5] = static_cast<char>(s.humidity);
    bytes.append(b, sizeof b);
  }
  ASSERT_TRUE(platform::WriteFileAtomic(d.dir().path() + "/envlog.dat", bytes));
}

std::int64_t At(int day, int slot) { return static_cast<std::int64_t>(kDay0 + day) * 86400 + slot * 900; }

Env& EnvPage() { return *static_cast<Env*>(QELpage::Find("Info_EnvHistory")); }

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
Rgb RgbAt(const ui::Bitmap& b, int x, int y) {
  const std::uint32_t p = b.At(x, y);
  return {ui::Red(p), ui::Green(p), ui::Blue(p)};
}
void PrintTo(const Rgb& c, std::ostream* os) { *os << "(" << c.r << "," << c.g << "," << c.b << ")"; }

class EnvHistoryPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_.clock().SetWallSeconds(At(4, 50));
    EnvPage().ForgetHistory();
  }
  void TearDown() override { EnvPage().ForgetHistory(); }
  const ui::Bitmap& Shown() { return driver_.panel().compose_bitmap(); }
  const ui::Bitmap& Ground() { return *driver_.panel().background().target(); }
  // True when no pixel of the rectangle differs between the shown picture and the background.
  bool Untouched(int x, int y, int w, int h) {
    for (int j = y; j < y + h; ++j)
      for (int i = x; i < x + w; ++i)
        if (Shown().At(i, j) != Ground().At(i, j)) return false;
    return true;
  }
  PanelDriver driver_;
};

TEST_F(EnvHistoryPageTest, BandsGridAndAxesOfBothScales) {
  WriteLog(driver_, {{At(0, 0), 25, 50}});
  ASSERT_TRUE(driver_.panel().ShowPage("Info_EnvHistory"));
  const int x = EnvGraph::kX0 + 10;  // clear of the hour lines
  const int tb = EnvGraph::kTemperatureBase, hb = EnvGraph::kHumidityBase;
  const struct {
    const char* what;
    int y;
    Rgb colour;
  } probes[] = {
      {"16 degrees", tb - 9 * 1 + 4, {130, 130, 255}},
      {"22 degrees", tb - 9 * 7 + 4, {220, 220, 255}},
      {"28 degrees", tb - 9 * 14 + 4, {255, 220, 220}},
      {"36 degrees", tb - 9 * 22 + 4, {255, 100, 100}},
      {"31 %", hb - 5 * 1 + 2, {255, 255, 28}},
      {"55 %", hb - 5 * 25 + 2, {255, 255, 220}},
      {"fine grid at 23 degrees", tb - 9 * 8, {220, 220, 220}},
      {"coarse line at 25 degrees", tb - 9 * 10, {160, 160, 160}},
      {"fine grid at 61 %", hb - 5 * 31, {220, 220, 220}},
      {"coarse line at 60 %", hb - 5 * 30, {160, 160, 160}},
      {"temperature axis", tb, {0, 0, 0}},
      {"humidity axis", hb, {0, 0, 0}},
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(p.what);
    EXPECT_EQ(RgbAt(Ground(), x, p.y), p.colour);
  }
  // Hour lines and the upright axes.
  EXPECT_EQ(RgbAt(Ground(), EnvGraph::kX0 + 24, tb - 95), (Rgb{160, 160, 160}));
  EXPECT_EQ(RgbAt(Ground(), EnvGraph::kX0 + 24 * 24, hb - 95), (Rgb{160, 160, 160}));
  EXPECT_EQ(RgbAt(Ground(), EnvGraph::kX0, tb - 199), (Rgb{0, 0, 0}));
  EXPECT_EQ(RgbAt(Ground(), EnvGraph::kX0, hb - 199), (Rgb{0, 0, 0}));
  // No band between 22 and 28 degrees nor above 55 %: the frame's own light fill shows there.
  for (const int y : {tb - 9 * 9 + 4, tb - 9 * 11 + 4, hb - 5 * 27 + 2, hb - 5 * 38 + 2}) {
    SCOPED_TRACE(y);
    const Rgb c = RgbAt(Ground(), x, y);
    EXPECT_GT(std::min({c.r, c.g, c.b}), 230);
  }
  // Scale texts are drawn left of the axes.
  bool text = false;
  for (int i = EnvGraph::kX0 - 20; i < EnvGraph::kX0 - 5; ++i)
    for (int j = tb - 9 * 5 - 8; j < tb - 9 * 5 + 4; ++j) text |= RgbAt(Ground(), i, j).r < 100;
  EXPECT_TRUE(text) << "no text for 20 degrees";
}

TEST_F(EnvHistoryPageTest, CurvesThroughTheSlotsWithGapsLowValuesAndValuesPastTheFrame) {
  std::vector<Sample> s;
  for (int i = 10; i <= 20; ++i) s.push_back({At(0, i), 25, 50});
  s.push_back({At(0, 21), 255, 255});  // rises past the frame and the surface
  s.push_back({At(0, 40), 30, 40});    // alone between gaps
  for (int i = 50; i <= 52; ++i) s.push_back({At(0, i), 10, 10});
  WriteLog(driver_, s);
  ASSERT_TRUE(driver_.panel().ShowPage("Info_EnvHistory"));
  ASSERT_EQ(EnvPage().day_count(), 1);
  const int x0 = EnvGraph::kX0, tb = EnvGraph::kTemperatureBase, hb = EnvGraph::kHumidityBase;
  const Rgb black{0, 0, 0};
  // Slot points of both curves.
  EXPECT_EQ(RgbAt(Shown(), x0 + 6 * 12, tb - 90), black);
  EXPECT_EQ(RgbAt(Shown(), x0 + 6 * 15 + 3, tb - 90), black);
  EXPECT_EQ(RgbAt(Shown(), x0 + 6 * 12, hb - 100), black);
  // The line is two pixels: half cover either side of the centre, none beyond.
  EXPECT_NE(RgbAt(Shown(), x0 + 6 * 12 + 3, tb - 91), RgbAt(Ground(), x0 + 6 * 12 + 3, tb - 91));
  EXPECT_EQ(RgbAt(Shown(), x0 + 6 * 12 + 3, tb - 93), RgbAt(Ground(), x0 + 6 * 12 + 3, tb - 93));
  // Nothing before the first sample, nothing across the gap, nothing at the lone sample.
  EXPECT_TRUE(Untouched(x0 + 1, tb - 199, 6 * 10 - 3, 199));
  EXPECT_TRUE(Untouched(x0 + 6 * 22, tb - 199, 6 * 27, 199 + 50));
  EXPECT_TRUE(Untouched(x0 + 6 * 22, hb - 199, 6 * 27, 199));
  // 10 degrees 45 pixels below the axis; 10 % on the axis (raised to 30 %).
  EXPECT_EQ(RgbAt(Shown(), x0 + 6 * 51, tb + 45), black);
  EXPECT_EQ(RgbAt(Shown(), x0 + 6 * 51, tb + 48), RgbAt(Ground(), x0 + 6 * 51, tb + 48));
  const Rgb above_axis = RgbAt(Shown(), x0 + 6 * 51, hb - 1);
  EXPECT_LT(above_axis.r, 200);
  EXPECT_EQ(RgbAt(Shown(), x0 + 6 * 51, hb - 3), RgbAt(Ground(), x0 + 6 * 51, hb - 3));
  // 255 degrees and 255 %: the segment climbs to the top of the surface, clipped there.
  int darkest = 255;
  for (int i = x0 + 6 * 20 - 2; i <= x0 + 6 * 21 + 2; ++i) darkest = std::min(darkest, RgbAt(Shown(), i, 0).r);
  EXPECT_LT(darkest, 128);
  // The date label shows the day.
  EXPECT_EQ(Text(driver_, Env::ID_TEXT1), FormatTime(nullptr, kTimeDate, At(0, 0), 0, true));
}

// Every humidity from 1 to 29 % is drawn on the axis (30 %), as 30 itself is.
TEST_F(EnvHistoryPageTest, HumiditiesBelowThirtyLieOnTheAxis) {
  std::vector<Sample> s;
  for (int h = 1; h <= 30; ++h) {
    s.push_back({At(0, 10 + 2 * h), 25, h});
    s.push_back({At(0, 11 + 2 * h), 25, 30});
  }
  WriteLog(driver_, s);
  ASSERT_TRUE(driver_.panel().ShowPage("Info_EnvHistory"));
  ASSERT_EQ(EnvPage().day_count(), 1);
  const int x0 = EnvGraph::kX0, hb = EnvGraph::kHumidityBase;
  for (int h = 1; h <= 30; ++h) {
    SCOPED_TRACE(h);
    // Halfway between the slot of humidity h and the next one at 30 %.
    const int x = x0 + 6 * (10 + 2 * h) + 3;
    EXPECT_LT(RgbAt(Shown(), x, hb - 1).r, 200);
    EXPECT_EQ(RgbAt(Shown(), x, hb - 3), RgbAt(Ground(), x, hb - 3));
  }
}

TEST_F(EnvHistoryPageTest, ScrollsByOneAndBySevenDays) {
  std::vector<Sample> s;
  for (int day = 0; day < 10; ++day) s.push_back({At(day, 4 * day), 20 + day, 40});
  WriteLog(driver_, s);
  ASSERT_TRUE(driver_.panel().ShowPage("Info_EnvHistory"));
  ASSERT_EQ(EnvPage().day_count(), 10);
  EXPECT_EQ(EnvPage().selected(), 9);
  EXPECT_EQ(Text(driver_, Env::ID_TEXT1), FormatTime(nullptr, kTimeDate, At(9, 0), 0, true));
  const int x0 = EnvGraph::kX0, tb = EnvGraph::kTemperatureBase;
  ScrollBack(driver_, Env::ID_SCROLL);
  EXPECT_EQ(EnvPage().selected(), 8);
  EXPECT_EQ(Text(driver_, Env::ID_TEXT1), FormatTime(nullptr, kTimeDate, At(8, 0), 0, true));
  // The back page area lies between the back arrow and the thumb.
  const auto bar = driver_.Widget(Env::ID_SCROLL);
  ScrollAt(driver_, Env::ID_SCROLL, bar->height + 4);
  EXPECT_EQ(EnvPage().selected(), 1);
  EXPECT_EQ(Text(driver_, Env::ID_TEXT1), FormatTime(nullptr, kTimeDate, At(1, 0), 0, true));
  // Day 1 has its one sample at slot 4: a lone point, so no curve, and day 8's is erased.
  EXPECT_TRUE(Untouched(x0 + 1, tb - 199, 576, 199));
  ScrollForward(driver_, Env::ID_SCROLL);
  EXPECT_EQ(EnvPage().selected(), 2);
}

TEST_F(EnvHistoryPageTest, TheHistoryIsKeptForAQuarterHourAndADayWithoutSamplesShowsNoCurve) {
  WriteLog(driver_, {{At(0, 5), 24, 50}, {At(0, 6), 24, 50}, {At(2, 5), 24, 50}, {At(2, 6), 24, 50}});
  ASSERT_TRUE(driver_.panel().ShowPage("Info_EnvHistory"));
  ASSERT_EQ(EnvPage().day_count(), 3);
  ScrollBack(driver_, Env::ID_SCROLL);
  ASSERT_EQ(EnvPage().selected(), 1);
  EXPECT_TRUE(Untouched(140, 60, 640, 480));
  // Within the same quarter hour the page comes back with the same days and the day chosen.
  WriteLog(driver_, {{At(0, 5), 24, 50}, {At(4, 5), 24, 50}});
  ASSERT_TRUE(driver_.panel().ShowPage("Info_PrintedJobs"));
  ASSERT_TRUE(driver_.panel().ShowPage("Info_EnvHistory"));
  EXPECT_EQ(EnvPage().day_count(), 3);
  EXPECT_EQ(EnvPage().selected(), 1);
  // In the next quarter hour it reloads and selects the last day.
  driver_.clock().SetWallSeconds(At(4, 51));
  ASSERT_TRUE(driver_.panel().ShowPage("Info_EnvHistory"));
  EXPECT_EQ(EnvPage().day_count(), 5);
  EXPECT_EQ(EnvPage().selected(), 4);
}

TEST_F(EnvHistoryPageTest, WithoutALogTheScalesShowAndEveryPaintTriesAgain) {
  ASSERT_TRUE(driver_.panel().ShowPage("Info_EnvHistory"));
  EXPECT_EQ(EnvPage().day_count(), 0);
  EXPECT_EQ(Text(driver_, Env::ID_TEXT1), "");
  EXPECT_EQ(RgbAt(Shown(), EnvGraph::kX0 + 10, EnvGraph::kTemperatureBase - 9 * 22 + 4),
            (Rgb{255, 100, 100}));
  EXPECT_TRUE(Untouched(140, 60, 640, 480));
  ScrollBack(driver_, Env::ID_SCROLL);
  // Half a sample is no sample.
  ASSERT_TRUE(platform::WriteFileAtomic(driver_.dir().path() + "/envlog.dat", std::string(7, '\x10')));
  ASSERT_TRUE(driver_.panel().ShowPage("Info_EnvHistory"));
  EXPECT_EQ(EnvPage().day_count(), 0);
  WriteLog(driver_, {{At(3, 1), 24, 50}, {At(3, 2), 25, 50}});
  ASSERT_TRUE(driver_.panel().ShowPage("Info_EnvHistory"));
  EXPECT_EQ(EnvPage().day_count(), 1);
  EXPECT_EQ(RgbAt(Shown(), EnvGraph::kX0 + 6, EnvGraph::kTemperatureBase - 81), (Rgb{0, 0, 0}));
}

// The pages as the shipped skin draws them, against pictures kept in tests/ui/golden.
TEST_F(EnvHistoryPageTest, PicturesAtTheShippedSkin) {
  std::vector<Sample> s;
  for (int slot = 0; slot < 96; ++slot) {
    if (slot >= 40 && slot < 44) continue;  // a gap around ten o'clock
    const int t = 21 + (slot > 48 ? (slot - 48) / 6 : 0);
    s.push_back({At(0, slot), t, 62 - slot / 3});
  }
  WriteLog(driver_, s);
  ASSERT_TRUE(driver_.panel().ShowPage("Info_EnvHistory"));
  // The scale texts come from the font engine: a little room for its rounding.
  EXPECT_TRUE(golden::Matches("info_env_history", Shown(), 8, 200));

  auto& jobs = driver_.app().PrintedJobs();
  for (int n = 1; n <= 30; ++n) {
    ASSERT_TRUE(jobs.Add(Job("Customer order " + std::to_string(1000 + n) + ".tif", 1500 * n,
                             kFirstStart + 5400 * n),
                         true));
  }
  ASSERT_TRUE(driver_.panel().ShowPage("Info_PrintedJobs"));
  EXPECT_TRUE(golden::Matches("info_printed_jobs", Shown(), 8, 200));
}

}  // namespace
