// The media page and the head-gap keyboard: the layout over the machine, a preset switch that
// writes the previous preset with its edits before loading the next, a damaged preset that keeps
// the previous one's values under its own name, the back button's save, adding and deleting;
// the test sheet and the head-gap keyboard's moves through machine control on stand-in drives.

#include "ui/media_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/core/media_store.h"
#include "app/core/plx_startup.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/parm.h"
#include "frameworklib/ui/keyboard.h"
#include "frameworklib/ui/widget.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/plotter.h"
#include "print/print_path.h"
#include "support/golden.h"
#include "support/panel_driver.h"
#include "ui/local_mode_page.h"

namespace {

using testing_support::PanelDriver;
using testing_support::PanelDriverOptions;

const StatusControl* Find(const std::vector<StatusControl>& layout, int id) {
  const auto it = std::find_if(layout.begin(), layout.end(),
                               [&](const StatusControl& c) { return c.id == id; });
  return it == layout.end() ? nullptr : &*it;
}

TEST(MediaPageLayoutTest, ControlsFollowTheMachine) {
  const auto with = [](auto change) {
    MediaLayoutInput in;
    change(in);
    return in;
  };
  const struct {
    const char* what;
    MediaLayoutInput in;
    std::vector<int> present, absent;
    double name_width;
  } cases[] = {
      {"model 0", with([](auto&) {}), {172, 181, 176, 174, 175, 40, 1326, 187, 188, 189, 1327, 204,
       203, 195, 205}, {178, 179, 180, 190, 207, 208, 1625, 68}, 3},
      {"model 8", with([](auto& i) { i.model = 8; }), {187, 188, 189, 190}, {204, 178}, 3},
      {"model 7", with([](auto& i) { i.model = 7; }), {189}, {190, 204}, 3},
      {"model 12 washer", with([](auto& i) { i.model = 12; }), {190, 204, 203}, {178}, 3},
      {"model 10 tension", with([](auto& i) { i.model = 10; }), {178, 190}, {204}, 2.25},
      {"model 14 with a winder type", with([](auto& i) { i.model = 14, i.winder_type = 1; }), {},
       {178}, 3},
      {"model 11 built-in winder", with([](auto& i) { i.model = 11, i.builtin_winder = 1; }), {},
       {178}, 3},
      {"UV", with([](auto& i) { i.model = 5, i.uv = true; }), {187, 189, 1616, 179, 1617, 180},
       {188, 190, 204}, 3},
      {"level 3", with([](auto& i) { i.level = 3; }), {}, {1625, 207, 208}, 3},
      {"level 4", with([](auto& i) { i.level = 4; }), {1625, 207, 208}, {}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto layout = MediaPageLayout(c.in);
    for (int id : c.present) EXPECT_NE(Find(layout, id), nullptr) << id;
    for (int id : c.absent) EXPECT_EQ(Find(layout, id), nullptr) << id;
    EXPECT_EQ(Find(layout, 172)->w, c.name_width);
  }
  // The UV alignment fields are wide; the four of the newer models step by 0.75.
  EXPECT_EQ(Find(MediaPageLayout(with([](auto& i) { i.uv = true; })), 189)->x, 4.5);
  EXPECT_EQ(Find(MediaPageLayout(with([](auto& i) { i.model = 13; })), 190)->x, 5.25);
  EXPECT_EQ(Find(MediaPageLayout(with([](auto&) {})), 189)->x, 5);

  for (int model : {0, 1, 2}) EXPECT_TRUE(HeadGapKeyboardLayout(model).empty()) << model;
  for (int model : {3, 5, 12}) {
    const auto keys = HeadGapKeyboardLayout(model);
    ASSERT_EQ(keys.size(), 3u) << model;
    EXPECT_EQ(keys[0].id, 206);
    EXPECT_EQ(keys[1].style, 0x100400) << "momentary";
  }
}

class MediaPageTest : public ::testing::Test {
 protected:
  explicit MediaPageTest(int model = 5) : d(Options(model)) {
    JobState = kJobIdle;
    MediaStore::RefreshList(&d.app(), false);
    EXPECT_EQ(MediaStore::Load(&d.app(), "Default"), 0);
  }
  static PanelDriverOptions Options(int model) {
    PanelDriverOptions o;
    o.model = model;
    return o;
  }
  // A preset file of the width and gap, made through the store.
  void MakePreset(const std::string& name, int width, float gap) {
    MediaPreset& p = CurrentMediaPreset();
    p.media_width = static_cast<std::int16_t>(width);
    p.head_height_mm = gap;
    ASSERT_EQ(MediaStore::Save(&d.app(), name), 0);
  }
  // The store's list, as the program's parameter set gets it (the driver keeps a set of its own).
  void ListPresets() {
    MediaStore::RefreshList(&d.app(), false);
    QELparm::FindExisting("Status.CurrentMediaName")->SetOptions(MediaStore::Names());
  }
  int Row(const std::string& name) {
    const auto names = MediaStore::Names();
    return static_cast<int>(std::find(names.begin(), names.end(), name) - names.begin());
  }
  std::string Current() {
    return QELparm::FindExisting("Status.CurrentMediaName")->GetText(false);
  }
  void Show() {
    ASSERT_TRUE(d.panel().ShowPage("MediaAndAlignments"));
    d.Pump();
  }
  static std::int16_t Width(const std::string& file) {
    std::int16_t w = 0;
    std::memcpy(&w, file.data(), 2);
    return w;
  }
  static float Gap(const std::string& file) {
    float g = 0;
    std::memcpy(&g, file.data() + 4, 4);
    return g;
  }
  PanelDriver d;
};

TEST_F(MediaPageTest, ASwitchWritesTheEditedPresetBeforeLoadingTheNext) {
  MakePreset("B", 1500, 3.0f);
  MakePreset("A", 1000, 2.0f);
  ListPresets();
  ASSERT_EQ(MediaStore::Load(&d.app(), "A"), 0);
  const std::string a_before = d.dir().Read("Media/A");
  Show();
  d.AnswerKeyboard("1234");
  ASSERT_TRUE(d.Tap(176));
  EXPECT_EQ(CurrentMediaPreset().media_width, 1234);
  EXPECT_EQ(d.dir().Read("Media/A"), a_before) << "an edit stays in memory";

  d.AnswerList(Row("B"));
  ASSERT_TRUE(d.Tap(172));
  EXPECT_TRUE(d.ScriptDone());
  const std::string a_after = d.dir().Read("Media/A");
  ASSERT_EQ(a_after.size(), 108u);
  EXPECT_EQ(Width(a_after), 1234);
  // Byte for byte the record with its edit: only the width and the CRC differ.
  EXPECT_EQ(a_after.substr(2, 102), a_before.substr(2, 102));
  EXPECT_EQ(CurrentMediaPreset().media_width, 1500);
  EXPECT_FLOAT_EQ(CurrentMediaPreset().head_height_mm, 3.0f);
  EXPECT_EQ(Current(), "B");
  EXPECT_EQ(d.Page(), "MediaAndAlignments");

  // Back saves B's bidirectional edit into B's file.
  d.AnswerKeyboard("7");
  ASSERT_TRUE(d.Tap(187));
  ASSERT_TRUE(d.Tap(205));
  EXPECT_EQ(d.Page(), "LocalModePage");
  const std::string b = d.dir().Read("Media/B");
  std::int16_t bidi = 0;
  std::memcpy(&bidi, b.data() + 12, 2);
  EXPECT_EQ(bidi, 7);
  EXPECT_EQ(Width(b), 1500);
}

TEST_F(MediaPageTest, ADamagedPresetKeepsThePreviousOneUnderItsName) {
  MakePreset("A", 1000, 2.0f);
  std::string damaged = d.dir().Read("Media/A");
  damaged[0] = static_cast<char>(damaged[0] ^ 0x55);  // the CRC no longer fits
  d.dir().Write("Media/Damaged", damaged);
  ListPresets();
  ASSERT_EQ(MediaStore::Load(&d.app(), "A"), 0);
  Show();
  d.AnswerKeyboard("1111");
  ASSERT_TRUE(d.Tap(176));

  d.AnswerList(Row("Damaged"));
  d.AnswerBox(0);  // error 202
  ASSERT_TRUE(d.Tap(172));
  EXPECT_TRUE(d.ScriptDone());
  EXPECT_EQ(Width(d.dir().Read("Media/A")), 1111) << "A written before the load";
  EXPECT_EQ(Current(), "A") << "the name goes back to the values' preset";
  EXPECT_EQ(CurrentMediaPreset().media_width, 1111);
  EXPECT_FLOAT_EQ(CurrentMediaPreset().head_height_mm, 10.0f);

  // The next switch writes those values to A; the damaged file stays as it was.
  d.AnswerList(Row("Default"));
  ASSERT_TRUE(d.Tap(172));
  EXPECT_TRUE(d.ScriptDone());
  EXPECT_EQ(d.dir().Read("Media/Damaged"), damaged);
  const std::string a = d.dir().Read("Media/A");
  EXPECT_EQ(Width(a), 1111);
  EXPECT_FLOAT_EQ(Gap(a), 10.0f);
  EXPECT_EQ(Current(), "Default");
}

// A listed preset whose file went away (deleted through the web) loads nothing: the name goes
// back to the preset the values belong to, and the back button writes no file under the gone name.
TEST_F(MediaPageTest, AGonePresetKeepsTheNameOfTheValues) {
  MakePreset("A", 1000, 2.0f);
  MakePreset("Gone", 1200, 2.0f);
  ListPresets();
  ASSERT_EQ(MediaStore::Load(&d.app(), "A"), 0);
  std::filesystem::remove(d.dir().path() + "/Media/Gone");
  Show();
  d.AnswerList(Row("Gone"));
  ASSERT_TRUE(d.Tap(172));
  EXPECT_TRUE(d.ScriptDone());
  EXPECT_EQ(Current(), "A");
  ASSERT_TRUE(d.Tap(205));
  EXPECT_FALSE(std::filesystem::exists(d.dir().path() + "/Media/Gone"));
  EXPECT_EQ(Width(d.dir().Read("Media/A")), 1000);
}

TEST_F(MediaPageTest, AddAndDelete) {
  Show();
  EXPECT_FALSE(d.Widget(175)->enabled) << "Default cannot be deleted";
  CurrentMediaPreset().media_width = 900;
  d.AnswerKeyboard("Silk");
  ASSERT_TRUE(d.Tap(174));
  EXPECT_TRUE(d.ScriptDone());
  EXPECT_EQ(Current(), "Silk");
  ASSERT_EQ(d.dir().Read("Media/Silk").size(), 108u);
  EXPECT_EQ(Width(d.dir().Read("Media/Silk")), 900);
  EXPECT_TRUE(d.Widget(175)->enabled);

  d.AnswerBox(1);  // Yes
  ASSERT_TRUE(d.Tap(175));
  EXPECT_TRUE(d.ScriptDone());
  EXPECT_EQ(Current(), "Default");
  EXPECT_EQ(Row("Silk"), static_cast<int>(MediaStore::Names().size()));
  EXPECT_FALSE(d.Widget(175)->enabled);

  // During a job the preset stays as it is.
  JobState = kJobPrinting;
  d.Tick();
  for (int id : {172, 174, 176, 187, 1326, 1327}) EXPECT_FALSE(d.Widget(id)->enabled) << id;
  JobState = kJobIdle;
}

// The head-gap keyboard inside the on-screen keyboard: "<Check height>" follows the typed text;
// models 0 to 2 get no extra keys.
TEST_F(MediaPageTest, TheHeadGapKeyboardChecksTheTypedText) {
  QELparm& gap = QELparm::ById(181);
  gap.SetPage("HeadGap_Keyboard");
  QELpage* page = QELpage::Find("HeadGap_Keyboard");
  ASSERT_NE(page, nullptr);
  QELkeyboard keyboard("<Head gap>", &gap, 0);
  ASSERT_EQ(page->window(), &keyboard) << "the keyboard shows the page";
  QELwidget* check = page->GetWidget(UI_PAGE_HeadGap_Keyboard::ID_HEAD_HEIGHT_CHECK);
  ASSERT_EQ(check->id, UI_PAGE_HeadGap_Keyboard::ID_HEAD_HEIGHT_CHECK);
  EXPECT_EQ(page->GetWidget(UI_PAGE_HeadGap_Keyboard::ID_LEFT)->id, UI_PAGE_HeadGap_Keyboard::ID_LEFT);
  const struct {
    const char* typed;
    bool valid;
  } cases[] = {{"3.5", true}, {"99", false}, {"0.8", true}, {"50.5", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    while (!keyboard.text().empty()) keyboard.OnChar(8);
    for (const char* k = c.typed; *k != '\0'; ++k) keyboard.OnChar(*k);
    page->Update(false);
    EXPECT_EQ(check->enabled(), c.valid);
  }
  while (!keyboard.text().empty()) keyboard.OnChar(8);
  for (char k : std::string("3.5")) keyboard.OnChar(k);
  page->Update(false);
  EXPECT_TRUE(golden::Matches("head_gap_keyboard", keyboard.compose_bitmap()));
  keyboard.OnChar(27);  // Esc: the gap keeps its value
}

// A drive whose moves end at once at their target (type 1: a distance from where it stands) and
// whose jogs start and stop at once; it keeps what it was asked, in order.
class StandInAxis final : public QELdrv {
 public:
  StandInAxis(const char* name, int unit) : QELdrv(name, unit) {
    Axis(0)->ready = 1;
    Axis(0)->ref_done = 1;
  }
  bool Move(int axis, int type, int target, int speed, int acc, int dec, int extra) override {
    QELdrv::Move(axis, type, target, speed, acc, dec, extra);
    Axis(axis)->actual_value = type == 1 ? Axis(axis)->actual_value + target : target;
    Record("move(" + std::to_string(type) + "," + std::to_string(target) + "," +
           std::to_string(speed) + ")");
    SignalDone(axis);
    return true;
  }
  void Jog(int axis, int on, int direction, int, int, int) override {
    jogging_ = on != 0;
    Record("jog(" + std::to_string(on) + "," + std::to_string(direction) + ")");
    SignalDone(axis);
  }
  bool IsBusy(int) override { return jogging_; }
  bool IsJogging(int) override { return jogging_; }
  int GetAxisState(int) override { return 0; }

  int position() { return Axis(0)->actual_value; }
  void Place(int at) { Axis(0)->actual_value = at; }
  bool jogging() const { return jogging_; }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void Forget() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }

 private:
  void Record(std::string line) {
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> sent_;
  std::atomic<bool> jogging_{false};
};

struct StandInAxes {
  StandInAxis x{"X Axis", 1}, y{"Y Axis", 2}, z{"Z Axis", 3};
  StandInAxis washer{"Washer", 4};  // its axis 0 lifts the belt washer (models 0 to 6)
};
StandInAxes* g_axes = nullptr;

bool BuildStandIns(PLOTTER& m) {
  for (QELdrv* d : {static_cast<QELdrv*>(&g_axes->x), static_cast<QELdrv*>(&g_axes->y),
                    static_cast<QELdrv*>(&g_axes->z)})
    m.AddDevice(d);
  m.XAxisDevice = &g_axes->x;
  m.YAxisDevice = &g_axes->y;
  m.ZAxisDevice = &g_axes->z;
  m.AddDevice(&g_axes->washer);
  m.WasherDevice = &g_axes->washer;
  return true;
}
void ReleaseStandIns(PLOTTER& m) {
  m.ClearDevices();
  m.XAxisDevice = m.YAxisDevice = m.ZAxisDevice = m.WasherDevice = nullptr;
}

// Model 5 (or another legacy model) with machine control running on stand-in X, Y and Z drives:
// 100 counts a millimetre, the heads capped at Z 3000 over the capping position X 100000.
class MediaPageMachineTest : public MediaPageTest {
 protected:
  explicit MediaPageMachineTest(int model = 5) : MediaPageTest(model) {
    const std::pair<const char*, double> settings[] = {
        {"Motion.CarriageHeight.EncoderResolution", 2540},
        {"Motion.Carriage.EncoderResolution", 2540},
        {"Motion.Belt.EncoderResolution", 2540},
        {"Motion.CarriageHeight.Offset", 800},
        {"Motion.Carriage.WipingPositionZ", 500},
        {"Motion.Carriage.CappingPositionZ", 3000},
        {"Motion.Carriage.CappingPosition", 100000},
        {"Motion.Carriage.PrintingPosition", 20000},
        {"Motion.Carriage.JogSpeed", 15},
        {"Motion.Carriage.MaxSpeedRange", 3333},  // 15 x 3333 / 100 = 499
        {"Motion.Belt.JogSpeed", 20},
        {"Motion.Belt.MaxSpeedRange", 1000},  // 200
    };
    for (const auto& [name, value] : settings) {
      QELparm* p = QELparm::FindExisting(name);
      EXPECT_NE(p, nullptr) << name;
      if (p != nullptr) p->Set(value, false);
    }
    CtrlSimulation = false;
    NoMotionUnit = false;
    g_axes = &axes;
    previous_ = CTRL_SetMachineBuilder(kBuilderLegacy, {BuildStandIns, ReleaseStandIns});
    EXPECT_EQ(CTRL_Control(1), 1);
    axes.z.Place(3000);
    axes.x.Place(100000);
  }
  ~MediaPageMachineTest() override {
    CTRL_Control(0);
    CTRL_ReleaseDevices();
    CTRL_SetMachineBuilder(kBuilderLegacy, previous_);
    CTRL_ClearCommandError();
    g_axes = nullptr;
  }
  StandInAxes axes;
  MachineBuilder previous_;
};

// Load moves the media 580000 counts forward at the belt's jog speed, Eject as far back.
TEST_F(MediaPageMachineTest, TheTestSheetLoadsAndEjects) {
  Show();
  ASSERT_TRUE(d.Tap(UI_PAGE_MediaAndAlignments::ID_FEEDING_SHEET_FWD));
  EXPECT_EQ(axes.y.position(), 580000);
  ASSERT_TRUE(d.Tap(UI_PAGE_MediaAndAlignments::ID_FEEDING_SHEET_BCK));
  EXPECT_EQ(axes.y.position(), 0);
  EXPECT_EQ(axes.y.Sent(), (std::vector<std::string>{"move(1,580000,200)", "move(1,-580000,200)"}));
}

// Model 5 keeps its heads where they are when the gap is typed on the local-mode page: the gap
// is logged as a number and saved, and no axis moves.
TEST_F(MediaPageMachineTest, AGapTypedOnTheLocalPageIsSavedWithoutAMove) {
  automation_test::LogCapture log;
  ASSERT_TRUE(d.panel().ShowPage("LocalModePage"));
  d.Pump();
  d.AnswerKeyboard("4.5");
  ASSERT_TRUE(d.Tap(UI_PAGE_LocalModePage::ID_HEAD_HEIGHT));
  EXPECT_TRUE(d.ScriptDone());
  EXPECT_FLOAT_EQ(Gap(d.dir().Read("Media/Default")), 4.5f);
  EXPECT_EQ(log.Count("Head height changed to '4.50'"), 1);
  EXPECT_TRUE(axes.z.Sent().empty());
}

// The belt-move-back key, held 3 s on the local-mode page, moves the media back on the worker
// by the whole millimetres of the offset: 12.7 mm gives -12 mm of counts at the belt's jog speed.
// The belt washer (model 5 has one) is lowered first, the move waiting for it.
TEST_F(MediaPageMachineTest, TheBeltMovesBackByTheWholeMillimetres) {
  QELparm::FindExisting("Motion.Belt.MoveBackButtonOffset")->Set(12.7, false);
  UnitCommands().WasherUp = 1;
  ASSERT_TRUE(d.panel().ShowPage("LocalModePage"));
  d.Pump();
  automation_test::LogCapture log;
  ASSERT_TRUE(d.Hold(UI_PAGE_LocalModePage::ID_BELT_MOVE_BACK, 3100));
  d.Pump();
  const auto lines = log.Lines();
  const auto washer = std::find(lines.begin(), lines.end(), "Washer cmd (down)");
  EXPECT_LT(washer, std::find(lines.begin(), lines.end(), "Executing CMD_Y_POSITION"))
      << ::testing::PrintToString(lines);
  EXPECT_EQ(axes.washer.Sent().size(), 1u);
  UnitCommands().WasherUp = 0;
  const auto sent = axes.y.Sent();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "move(1,-1200,200)"), sent.end())
      << ::testing::PrintToString(sent);
  EXPECT_EQ(axes.y.position(), -1200);
  QELparm::FindExisting("Motion.Belt.MoveBackButtonOffset")->Set(0, false);
}

class MediaModel1Test : public MediaPageMachineTest {
 protected:
  MediaModel1Test() : MediaPageMachineTest(1) {
    axes.x.Place(20000);  // uncapped, over the printing position
    axes.z.Place(1500);
  }
};

// On models 0 to 2 the heads follow the preset on the worker: a pick from the list on the media
// page and on the local-mode page, and a typed gap, move Z to the gap in counts plus the offset.
TEST_F(MediaModel1Test, ThePresetsGapMovesTheHeads) {
  MakePreset("B", 1500, 3.0f);
  MakePreset("A", 1000, 2.0f);
  ListPresets();
  ASSERT_EQ(MediaStore::Load(&d.app(), "A"), 0);
  Show();
  d.AnswerList(Row("B"));
  ASSERT_TRUE(d.Tap(172));
  EXPECT_TRUE(d.ScriptDone());
  EXPECT_EQ(Current(), "B");
  EXPECT_EQ(axes.z.position(), 300 + 800);

  ASSERT_TRUE(d.panel().ShowPage("LocalModePage"));
  d.Pump();
  d.AnswerList(Row("A"));
  ASSERT_TRUE(d.Tap(172));
  EXPECT_TRUE(d.ScriptDone());
  EXPECT_EQ(Current(), "A");
  EXPECT_EQ(axes.z.position(), 200 + 800);

  d.AnswerKeyboard("4.5");
  ASSERT_TRUE(d.Tap(UI_PAGE_LocalModePage::ID_HEAD_HEIGHT));
  EXPECT_TRUE(d.ScriptDone());
  EXPECT_EQ(axes.z.position(), 450 + 800);
  EXPECT_FLOAT_EQ(Gap(d.dir().Read("Media/A")), 4.5f) << "saved";
}

// On the head-gap keyboard of model 5: "<Check height>" sends Z to the typed gap in counts plus
// the offset; the left arrow on a capped carriage opens the capping (Z off the capping height),
// moves X to the printing position and jogs until released; the right arrow does nothing while
// capped.
TEST_F(MediaPageMachineTest, TheHeadGapKeyboardMovesTheHeads) {
  QELparm& gap = QELparm::ById(181);
  gap.SetPage("HeadGap_Keyboard");
  QELpage* page = QELpage::Find("HeadGap_Keyboard");
  ASSERT_NE(page, nullptr);
  QELkeyboard keyboard("<Head gap>", &gap, 0);
  const auto key = [&](int id) {
    QELwidget* w = keyboard.Key(id);
    EXPECT_NE(w, nullptr) << id;
    return w;
  };
  const auto type = [&](const char* text) {
    while (!keyboard.text().empty()) keyboard.OnChar(8);
    for (const char* k = text; *k != '\0'; ++k) keyboard.OnChar(*k);
    page->Update(false);
  };

  // Capped: the right arrow's press and release reach no drive.
  ASSERT_NE(CTRL_GetStatus(33), 0);
  key(UI_PAGE_HeadGap_Keyboard::ID_RIGHT)->Press();
  key(UI_PAGE_HeadGap_Keyboard::ID_RIGHT)->Release();
  EXPECT_TRUE(axes.x.Sent().empty());
  EXPECT_EQ(axes.z.position(), 3000);

  // Held left arrow: open the capping (Z to the wiping height + 4 mm), X to the printing
  // position, then the jog until the release stops it.
  key(UI_PAGE_HeadGap_Keyboard::ID_LEFT)->Press();
  EXPECT_EQ(axes.z.position(), 500 + 400);
  EXPECT_EQ(CTRL_GetStatus(33), 0);
  EXPECT_EQ(axes.x.position(), 20000);
  EXPECT_TRUE(axes.x.jogging());
  key(UI_PAGE_HeadGap_Keyboard::ID_LEFT)->Release();
  EXPECT_FALSE(axes.x.jogging());
  EXPECT_EQ(axes.x.Sent(), (std::vector<std::string>{"move(0,20000,499)", "jog(1,1)", "jog(0,0)"}));

  // Uncapped, the right arrow jogs the other way while held.
  axes.x.Forget();
  key(UI_PAGE_HeadGap_Keyboard::ID_RIGHT)->Press();
  EXPECT_TRUE(axes.x.jogging());
  key(UI_PAGE_HeadGap_Keyboard::ID_RIGHT)->Release();
  EXPECT_EQ(axes.x.Sent(), (std::vector<std::string>{"jog(1,0)", "jog(0,0)"}));

  // 3.5 mm typed: Z to 350 counts plus the offset 800. An invalid text moves nothing.
  type("3.5");
  key(UI_PAGE_HeadGap_Keyboard::ID_HEAD_HEIGHT_CHECK)->Press();
  key(UI_PAGE_HeadGap_Keyboard::ID_HEAD_HEIGHT_CHECK)->Release();
  EXPECT_EQ(axes.z.position(), 350 + 800);
  axes.z.Forget();
  type("99");
  key(UI_PAGE_HeadGap_Keyboard::ID_HEAD_HEIGHT_CHECK)->Press();
  key(UI_PAGE_HeadGap_Keyboard::ID_HEAD_HEIGHT_CHECK)->Release();
  EXPECT_TRUE(axes.z.Sent().empty());
  EXPECT_EQ(axes.z.position(), 350 + 800);
  keyboard.OnChar(27);  // Esc: the gap keeps its value
}

// The media page as the shipped skin draws it, with and without the UV lamps, against pictures
// kept in tests/ui/golden.
TEST(MediaPagePicturesTest, AtTheShippedSkin) {
  const struct {
    const char* name;
    int model;
    bool uv;
  } cases[] = {{"media_page", 5, false}, {"media_page_uv", 10, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UvOption = c.uv;
    PanelDriver driver({.model = c.model});
    MediaStore::RefreshList(&driver.app(), false);
    ASSERT_EQ(MediaStore::Load(&driver.app(), "Default"), 0);
    ASSERT_TRUE(driver.panel().ShowPage("MediaAndAlignments"));
    driver.Tick();
    EXPECT_TRUE(golden::Matches(c.name, driver.panel().compose_bitmap()));
    UvOption = false;
  }
}

}  // namespace
