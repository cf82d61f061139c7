/*
 * Shows the print heads as a scrolling list, one lamp and one text line per head, with buttons for
 * power, reinitialising and a connection speed test. Update copies each visible head's values from
 * the link and the parameters into a HeadsDiagnosticsInput, and HeadsDiagnosticsLine turns that
 * into a lamp and a text without touching the page. JobState decides the layout: Build and OnEnter
 * choose columns and buttons by it, so SpeedTest shows the page again after waiting for the job to
 * start or end. OnEnter sets the link's report interval and OnLeave puts it back to 0.
 */
#include <algorithm>
#include <cstdio>

#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/ui/ui_style.h"
#include "frameworklib/ui/widget.h"
#include "frameworklib/ui/qeldc.h"
#include "frameworklib/ui/qelwnd.h"
#include "machine/ctrl_control.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "print/head_control.h"
#include "print/print_path.h"
#include "print/test_draw_control.h"
#include "print/zavhc_commands.h"
#include "print/zavhc_link.h"
#include "ui/heads_pages.h"
#include "ui/plx_panel.h"
#include "ui/plx_panel_internal.h"

namespace {

using P = UI_PAGE_HeadsDiagnostics;

constexpr double kPx = 4096;  // a position or size of 4096 + n is n pixels
// These lamp codes are also or-ed into button styles, as kGreen is in Build, so a changed value
// affects both uses.
constexpr int kLedOff = 0, kGreen = 1, kRed = 2, kYellow = 3, kBlue = 4, kGrey = 5;

// Entries 0 to 31 belong to the error word and 32 to 63 to the warning word, by bit. Index 37 is
// therefore warning bit 5. The position is the meaning, so entries cannot be moved or dropped.
constexpr const char* kErrorTexts[64] = {
    "Board not initialized", "Board set temperature error", "Board communication failure",
    "Voltage protection", "Power module failure", "Power module voltage out of range",
    "Error bit 6", "Head not found", "Error bit 8", "Printjob error", "Head not found",
    "Error bit 11", "Printjob error", "Processor halted", "Head overtemperature",
    "Head overtemperature", "Error bit 16", "Error bit 17", "Error bit 18", "Error bit 19",
    "Error bit 20", "Error bit 21", "Error bit 22", "Error bit 23", "Error bit 24",
    "Error bit 25", "Error bit 26", "Error bit 27", "Error bit 28", "Error bit 29",
    "Error bit 30", "Connection lost!",
    "High temperature", "WARNING_MC_ONB_LAST_WRITE", "WARNING_POW_WAITING_DATA",
    "WARNING_EEPROM_ACCESS", "Warning bit 4", "Temperature sensor failure",
    "Stepper board failure", "Warning bit 7", "Temperature sensor failure",
    "Voltage out of range", "Head not connected", "Head not connected", "Data link failure",
    "Data link failure", "Control link failure", "Control link failure", "Head 1 overclock",
    "Head 2 overclock", "Warning bit 18", "Warning bit 19", "Warning bit 20", "Warning bit 21",
    "Warning bit 22", "Warning bit 23", "Warning bit 24", "Warning bit 25", "Warning bit 26",
    "Warning bit 27", "Warning bit 28", "Warning bit 29", "Warning bit 30", "Warning bit 31"};

// Indexed by head state, in step with kStateTexts and kStateColours. States 0 to 2 read as
// progress while the heads initialise and as failures afterwards; entries 3 to 6 are the same in
// both tables.
constexpr const char* kStateTextsInitialising[7] = {
    "Connecting to ZavHC", "Connecting to HCC", "Connecting to Printhead", "Ready",
    "Head error", "Head in warning state", "Incompatible print head"};
constexpr const char* kStateTexts[7] = {
    "ZavHC connection failure", "HCC connection failure", "Printhead not found", "Ready",
    "Head error", "Head in warning state", "Incompatible print head"};
// kLedOff here means that the state alone does not light the lamp; an error, a warning or a
// compatibility result can still light it.
constexpr int kStateColours[7] = {kLedOff, kBlue, kGrey, kGreen, kRed, kYellow, kRed};

// Columns: width in pixels << 16 | alignment (2 right).
constexpr int kColumns[] = {200 << 16, 70 << 16, 60 << 16 | 2, 35 << 16 | 2, 0};
// Three columns for the three fields of a job line. Both sets add up to 365 pixels, so the list
// keeps its width when a job starts.
constexpr int kJobColumns[] = {235 << 16, 70 << 16, 60 << 16 | 2, 0};

// Expects an index from 0 to 63. The words are unsigned, so bit 31 shifts down without sign
// extension.
bool BitSet(int index, std::uint32_t error, std::uint32_t warning) {
  const std::uint32_t word = index < 32 ? error : warning;
  return (word >> (index % 32) & 1u) != 0;
}

void Log(const char* text) { LogPrint(GetLog(), AppLogCategories[kLogMainApp], "%s", text); }

// The lower limit of 1 matters: Update divides by this count to find a line's colour row.
int HeadsPerColor() {
  return std::clamp(static_cast<int>(PanelParm("HeadsLayout.HeadsPerColor")), 1,
                    print::kHeadPositions);
}
// May be 0, which leaves the list without entries.
int Rows() { return std::clamp(Heads().ink_rows.load(), 0, print::kHeadRows); }
int Entries() { return Rows() * HeadsPerColor(); }
// The parameters are laid out with a fixed stride of 8 per head position, however many rows are in
// use: r = 2, h = 1 reads parameter 304 + 2 + 8 = 314.
int PortCode(int r, int h) { return static_cast<int>(parms[304 + r + 8 * h].Value()); }
bool BoardsOn() { return PanelParm("Status.BoardsPower") != 0; }
bool JobRuns() { return JobState.load() != kJobIdle; }

// Polls every millisecond until the job state is (or, with `until_not`, leaves) `state`; false
// when the limit passes first.
bool WaitJobState(std::int32_t state, bool until_not) {
  // Blocks the calling thread for up to kSpeedTestWaitMs. The state is tested before the clock, so
  // a state that is already right returns at once.
  const std::int64_t start = platform::MonotonicMs();
  // With until_not false this loops while the state differs from the wanted one; with true it
  // loops while they are equal.
  while ((JobState.load() == state) == until_not) {
    if (platform::MonotonicMs() - start >= P::kSpeedTestWaitMs) return false;
    platform::SleepMs(1);
  }
  return true;
}

platform::Thread& SpeedTestThread() {
  // A function-level static outlives any visit to the page, so the next start can still join the
  // thread of the previous run.
  static platform::Thread thread;
  return thread;
}

}  // namespace

