#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/ui/page.h"
#include "frameworklib/ui/widget.h"
#include "machine/ctrl_control.h"
#include "machine/plotter.h"
#include "platform/clock.h"
#include "print/head_control.h"
#include "print/print_path.h"
#include "print/test_patterns.h"
#include "print/zavhc_link.h"
#include "print/head_test_support.h"
#include "support/golden.h"
#include "support/no_heads_job_engine.h"
#include "support/panel_driver.h"
#include "support/set_parm.h"
#include "support/wait_until.h"
#include "ui/heads_pages.h"
#include "ui/plx_panel.h"

namespace {

using testing_support::PanelDriver;
using testing_support::PanelDriverOptions;
using testing_support::SetParm;
using testing_support::WaitUntil;

// Precedence the rows pin down: an unusable code or boards off hides everything else, a non-zero
// compatibility beats the error word, the error word beats the warning word, and only then does
// the state pick the text. The encoder column stays blank below state 2 and the serial below state
// 3.
TEST(HeadsDiagnosticsLineTest, StatesTextsAndLampsAsOneTable) {
  const struct {
    const char* what;
    // The code holds the controller in its tens digit and the channel in its units digit, both
    // from 1 to 8. So 23 is controller 2, channel 3, while 30 and 19 fail on a 0 and a 9 and give
    // an unconfigured row.
    int code, state;
    bool boards = true, initialising = false;
    // Only the parity matters here: while initialising, states 1 and 2 light the lamp on odd ticks
    // and darken it on even ones, which makes it blink.
    int ticks = 1;
    std::uint32_t error = 0, warning = 0;
    int compatibility = -1;  // -1: no head record
    int led, colour;
    std::string caption, line;
  } cases[] = {
      {"no port", 0, 3, true, false, 1, 0, 0, -1, 0, 0, "", " Not configured|| "},
      {"a zero digit", 30, 3, true, false, 1, 0, 0, -1, 0, 0, "", " Not configured|| "},
      {"a nine", 19, 3, true, false, 1, 0, 0, -1, 0, 0, "", " Not configured|| "},
      {"boards off", 23, 3, false, false, 1, 0, 0, 0, 0, 0, "", " Power off|| "},
      {"state 0", 23, 0, true, false, 1, 0, 0, -1, 0, 0, "2.1 [2/2] ",
       " ZavHC connection failure|| |32.5"},
      {"state 0 initialising", 23, 0, true, true, 1, 0, 0, -1, 0, 0, "2.1 [2/2] ",
       " Connecting to ZavHC|| |32.5"},
      {"state 1", 23, 1, true, false, 2, 0, 0, -1, 1, 4, "2.1 [2/2] ",
       " HCC connection failure|| |32.5"},
      {"state 1 initialising, odd tick", 23, 1, true, true, 3, 0, 0, -1, 1, 4, "2.1 [2/2] ",
       " Connecting to HCC|| |32.5"},
      {"state 1 initialising, even tick", 23, 1, true, true, 4, 0, 0, -1, 0, 4, "2.1 [2/2] ",
       " Connecting to HCC|| |32.5"},
      {"state 2", 23, 2, true, false, 1, 0, 0, -1, 1, 5, "2.1 [2/2] ",
       " Printhead not found|| -77|32.5"},
      {"state 2 initialising, even tick", 23, 2, true, true, 2, 0, 0, -1, 0, 5, "2.1 [2/2] ",
       " Connecting to Printhead|| -77|32.5"},
      {"state 3", 23, 3, true, false, 1, 0, 0, 0, 1, 1, "2.1 [2/2] ",
       " Ready|1234-5678| -77|32.5"},
      {"state 3 without a record", 23, 3, true, false, 1, 0, 0, -1, 1, 1, "2.1 [2/2] ",
       " Ready|| -77|32.5"},
      {"state 4", 23, 4, true, false, 1, 0, 0, 0, 1, 2, "2.1 [2/2] ",
       " Head error|1234-5678| -77|32.5"},
      {"state 5", 23, 5, true, false, 1, 0, 0, 0, 1, 3, "2.1 [2/2] ",
       " Head in warning state|1234-5678| -77|32.5"},
      {"state 6", 23, 6, true, true, 1, 0, 0, 0, 1, 2, "2.1 [2/2] ",
       " Incompatible print head|1234-5678| -77|32.5"},
      {"a warning", 23, 3, true, false, 1, 0, 1u << 10, 0, 1, 3, "2.1 [2/2] ",
       " Head not connected|1234-5678| -77|32.5"},
      {"error over warning", 23, 3, true, false, 1, 1u << 14, 1u << 10, 0, 1, 2, "2.1 [2/2] ",
       " Head overtemperature|1234-5678| -77|32.5"},
      {"an error on a dark head", 23, 0, true, false, 1, 1u << 2, 0, -1, 1, 2, "2.1 [2/2] ",
       " Board communication failure|| |32.5"},
      {"compatibility 1", 23, 3, true, false, 1, 0, 0, 1, 1, 2, "2.1 [2/2] ",
       " Incompatible printhead|1234-5678| -77|32.5"},
      {"compatibility 2 over an error", 23, 3, true, false, 1, 1, 0, 2, 1, 3, "2.1 [2/2] ",
       " Incompatible printhead|1234-5678| -77|32.5"},
      {"compatibility 3", 23, 5, true, false, 1, 0, 0, 3, 1, 1, "2.1 [2/2] ",
       " Incompatible printhead|1234-5678| -77|32.5"},
      {"a state past 6", 23, 9, true, false, 1, 0, 0, 0, 1, 2, "2.1 [2/2] ",
       " Incompatible print head|1234-5678| -77|32.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeadsDiagnosticsInput in;
    in.row = 1;
    in.head = 0;
    in.code = c.code;
    in.boards_on = c.boards;
    in.initialising = c.initialising;
    in.state = c.state;
    in.error_word = c.error;
    in.warning_word = c.warning;
    in.encoder = -77;
    // The table's -1 becomes a missing record with compatibility 0, so that the value -1 itself
    // never reaches the function.
    in.has_record = c.compatibility >= 0;
    in.compatibility = c.compatibility < 0 ? 0 : c.compatibility;
    in.identification = in.has_record ? "1234-5678" : "";
    // Shown with one decimal, so 32.49 must be rounded to 32.5 and not cut to 32.4.
    in.temperature = 32.49;
    in.ticks = c.ticks;
    int index = 0;
    const HeadsDiagnosticsRow row = HeadsDiagnosticsLine(in, &index);
    EXPECT_EQ(row.led, c.led);
    // Rows that expect both lamp and colour to be 0 leave the colour unchecked. A blinking lamp in
    // its dark phase expects led 0 with a non-zero colour, so its colour is still compared.
    if (c.led != 0 || c.colour != 0) {
      EXPECT_EQ(row.colour, c.colour);
    }
    EXPECT_EQ(row.caption, c.caption);
    EXPECT_EQ(row.line, c.line);
  }
}

// The second number in the brackets is (channel - 1) / (2 * group) + 1. For code 18, channel 8,
// that is 7 / 2 + 1 = 4 with group 1, 7 / 4 + 1 = 2 with group 2 and 7 / 8 + 1 = 1 with group 4.
TEST(HeadsDiagnosticsLineTest, CaptionsByTheModelsHeadGroupAndJobColumns) {
  const struct {
    int group, code;
    std::string caption;
  } cases[] = {{1, 18, "3.2 [1/4] "}, {2, 18, "3.2 [1/2] "}, {4, 18, "3.2 [1/1] "},
               {4, 81, "3.2 [8/1] "}, {2, 84, "3.2 [8/1] "}, {1, 84, "3.2 [8/2] "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caption + std::to_string(c.group));
    HeadsDiagnosticsInput in;
    in.row = 2;
    in.head = 1;
    in.code = c.code;
    in.group = c.group;
    in.state = 3;
    int index = 0;
    EXPECT_EQ(HeadsDiagnosticsLine(in, &index).caption, c.caption);
  }
  // With a job running, speed and error count take the place of serial, encoder and temperature.
  // The extreme values check that the longest numbers come out whole.
  HeadsDiagnosticsInput in;
  in.code = 11;
  in.job = true;
  in.state = 3;
  in.encoder = 5;
  in.speed = -128;
  in.errors = 2147483647;
  int index = 0;
  EXPECT_EQ(HeadsDiagnosticsLine(in, &index).line, " Ready|-128 MB/s| 2147483647");
  in.speed = 127;
  in.temperature = -1e9;  // not shown while a job runs
  EXPECT_EQ(HeadsDiagnosticsLine(in, &index).line, " Ready|127 MB/s| 2147483647");
  in.job = false;
  in.identification = std::string(10, '9');
  EXPECT_EQ(HeadsDiagnosticsLine(in, &index).line, " Ready|9999999999| 5|-1000000000.0");
}

// Errors and warnings form one table of 64 texts, errors at 0 to 31 and warnings at 32 to 63. The
// words set here select entries 0, 31 and 32 + 17 = 49. The caller keeps the index between calls,
// and each advance moves it on to the next set bit, wrapping at the end.
TEST(HeadsDiagnosticsLineTest, ErrorTextsTakeTurnsEveryFourthTick) {
  HeadsDiagnosticsInput in;
  in.code = 11;
  in.state = 4;
  in.error_word = 0x80000001u;
  in.warning_word = 1u << 17;
  int index = 0;
  std::vector<std::string> seen;
  for (int tick = 1; tick <= 12; ++tick) {
    in.ticks = tick;
    // Ticks 4, 8 and 12 advance, so the first text is seen for three ticks and the next two for
    // four each, and tick 12 is already back at the first.
    in.advance = tick % 4 == 0;
    const std::string line = HeadsDiagnosticsLine(in, &index).line;
    // Drops the leading space and keeps the text up to the first column separator.
    seen.push_back(line.substr(1, line.find('|') - 1));
  }
  const std::vector<std::string> want = {
      "Board not initialized", "Board not initialized", "Board not initialized",
      "Connection lost!",      "Connection lost!",      "Connection lost!",
      "Connection lost!",      "Head 2 overclock",      "Head 2 overclock",
      "Head 2 overclock",      "Head 2 overclock",      "Board not initialized"};
  EXPECT_EQ(seen, want);
  // A text whose bit has cleared gives way at once.
  in.error_word = 0;
  in.advance = false;
  // Entry 0 is no longer set, so the function has to move on even though advance is false. The
  // only bit left is the warning at 49, and the index is written back to match.
  index = 0;
  const std::string line = HeadsDiagnosticsLine(in, &index).line;
  EXPECT_EQ(line.substr(0, line.find('|')), " Head 2 overclock");
  EXPECT_EQ(index, 49);
  index = 1000;  // out of range: taken back into the table
  EXPECT_EQ(HeadsDiagnosticsLine(in, &index).line.substr(0, 17), " Head 2 overclock");
  // Entry 63 is 32 + 31, the last warning bit, and its text numbers the bit within the warning
  // word.
  EXPECT_STREQ(HeadErrorText(63), "Warning bit 31");
  EXPECT_STREQ(HeadErrorText(31), "Connection lost!");
}

// 5 rows of 7 make 35 positions for 33 heads, more than the page's 32 rows, so scrolling is needed
// and the list ends in two empty positions. CodeOf gives 11 for head 0, 23 for head 10, 51 for
// head 32 and 0 for positions 33 and 34.
constexpr int kColours = 5, kPerColour = 7, kHeads = 33;

// Head i of the list (row-major) on controller i / 8 + 1, channel i % 8 + 1.
int CodeOf(int i) { return i < kHeads ? (i / 8 + 1) * 10 + i % 8 + 1 : 0; }

// Five stand-in controllers with 33 heads in 5 colour rows of 7 positions (the last two
// positions empty), brought up through the real head link, beside the real panel.
class HeadsDiagnosticsPageTest : public ::testing::Test {
 protected:
  // The layout is entered twice, once in the rig's host settings for the head link and once in the
  // parameters. Both must describe the same heads, or the page would list other heads than the
  // link reports on.
  void SetUp() override {
    driver_ = std::make_unique<PanelDriver>(PanelDriverOptions{.model = 1, .access_level = 5});
    rig_ = std::make_unique<head_test::HeadRig>(5, kColours, 8);
    rig_->host.Edit([](print::HeadSettings& s) {
      s.heads_per_color = kPerColour;
      for (int r = 0; r < print::kHeadRows; ++r) {
        for (int p = 0; p < print::kHeadPositions; ++p) {
          // Row-major index into the list: colour row 1, position 3 is 1 * 7 + 3 = 10, the head
          // with code 23. Positions outside the 5 by 7 block get port 0.
          const int i = r * kPerColour + p;
          s.layout[r][p].port =
              static_cast<std::uint8_t>(r < kColours && p < kPerColour ? CodeOf(i) : 0);
        }
        s.ink_installed[r] = false;
      }
    });
    // Later tests of the process see the parameters as they were (a start-up page's head map
    // draws one square per colour).
    for (const char* name : {"HeadsLayout.NumberOfColors", "HeadsLayout.NumberOfHeads",
                             "HeadsLayout.HeadsPerColor", "Status.BoardsPower", "Status.HeadsPower"})
      if (QELparm* p = QELparm::FindExisting(name)) saved_.push_back({p, p->Value()});
    // The 64 layout parameters are saved before the loop below overwrites them. TearDown writes
    // back whatever saved_ holds, so a parameter changed here without an entry would leak into
    // later tests.
    for (int i = 304; i < 304 + 64; ++i) saved_.push_back({&parms[i], parms[i].Value()});
    // The parameters run column by column, with the colour row as the fast index: row 1, position
    // 3 is parameter 304 + 1 + 8 * 3 = 329. The settings above are indexed row first.
    for (int r = 0; r < 8; ++r)
      for (int p = 0; p < 8; ++p)
        parms[304 + r + 8 * p].Set(r < kColours && p < kPerColour ? CodeOf(r * kPerColour + p) : 0,
                                   false);
    SetParm("HeadsLayout.NumberOfColors", kColours);
    SetParm("HeadsLayout.NumberOfHeads", 1);
    SetParm("HeadsLayout.HeadsPerColor", kPerColour);
    SetParm("Status.BoardsPower", 1);
    SetParm("Status.HeadsPower", 0);
    // Serials count from S-100 in list order, so the serial in a row tells which list entry it
    // shows. They are set before the bring-up below.
    for (int i = 0; i < kHeads; ++i)
      Sim(i).SetSerial(i % 8, 20000000 + i, "S-" + std::to_string(100 + i));
    ASSERT_TRUE(rig_->BringUp());
    // The bring-up must have taken over the five colour rows before a test shows the page.
    ASSERT_EQ(Heads().ink_rows.load(), kColours);
  }
  // Runs after a failed ASSERT too, so a test that stops with JobState at printing still leaves it
  // idle for the next one. The rig goes before the shared states are cleared, and the panel driver
  // goes last, after the parameters are back.
  void TearDown() override {
    JobState.store(kJobIdle);
    rig_.reset();
    // Later tests of the process find no heads or states of these (the rig takes the reports).
    HEAD_Control(6);
    Heads().state.store(-1);
    Heads().ink_rows.store(0);
    for (auto& mask : print::Link().heads_power_mask) mask.store(0);
    for (const auto& [p, value] : saved_) p->Set(value, false);
    driver_.reset();
  }

  // Takes a list index, not a controller number: Sim(10) is controller 2. The rig's own Sim counts
  // controllers from 1, so the two must not be mixed up.
  hc_sim::HeadControllerSim& Sim(int head) { return rig_->Sim(head / 8 + 1); }
  QELwidget* Bar() { return QELpage::Find("HeadsDiagnostics")->GetWidget(156); }
  // k is the row on the screen, which equals the list entry only while the bar is at position 0.
  // The lamp of the same row is widget 1477 + k.
  std::string Line(int k) { return driver_->Widget(1576 + k)->text; }
  // The line without its temperature (the stand-ins report theirs).
  std::string Columns(int k) {
    // The temperature is the last column, so cutting at the last separator leaves status, serial
    // and encoder.
    const std::string line = Line(k);
    return line.substr(0, line.rfind('|'));
  }
  std::string Status(int k) {
    const std::string line = Line(k);
    return line.substr(1, line.find('|') - 1);
  }

  std::unique_ptr<PanelDriver> driver_;
  std::unique_ptr<head_test::HeadRig> rig_;
  std::vector<std::pair<QELparm*, double>> saved_;
};

// Row k shows list entry scroll_pos + k, and the serials prove which entry that is at positions 0,
// 1 and the last.
TEST_F(HeadsDiagnosticsPageTest, ListsEveryHeadAndScrollsToTheLast) {
  ASSERT_TRUE(driver_->panel().ShowPage("HeadsDiagnostics"));
  EXPECT_EQ(driver_->Widget(1334)->value, 1) << "its menu entry marked";
  driver_->Tick();
  // The literal is split because a hex escape takes in every hex digit that follows: written in
  // one piece, the C would become part of the escape.
  EXPECT_EQ(driver_->Widget(1575)->text, " Status|Serial|Encoder|\xB0" "C");
  const auto bar = driver_->Widget(156);
  ASSERT_TRUE(bar && bar->shown);
  EXPECT_EQ(Bar()->scroll_total, kColours * kPerColour);
  EXPECT_EQ(Bar()->scroll_page, 32);
  for (int k = 0; k < 32; ++k) {
    SCOPED_TRACE(k);
    const auto led = driver_->Widget(1477 + k);
    ASSERT_TRUE(led);
    EXPECT_EQ(led->top, 32 + 17 * k);
    EXPECT_EQ(led->value, 1);
    EXPECT_EQ(led->led_colour, 1) << "green: ready";
    char caption[32];
    // Model 1 puts two channels in each group. Row 31 gives 31 / 7 + 1 = 5, 31 % 7 + 1 = 4, 31 / 8
    // + 1 = 4 and 7 / 2 + 1 = 4, so "5.4 [4/4] ".
    std::snprintf(caption, sizeof caption, "%d.%d [%d/%d] ", k / kPerColour + 1,
                  k % kPerColour + 1, k / 8 + 1, k % 8 / 2 + 1);
    EXPECT_EQ(led->text, caption);
    EXPECT_EQ(Columns(k), " Ready|S-" + std::to_string(100 + k) + "| 0");
  }
  // One step of the bar's forward arrow: the rows show list entries 2 to 33.
  driver_->PressAt(bar->left + bar->width / 2, bar->top + bar->height - bar->width / 2);
  // The arrow is hit half a bar width above the bar's lower end, at the middle of its width.
  driver_->ReleaseAt(bar->left + bar->width / 2, bar->top + bar->height - bar->width / 2);
  ASSERT_EQ(Bar()->scroll_pos, 1);
  for (int k = 0; k < 32; ++k)
    EXPECT_EQ(Columns(k), " Ready|S-" + std::to_string(101 + k) + "| 0") << k;
  // To the last position with the bar's forward arrow, and past it.
  for (int i = 0; i < 6; ++i) {
    driver_->PressAt(bar->left + bar->width / 2, bar->top + bar->height - bar->width / 2);
    driver_->ReleaseAt(bar->left + bar->width / 2, bar->top + bar->height - bar->width / 2);
  }
  // 35 - 32 = 3 is the last position. The bar stood at 1, so two of the six presses move it and
  // the other four must leave it there.
  const int last = kColours * kPerColour - 32;
  EXPECT_EQ(Bar()->scroll_pos, last);
  for (int k = 0; k < 32; ++k) {
    SCOPED_TRACE(k);
    const int n = last + k;
    // With n = 3 + k, rows 0 to 29 show heads 3 to 32, and rows 30 and 31 fall on the two empty
    // positions.
    if (n < kHeads) {
      EXPECT_EQ(Columns(k), " Ready|S-" + std::to_string(100 + n) + "| 0");
    } else {
      EXPECT_EQ(Line(k), " Not configured|| ");
      EXPECT_EQ(driver_->Widget(1477 + k)->value, 0);
    }
  }
  // Boards off: every shown row says so, its lamp off.
  SetParm("Status.BoardsPower", 0);
  driver_->Tick();
  for (int k = 0; k < 32; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(Line(k), " Power off|| ");
    EXPECT_EQ(driver_->Widget(1477 + k)->value, 0);
  }
  EXPECT_FALSE(driver_->Widget(1336)->enabled);
  EXPECT_FALSE(driver_->Widget(1337)->enabled);
}

// Controllers are told to report every 1000 while the page is up and get interval 0 once another
// page replaces it.
TEST_F(HeadsDiagnosticsPageTest, ReportsOnlyWhileShownAndShowsThem) {
  ASSERT_TRUE(driver_->panel().ShowPage("HeadsDiagnostics"));
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(rig_->Sim(n).ReportInterval(), 1000) << n;
  // Head 10 (controller 2, channel 3): encoder, temperature, and a job's figures.
  hc_sim::HeadControllerSim& sim = Sim(10);
  // The channel index counts from 0, so 2 is channel 3.
  sim.SetReport(2, {.encoder = 123456, .errors = 7, .speed = -3});
  ZavHC_SetHeadTemperature(1, 2, 3251);
  sim.SendReports();
  ASSERT_TRUE(WaitUntil([] {
    // A speed of -3 arrives as the byte 0xFD. The page has to read it as signed to show -3 MB/s
    // further down.
    return print::Link().report5_bytes[1][2].load() == 0xFD &&
           Heads().temperature[1][2].load() == 3251;
  }));
  driver_->Tick();
  // The temperature is held in hundredths: 3251 is 32.51 and shows as 32.5.
  EXPECT_EQ(Line(10), " Ready|S-110| 123456|32.5");
  // Status words turn the head yellow with its warning text. The heads count as failed already,
  // so the report raises no new error.
  print::SetHeadState(print::kHeadFailed);
  sim.SetReport(2, {.status_word = 1 << 16, .encoder = 123456, .errors = 7, .speed = -3});
  sim.SendReports();
  ASSERT_TRUE(WaitUntil([] { return print::Link().status_words[1][2].load() != 0; }));
  driver_->Tick();
  EXPECT_EQ(Status(10), "Head 1 overclock");
  EXPECT_EQ(driver_->Widget(1477 + 10)->led_colour, 3);

  JobState.store(kJobPrinting);
  // Shown anew with the job state set, the page swaps its columns: the same report now appears
  // through its speed and error count instead of its encoder.
  ASSERT_TRUE(driver_->panel().ShowPage("HeadsDiagnostics"));
  driver_->Tick();
  EXPECT_EQ(driver_->Widget(1575)->text, " Status|Speed|Errors");
  EXPECT_EQ(Line(10), " Head 1 overclock|-3 MB/s| 7");
  // The widget is absent altogether, which is not the same as one that exists but is disabled or
  // hidden.
  EXPECT_FALSE(driver_->Widget(1335)) << "no power buttons while a job runs";
  EXPECT_FALSE(driver_->Widget(1336));
  EXPECT_EQ(driver_->Widget(1337)->value, 1) << "the speed-test lamp lit";
  JobState.store(kJobIdle);

  ASSERT_TRUE(driver_->panel().ShowPage("MenuParms"));
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(rig_->Sim(n).ReportInterval(), 0) << n;
}

// The states are written straight into the link, so heads 0 and 1 stand at 2 and 1 although the
// bring-up made them ready.
TEST_F(HeadsDiagnosticsPageTest, TextsWhileTheLinkInitialises) {
  print::Link().channel_state[0][0].store(2);
  print::Link().channel_state[0][1].store(1);
  print::SetHeadState(print::kHeadInitialising);
  ASSERT_TRUE(driver_->panel().ShowPage("HeadsDiagnostics"));
  std::vector<int> lit;
  for (int i = 0; i < 4; ++i) {
    driver_->Tick();
    lit.push_back(driver_->Widget(1477)->value);
    EXPECT_EQ(Status(0), "Connecting to Printhead");
    EXPECT_EQ(Status(1), "Connecting to HCC");
    EXPECT_EQ(driver_->Widget(1478)->led_colour, 4);
  }
  // The tick count at which the page starts is left open, so both phases of the blinking lamp are
  // accepted.
  EXPECT_TRUE(lit == std::vector<int>({1, 0, 1, 0}) || lit == std::vector<int>({0, 1, 0, 1}));
  EXPECT_EQ(Columns(0), " Connecting to Printhead|| 0") << "no serial below ready";
  EXPECT_FALSE(driver_->Widget(1336)->enabled);
  EXPECT_FALSE(driver_->Widget(1337)->enabled);
  // The same channel states now read as failures instead of progress, and the restart button
  // becomes usable again, all on the next tick without showing the page anew.
  print::SetHeadState(print::kHeadFailed);
  driver_->Tick();
  EXPECT_EQ(Status(0), "Printhead not found");
  EXPECT_EQ(Status(1), "HCC connection failure");
  EXPECT_TRUE(driver_->Widget(1336)->enabled);
}

// Same turn-taking as in the line test, but driven by the page's own ticks and kept index. Twelve
// ticks hold three changes, for instance at the 4th, 8th and 12th.
TEST_F(HeadsDiagnosticsPageTest, ErrorBitsZeroAndThirtyOneAlternate) {
  // The heads count as failed already: the reports of entering raise no new error.
  print::SetHeadState(print::kHeadFailed);
  print::Link().error_flags[0][0].store(static_cast<std::int32_t>(0x80000001u));
  ASSERT_TRUE(driver_->panel().ShowPage("HeadsDiagnostics"));
  std::vector<std::string> seen;
  for (int i = 0; i < 12; ++i) {
    driver_->Tick();
    seen.push_back(Status(0));
    EXPECT_EQ(driver_->Widget(1477)->led_colour, 2);
  }
  int changes = 0;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(seen[i] == "Board not initialized" || seen[i] == "Connection lost!");
    if (seen[i] != seen[i - 1]) {
      ++changes;
      // A text that has just come up must still be there three ticks later. Changes too near the
      // end of the record are let through, since not enough ticks follow them.
      EXPECT_TRUE(i + 4 >= seen.size() || seen[i + 3] == seen[i]) << "four ticks each";
    }
  }
  EXPECT_EQ(changes, 3);
}

TEST_F(HeadsDiagnosticsPageTest, BoardAndHeadsPowerReachTheControllers) {
  ASSERT_TRUE(driver_->panel().ShowPage("HeadsDiagnostics"));
  // Output 68 is set first, so that finding it at 0 after the tap shows that the page switched it
  // off.
  IoStore(Plotter().Io.byte[68], std::uint8_t{1});
  // Off with a tap: the link closed, output 68 off.
  ClearCalls();
  ASSERT_TRUE(driver_->Tap(1335));
  EXPECT_EQ(QELparm::FindExisting("Status.BoardsPower")->Value(), 0);
  EXPECT_EQ(IoLoad(Plotter().Io.byte[68]), 0);
  EXPECT_EQ(print::CommandSocket(0), nullptr) << "the link closed";
  // On needs a hold, then the heads start again.
  ASSERT_TRUE(driver_->Tap(1335));
  EXPECT_EQ(QELparm::FindExisting("Status.BoardsPower")->Value(), 0) << "a tap does not switch on";
  // Switching on takes a press of 3200 where a tap was enough to switch off. Both HEAD_Control
  // calls must then be recorded.
  ASSERT_TRUE(driver_->Hold(1335, 3200));
  EXPECT_EQ(QELparm::FindExisting("Status.BoardsPower")->Value(), 1);
  const auto calls = Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "HEAD_Control(0)"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "HEAD_Control(1)"), calls.end());
  // The restart runs in the background. The heads power steps below need the controllers connected
  // again, so the test waits for the initialisation to finish.
  ASSERT_TRUE(WaitUntil([] { return !print::InitInProgress() && print::HeadState() != 2; }, 30'000));

  // Heads power on: a mask bit for every head of the layout, command 47 with 1.
  ASSERT_TRUE(driver_->Hold(1338, 3200));
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(rig_->Sim(n).HeadsPower(), 1) << n;
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    // Heads left for controller k, limited to 0 to 8: the first four get 8 and mask 255, the fifth
    // gets 33 - 32 = 1 and mask 1, and the rest get 0, where the clamp catches the negative
    // numbers.
    const int heads = std::clamp(kHeads - 8 * k, 0, 8);
    EXPECT_EQ(print::Link().heads_power_mask[k].load(), (1 << heads) - 1);
  }
  // A controller that refuses changes nothing on the page's side.
  rig_->Sim(2).SetReply(47, 0);
  // Off again needs only a tap. Controller 2 answers with a refusal, yet it has received the 0
  // like the others, and the page clears the masks of all eight.
  ASSERT_TRUE(driver_->Tap(1338));
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(rig_->Sim(n).HeadsPower(), 0) << n;
  for (int k = 0; k < 8; ++k) EXPECT_EQ(print::Link().heads_power_mask[k].load(), 0) << k;

  // Hidden at -1.
  SetParm("Status.HeadsPower", -1);
  // At -1 the button stays on the page and is only hidden, so the widget is still found and its
  // shown flag is tested.
  driver_->Tick();
  EXPECT_FALSE(driver_->Widget(1338)->shown);
  SetParm("Status.HeadsPower", 0);

  // Reinit restarts the link (the simulator skips the wait).
  ClearCalls();
  ASSERT_TRUE(driver_->Tap(1336));
  EXPECT_EQ(Calls(), std::vector<std::string>{"HEAD_Control(2)"});
  EXPECT_EQ(driver_->Page(), "HeadsDiagnostics");
}

