// The logs page: the archive of the log folder copied to drive d: under its name, failures told,
// the controller buttons by level and enable mask, the log window placed and docked, the graph.

#include "ui/logs_page.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_counters.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/ui/logwnd.h"
#include "platform/files.h"
#include "print/head_control.h"
#include "print/head_setup.h"
#include "print/head_test_support.h"
#include "print/print_path.h"
#include "support/panel_driver.h"
#include "support/wait_until.h"
#include "ui/file_name_chars.h"
#include "ui/plx_pages.h"

namespace {

using testing_support::PanelDriver;
using testing_support::PanelDriverOptions;

TEST(FileNameCharsTest, TheRefusedCharactersBecomeUnderscores) {
  const struct {
    const char* in;
    std::size_t from;
    const char* out;
  } cases[] = {
      {"2023/0042", 0, "2023_0042"},
      {"a/b\\c|d<e>f*g?h:i", 0, "a_b_c_d_e_f_g_h_i"},
      {"d:\\ID 7/8 231115.vzbk", 3, "d:\\ID 7_8 231115.vzbk"},
      {"plain-name_1.zip", 0, "plain-name_1.zip"},
      {"", 3, ""},
      {"ab", 5, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ReplaceFileNameChars(c.in, c.from), c.out);
  }
  // Midday UTC: the same day in every time zone the machines use.
  EXPECT_EQ(LogsArchiveName("2023/42:B", 1700049600), "d:\\Logs-2023_42_B-231115.zip");
}

class LogsPageTest : public ::testing::Test {
 protected:
  explicit LogsPageTest(int level = 5) : d(Options(level)) {
    LogsPageOrigin = kLogsFromParms;
    MachineInfo info;
    const char order[] = "2023/0042";
    std::copy(order, order + sizeof order - 1, info.serial.begin());
    info.installation_date = 1700049600;
    d.app().MachineData().SetInfo(info);
  }
  ~LogsPageTest() override {
    for (auto& m : print::JobSetup().enable_mask) m = 0;
    LogsPageOrigin = kLogsFromParms;
  }
  static PanelDriverOptions Options(int level) {
    PanelDriverOptions o;
    o.model = 12;
    o.access_level = level;
    return o;
  }
  void Show() {
    ASSERT_TRUE(d.panel().ShowPage("LogsPage"));
    d.Tick();
  }
  PanelDriver d;
};

class LogsPageLevel4Test : public LogsPageTest {
 protected:
  LogsPageLevel4Test() : LogsPageTest(4) {}
};

// The backup key waits for drive d:, then writes the archive that unzip lists; a failed write is
// told.
TEST_F(LogsPageTest, BackupWritesTheArchiveOnceDriveDAppears) {
  std::filesystem::create_directories("logs");
  std::ofstream("logs/PLX-0001.log") << "a line\n";
  Show();
  EXPECT_FALSE(d.Widget(UI_PAGE_LogsPage::ID_BACKUP_LOGS)->enabled) << "no drive d:";
  const std::string drive = platform::NativePath("d:");
  std::filesystem::create_directories(drive);
  d.Tick();
  ASSERT_TRUE(d.Widget(UI_PAGE_LogsPage::ID_BACKUP_LOGS)->enabled);
  ASSERT_TRUE(d.Tap(UI_PAGE_LogsPage::ID_BACKUP_LOGS));
  const std::string archive = platform::NativePath("d:\\Logs-2023_0042-231115.zip");
  ASSERT_TRUE(std::filesystem::exists(archive));
  EXPECT_TRUE(d.popups().empty());
  const std::string listing = d.dir().path() + "/listing.txt";
  ASSERT_EQ(std::system(("unzip -l '" + archive + "' > '" + listing + "'").c_str()), 0);
  std::ifstream in(listing);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("PLX-0001.log"), std::string::npos) << text;

  // The archive's place taken by a folder: the write fails and says so.
  std::filesystem::remove(archive);
  std::filesystem::create_directories(archive);
  d.AnswerBox(0);
  ASSERT_TRUE(d.Tap(UI_PAGE_LogsPage::ID_BACKUP_LOGS));
  ASSERT_EQ(d.popups().size(), 1u);
  EXPECT_NE(d.popups()[0].text.find("Logs backup failed"), std::string::npos)
      << d.popups()[0].text;
  EXPECT_TRUE(d.ScriptDone());
}

