#include "support/panel_driver.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/page.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/ui_style.h"
#include "platform/display_window.h"

namespace {

using testing_support::PanelDriver;
using testing_support::SeenPopup;

// A page whose controls open each kind of modal window and count the commands they dispatch.
class ProbePage final : public QELpage {
 public:
  static constexpr int kConfirm = 1500, kEdit = 1501, kLogin = 1502, kHeld = 1503,
                       kMomentary = 1504, kModel = 6;
  ProbePage() { Register(this, "DriverProbe"); }
  void Build(QELpage*) override {
    ClearControls();
    AddControls(1, 0, 0, 0, 0, 1, 1, nullptr, UI_BUTTON, kConfirm, "ID_CONFIRM", "Confirm",
                nullptr);
    AddControls(1, 0, 0, 1, 0, 1, 1, nullptr, UI_BUTTON, kEdit, "ID_EDIT", "Edit", nullptr);
    AddControls(1, 0, 0, 2, 0, 1, 1, nullptr, UI_BUTTON, kLogin, "ID_LOGIN", "Login", nullptr);
    AddControls(1, 0, 0, 3, 0, 1, 1, nullptr, UI_BUTTON | 0x4000000, kHeld, "ID_HELD", "Held",
                nullptr);
    AddControls(1, 0, 0, 4, 0, 1, 1, nullptr, 0x100400, kMomentary, "ID_MOMENTARY", "", nullptr);
    AddControls(1, 0, 0, 5, 0, 1, 1, nullptr, 0x8500, kModel, "ID_MODEL", "Select model",
                nullptr);
  }
  bool OnCommand(int id, bool) override {
    commands.push_back(id);
    QELpanel* panel = MainPanel();
    if (id == kConfirm) {
      const char* buttons[] = {"<No>  ", "<Yes>  ", nullptr};
      confirm_result = panel->ConfirmBox(confirm_text, buttons, nullptr);
      return true;
    }
    if (id == kEdit) {
      edit_accepted =
          panel->EditParameter("Colours", QELparm::Find("HeadsLayout.NumberOfColors"), false);
      return true;
    }
    if (id == kLogin) {
      panel->Login(true);
      return true;
    }
    return id == kHeld || id == kMomentary;
  }
  std::vector<int> commands;
  const char* confirm_text = "Go on?";
  int confirm_result = -5;
  bool edit_accepted = false;
};

ProbePage& Probe() {
  static ProbePage page;
  return page;
}

int Count(const std::vector<int>& ids, int id) {
  int n = 0;
  for (int i : ids) n += i == id;
  return n;
}

TEST(PanelDriverTest, CreatesThePanelHeadlessOnTheFakeClock) {
  PanelDriver driver({.model = 10});
  EXPECT_EQ(&driver.panel(), MainPlxPanel());
  EXPECT_FALSE(driver.panel().display()->IsX11());
  EXPECT_EQ(driver.app().CurrentLevel(), 5);
  const int before = driver.panel().PageUpdates();
  const std::int64_t start = platform::MonotonicMs();
  driver.Tick(4);
  EXPECT_EQ(platform::MonotonicMs() - start, 2000) << "the clock is the fake one";
  EXPECT_EQ(driver.panel().PageUpdates() - before, 4) << "one page update per tick";
}

TEST(PanelDriverTest, PressesThroughTheInputPathAndReadsTheWidgetTable) {
  Probe().commands.clear();
  PanelDriver driver;
  ASSERT_TRUE(driver.panel().ShowPage("DriverProbe"));
  const auto held = driver.Widget(ProbePage::kHeld);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->shown);
  EXPECT_EQ(held->left, driver.panel().x_margin() + 3 * driver.panel().cell_width());
  EXPECT_EQ(held->text, "Held");
  EXPECT_FALSE(driver.Widget(1499)) << "no such control on the page";

  // A press that needs the hold acts only after 3 s.
  driver.Hold(ProbePage::kHeld, 1000);
  EXPECT_EQ(Count(Probe().commands, ProbePage::kHeld), 0);
  driver.Hold(ProbePage::kHeld, 3100);
  EXPECT_EQ(Count(Probe().commands, ProbePage::kHeld), 1);

  // A momentary control dispatches at the press and again at the release.
  driver.Press(ProbePage::kMomentary);
  EXPECT_EQ(Count(Probe().commands, ProbePage::kMomentary), 1);
  driver.Release(ProbePage::kMomentary);
  EXPECT_EQ(Count(Probe().commands, ProbePage::kMomentary), 2);
}

