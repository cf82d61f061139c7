// The firmware page's drive actions end the running printer program with the exit codes the
// embedded-PC shell acts on: an update package staged on the drive gives 1 (install it), a
// restored parameter backup gives 3 (start again). The program runs in its simulator
// configuration; its panel is pressed through the remote panel.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "rpanel_client/rpanel_client.h"
#include "support/panel_cells.h"
#include "support/port_shift.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using testing_support::WaitUntil;

struct KillOnExit {
  platform::Process& process;
  ~KillOnExit() { process.Kill(); }
};

// The layout's cell (x, y) centre: cells of 99 x 59 pixels from (4, 5).
constexpr int CellX(double x) { return 4 + static_cast<int>(99 * x); }
constexpr int CellY(double y) { return 5 + static_cast<int>(59 * y); }

using Rgb = testing_support::PanelRgb;
Rgb PixelAt(const rpanel::Client& panel, int x, int y) {
  return testing_support::PicturePixel(panel.Picture(), panel.width(), x, y);
}
bool Light(Rgb c) { return c.r > 180 && c.g > 180 && c.b > 180; }
bool Dark(Rgb c) { return c.r < 100 && c.g < 100 && c.b < 100; }
bool Green(Rgb c) { return c.g > c.r + 50 && c.g > c.b + 50; }

// What the panel shows, told by a few places of the 800 x 600 layout.
bool StartupPageShown(const rpanel::Client& p) { return Green(PixelAt(p, 150, 320)); }
bool LocalModePageShown(const rpanel::Client& p) {
  return !StartupPageShown(p) && Light(PixelAt(p, 400, 166)) && Dark(PixelAt(p, 340, 47));
}
// The firmware page's buttons, lit once the page has found the drive.
bool UpgradeShown(const rpanel::Client& p) { return Light(PixelAt(p, CellX(7), CellY(0.2))); }
bool BackupShown(const rpanel::Client& p) { return Light(PixelAt(p, CellX(7), CellY(9.2))); }
bool RestoreShown(const rpanel::Client& p) { return Light(PixelAt(p, CellX(7), CellY(8.2))); }
// An option list greys the page under it, the information menu's keys too.
bool BoxShown(const rpanel::Client& p);
bool ListShown(const rpanel::Client& p) {
  return !Light(PixelAt(p, 30, CellY(2.5))) && !BoxShown(p);
}
// A message box's light ground (warm for a question, cool for a note) over the whole layout.
bool BoxShown(const rpanel::Client& p) {
  const Rgb c = PixelAt(p, 400, 30);
  return c.r > 200 && c.g > 200;
}

// The buttons of a message box on the 800 x 600 layout: "Yes" of a question, the one "Ok".
constexpr int kYesX = 478, kOkX = 651, kBoxButtonsY = 511;

void Click(rpanel::Client& panel, int x, int y) {
  ASSERT_TRUE(panel.Press(x, y));
  ASSERT_TRUE(panel.Release(x, y));
}

class FirmwareExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories("Skins");
    std::filesystem::copy(std::string(PLX_SOURCE_DIR) + "/data/Skins/Default", "Skins/Default",
                          std::filesystem::copy_options::recursive);
    // The information key opens the firmware page straight away.
    dir_.Write("Settings.par", "Settings.DisablePrintjobList=1\r\n");
    std::filesystem::create_directories(platform::NativePath("d:"));
  }
  // Starts the program and brings its panel to the firmware page, the drive found.
  void StartOnTheFirmwarePage() {
    const int shift = testing_support::FreePortShift();
    ASSERT_NE(shift, 0);
    ASSERT_TRUE(app_.Start(
        testing_support::WithPortShift(shift, {PLEXAFW64_PROGRAM, "-simulator", "-window"}), true));
    ASSERT_TRUE(WaitUntil(
        [&] { return panel_.Connect(static_cast<std::uint16_t>(9201 + shift), 1000) || Ended(); },
        120'000));
    ASSERT_FALSE(Ended());
    ASSERT_TRUE(WaitUntil([&] { return StartupPageShown(panel_) || Ended(); }, 120'000));
    ASSERT_FALSE(Ended());
    // A press while the start-up page is still rebuilt is lost: pressed again while its key
    // still shows.
    bool local_shown = false;
    for (int i = 0; i < 10 && !local_shown && !Ended(); ++i) {
      if (StartupPageShown(panel_)) Click(panel_, 200, 355);
      local_shown = WaitUntil([&] { return LocalModePageShown(panel_) || Ended(); }, 10'000) &&
                    !Ended();
    }
    ASSERT_TRUE(local_shown || WaitUntil([&] { return LocalModePageShown(panel_); }, 60'000));
    // The information key, pressed again until the page shows (the mode page may still be
    // settling when the first press comes).
    bool shown = false;
    for (int i = 0; i < 20 && !shown; ++i) {
      Click(panel_, CellX(0.5), CellY(4));
      shown = WaitUntil([&] { return BackupShown(panel_); }, 3'000);
    }
    ASSERT_TRUE(shown);
  }
  // Presses the drive button of a grid row, waits for its option list, then takes the list's
  // first row: rows of 35 pixels under a 25-pixel title, from the button's top. The panel drops
  // a press that comes while a background command runs (start-up's, on a loaded machine): with
  // no list after a while the button is pressed again. A list that opened late meanwhile takes
  // that press on its first row, which asks the question at once.
  void PickFirst(double row) {
    bool answered = false;
    for (int i = 0; i < 6 && !answered; ++i) {
      Click(panel_, CellX(7), CellY(row + 0.5));
      answered = WaitUntil([&] { return ListShown(panel_) || BoxShown(panel_); }, 10'000);
    }
    ASSERT_TRUE(answered);
    if (!BoxShown(panel_)) Click(panel_, CellX(7), CellY(row) + 25 + 17);
  }
  std::optional<int> ExitCode() {
    std::optional<int> code;
    WaitUntil([&] { return (code = app_.Wait(0)).has_value(); }, 120'000);
    return code;
  }
  bool Ended() { return app_.Wait(0).has_value(); }

  testing_support::TempWorkDir dir_;
  platform::Process app_;
  KillOnExit end_{app_};
  rpanel::Client panel_;
};

// "Upgrade firmware": the package staged for the shell, the program ending with 1.
TEST_F(FirmwareExitTest, AStagedUpdateEndsTheProgramWithOne) {
  std::ofstream(platform::NativePath("d:/Zav VZK 9.9.exe"), std::ios::binary)
      << std::string(20000, 'u');
  StartOnTheFirmwarePage();
  ASSERT_TRUE(WaitUntil([&] { return UpgradeShown(panel_); }, 10'000));
  PickFirst(0);
  ASSERT_TRUE(WaitUntil([&] { return BoxShown(panel_); }, 30'000));
  Click(panel_, kYesX, kBoxButtonsY);
  EXPECT_EQ(ExitCode(), 1);
  EXPECT_EQ(platform::ReadFile("C:\\Updates\\fw_update.pkg"), std::string(20000, 'u'));
}

// "Backup parameters" writes the drive's backup; "Restore parameters" from it puts the files
// back and ends the program with 3, for the shell to start it again.
TEST_F(FirmwareExitTest, ARestoredBackupEndsTheProgramWithThree) {
  std::string reasons(1600, '\0');
  reasons[0] = 7;
  reasons.replace(2, 12, "Media change");
  dir_.Write("events2.dat", reasons);
  StartOnTheFirmwarePage();
  Click(panel_, CellX(7), CellY(9.5));
  ASSERT_TRUE(WaitUntil([&] { return BoxShown(panel_); }, 30'000));
  const auto backups = platform::ListDirectory("d:/*.vzbk");
  ASSERT_EQ(backups.size(), 1u);
  dir_.Write("events2.dat", std::string(1600, '\0'));
  Click(panel_, kOkX, kBoxButtonsY);
  ASSERT_TRUE(WaitUntil([&] { return !BoxShown(panel_) && RestoreShown(panel_); }, 30'000));
  PickFirst(8);
  ASSERT_TRUE(WaitUntil([&] { return BoxShown(panel_); }, 30'000));
  Click(panel_, kYesX, kBoxButtonsY);
  EXPECT_EQ(ExitCode(), 3);
  EXPECT_EQ(platform::ReadFile("events2.dat"), reasons);
}

}  // namespace
