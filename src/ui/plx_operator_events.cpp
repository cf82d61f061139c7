#include <cstdio>

#include "app/core/plx_events.h"
#include "app/core/plx_app_core.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_supervision.h"
#include "platform/clock.h"
#include "print/job_record.h"
#include "print/print_path.h"
#include "print/waveform.h"
#include "ui/plx_panel.h"

namespace {

double Parm(const char* name) {
  const QELparm* p = QELparm::FindExisting(name);
  return p != nullptr ? p->Value() : 0.0;
}

}  // namespace

bool PlxPanel::RecordOperatorEvent(int kind, int row) {
  PlxAppCore* app = GetAppCore();
  if (app == nullptr) return true;
  if (kind == 36) {
    const std::int64_t off = app->MachineData().power_off_time();
    if (off == 0) return true;
    OperatorEventRecord record;
    record.code = kEventPowerOff;
    record.description = "Power off";
    record.duration = static_cast<std::int32_t>(platform::Clock().Now().seconds - off);
    PlxAppCore::AppendEventLog(record, off);
    return true;
  }
  if (Parm("Settings.EventLog.EnableLog") == 0) return true;
  if (kind == 33) {
    // From the remote-mode start that timed out, as long as the time-out; the stamp is spent.
    SupervisionState& s = Supervision();
    const std::int64_t start = s.RemoteIdleStamp;
    OperatorEventRecord record;
    record.code = kEventRemoteModeTimeout;
    record.description = "Remote mode timeout";
    record.duration = static_cast<std::int32_t>(Parm("Settings.EventLog.RemoteModeTimeout") * 60);
    PlxAppCore::AppendEventLog(record, start);
    s.RemoteIdleStamp = 0;
  }
  if (kind == 38 || kind == 39) {
    if (row < 0 || row >= InkSetState::kChannels) return true;
    OperatorEventRecord record;
    record.code = kind == 38 ? kEventInkLow : kEventInkEnd;
    record.description = kind == 38 ? "Ink low" : "Ink end";
    char notes[64];
    std::snprintf(notes, sizeof notes, "Color %d (%s)", row + 1,
                  print::InkColourName(app->InkSet().colour_indices[row]));
    record.notes = notes;
    if (JobState.load() != kJobIdle) record.metres = print::Job().printed_length_m.load();
    PlxAppCore::AppendEventLog(record, 0);
  }
  return true;
}