// A job start that fails, as when the heads cannot take a job; with `starts_job` the start
// sets the job state as a started job does (and feeds nothing).
class RefusingEngine final : public testing_support::NoHeadsJobEngine {
 public:
  // Sets the job state before counting the start, so a test that has seen the count also finds the
  // state and the name in place. It returns false in either mode.
  bool StartDirectJob(const print::DirectJob& job, bool) override {
    name = job.name;
    if (starts_job) ::JobState.store(kJobPrinting);
    ++starts;
    return false;
  }
  std::atomic<int> starts{0};
  // A plain bool read by the start, so set it before the button is pressed.
  bool starts_job = false;
  std::string name;  // of the last start, written before `starts` counts it
};

// The waits run on the driver's clock, so the full time passes for the page without the test
// lasting that long.
TEST_F(HeadsDiagnosticsPageTest, SpeedTestWaitsAreBounded) {
  RefusingEngine engine;
  print::SetTestJobEngine(&engine);
  ASSERT_TRUE(driver_->panel().ShowPage("HeadsDiagnostics"));
  // The job never starts: the page says so after 30 s.
  driver_->AnswerBox(0);
  // The answer to the message box is queued before the tap, because the tap returns only after the
  // page has given up and the box has been answered.
  const std::int64_t before = platform::MonotonicMs();
  ASSERT_TRUE(driver_->Tap(1337));
  EXPECT_GE(platform::MonotonicMs() - before, UI_PAGE_HeadsDiagnostics::kSpeedTestWaitMs);
  ASSERT_EQ(driver_->popups().size(), 1u);
  EXPECT_NE(driver_->popups()[0].text.find("The speed test did not start"), std::string::npos);
  EXPECT_EQ(driver_->Page(), "HeadsDiagnostics");
  EXPECT_TRUE(driver_->Widget(1336)) << "shown again";
  // A job that never ends: asked to abort, then the same.
  JobState.store(kJobPrinting);
  ASSERT_TRUE(driver_->panel().ShowPage("HeadsDiagnostics"));
  driver_->AnswerBox(0);
  ASSERT_TRUE(driver_->Tap(1337));
  // The press asked for the abort, but nothing here ever moves the state on to idle, so the page
  // runs into its limit and reports that the test did not stop.
  EXPECT_EQ(JobState.load(), kJobAborting);
  ASSERT_EQ(driver_->popups().size(), 2u);
  EXPECT_NE(driver_->popups()[1].text.find("The speed test did not stop"), std::string::npos);
  EXPECT_TRUE(driver_->ScriptDone());
  // The simulated wait can end before the job's thread has reached the engine, so the first start
  // is waited for here. The press that aborted must not have added another.
  EXPECT_TRUE(WaitUntil([&] { return engine.starts.load() == 1; }));
  // A second start after the first thread ended.
  JobState.store(kJobIdle);
  driver_->AnswerBox(0);
  ASSERT_TRUE(driver_->Tap(1337));
  EXPECT_TRUE(WaitUntil([&] { return engine.starts.load() == 2; }));
  EXPECT_EQ(driver_->popups().size(), 3u);
  // The engine is a local of this test, so the pointer is withdrawn before it goes.
  print::SetTestJobEngine(nullptr);
}

