/*
 * Checks the four pages about print heads, from the pure functions that compute lines, sections
 * and controls up to the pages shown on a simulated panel. The page tests share one path: a
 * PanelDriver is built, parameters and process-wide state such as Heads() and Ctrl() are set, the
 * page is shown, scripted answers are queued, and then keys are tapped or ticks run before widgets
 * and parameters are read back. That state outlives a driver, so a test that changes more than the
 * fixture's TearDown puts back has to restore it itself. Picture tests compare the composed bitmap
 * with a stored one.
 */
#include "support/set_parm.h"
#include "ui/heads_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "frameworklib/automation/test_support.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/ui_style.h"
#include "machine/ctrl_control.h"
#include "machine/plotter.h"
#include "print/head_control.h"
#include "print/print_path.h"
#include "frameworklib/ui/widget.h"
#include "frameworklib/utils.h"
#include "platform/byte_order.h"
#include "support/golden.h"
#include "support/panel_driver.h"
#include "ui/plx_panel.h"

namespace {

using testing_support::PanelDriver;
using testing_support::PanelDriverOptions;
using testing_support::SetParm;

// Noon in universal time: the same date in every time zone.
constexpr std::int32_t kInstalled = 1699963200;  // 14/11/23
constexpr std::int32_t kRemoved = 1709985600;    // 09/03/24

// One "heads.dat" record as the file holds it: the texts copied byte for byte, without
// terminators when they fill their fields.
std::string Record(std::int32_t id, const std::string& ink, const std::string& serial,
                   std::uint8_t in_use = 0) {
  // The record starts as all zeros, so a text shorter than its field is followed by zero bytes.
  // Each replace swaps a run for another of equal length, which keeps the string at kSize and the
  // later offsets valid: ink in bytes 12 to 43, serial in 44 to 53, the flag at 54.
  std::string bytes(HeadRecord::kSize, '\0');
  platform::StoreLe32(bytes.data(), static_cast<std::uint32_t>(id));
  platform::StoreLe32(bytes.data() + 4, static_cast<std::uint32_t>(kInstalled));
  platform::StoreLe32(bytes.data() + 8, static_cast<std::uint32_t>(kRemoved));
  bytes.replace(12, std::min<std::size_t>(ink.size(), 32), ink.substr(0, 32));
  bytes.replace(44, std::min<std::size_t>(serial.size(), 10), serial.substr(0, 10));
  bytes[54] = static_cast<char>(in_use);
  return bytes;
}

// Expected dates go through FormatTime rather than being spelled out, so the comparisons hold
// whatever layout kTimeDate gives.
std::string Date(std::int32_t t) {
  char text[kFormatTimeBufferSize];
  return FormatTime(text, kTimeDate, t, 0, false);
}

// Six heads ever mounted: the first two at positions, the others replaced; each replaced ink
// suffix is a case of its own.
std::string HeadsFile() {
  // The order matters: a record's place here, 0 to 7, is the index that record_at returns in the
  // first test, and the replaced heads are listed in the same order.
  return Record(12345678, "[R] Ink A#3", "1234-5678") +
         Record(22223333, "[A] Acid#2", "2222-3333") +
         Record(44445555, "[A] Acid#23", "4444-5555") +
         Record(55556666, std::string(32, 'X'), "5555-66667", 1) +  // no terminators, flag set
         Record(66667777, "[A] Acid#-1", "6666-7777") +
         Record(77778888, "[A] Acid#24", "7777-8888") +
         Record(88889999, "[A] Acid", "8888-9999") +
         Record(0, "", "");  // a position whose head did not answer
}

// Covers the whole list in one go: a heading pair and one line per position, then a heading pair
// and one line for each record that no position claims, then blank padding.
TEST(InstalledHeadsLinesTest, ListsPositionsThenReplacedHeadsFromTheFile) {
  testing_support::TempWorkDir dir;
  dir.Write("heads.dat", HeadsFile() + std::string(100, '\x7f'));  // a short last record
  PlxHeadsHistory history;
  history.Load();
  std::vector<HeadRecord> records = history.Records();
  // The 100 stray bytes after the eight full records must be dropped, not turned into a ninth
  // head.
  ASSERT_EQ(records.size(), 8u);

  InstalledHeadsSource source;
  source.records = &records;
  source.colours = 2;
  source.rows = 3;
  // (1,1) the first head, (1,2) the head that did not answer, (2,1) none, (2,2) an index past
  // the records, (2,3) the second head.
  source.record_at = [](int c, int r) {
    // Indexed by colour, then row, both from zero. Index 7 is the record with id 0, so position
    // 1.2 reads "Not found" and the record still turns up as replaced head 6. Both -1 and 99 give
    // a blank line.
    const int at[2][3] = {{0, 7, -1}, {-1, 99, 1}};
    return at[c][r];
  };
  // One entry per colour. Colour index 3 adds "Red" after the first ink; index 99 adds no name,
  // but the separating space stays, hence the trailing blank in "[A] Acid ".
  source.inks = {"[R] Ink A", "[A] Acid"};
  source.colour_indices = {3, 99};
  const std::vector<InstalledHeadsLine> lines = InstalledHeadsLines(source);

  const std::string d = Date(kInstalled), r = Date(kRemoved);
  // The bars in a text separate its columns: kind 4 goes with the four columns of the positions,
  // kind 5 with the five of the replaced heads, kind 0 with a plain heading. Headings have shade
  // 2, while the rows below them alternate between 0 and 1, starting again at 0 in each block.
  const struct {
    int kind, shade;
    std::string text;
  } want[] = {
      {0, 2, "Installed heads"},
      {4, 2, " Pos|Serial|Installed|Ink"},
      {4, 0, " 1.1|1234-5678|" + d + "|[R] Ink A Red"},
      {4, 1, " 1.2|Not found"},
      {4, 0, ""},
      {4, 1, ""},
      {4, 0, ""},
      {4, 1, " 2.3|2222-3333|" + d + "|[A] Acid "},  // a colour index out of range: no name
      {0, 2, "Replaced heads"},
      {5, 2, " #|Serial|Installed|Removed|Used ink"},
      {5, 0, " 1|4444-5555|" + d + "|" + r + "|[A] Acid - Rhodamine"},
      {5, 1, " 2|5555-66667|" + d + "|" + r + "|" + std::string(32, 'X')},
      {5, 0, " 3|6666-7777|" + d + "|" + r + "|[A] Acid"},
      {5, 1, " 4|7777-8888|" + d + "|" + r + "|[A] Acid"},
      {5, 0, " 5|8888-9999|" + d + "|" + r + "|[A] Acid"},
      {5, 1, " 6|0000-0000|" + d + "|" + r + "|"},
  };
  // The table holds 16 lines, so 18 blank ones follow to fill the 34 labels of the page. They keep
  // alternating the shade by their index.
  ASSERT_EQ(lines.size(), 34u) << "padded";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    if (i < std::size(want)) {
      EXPECT_EQ(lines[i].kind, want[i].kind);
      EXPECT_EQ(lines[i].shade, want[i].shade);
      EXPECT_EQ(lines[i].text, want[i].text);
    } else {
      EXPECT_EQ(lines[i].kind, 0);
      EXPECT_EQ(lines[i].shade, i % 2);
      EXPECT_EQ(lines[i].text, "");
    }
  }
  // Records 0 and 1 have a zero flag in the file, so it is building the lines that marks them,
  // through the pointer in the source. Callers therefore see their own records changed.
  EXPECT_TRUE(records[0].mounted());
  EXPECT_TRUE(records[1].mounted());
  EXPECT_FALSE(records[7].mounted()) << "a head that did not answer is not in use";
  EXPECT_FALSE(records[3].mounted()) << "the flag in the file is cleared on loading";
}

