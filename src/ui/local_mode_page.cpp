/*
 * Lays out the operator's home screen from a snapshot of parameters and machine state and then
 * keeps it current by polling. Build collects the inputs and LocalModeLayout turns them into
 * controls, so a changed input shows only after a rebuild; Update asks for one when the job state
 * differs from the last one seen. Update also writes head link and tank states into the shared
 * warning word before it draws the warning line, which falls back to a job-state text when no
 * warning is set. OnCommand answers the keys; belt and head moves are queued with ExecuteAsync and
 * come back to it with async true, where the waiting calls are made.
 */
#include "ui/local_mode_page.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "app/core/media_store.h"
#include "app/core/plx_panel_flags.h"
#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/bitmap.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/qeldc.h"
#include "frameworklib/ui/qelwnd.h"
#include "frameworklib/ui/widget.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_supervision.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/heads_cleaning.h"
#include "machine/model10_builder.h"
#include "machine/plotter.h"
#include "print/head_control.h"
#include "print/job_record.h"
#include "print/print_path.h"
#include "ui/plx_panel.h"
#include "ui/plx_panel_internal.h"

namespace {

constexpr int kMaintenanceState = 5;
constexpr int kFoldStatus = 83;
constexpr int kWiperTankEmptyStatus = 41, kWasteTankFullStatus = 42;
constexpr int kGlueBit = 13, kHeadLinkBit = 16, kWiperTankBit = 22, kWasteTankBit = 23;
// UpdateWarningLine adds this bit to its own copy of the warning set while status 83 is on; it
// does not write it to the shared word.
constexpr int kFoldBit = 2;
constexpr std::uint32_t kWarningBits = 0xFFFFFFu;  // the line knows bits 0 to 23

// Decides whether MoveBeltBack waits for the washer and commands it before the belt moves.
bool WasherModel(int m) { return (m >= 0 && m <= 6) || m == 12 || m == 13; }
bool ZModel(int m) { return m >= 0 && m <= 2; }
// The cast cuts toward zero, so a parameter of 2.9 reads as 2.
int IntParm(const char* name) { return static_cast<int>(PanelParm(name)); }

QELpanel* Panel() { return MainPanel(); }
void LogMain(const char* format, double v) {
  LogPrint(GetLog(), AppLogCategories[kLogMainApp], format, v);
}

// The text of a warning bit on the line.
std::string WarningText(int bit) {
  // The two cover texts can be replaced at run time, so each is loaded once into a local pointer;
  // a null or empty one falls back to the built-in text.
  if (bit == 0 || bit == 1) {
    const char* text = CoverMessageTexts[bit].load();
    if (text != nullptr && *text != '\0') return text;
    return bit == 0 ? "<Covers open!>" : "<Pressure roll cover open!>";
  }
  switch (bit) {
    case kGlueBit: return "<Glue application mode>";
    case kHeadLinkBit: return print::HeadStatusText();
    case kWiperTankBit: return "<Wiper water tank empty>";
    case kWasteTankBit: return "<Waste tank full>";
    default: break;
  }
  // A bit without a text gives an empty string, because a std::string must not be built from a
  // null pointer.
  const char* text = CTRL_StatusFlagText(bit);
  return text != nullptr ? text : "";
}

std::uint32_t IgnoredMask() { return Ctrl().StatusMasks[kStatusMaskIgnored].load(); }

}  // namespace