const char* HeadErrorText(int index) { return kErrorTexts[std::clamp(index, 0, 63)]; }

// Works only on its input and the caller's text index, so it can be run without a page or a link.
// Later steps override earlier ones: the state gives the first colour and text, then the error and
// warning words, then the compatibility.
HeadsDiagnosticsRow HeadsDiagnosticsLine(const HeadsDiagnosticsInput& in, int* text_index) {
  HeadsDiagnosticsRow out;
  int c = -1, ch = -1;
  const bool head = print::DecodeHeadCode(in.code, &c, &ch);
  // The default row is returned with an unlit lamp and no caption, and text_index is left alone.
  // With the boards off the text is "Power off" even for a position without a valid code.
  if (!head || !in.boards_on) {
    char line[64];
    std::snprintf(line, sizeof line, " %s|| ", in.boards_on ? "Not configured" : "Power off");
    out.line = line;
    return out;
  }
  char caption[64];  // four ints at their widest fit
  // Row 0, head 1 on controller index 0, channel 4 with group 1 gives "1.2 [1/3] ": the last
  // number is 4 / 2 + 1. The group is raised to at least 1 to avoid a division by zero.
  std::snprintf(caption, sizeof caption, "%d.%d [%d/%d] ", in.row + 1, in.head + 1, c + 1,
                ch / (2 * std::max(in.group, 1)) + 1);
  out.caption = caption;

  // Both state tables have seven entries, so a reported state outside 0 to 6 is pulled to the
  // nearest one before it is used as an index.
  const int state = std::clamp(in.state, 0, 6);
  out.colour = kStateColours[state];
  out.led = out.colour != kLedOff ? 1 : 0;
  // Blinks while a connection is being made: the lamp is dark on even ticks. The lit calls below
  // set it again, so a head with an error does not blink.
  if ((state == 1 || state == 2) && in.initialising && in.ticks % 2 == 0) out.led = 0;
  auto lit = [&](int colour) {
    out.colour = colour;
    out.led = 1;
  };
  // The order is the priority. An error overrides a warning, and a compatibility of 1 to 3
  // overrides both.
  if (in.warning_word != 0) lit(kYellow);
  if (in.error_word != 0) lit(kRed);
  if (in.has_record && in.compatibility == 1) lit(kRed);
  if (in.has_record && in.compatibility == 2) lit(kYellow);
  if (in.has_record && in.compatibility == 3) lit(kGreen);

  std::string status = in.initialising ? kStateTextsInitialising[state] : kStateTexts[state];
  if (in.error_word != 0 || in.warning_word != 0) {
    // A reference, so both the clamp and the search below are written back to the caller's index
    // and carry over to the next call.
    int& index = *text_index;
    index = std::clamp(index, 0, 63);
    // A text whose bit has gone is not kept for the rest of its turn.
    if (in.advance || !BitSet(index, in.error_word, in.warning_word)) {
      // Searches upwards and wraps, so the set bits take turns. With error bit 3 and warning bit 5
      // set, index 3 moves to 37 and then, through 67 % 64, back to 3. Step 64 returns to the
      // starting index, which keeps a single set bit on show.
      for (int step = 1; step <= 64; ++step) {
        const int next = (index + step) % 64;
        if (BitSet(next, in.error_word, in.warning_word)) {
          index = next;
          break;
        }
      }
    }
    status = kErrorTexts[index];
  }
  // Replaces the text only after the index has been dealt with, so the rotation goes on behind it.
  if (in.has_record && in.compatibility != 0) status = "Incompatible printhead";

  char line[160];
  if (in.job) {
    std::snprintf(line, sizeof line, " %s|%d MB/s| %d", status.c_str(), in.speed, in.errors);
  } else {
    // Values appear as the connection gets further: the encoder from state 2, the identification
    // from state 3. Before that their fields stay empty but keep their separators, so the
    // temperature stays in the last column.
    const std::string encoder = state >= 2 ? std::to_string(in.encoder) : std::string();
    std::snprintf(line, sizeof line, " %s|%s| %s|%4.1f", status.c_str(),
                  state >= 3 ? in.identification.c_str() : "", encoder.c_str(), in.temperature);
  }
  out.line = line;
  return out;
}