// The driver's clock, but a sleep lasts a real millisecond, so that the page's bounded waits
// give the job's thread real time; a job asked to abort ends at the next sleep, as the engine's
// would. Installed for its life, then the driver's clock again.
class EngineClock final : public platform::ClockSource {
 public:
  // The base clock belongs to the driver and must outlive this object. As a local of a test it is
  // gone before TearDown drops the driver.
  explicit EngineClock(platform::FakeClock& base) : base_(base) { platform::SetClock(this); }
  ~EngineClock() override { platform::SetClock(&base_); }
  EngineClock(const EngineClock&) = delete;
  EngineClock& operator=(const EngineClock&) = delete;
  std::int64_t MonotonicNs() override { return base_.MonotonicNs(); }
  platform::WallTime Now() override { return base_.Now(); }
  void SleepMs(std::int64_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Only a job in the aborting state becomes idle; a printing one is left alone. The expected
    // value is a fresh local on each call because a failed exchange overwrites it.
    std::int32_t aborting = kJobAborting;
    JobState.compare_exchange_strong(aborting, kJobIdle);
    // The simulated time still moves by the full amount asked for, so the page's limits expire
    // after the same number of sleeps as on the driver's own clock.
    base_.AdvanceMs(ms);
  }

 private:
  platform::FakeClock& base_;
};

