/*
 * Runs the operator pages for remote mode and for internal test prints, and the block with feeding
 * compensation and antifoam that both include by name. Layouts and status texts are computed by
 * functions that work on plain inputs; the pages' Build methods pass the layouts to AddLayout, and
 * their Update methods gather machine and job state and write the resulting texts into the
 * widgets. The remote-mode page also watches the mode and the warning flags, and switches to the
 * local-mode page when remote mode has ended or has to end.
 */
#include "ui/remote_mode_page.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "app/core/media_store.h"
#include "app/core/plx_panel_flags.h"
#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/widget.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_supervision.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/heads_cleaning.h"
#include "print/job_record.h"
#include "print/print_path.h"
#include "print/test_draw_control.h"
#include "ui/local_mode_page.h"
#include "ui/plx_panel.h"
#include "ui/plx_panel_commands.h"
#include "ui/plx_panel_internal.h"

namespace {

constexpr int kInkEmptyBit = 20;
constexpr int kEndOfMediaBit = 4;
constexpr int kFoldStatus = 83;
constexpr int kHomeCommand = 26;

// Null texts are stored as empty strings, so the callers can pass nullptr for a part a control
// does not have.
void Add(std::vector<StatusControl>& out, int id, const char* name, const char* image,
         const char* caption, double x, double y, double w, double h, int style) {
  out.push_back({id, name ? name : "", image ? image : "", caption ? caption : "", x, y, w, h, style});
}

void LogMain(const char* text) { LogPrint(GetLog(), AppLogCategories[kLogMainApp], "%s", text); }

// An undefined parameter gives an empty string, which MediaLineText takes as "no media code".
std::string ParmText(const char* name) {
  QELparm* p = QELparm::FindExisting(name);
  return p != nullptr ? p->GetText(false) : std::string();
}

// The job's figures as the status line reads them, each once.
JobLineInput ReadJob(int job, int ticks) {
  JobLineInput in;
  in.job_state = job;
  in.cleaning = CTRL_HeadsCleaningActive();
  in.spitting = Supervision().SpittingActive != 0;
  in.ticks = ticks;
  print::JobRecord& record = print::Job();
  in.printed_swathes = record.printed_swathes.load();
  // The RIP's final line count may re-size the job while it prints.
  in.total_swathes = std::atomic_ref<std::int32_t>(record.p.total_swathes).load();
  in.received = record.received_lines.load();
  in.expected = record.expected_lines.load();
  return in;
}

// whole must not be 0; the callers sort that case out first. 333 of 1000 gives 33 after integer
// division, and 1500 of 1000 is clamped to 100. The product is formed in 64 bits, so large line
// counts do not overflow.
std::string Percent(const char* word, std::int64_t part, std::int64_t whole) {
  const std::int64_t percent = std::clamp<std::int64_t>(part * 100 / whole, 0, 100);
  char text[96];
  std::snprintf(text, sizeof text, "%s: %d %%", word, static_cast<int>(percent));
  return text;
}

// The states both pages show alike; keep for the others.
JobLineText CommonStateText(const JobLineInput& in) {
  switch (in.job_state) {
    case kJobStarting: return {"<Starting print job...>"};
    case kJobReceiving:
      // Nothing to divide by until the expected line count is known, so the line keeps its text.
      if (in.expected == 0) return {"", true};
      return {Percent("<Receiving data>", in.received, in.expected)};
    case kJobHeatingHeads: return {"<Warming up inks...>"};
    case kJobAborting: return {"<Aborting...>"};
    default: return {"", true};
  }
}

JobLineText PrintingText(const JobLineInput& in) {
  // Without a swathe total there is no percentage; the previous text stays.
  if (in.total_swathes <= 0) return {"", true};
  return {Percent("<Printing>", in.printed_swathes, in.total_swathes)};
}

// Keep is not the same as an empty text: keep leaves the widget as it is, while an empty text
// blanks it, which the blinking relies on.
void SetLine(QELwidget* line, const JobLineText& t) {
  if (!t.keep) line->Printf("%s", t.text.c_str());
}

void ShowPage(const char* name) {
  if (QELpanel* panel = MainPanel()) panel->ShowPage(name);
}

// The dryer panel flag is read here, at build time, so a later change shows only after the page is
// built again.
void BuildOperationPage(QELpage* target, bool test) {
  AddLayout(target, RemoteModeLayout(test, DryerPanelShown.load()));
  target->IncludePage("StatusAndControls", 0);
  target->IncludePage("FeedCompAndWasher", 0);
}

}  // namespace