// The result depends on the input struct alone, with no parameter or machine reads, so the same
// input gives the same controls. Positions and sizes are in grid cells, with x running from 0 to
// 8.
std::vector<StatusControl> LocalModeLayout(const LocalModeLayoutInput& in) {
  std::vector<StatusControl> out;
  // Null stands for "no image" or "no caption" in the calls below and is stored as empty text.
  const auto add = [&](int id, const char* name, const char* image, const char* caption, double x,
                       double y, double w, double h, int style) {
    out.push_back({id, name, image ? image : "", caption ? caption : "", x, y, w, h, style});
  };
  // In maintenance one key two cells wide takes the place of both mode keys, so controls 18 and 20
  // are not in the layout.
  if (in.maintenance) {
    add(7, "ID_EXIT_MAINTENANCE", nullptr, "<Exit maintenance>", 0, 0, 2, 1, 0x518);
  } else {
    add(18, "ID_LOCAL", "Icon_Pause", nullptr, 0, 0, 1, 1, 0x403);
    add(20, "ID_REMOTE", "Icon_Play", nullptr, 1, 0, 1, 1, 0x401);
  }
  // With the dryer panel shown, the status line moves up to y 1, shrinks to 0.75 and the meters
  // are left out. Otherwise it fills 1.25 to 2.25, ending exactly where the media row begins.
  if (in.dryer_panel_shown) {
    add(88, "ID_STATUS", nullptr, nullptr, 1, 1, 5, 0.75, 0x202A0);
  } else {
    add(88, "ID_STATUS", nullptr, nullptr, 1, 1.25, 5, 1, 0x202A8);
    add(91, "ID_METERS", nullptr, nullptr, 6, 1.25, 2, 1, 0x20168);
  }
  // UV rules out the tension field because both use the cell at x 3.5. With either one present the
  // media name ends at 1 + 2.5 = 3.5; without them it runs to 4.5, where the head gap starts.
  const bool tension = !in.uv && (in.model == 10 || in.model == 11 || in.model == 14) &&
                       in.winder_type == 0 && in.builtin_winder != 1;
  // The field between the media name and the head gap takes a whole cell from the name: at
  // three quarters its caption would run into "Head gap".
  add(172, "ID_MEDIANAME", nullptr, "<Media>", 1, 2.25, in.uv || tension ? 2.5 : 3.5, 0.75, 0x8C0);
  if (in.uv) add(179, "ID_UV_LAMPS_POWER", nullptr, "<UV Lamps>", 3.5, 2.25, 1, 0.75, 0x8C0);
  if (tension) add(178, "ID_MEDIA_TENSION", nullptr, "<Tensioning>", 3.5, 2.25, 1, 0.75, 0x8C0);
  add(181, "ID_HEAD_HEIGHT", nullptr, "<Head gap>", 4.5, 2.25, 1, 0.75, 0x940);
  add(173, "ID_MEDIACODE", nullptr, "<Media code>", 5.5, 2.25, 1.5, 0.75, 0x8C0);
  // Abort and power-off share the top right cell, so just one of them is built. The choice depends
  // on the job state, which is one reason Update rebuilds the page when that state changes.
  if (!in.power_control || in.job)
    add(22, "ID_ABORTPRINT", "Icon_Abort", nullptr, 7, 0, 1, 1, 0x400);
  else
    add(24, "ID_POWEROFF", "Icon_Poweroff", nullptr, 7, 0, 1, 1, 0x400);
  add(153, "ID_INFO", "Icon_Info", nullptr, 0, 3.5, 1, 1, 0x400);
  add(209, "ID_SETUP", "Icon_Settings", nullptr, 0, 4.5, 1, 1, 0x400);
  add(289, "ID_PARAMETERS", "Icon_Maint", nullptr, 0, 5.5, 1, 1, 0x400);
  add(40, "ID_PRINTSTART", nullptr, "<Print start>", 1.5, 3.5, 1, 1, 0x940);
  add(41, "ID_PRINTWIDTH", nullptr, "<Print width>", 1.5, 5.25, 1, 1, 0x940);
  add(171, "ID_MEDIA", "Icon_Media", nullptr, 7, 3.5, 1, 1, 0x400);
  add(127, "ID_CLEANING", "Icon_Cleaning", nullptr, 7, 4.5, 1, 1, 0x500);
  // Any offset other than zero brings up the key, a negative one included.
  if (in.belt_back_offset != 0)
    add(29, "ID_BELT_MOVE_BACK", "Icon_BeltBack", nullptr, 7, 5.5, 1, 1, 0xC000500);
  return out;
}

// The extra text replaces the state's own text only when idle, in state 3 or while printing;
// starting, receiving, heating and aborting keep their own message whatever `extra` holds.
WarningLineText IdleLineText(int job_state, const std::string& extra, std::uint32_t received,
                             std::uint32_t expected) {
  const auto either = [&](const char* own) { return WarningLineText{extra.empty() ? own : extra}; };
  switch (job_state) {
    case kJobIdle: return either("<Ready>");
    case kJobStarting: return {"<Starting print job...>"};
    case kJobReceiving: {
      // Nothing expected yet means no percentage and no division by zero. `keep` is false, so the
      // caller blanks the line.
      if (expected == 0) return {"", false};
      // The product is taken in 64 bits because received * 100 would overflow 32 bits from
      // 42,949,673 lines on. 50 of 200 gives 25; 250 of 200 would give 125 and is capped at 100.
      const std::uint64_t percent =
          std::min<std::uint64_t>(100, std::uint64_t{received} * 100 / expected);
      char text[64];
      std::snprintf(text, sizeof text, "<Receiving data>: %d %%", static_cast<int>(percent));
      return {text};
    }
    case 3:
    case kJobPrinting: return either("<Ready to print...>");
    case kJobHeatingHeads: return {"<Warming up inks...>"};
    case kJobAborting: return {"<Aborting...>"};
    // A state not listed here leaves whatever the line already shows.
    default: return {"", true};
  }
}