// The suffix after the hash sign is replaced by a colour name only when all of it is a number from
// 0 to 23. Otherwise it is cut off without a name, as for "#24", "#-1", "#2x", a bare "#" and a
// number too long for an int. An empty ink name before the suffix is accepted.
TEST(InstalledHeadsLinesTest, ReplacedInkNamesTheColoursUpToRhodamine) {
  const struct {
    const char* ink;
    const char* shown;
  } cases[] = {
      {"[A] Acid#0", "[A] Acid - Unused"},
      {"[A] Acid#23", "[A] Acid - Rhodamine"},
      {"[A] Acid#24", "[A] Acid"},
      {"[A] Acid#", "[A] Acid"},
      {"#5", " - Golden Yellow"},
      {"[A] Acid#-1", "[A] Acid"},
      {"[A] Acid#2x", "[A] Acid"},
      {"[A] Acid#99999999999", "[A] Acid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ink);
    std::vector<HeadRecord> records(1);
    records[0].set_id(12345678);
    records[0].set_serial("1234-5678");
    records[0].set_waveform_a(c.ink);
    InstalledHeadsSource source;
    source.records = &records;
    const auto lines = InstalledHeadsLines(source);
    ASSERT_GE(lines.size(), 5u);
    // No positions are given, so each block's two heading lines come first, at 0 to 3, and the
    // only record follows at 4. Its ink is the last column, after the last bar.
    const std::string& text = lines[4].text;
    EXPECT_EQ(text.substr(text.rfind('|') + 1), c.shown);
  }
}

class InstalledHeadsPageTest : public ::testing::Test {
 protected:
  // Looks the bar up anew at each call and returns the page's own widget, so the scroll numbers
  // are current. The bar's place and size are checked through the driver instead.
  QELwidget* Bar() { return QELpage::Find("Info_Installed_Heads")->GetWidget(156); }
};

TEST_F(InstalledHeadsPageTest, ShowsTheListUnderTheInformationMenu) {
  PanelDriver driver(PanelDriverOptions{.access_level = 4});
  // The file goes into the driver's own working directory, which is there only once the driver is
  // built, so the history is loaded by hand before the page is shown.
  driver.dir().Write("heads.dat", HeadsFile());
  driver.app().HeadsHistory().Load();
  ASSERT_TRUE(driver.panel().ShowPage("Info_Installed_Heads"));
  EXPECT_EQ(driver.Widget(170)->value, 1) << "its menu entry marked";
  // The layout is read from the parameters instead of assumed, because the number of position
  // lines, and with it every later line index, depends on it.
  const int rows = static_cast<int>(QELparm::FindExisting("HeadsLayout.HeadsPerColor")->Value());
  const int colours =
      static_cast<int>(QELparm::FindExisting("HeadsLayout.NumberOfColors")->Value());
  for (int i = 0; i < 34; ++i) {
    SCOPED_TRACE(i);
    // The 34 labels have ids 1576 to 1609 and lie edge to edge: the last one starts at 12 + 17 *
    // 33 = 573 and ends at 590.
    const auto label = driver.Widget(1576 + i);
    ASSERT_TRUE(label && label->shown);
    EXPECT_EQ(label->left, 152);  // cell 1.5 of the grid
    EXPECT_EQ(label->top, 12 + 17 * i);
    EXPECT_EQ(label->width, 594);
    EXPECT_EQ(label->height, 17);
  }
  EXPECT_EQ(driver.Widget(1576)->text, "Installed heads");
  EXPECT_EQ(driver.Widget(1577)->text, " Pos|Serial|Installed|Ink");
  // No head link runs: every position is empty, every record replaced.
  const int replaced = 2 + colours * rows;
  EXPECT_EQ(driver.Widget(1576 + replaced)->text, "Replaced heads");
  EXPECT_EQ(driver.Widget(1576 + replaced + 2)->text.substr(0, 12), " 1|1234-5678");
  const auto bar = driver.Widget(156);
  ASSERT_TRUE(bar && bar->shown);
  EXPECT_EQ(bar->left, 756);
  EXPECT_EQ(bar->top, 6);
  EXPECT_EQ(bar->height, 590);
  // Four heading lines, one line per position and the eight records, but at least a page of 34.
  // With 4 colours of 2 rows that is 4 + 8 + 8 = 20, padded to 34; with 8 colours of 4 rows it is
  // 44.
  const int total = std::max(34, 4 + colours * rows + 8);
  EXPECT_EQ(Bar()->scroll_total, total);
  EXPECT_EQ(Bar()->scroll_page, 34);

  // Page forward on the bar's track: the labels follow the scroll position.
  driver.PressAt(780, 500);
  driver.ReleaseAt(780, 500);
  const int pos = Bar()->scroll_pos;
  // Whether the list can scroll depends on the layout read above, so both outcomes are allowed
  // for.
  if (total > 34) {
    EXPECT_GT(pos, 0);
  } else {
    EXPECT_EQ(pos, 0) << "a list that fits does not move";
  }
  const auto* page = dynamic_cast<UI_PAGE_Info_Installed_Heads*>(QELpage::Find("Info_Installed_Heads"));
  ASSERT_NE(page, nullptr);
  // Label i shows line pos + i: the labels stay where they are and only their texts change.
  for (int i = 0; i < 34; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(driver.Widget(1576 + i)->text, page->lines()[static_cast<std::size_t>(pos + i)].text);
  }
  ASSERT_TRUE(driver.panel().ShowPage("MenuInfo"));
  EXPECT_TRUE(page->lines().empty()) << "freed when the page is left";
}

TEST_F(InstalledHeadsPageTest, ManyHeadsScrollToTheLastLine) {
  PanelDriver driver(PanelDriverOptions{.access_level = 4});
  std::string file;
  // Serials run from 1000-0010 to 1000-0049, so the last line is recognisable as record 40.
  for (int i = 0; i < 40; ++i) file += Record(10000000 + i, "[A] Acid#1", "1000-00" + std::to_string(10 + i));
  driver.dir().Write("heads.dat", file);
  driver.app().HeadsHistory().Load();
  ASSERT_TRUE(driver.panel().ShowPage("Info_Installed_Heads"));
  const int total = Bar()->scroll_total;
  ASSERT_GT(total, 34);
  // One press per line of the list is more than the total - 34 steps needed, so the surplus
  // presses check that the position stops at the end. The last label then shows the last line.
  for (int i = 0; i < total; ++i) {
    driver.PressAt(775, 590);  // the forward arrow, past the end too
    driver.ReleaseAt(775, 590);
  }
  EXPECT_EQ(Bar()->scroll_pos, total - 34);
  EXPECT_EQ(driver.Widget(1576 + 33)->text.substr(0, 13), " 40|1000-0049");
}

TEST_F(InstalledHeadsPageTest, PictureAtTheShippedSkin) {
  PanelDriver driver(PanelDriverOptions{.access_level = 4});
  driver.dir().Write("heads.dat", HeadsFile());
  driver.app().HeadsHistory().Load();
  ASSERT_TRUE(driver.panel().ShowPage("Info_Installed_Heads"));
  EXPECT_TRUE(golden::Matches("installed_heads", driver.panel().compose_bitmap()));
}

// Bit 0 ports, 1 X offsets, 2 voltage offsets.
HeadsLayoutSections Sections(int bits) {
  // Bit i opens section i, so 5, binary 101, opens ports and voltage offsets and leaves X offsets
  // closed.
  HeadsLayoutSections s;
  for (int i = 0; i < 3; ++i) s.open[i] = (bits >> i & 1) != 0;
  return s;
}
// The inverse of Sections, so a set of sections can be compared and printed as one number.
int Bits(const HeadsLayoutSections& s) { return s.open[0] | s.open[1] << 1 | s.open[2] << 2; }

// Below five rows all sections are forced open, whatever the state. With five or six rows up to
// two may stay open, and all three lose the ports: 7 becomes 6. From seven rows only the lowest
// open bit survives, so 6 becomes 2 and 7 becomes 1.
TEST(HeadsLayoutTest, SectionsNormalisedByTheRows) {
  // Per open-flag state 0..7: the result with R below 5, R of 5 or 6, R of 7 or more.
  const int want[8][3] = {{7, 0, 0}, {7, 1, 1}, {7, 2, 2}, {7, 3, 1},
                          {7, 4, 4}, {7, 5, 1}, {7, 6, 2}, {7, 6, 1}};
  for (int rows = 1; rows <= 8; ++rows) {
    const int column = rows < 5 ? 0 : rows < 7 ? 1 : 2;
    for (int state = 0; state < 8; ++state) {
      SCOPED_TRACE(testing::Message() << "R " << rows << " state " << state);
      EXPECT_EQ(Bits(NormaliseSections(Sections(state), rows)), want[state][column]);
    }
  }
}

// A toggle flips the named section, and on opening it closes others until the rows allow the
// result. With six rows, 0b011 plus voltage would be three sections, so ports close and 0b110
// remains. Closing opens nothing in its place. With three rows the result is 0b110 although all
// belong open, because that rule is applied by NormaliseSections.
TEST(HeadsLayoutTest, ToggledSectionClosesOthersByTheRows) {
  const struct {
    int rows, before, section, after;
  } cases[] = {
      {8, 0b001, 1, 0b010},  // seven or more rows: one section at a time
      {7, 0b000, 2, 0b100},
      {8, 0b010, 1, 0b000},
      {6, 0b010, 0, 0b011},  // ports opened beside X offsets: voltage stays closed
      {6, 0b110, 0, 0b011},  // ports opened while X offsets are open: voltage closes
      {5, 0b101, 1, 0b011},  // X offsets opened while ports are open: voltage closes
      {5, 0b010, 2, 0b110},  // voltage opened while X offsets are open: ports close
      {6, 0b011, 2, 0b110},
      {3, 0b111, 0, 0b110},  // the rebuild opens all again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "R " << c.rows << " before " << c.before);
    EXPECT_EQ(Bits(ToggleSection(Sections(c.before), c.section, c.rows)), c.after);
  }
}

// Heads that span several columns get one field per group, at the group's first column. A field is
// as wide as its columns at 0.75 each, less a gap of 0.05: 0.7 for one column, 1.45 for two and
// 2.95 for four.
TEST(HeadsLayoutTest, FieldsPerHeadGroupOfTheModel) {
  const struct {
    int model;
    // Columns that have a field, in order; -1 ends a list shorter than eight. The entries behind
    // it are zero filled and must not be read.
    int offset_columns[8];
    double offset_width;
    int voltage_columns[8];
    double voltage_width;
  } cases[] = {
      {8, {0, 4, -1}, 2.95, {0, 2, 4, 6, -1}, 1.45},
      {4, {0, 2, 4, 6, -1}, 1.45, {0, 1, 2, 3, 4, 5, 6, 7}, 0.7},
      {7, {0, 2, 4, 6, -1}, 1.45, {0, 1, 2, 3, 4, 5, 6, 7}, 0.7},
      {10, {0, 2, 4, 6, -1}, 1.45, {0, 1, 2, 3, 4, 5, 6, 7}, 0.7},
      {14, {0, 2, 4, 6, -1}, 1.45, {0, 1, 2, 3, 4, 5, 6, 7}, 0.7},
      {1, {0, 1, 2, 3, 4, 5, 6, 7}, 0.7, {0, 1, 2, 3, 4, 5, 6, 7}, 0.7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    HeadsLayoutInput in{.model = c.model, .columns = 8, .rows = 2, .most_rows = 2,
                        .sections = Sections(7)};
    const auto controls = HeadsLayoutControls(in);
    // Each section owns 64 ids, eight columns by eight rows, so a field's id is first + column + 8
    // * row and the range test picks out one section.
    auto fields = [&](int first) {
      std::vector<const HeadsLayoutControl*> found;
      for (const auto& k : controls)
        if (k.id >= first && k.id < first + 64) found.push_back(&k);
      return found;
    };
    // Compares ids in the order produced, so the controls must come row by row with rising
    // columns. The column, and from it x, is taken back from the id: 372 is column 4 of the X
    // offsets, at 1.75 + 0.75 * 4 = 4.75.
    auto check = [&](int first, const int* columns, double width) {
      std::vector<int> want;
      for (int r = 0; r < 2; ++r)
        for (int i = 0; i < 8 && columns[i] >= 0; ++i) want.push_back(first + columns[i] + 8 * r);
      std::vector<int> got;
      for (const auto* k : fields(first)) {
        got.push_back(k->id);
        EXPECT_DOUBLE_EQ(k->w, width) << k->id;
        EXPECT_DOUBLE_EQ(k->x, 1.75 + 0.75 * ((k->id - first) % 8)) << k->id;
      }
      EXPECT_EQ(got, want);
    };
    const int all[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    // Ports have a field in each column in use, whatever the model; only the two offset sections
    // group theirs.
    check(304, all, 0.7);
    check(368, c.offset_columns, c.offset_width);
    check(589, c.voltage_columns, c.voltage_width);
    // Row 1 lowest: ports from y 1.75, X offsets from 1.75 + 1.0 + 0.1 + 0.5, voltages 0.6 on.
    const std::map<int, double> ys = {{304, 2.25}, {312, 1.75}, {368, 3.85}, {589, 5.45},
                                      {1512, 4.55}, {1545, 4.45}};
    // A larger y lies lower on the panel, and rows are 0.5 apart. For two rows the X offsets start
    // at 3.35 with row 2, which puts row 1, id 368, at 3.85. The voltages start at 3.35 + 1.0 +
    // 0.6 = 4.95, which puts id 589 at 5.45.
    for (const auto& k : controls) {
      if (const auto y = ys.find(k.id); y != ys.end()) {
        EXPECT_NEAR(k.y, y->second, 1e-9) << k.id;
      }
    }
  }
  // With eight rows and only the ports open, 3 columns by 8 rows must give 24 port fields, and the
  // closed sections none at all.
  HeadsLayoutInput in{.model = 1, .columns = 3, .rows = 8, .most_rows = 8, .sections = Sections(1)};
  int ports = 0, others = 0;
  for (const auto& k : HeadsLayoutControls(in)) {
    ports += k.id >= 304 && k.id < 368;
    others += (k.id >= 368 && k.id < 432) || (k.id >= 589 && k.id < 653);
    if (k.id == 1510 || k.id == 1511) {
      EXPECT_EQ(k.image, k.id == 1510 ? "Tree_Open" : "Tree_Closed");
    }
  }
  EXPECT_EQ(ports, 24) << "the columns in use";
  EXPECT_EQ(others, 0) << "closed sections";
}

class HeadsLayoutPageTest : public ::testing::Test {
 protected:
  // Builds a panel with four colours of two rows, boards powered and heads in state 3, in which
  // the pages enable their fields. The driver comes first and the parameters after it; a test may
  // override them before it shows a page. The caller owns the driver.
  std::unique_ptr<PanelDriver> Open(int model, int level = 5) {
    auto driver =
        std::make_unique<PanelDriver>(PanelDriverOptions{.model = model, .access_level = level});
    driver->app().SetCommandLine("Plexafw64 -simulator");
    SetParm("HeadsLayout.NumberOfColors", 4);
    SetParm("HeadsLayout.HeadsPerColor", 2);
    SetParm("Status.BoardsPower", 1);
    Heads().ink_rows.store(4);
    Heads().state.store(3);
    // Cleared last, so that nothing set above can count as a pending change when the test begins.
    print::HeadsSettingsChanged().store(false);
    return driver;
  }
  void TearDown() override {
    // The driver is a local of the test body and already gone here. These values are process-wide
    // and would otherwise reach the next test.
    Heads().state.store(-1);
    Heads().ink_rows.store(0);
    Ctrl().StatusWord.store(0);
    print::HeadsSettingsChanged().store(false);
  }
};

TEST_F(HeadsLayoutPageTest, PortChangeEnablesReinitUntilTheHeadsStartAgain) {
  auto driver = Open(1);
  ASSERT_TRUE(driver->panel().ShowPage("HeadsLayout2"));
  EXPECT_EQ(driver->Widget(290)->value, 1) << "its menu entry marked";
  EXPECT_FALSE(driver->Widget(1336)->enabled);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_TRUE(driver->Widget(304 + c + 8 * r)) << c << "," << r;
  // Id 308 would be the fifth column, and only four colours are in use.
  EXPECT_FALSE(driver->Widget(304 + 4));

  // Default X offsets change no port: reinit stays off.
  parms[368].Set(999, false);
  // Answers are queued before the tap that opens the box, because the tap runs the whole dialogue.
  // ScriptDone at the end confirms that each queued answer was used.
  driver->AnswerBox(1);
  ASSERT_TRUE(driver->Tap(297));
  EXPECT_NE(parms[368].Value(), 999);
  EXPECT_FALSE(driver->Widget(1336)->enabled);

  driver->AnswerKeyboard("23");
  ASSERT_TRUE(driver->Tap(305));
  EXPECT_EQ(parms[305].Value(), 23);
  // The key's state is worked out on a tick, not by the edit itself. It needs both a pending
  // change and powered boards, so it comes back below when power returns without a second edit.
  driver->Tick();
  EXPECT_TRUE(driver->Widget(1336)->enabled);
  SetParm("Status.BoardsPower", 0);
  driver->Tick();
  EXPECT_FALSE(driver->Widget(1336)->enabled) << "boards off";
  SetParm("Status.BoardsPower", 1);
  driver->Tick();

  // Drops the calls recorded so far, so that HEAD_Control(2) can only come from the tap on the
  // reinit key.
  ClearCalls();
  ASSERT_TRUE(driver->Tap(1336));
  EXPECT_EQ(driver->Page(), "HeadsDiagnostics");
  const auto calls = Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "HEAD_Control(2)"), calls.end());
  // The heads' initialisation starts: the host clears the flag.
  print::Host().ClearHeadsSettingsChanged();
  ASSERT_TRUE(driver->panel().ShowPage("HeadsLayout2"));
  EXPECT_FALSE(driver->Widget(1336)->enabled);
  EXPECT_TRUE(driver->ScriptDone());
}

TEST_F(HeadsLayoutPageTest, ResetsTouchThePortsTheyName) {
  auto driver = Open(1);
  // Fills all 64 ports with a marker, so that a port left alone can be told from one that was
  // reset.
  for (int i = 0; i < 64; ++i) parms[304 + i].Set(99, false);  // no controller's code
  ASSERT_TRUE(driver->panel().ShowPage("HeadsLayout2"));
  driver->AnswerBox(1);
  ASSERT_TRUE(driver->Tap(295));
  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    // Column is i % 8 and row is i / 8: 11 is column 3 of row 1 and in use, while 4 is the fifth
    // column and must keep its 99.
    const bool in_use = i % 8 < 4 && i / 8 < 2;
    EXPECT_EQ(parms[304 + i].Value(), in_use ? 0 : 99);
  }
  EXPECT_TRUE(print::HeadsSettingsChanged().load());
  // Lowered again so that the second reset has to raise the flag by itself.
  print::HeadsSettingsChanged().store(false);
  driver->AnswerBox(1);
  ASSERT_TRUE(driver->Tap(296));
  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(parms[304 + i].Value(), 99) << "every port at its default, in use or not";
  }
  EXPECT_TRUE(print::HeadsSettingsChanged().load());
  EXPECT_EQ(driver->popups().size(), 2u);
  // A position of 0 means that the question opens the text; whatever follows it is not compared.
  EXPECT_EQ(driver->popups()[0].text.find("Reset ports to 0?"), 0u);
}