// The log window is embedded while the page is shown and docked when it is left; the graph opens
// at level 5.
TEST_F(LogsPageTest, TheLogWindowIsPlacedAndDockedAndTheGraphOpens) {
  Show();
  const QELlogwnd* log = d.panel().log_window();
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->x(), 161);
  EXPECT_EQ(log->y(), 10);
  EXPECT_EQ(log->width(), 573);
  EXPECT_EQ(log->height(), 516);
  EXPECT_TRUE(d.Widget(UI_PAGE_LogsPage::ID_CTRL_LOG));
  EXPECT_FALSE(d.Widget(UI_PAGE_LogsPage::ID_CTRL1_LOG));
  ASSERT_TRUE(d.Tap(UI_PAGE_LogsPage::ID_GRAPH));
  EXPECT_TRUE(d.app().graph.IsOpen());
  EXPECT_EQ(d.app().graph.x(), 10);
  EXPECT_EQ(d.app().graph.y(), 10);
  ASSERT_TRUE(d.panel().ShowPage("MenuParms"));
  d.Pump();
  EXPECT_NE(log->x(), 161) << "docked again";
}

TEST_F(LogsPageLevel4Test, ControllerButtonsFollowTheEnableMasks) {
  print::JobSetup().enable_mask[1] = 0x3;
  print::JobSetup().enable_mask[3] = 0x100;
  Show();
  EXPECT_FALSE(d.Widget(UI_PAGE_LogsPage::ID_GRAPH));
  EXPECT_FALSE(d.Widget(UI_PAGE_LogsPage::ID_CTRL_LOG));
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(d.Widget(UI_PAGE_LogsPage::ID_CTRL1_LOG + k)->enabled, k == 1 || k == 3);
  }
  EXPECT_EQ(d.panel().ShownPages().size(), 2u) << "under the parameters menu";
}

// The status keys on two stand-in controllers brought up through the real head link: each
// controller asked answers in its log, which the program's log shows.
class LogsStatusTest : public ::testing::Test {
 protected:
  explicit LogsStatusTest(int level = 5)
      : d(PanelDriverOptions{.model = 12, .access_level = level}) {}
  void SetUp() override {
    rig_ = std::make_unique<head_test::HeadRig>(2, 4, 2);
    ASSERT_TRUE(rig_->BringUp());
    ASSERT_TRUE(d.panel().ShowPage("LogsPage"));
    d.Tick();
  }
  void TearDown() override {
    rig_.reset();
    HEAD_Control(6);
    Heads().state.store(-1);
    Heads().ink_rows.store(0);
    for (auto& m : print::JobSetup().enable_mask) m = 0;
  }
  // The status texts of controllers 1 and 2 logged since `log` began.
  static std::vector<int> Answered(const automation_test::LogCapture& log) {
    return {log.Count("Stravolin #1 status"), log.Count("Stravolin #2 status")};
  }
  PanelDriver d;
  std::unique_ptr<head_test::HeadRig> rig_;
};

class LogsStatusLevel4Test : public LogsStatusTest {
 protected:
  LogsStatusLevel4Test() : LogsStatusTest(4) {}
};

TEST_F(LogsStatusTest, AllControllersAnswerAtLevelFive) {
  const automation_test::LogCapture log;
  ASSERT_TRUE(d.Tap(UI_PAGE_LogsPage::ID_CTRL_LOG));
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    return Answered(log) == std::vector<int>{1, 1};
  })) << Answered(log)[0]
      << " " << Answered(log)[1];
}

TEST_F(LogsStatusLevel4Test, OneControllersKeyAsksItAlone) {
  print::JobSetup().enable_mask[1] = 0x3;
  ASSERT_TRUE(d.panel().ShowPage("LogsPage"));  // the keys are enabled as the page is built
  d.Tick();
  ASSERT_TRUE(d.Widget(UI_PAGE_LogsPage::ID_CTRL1_LOG + 1)->enabled);
  const automation_test::LogCapture log;
  ASSERT_TRUE(d.Tap(UI_PAGE_LogsPage::ID_CTRL1_LOG + 1));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Answered(log)[1] == 1; }));
  EXPECT_EQ(Answered(log)[0], 0);
}

}  // namespace
