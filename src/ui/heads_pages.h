#pragma once
// The service pages of the print heads: the installed heads ("Info_Installed_Heads"), the heads
// layout ("HeadsLayout2"), their voltages ("HeadsVoltages"), their alignment ("HeadsAlignment2")
// and the heads diagnostics ("HeadsDiagnostics").
//
// Threads: the user-interface thread; a command's second pass on the panel's worker.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/core/plx_heads_history.h"
#include "frameworklib/ui/page.h"
#include "ui/status_controls_page.h"

// One line of the installed-heads list: kind 0 plain text, 4 an installed head's columns, 5 a
// replaced head's columns; shade 0 light, 1 lighter, 2 heading.
struct InstalledHeadsLine {
  static constexpr std::size_t kTextMax = 126;
  std::uint8_t kind = 0;
  std::uint8_t shade = 0;
  std::string text;
};

// What the list is made from: the head records (their "in use" flags are set for the heads found
// at a position), the layout, the index of the record at each position (-1: none) and each
// colour's ink and colour index.
struct InstalledHeadsSource {
  std::vector<HeadRecord>* records = nullptr;
  int colours = 0;
  int rows = 0;
  std::function<int(int colour, int row)> record_at;
  std::vector<std::string> inks;
  std::vector<int> colour_indices;
};

inline constexpr int kInstalledHeadsVisible = 34;

// The list: installed heads by position, then the records not in use, padded to 34 lines.
std::vector<InstalledHeadsLine> InstalledHeadsLines(InstalledHeadsSource& source);

class UI_PAGE_Info_Installed_Heads final : public QELpage {
 public:
  static constexpr int ID_LIST1 = 1576;
  static constexpr int ID_SCROLL = 156;
  static constexpr int ID_MENU_ENTRY = 170;

  void Build(QELpage* target) override;
  void Paint(QELwnd* window) override;
  void OnEnter() override;
  void OnLeave() override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;

  const std::vector<InstalledHeadsLine>& lines() const { return lines_; }

 private:
  std::vector<InstalledHeadsLine> lines_;
};

// The heads layout page's three sections: connection ports, physical X offsets, voltage offsets.
struct HeadsLayoutSections {
  bool open[3] = {false, false, false};
};

// The sections' open flags as the rows R allow: R of 7 or more keeps only the first open one when
// more are; R of 5 or 6 closes the first open one when all three are; below 5 all are open.
HeadsLayoutSections NormaliseSections(HeadsLayoutSections sections, int rows);
// A section's icon or title toggled: the flags after it, before the normalisation.
HeadsLayoutSections ToggleSection(HeadsLayoutSections sections, int section, int rows);

using HeadsLayoutControl = StatusControl;
struct HeadsLayoutInput {
  int model = 0;
  int columns = 1;  // colour columns in use
  int rows = 1;     // rows R
  int most_rows = 1;  // parameter 293
  HeadsLayoutSections sections;
};
// The page's own controls in the order they are added (after the parameters menu).
std::vector<HeadsLayoutControl> HeadsLayoutControls(const HeadsLayoutInput& in);

class UI_PAGE_HeadsLayout2 final : public QELpage {
 public:
  static constexpr int ID_NUMBER_OF_COLORS = 291;
  static constexpr int ID_HEADS_PER_COLOR = 292;
  static constexpr int ID_MOST_ROWS = 293;
  static constexpr int ID_NUMBER_OF_HEADS = 294;
  static constexpr int ID_RESET_PORTS = 295;
  static constexpr int ID_SET_DEFAULT_PORTS = 296;
  static constexpr int ID_SET_DEFAULT_XOFFSETS = 297;
  static constexpr int ID_FIRE6_PULSES = 302;
  static constexpr int ID_HEADPORT1 = 304;
  static constexpr int ID_HEADOFFSET1 = 368;
  static constexpr int ID_HEADVOFFSET1 = 589;
  static constexpr int ID_HEADS_REINIT = 1336;
  static constexpr int ID_TREE1 = 1510;
  static constexpr int ID_TITLE1 = 1543;
  static constexpr int kInitialisingAlarmBit = 16;

  void Build(QELpage* target) override;
  void OnEnter() override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;
  bool OnControl(int id, bool async) override;

  const HeadsLayoutSections& sections() const { return sections_; }

 private:
  void CountsChanged(int id);
  static void DownloadWaveforms();

  HeadsLayoutSections sections_;
  // The counts the page was last built with: a refused count returns to them.
  int colours_ = 1, heads_ = 1;
};

// The four sub-voltage trims of a position as the heads take them: four little-endian floats.
std::array<std::uint8_t, 16> HeadTrimBytes(const float trims[4]);

