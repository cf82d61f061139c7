#include "ui/heads_pages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frameworklib/parm.h"
#include "frameworklib/ui/widget.h"
#include "frameworklib/utils.h"
#include "platform/byte_order.h"
#include "support/golden.h"
#include "support/panel_driver.h"

namespace {

using testing_support::PanelDriver;
using testing_support::PanelDriverOptions;

// Noon in universal time: the same date in every time zone.
constexpr std::int32_t kInstalled = 1699963200;  // 14/11/23
constexpr std::int32_t kRemoved = 1709985600;    // 09/03/24

// One "heads.dat" record as the file holds it: the texts copied byte for byte, without
// terminators when they fill their fields.
std::string Record(std::int32_t id, const std::string& ink, const std::string& serial,
                   std::uint8_t in_use = 0) {
  std::string bytes(HeadRecord::kSize, '\0');
  platform::StoreLe32(bytes.data(), static_cast<std::uint32_t>(id));
  platform::StoreLe32(bytes.data() + 4, static_cast<std::uint32_t>(kInstalled));
  platform::StoreLe32(bytes.data() + 8, static_cast<std::uint32_t>(kRemoved));
  bytes.replace(12, std::min<std::size_t>(ink.size(), 32), ink.substr(0, 32));
  bytes.replace(44, std::min<std::size_t>(serial.size(), 10), serial.substr(0, 10));
  bytes[54] = static_cast<char>(in_use);
  return bytes;
}

std::string Date(std::int32_t t) {
  char text[kFormatTimeBufferSize];
  return FormatTime(text, kTimeDate, t, 0, false);
}

// Six heads ever mounted: the first two at positions, the others replaced; each replaced ink
// suffix is a case of its own.
std::string HeadsFile() {
  return Record(12345678, "[R] Ink A#3", "1234-5678") +
         Record(22223333, "[A] Acid#2", "2222-3333") +
         Record(44445555, "[A] Acid#23", "4444-5555") +
         Record(55556666, std::string(32, 'X'), "5555-66667", 1) +  // no terminators, flag set
         Record(66667777, "[A] Acid#-1", "6666-7777") +
         Record(77778888, "[A] Acid#24", "7777-8888") +
         Record(88889999, "[A] Acid", "8888-9999") +
         Record(0, "", "");  // a position whose head did not answer
}

TEST(InstalledHeadsLinesTest, ListsPositionsThenReplacedHeadsFromTheFile) {
  testing_support::TempWorkDir dir;
  dir.Write("heads.dat", HeadsFile() + std::string(100, '\x7f'));  // a short last record
  PlxHeadsHistory history;
  history.Load();
  std::vector<HeadRecord> records = history.Records();
  ASSERT_EQ(records.size(), 8u);

  InstalledHeadsSource source;
  source.records = &records;
  source.colours = 2;
  source.rows = 3;
  // (1,1) the first head, (1,2) the head that did not answer, (2,1) none, (2,2) an index past
  // the records, (2,3) the second head.
  source.record_at = [](int c, int r) {
    const int at[2][3] = {{0, 7, -1}, {-1, 99, 1}};
    return at[c][r];
  };
  source.inks = {"[R] Ink A", "[A] Acid"};
  source.colour_indices = {3, 99};
  const std::vector<InstalledHeadsLine> lines = InstalledHeadsLines(source);

  const std::string d = Date(kInstalled), r = Date(kRemoved);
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
  EXPECT_TRUE(records[0].mounted());
  EXPECT_TRUE(records[1].mounted());
  EXPECT_FALSE(records[7].mounted()) << "a head that did not answer is not in use";
  EXPECT_FALSE(records[3].mounted()) << "the flag in the file is cleared on loading";
}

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
    const std::string& text = lines[4].text;
    EXPECT_EQ(text.substr(text.rfind('|') + 1), c.shown);
  }
}

class InstalledHeadsPageTest : public ::testing::Test {
 protected:
  QELwidget* Bar() { return QELpage::Find("Info_Installed_Heads")->GetWidget(156); }
};

TEST_F(InstalledHeadsPageTest, ShowsTheListUnderTheInformationMenu) {
  PanelDriver driver(PanelDriverOptions{.access_level = 4});
  driver.dir().Write("heads.dat", HeadsFile());
  driver.app().HeadsHistory().Load();
  ASSERT_TRUE(driver.panel().ShowPage("Info_Installed_Heads"));
  EXPECT_EQ(driver.Widget(170)->value, 1) << "its menu entry marked";
  const int rows = static_cast<int>(QELparm::FindExisting("HeadsLayout.HeadsPerColor")->Value());
  const int colours =
      static_cast<int>(QELparm::FindExisting("HeadsLayout.NumberOfColors")->Value());
  for (int i = 0; i < 34; ++i) {
    SCOPED_TRACE(i);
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
  const int total = std::max(34, 4 + colours * rows + 8);
  EXPECT_EQ(Bar()->scroll_total, total);
  EXPECT_EQ(Bar()->scroll_page, 34);

  // Page forward on the bar's track: the labels follow the scroll position.
  driver.PressAt(780, 500);
  driver.ReleaseAt(780, 500);
  const int pos = Bar()->scroll_pos;
  if (total > 34) {
    EXPECT_GT(pos, 0);
  } else {
    EXPECT_EQ(pos, 0) << "a list that fits does not move";
  }
  const auto* page = dynamic_cast<UI_PAGE_Info_Installed_Heads*>(QELpage::Find("Info_Installed_Heads"));
  ASSERT_NE(page, nullptr);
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
  for (int i = 0; i < 40; ++i) file += Record(10000000 + i, "[A] Acid#1", "1000-00" + std::to_string(10 + i));
  driver.dir().Write("heads.dat", file);
  driver.app().HeadsHistory().Load();
  ASSERT_TRUE(driver.panel().ShowPage("Info_Installed_Heads"));
  const int total = Bar()->scroll_total;
  ASSERT_GT(total, 34);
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

}  // namespace