void UI_PAGE_HeadsDiagnostics::Build(QELpage* target) {
  ClearControls();
  // A call meant for another page only clears this one; null means this page too.
  if (target != nullptr && target != this) return;
  const bool job = JobRuns();
  const int entries = Entries();
  AddControls(1, 0, 0, 1.75, kPx + 15, 0.75, kPx + 17, nullptr, UI_CENTER, ID_LED0, "ID_LED0",
              "Head", nullptr);
  // The degree sign and the C are separate literals because C is a hexadecimal digit and would
  // otherwise be read as part of the \xB0 escape.
  AddControls(1, 0, 0, 2.5, kPx + 15, 3.75, kPx + 17, nullptr, UI_CENTER, ID_LIST0, "ID_LIST0",
              job ? " Status|Speed|Errors" : " Status|Serial|Encoder|\xB0" "C", nullptr);
  char name[32];
  // All 32 slots are created whatever the number of entries. Slots past the entries get a plain
  // field in place of a lamp.
  for (int n = 0; n < kRows; ++n) {
    const double y = kPx + 32 + 17 * n;
    std::snprintf(name, sizeof name, "ID_LED1+%d", n);
    if (n < entries) {
      // The caption stands left of the lamp, inside the list's frame only in the small font.
      AddControlsCopy(1, 0, 0, 2.31, y, 0.75, kPx + 17, "[17,17]",
                      UI_LED | UI_SMALL | UI_LEFT | UI_FONT_SMALL,
                      static_cast<short>(ID_LED1 + n), name, "", nullptr);
    } else {
      AddControlsCopy(1, 0, 0, 1.75, y, 0.75, kPx + 17, nullptr, UI_CENTER,
                      static_cast<short>(ID_LED1 + n), name, "", nullptr);
    }
    std::snprintf(name, sizeof name, "ID_LIST1+%d", n);
    AddControlsCopy(1, 0, 0, 2.5, y, 3.75, kPx + 17, nullptr, UI_LEFT,
                    static_cast<short>(ID_LIST1 + n), name, "", nullptr);
  }
  IncludePage("MenuParms", ID_MENU_ENTRY);
  // Reinitialising and power switching are not offered during a job. Their widgets are then
  // absent, which is why Update tests each GetWidget result.
  if (!job) {
    AddControls(1, 0, 0, 7, 0, 1, 1, nullptr, UI_BUTTON, ID_HEADS_REINIT, "ID_HEADS_REINIT",
                "Reinit", nullptr);
    if (ModelId == 8) {
      AddControls(1, 0, 0, 7, 1, 1, 1, nullptr, UI_BUTTON | kGreen, ID_BOARDSPOWER,
                  "ID_BOARDSPOWER", "Enable", nullptr);
    } else {
      AddControls(1, 0, 0, 7, 1, 1, 1, nullptr, UI_LONG_ON | UI_BUTTON | kGreen, ID_BOARDSPOWER,
                  "ID_BOARDSPOWER", "Board\nPower", nullptr);
    }
    AddControls(1, 0, 0, 7, 8, 1, 1, nullptr, UI_LONG_ON | UI_BUTTON | kGreen, ID_HEADSPOWER,
                "ID_HEADSPOWER", "Heads\nPower", nullptr);
  }
  AddControls(1, 0, 0, 7, 9, 1, 1, nullptr, UI_BUTTON | kGreen, ID_HEADS_SPEED_TEST,
              "ID_HEADS_SPEED_TEST", "Speed test", nullptr);
  AddControls(1, 0, 0, 6.3, kPx + 9, 0.4, kPx + 573, nullptr, UI_SCROLLBAR, ID_SCROLL,
              "ID_SCROLL", nullptr, nullptr);
}