// The normal run: the press starts the connection test's job and re-shows the page with the
// job's columns; a second press aborts the job and the page returns without a message.
TEST_F(HeadsDiagnosticsPageTest, SpeedTestStartsTheConnectionJobAndAbortsIt) {
  RefusingEngine engine;
  engine.starts_job = true;
  print::SetTestJobEngine(&engine);
  EngineClock clock(driver_->clock());
  ASSERT_TRUE(driver_->panel().ShowPage("HeadsDiagnostics"));
  ASSERT_TRUE(driver_->Tap(1337));
  EXPECT_TRUE(WaitUntil([&] { return engine.starts.load() == 1; }));
  EXPECT_EQ(engine.name, "Heads connection test");
  EXPECT_EQ(JobState.load(), kJobPrinting);
  EXPECT_TRUE(driver_->popups().empty());
  EXPECT_EQ(driver_->Widget(1575)->text, " Status|Speed|Errors") << "re-shown with the job";
  EXPECT_FALSE(driver_->Widget(1335)) << "no power buttons while a job runs";
  driver_->Tick();
  EXPECT_EQ(driver_->Widget(1337)->value, 1);
  // The press sets the state to aborting, the page's next sleep turns it to idle through
  // EngineClock, and the page comes back with its normal columns before the tap returns.
  ASSERT_TRUE(driver_->Tap(1337));
  EXPECT_EQ(JobState.load(), kJobIdle);
  EXPECT_TRUE(driver_->popups().empty());
  EXPECT_EQ(driver_->Widget(1575)->text, " Status|Serial|Encoder|\xB0" "C");
  EXPECT_TRUE(driver_->Widget(1335)) << "re-shown without the job";
  // Still one start: while a job runs, the button only aborts.
  EXPECT_EQ(engine.starts.load(), 1);
  print::SetTestJobEngine(nullptr);
}

TEST_F(HeadsDiagnosticsPageTest, PictureWith33HeadsAtTheShippedSkin) {
  // The reports of entering replace these: the picture waits for them.
  for (auto& row : print::Link().report3)
    for (auto& v : row) v.store(-1);
  // Head 0 expects an encoder value of 0, which is why the stored values were set to -1 above: a
  // leftover 0 would pass for its report.
  for (int i = 0; i < kHeads; ++i) Sim(i).SetReport(i % 8, {.encoder = 1000 * i});
  ASSERT_TRUE(driver_->panel().ShowPage("HeadsDiagnostics"));
  // The picture holds the encoder and temperature of the heads, so it is taken only when both have
  // arrived for all 33. An earlier one would differ from run to run.
  ASSERT_TRUE(WaitUntil([&] {
    for (int i = 0; i < kHeads; ++i) {
      if (print::Link().report3[i / 8][i % 8].load() != 1000 * i ||
          Heads().temperature[i / 8][i % 8].load() != Sim(i).Temperature(i % 8))
        return false;
    }
    return true;
  }));
  driver_->Tick();
  EXPECT_TRUE(golden::Matches("heads_diagnostics_33", driver_->panel().compose_bitmap()));
}

}  // namespace
