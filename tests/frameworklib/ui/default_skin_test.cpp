/*
 * Drives the panel, its skin and the shared font store on a headless window in a temporary folder,
 * and checks what is loaded from the skin files. A skin is first copied below "Skins", then the
 * panel gets its layout and window, and after that images and fonts are read. The font store is
 * one object for the whole process, so the tests clear it to keep fonts from reaching the next
 * one. The crash screen is drawn without skin or window and compared as a picture.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "frameworklib/ui/crash_window.h"
#include "frameworklib/ui/fonts.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/qeldc.h"
#include "support/golden.h"
#include "platform/clock.h"
#include "platform/display_window.h"
#include "support/temp_dir.h"

namespace {

// The skin that ships with the program, as the run folder gets it (font links followed).
void InstallShippedSkin() {
  namespace fs = std::filesystem;
  fs::create_directories("Skins");
  fs::copy(std::string(PLX_SOURCE_DIR) + "/data/Skins/Default", "Skins/Default",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

TEST(DefaultSkin, HasEveryFrameworkImageAndFont) {
  testing_support::TempWorkDir dir;
  InstallShippedSkin();
  QELfonts::Instance().Clear();
  QELpanel panel;
  panel.SetLayout(800, 600, 8, 10);
  platform::WindowSpec spec;
  auto screen = platform::DisplayWindow::CreateHeadless(spec, nullptr);
  ASSERT_TRUE(panel.CreateSystemWindow(screen.get()));
  panel.LoadFonts();
  panel.LoadSkinImages();
  const ui::FrameworkImages& t = panel.skin().images();
  const ui::Bitmap* required[] = {
      t.background.get(),       t.popup_ground.get(),        t.popup_frame.get(),
      t.popup_separator.get(),  t.scrollbar_container.get(), t.scrollbar_handle_h.get(),
      t.scrollbar_handle.get(), t.scrollbar_up.get(),        t.scrollbar_down.get(),
      t.scrollbar_left.get(),   t.scrollbar_right.get(),     t.error_ground.get(),
      t.error_frame.get(),      t.info_ground.get(),         t.info_frame.get(),
      t.confirm_ground.get(),   t.confirm_frame.get(),       t.button_lock.get(),
      t.button_menu.get(),      t.button_clock.get(),        t.keyboard_ground.get()};
  for (const ui::Bitmap* b : required) {
    // Ends the test on a missing image, as the next line reads through the pointer.
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(b->empty());
  }
  for (int v = 0; v < 2; ++v) {
    for (int s = 0; s < 5; ++s) EXPECT_FALSE(t.button[v][s]->empty()) << v << s;
    for (int s = 0; s < 2; ++s) {
      EXPECT_FALSE(t.input_field[v][s]->empty());
      EXPECT_FALSE(t.rect[v][s]->empty());
    }
  }
  for (int c = 0; c < 6; ++c) {
    EXPECT_EQ(t.led_large[c]->width(), 17);
    EXPECT_EQ(t.led_small[c]->width(), 13);
  }
  EXPECT_EQ(t.background->width(), 800);
  for (int slot = 0; slot < kFontSlots; ++slot) EXPECT_NE(QELfonts::Instance().Get(slot), nullptr);
  EXPECT_EQ(QELfonts::Instance().Get(6)->family(), "DejaVu Serif");

  // The framework images drawn as widgets use them, for the eye and against regressions.
  ui::Bitmap sheet(320, 150);
  QELdc dc(&sheet);
  dc.DrawBitmap(0, 0, t.background.get(), -1);
  // Five frames, 62 apart and 58 wide, end at 4 + 62 * 4 + 58 = 310, inside the sheet's 320
  // columns.
  for (int s = 0; s < 5; ++s) {
    dc.DrawButtonFrame(4 + 62 * s, 4, 58, 34, 0, s);
    dc.DrawButtonFrame(4 + 62 * s, 42, 58, 34, 1, s);
  }
  for (int b = 0; b < 3; ++b) {
    dc.DrawBevel(4 + 52 * b, 80, 48, 30, b, 0);
    // The second set starts at 160, just past the first one's end at 4 + 52 * 2 + 48 = 156.
    dc.DrawBevel(160 + 52 * b, 80, 48, 30, b, 1);
  }
  for (int c = 0; c < 6; ++c) {
    dc.DrawBitmap(4 + 22 * c, 116, t.led_large[c].get(), 255);
    dc.DrawBitmap(140 + 16 * c, 118, t.led_small[c].get(), 255);
    // The three rows share one loop but not one length: five of these follow six small LEDs, which
    // end at 140 + 16 * 5 + 13 = 233.
    if (c < 5) dc.DrawBitmap(240 + 14 * c, 118, t.button_led[c].get(), 255);
  }
  dc.DrawShadowBox(250, 136, 60, 10, 5, 135, 128);
  EXPECT_TRUE(golden::Matches("default_skin_frames", sheet));
  QELfonts::Instance().Clear();
}

}  // namespace

namespace {

TEST(DefaultSkin, SetSkinReloadsOnceTheWindowExists) {
  testing_support::TempWorkDir dir;
  InstallShippedSkin();
  std::filesystem::create_directories("Skins/Night/QEL");
  // Two pictures of different width go under the same name, so the width tells which skin
  // LoadImage read: 40 for Night, 20 for Default.
  std::filesystem::copy_file("Skins/Default/QEL/Popup_ground.png", "Skins/Night/QEL/Icon.png");
  std::filesystem::copy_file("Skins/Default/QEL/Scrollbar_up.png", "Skins/Default/QEL/Icon.png");
  QELpanel panel;
  panel.SetLayout(200, 100, 8, 10);
  panel.SetSkin("Night");  // before the window: only named
  EXPECT_EQ(panel.skin().images().background, nullptr);
  platform::WindowSpec spec;
  auto screen = platform::DisplayWindow::CreateHeadless(spec, nullptr);
  ASSERT_TRUE(panel.CreateSystemWindow(screen.get()));
  EXPECT_EQ(panel.LoadImage("QEL/Icon")->width(), 40);  // the skin's own file
  panel.SetSkin("Default");
  EXPECT_NE(panel.skin().images().background, nullptr);
  // The cache has to be empty after a change of skin, or the next LoadImage could hand out Night's
  // 40 wide icon under the same name.
  EXPECT_EQ(panel.skin().cached(), 0u);
  EXPECT_EQ(panel.LoadImage("QEL/Icon")->width(), 20);  // the new skin's file
  QELfonts::Instance().Clear();
}

TEST(CrashWindow, MatchesGoldenPicture) {
  QELfonts::Instance().Clear();
  const std::vector<std::string> lines = {"FATAL ERROR: EXCEPTION_ACCESS_VIOLATION (WRITE)",
                                          "    QELmachine::Execute:412",
                                          "    <Unknown function at offset #0x4011F0>"};
  const ui::Bitmap picture = ui::DrawCrashScreen(lines, 400, 120);
  // A point in the last column, beyond the text, is compared exactly: opaque dark red, as Pixel
  // takes blue, green, red, alpha.
  EXPECT_EQ(picture.At(399, 60), ui::Pixel(0, 0, 160, 255));
  // White text as the system draws it; a shade of difference between FreeType versions.
  EXPECT_TRUE(golden::Matches("crash_window", picture, 48, 120));
}

}  // namespace