void UI_PAGE_HeadsDiagnostics::Paint(QELwnd* window) {
  QELpage::Paint(window);
  if (window == nullptr) return;
  window->background().DrawBevel(171, 9, 455, 573, 0, 1);
  window->RestoreBackground(0, 0, 0, 0);
}

void UI_PAGE_HeadsDiagnostics::OnEnter() {
  // Must be chosen by the same test as the headings in Build, or the separators in the lines would
  // not match the columns.
  const int* columns = JobRuns() ? kJobColumns : kColumns;
  for (const int id : {ID_LED0, ID_LIST0}) {
    if (QELwidget* w = GetWidget(id)) w->SetFillColour(200, 220, 250, 128);
  }
  if (QELwidget* header = GetWidget(ID_LIST0)) header->SetColumns(columns);
  for (int n = 0; n < kRows; ++n) {
    const int alpha = n % 2 == 0 ? 128 : 64;
    if (QELwidget* led = GetWidget(ID_LED1 + n)) led->SetFillColour(220, 220, 220, alpha);
    if (QELwidget* line = GetWidget(ID_LIST1 + n)) {
      line->SetFillColour(220, 220, 220, alpha);
      line->SetColumns(columns);
    }
  }
  if (QELwidget* bar = GetWidget(ID_SCROLL)) {
    const int entries = Entries();
    bar->scroll_total = entries;
    bar->scroll_page = kRows;
    // The old position may lie past the end after the layout has shrunk. With 40 entries and 32
    // slots the highest position is 8.
    bar->scroll_pos = std::clamp(bar->scroll_pos, 0, std::max(0, entries - kRows));
    bar->Show(entries > kRows);
  }
  // Paired with the 0 in OnLeave, so this interval applies only while the page is shown.
  ZavHC_SetReportInterval(1000);
}

