// The panel tour over its first pages: the running program's start-up page, its model list,
// Initialize into local mode and the maintenance page, each taken from the X server and from
// "/remote" in headless Chromium. Each picture must show something, the two of a page must agree
// within what the remote display's JPEG coding changes, and the presses must have changed the
// page.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/image_codec.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace {

struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> bgra;
};

Picture Load(const std::string& path) {
  const auto decoded = platform::DecodeImageFile(path, {});
  if (!decoded) return {};
  return {decoded->width, decoded->height, decoded->bgra};
}

// Colours of the picture, counted up to a bound: a blank or one-colour screen has very few.
std::size_t Colours(const Picture& p) {
  std::set<std::uint32_t> seen;
  for (std::size_t i = 0; i + 3 < p.bgra.size() && seen.size() < 1000; i += 4)
    seen.insert(p.bgra[i] | p.bgra[i + 1] << 8 | p.bgra[i + 2] << 16);
  return seen.size();
}

struct Difference {
  double mean = 0;         // per channel, over the picture
  double far_share = 0;    // of the pixels with a channel more than 64 apart
};

Difference Compare(const Picture& a, const Picture& b) {
  Difference d;
  if (a.bgra.size() != b.bgra.size() || a.bgra.empty()) return {255, 1};
  std::uint64_t sum = 0, far = 0;
  for (std::size_t i = 0; i + 3 < a.bgra.size(); i += 4) {
    int worst = 0;
    for (int c = 0; c < 3; ++c) {
      const int diff = std::abs(a.bgra[i + c] - b.bgra[i + c]);
      sum += static_cast<std::uint64_t>(diff);
      worst = std::max(worst, diff);
    }
    if (worst > 64) ++far;
  }
  const double pixels = static_cast<double>(a.bgra.size() / 4);
  d.mean = static_cast<double>(sum) / (pixels * 3);
  d.far_share = static_cast<double>(far) / pixels;
  return d;
}

TEST(PanelTourTest, FirstPagesAgreeOnTheWindowAndTheRemoteDisplay) {
  testing_support::TempWorkDir dir;
  const std::string out = dir.path() + "/tour";
  platform::Process tour;
  // Its own X server, whatever display the test runs beside.
  ASSERT_TRUE(tour.Start({"env", "-u", "DISPLAY", PANEL_TOUR_PROGRAM, "--out", out, "--short"},
                         false));
  ASSERT_EQ(tour.Wait(300'000), 0);

  std::map<std::string, std::pair<Picture, Picture>> pages;
  std::ifstream index(out + "/index.txt");
  for (std::string line; std::getline(index, line);) {
    std::istringstream fields(line);
    std::string page, window, remote;
    fields >> page >> window >> remote;
    pages[page] = {Load(out + "/" + window), Load(out + "/" + remote)};
  }
  for (const char* page : {"StartupPage", "StartupPage-model-list", "LocalModePage", "Diagnostics"}) {
    SCOPED_TRACE(page);
    ASSERT_EQ(pages.count(page), 1u);
    const auto& [window, remote] = pages[page];
    ASSERT_EQ(window.width, 800);
    ASSERT_EQ(window.height, 600);
    EXPECT_GT(Colours(window), 50u);
    EXPECT_GT(Colours(remote), 50u);
    const Difference d = Compare(window, remote);
    EXPECT_LT(d.mean, 4.0);
    EXPECT_LT(d.far_share, 0.01);
  }
  // Each press showed something else.
  const auto changed = [&](const char* a, const char* b) {
    return Compare(pages[a].first, pages[b].first).far_share > 0.05;
  };
  EXPECT_TRUE(changed("StartupPage", "StartupPage-model-list"));
  EXPECT_TRUE(changed("StartupPage", "LocalModePage"));
  EXPECT_TRUE(changed("LocalModePage", "Diagnostics"));
}

}  // namespace
