// Operator events: the one place where the records of "events.log" are made (pauses with their
// reasons, job start and end, remote-mode time-outs, power off, media codes, ink warnings).

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_events.h"
#include "frameworklib/parm.h"
#include "frameworklib/ui/popups.h"
#include "frameworklib/utils.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_init.h"
#include "machine/ctrl_supervision.h"
#include "platform/clock.h"
#include "print/job_record.h"
#include "print/print_path.h"
#include "print/waveform.h"
#include "ui/plx_operator_events.h"
#include "ui/plx_panel.h"
#include "ui/plx_panel_internal.h"

// The figures are created at the first call and shared by all callers; each field is atomic on its
// own, so a reader can see the count before the matching time.
JobPauseFigures& JobPauses() {
  static JobPauseFigures figures;
  return figures;
}

namespace {

std::int64_t Now() { return platform::Clock().Now().seconds; }

float RunningMetres() {
  return JobState.load() != kJobIdle ? print::Job().printed_length_m.load() : 0.0f;
}

std::string ParmText(const char* name) {
  QELparm* p = QELparm::FindExisting(name);
  return p != nullptr ? p->Text() : std::string();
}

// Kinds 37 to 39 count as a pause of the running job.
void CountPause() {
  if (JobState.load() != kJobIdle) JobPauses().pause_count.fetch_add(1);
}

// Returns true when nothing needs asking or the reason was recorded, false when an entry was
// cancelled, not valid or could not be asked for. The order number is checked before the log
// setting, so it is demanded even with the event log off.
bool PauseReason(PlxPanel* panel) {
  // Order number of the running job, once per job.
  print::JobParameters& job = print::Job().p;
  if (JobState.load() != kJobIdle && PanelParm("Options.Fennaro.OrderNumberRequired") != 0 &&
      print::CopyJobText(job.order_number).empty()) {
    if (panel == nullptr) return false;
    QELparm number("", "", 0, "%s", "");
    if (!panel->EditParameter("Numero ordine/disposizione", &number, false)) return false;
    // Cut to the field's size less the terminator before the check, so the text that is checked is
    // the text that is stored.
    const std::string typed = number.Text().substr(0, sizeof job.order_number - 1);
    // Taken after the entry box has closed, so this lock is not held while the operator types.
    std::lock_guard lock(print::JobTextsMutex());
    if (!ValidOrderNumber(typed)) {
      job.order_number[0] = '\0';
      return false;
    }
    std::snprintf(job.order_number, sizeof job.order_number, "%s", typed.c_str());
  }
  if (PanelParm("Settings.EventLog.EnableLog") == 0) return true;
  const std::int64_t start = CTRL_PauseStartTime();
  const std::int64_t elapsed = Now() - start;
  if (elapsed < static_cast<std::int64_t>(PanelParm("Settings.EventLog.MinimumPauseTime")))
    return true;
  PlxAppCore* app = GetAppCore();
  PlxEventList* list = app != nullptr ? app->EventList() : nullptr;
  if (list == nullptr || panel == nullptr) return false;
  std::vector<std::string> lines;
  std::vector<int> entries;
  // Rows with id 0 are left out, so list positions and table indices drift apart; entries keeps
  // the way back. With ids 5, 0, 7 it holds 0 and 2, and choice 2, counted from 1, leads to index
  // 2.
  for (int i = 0; i < PlxEventList::kEntries; ++i) {
    const std::uint8_t id = list->Id(i);
    if (id == 0) continue;
    char line[64];
    std::snprintf(line, sizeof line, "%02d - %s", id, list->Name(i).c_str());
    lines.emplace_back(line);
    entries.push_back(i);
  }
  char time_text[kFormatTimeBufferSize];
  FormatTime(time_text, kTimeDuration, elapsed, 0, true);
  char title[96];
  std::snprintf(title, sizeof title, "Enter pause reason (Elapsed time: %s)", time_text);
  const int chosen = panel->PauseReasonList(title, lines);
  if (chosen <= 0 || chosen > static_cast<int>(entries.size())) return false;
  const int entry = entries[static_cast<std::size_t>(chosen - 1)];
  OperatorEventRecord record;
  if (list->NotesRequired(entry)) {
    QELparm notes("", "", 0, "%s", "");
    if (!panel->EditParameter("Enter notes", &notes, false)) return false;
    record.notes = notes.Text().substr(0, kPauseNotesSize);
  }
  record.code = list->Id(entry);
  record.description = list->Name(entry);
  // Read again after the boxes, so the time spent choosing and typing counts towards the pause;
  // the record is stamped with the pause's start.
  record.duration = static_cast<std::int32_t>(Now() - start);
  record.metres = RunningMetres();
  PlxAppCore::AppendEventLog(record, start);
  if (JobState.load() != kJobIdle) {
    JobPauses().pause_count.fetch_add(1);
    JobPauses().recorded_pauses.fetch_add(1);
    JobPauses().pause_time.fetch_add(record.duration);
  }
  return true;
}

void MediaCode() {
  const std::string code = ParmText("Status.CurrentMediaCode");
  if (code.empty()) return;
  OperatorEventRecord record;
  record.code = kEventMediaCode;
  record.description = "Media code";
  record.notes = code;
  record.metres = RunningMetres();
  PlxAppCore::AppendEventLog(record, 0);
  CountPause();
}

}  // namespace