void UI_PAGE_HeadsDiagnostics::OnLeave() { ZavHC_SetReportInterval(0); }

void UI_PAGE_HeadsDiagnostics::Update(bool tick) {
  // Only real ticks count. OnCommand calls with false after scrolling, which redraws the lines
  // without disturbing the blink or the turn of the error texts.
  if (tick) ++ticks_;
  print::ZavHcLink& link = print::Link();
  const bool boards = BoardsOn();
  const bool initialising = print::HeadState() == print::kHeadInitialising;
  const bool job = JobRuns();
  const int per_color = HeadsPerColor();
  const int entries = Entries();
  const QELwidget* bar = GetWidget(ID_SCROLL);
  const int first = std::clamp(bar != nullptr ? bar->scroll_pos : 0, 0,
                               std::max(0, entries - kRows));
  // k is the slot on screen and n the entry in the whole list. With two heads per colour, n = 5 is
  // row 2, head 1.
  for (int k = 0; k < kRows && first + k < entries; ++k) {
    const int n = first + k;
    HeadsDiagnosticsInput in;
    in.row = n / per_color;
    in.head = n % per_color;
    in.code = PortCode(in.row, in.head);
    in.boards_on = boards;
    in.initialising = initialising;
    in.job = job;
    in.group = WipingGroupSize(ModelId);
    in.ticks = ticks_;
    // Each text stays for four ticks before the next set bit gets its turn.
    in.advance = tick && ticks_ % 4 == 0;
    int c = 0, ch = 0;
    int* index = nullptr;
    // Stands in for an undecodable code, for which HeadsDiagnosticsLine returns before it uses the
    // index.
    int unused = 0;
    if (print::DecodeHeadCode(in.code, &c, &ch)) {
      in.state = link.channel_state[c][ch].load();
      in.error_word = static_cast<std::uint32_t>(link.error_flags[c][ch].load());
      in.warning_word = static_cast<std::uint32_t>(link.status_words[c][ch].load());
      in.encoder = link.report3[c][ch].load();
      in.errors = link.report5[c][ch].load();
      in.speed = static_cast<std::int8_t>(link.report5_bytes[c][ch].load());
      // The stored value is in hundredths of a degree: 2534 is shown as 25.3.
      in.temperature = Heads().temperature[c][ch].load() / 100.0;
      print::HeadIdentity identity;
      in.has_record = print::HeadIdentityAt(in.row, in.head, &identity);
      in.identification = identity.text;
      in.compatibility = identity.compatibility;
      // Kept by controller and channel, not by slot, so a head scrolled out of view resumes with
      // the text it had.
      index = &text_index_[c][ch];
    }
    const HeadsDiagnosticsRow row = HeadsDiagnosticsLine(in, index != nullptr ? index : &unused);
    if (QELwidget* led = GetWidget(ID_LED1 + k)) {
      led->SetLed(row.led, row.colour, false);
      led->Printf("%s", row.caption.c_str());
    }
    if (QELwidget* line = GetWidget(ID_LIST1 + k)) line->Printf("%s", row.line.c_str());
  }

  const bool updating = print::BoardsUpdating();
  if (QELwidget* w = GetWidget(ID_BOARDSPOWER)) w->Enable(!updating);
  if (QELwidget* w = GetWidget(ID_HEADSPOWER)) {
    w->Enable(!updating);
    // The value -1 hides the button altogether.
    w->Show(PanelParm("Status.HeadsPower") != -1);
  }
  if (QELwidget* w = GetWidget(ID_HEADS_REINIT)) w->Enable(!initialising && boards);
  if (QELwidget* w = GetWidget(ID_HEADS_SPEED_TEST)) {
    w->Enable(!initialising && boards);
    w->SetValue(job ? 1 : 0);
  }
}