int NextShownWarning(std::uint32_t set, int shown, bool first, bool advance) {
  if (set == 0) return -1;
  const int lowest = std::countr_zero(set);
  if (first || shown < 0) return lowest;
  // Between steps the shown bit is held without being looked up in the set again, so a warning can
  // stay on the line until the next step.
  if (!advance) return shown;
  // Clears the shown bit and all below it. With bits 0, 2 and 4 set (21) and bit 2 shown, (2 << 2)
  // - 1 is 7, 21 without 7 is 16, and bit 4 comes next; from bit 4 nothing is left and the lowest
  // bit is taken. Bit 31 has nothing above it.
  const std::uint32_t above = shown >= 31 ? 0 : set & ~((2u << shown) - 1);
  return above != 0 ? std::countr_zero(above) : lowest;
}

// The gap part is cut to whole counts before the offset is added. A gap of 1.5 mm at resolution
// 1000 gives 1500 / 25.4 = 59.06, so 59; with an offset of 200 the target is 259.
int HeadGapCounts(double gap_mm) {
  return static_cast<int>(gap_mm * PanelParm("Motion.CarriageHeight.EncoderResolution") / 25.4) +
         IntParm("Motion.CarriageHeight.Offset");
}

void UI_PAGE_LocalModePage::Build(QELpage* target) {
  ClearControls();
  if (target == nullptr) target = this;
  LocalModeLayoutInput in;
  in.model = ModelId.load();
  in.maintenance = PanelMachineState() == kMaintenanceState;
  in.dryer_panel_shown = DryerPanelShown.load();
  in.uv = UvOption;
  in.winder_type = IntParm("Motion.Winder.Type");
  in.builtin_winder = IntParm("Options.BuiltinWinderUnwinder");
  in.power_control = IntParm("Devices.Enable.PowerControl") != 0;
  // The job state is read once, for the layout and for Update's comparison alike. If it changes
  // while the page is being built, the next Update sees the difference and rebuilds.
  seen_job_ = JobState.load();
  in.job = seen_job_ != kJobIdle;
  in.belt_back_offset = PanelParm("Motion.Belt.MoveBackButtonOffset");
  AddLayout(target, LocalModeLayout(in));
  PlxPanel::AddKeypad(target, 3.5, 3.5, 1, true);
  target->IncludePage("StatusAndControls", 0);
  // Compares the slot's own id first, so the head-gap keyboard is attached only if the table
  // really holds this parameter there.
  if (parms[ID_HEAD_HEIGHT].Id() == ID_HEAD_HEIGHT) parms[ID_HEAD_HEIGHT].SetPage("HeadGap_Keyboard");
}

void UI_PAGE_LocalModePage::Paint(QELwnd* window) { PaintOperationPage(window); }

// The tab is drawn into the window's background before RestoreBackground is called. If the image
// cannot be loaded, the page is painted without it.
void PaintOperationPage(QELwnd* window) {
  if (window == nullptr) return;
  window->SetBackground(nullptr);
  // The tab separator marks the dryer unit's panel beside the page.
  QELpanel* panel = Panel();
  if (DryerPanelShown.load() && panel != nullptr) {
    if (const ui::Bitmap* tab = panel->LoadImage("Tab_Separator", true))
      window->background().DrawImage(0, 0, tab->width(), tab->height(), tab, 255);
  }
  window->RestoreBackground(0, 0, 0, 0);
}

void UI_PAGE_LocalModePage::OnEnter() {
  GetWidget(18)->SetValue(1);
  GetWidget(20)->SetValue(0);
  // Zero makes the warning line start again from the lowest set bit.
  seen_word_ = 0;
}

// Update grants this permission while no job runs; leaving the page withdraws it, so it does not
// outlast the page.
void UI_PAGE_LocalModePage::OnLeave() { PowerOffAllowed = false; }

