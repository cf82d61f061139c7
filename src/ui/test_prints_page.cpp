/*
 * Lays out the menu of internal test prints and decides which of its keys can be pressed. Build
 * turns the machine model and access level into a control list, OnEnter matches the colour keys to
 * the installed inks, and Update works out the enables again from the head link, the covers and
 * the level. The dual encoder check passes through OnCommand twice: the press hands it to the
 * panel, and the asynchronous call runs it, with a running flag in the axis settings shared by
 * both.
 */
#include "ui/test_prints_page.h"

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/widget.h"
#include "machine/ctrl_axis_settings.h"
#include "machine/ctrl_supervision.h"
#include "print/head_control.h"
#include "print/print_path.h"
#include "ui/plx_panel.h"
#include "ui/plx_panel_internal.h"

namespace {

// Without an application object the level is 0, so the keys that need a higher level stay hidden
// or disabled.
int Level() { return GetApp() != nullptr ? GetApp()->CurrentLevel() : 0; }
bool CoverOpen() { return Supervision().CoversOpen != 0 || Supervision().RearProtection != 0; }

}  // namespace

// The result depends on the input alone, so the placement for a given model and level can be
// worked out without a panel.
std::vector<StatusControl> TestPrintsLayout(const TestPrintsLayoutInput& in) {
  // Some captions are wider than their key in the key font: the small font keeps them whole.
  constexpr int kSmallTestKey = 0x600400 | static_cast<int>(UI_FONT_SMALL);
  std::vector<StatusControl> out;
  const auto add = [&](int id, const char* name, const char* caption, double x, double y,
                       double w, double h, int style) {
    out.push_back({id, name, "", caption, x, y, w, h, style});
  };
  add(211, "ID_ACTIVEHEADSROWS", "Active rows", 1.5, 0, 1, 1, 0x8C0);
  add(40, "ID_PRINTSTART", "Print start", 2.75, 0, 1, 1, 0x940);
  add(1323, "ID_TESTWIDTH", "Test width", 3.75, 0, 1, 1, 0x940);
  add(1324, "ID_TESTLENGTH", "Test length", 4.75, 0, 1, 1, 0x940);
  add(1325, "ID_TESTDISABLEMEDIAFEEDING", "Disable feeding", 6, 0.25, 1.5, 0.75, 0x600402);
  static const char* const kDigits[] = {"1", "2", "3", "4", "5", "6", "7", "8"};
  // The colour keys take ids 1297 to 1304; for i = 7 the key sits at x = 1.5 + 0.75 * 7 = 6.75.
  // OnEnter finds keys and parameters by the same 1297 + i, so both loops must change together.
  for (int i = 0; i < 8; ++i) {
    const std::string name = i == 0 ? "ID_TESTCOLOR1" : "ID_TESTCOLOR1+" + std::to_string(i);
    add(1297 + i, name.c_str(), kDigits[i], 1.5 + 0.75 * i, 1.5, 0.75, 0.75, 0x2000501);
  }
  add(1321, "ID_FULLDENSITY_PRINTMODE", "Print mode", 1.5, 2.5, 3.5, 1, 0x8C0);
  add(1322, "ID_FULLDENSITY_PRINTDIR", "Direction", 5, 2.5, 1.5, 1, 0x8C0);
  add(1314, "ID_TESTDOTSIZE", "Dot size", 6.5, 2.5, 1, 1, 0x900);
  add(1319, "ID_FULLDENSITY", "Full density", 6, 4, 1.5, 0.75, 0x400);
  add(1315, "ID_TESTDRAW_ALL_LEVELS", "All levels test draw", 6, 4.75, 1.5, 0.75, 0x400);
  add(25, "ID_TESTDRAW", "Test draw", 6, 5.5, 1.5, 0.75, 0x400);
  add(439, "ID_X_ALIGNMENT_TEST_FINE", "X Fine forward", 1.5, 4, 1.5, 0.75, 0x600400);
  add(440, "ID_X_ALIGNMENT_TEST_FINE_REV", "X Fine reverse", 3, 4, 1.5, 0.75, 0x600400);
  add(445, "ID_SLANT_REL_BLACK", "Slant rel. black", 1.5, 4.75, 1.5, 0.75, 0x600400);
  add(1316, "ID_LONGBIDIRTEST", "Long bidir alignment", 3, 4.75, 1.5, 0.75, kSmallTestKey);
  add(1317, "ID_PLANAR_TEST", "Planar check test", 1.5, 5.5, 1.5, 0.75, 0x600400);
  add(1318, "ID_ADVANCE_BIDIR_TEST", "Advance bidir test", 3, 5.5, 1.5, 0.75, 0x600400);
  add(438, "ID_X_ALIGNMENT_CHECK", "Carriage bar Check", 1.5, 6.25, 1.5, 0.75, kSmallTestKey);
  add(1320, "ID_VERTICAL_LINES", "Vertical Lines", 3, 6.25, 1.5, 0.75, 0x600400);
  add(441, "ID_X_SW_ENC_CHECK", "X encoder check", 1.5, 7, 1.5, 0.75, 0x600400);
  if (in.model == 12 || in.model == 13)
    add(442, "ID_X_DUAL_ENC_CHECK", "Dual X encoder check", 3, 7, 1.5, 0.75,
        0x600404 | static_cast<int>(UI_FONT_SMALL));
  add(1332, "ID_TEST_BITMAP", "Bitmap", 1.5, 8.2, 1.5, 0.8, 0x600400);
  add(1329, "ID_FEEDING_STEP_TEST", "Feeding step test", 1.5, 9.2, 1.5, 0.8, 0x600400);
  add(1330, "ID_FEEDING_STEP_ADVANCE", "Step (mm)", 3, 9, 1, 1, 0x600940);
  add(197, "ID_FEEDING_COMP_TEST", "Feeding cross", 4.5, 9.2, 1.5, 0.8, 0x510);
  if (in.level > 3) add(455, "ID_TEST_WF_SPEED", "WF", 4.5, 4, 0.5, 0.75, 0x600400);
  return out;
}