TEST_F(HeadsLayoutPageTest, CountsAboveEightColumnsAreRefused) {
  auto driver = Open(8);
  // Eight colours on one head already fill the eight columns, so entering 2 heads asks for 16.
  SetParm("HeadsLayout.NumberOfColors", 8);
  SetParm("HeadsLayout.NumberOfHeads", 1);
  Heads().ink_rows.store(8);
  ASSERT_TRUE(driver->panel().ShowPage("HeadsLayout2"));
  ASSERT_TRUE(driver->Widget(294));
  // Two answers for one tap: the number typed, then the key that closes the refusal. The popups
  // come in the same order, which is why the message is the second one.
  driver->AnswerKeyboard("2");
  driver->AnswerBox(0);
  automation_test::LogCapture log;
  ASSERT_TRUE(driver->Tap(294));
  EXPECT_EQ(log.Count("Heads layout: 8 colours x 2 heads refused, more than 8 columns"), 1);
  EXPECT_EQ(QELparm::FindExisting("HeadsLayout.NumberOfHeads")->Value(), 1) << "old value kept";
  EXPECT_EQ(Heads().ink_rows.load(), 8);
  EXPECT_FALSE(print::HeadsSettingsChanged().load());
  ASSERT_EQ(driver->popups().size(), 2u);
  EXPECT_EQ(driver->popups()[1].text, "Colors x heads may not exceed 8");

  // Four colours on two heads fit.
  SetParm("HeadsLayout.NumberOfColors", 4);
  driver->AnswerKeyboard("2");
  ASSERT_TRUE(driver->Tap(294));
  // 4 x 2 = 8 reaches the limit without passing it, so the new value is stored and the change is
  // flagged.
  EXPECT_EQ(QELparm::FindExisting("HeadsLayout.NumberOfHeads")->Value(), 2);
  EXPECT_EQ(Heads().ink_rows.load(), 8);
  EXPECT_TRUE(print::HeadsSettingsChanged().load());
  EXPECT_TRUE(driver->ScriptDone());
}