// The comparison with '0' and '9' does not depend on the locale or on the sign of char. 123456 is
// refused as too short, 1234567 passes.
bool ValidOrderNumber(const std::string& number) {
  if (number.size() <= 6) return false;
  return std::all_of(number.begin(), number.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

int PlxPanel::PauseReasonList(const char* title, const std::vector<std::string>& lines) {
  return ListChoice(20, title, lines, 35);
}

// Kinds 36 and 20 are dealt with before the log setting is read: a power-off is recorded even with
// the log off, and kind 20 has its order number to ask for. False comes back from kind 20 alone;
// unknown kinds give true.
bool PlxPanel::RecordOperatorEvent(int kind, int row) {
  PlxAppCore* app = GetAppCore();
  if (app == nullptr) return true;
  if (kind == 36) {
    const std::int64_t off = app->MachineData().power_off_time();
    // Zero is taken as no stored power-off time, so there is no span to report.
    if (off == 0) return true;
    OperatorEventRecord record;
    record.code = kEventPowerOff;
    record.description = "Power off";
    record.duration = static_cast<std::int32_t>(Now() - off);
    PlxAppCore::AppendEventLog(record, off);
    return true;
  }
  if (kind == 20) return PauseReason(MainPlxPanel());
  if (PanelParm("Settings.EventLog.EnableLog") == 0) return true;
  OperatorEventRecord record;
  switch (kind) {
    case 33: {
      // From the remote-mode start that timed out, as long as the time-out; the stamp is spent.
      SupervisionState& s = Supervision();
      const std::int64_t start = s.RemoteIdleStamp;
      record.code = kEventRemoteModeTimeout;
      record.description = "Remote mode timeout";
      // Minutes to seconds: a setting of 5 gives a duration of 300.
      record.duration =
          static_cast<std::int32_t>(PanelParm("Settings.EventLog.RemoteModeTimeout") * 60);
      PlxAppCore::AppendEventLog(record, start);
      s.RemoteIdleStamp = 0;
      return true;
    }
    case 34:
      record.code = kEventStartJob;
      record.description = "Start job";
      // Keeps the returned index of the start record in the job figures; the media code is
      // appended after it.
      JobPauses().event_index = PlxAppCore::AppendEventLog(record, 0);
      MediaCode();
      return true;
    case 35: {
      record.code = kEventEndJob;
      record.description = "End job";
      // A job aborted without a reason ends where its last pause began.
      const bool no_reason =
          JobState.load() == kJobAborting && CurrentJob().abort_code.load() == 0;
      PlxAppCore::AppendEventLog(record, no_reason ? CTRL_PauseStartTime() : 0);
      return true;
    }
    case 37:
      MediaCode();
      return true;
    case 38:
    case 39: {
      // Bounds the index into colour_indices below; a channel out of range is passed over without
      // a record.
      if (row < 0 || row >= InkSetState::kChannels) return true;
      record.code = kind == 38 ? kEventInkLow : kEventInkEnd;
      record.description = kind == 38 ? "Ink low" : "Ink end";
      char key[48];
      std::snprintf(key, sizeof key, "InkSet.Color%d.ColorIndex", row + 1);
      const QELparm* index = QELparm::FindExisting(key);
      // Prefers the parameter and falls back to the stored ink set when it is missing. Names count
      // from 1: row 0 reads InkSet.Color1.ColorIndex and appears as Color 1.
      const int colour = index != nullptr ? static_cast<int>(index->Value())
                                          : app->InkSet().colour_indices[row];
      char notes[64];
      std::snprintf(notes, sizeof notes, "Color %d (%s)", row + 1, print::InkColourName(colour));
      record.notes = notes;
      record.metres = RunningMetres();
      PlxAppCore::AppendEventLog(record, 0);
      CountPause();
      return true;
    }
    default:
      return true;
  }
}
