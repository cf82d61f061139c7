// "Exit" of the diagnostics page through the running printer program in its simulator
// configuration, as a technician ends it towards the shell: the page reached from the start-up
// page's maintenance key on the remote panel, the key held at the technician's level, and the
// program's own end with exit code 0.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "rpanel_client/rpanel_client.h"
#include "support/panel_cells.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "web/running_printer.h"

namespace {

using testing_support::CellCentre;
using testing_support::PanelPoint;
using testing_support::WaitUntil;

TEST(DiagnosticsExitProgramTest, HeldExitEndsTheProgramWithCodeZero) {
  testing_support::TempWorkDir dir;
  web_test::CopyDefaultSkin();
  web_test::RunningPrinter printer;
  // Headless: the remote panel shows the window.
  ASSERT_NO_FATAL_FAILURE(printer.Start({"-simulator", "-window"}, {"DISPLAY="}));
  // The technician's level from the web's access page, so that "Exit" asks no password.
  const auto login = web_test::CurlEach(printer.web_port(), {{"/access_authenticate?level=2", 2}});
  ASSERT_EQ(login.size(), 1u);
  ASSERT_EQ(login[0].status, 200);

  rpanel::Client panel;
  ASSERT_TRUE(WaitUntil(
      [&] {
        return (panel.Connect(static_cast<std::uint16_t>(printer.panel_port()), 1000) &&
                WaitUntil([&] { return panel.pictures() > 0; }, 30'000)) ||
               printer.Ended();
      },
      120'000));
  ASSERT_FALSE(printer.Ended());
  // The start-up page's green "Initialize" key tells it is shown.
  const auto startup_shown = [&] {
    const testing_support::PanelRgb c =
        testing_support::PicturePixel(panel.Picture(), panel.width(), 150, 320);
    return c.g > c.r + 80 && c.g > c.b + 80;
  };
  ASSERT_TRUE(WaitUntil([&] { return startup_shown() || printer.Ended(); }, 120'000));

  // Its maintenance key opens the diagnostics page (pressed again while a page still builds).
  const PanelPoint maintenance = CellCentre(6, 1, 1, 1);
  bool left = false;
  for (int i = 0; i < 10 && !left && !printer.Ended(); ++i) {
    ASSERT_TRUE(panel.Press(maintenance.x, maintenance.y) &&
                panel.Release(maintenance.x, maintenance.y));
    left = WaitUntil([&] { return !startup_shown() || printer.Ended(); }, 10'000);
  }
  ASSERT_TRUE(left);

  // "Exit" held: it acts after 3 s, and the program ends by itself.
  const PanelPoint exit_key = CellCentre(7.25, 9.25, 0.75, 0.75);
  std::optional<int> code;
  for (int i = 0; i < 5 && !code.has_value(); ++i) {
    ASSERT_TRUE(panel.Press(exit_key.x, exit_key.y));
    code = printer.WaitEnd(15'000 * testing_support::kWaitScale);
    if (!code.has_value()) {
      ASSERT_TRUE(panel.Release(exit_key.x, exit_key.y));
    }
  }
  panel.Close();
  ASSERT_TRUE(code.has_value()) << "the program did not end";
  EXPECT_EQ(*code, 0);
}

}  // namespace