void UI_PAGE_LocalModePage::Update(bool) {
  QELpanel* panel = Panel();
  // Both page changes return at once, so the steps below do not work on controls laid out for the
  // earlier mode or job state.
  if (CTRL_IsRemoteMode() != 0) {
    if (panel != nullptr) panel->ShowPage("RemoteModePage");
    return;
  }
  const int job = JobState.load();
  if (job != seen_job_) {
    seen_job_ = job;
    if (panel != nullptr) panel->ShowPage(nullptr);
    return;
  }
  PowerOffAllowed = job == kJobIdle;
  CTRL_SetStatusFlag(kHeadLinkBit, Heads().state.load() != 3);
  const bool idle = job == kJobIdle;
  for (int id : {172, 209, 289, 40, 41}) GetWidget(id)->Enable(idle);
  GetWidget(7)->Enable(Plotter().StatusLine.MachineReadyFlag != 0 &&
                       Plotter().StatusLine.MachineBusyFlag == 0);
  GetWidget(22)->Show(!idle);
  CTRL_SetStatusFlag(kWiperTankBit, CTRL_GetStatus(kWiperTankEmptyStatus) != 0);
  CTRL_SetStatusFlag(kWasteTankBit, CTRL_GetStatus(kWasteTankFullStatus) != 0);
  // Runs after the link and tank flags are set, so a change in them reaches the line in this same
  // pass.
  UpdateWarningLine();
  // The remote key is blocked by any active flag under the remote-mode mask, unless the debug
  // parameter is non-zero.
  const bool blocked = CTRL_ActiveStatusFlags(kStatusMaskRemoteMode) != 0 &&
                       IntParm("Devices.Debug.IgnoreWarnings") == 0;
  GetWidget(20)->Enable(!blocked);
}

void UI_PAGE_LocalModePage::UpdateWarningLine() {
  const std::uint32_t word = Ctrl().StatusWord.load();
  std::uint32_t set = word & kWarningBits;
  if (CTRL_GetStatus(kFoldStatus) != 0) set |= 1u << kFoldBit;
  QELwidget* line = GetWidget(ID_STATUS);
  if (set != 0) {
    const bool advance = UI_PAGE_StatusAndControls::Ticks() % 3 == 0;
    shown_ = NextShownWarning(set, shown_, seen_word_ == 0, advance);
    // Yellow marks a warning the operator chose to ignore; it stays in the rotation. The others
    // are black.
    if ((IgnoredMask() & (1u << shown_)) != 0)
      line->SetTextColour(255, 255, 0);
    else
      line->SetTextColour(0, 0, 0);
    line->Printf("%s", WarningText(shown_).c_str());
    // A non-zero value tells the next call that a warning has been shown. The word itself can be 0
    // when only the fold status is on, so the set is stored instead.
    seen_word_ = word != 0 ? word : set;
    return;
  }
  shown_ = -1;
  seen_word_ = 0;
  line->SetTextColour(0, 0, 0);
  std::string extra;
  char text[64];
  const auto running = [&](const char* what) {
    std::snprintf(text, sizeof text, "%s...", what);
    extra = text;
  };
  // First match wins: end of media hides recirculation, which hides cleaning, which hides
  // spitting.
  if (CurrentJob().media_end.load() != 0)
    extra = "<End of media>";
  else if (Supervision().RecirculationActive != 0)
    running("<Recirculation>");
  else if (CTRL_HeadsCleaningActive())
    running("<Cleaning>");
  else if (Supervision().SpittingActive != 0)
    running("<Spitting>");
  const print::JobRecord& record = print::Job();
  const WarningLineText idle =
      IdleLineText(seen_job_, extra, record.received_lines.load(), record.expected_lines.load());
  if (!idle.keep) line->Printf("%s", idle.text.c_str());
}