// Two threads write different bits of one status word. Each write has to be a single atomic
// update: with a separate load and store, one writer could put back an old value of the other's
// bit.
TEST_F(HeadsLayoutPageTest, InitialisingSetsItsAlarmBitBesideTheOthers) {
  auto driver = Open(1);
  ASSERT_TRUE(driver->panel().ShowPage("HeadsLayout2"));
  // The supervision writes the covers' bit from its own thread meanwhile.
  std::atomic<bool> stop{false};
  // Flips the covers' bit as fast as it can to make the writes overlap, and ends by setting it, so
  // its final value is known.
  std::thread supervision([&] {
    for (int i = 0; !stop.load(); ++i) CTRL_SetStatusFlag(kStatusCoversOpen, i % 2 == 0);
    CTRL_SetStatusFlag(kStatusCoversOpen, true);
  });
  Heads().state.store(print::kHeadInitialising);
  for (int i = 0; i < 20; ++i) driver->Tick();
  // Only non-fatal checks are used until the join. A fatal one would return from the test and
  // destroy a running thread, which ends the process.
  EXPECT_TRUE(CTRL_StatusFlag(16));
  EXPECT_FALSE(driver->Widget(291)->enabled);
  EXPECT_FALSE(driver->Widget(295)->enabled);
  EXPECT_FALSE(driver->Widget(304)->enabled);
  Heads().state.store(print::kHeadReady);
  for (int i = 0; i < 20; ++i) driver->Tick();
  stop.store(true);
  // The covers' bit can be judged only after the join; before it, the loop may just have cleared
  // the bit.
  supervision.join();
  EXPECT_FALSE(CTRL_StatusFlag(16));
  EXPECT_TRUE(CTRL_StatusFlag(kStatusCoversOpen)) << "the other writer's bit survives";
  EXPECT_TRUE(driver->Widget(291)->enabled);
  EXPECT_TRUE(driver->Widget(304)->enabled);
}