TestPrintEnables TestPrintsEnabling(int link_state, bool cover_open, int level) {
  TestPrintEnables e;
  // The two link conditions differ: with the covers closed, state 0 gives full_density but not
  // tests, state 2 gives neither and state 3 gives both.
  e.tests = link_state == 3 && !cover_open;
  e.full_density = link_state != 2 && !cover_open;
  e.level5_draws = level >= 5 && !cover_open;
  return e;
}

void UI_PAGE_AdvancedTests::Build(QELpage* target) {
  ClearControls();
  if (target == nullptr) target = this;
  target->IncludePage("MenuParms", 1296);
  AddLayout(target, TestPrintsLayout({ModelId.load(), Level()}));
  PlxPanel::AddKeypad(target, 5.5, 6.75, 0.75, true);
}

void UI_PAGE_AdvancedTests::OnEnter() {
  const PlxAppCore* app = GetAppCore();
  const InkSetState inks = app != nullptr ? app->InkSet() : InkSetState{};
  const PlxPanel* panel = MainPlxPanel();
  for (int i = 0; i < 8; ++i) {
    const bool installed = inks.installed[static_cast<std::size_t>(i)] != 0;
    QELparm& flag = QELparm::ById(1297 + i);
    // An absent ink gets its colour flag cleared, because its disabled key could no longer switch
    // it off. ById returns a reference and cannot answer null, so the id is compared before
    // writing.
    if (!installed && flag.Id() == 1297 + i && flag.Value() != 0) flag.Set(0.0, false);
    QELwidget* button = GetWidget(1297 + i);
    button->Enable(installed);
    if (panel != nullptr)
      button->SetImage(panel->InkDropIconName(inks.colour_indices[static_cast<std::size_t>(i)], 0), false);
  }
  // The layout holds this key at each level; it is hidden below level 5, decided on entry and not
  // in Update.
  GetWidget(1332)->Show(Level() > 4);
}

void UI_PAGE_AdvancedTests::Update(bool) {
  const TestPrintEnables e = TestPrintsEnabling(Heads().state.load(), CoverOpen(), Level());
  for (int id : kTestPrintButtons) GetWidget(id)->Enable(e.tests);
  GetWidget(1319)->Enable(e.full_density);
  // Must come after the loop, which also covers 1315 and 25 and disables them while the link is
  // not ready. With link state 0, closed covers and level 5, they are disabled there and enabled
  // again here.
  if (e.level5_draws) {
    GetWidget(1315)->Enable(true);
    GetWidget(25)->Enable(true);
  }
}

bool UI_PAGE_AdvancedTests::OnCommand(int id, bool async) {
  switch (id) {
    case ID_FEEDING_CROSS:
      if (async) return false;
      PanelTestDrawControl(ID_FEEDING_CROSS);
      return true;
    case ID_DUAL_X_CHECK: {
      AxisSettingsRecord& s = AxisSettings();
      if (async) {
        CTRL_CheckDualXEncoders();
        // Ended or stopped: the next press starts a new check.
        s.DualEncoderCheckRunning = 0;
        return true;
      }
      // A press during a running check clears the flag to stop it instead of starting a second
      // one.
      if (s.DualEncoderCheckRunning != 0) {
        s.DualEncoderCheckRunning = 0;
      } else if (QELpanel* panel = MainPanel()) {
        panel->ExecuteAsync(id, false);
      }
      return true;
    }
    case ID_PRINT_MODE:
      if (async) return false;
      InitPrintModes();
      if (QELpanel* panel = MainPanel()) panel->ShowPage(nullptr);
      return true;
    default:
      return QELpage::OnCommand(id, async);
  }
}