void UI_PAGE_HeadsDiagnostics::SpeedTest() {
  PlxPanel* panel = MainPlxPanel();
  bool done;
  if (JobRuns()) {
    // Only asks for the end; the job itself must bring the state to idle, which the next line
    // waits for.
    JobState.store(kJobAborting);
    done = WaitJobState(kJobIdle, false);
    if (!done) {
      Log("Speed test: the job did not end within 30 s");
      if (panel != nullptr) panel->OkBox("The speed test did not stop");
    }
  } else {
    platform::Thread& thread = SpeedTestThread();
    // A finished run leaves its thread joinable, so it is joined before the handle is reused.
    if (thread.Joinable()) thread.Join();
    thread = platform::Thread("HeadsConnectionTest", platform::ThreadPriority::Normal,
                              [] { print::RunHeadsConnectionTest(); });
    done = WaitJobState(kJobIdle, true);
    if (!done) {
      Log("Speed test: the job did not start within 30 s");
      if (panel != nullptr) panel->OkBox("The speed test did not start");
    }
  }
  // Done after a timeout as well, since the columns and buttons have to follow whatever state the
  // job is in now.
  if (panel != nullptr) panel->ShowPage(nullptr);
}

void UI_PAGE_HeadsDiagnostics::HeadsPower() {
  print::ZavHcLink& link = print::Link();
  // The parameter already holds the wanted state when the command arrives, so this carries it out
  // and does not toggle it.
  const bool on = PanelParm("Status.HeadsPower") > 0;
  const bool act = BoardsOn() && !HeadSimulation;
  if (on) {
    if (act) {
      const int rows = Rows(), per_color = HeadsPerColor();
      for (int r = 0; r < rows; ++r) {
        for (int h = 0; h < per_color; ++h) {
          int c = 0, ch = 0;
          // Each controller has one mask with a bit per channel: channel 2 adds 4. The masks are
          // filled before power is requested, and on switching off they are cleared after the
          // request.
          if (print::DecodeHeadCode(PortCode(r, h), &c, &ch))
            link.heads_power_mask[c].fetch_or(1 << ch);
        }
      }
      ZavHC_SetHeadsPower(1);
    }
    Log("Heads Power ON");
  } else {
    if (act) {
      ZavHC_SetHeadsPower(0);
      for (auto& mask : link.heads_power_mask) mask.store(0);
    }
    Log("Heads Power OFF");
  }
}

bool UI_PAGE_HeadsDiagnostics::OnCommand(int id, bool async) {
  switch (id) {
    case ID_SCROLL:
      Update(false);
      return true;
    case ID_BOARDSPOWER:
      // As with the heads' power, the parameter is read as the state to bring about.
      if (BoardsOn()) {
        HEAD_Control(1);
        Log("Boards Power ON");
      } else {
        HEAD_Control(0);
        CTRL_SetOutput(68, 0);
        Log("Boards Power OFF");
      }
      return true;
    case ID_HEADS_REINIT:
      HEAD_Control(2);
      return true;
    case ID_HEADS_SPEED_TEST:
      SpeedTest();
      return true;
    case ID_HEADSPOWER:
      HeadsPower();
      return true;
    default:
      return OnControl(id, async);
  }
}
