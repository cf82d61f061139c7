// The value keyboards hosted by the on-screen keyboard: "Current position" copies the live
// position into the edited value only, the X arrows follow the capping rule, Z jogs and steps a
// tenth of a millimetre in counts, and the wiper's home, step and jog, its step wait bounded.

#include "ui/value_keyboards.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/parm.h"
#include "frameworklib/ui/keyboard.h"
#include "frameworklib/ui/widget.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/plotter.h"
#include "support/panel_driver.h"
#include "ui/service_stand_ins.h"
#include "support/wait_until.h"

namespace {

using testing_support::PanelDriver;
using testing_support::PanelDriverOptions;

using testing_support::ServiceRecorder;
using testing_support::WiperStandIn;

// Each test runs on its own panel driver, with the service machine replaced by a recorder. A
// command the keyboard page issues ends up as text in sent, and refuse lists the commands the
// recorder turns down.
class ValueKeyboardTest : public ::testing::Test {
 protected:
  explicit ValueKeyboardTest(int model = 12) : d(Options(model)) {
    SetServiceMachine(&recorder);
  }
  // The inputs, channel words, wiper position and device pointer live outside the fixture, so a
  // value left here would leak into the next test. A test's local WiperStandIn is already
  // destroyed when this runs, which is why the pointer to it has to be dropped. The recorder is
  // detached before it is destroyed as a member.
  ~ValueKeyboardTest() override {
    SetServiceMachine(nullptr);
    Plotter().FoldAbortInput.SetRaw(0);
    Plotter().FoldPauseInput.SetRaw(0);
    for (int channel : {10, 19, 88}) IoStore(*CTRL_ChannelWord(channel), 0);
    Units().WiperPosition = 0;
    Plotter().WiperDevice = nullptr;
  }
  static PanelDriverOptions Options(int model) {
    PanelDriverOptions o;
    o.model = model;
    return o;
  }
  QELparm& Parm(const char* name) {
    QELparm* p = QELparm::FindExisting(name);
    EXPECT_NE(p, nullptr) << name;
    return *p;
  }
  // The keyboard editing the parameter with the page attached as its editor.
  std::unique_ptr<QELkeyboard> Open(const char* parm, const char* page) {
    // The page is attached before the keyboard is built, because the keyboard is given only the
    // parameter and finds its extra keys through it.
    Parm(parm).SetPage(page);
    EXPECT_EQ(Parm(parm).Page(), QELpage::Find(page));
    return std::make_unique<QELkeyboard>(parm, &Parm(parm), 0);
  }
  // Sends both edges of a key, so a jog key yields its start and its stop. The fatal assertion
  // leaves only this helper, and the calling test carries on.
  static void Tap(QELkeyboard& kb, int id) {
    QELwidget* w = kb.Key(id);
    ASSERT_NE(w, nullptr) << id;
    w->Press();
    w->Release();
  }
  PanelDriver d;
  ServiceRecorder recorder;
  // Shorthands bound to the recorder's own vectors; recorder has to stay declared above them so
  // that it exists when they are bound.
  std::vector<std::string>& sent = recorder.sent;
  std::vector<int>& refuse = recorder.refuse;
};

TEST_F(ValueKeyboardTest, CurrentPositionChangesOnlyTheEditedValue) {
  // Pairs each page with the place its live reading comes from. The lambdas capture nothing, so
  // they convert to plain function pointers.
  const struct {
    const char* page;
    void (*set)(int);
  } cases[] = {
      {"FoldSensor_Abort_Keyboard", [](int v) { Plotter().FoldAbortInput.SetRaw(static_cast<std::int16_t>(v)); }},
      {"FoldSensor_Pause_Keyboard", [](int v) { Plotter().FoldPauseInput.SetRaw(static_cast<std::int16_t>(v)); }},
      {"S_Encoder_Keyboard", [](int v) { IoStore(*CTRL_ChannelWord(88), v); }},
      {"X_Encoder_Keyboard", [](int v) { IoStore(*CTRL_ChannelWord(19), v); }},
      {"Z_Encoder_Keyboard", [](int v) { IoStore(*CTRL_ChannelWord(10), v); }},
      {"Wiper_Encoder_Keyboard", [](int v) { Units().WiperPosition = v; }},
  };
  const char* parm = "Motion.Carriage.PrintingPosition";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    // 500 differs from both readings used below, 123 and 200, so a restored value cannot be
    // mistaken for a copied one.
    Parm(parm).Set(500, false);
    c.set(123);
    {
      auto kb = Open(parm, c.page);
      ASSERT_NE(kb->Key(PlxValueKeyboard::ID_CURRENT_VALUE), nullptr);
      EXPECT_EQ(kb->Key(PlxValueKeyboard::ID_CURRENT_VALUE)->caption(), "  Current position: 123");
      // The page follows the live reading on the keyboard's 500-ms refresh.
      c.set(200);
      QELpage::Find(c.page)->Update(true);
      EXPECT_EQ(kb->Key(PlxValueKeyboard::ID_CURRENT_VALUE)->caption(), "  Current position: 200");
      Tap(*kb, PlxValueKeyboard::ID_CURRENT_VALUE);
      // The copy reaches the parameter at once, before Enter: it goes from 500 to 200 here, and
      // Esc has to bring 500 back. The inner scope closes this keyboard before the second one
      // opens on the same parameter.
      EXPECT_EQ(Parm(parm).Value(), 200) << "the keyboard's value";
      EXPECT_EQ(kb->shown_value(), "200");
      Tap(*kb, QELkeyboard::kEsc);
    }
    EXPECT_EQ(Parm(parm).Value(), 500) << "cancelled: the parameter as it was";
    auto kb = Open(parm, c.page);
    Tap(*kb, PlxValueKeyboard::ID_CURRENT_VALUE);
    Tap(*kb, QELkeyboard::kEnter);
    EXPECT_EQ(Parm(parm).Value(), 200) << "accepted";
  }
  // Copying a position is an edit only, so no machine command may have gone out for any page.
  EXPECT_TRUE(sent.empty());
}