// True for models 0 to 6, 12 and 13; false for 7 to 11, 14 and negative numbers.
bool AntifoamModel(int m) { return (m >= 0 && m <= 6) || m == 12 || m == 13; }

// The test variant uses its own ids for the pause and play keys, 19 and 21 in place of 18 and 20,
// so that each page handles its own commands. The abort key and the status line keep the same ids
// in both.
std::vector<StatusControl> RemoteModeLayout(bool test, bool dryer_panel_shown) {
  std::vector<StatusControl> out;
  if (test) {
    Add(out, 19, "ID_TEST_LOCAL", "Icon_Pause", nullptr, 0, 0, 1, 1, 0x403);
    Add(out, 21, "ID_TEST_REMOTE", "Icon_Play", nullptr, 1, 0, 1, 1, 0x401);
  } else {
    Add(out, 18, "ID_LOCAL", "Icon_Pause", nullptr, 0, 0, 1, 1, 0x403);
    Add(out, 20, "ID_REMOTE", "Icon_Play", nullptr, 1, 0, 1, 1, 0x401);
  }
  Add(out, 22, "ID_ABORTPRINT", "Icon_Abort", nullptr, 7, 0, 1, 1, 0x400);
  // With the dryer panel shown, both variants end after a lower status line; job name, print mode,
  // metres and speed are left out.
  if (dryer_panel_shown) {
    Add(out, 88, "ID_STATUS", nullptr, nullptr, 1, 1, 5, 0.75, 0x202A0);
    return out;
  }
  if (test) {
    Add(out, 88, "ID_STATUS", nullptr, nullptr, 1, 1.5, 5, 1, 0x202A8);
    Add(out, 89, "ID_JOBNAME", nullptr, nullptr, 1, 2.8, 6, 0.7, 0x200E0);
    Add(out, 90, "ID_PRINTMODE", nullptr, nullptr, 1, 3.5, 6, 0.5, 0x200D8);
    Add(out, 91, "ID_METERS", nullptr, nullptr, 6, 1, 2, 1, 0x20168);
    Add(out, 92, "ID_SPEED", nullptr, nullptr, 6, 2, 2, 0.75, 0x20160);
    return out;
  }
  Add(out, 88, "ID_STATUS", nullptr, nullptr, 1, 1.25, 5, 1, 0x202A8);
  Add(out, 95, "ID_MEDIAINFO", nullptr, nullptr, 1, 2.5, 5, 0.5, 0x200D8);
  Add(out, 89, "ID_JOBNAME", nullptr, nullptr, 1, 3, 6, 0.5, 0x200D8);
  Add(out, 90, "ID_PRINTMODE", nullptr, nullptr, 1, 3.5, 6, 0.5, 0x200D8);
  Add(out, 91, "ID_METERS", nullptr, nullptr, 6, 1.25, 2, 1, 0x20168);
  Add(out, 92, "ID_SPEED", nullptr, nullptr, 6, 2.25, 2, 0.75, 0x20160);
  return out;
}

// The entries are added in reading order: "Active for", the duration, "seconds every", the
// frequency, "meters". The fields sit 0.1 below the frame's top, so a frame at 5.75 puts them at
// 5.85.
std::vector<StatusControl> AntifoamLine(double frame_y) {
  std::vector<StatusControl> out;
  const double y = frame_y + 0.1;
  Add(out, 0, nullptr, nullptr, "<Anti foam>", 1, frame_y, 6, 0.75, 0x1400);
  Add(out, 200, "ID_ANTIFOAM_TEXT1", nullptr, "<Active for>", 1, y, 0, 0.55, 0x118);
  Add(out, 204, "ID_ANTIFOAM_DURATION", nullptr, nullptr, -1, y, 0.5, 0.55, 0x900);
  Add(out, 201, "ID_ANTIFOAM_TEXT2", nullptr, "<seconds every>", -1, y, 0, 0.55, 0x118);
  Add(out, 203, "ID_ANTIFOAM_FREQUENCY", nullptr, nullptr, -1, y, 0.5, 0.55, 0x900);
  Add(out, 202, "ID_ANTIFOAM_TEXT3", nullptr, "<meters>", -1, y, 0, 0.55, 0x118);
  return out;
}

