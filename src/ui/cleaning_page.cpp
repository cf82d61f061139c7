/*
 * Lays out the page for choosing colours and starting a cleaning, and keeps its buttons in step
 * with the machine. Build places the controls that CleaningLayout computes, OnEnter applies what
 * depends on the installed colours and the automatic switch, and Update derives the enable states
 * again from status channels and atomics. The selections live in parameters that share their ids
 * with the widgets, so a colour button is refreshed after Update or the tank pairing changes its
 * parameter.
 */
#include "ui/cleaning_page.h"

#include <cstdio>
#include <string>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "frameworklib/parm.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/widget.h"
#include "machine/ctrl_control.h"
#include "machine/heads_cleaning.h"
#include "print/job_engine.h"
#include "print/print_path.h"
#include "ui/plx_panel.h"
#include "ui/plx_panel_internal.h"

namespace {

constexpr int kColours = 8;
constexpr int kWasteTankStatus = 42, kFeedStatus = 67, kInkLowStatus = 163;
constexpr std::uint32_t kCoversOpenBit = 1u << 0, kFoldBit = 1u << 2;
constexpr int kHeadsReady = 3;

bool WasherModel(int m) { return (m >= 0 && m <= 6) || m == 12 || m == 13; }

int IntParm(const char* format, int colour) {
  char name[64];
  // Parameter names count colours from 1 and the code from 0: colour 2 with
  // "InkSet.Color%d.ColorIndex" reads "InkSet.Color3.ColorIndex".
  std::snprintf(name, sizeof name, format, colour + 1);
  return static_cast<int>(PanelParm(name));
}

bool Installed(int k) {
  const PlxAppCore* app = GetAppCore();
  // The range check has to come before the array access; without an app core no colour counts as
  // installed.
  return app != nullptr && k >= 0 && k < kColours && app->InkSet().installed[k] != 0;
}

bool Cleanable(int k) {
  CleanableInput in;
  in.colour = k;
  in.colours = PanelColourCount();
  in.installed = Installed(k);
  in.loading_disabled = IntParm("InkSupply.Color%d.DisableInkLoading", k) != 0;
  in.low = CTRL_GetStatus(kInkLowStatus + k) != 0;
  in.waste_full = CTRL_GetStatus(kWasteTankStatus) != 0;
  return ColourCleanable(in);
}

bool Pairing() {
  return CleaningTankPairing(ModelId.load(), static_cast<int>(PanelParm("InkSupply.NumberOftanks")));
}

}  // namespace