TEST_F(ValueKeyboardTest, XArrowsFollowTheCappingRule) {
  // These three values shape the expected move: the target is -2000, and the speed 499.95 is cut
  // to 499 rather than rounded to 500.
  Parm("Motion.Carriage.PrintingPosition").Set(-2000, false);
  Parm("Motion.Carriage.JogSpeed").Set(15, false);
  Parm("Motion.Carriage.MaxSpeedRange").Set(3333, false);  // 15 x 3333 / 100 = 499.95
  const struct {
    const char* what;
    bool capped;
    int id;
    // A refused command still shows in sent, since it was issued, but the steps that depend on it
    // do not follow. The stop on release is sent in every case, even when no jog was started.
    std::vector<int> refused;
    std::vector<std::string> expected;
  } cases[] = {
      {"left, away from the capping", false, 1473, {},
       {"CMD_X_JOG+wait(1,1,0,0,0,0)", "CMD_X_JOG+wait(0,0,0,0,0,0)"}},
      {"left, capped", true, 1473, {},
       {"CMD_SET_CAPPING+wait(0,0,0,0,0,0)", "CMD_X_POSITION+wait(-2000,0,499,0,0,0)",
        "CMD_X_JOG+wait(1,1,0,0,0,0)", "CMD_X_JOG+wait(0,0,0,0,0,0)"}},
      {"left, capping refused", true, 1473, {CMD_SET_CAPPING},
       {"CMD_SET_CAPPING+wait(0,0,0,0,0,0)", "CMD_X_JOG+wait(0,0,0,0,0,0)"}},
      {"left, move refused", true, 1473, {CMD_X_POSITION},
       {"CMD_SET_CAPPING+wait(0,0,0,0,0,0)", "CMD_X_POSITION+wait(-2000,0,499,0,0,0)",
        "CMD_X_JOG+wait(0,0,0,0,0,0)"}},
      {"right, away from the capping", false, 1474, {},
       {"CMD_X_JOG+wait(1,0,0,0,0,0)", "CMD_X_JOG+wait(0,0,0,0,0,0)"}},
      {"right, capped: only the release's stop", true, 1474, {}, {"CMD_X_JOG+wait(0,0,0,0,0,0)"}},
  };
  auto kb = Open("Motion.Carriage.PrintingPosition", "X_Encoder_Keyboard");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One keyboard serves all cases, so the record and the refusals are replaced before each tap.
    sent.clear();
    refuse = c.refused;
    // Without a Z drive the heads read 0: at the capping height, or well away from it.
    Parm("Motion.Carriage.CappingPositionZ").Set(c.capped ? 0 : 100000, false);
    Tap(*kb, c.id);
    EXPECT_EQ(sent, c.expected);
  }
}