std::vector<StatusControl> FeedCompLayout(int model) {
  std::vector<StatusControl> out;
  Add(out, 0, nullptr, nullptr, "<Feeding compensation>", 1, 4.5, 6, 0.75, 0x1400);
  Add(out, 196, "ID_FEEDING_COMP_TEXT", nullptr, "<Compensation value>", 1, 4.6, 0, 0.55, 0x118);
  Add(out, 195, "ID_FEEDING_COMP", nullptr, nullptr, -1, 4.6, 1, 0.55, 0x938);
  Add(out, 109, "ID_MEDIA_COMP_LESS", "Icon_MediaFeed_Less[51,30]", nullptr, 5, 4.5, 1, 0.75, 0x420);
  Add(out, 108, "ID_MEDIA_COMP_MORE", "Icon_MediaFeed_More[51,30]", nullptr, 6, 4.5, 1, 0.75, 0x418);
  if (AntifoamModel(model)) {
    for (StatusControl& c : AntifoamLine(5.75)) out.push_back(std::move(c));
    // The key covers the frame's last unit: the frame runs from x = 1 to 7 and the key from 6 to
    // 7, like the "more" key above it.
    Add(out, 68, "ID_ANTIFOAM", nullptr, "<Anti foam>", 6, 5.75, 1, 0.75, 0x100510);
  }
  return out;
}

JobLineText RemoteStatusText(const JobLineInput& in) {
  // Even ticks show the word and odd ticks an empty text: tick 4 gives "<Cleaning>...", tick 5 a
  // blank line.
  const bool blink_on = in.ticks % 2 == 0;
  const auto blinking = [&](const char* word) {
    char text[64];
    std::snprintf(text, sizeof text, "%s...", word);
    return JobLineText{blink_on ? text : ""};
  };
  switch (in.job_state) {
    case kJobIdle: return {in.spitting ? "<Spitting>" : "<Ready>"};
    case 3: return {"", true};
    case kJobPrinting:
      // Cleaning is tested first and so wins when both flags are set; either one hides the
      // printing percentage.
      if (in.cleaning) return blinking("<Cleaning>");
      if (in.spitting) return blinking("<Spitting>");
      return PrintingText(in);
    default: return CommonStateText(in);
  }
}

JobLineText TestStatusText(const JobLineInput& in, bool fold, bool media_end) {
  // A fold outranks the end of the media, and both outrank the job state, so the operator sees the
  // cause before the progress.
  if (fold) return {"<Fold detected!>"};
  if (media_end) return {"<End of media>"};
  switch (in.job_state) {
    case kJobIdle: return {"<Ready>"};
    case kJobPrinting: return PrintingText(in);
    default: return CommonStateText(in);
  }
}

std::string MediaLineText(const std::string& name, double gap_mm, const std::string& media_code) {
  std::string code;
  if (!media_code.empty()) code = "- <Media code>: " + media_code;
  // The name is cut to 63 bytes, and snprintf cuts the whole line to fit the buffer, so a long
  // media code loses its end. A gap of 2.04 is shown as 2.0.
  char text[256];
  std::snprintf(text, sizeof text, "%s: %.63s - %s: %.1f %s", "<Media>", name.c_str(), "<Head gap>",
                gap_mm, code.c_str());
  return text;
}

// ---- the remote-mode page ----

void UI_PAGE_RemoteModePage::Build(QELpage* target) {
  ClearControls();
  if (target == nullptr) target = this;
  // Remembers the state the page was built in, so that the first Update does not take it for a
  // change.
  seen_job_ = JobState.load();
  BuildOperationPage(target, false);
}

void UI_PAGE_RemoteModePage::Paint(QELwnd* window) { PaintOperationPage(window); }

// Setting the two keys once is enough, because Update leaves this page as soon as remote mode is
// off.
void UI_PAGE_RemoteModePage::OnEnter() {
  GetWidget(ID_LOCAL)->SetValue(0);
  GetWidget(ID_REMOTE)->SetValue(1);
}

// Update grants the permission while the job is idle; it is withdrawn here so that it does not
// outlast the page.
void UI_PAGE_RemoteModePage::OnLeave() { PowerOffAllowed = false; }

