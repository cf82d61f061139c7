/*
 * Drives the page shown until the machine is operational. Build lays out the controls from the
 * machine state and the safety flags of that moment and sets up the watches on those flags. Update
 * then hands over to another page, asks for a rebuild when a watched flag or the state has
 * changed, or refreshes the status line, the controller's list and the head map in place. The
 * controller's version and the test-mode count are process-wide atomics, so they outlive a
 * rebuild. The controller is reached only through short holds, because a restart requested here
 * releases it.
 */
#include "ui/startup_page.h"

#include <array>
#include <cstdlib>
#include <string_view>

#include "app/core/plx_panel_flags.h"
#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/popups.h"
#include "frameworklib/ui/ui_style.h"
#include "frameworklib/ui/widget.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_init.h"
#include "machine/ctrl_supervision.h"
#include "machine/ctrl_units.h"
#include "machine/plotter.h"
#include "machine/safety_controller.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "print/head_control.h"
#include "print/zavhc_link.h"
#include "ui/plx_panel.h"
#include "ui/plx_panel_internal.h"

namespace {

constexpr int kMachineInitRequired = 1;
constexpr int kMachineInitialising = 2;
constexpr int kMachineOperational = 3;
constexpr int kFoldDetectedStatus = 83;
constexpr int kEmergencyStatus = 1;
constexpr int kPmuUpdateShowingInkSupply = 4;
// Spans the 24 status lines, 1616 to 1639, and the two safety bus texts, 1645 and 1646.
constexpr int kFirstYellowText = 1616, kLastYellowText = 1647;
// In a unit's status byte bit 0 reports an emergency, bits 1 to 4 its cause and bit 6 a unit that
// is not ready.
constexpr std::uint8_t kUnitEmergencyBit = 1u << 0;
constexpr std::uint8_t kUnitNotReadyBit = 1u << 6;
// The controller's status list holds at most this many entries.
constexpr std::size_t kStatusListRoom = 127;
constexpr std::size_t kStatusTextRoom = 16384;
// The style words of the layout.
constexpr int kHeldLevel4 = 0xC800000;     // held 3 s either way, access level 4
constexpr int kTeachStyle = 0xC808018;     // the same, alternate skin, medium font
constexpr int kSimulatorButton = 0x8500;   // alternate skin, centred button
constexpr int kUnitsText = 0x8000C0;       // left aligned
constexpr int kStatusFont = 0x30;          // UI_FONT_BOOT

std::atomic<UI_PAGE_StartupPage::HeadMapDrawer> g_head_map{nullptr};
std::atomic<int> g_plc_version{-1};
std::atomic<int> g_pmu_updates{0};

bool Emergency() { return CTRL_GetStatus(kEmergencyStatus) != 0; }
bool ControlStarted() { return Plotter().StatusLine.MachineReadyFlag != 0; }
bool ControlBusy() { return Plotter().StatusLine.MachineBusyFlag != 0; }
bool CoversOpenHalt() { return Supervision().CoversOpen != 0; }
bool PressureRollCoverHalt() { return Supervision().RearProtection != 0; }
bool ExternalUnitNotReady() { return Units().ExternalUnitFailure != 0; }
bool Operational() { return SafetyController().Operational != 0; }
bool FlexiLineStatus() { return SafetyController().FlexiLineStatus != 0; }
bool TeachRequired() { return SafetyController().TeachRequired != 0; }
// Any one of these four halts hides the Initialize button and, once the controller is operational,
// brings up the emergency key. Build puts the same four into the first watch, so a flag added here
// must be added there too, or the page would not follow it.
bool AnyWatchAFlag() {
  return Emergency() || CoversOpenHalt() || PressureRollCoverHalt() || ExternalUnitNotReady();
}
bool ShowAll() {
  const WidgetEditor* editor = QELwidget::Editor();
  return editor != nullptr && editor->ShowAllWidgets();
}
bool SafetyModel() { return ModelId == 12 || ModelId == 13; }
// The temporary hold ends with this expression, so the answer tells only how things stood at that
// moment. Code that goes on to call the controller takes its own hold and tests that one.
bool SafetyPlcBound() { return static_cast<bool>(HoldSafetyPlc()); }
QELpanel* Panel() { return MainPanel(); }

void LogMain(const char* format, int a, int b = 0) {
  LogPrint(GetLog(), AppLogCategories[kLogMainApp], format, a, b);
}

// The text of the first unit that raised the emergency: its emergency text, replaced by the
// text of each set cause bit 1 to 4 that has one (the highest such bit wins).
std::string ExternalEmergencyText() {
  // Status 0x0D has bits 0, 2 and 3 set: the unit's emergency text is taken first, then replaced
  // by the text of cause 2 and that by the text of cause 3. If cause 3 has no text, that of cause
  // 2 stays.
  SafetyControllerInputs& s = SafetyController();
  for (int unit = 0; unit < SafetyControllerInputs::kUnits; ++unit) {
    const std::uint8_t status = Plotter().ExternalUnitRecords[unit].status;
    if ((status & kUnitEmergencyBit) == 0) continue;
    const char* text = s.UnitTexts[unit][0].load();
    for (int cause = 1; cause <= 4; ++cause) {
      const char* cause_text = s.UnitTexts[unit][cause].load();
      if ((status & (1u << cause)) != 0 && cause_text != nullptr) text = cause_text;
    }
    const std::string out = text != nullptr ? text : "";
    // The search ends at the first unit with the emergency bit, even when it has no text; the
    // placeholder then stands in, so the operator never sees an empty line.
    return out.empty() ? "<Emergency from external unit>" : out;
  }
  return "<Emergency button engaged!>";
}

// Splits the controller's status text into its entries.
std::vector<std::string> SplitLines(std::string_view text) {
  // "a\n\nb" gives three entries, the middle one empty, while a newline at the very end adds none:
  // "a\n" gives just "a". Text beyond the entry limit is dropped.
  std::vector<std::string> lines;
  while (!text.empty() && lines.size() < kStatusListRoom) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The backups a restore may take: "*.vzx" and "*.vzbk" in the working folder and in the roots
// of the mapped drives.
std::vector<std::string> BackupFiles() {
  std::vector<std::string> out;
  const auto add = [&](const std::string& folder) {
    for (const char* pattern : {"*.vzx", "*.vzbk"}) {
      for (const platform::DirEntry& e :
           platform::ListDirectory(platform::NativePath(folder + pattern))) {
        if (!e.is_directory) out.push_back(folder + e.name);
      }
    }
  };
  // The empty folder name makes the patterns relative, so these entries carry bare file names,
  // while those from the drives start with their root, such as "d:\".
  add("");
  for (char drive = 'a'; drive <= 'z'; ++drive) {
    const std::string root = std::string(1, drive) + ":\\";
    if (platform::DirectoryExists(platform::NativePath(root))) add(root);
  }
  return out;
}

}  // namespace

void UI_PAGE_StartupPage::SetHeadMapDrawer(HeadMapDrawer drawer) { g_head_map = drawer; }
int UI_PAGE_StartupPage::SafetyPlcVersion() { return g_plc_version.load(); }
void UI_PAGE_StartupPage::ForgetSafetyPlcVersion() { g_plc_version = -1; }
int UI_PAGE_StartupPage::PmuTestUpdates() { return g_pmu_updates.load(); }

void UI_PAGE_StartupPage::Build(QELpage* target) {
  ClearControls();
  if (target == nullptr) target = this;
  // Later changes are measured against the state the layout is built for.
  seen_state_ = PanelMachineState();
  // The watches are emptied before they are filled, since Build runs again on each rebuild and
  // would otherwise add the same flags once more.
  watch_c_.Clear();
  watch_c_.Add(TeachRequired);
  watch_b_.Clear();
  watch_b_.Add(FlexiLineStatus);
  watch_b_.Add(Operational);
  watch_a_.Clear();
  watch_a_.Add(Emergency);
  watch_a_.Add(CoversOpenHalt);
  watch_a_.Add(PressureRollCoverHalt);
  watch_a_.Add(ExternalUnitNotReady);

  const bool show_all = ShowAll();
  // Starting is offered only in state 1 with control started, not busy and no halt pending. A
  // widget editor that shows all widgets gets the button in any state.
  if ((seen_state_ == kMachineInitRequired && ControlStarted() && !ControlBusy() &&
       !AnyWatchAFlag()) ||
      show_all) {
    target->AddControls(1, 0, 0, 1, 5, 0, 0, "Initialize", 0, ID_INITIALIZE, "ID_INITIALIZE",
                        nullptr, nullptr);
  }
  target->AddControls(1, 0, 0, 6, 1, 0, 0, "Maintenance", 0, ID_ENTER_MAINTENANCE,
                      "ID_ENTER_MAINTENANCE", nullptr, nullptr);
  // A broken safety bus takes precedence over an emergency. Both pictures use the same place and
  // the same id, so at most one is added and OnCommand treats them alike.
  if (Operational() && !FlexiLineStatus() && !TeachRequired()) {
    target->AddControls(1, 0, 0, 0.5, 3.65, 0, 0, "SafetyBusBroken", kHeldLevel4, ID_EMERGENCY,
                        "ID_EMERGENCY", nullptr, nullptr);
  } else if ((Operational() && AnyWatchAFlag()) || show_all) {
    target->AddControls(1, 0, 0, 0.5, 3.65, 0, 0, "Emergency", kHeldLevel4, ID_EMERGENCY,
                        "ID_EMERGENCY", nullptr, nullptr);
  }
  target->AddControls(1, 0, 0, 0.5, 9, 5, 0.55, nullptr, kStatusFont, ID_INIT_STATUS,
                      "ID_INIT_STATUS", nullptr, nullptr);
  if (SimulatorMode) {
    target->AddControls(1, 0, 0, 6.6, 0, 1.4, 0.45, nullptr, kSimulatorButton, ID_MODEL,
                        "ID_MODEL", "Select model", nullptr);
    target->AddControls(1, 0, 0, 6.6, 0.5, 1.4, 0.45, nullptr, kSimulatorButton,
                        ID_PARAMETERS_RESTORE, "ID_PARAMETERS_RESTORE", "Load parameters",
                        nullptr);
  } else if (SafetyModel() && Operational()) {
    // A required teach hides the two lines about missing units, as the bus has to be configured
    // anew before its units can be judged.
    if (TeachRequired()) {
      target->AddControls(1, 0, 0, 0.5, 8, 4, 0.75, nullptr, kTeachStyle, ID_FLEXILINE_TEACH,
                          "ID_FLEXILINE_TEACH", "Update safety bus configuration", nullptr);
    } else if (!FlexiLineStatus()) {
      target->AddControls(
          1, 0, 0, 0.5, 8.25, 5, 0.3, nullptr, kUnitsText, ID_TEXT30, "ID_TEXT30",
          "One or more previously configured units are not available anymore.", nullptr);
      target->AddControls(
          1, 0, 0, 0.5, 8.55, 5, 0.3, nullptr, kUnitsText, ID_TEXT31, "ID_TEXT31",
          "Please check if the linked units are switched on and the cable is plugged in.",
          nullptr);
    }
  }
  // UpdateSafetyController addresses these rows as ID_TEXT1 + i, so their number and their
  // consecutive ids must stay in step with kStatusLines.
  target->AddControls(kStatusLines, 0, 0.3, 3.2, 0, 2.8, 0.3, nullptr, 0, ID_TEXT1, "ID_TEXT1",
                      "", nullptr);
}

void UI_PAGE_StartupPage::Paint(QELwnd* window) {
  const PlxPanel* panel = MainPlxPanel();
  const std::string name = panel != nullptr ? panel->BootBackground() : std::string();
  if (name.empty() || panel == nullptr) {
    QELpage::Paint(window);
    return;
  }
  // The composite is decoded once per name and skin, not on every show.
  const std::string key = panel->skin().name() + "/" + name;
  if (key != background_key_) {
    background_ = MainPlxPanel()->LoadImageOwned(name, true);
    // The key is stored even when loading failed, so a missing image is not tried again on every
    // paint; the page falls back to the plain background until the name or the skin changes.
    background_key_ = key;
  }
  if (!background_) {
    QELpage::Paint(window);
    return;
  }
  window->SetBackground(background_.get());
  window->RestoreBackground(0, 0, 0, 0);
}

void UI_PAGE_StartupPage::OnEnter() {
  status_list_.clear();
  for (int id = kFirstYellowText; id <= kLastYellowText; ++id) {
    GetWidget(id)->SetTextColour(255, 255, 0);
  }
  // An internal test print has nothing to stop until the test prints exist.
}

void UI_PAGE_StartupPage::OnLeave() {
  status_list_.clear();
  status_list_.shrink_to_fit();
  // Update sets this flag on each run, so it must be withdrawn here or it would stay set after the
  // page is left.
  PowerOffAllowed = false;
}

void UI_PAGE_StartupPage::Update(bool) {
  PowerOffAllowed = true;
  QELpanel* panel = Panel();
  const int state = PanelMachineState();
  if (state == kMachineInitRequired && TestPmu) {
    // fetch_add returns the count before the increment, so the fifth update shows the ink supply
    // page. The count is never reset, so it happens once per process; the other updates in this
    // mode do nothing.
    if (g_pmu_updates.fetch_add(1) == kPmuUpdateShowingInkSupply && panel != nullptr) {
      panel->ShowPage("InkSupplyParms3");
    }
    return;
  }
  if (state == kMachineOperational) {
    if (panel != nullptr) panel->ShowPage("LocalModePage");
    return;
  }
  // The layout depends on these flags: a change rebuilds the page (the first change found).
  bool changed = watch_a_.Changed() || watch_b_.Changed();
  if (!changed && state != seen_state_) {
    seen_state_ = state;
    changed = true;
  }
  if (!changed) changed = watch_c_.Changed();
  if (changed) {
    // Nothing is refreshed after this request, because the controls still on the page belong to
    // the old layout.
    if (panel != nullptr) panel->ShowPage(nullptr);
    return;
  }
  // The status line comes first, so that the restart message UpdateSafetyController may write to
  // the same widget is not overwritten in this update.
  UpdateStatusLine();
  if (Operational()) UpdateSafetyController();
  if (const HeadMapDrawer draw = g_head_map.load()) {
    // The map blinks while the heads initialise.
    const bool blink_on = panel != nullptr && panel->blink_phase();
    // Colour is dropped only while the heads initialise and the blink phase is off; in any other
    // head state the argument is true.
    draw(print::HeadState() != print::kHeadInitialising || blink_on);
  }
}

void UI_PAGE_StartupPage::UpdateStatusLine() {
  int r = 255, g = 255, b = 255;
  std::string text;
  const bool busy = ControlBusy();
  // The branches run from most to least urgent and the first match wins. An emergency shows even
  // while control is busy; covers, pressure roll and fold wait until it is not.
  if (Emergency()) {
    r = 255, g = 64, b = 64;
    if (!SafetyPlcBound()) {
      text = "<Emergency button engaged!>";
    } else if (SafetyController().RestartEnabled != 0) {
      r = g = b = 255;
      text = "<Ready to restart>";
    } else if (FlexiLineStatus()) {
      text = ExternalEmergencyText();
    } else {
      text = "<Safety bus connection failure>";
    }
  } else if (CoversOpenHalt() && !busy) {
    b = 0;
    text = "<Covers open!>";
  } else if (PressureRollCoverHalt() && !busy) {
    b = 0;
    text = "<Pressure roll cover open!>";
  } else if (CTRL_GetStatus(kFoldDetectedStatus) != 0 && !busy) {
    b = 0;
    text = "<Fold detected!>";
  } else {
    // Stays -1 when the failure flag is set but no unit has its not-ready bit, and the line then
    // shows the ordinary progress text. Otherwise the lowest such unit supplies the text.
    int failed = -1;
    if (Operational() && ExternalUnitNotReady()) {
      for (int unit = 0; unit < SafetyControllerInputs::kUnits && failed < 0; ++unit) {
        if ((Plotter().ExternalUnitRecords[unit].status & kUnitNotReadyBit) != 0) failed = unit;
      }
    }
    if (failed >= 0) {
      b = 0;
      const char* failure = Plotter().Safety.UnitFailureTexts[failed];
      text = failure != nullptr ? failure : "";
    } else {
      text = Plotter().StatusLine.Text();
      // The heads' own status fills the line only when machine control has nothing to say.
      if (text.empty()) text = print::HeadStatusText();
    }
  }
  QELwidget* line = GetWidget(ID_INIT_STATUS);
  line->SetTextColour(r, g, b);
  // The text goes through "%s" because it may come from outside this page, and a percent sign in
  // it must not be read as a format.
  line->Printf("%s", text.c_str());
}

// Machine control's restart releases the controller: each call holds it, and the hold is let go
// before the error box, the wait and the restart request.
void UI_PAGE_StartupPage::UpdateSafetyController() {
  // The version is read once per process, until ForgetSafetyPlcVersion sets it back to -1.
  if (g_plc_version.load() == -1) {
    std::array<char, 32> buf{};
    {
      const SafetyPlcHold plc = HoldSafetyPlc();
      if (!plc) return;
      plc->GetText("Version", buf, 0);
    }
    // Text that does not start with a number yields 0, which is neither 1 nor 2 and so raises the
    // error below.
    const int version = std::atoi(buf.data());
    g_plc_version = version;
    LogMain("SafePLC version: %d", version);
    if (version != 1 && version != 2) {
      if (QELapp* app = GetApp()) app->RaiseError(206, 0, 0, 0, nullptr);
    }
    QELparm* stored = QELparm::FindExisting("Options.SafetyPLCvers");
    const int old = stored != nullptr ? static_cast<int>(stored->Value()) : 0;
    if (stored != nullptr && version != old) {
      LogMain("SafePLC version changed. Old=%d New=%d", old, version);
      // Stored before the restart, so that the next comparison finds equal versions and does not
      // restart again. With no such parameter there is nothing to compare and no restart.
      stored->Set(version, false);
      QELwidget* line = GetWidget(ID_INIT_STATUS);
      line->SetTextColour(255, 255, 255);
      line->Printf("New SafetyPLC version:%d. Restarting...", version);
      platform::SleepMs(2000);
      CTRL_Control(2);
      // The restart releases the device: its status is read again once it is built anew.
      return;
    }
  }
  std::string text(kStatusTextRoom, '\0');
  {
    const SafetyPlcHold plc = HoldSafetyPlc();
    if (!plc) return;
    plc->GetText("Status", text, 0);
  }
  // c_str() ends the text at its first zero byte; passing the string itself would hand over all
  // 16384 characters, padding included.
  status_list_ = SplitLines(text.c_str());
  for (int i = 0; i < kStatusLines; ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    // Rows past the end of the list are blanked, so lines from a longer earlier list do not
    // linger. Entries beyond the 24 rows are kept in the list but not shown.
    GetWidget(ID_TEXT1 + i)->Printf("%s", k < status_list_.size() ? status_list_[k].c_str() : "");
  }
}

bool UI_PAGE_StartupPage::OnCommand(int id, bool async) {
  QELpanel* panel = Panel();
  switch (id) {
    case ID_INITIALIZE:
      // The state changes before the page is shown again, so the rebuilt layout no longer offers
      // Initialize and the sequence is not started twice.
      PanelSetMachineState(kMachineInitialising);
      if (panel != nullptr) panel->ShowPage(nullptr);
      CTRL_StartInitSequence();
      return true;
    case ID_EMERGENCY:
    case ID_FLEXILINE_TEACH:
      // The controller raises its teach output for 500 ms.
      if (const SafetyPlcHold plc = HoldSafetyPlc()) plc->SetConfig("Teach", {}, {}, {});
      return true;
    case ID_MODEL:
      // The model list has just set "Settings.Simulator.Model": start again as that model.
      if (panel != nullptr) panel->EndLoop(2);
      return true;
    case ID_PARAMETERS_RESTORE:
      LoadParameters();
      return true;
    default:
      return QELpage::OnCommand(id, async);
  }
}

// The file-open dialog of the Windows program is an option list of the backups here.
void UI_PAGE_StartupPage::LoadParameters() {
  QELpanel* panel = Panel();
  if (panel == nullptr) return;
  const std::vector<std::string> files = BackupFiles();
  QELwidget* anchor = GetWidget(ID_PARAMETERS_RESTORE);
  if (files.empty()) {
    LogPrint(GetLog(), AppLogCategories[kLogMainApp], "Load parms: no backup (*.vzx, *.vzbk)");
    return;
  }
  QELpopup list(*anchor, "Load parms", files, nullptr, 35);
  const int picked = list.Run();
  // Picks count from 1, so 1 means files[0]; zero or less means nothing was chosen.
  if (picked <= 0 || picked > static_cast<int>(files.size())) return;
  QELapp* app = GetApp();
  QELparm* model = QELparm::FindExisting("Settings.Simulator.Model");
  if (app == nullptr || model == nullptr) return;
  // A backup may carry its own model, so the current one is remembered and put back afterwards,
  // also when the restore was refused. Without the model parameter nothing is restored at all.
  const double kept = model->Value();
  std::string error;
  const std::string path = files[static_cast<std::size_t>(picked - 1)];
  const bool restored = app->RestoreBackup(path.c_str(), nullptr, error);
  model->Set(kept, true);
  if (!restored) {
    LogPrint(GetLog(), AppLogCategories[kLogMainApp], "Load parms: %s refused: %s",
             path.c_str(), error.c_str());
    return;
  }
  // Only a successful restore ends the panel's loop, with the same code as a change of model, so
  // the program starts again with the loaded parameters.
  panel->EndLoop(2);
}