TEST_F(HeadsLayoutPageTest, PicturesAtTheShippedSkin) {
  // Four rows keep all sections open and eight leave at most one, so the two pictures show
  // different arrangements. Each pass builds its own driver.
  for (const int rows : {4, 8}) {
    SCOPED_TRACE(rows);
    auto driver = Open(1);
    SetParm("HeadsLayout.HeadsPerColor", rows);
    parms[293].Set(8, false);
    ASSERT_TRUE(driver->panel().ShowPage("HeadsLayout2"));
    EXPECT_TRUE(golden::Matches("heads_layout_rows" + std::to_string(rows),
                                driver->panel().compose_bitmap()));
  }
}

TEST(HeadsVoltagesTest, TrimsGoAsFourLittleEndianFloats) {
  // All four values are exact in binary, so they can be compared for equality after the round
  // trip.
  const float trims[4] = {20.0f, 21.5f, 22.25f, 24.0f};
  const auto bytes = HeadTrimBytes(trims);
  for (int s = 0; s < 4; ++s) {
    SCOPED_TRACE(s);
    float back = 0;
    // The word is read as little endian on any host, and its bits are copied into a float, since
    // reading them through a cast pointer would be undefined behaviour.
    const std::uint32_t word = platform::LoadLe32(bytes.data() + 4 * s);
    std::memcpy(&back, &word, sizeof back);
    EXPECT_EQ(back, trims[s]);
  }
  // The raw bytes are checked as well, so the order does not rest on LoadLe32 alone: 0x41AC0000 is
  // stored as 00 00 AC 41 in bytes 4 to 7.
  EXPECT_EQ(bytes[4], 0x00);
  EXPECT_EQ(bytes[7], 0x41) << "21.5 is 0x41AC0000";
  EXPECT_EQ(bytes[6], 0xAC);
}