void UI_PAGE_RemoteModePage::Update(bool tick) {
  // The blink phase advances on ticks alone, so extra redraws in between do not disturb its
  // rhythm.
  if (tick) ++ticks_;
  const int job = JobState.load();
  PowerOffAllowed = job == kJobIdle;
  if (CTRL_IsRemoteMode() == 0) {
    ShowPage("LocalModePage");
    return;
  }
  if (job != seen_job_) {
    // Stored before the page call, so the next Update in the same state goes on to draw the lines.
    seen_job_ = job;
    ShowPage(nullptr);
    return;
  }
  SetLine(GetWidget(ID_STATUS), RemoteStatusText(ReadJob(job, ticks_)));
  // The gap shown is the preset's head height plus the offset parameter, which counts as 0 when it
  // is not defined.
  const double gap = CurrentMediaPreset().head_height_mm + PanelParm("Motion.CarriageHeight.OffsetMM");
  GetWidget(ID_MEDIAINFO)->Printf(
      "%s", MediaLineText(ParmText("Status.CurrentMediaName"), gap,
                          ParmText("Status.CurrentMediaCode")).c_str());

  // With this parameter set, the warning flags are not examined and the page stays in remote mode.
  if (PanelParm("Devices.Debug.IgnoreWarnings") != 0) return;
  if (CTRL_ActiveStatusFlags(kStatusMaskRemoteMode) == 0) return;
  // Local mode comes first, then the home command when ink is empty, and the page change last.
  // Other flags in the mask end remote mode without the home command.
  CTRL_EnterLocalMode(1);
  if (CTRL_StatusFlag(kInkEmptyBit)) {
    LogMain("EnterLocalMode due to InkEnd");
    // The keypad's home command, as the panel runs it.
    if (QELpanel* panel = MainPanel()) panel->OnCommandMessage(kHomeCommand, 0);
  }
  ShowPage("LocalModePage");
}

bool UI_PAGE_RemoteModePage::OnCommand(int id, bool async) { return OnControl(id, async); }

// ---- the test-print page ----

void UI_PAGE_TestPrintPage::Build(QELpage* target) {
  ClearControls();
  if (target == nullptr) target = this;
  BuildOperationPage(target, true);
}

void UI_PAGE_TestPrintPage::Paint(QELwnd* window) { PaintOperationPage(window); }

void UI_PAGE_TestPrintPage::Update(bool) {
  // Returns right after ending the test print, without drawing anything more on this page.
  if (!print::TestPrintRunning()) {
    // Ends the test print and returns to the page it was started from.
    PanelTestDrawControl(0);
    return;
  }
  // The tick count is passed as 0 because the test page's texts do not blink.
  const JobLineInput in = ReadJob(JobState.load(), 0);
  SetLine(GetWidget(88), TestStatusText(in, CTRL_GetStatus(kFoldStatus) != 0,
                                        CTRL_StatusFlag(kEndOfMediaBit)));
  // The pause and play keys follow the job's paused flag on each update, so they also show a pause
  // that was not started from these keys.
  const bool paused = CurrentJob().paused.load() != 0;
  GetWidget(ID_TEST_LOCAL)->SetValue(paused ? 1 : 0);
  GetWidget(ID_TEST_REMOTE)->SetValue(paused ? 0 : 1);
}

bool UI_PAGE_TestPrintPage::OnCommand(int id, bool async) {
  switch (id) {
    case ID_TEST_LOCAL:
      // An async call changes nothing and returns false; the switch is made in the call that is
      // not async.
      if (async) return false;
      LogMain("EnterLocalMode from TestPrintPage");
      CTRL_EnterLocalMode(1);
      return true;
    case ID_TEST_REMOTE:
      if (async) return false;
      // Already in remote mode: the command counts as handled, and the paused flag and the roll
      // mode are left alone.
      if (CTRL_IsRemoteMode() != 0) return true;
      CTRL_EnterRemoteMode();
      CurrentJob().paused = 0;
      // The selected roll mode comes into force here, so a selection made during the pause applies
      // from this resume on.
      PressureRollAppliedMode = PressureRollMode.load();
      return true;
    default:
      return OnControl(id, async);
  }
}

// ---- "FeedCompAndWasher" ----

void UI_PAGE_FeedCompAndWasher::Build(QELpage* target) {
  // Unlike the other two pages, this one does not clear its controls first; it adds to what the
  // target holds. The model is read at build time and decides whether the antifoam line is there.
  if (target == nullptr) target = this;
  AddLayout(target, FeedCompLayout(ModelId.load()));
}

void UI_PAGE_FeedCompAndWasher::Update(bool) {
  // The antifoam key can be used only while the washer is up.
  GetWidget(ID_ANTIFOAM)->Enable(UnitCommands().WasherUp != 0);
}

bool UI_PAGE_FeedCompAndWasher::OnCommand(int id, bool async) {
  // The two antifoam fields are the only commands handled here. Their values are logged from the
  // current preset, which is then saved under the current media's name.
  if (id != ID_ANTIFOAM_FREQUENCY && id != ID_ANTIFOAM_DURATION) return OnControl(id, async);
  if (async) return false;
  const MediaPreset& preset = CurrentMediaPreset();
  LogPrint(GetLog(), AppLogCategories[kLogMainApp], "Antifoam changed: duration=%d, frequency=%d",
           static_cast<int>(preset.antifoam_duration), static_cast<int>(preset.antifoam_frequency));
  MediaStore::Save(GetApp(), ParmText("Status.CurrentMediaName"));
  return true;
}
