#include "app/plx_app.h"
#include "app/plx_events.h"
#include "platform/clock.h"
#include "ui/plx_panel.h"

bool PlxPanel::RecordOperatorEvent(int kind, int /*row*/) {
  PlxApp* app = GetPlxApp();
  if (app == nullptr) return true;
  if (kind == 36) {
    const std::int64_t off = app->MachineData().power_off_time();
    if (off == 0) return true;
    OperatorEventRecord record;
    record.code = kEventPowerOff;
    record.description = "Power off";
    record.duration = static_cast<std::int32_t>(platform::Clock().Now().seconds - off);
    PlxApp::AppendEventLog(record, off);
  }
  return true;
}