class UI_PAGE_HeadsVoltages final : public QELpage {
 public:
  static constexpr int ID_SCROLL = 156;
  static constexpr int ID_TEXT1 = 1616;
  static constexpr int ID_PRINTSTART = 40;
  static constexpr int ID_TEST_VADJUST_30KHZ = 586;
  static constexpr int ID_TEST_VADJUST_20KHZ = 587;
  static constexpr int ID_VADJUST_COLOR = 588;
  static constexpr int ID_HEADVOFFSET1 = 589;
  static constexpr int ID_HEAD_SUBVOFFSET1 = 653;
  static constexpr int kShownRows = 4;

  // Trims exist on every model but these.
  static bool ModelHasTrims(int model);
  // The y of shown row i (0 lowest) with R rows.
  static double RowY(int i, int rows);

  void Build(QELpage* target) override;
  void OnEnter() override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;
  bool OnControl(int id, bool async) override;

  int scroll_position() const { return scroll_pos_; }

 private:
  // Both survive leaving the page.
  int scroll_pos_ = 0;
  int seen_state_ = -1;
};

class UI_PAGE_HeadsAlignment2 final : public QELpage {
 public:
  static constexpr int ID_CAPPING = 28;
  static constexpr int ID_PRINTSTART = 40;
  static constexpr int ID_HEAD_CLEANING_SOFT = 130;
  static constexpr int ID_CLEAN_COLOR1 = 131;
  static constexpr int ID_ACTIVEHEADSROWS = 211;
  static constexpr int ID_STEP_BACK_BEFORE_TEST = 433;
  static constexpr int ID_X_ALIGN_DIRECTION = 452;
  static constexpr int ID_ENABLE_REVERSE_ALIGNMENT = 453;
  static constexpr int ID_COPY_REVERSE_ALIGNMENTS = 454;
  static constexpr int ID_HEADALIGN_FWD1 = 456;
  static constexpr int ID_HEADALIGN_REV1 = 520;
  static constexpr int ID_TESTCOLOR1 = 1297;
  static constexpr int ID_TEXT1 = 1616;
  static constexpr int ID_KEEPCAPPINGOPEN = 1397;

  // The row pitch in cells: 0.6 up to five rows, 0.4 above.
  static double RowPitch(int rows) { return rows <= 5 ? 0.6 : 0.4; }

  void Build(QELpage* target) override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;
};

// One head's row of the heads diagnostics list, from what the head link reports.
struct HeadsDiagnosticsInput {
  int row = 0, head = 0;  // colour row r and head h of the layout, from 0
  int code = 0;           // the position code: controller x 10 + channel, from 11
  bool boards_on = true;
  bool initialising = false;
  bool job = false;
  int group = 1;  // the model's head group size
  int state = 0;  // the head's state 0 to 6
  std::uint32_t error_word = 0, warning_word = 0;
  std::int32_t encoder = 0;
  std::int8_t speed = 0;  // MB/s
  std::int32_t errors = 0;
  bool has_record = false;
  int compatibility = 0;
  std::string identification;
  double temperature = 0;  // degrees Celsius
  int ticks = 0;           // the page's tick counter
  bool advance = false;    // a tick that may move the shown error text on
};
struct HeadsDiagnosticsRow {
  int led = 0;     // 0 off, 1 lit
  int colour = 0;  // the lamp's colour: 1 green, 2 red, 3 yellow, 4 blue, 5 light grey
  std::string caption;
  std::string line;
};
// The row; *text_index is the head's shown error text (0 to 63), moved on when advance is set
// on every fourth tick, or at once when its bit is no longer set.
HeadsDiagnosticsRow HeadsDiagnosticsLine(const HeadsDiagnosticsInput& in, int* text_index);
// The text of error bit i (0 to 31) or warning bit i - 32 (32 to 63).
const char* HeadErrorText(int index);

class UI_PAGE_HeadsDiagnostics final : public QELpage {
 public:
  static constexpr int ID_SCROLL = 156;
  static constexpr int ID_MENU_ENTRY = 1334;
  static constexpr int ID_BOARDSPOWER = 1335;
  static constexpr int ID_HEADS_REINIT = 1336;
  static constexpr int ID_HEADS_SPEED_TEST = 1337;
  static constexpr int ID_HEADSPOWER = 1338;
  static constexpr int ID_LED0 = 1476;
  static constexpr int ID_LED1 = 1477;
  static constexpr int ID_LIST0 = 1575;
  static constexpr int ID_LIST1 = 1576;
  static constexpr int kRows = 32;
  // How long the speed test waits for its job to start or to end.
  static constexpr std::int64_t kSpeedTestWaitMs = 30'000;

  void Build(QELpage* target) override;
  void Paint(QELwnd* window) override;
  void OnEnter() override;
  void OnLeave() override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;

 private:
  void SpeedTest();
  void HeadsPower();

  int ticks_ = 0;
  int text_index_[8][8] = {};
};