class HeadsVoltagesPageTest : public HeadsLayoutPageTest {
 protected:
  // Gives access to what the widgets do not show, such as the scroll position. The cast result is
  // dereferenced at once, so the page has to be registered under this name with this type.
  static UI_PAGE_HeadsVoltages& Page() {
    return *dynamic_cast<UI_PAGE_HeadsVoltages*>(QELpage::Find("HeadsVoltages"));
  }
};

// At most four rows fit, 2.28 apart, with the first at the largest y and so lowest on the panel.
// Four rows take 6.84, 4.56, 2.28 and 0; eight take the same places and add a scroll bar.
TEST_F(HeadsVoltagesPageTest, RowsPlacedByTheirCountLowestFirst) {
  auto driver = Open(1);
  PlxPanel& panel = driver->panel();
  const struct {
    int rows;
    std::vector<double> ys;
  } cases[] = {
      {1, {3.84}},
      {2, {4.84, 2.56}},
      {4, {6.84, 4.56, 2.28, 0}},
      {8, {6.84, 4.56, 2.28, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    SetParm("HeadsLayout.HeadsPerColor", c.rows);
    ASSERT_TRUE(panel.ShowPage("HeadsVoltages"));
    EXPECT_EQ(driver->Widget(585)->value, 1) << "its menu entry marked";
    EXPECT_EQ(driver->Widget(156).has_value(), c.rows > 4) << "a scroll bar above four rows";
    for (std::size_t i = 0; i < c.ys.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(UI_PAGE_HeadsVoltages::RowY(static_cast<int>(i), c.rows), c.ys[i], 1e-9);
      int x = 0, y = 0;
      panel.CellToPixel(1.5, c.ys[i], &x, &y);
      // Voltage ids step by 8 per row. Trims take four ids per column, so 32 per row, and 653 + 3
      // is the fourth trim of a row's first head.
      const auto field = driver->Widget(589 + 8 * static_cast<int>(i));
      ASSERT_TRUE(field);
      EXPECT_EQ(field->top, y);
      EXPECT_EQ(driver->Widget(1616 + static_cast<int>(i))->text, std::to_string(i + 1));
      EXPECT_TRUE(driver->Widget(653 + 3 + 32 * static_cast<int>(i))) << "the fourth trim";
    }
    // The label after the last row must be missing; with eight rows this shows that only four are
    // built at a time.
    EXPECT_FALSE(driver->Widget(1616 + static_cast<int>(c.ys.size())));
  }
}

TEST_F(HeadsVoltagesPageTest, ScrollPositionKeptAcrossVisits) {
  auto driver = Open(1);
  SetParm("HeadsLayout.HeadsPerColor", 8);
  ASSERT_TRUE(driver->panel().ShowPage("HeadsVoltages"));
  const auto bar = driver->Widget(156);
  ASSERT_TRUE(bar);
  for (int i = 0; i < 3; ++i) {
    // Aims at the centre of a square as wide as the bar at its lower end, where the forward arrow
    // is. Three presses stay within the range, as eight rows with four showing allow positions 0
    // to 4.
    driver->PressAt(bar->left + bar->width / 2, bar->top + bar->height - bar->width / 2);
    driver->ReleaseAt(bar->left + bar->width / 2, bar->top + bar->height - bar->width / 2);
  }
  EXPECT_EQ(Page().scroll_position(), 3);
  // Labels belong to places on the panel, so 1616 is still the lowest one but now reads 4. Fields
  // belong to heads, so row 4 keeps id 589 + 8 * 3 while row 1 has no widget.
  EXPECT_EQ(driver->Widget(1616)->text, "4");
  EXPECT_TRUE(driver->Widget(589 + 8 * 3)) << "row 4 lowest";
  EXPECT_FALSE(driver->Widget(589));
  ASSERT_TRUE(driver->panel().ShowPage("MenuParms"));
  ASSERT_TRUE(driver->panel().ShowPage("HeadsVoltages"));
  EXPECT_EQ(driver->Widget(1616)->text, "4");
  // The fourth place shows row 3 + 3 + 1 = 7, so the position was applied again when the page was
  // rebuilt.
  EXPECT_EQ(driver->Widget(1616 + 3)->text, "7");
}

// The offsets and the two keys depend on the head state alone. Trims also need access level 3 or
// higher, and on models 8 and 10 they are absent rather than disabled.
TEST_F(HeadsVoltagesPageTest, FieldsFollowTheHeadsAndTheLevel) {
  const struct {
    int model, level, state;
    bool offsets, trims, trims_shown;
  } cases[] = {
      {1, 5, 3, true, true, true},   {1, 3, 3, true, true, true},
      {1, 2, 3, true, false, true},
      {1, 5, 2, false, false, true}, {8, 5, 3, true, false, false},
      {10, 5, 3, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "model " << c.model << " level " << c.level << " state "
                                    << c.state);
    auto driver = Open(c.model, c.level);
    Heads().state.store(c.state);
    ASSERT_TRUE(driver->panel().ShowPage("HeadsVoltages"));
    driver->Tick();
    EXPECT_EQ(driver->Widget(589)->enabled, c.offsets);
    EXPECT_EQ(driver->Widget(589 + 3 + 8)->enabled, c.offsets);
    EXPECT_EQ(driver->Widget(587)->enabled, c.offsets);
    EXPECT_EQ(driver->Widget(586)->enabled, c.offsets);
    EXPECT_EQ(driver->Widget(653).has_value(), c.trims_shown);
    if (c.trims_shown) {
      EXPECT_EQ(driver->Widget(653)->enabled, c.trims);
      // The far corner of the trims: fourth trim, fourth column, second row, id 700.
      EXPECT_EQ(driver->Widget(653 + 3 + 4 * 3 + 32)->enabled, c.trims);
    }
  }
  // Heads becoming ready rebuild the page within one tick.
  auto driver = Open(1);
  // Set before the page is shown, so the fields are first built disabled and the single tick after
  // the change has to enable them.
  Heads().state.store(2);
  ASSERT_TRUE(driver->panel().ShowPage("HeadsVoltages"));
  driver->Tick();
  EXPECT_FALSE(driver->Widget(589)->enabled);
  Heads().state.store(3);
  driver->Tick();
  EXPECT_TRUE(driver->Widget(589)->enabled);
  EXPECT_TRUE(driver->Widget(653)->enabled);
}

// The 20 and 30 kHz test prints reach the test prints with their ids (refused here, while a job
// runs, which names the id).
TEST_F(HeadsVoltagesPageTest, KilohertzTestsReachTheTestPrints) {
  auto driver = Open(1);
  ASSERT_TRUE(driver->panel().ShowPage("HeadsVoltages"));
  driver->Tick();
  JobState.store(kJobPrinting);
  for (int id : {UI_PAGE_HeadsVoltages::ID_TEST_VADJUST_20KHZ,
                 UI_PAGE_HeadsVoltages::ID_TEST_VADJUST_30KHZ}) {
    SCOPED_TRACE(id);
    automation_test::LogCapture log;
    ASSERT_TRUE(driver->Tap(id));
    EXPECT_EQ(log.Count("TestDraw " + std::to_string(id) + " refused"), 1);
  }
  // TearDown does not touch the job state, so it is put back here, or later tests would run as if
  // a job were printing.
  JobState.store(kJobIdle);
}

TEST_F(HeadsVoltagesPageTest, PictureAtTheShippedSkin) {
  auto driver = Open(1);
  SetParm("HeadsLayout.HeadsPerColor", 2);
  ASSERT_TRUE(driver->panel().ShowPage("HeadsVoltages"));
  driver->Tick();
  EXPECT_TRUE(golden::Matches("heads_voltages", driver->panel().compose_bitmap()));
}

class HeadsAlignmentPageTest : public HeadsLayoutPageTest {};

// A field covers the columns of its head: one column of 0.75 on model 1, two on model 10, four on
// model 8. From six rows on, the pitch drops from 0.6 to 0.4 and the small font is used.
TEST_F(HeadsAlignmentPageTest, OneFieldPerHeadAtThePitchOfTheRows) {
  const struct {
    int model, rows;
    double pitch, width;
    std::vector<int> columns;
    // Cases that give no number of heads run with two.
    int heads = 2;
  } cases[] = {
      {1, 2, 0.6, 0.75, {0, 1, 2, 3}},
      {1, 5, 0.6, 0.75, {0, 1, 2, 3}},
      {1, 6, 0.4, 0.75, {0, 1, 2, 3}},
      {10, 2, 0.6, 1.5, {0, 2}},
      {8, 2, 0.6, 3.0, {0}},
      {8, 2, 0.6, 3.0, {}, 1},  // one head on model 8: no fields, no labels
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "model " << c.model << " R " << c.rows);
    auto driver = Open(c.model);
    SetParm("HeadsLayout.HeadsPerColor", c.rows);
    SetParm("HeadsLayout.NumberOfHeads", c.heads);
    ASSERT_TRUE(driver->panel().ShowPage("HeadsAlignment2"));
    EXPECT_EQ(driver->Widget(432)->value, 1) << "its menu entry marked";
    PlxPanel& panel = driver->panel();
    int w = 0, h = 0;
    panel.SizeToPixel(c.width, c.pitch, &w, &h);
    for (int col = 0; col < 4; ++col) {
      EXPECT_TRUE(driver->Widget(1297 + col)) << "test colour " << col + 1;
      const bool field = std::find(c.columns.begin(), c.columns.end(), col) != c.columns.end();
      for (int r = 0; r < c.rows; ++r) {
        SCOPED_TRACE(testing::Message() << col << "," << r);
        const auto f = driver->Widget(456 + col + 8 * r);
        // Fatal on purpose, as the field is dereferenced just below.
        ASSERT_EQ(f.has_value(), field);
        if (!field) continue;
        int x = 0, y = 0;
        // Rows stack upwards from 4.3: at a pitch of 0.6 row 1 has its top at 3.7 and row 2 at
        // 3.1. Both sides are compared in pixels, after the panel's own rounding.
        panel.CellToPixel(1.5 + 0.75 * col, 4.3 - c.pitch * (r + 1), &x, &y);
        EXPECT_EQ((std::vector<int>{f->left, f->top, f->width, f->height}),
                  (std::vector<int>{x, y, w, h}));
        EXPECT_EQ((f->style & UI_SMALL) != 0, c.rows > 5);
        EXPECT_FALSE(driver->Widget(520 + col + 8 * r)) << "forward only";
      }
    }
    EXPECT_EQ(driver->Widget(1616).has_value(), !c.columns.empty());
  }
}

TEST_F(HeadsAlignmentPageTest, ReverseTakesForwardAsDefaultAndCopies) {
  auto driver = Open(1);
  // Forward values start at id 456 and reverse values at 520, so partners are 64 apart: 465 goes
  // with 529. The 5 in the reverse value differs from the forward 17, which makes both the reset
  // and the copy visible.
  parms[456].Set(17, false);
  parms[457 + 8].Set(-33, false);
  parms[520].Set(5, false);
  parms[452].Set(1, false);  // "Reverse"
  ASSERT_TRUE(driver->panel().ShowPage("HeadsAlignment2"));
  ASSERT_TRUE(driver->Widget(520));
  EXPECT_FALSE(driver->Widget(456));
  parms[520].ResetToDefault();
  EXPECT_EQ(parms[520].Value(), 17) << "the default is the forward value";
  parms[520].Set(5, false);
  driver->AnswerBox(1);
  ASSERT_TRUE(driver->Tap(454));
  EXPECT_EQ(parms[520].Value(), 17);
  EXPECT_EQ(parms[521 + 8].Value(), -33);
  // Switches back to forward, since the alignment tests that expect forward fields do not set this
  // parameter themselves.
  parms[452].Set(0, false);
  EXPECT_TRUE(driver->ScriptDone());
}

// The test colours behave like radio keys: tapping 1298 and then 1300 must leave only 1300 set, in
// the parameters and on the widgets. The cleaning key follows on the next tick and needs a chosen
// colour and no detected fold.
TEST_F(HeadsAlignmentPageTest, OneTestColourAtATimeAndSoftCleaningCopiesThem) {
  auto driver = Open(1);
  for (int c = 0; c < 8; ++c) {
    parms[1297 + c].Set(0, false);
    parms[131 + c].Set(0, false);
  }
  ASSERT_TRUE(driver->panel().ShowPage("HeadsAlignment2"));
  driver->Tick();
  EXPECT_FALSE(driver->Widget(130)->enabled) << "no colour chosen";
  ASSERT_TRUE(driver->Tap(1298));
  ASSERT_TRUE(driver->Tap(1300));
  for (int c = 0; c < 8; ++c) EXPECT_EQ(parms[1297 + c].Value(), c == 3 ? 1 : 0) << c;
  EXPECT_EQ(driver->Widget(1300)->value, 1);
  EXPECT_EQ(driver->Widget(1298)->value, 0);
  driver->Tick();
  EXPECT_TRUE(driver->Widget(130)->enabled);
  CTRL_SetStatusFlag(kStatusFoldDetected, true);
  driver->Tick();
  EXPECT_FALSE(driver->Widget(130)->enabled) << "a fold detected";
  CTRL_SetStatusFlag(kStatusFoldDetected, false);
  driver->Tick();
  // The panel cleans the copied selection without asking to clean all colours, then clears it.
  ASSERT_TRUE(driver->Tap(130));
  EXPECT_TRUE(driver->popups().empty());
  for (int c = 0; c < 8; ++c) EXPECT_EQ(parms[131 + c].Value(), 0) << c;
  for (int c = 0; c < 8; ++c) parms[1297 + c].Set(0, false);
}

// The capping key's lamp: off while the heads stand above the wiping height, green at the
// capping height, yellow between. Each test pattern reaches the test prints with its id.
TEST_F(HeadsAlignmentPageTest, CappingLampAndTestPatterns) {
  auto driver = Open(1);
  ASSERT_TRUE(driver->panel().ShowPage("HeadsAlignment2"));
  ChannelImage& io = Plotter().Io;  // model 1 reads both heights from its unit's bits
  const struct {
    int above_wiping, at_capping, lit, colour;
  } lamps[] = {{1, 0, 0, 3}, {0, 0, 1, 3}, {0, 1, 1, 1}};
  // The first row has the lamp off while its colour stays 3, so value and colour are checked
  // apart. The heights are read on a tick, hence the tick after each pair is stored.
  for (const auto& c : lamps) {
    SCOPED_TRACE(testing::Message() << c.above_wiping << c.at_capping);
    IoStore(io.byte[34], static_cast<std::uint8_t>(c.above_wiping));
    IoStore(io.byte[33], static_cast<std::uint8_t>(c.at_capping));
    driver->Tick();
    EXPECT_EQ(driver->Widget(UI_PAGE_HeadsAlignment2::ID_CAPPING)->value, c.lit);
    EXPECT_EQ(driver->Widget(UI_PAGE_HeadsAlignment2::ID_CAPPING)->led_colour, c.colour);
  }
  // The image belongs to the global plotter and outlives this driver, so both heights go back to
  // zero.
  IoStore(io.byte[34], std::uint8_t{0});
  IoStore(io.byte[33], std::uint8_t{0});

  // With a job running each pattern is refused before anything prints, and the refusal logs the
  // id, which proves that the key reached the test prints.
  JobState.store(kJobPrinting);
  for (int id : {435, 436, 437, 446, 447, 448, 449, 450, 451, 584}) {
    SCOPED_TRACE(id);
    automation_test::LogCapture log;
    ASSERT_TRUE(driver->Tap(id));
    EXPECT_EQ(log.Count("TestDraw " + std::to_string(id) + " refused"), 1);
  }
  JobState.store(kJobIdle);
}

TEST_F(HeadsAlignmentPageTest, PicturesAtTheShippedSkin) {
  // One picture for each direction, since the forward and reverse fields replace each other on the
  // page.
  for (const int reverse : {0, 1}) {
    SCOPED_TRACE(reverse);
    auto driver = Open(1);
    parms[452].Set(reverse, false);
    ASSERT_TRUE(driver->panel().ShowPage("HeadsAlignment2"));
    driver->Tick();
    EXPECT_TRUE(golden::Matches(reverse ? "heads_alignment_reverse" : "heads_alignment_forward",
                                driver->panel().compose_bitmap()));
  }
  parms[452].Set(0, false);
}

}  // namespace
