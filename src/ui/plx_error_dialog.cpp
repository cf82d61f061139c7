// The error and recovery dialog: every error record that reaches the main panel, refined,
// answered by the operator and acted on.

#include <iterator>

#include "app/core/plx_panel_flags.h"
#include "app/core/plx_startup.h"
#include "fieldbus/vek/vek204_board.h"
#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_axis_settings.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "platform/clock.h"
#include "ui/plx_error_dialog.h"
#include "ui/plx_panel.h"
#include "ui/plx_panel_internal.h"
#include "ui/value_keyboards.h"

// Read by ShowEvent when it decides whether a record stays silent; false until something sets it.
std::atomic<bool> InkSupplyPageShown{false};

namespace {

// One answer bit and its button text; a bit with a null caption is listed here but never gets a
// button.
struct Answer {
  int bit;
  const char* caption;  // null: no button
};
constexpr Answer kAnswers[] = {
    {1, "<Retry>"},       {2, "<Restart>"},   {4, "<Power off>"}, {8, nullptr},
    {16, "<Maintenance>"}, {32, "<Continue>"}, {64, nullptr},      {128, "<Restart>"},
    {256, "<Reset>"},     {512, "<Reinit>"},  {1024, "Recovery"}, {2048, "<Heads|diagnostic>"},
};

constexpr std::int64_t kLiftWaitLimitMs = 30000;

int Category() { return AppLogCategories[kLogMainApp]; }

}  // namespace

// Works on the low 16 bits: flags 0 becomes 18 (2 + 16) and 0x10000 becomes 0x10012, while flags
// that name an answer come back unchanged.
int ErrorAnswerFlags(int flags) {
  // Bit 0x10000 only changes how the sub-codes are written.
  return (flags & 0xFFFF) == 0 ? (flags | 18) : flags;
}

// Walks the sixteen answer bits upwards and fills both arrays at the same index, so a picked
// button number leads back to its bit. Flags 18 give <Restart> and <Maintenance> with bits 2 and
// 16 and return 2. The 17th caption slot leaves room for the closing null.
int ErrorButtons(int flags, const char* (&captions)[17], int (&bits)[16]) {
  int n = 0;
  for (int bit = 0; bit < 16; ++bit) {
    const int value = 1 << bit;
    if ((flags & value) == 0) continue;
    for (const Answer& a : kAnswers) {
      if (a.bit == value && a.caption != nullptr) {
        captions[n] = a.caption;
        bits[n++] = value;
      }
    }
  }
  captions[n] = nullptr;
  return n;
}

bool SilentRecord(const ErrorRecord& r, bool ink_supply_page) {
  if ((r.flags & 8) != 0) return true;
  if (ink_supply_page && r.unit == 104 && r.code == 500 && r.sub1 == 31) return true;
  return r.code == 64 && r.sub1 == 31;
}

// Takes the first cause that holds: status bit 14, then 5, then 9, and after these the first
// safety input row whose delayed_output is 0. A row numbered 0 ends the table.
bool RefineSafetyStop(ErrorRecord& record) {
  const std::uint32_t alarms = Ctrl().StatusWord.load();
  int sub1 = 0, sub2 = 0;
  if ((alarms & (1u << 14)) != 0) {
    sub1 = 2;
  } else if ((alarms & (1u << 5)) != 0) {
    sub1 = 4;
  } else if ((alarms & (1u << 9)) != 0) {
    sub1 = 5;
  } else {
    for (const SafetyInput& row : Units().SafetyInputs) {
      if (row.number == 0) break;
      if (row.delayed_output != 0) continue;
      sub1 = 1;
      // Inputs 12 and 20 are reported under the number below, 11 and 19; any other keeps its own.
      sub2 = row.number == 12 ? 11 : row.number == 20 ? 19 : row.number;
      break;
    }
  }
  if (sub1 == 0) return false;
  ErrorRecord refined;
  LookupError(refined, 72, sub1, sub2, 0, nullptr);
  record.flags = refined.flags;
  record.sub1 = sub1;
  record.sub2 = sub2;
  // The texts are copied into the record's own buffers and the pointers set to those, because
  // refined is a local object and is gone on return.
  std::snprintf(record.messageText, sizeof record.messageText, "%s", refined.message);
  std::snprintf(record.idTextBuffer, sizeof record.idTextBuffer, "%s", refined.idText);
  record.message = record.messageText;
  record.idText = record.idTextBuffer;
  return true;
}