bool UI_PAGE_LocalModePage::OnCommand(int id, bool async) {
  QELpanel* panel = Panel();
  PlxPanel* plx = MainPlxPanel();
  switch (id) {
    case ID_STANDBY:
      if (panel != nullptr) panel->ShowPage("Standby");
      return true;
    case ID_POWEROFF:
      if (async) return false;
      if (plx != nullptr && plx->YesNoBox("<Really power off printer>?")) Model10().power_off = 1;
      return true;
    case ID_BELT_MOVE_BACK:
      if (!async) {
        if (panel != nullptr) panel->ExecuteAsync(id, true);
      } else {
        MoveBeltBack();
      }
      return true;
    case ID_STATUS: {
      if (async) return false;
      const std::uint32_t word = Ctrl().StatusWord.load();
      // The warning must still be set in the shared word. A fold warning that came only from
      // status 83 fails this test and cannot be ignored here. The check for a negative index comes
      // before the shift that uses it.
      if (word == 0 || shown_ < 0 || (word & (1u << shown_)) == 0) return true;
      if ((Ctrl().StatusMasks[kStatusMaskIgnorable].load() & (1u << shown_)) == 0) return true;
      if (plx == nullptr) return true;
      // Taken before the question, so the answer applies to the warning asked about even if shown_
      // moves on while the box is open. Answering no also lifts an earlier ignore.
      const std::uint32_t bit = 1u << shown_;
      if (plx->YesNoBox("<Ignore this warning>?"))
        Ctrl().StatusMasks[kStatusMaskIgnored].fetch_or(bit);
      else
        Ctrl().StatusMasks[kStatusMaskIgnored].fetch_and(~bit);
      return true;
    }
    case ID_MEDIANAME:
      ChangedPreset(async);
      return true;
    case ID_MEDIA_TENSION: {
      if (async) return false;
      LogMain("Media tension changed to '%.0f'", CurrentMediaPreset().tension);
      MediaStore::Save(GetApp(), QELparm::Find("Status.CurrentMediaName")->GetText(false));
      // The new tension is saved under the current media name whatever the mode, but the command
      // goes out only while the winder is in automatic mode.
      if (UnitCommands().EnableAutoMode[UnitCommandState::kWinder] != 0)
        CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, 2);
      return true;
    }
    case ID_UV_LAMPS_POWER:
      if (async) return false;
      LogMain("UV lamps power changed to '%.0f'", CurrentMediaPreset().uv_lamp_power);
      MediaStore::Save(GetApp(), QELparm::Find("Status.CurrentMediaName")->GetText(false));
      return true;
    case ID_HEAD_HEIGHT:
      LogMain("Head height changed to '%.2f'", CurrentMediaPreset().head_height_mm);
      MediaStore::Save(GetApp(), QELparm::Find("Status.CurrentMediaName")->GetText(false));
      if (ZModel(ModelId.load())) {
        if (!async) {
          if (panel != nullptr) panel->ExecuteAsync(id, true);
        } else {
          HeadsToGap();
        }
      }
      return true;
    default:
      return QELpage::OnCommand(id, async);
  }
}

void UI_PAGE_LocalModePage::ChangedPreset(bool async) {
  QELpanel* panel = Panel();
  // The preset is loaded first, so that the reshown page and the head move both use the new
  // values. On models 0 to 2 the queued second pass loads it again before it moves the heads.
  MediaStore::Load(GetApp(), QELparm::Find("Status.CurrentMediaName")->GetText(false));
  if (panel != nullptr) panel->ShowPage(nullptr);
  if (!ZModel(ModelId.load())) return;
  if (!async) {
    if (panel != nullptr) panel->ExecuteAsync(ID_MEDIANAME, true);
  } else {
    HeadsToGap();
  }
}

// Waits for the move to finish, so it is called only in the async pass.
void UI_PAGE_LocalModePage::HeadsToGap() {
  CTRL_ExecuteCommand(CMD_Z_POSITION | kCtrlWaitFlag, HeadGapCounts(CurrentMediaPreset().head_height_mm));
}

void UI_PAGE_LocalModePage::MoveBeltBack() {
  // Each step runs whatever the earlier ones gave: machine control reports its failures.
  CTRL_ExecuteCommand(CMD_MEDIA_FEED, 0);
  if (WasherModel(ModelId.load())) {
    CTRL_WaitPending(CMD_WASHER, 30);
    CTRL_ExecuteCommand(CMD_WASHER | kCtrlWaitFlag, 0);
  }
  // The rolls are put in mode 1, automatic, for the belt move and in mode 0, manual, after it.
  CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, 1);
  // The offset is first cut to whole millimetres and then negated, so a positive offset drives the
  // belt to the negative side. 50 mm at resolution 1000 gives -50000 / 25.4 = -1968.5, cut to
  // -1968 counts.
  const int mm = static_cast<int>(PanelParm("Motion.Belt.MoveBackButtonOffset"));
  const int distance = static_cast<int>(-mm * PanelParm("Motion.Belt.EncoderResolution") / 25.4);
  CTRL_ExecuteCommand(CMD_Y_POSITION | kCtrlWaitFlag, distance, 1, PanelBeltJogSpeed(), 0);
  CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, 0);
}

// Coordinates from 4096 up count pixels, so the picture runs from (0, 0) and measures 800 by 600.
// It is itself the key, which makes a press anywhere on it lead back.
void UI_PAGE_Standby::Build(QELpage* target) {
  ClearControls();
  if (target == nullptr) target = this;
  target->AddControls(1, 0, 0, 4096, 4096, 4896, 4696, "BackGround-Standby", 0x400,
                      UI_PAGE_LocalModePage::ID_STANDBY, "ID_STANDBY", nullptr, nullptr);
}

bool UI_PAGE_Standby::OnCommand(int id, bool async) {
  if (id == UI_PAGE_LocalModePage::ID_STANDBY) {
    if (QELpanel* panel = Panel()) panel->ShowPage("LocalModePage");
    return true;
  }
  return OnControl(id, async);
}