TEST_F(ValueKeyboardTest, ZJogsAndStepsATenthOfAMillimetre) {
  // 12700 / 254 = 50 counts, so from the position 1000 set below the two step keys must aim at
  // 1050 and 950.
  Parm("Motion.CarriageHeight.EncoderResolution").Set(12700, false);  // 50 counts per 0.1 mm
  IoStore(*CTRL_ChannelWord(10), 1000);
  auto kb = Open("Motion.Carriage.PrintingPosition", "Z_Encoder_Keyboard");
  // Four taps give six commands: 183 and 184 each send a start on press and a stop on release,
  // while 185 and 186 each send a single move.
  for (int id : {183, 184, 185, 186}) Tap(*kb, id);
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "CMD_Z_JOG+wait(1,0,0,0,0,0)", "CMD_Z_JOG+wait(0,0,0,0,0,0)",
                      "CMD_Z_JOG+wait(1,1,0,0,0,0)", "CMD_Z_JOG+wait(0,0,0,0,0,0)",
                      "CMD_Z_POSITION+wait(1050,0,1,0,0,0)", "CMD_Z_POSITION+wait(950,0,1,0,0,0)"}));
}

TEST_F(ValueKeyboardTest, WiperHomeStepAndJog) {
  auto kb = Open("Motion.Wiper.DownPos", "Wiper_Encoder_Keyboard");
  Tap(*kb, 1027);  // no wiper drive: nothing
  WiperStandIn wiper;
  Plotter().WiperDevice = &wiper;
  Units().WiperPosition = 5000;
  Tap(*kb, 1409);
  Tap(*kb, 1027);
  Tap(*kb, 1029);
  // The step goes straight to the drive, so it appears in targets and not in sent. The target is
  // 5000 - 1114 = 3886, taken from the live wiper position.
  EXPECT_EQ(wiper.targets, (std::vector<int>{5000 - 1114}));
  EXPECT_EQ(wiper.aborts, 0);
  EXPECT_EQ(sent, (std::vector<std::string>{"CMD_WIPER_HOME+wait(0,0,0,0,0,0)",
                                            "CMD_WIPER_JOG(1,0,0,0,0,0)",
                                            "CMD_WIPER_JOG(0,0,0,0,0,0)"}));
}

// A wiper step whose drive never reports done ends after 30 s on the clock: the axis stopped and
// the wait logged, the keyboard usable again.
TEST_F(ValueKeyboardTest, AWiperStepThatNeverEndsIsStoppedAfterThirtySeconds) {
  automation_test::LogCapture log;
  auto kb = Open("Motion.Wiper.DownPos", "Wiper_Encoder_Keyboard");
  WiperStandIn wiper;
  wiper.stuck = true;
  Plotter().WiperDevice = &wiper;
  const std::int64_t start = platform::MonotonicMs();
  std::atomic<bool> done{false};
  // The tap below blocks this thread until the step wait ends, so a second thread has to move the
  // clock. At 1000 ms per 2 ms of real sleep, the 30 s limit passes after about 30 rounds.
  std::thread clock([&] {
    while (!done.load()) {
      d.clock().AdvanceMs(1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  Tap(*kb, 1027);
  // The thread uses done and d by reference and must be joined before they go away; destroying a
  // std::thread that is still joinable ends the program.
  done = true;
  clock.join();
  // Only a lower bound is checked, because the clock moves in whole seconds and may run on until
  // the thread sees done.
  EXPECT_GE(platform::MonotonicMs() - start, kAxisWaitLimitMs);
  EXPECT_EQ(wiper.aborts, 1);
  EXPECT_EQ(log.Count("Wiper step did not end within 30 s"), 1);
}

}  // namespace