int PlxPanel::ShowEvent(platform::MessagePayload& payload) {
  auto* record = dynamic_cast<ErrorRecord*>(&payload);
  if (record == nullptr || record->code == 0) return 0;
  bool expected = false;
  // One record is handled at a time: a second that comes meanwhile returns 0 here and is not
  // queued.
  if (!ShowEventBusy.compare_exchange_strong(expected, true)) return 0;
  bool keep_busy = false;
  // Frees the busy flag on every later return except the restart path, which sets keep_busy.
  struct Clear {
    bool& keep;
    ~Clear() {
      if (!keep) ShowEventBusy.store(false);
    }
  } clear{keep_busy};

  CTRL_StopAllAxes();
  FlushLog(GetLog());
  if (record->code == 72) {
    CTRL_Sleep(500);
    RefineSafetyStop(*record);
  }
  const int flags = ErrorAnswerFlags(record->flags);

  if ((flags & 128) != 0 && PanelMachineState() == 0) {
    QELparm* retries = QELparm::FindExisting("Status.StartupRetryCount");
    // A missing counter reads as 2, which also keeps the branch below from using the null pointer.
    // Counts 0 and 1 restart without asking; at 2 the operator gets the box.
    const int count = retries != nullptr ? static_cast<int>(retries->Value()) : 2;
    if (count < 2) {
      LogPrint(GetLog(), Category(), "Error requiring restart during boot!");
      retries->Set(count + 1, false);
      retries->Changed(true);
      CTRL_Sleep(2000);
      EndLoop(3);
      // The flag stays set once the loop is told to end, so further records are turned away during
      // the restart.
      keep_busy = true;
      return 0;
    }
  }

  ErrorRecord shown_flags;
  shown_flags.flags = flags;
  shown_flags.unit = record->unit;
  shown_flags.code = record->code;
  shown_flags.sub1 = record->sub1;
  if (SilentRecord(shown_flags, InkSupplyPageShown.load())) {
    CTRL_ClearCommandError();
    return 0;
  }

  if (record->unit == 103 && record->code == 500 &&
      (record->sub1 == 38 || record->sub1 == 88 || record->sub1 == 89)) {
    CTRL_Sleep(250);
    const std::int64_t start = platform::MonotonicMs();
    bool clear_to_lift = true;
    // Polls every 100 ms until status 2 reads 0. After 30 s the lift command is skipped and
    // ZLiftedForError stays as it was, and the dialog still appears.
    while (CTRL_GetStatus(2) != 0) {
      if (platform::MonotonicMs() - start >= kLiftWaitLimitMs) {
        LogPrint(GetLog(), Category(),
                 "Heads not lifted: the machine did not allow it within 30 s");
        clear_to_lift = false;
        break;
      }
      CTRL_Sleep(100);
    }
    if (clear_to_lift) {
      CTRL_ExecuteCommand(CMD_Z_POSITION, 0);
      ZLiftedForError = true;
    }
  }

  const char* captions[17] = {};
  int bits[16] = {};
  const int buttons = ErrorButtons(flags, captions, bits);

  if (DryerPanelShown.load()) {
    SetPresenting(false);
    LeaveDryerPanel();
    SetPresenting(true);
  }

  const int picked = ErrorBox(record->message, record->idText, captions, nullptr);
  CTRL_ClearCommandError();
  if (record->code == 71) CTRL_UpdateFoldSensorThresholds();
  ShowPage(nullptr);
  // A result outside the button list becomes 0, for which CarryOutAnswer does nothing. With flags
  // 18, picked 1 gives bit 16.
  const int bit = picked >= 0 && picked < buttons ? bits[picked] : 0;
  CarryOutAnswer(bit);
  return bit;
}

void PlxPanel::CarryOutAnswer(int bit) {
  switch (bit) {
    case 2:
      GetServiceMachine().Control(2);
      break;
    case 4:
      EndLoop(0);
      break;
    case 16:
      // The command is sent below state 3 only; state 5 is set either way.
      if (PanelMachineState() < 3) ExecuteCommand(2, 0, false);
      PanelSetMachineState(5);
      break;
    case 128:
      PanelSetMachineState(0);
      ShowPage("StartupPage");
      EndLoop(3);
      break;
    case 256:
      CTRL_SetOutput(4, 1);
      break;
    case 512:
      PanelSetMachineState(1);
      ShowPage("StartupPage");
      CTRL_SetOutput(4, 1);
      break;
    case 1024:
      vek::VEK204Board::RequestRecovery(true);
      GetServiceMachine().Control(2);
      break;
    case 2048:
      ShowPage("HeadsDiagnostics");
      break;
    default:  // 1 Retry, 32 Continue, none
      break;
  }
}