TEST(PanelDriverTest, AnswersBoxesListsKeyboardsAndTheLoginByScript) {
  Probe().commands.clear();
  PanelDriver driver({.access_level = 0});
  ASSERT_TRUE(driver.panel().ShowPage("DriverProbe"));

  const struct {
    int button, want;
  } boxes[] = {{1, 1}, {0, 0}};
  for (const auto& c : boxes) {
    SCOPED_TRACE(c.button);
    driver.AnswerBox(c.button);
    driver.Tap(ProbePage::kConfirm);
    EXPECT_EQ(Probe().confirm_result, c.want);
  }
  ASSERT_EQ(driver.popups().size(), 2u);
  EXPECT_EQ(driver.popups()[0].kind, SeenPopup::Kind::Box);
  EXPECT_EQ(driver.popups()[0].text, "Go on?");
  EXPECT_EQ(driver.popups()[0].choices, (std::vector<std::string>{"<No>  ", "<Yes>  "}));

  // The model list: the option pressed is written into the bound parameter.
  QELparm& model = *QELparm::Find("Settings.Simulator.Model");
  driver.AnswerList(3);
  driver.Tap(ProbePage::kModel);
  EXPECT_EQ(model.Value(), 3);
  EXPECT_EQ(driver.popups().back().kind, SeenPopup::Kind::List);
  EXPECT_GT(driver.popups().back().choices.size(), 3u);
  driver.AnswerList(-1);
  driver.Tap(ProbePage::kModel);
  EXPECT_EQ(model.Value(), 3) << "dismissed";

  QELparm& colours = *QELparm::Find("HeadsLayout.NumberOfColors");
  driver.AnswerKeyboard("6");
  driver.Tap(ProbePage::kEdit);
  EXPECT_TRUE(Probe().edit_accepted);
  EXPECT_EQ(colours.Value(), 6);
  EXPECT_EQ(driver.popups().back().kind, SeenPopup::Kind::Keyboard);
  driver.AnswerKeyboard("4", false);
  driver.Tap(ProbePage::kEdit);
  EXPECT_FALSE(Probe().edit_accepted);
  EXPECT_EQ(colours.Value(), 6);

  // The login with the day's service password (level 3), then with a wrong one.
  const std::time_t now = static_cast<std::time_t>(driver.clock().Now().seconds);
  std::tm local{};
  localtime_r(&now, &local);
  driver.AnswerLogin(QELpanel::ServicePassword(local.tm_wday, local.tm_mday, local.tm_mon + 1,
                                               QELpanel::ServiceWord()));
  driver.Tap(ProbePage::kLogin);
  EXPECT_EQ(driver.app().CurrentLevel(), 3);
  driver.AnswerLogin("wrong");
  driver.Tap(ProbePage::kLogin);
  EXPECT_EQ(driver.app().CurrentLevel(), 0);
  EXPECT_TRUE(driver.ScriptDone());
  EXPECT_EQ(driver.Page(), "DriverProbe") << "the login shows the page again";
}

// Each answer waits for the window it names; a window it does not fit, or one its answer leaves
// open, fails at once and is closed, so no modal loop waits.
TEST(PanelDriverTest, AnswersOnlyTheirOwnWindowAndNeverLeaveAModalWaiting) {
  Probe().confirm_text = "Go on?";
  PanelDriver driver;
  ASSERT_TRUE(driver.panel().ShowPage("DriverProbe"));
  QELparm& colours = *QELparm::Find("HeadsLayout.NumberOfColors");

  // A box where a keyboard is due: closed, the answer kept for the keyboard.
  driver.AnswerKeyboard("6", true, "Colours");
  EXPECT_NONFATAL_FAILURE(driver.Tap(ProbePage::kConfirm),
                          "unscripted box \"Go on?\" [<No>  |<Yes>  ] while the next answer is "
                          "for a keyboard \"Colours\"");
  EXPECT_EQ(Probe().confirm_result, -1);
  driver.Tap(ProbePage::kEdit);
  EXPECT_TRUE(Probe().edit_accepted);
  EXPECT_EQ(colours.Value(), 6);

  // A box of another text: closed, the answer kept for its own box.
  driver.AnswerBox(1, "Stop?");
  EXPECT_NONFATAL_FAILURE(driver.Tap(ProbePage::kConfirm), "for a box \"Stop?\"");
  EXPECT_EQ(Probe().confirm_result, -1);
  Probe().confirm_text = "Stop?";
  driver.Tap(ProbePage::kConfirm);
  EXPECT_EQ(Probe().confirm_result, 1);
  Probe().confirm_text = "Go on?";

  // A value the keyboard refuses leaves it open after Enter.
  driver.AnswerKeyboard("99");
  EXPECT_NONFATAL_FAILURE(driver.Tap(ProbePage::kEdit),
                          "keyboard \"Colours\" stayed open after its answer");
  EXPECT_FALSE(Probe().edit_accepted);
  EXPECT_EQ(colours.Value(), 6);

  EXPECT_NONFATAL_FAILURE(driver.Tap(ProbePage::kConfirm), "no answer left");
  EXPECT_EQ(Probe().confirm_result, -1);
  EXPECT_TRUE(driver.ScriptDone());
}

// A clock that runs on beside the panel (a machine's loop steps it) between an answer's inputs:
// every input still reaches the window, none is taken for a press queued during a command.
TEST(PanelDriverTest, AnswersWhileAnotherThreadRunsTheClock) {
  Probe().commands.clear();
  PanelDriver driver;
  ASSERT_TRUE(driver.panel().ShowPage("DriverProbe"));
  QELparm& colours = *QELparm::Find("HeadsLayout.NumberOfColors");
  std::jthread runner([&driver](std::stop_token stop) {
    while (!stop.stop_requested()) {
      driver.clock().AdvanceMs(1);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  for (const char* typed : {"3", "5", "7"}) {
    SCOPED_TRACE(typed);
    driver.AnswerKeyboard(typed, true, "Colours");
    driver.Tap(ProbePage::kEdit);
    EXPECT_TRUE(Probe().edit_accepted);
    EXPECT_EQ(colours.Value(), typed[0] - '0');
  }
  runner.request_stop();
  runner.join();
  EXPECT_TRUE(driver.ScriptDone());
}

}  // namespace