std::vector<StatusControl> CleaningLayout(const CleaningLayoutInput& in) {
  std::vector<StatusControl> out;
  const auto add = [&](int id, std::string name, const char* image, std::string caption, double x,
                       double y, double w, double h, int style) {
    out.push_back({id, std::move(name), image ? image : "", std::move(caption), x, y, w, h, style});
  };
  const auto colour_row = [&](int first, const char* name, double y) {
    // The limit of eight also protects the ids that follow: 131 + 7 is 138 and 139 is the
    // automatic-cleaning type, 141 + 7 is 148 and 149 is the maintenance button.
    for (int k = 0; k < in.colours && k < kColours; ++k) {
      const std::string numbered = k == 0 ? name : std::string(name) + "+" + std::to_string(k);
      add(first + k, numbered, nullptr, std::to_string(k + 1), 1.5 + 0.75 * k, y, 0.75, 0.75,
          0x2000401);
    }
  };
  colour_row(131, "ID_CLEANCOLOR1", 0.5);
  add(130, "ID_HEAD_CLEANING_SOFT", nullptr, "<Soft cleaning>", 1.5, 1.5, 2, 1.25, 0x520);
  add(129, "ID_HEAD_CLEANING", nullptr, "<Cleaning>", 3.5, 1.5, 2, 1.25, 0x520);
  add(128, "ID_HEAD_STRONG_PURGE", nullptr, "<Strong purge>", 5.5, 1.5, 2, 1.25, 0x520);
  add(40, "ID_PRINTSTART", nullptr, "<Print start>", 1.5, 3.25, 1, 1, 0x940);
  add(25, "ID_TESTDRAW", nullptr, "<Test draw>", 4.5, 3.25, 3, 1.25, 0x520);
  if (WasherModel(in.model)) {
    add(66, "ID_WASHER", nullptr, "<Washer>", 1.5, 5, 1.25, 1, 0x501);
    add(68, "ID_ANTIFOAM", nullptr, "<Anti foam>", 2.75, 5, 1.25, 1, 0x100500);
  }
  if (in.capping_type != 2)
    add(150, "ID_CAPPING_PUMPS", nullptr, "<Enable capping pumps>", 1.5, 6.15, 2.5, 0.7, 0x502);
  add(149, "ID_CARRIAGE_MAINTENANCE", nullptr, "<Move carriage|to maintenance position>", 1.5, 7,
      2.5, 1, 0x500);
  add(139, "ID_AUTOCLEANTYPE", nullptr, "", 1.5, 8, 3, 1, 0x900);
  add(1616, "ID_TEXT1", nullptr, "<every>", 4.5, 8.5, 0.75, 0.5, 0x118);
  add(140, "ID_AUTOCLEANFREQUENCY", nullptr, "", 5.25, 8, 0.75, 1, 0x900);
  add(1617, "ID_TEXT2", nullptr, "<meters>", 6, 8.5, 1, 0.5, 0xD8);
  colour_row(141, "ID_AUTOCLEANCOLOR1", 9.1);
  add(151, "ID_BACK_FROM_CLEANING", "Icon_Back", "", 0, 9, 1, 1, 0x400);
  return out;
}

bool ColourCleanable(const CleanableInput& in) {
  return in.colour >= 0 && in.colour < in.colours && in.installed && !in.loading_disabled &&
         !in.low && !in.waste_full;
}

bool CleaningTankPairing(int model, int tanks) {
  return (model == 10 || model == 11 || model == 14) && tanks == 1;
}

void UI_PAGE_Cleaning::Build(QELpage* target) {
  ClearControls();
  if (target == nullptr) target = this;
  CleaningLayoutInput in;
  in.model = ModelId.load();
  in.colours = PanelColourCount();
  in.capping_type = static_cast<int>(PanelParm("InkSupply.Cleaning.CappingType"));
  const std::vector<StatusControl> layout = CleaningLayout(in);
  // The keypad stands between the capping-pump button and the automatic cleaning.
  for (const StatusControl& c : layout) {
    // The layout leaves the keypad out, so this control marks its place in the order; without the
    // control in the layout the keypad would not be added either.
    if (c.id == ID_AUTOCLEANTYPE) PlxPanel::AddKeypad(target, 4.5, 5, 1.0, true);
    target->AddControlsCopy(1, 0, 0, c.x, c.y, c.w, c.h, c.image.empty() ? nullptr : c.image.c_str(),
                            c.style, static_cast<short>(c.id), c.name.c_str(),
                            c.caption.empty() ? nullptr : c.caption.c_str(), nullptr);
  }
}

void UI_PAGE_Cleaning::OnEnter() {
  const auto* panel = dynamic_cast<const PlxPanel*>(MainPanel());
  const bool automatic = QELparm::ById(ID_AUTOCLEANTYPE).Value() != 0;
  for (int k = 0; k < kColours; ++k) {
    const bool installed = Installed(k);
    // A selection left over from a colour that is no longer installed is dropped before the page
    // is used.
    if (!installed) QELparm::ById(ID_CLEANCOLOR1 + k).Set(0, false);
    if (panel != nullptr) {
      const char* image =
          panel->InkDropIconName(IntParm("InkSet.Color%d.ColorIndex", k), 0);
      GetWidget(ID_CLEANCOLOR1 + k)->SetImage(image, false);
      GetWidget(ID_AUTOCLEANCOLOR1 + k)->SetImage(image, false);
    }
    GetWidget(ID_AUTOCLEANCOLOR1 + k)->Enable(installed && automatic);
  }
  for (int id : {ID_AUTOCLEANFREQUENCY, 1616, 1617}) GetWidget(id)->Show(automatic);
  const int model = ModelId.load();
  GetWidget(1471)->Enable(model != 7 && model != 8 && model != 9);
}

void UI_PAGE_Cleaning::Update(bool) {
  // A running cleaning keeps the states it started with.
  if (CTRL_HeadsCleaningActive()) return;
  const std::uint32_t alarms = Ctrl().StatusWord.load();
  const bool covers_closed = (alarms & kCoversOpenBit) == 0;
  const int job = JobState.load();
  const bool ink_ready = Ctrl().InkSupplyReady.load() != 0;
  GetWidget(149)->Enable(job == kJobIdle && covers_closed);
  GetWidget(25)->Enable(job == kJobIdle && Heads().state.load() == kHeadsReady && covers_closed &&
                        CTRL_GetStatus(kFeedStatus) == 0 && PanelParm("Status.BoardsPower") != 0 &&
                        ink_ready);
  for (int k = 0; k < kColours; ++k) {
    const bool cleanable = Cleanable(k);
    GetWidget(ID_CLEANCOLOR1 + k)->Enable(cleanable);
    // A colour that stops being cleanable while selected is deselected, since its disabled button
    // would give the operator no way to undo the choice.
    if (!cleanable && QELparm::ById(ID_CLEANCOLOR1 + k).Value() != 0) {
      QELparm::ById(ID_CLEANCOLOR1 + k).Set(0, false);
      GetWidget(ID_CLEANCOLOR1 + k)->RefreshValue();
    }
  }
  // Unlike the test draw, a cleaning does not ask for an idle job: a running job leaves the three
  // buttons enabled, an aborting one disables them.
  const bool may_clean =
      (alarms & kFoldBit) == 0 && covers_closed && job != kJobAborting && ink_ready;
  for (int id : {128, 129, 130}) GetWidget(id)->Enable(may_clean);
}

bool UI_PAGE_Cleaning::OnCommand(int id, bool async) {
  if (async) return OnControl(id, async);
  if (id >= ID_CLEANCOLOR1 && id < ID_CLEANCOLOR1 + kColours) {
    // The press has toggled the colour already; its tank partner follows.
    if (Pairing()) {
      const int k = id - ID_CLEANCOLOR1;
      // Partners mirror each other across the eight colours: id 133 is k = 2, so its partner is
      // 131 + 8 - 1 - 2 = 136, which is k = 5.
      const int partner = ID_CLEANCOLOR1 + kColours - 1 - k;
      QELparm::ById(partner).Set(QELparm::ById(id).Value(), false);
      GetWidget(partner)->RefreshValue();
    }
    // Run at once so that a partner just selected is dropped again if it cannot be cleaned.
    Update(false);
    return true;
  }
  if (id == ID_AUTOCLEANTYPE) {
    if (QELparm::ById(ID_AUTOCLEANTYPE).Value() == 0) {
      // Switching the automatic cleaning off clears its colours, so switching it on again starts
      // with none selected.
      for (int k = 0; k < kColours; ++k) QELparm::ById(ID_AUTOCLEANCOLOR1 + k).Set(0, false);
    }
    // OnEnter derives the frequency field and the colour buttons from this switch, so the page is
    // shown again to apply it.
    if (QELpanel* panel = MainPanel()) panel->ShowPage(nullptr);
    return true;
  }
  if (id == ID_BACK_FROM_CLEANING) {
    // Done on the way out, when the operator has finished changing the automatic cleaning's
    // settings.
    print::UpdateAutoCleanInterval();
    if (QELpanel* panel = MainPanel()) panel->ShowPage("LocalModePage");
    return true;
  }
  return OnControl(id, async);
}
