// The firmware information page: versions and identity lines laid out by their count and the
// model, the removable drive's files found between ticks, identity edits and counter resets
// saved, and the drive actions (level 3): the parameter backup and restore, the update package
// staged through a temporary and a checked commit, and the external unit's installer sent to a
// loopback stand-in with its outcome told.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/core/plx_app_core.h"
#include "app/core/plx_counters.h"
#include "brontil_peer/brontil_peer.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/backup.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/ui_style.h"
#include "frameworklib/writefilter.h"
#include "platform/address_map.h"
#include "platform/files.h"
#include "platform/read_file_cut.h"
#include "support/golden.h"
#include "support/panel_driver.h"
#include "support/wait_until.h"
#include "ui/info_pages.h"
#include "writefilterlib/fakes/fake_fbwf.h"

namespace {

using testing_support::PanelDriver;
using testing_support::PanelDriverOptions;
using testing_support::SeenPopup;
using P = UI_PAGE_Info_Firmware;

PanelDriverOptions Options(int model, int level = 5) {
  PanelDriverOptions o;
  o.model = model;
  o.access_level = level;
  return o;
}

std::string Drive(char d, const std::string& file = "") {
  return platform::NativePath(std::string(1, d) + ":" + (file.empty() ? "" : "/" + file));
}
void Put(char d, const std::string& file, const std::string& bytes) {
  std::filesystem::create_directories(Drive(d));
  std::ofstream(Drive(d, file), std::ios::binary) << bytes;
}
std::string Read(const std::string& native) {
  std::ifstream in(native, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FirmwarePageTest : public ::testing::Test {
 protected:
  explicit FirmwarePageTest(int model = 12, int level = 5) : d(Options(model, level)) {}
  P& Page() { return *static_cast<P*>(QELpage::Find("Info_Firmware")); }
  void Show() {
    ASSERT_TRUE(d.panel().ShowPage("Info_Firmware"));
    d.Tick();
  }
  bool Shown(int id) {
    const auto w = d.Widget(id);
    return w && w->shown;
  }
  void SetVersions(int count) {
    for (int k = static_cast<int>(d.app().Versions().size()); k < count; ++k)
      d.app().SetVersion(("Part " + std::to_string(k)).c_str(), "1.0");
  }
  PanelDriver d;
};

// Versions in one column, small from 14 entries and in two columns from 19; the system ID takes
// the next free id; "Capping motion" only on models 0 to 2, the lines below moving up elsewhere.
TEST_F(FirmwarePageTest, VersionLinesFollowTheirCount) {
  const struct {
    int count;
    std::uint32_t font;
    bool two_columns;
  } cases[] = {{13, UI_FONT_MEDIUM, false}, {14, UI_FONT_SMALL, false}, {19, UI_FONT_SMALL, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    SetVersions(c.count);
    ASSERT_EQ(static_cast<int>(d.app().Versions().size()), c.count);
    Show();
    ASSERT_TRUE(d.Widget(P::ID_VERSION0 + c.count - 1));
    EXPECT_FALSE(d.Widget(P::ID_VERSION0 + c.count + 1)) << "one system ID line after them";
    EXPECT_NE(d.Widget(P::ID_VERSION0 + c.count)->text.find("System ID: "), std::string::npos);
    const auto one = *d.Widget(P::ID_VERSION0 + 1), two = *d.Widget(P::ID_VERSION0 + 2);
    EXPECT_EQ(one.style & UI_FONT_MASK, c.font);
    EXPECT_EQ(one.text, "Part 1: 1.0");
    if (c.two_columns) {
      EXPECT_EQ(one.top, 49);
      EXPECT_EQ(two.top, 49);
      EXPECT_GT(two.left, one.left);
      EXPECT_EQ(d.Widget(P::ID_VERSION0 + 3)->top, 67);
    } else {
      EXPECT_EQ(two.left, one.left);
      EXPECT_GT(two.top, one.top);
    }
    EXPECT_GT(d.Widget(P::ID_SERIAL_NUMBER)->top, d.Widget(P::ID_VERSION0 + c.count - 1)->top);
  }
  EXPECT_FALSE(d.Widget(P::ID_CAPPING_MOTION)) << "model 12";
}

// The page as the shipped skin draws it, with a drive holding backups and update programs.
TEST_F(FirmwarePageTest, PictureWithADriveAtTheShippedSkin) {
  MachineInfo info;
  const std::string id = "VZK-12-0042", order = "2023/0042";
  std::copy(id.begin(), id.end(), info.manufacturing_id.begin());
  std::copy(order.begin(), order.end(), info.serial.begin());
  info.installation_date = 1700049600;  // midday UTC: the same date in every zone
  d.app().MachineData().SetInfo(info);
  MachineCounters& c = d.app().MachineData().counters();
  c.power_cycles = 1234, c.power_on_s = 3 * 86400 + 3723, c.carriage_scans = 98765;
  c.carriage_travel_mm = 123456789, c.printed_linear_m = 4321.5, c.printed_square_m = 7890.25;
  d.app().SystemId = 305419896;
  d.app().SetVersion("Head controller #1", "5.12");
  d.app().SetVersion("Motion unit", "3.4.1");
  Put('d', "VZK-12-0042 231115.vzbk", "x");
  Put('d', "Zav VZK 7.69.exe", "x");
  Show();
  EXPECT_TRUE(golden::Matches("info_firmware", d.panel().compose_bitmap(), 8, 200));
}

class FirmwarePageModel1Test : public FirmwarePageTest {
 protected:
  FirmwarePageModel1Test() : FirmwarePageTest(1) {}
};

TEST_F(FirmwarePageModel1Test, CappingMotionIsShownOnOlderModels) {
  d.app().MachineData().counters().capping_motions = 77;
  Show();
  ASSERT_TRUE(d.Widget(P::ID_CAPPING_MOTION));
  EXPECT_EQ(d.Widget(P::ID_CAPPING_MOTION)->text, "Capping motion: 77");
  EXPECT_GT(d.Widget(P::ID_CARRIAGE_SCANS)->top, d.Widget(P::ID_CAPPING_MOTION)->top);
}

// D: to J: looked for on every tick, the first present winning; a drive found stays while none
// is present; at most 32 files of each kind; names a file name cannot hold refused.
TEST_F(FirmwarePageTest, DrivesComeAndGoBetweenTicks) {
  Show();
  EXPECT_EQ(Page().drive(), 0);
  for (int id : {P::ID_SOFTWAREUPDATE, P::ID_PARAMETERS_BACKUP, P::ID_PARAMETERS_RESTORE})
    EXPECT_FALSE(Shown(id)) << id;
  std::filesystem::create_directories(Drive('k'));
  d.Tick();
  EXPECT_EQ(Page().drive(), 0) << "k: is not looked at";

  std::filesystem::create_directories(Drive('g'));
  d.Tick();
  EXPECT_EQ(Page().drive(), 'g');
  EXPECT_TRUE(Shown(P::ID_PARAMETERS_BACKUP));
  EXPECT_FALSE(Shown(P::ID_PARAMETERS_RESTORE));
  EXPECT_FALSE(Shown(P::ID_SOFTWAREUPDATE));

  for (int i = 0; i < 40; ++i) Put('e', "b" + std::to_string(i) + ".vzbk", "x");
  Put('e', "old.vzx", "x");
  Put('e', "a\\b.vzbk", "x");
  Put('e', "c:d.vzx", "x");
  Put('e', "Zav VZK 2.1.exe", "x");
  Put('e', "Zav-Torvix-3.exe", "x");
  Put('e', "Brontil-1.exe", "x");
  Put('e', "Other.exe", "x");
  d.Tick();
  EXPECT_EQ(Page().drive(), 'e');
  EXPECT_EQ(Page().backups().size(), 32u);
  for (const std::string& name : Page().backups())
    EXPECT_EQ(name.find_first_of("\\:"), std::string::npos) << name;
  EXPECT_EQ(Page().programs().size(), 3u);
  EXPECT_TRUE(Shown(P::ID_PARAMETERS_RESTORE));
  EXPECT_TRUE(Shown(P::ID_SOFTWAREUPDATE));

  std::filesystem::remove_all(Drive('e'));
  std::filesystem::remove_all(Drive('g'));
  d.Tick();
  EXPECT_EQ(Page().drive(), 'e') << "the drive found stays";
  EXPECT_TRUE(Page().backups().empty());
  EXPECT_FALSE(Shown(P::ID_PARAMETERS_RESTORE));
  EXPECT_FALSE(Shown(P::ID_SOFTWAREUPDATE));
}

// The identity edited on the keyboard, cut to the field's 15 characters and saved; a cancelled
// edit changes nothing; a counter reset after the question, saved.
TEST_F(FirmwarePageTest, IdentityEditsAndCounterResetsAreSaved) {
  d.app().MachineData().counters().power_cycles = 12;
  d.app().MachineData().counters().carriage_scans = 5;
  d.app().MachineData().counters().carriage_travel_mm = 2500;
  Show();
  d.AnswerKeyboard("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  ASSERT_TRUE(d.Tap(P::ID_SERIAL_NUMBER));
  EXPECT_EQ(d.popups().back().text, "Manufacturing ID");
  d.AnswerKeyboard("2023/77", false);
  ASSERT_TRUE(d.Tap(P::ID_ORDER_NUMBER));
  const MachineInfo info = d.app().MachineData().Info();
  EXPECT_STREQ(reinterpret_cast<const char*>(info.manufacturing_id.data()), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(info.serial[0], 0) << "cancelled";
  EXPECT_EQ(d.Widget(P::ID_SERIAL_NUMBER)->text, "Manufacturing ID: ABCDEFGHIJKLMNO");
  const std::string saved = Read("info.dat");
  ASSERT_EQ(saved.size(), MachineInfo::kSize);
  EXPECT_EQ(saved.substr(0, 15), "ABCDEFGHIJKLMNO");

  EXPECT_EQ(d.Widget(P::ID_CARRIAGE_SCANS)->text, "Carriage scans: 5 (2.50 m)");
  d.AnswerBox(0);
  ASSERT_TRUE(d.Tap(P::ID_POWER_CYCLES));
  EXPECT_EQ(d.popups().back().text, "Reset\n'Power cycles'?");
  EXPECT_EQ(d.app().MachineData().counters().power_cycles.load(), 12) << "answered no";
  d.AnswerBox(1);
  ASSERT_TRUE(d.Tap(P::ID_CARRIAGE_SCANS));
  EXPECT_EQ(d.app().MachineData().counters().carriage_scans.load(), 0);
  EXPECT_EQ(d.app().MachineData().counters().carriage_travel_mm.load(), 0);
  EXPECT_EQ(d.Widget(P::ID_CARRIAGE_SCANS)->text, "Carriage scans: 0 (0.00 m)");
  EXPECT_TRUE(std::filesystem::exists("counters2.dat"));
  EXPECT_TRUE(d.ScriptDone());
}

// Texts longer than their places: version entries end at 63 characters, and the identity
// fields keep 15 whatever the keyboard was given, with the terminator in the saved record.
TEST_F(FirmwarePageTest, OverlongTextsAreCutToWhatTheirPlacesHold) {
  const std::string long_name(40, 'n');
  const int first = static_cast<int>(d.app().Versions().size());
  d.app().SetVersion((long_name + "A").c_str(), std::string(63 - 43, 'v').c_str());
  d.app().SetVersion((long_name + "B").c_str(), std::string(100, 'w').c_str());
  const struct {
    const char* what;
    int id;             // a version line, or an identity label edited
    std::size_t typed;  // the identity text's length (0: a version line)
    std::string shown;  // a version line, or the identity label's text before the value
  } cases[] = {
      {"version entry of 63", P::ID_VERSION0 + first, 0,
       long_name + "A: " + std::string(20, 'v')},
      {"version entry of 143", P::ID_VERSION0 + first + 1, 0,
       long_name + "B: " + std::string(20, 'w')},
      {"manufacturing ID of 15", P::ID_SERIAL_NUMBER, 15, "Manufacturing ID: "},
      {"manufacturing ID of 16", P::ID_SERIAL_NUMBER, 16, "Manufacturing ID: "},
      {"manufacturing ID of 63", P::ID_SERIAL_NUMBER, 63, "Manufacturing ID: "},
      {"order number of 16", P::ID_ORDER_NUMBER, 16, "Serial number - Order ID: "},
      {"order number of 63", P::ID_ORDER_NUMBER, 63, "Serial number - Order ID: "},
  };
  char letter = 'A';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Show();
    std::string shown = c.shown;
    if (c.typed > 0) {
      ++letter;  // each edit its own letter, so that none passes on an earlier one
      // The text keyboard opens on the field's text: erased key by key first.
      d.AnswerKeyboard(std::string(15, '\b') + std::string(c.typed, letter));
      ASSERT_TRUE(d.Tap(c.id));
      const std::string saved = Read("info.dat");
      ASSERT_EQ(saved.size(), MachineInfo::kSize);
      const std::size_t at = c.id == P::ID_SERIAL_NUMBER ? 0 : 20;  // after the ID and the date
      EXPECT_EQ(saved.substr(at, 16), std::string(15, letter) + '\0');
      shown += std::string(15, letter);
    }
    ASSERT_TRUE(d.Widget(c.id));
    EXPECT_EQ(d.Widget(c.id)->text, shown);
  }
  EXPECT_TRUE(d.ScriptDone());
}

TEST(FirmwareBackupNameTest, OnlyTheNameAfterTheDriveIsCleaned) {
  const struct {
    char drive;
    const char* id;
    const char* out;
  } cases[] = {
      {'e', "VZK-0042", "e:\\VZK-0042 231115.vzbk"},
      {'d', "A/B:C*D?", "d:\\A_B_C_D_ 231115.vzbk"},
      {'j', "x\\y|<z>", "j:\\x_y__z_ 231115.vzbk"},
      {'d', "", "d:\\ 231115.vzbk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(FirmwareBackupName(c.drive, c.id, 1700049600), c.out);
  }
}

// A backup written by the page's writer is what a restore reads back.
TEST(FirmwareBackupTest, TheWrittenBackupIsRestorable) {
  testing_support::TempWorkDir dir;
  std::filesystem::create_directories(platform::NativePath("d:"));
  std::filesystem::create_directories("Parameters");
  std::ofstream("Parameters/Machine.par") << "original";
  const BackupEntry list[] = {{"Parameters\\Machine.par", 0}, {}};
  QELapp app;
  app.SetBackupAllowList({"Parameters/*.par"});
  const std::string path = FirmwareBackupName('d', "M/1", 1700049600);
  ASSERT_TRUE(WriteParameterBackup(path, QELapp::BuildBackup("test", list)));
  EXPECT_FALSE(WriteParameterBackup("d:\\empty.vzbk", {})) << "no blob, no file";
  EXPECT_FALSE(std::filesystem::exists(platform::NativePath("d:\\empty.vzbk")));
  std::ofstream("Parameters/Machine.par") << "changed";
  std::string error;
  ASSERT_TRUE(app.RestoreBackup(path.c_str(), nullptr, error)) << error;
  EXPECT_EQ(Read("Parameters/Machine.par"), "original");
}

class FirmwarePageLevel2Test : public FirmwarePageTest {
 protected:
  FirmwarePageLevel2Test() : FirmwarePageTest(12, 2) {}
};

// Below level 3 each drive action asks for a login first and, refused, does nothing.
TEST_F(FirmwarePageLevel2Test, DriveActionsNeedLevel3) {
  Put('d', "Zav VZK 2.1.exe", "package");
  Put('d', "old.vzbk", "not a backup");
  Show();
  for (int id : {P::ID_SOFTWAREUPDATE, P::ID_PARAMETERS_BACKUP, P::ID_PARAMETERS_RESTORE}) {
    SCOPED_TRACE(id);
    d.ClearPopups();
    d.AnswerLogin("wrong");
    ASSERT_TRUE(d.Tap(id));
    ASSERT_EQ(d.popups().size(), 1u);
    EXPECT_EQ(d.popups()[0].kind, SeenPopup::Kind::Keyboard);
    EXPECT_EQ(d.panel().ended_loop_code(), std::nullopt);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Drive('d')),
                          std::filesystem::directory_iterator()),
            2);
  EXPECT_FALSE(std::filesystem::exists(platform::NativePath(P::kUpdatePackage)));
}

TEST_F(FirmwarePageTest, BackupWithoutBlobFailsAndRestoreTellsItsFailure) {
  Put('d', "old.vzbk", "not a backup");
  Show();
  d.AnswerBox(0);
  ASSERT_TRUE(d.Tap(P::ID_PARAMETERS_BACKUP));
  ASSERT_EQ(d.popups().size(), 1u);
  EXPECT_EQ(d.popups()[0].text, "Backup failed!");

  d.ClearPopups();
  d.AnswerList(0);
  d.AnswerBox(1);
  d.AnswerBox(0);
  ASSERT_TRUE(d.Tap(P::ID_PARAMETERS_RESTORE));
  ASSERT_EQ(d.popups().size(), 3u);
  EXPECT_EQ(d.popups()[0].kind, SeenPopup::Kind::List);
  EXPECT_EQ(d.popups()[0].choices, std::vector<std::string>{"old.vzbk"});
  EXPECT_EQ(d.popups()[1].text, "Restoring parameters from old.vzbk");
  EXPECT_EQ(d.popups()[2].text, "Restore failed!");
  EXPECT_EQ(d.panel().ended_loop_code(), std::nullopt);
  EXPECT_EQ(d.Page(), "Info_Firmware");
}

TEST_F(FirmwarePageTest, RestoreOfABackupRestartsTheProgram) {
  std::filesystem::create_directories("Parameters");
  std::ofstream("Parameters/Machine.par") << "original";
  const BackupEntry list[] = {{"Parameters\\Machine.par", 0}, {}};
  d.app().SetBackupAllowList({"Parameters/*.par"});
  std::filesystem::create_directories(Drive('f'));
  ASSERT_TRUE(WriteParameterBackup("f:\\saved.vzx", QELapp::BuildBackup("test", list)));
  std::ofstream("Parameters/Machine.par") << "changed";
  Show();
  d.AnswerList(0);
  d.AnswerBox(1);
  ASSERT_TRUE(d.Tap(P::ID_PARAMETERS_RESTORE));
  EXPECT_EQ(d.panel().ended_loop_code(), 7);
  EXPECT_EQ(Read("Parameters/Machine.par"), "original");
}

// The package copied to a temporary, renamed and committed; a failing step is told, the page
// stays and no package is left; a package in place ends the loop for the shell to install.
TEST_F(FirmwarePageTest, UpgradeStagesThePackageOrTellsWhyNot) {
  Put('d', "Zav VZK 2.1.exe", std::string(100000, 'p'));
  Show();
  const std::string package = platform::NativePath(P::kUpdatePackage);
  std::filesystem::create_directories(package);  // a folder in the package's place
  d.AnswerList(0);
  d.AnswerBox(1);
  d.AnswerBox(0);
  ASSERT_TRUE(d.Tap(P::ID_SOFTWAREUPDATE));
  ASSERT_EQ(d.popups().size(), 3u);
  EXPECT_EQ(d.popups()[0].kind, SeenPopup::Kind::List);
  EXPECT_EQ(d.popups()[0].choices, std::vector<std::string>{"Zav VZK 2.1.exe"});
  EXPECT_EQ(d.popups()[1].text, "Installing Zav VZK 2.1.exe");
  EXPECT_NE(d.popups()[2].text.find("Upgrade failed"), std::string::npos) << d.popups()[2].text;
  EXPECT_EQ(d.panel().ended_loop_code(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(platform::NativePath("C:\\Updates\\fw_update.tmp")));

  EXPECT_NE(StageUpdatePackage("d:/missing.exe"), "");
  std::filesystem::remove(package);
  d.ClearPopups();
  d.AnswerList(0);
  d.AnswerBox(1);
  ASSERT_TRUE(d.Tap(P::ID_SOFTWAREUPDATE));
  EXPECT_EQ(d.panel().ended_loop_code(), 5);
  EXPECT_EQ(Read(package), std::string(100000, 'p'));
  EXPECT_TRUE(d.ScriptDone());
}

// The write filter refusing the package's commit: the package is removed, the operator told,
// the page stays and the program goes on.
TEST_F(FirmwarePageTest, AFailedCommitRemovesThePackageAndStays) {
  FakeFbwf fbwf;
  fbwf.control().commit_result = 5;
  ASSERT_TRUE(WriteFilterInit());
  Put('d', "Zav-Torvix-3.exe", std::string(5000, 't'));
  Show();
  automation_test::LogCapture log;
  d.AnswerList(0);
  d.AnswerBox(1);
  d.AnswerBox(0);
  ASSERT_TRUE(d.Tap(P::ID_SOFTWAREUPDATE));
  WriteFilterShutdown();
  ASSERT_EQ(d.popups().size(), 3u);
  EXPECT_EQ(d.popups()[2].text, "Upgrade failed: the package could not\nbe committed!");
  const auto commits = fbwf.Commits();
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_TRUE(commits[0].second.ends_with(L"fw_update.pkg"));
  EXPECT_FALSE(std::filesystem::exists(platform::NativePath(P::kUpdatePackage)));
  EXPECT_FALSE(std::filesystem::exists(platform::NativePath("C:\\Updates\\fw_update.tmp")));
  EXPECT_EQ(log.Count("Update from d:/Zav-Torvix-3.exe refused: the package could not be committed"),
            1);
  EXPECT_EQ(d.panel().ended_loop_code(), std::nullopt);
  EXPECT_EQ(d.Page(), "Info_Firmware");
  EXPECT_TRUE(d.ScriptDone());
}

class BrontilTest : public FirmwarePageTest {
 protected:
  ~BrontilTest() override { platform::AddressMap::Instance().Clear(); }
  void MapTo(std::uint16_t port) {
    platform::AddressMap::Instance().Add({"4.1.1.12", 9102}, {"127.0.0.1", port});
  }
};

// The installer goes to the unit as block, length and bytes; its reply byte is told.
TEST_F(BrontilTest, TheInstallerReachesTheUnitAndItsReplyIsTold) {
  brontil_peer::BrontilPeer peer(brontil_peer::Answer::Byte, 0x5A);
  MapTo(peer.port());
  std::string installer(70000, '\0');
  for (std::size_t i = 0; i < installer.size(); ++i) installer[i] = static_cast<char>(i * 7);
  Put('d', "Brontil-2.0.exe", installer);
  Show();
  d.AnswerList(0);
  d.AnswerBox(1);
  d.AnswerBox(0);
  ASSERT_TRUE(d.Tap(P::ID_SOFTWAREUPDATE));
  ASSERT_EQ(d.popups().size(), 3u);
  EXPECT_EQ(d.popups()[2].text, "Brontil update: the unit answered 90");
  const brontil_peer::Received got = peer.Last();
  ASSERT_TRUE(got.complete);
  const std::array<std::uint8_t, 16> block = {'b', 'r', '_', 'u', 'p', 'd', 'a', 't', 'e'};
  EXPECT_EQ(got.block, block);
  EXPECT_EQ(got.length, 70000u);
  EXPECT_EQ(got.bytes, installer);
  EXPECT_EQ(d.panel().ended_loop_code(), std::nullopt) << "the printer's program keeps running";
}

// No unit, a unit that never answers or closes mid-file, an unreadable file: each outcome said.
TEST_F(BrontilTest, FailedTransfersAreTold) {
  Put('d', "Brontil-2.0.exe", std::string(4 << 20, 'b'));
  {
    brontil_peer::BrontilPeer closed(brontil_peer::Answer::Byte);
    MapTo(closed.port());
  }
  EXPECT_EQ(SendBrontilInstaller("d:/Brontil-2.0.exe"),
            "Brontil update: no connection to the unit");
  brontil_peer::BrontilPeer silent(brontil_peer::Answer::Nothing);
  MapTo(silent.port());
  EXPECT_EQ(SendBrontilInstaller("d:/Brontil-2.0.exe"), "Brontil update: no reply from the unit");
  EXPECT_TRUE(silent.Last().complete);
  EXPECT_EQ(SendBrontilInstaller("d:/Brontil-missing.exe"),
            "Brontil update: the file is unreadable");
  brontil_peer::BrontilPeer early(brontil_peer::Answer::CloseEarly);
  MapTo(early.port());
  const std::string outcome = SendBrontilInstaller("d:/Brontil-2.0.exe");
  EXPECT_TRUE(outcome == "Brontil update: the unit closed the connection" ||
              outcome == "Brontil update: sending failed")
      << outcome;
  EXPECT_FALSE(early.Last().complete);
}

// An installer that comes shorter than its size (the drive pulled out while it is read): nothing
// reaches the unit, and the page says why.
TEST_F(BrontilTest, AFileShorterThanItsSizeIsNotSent) {
  brontil_peer::BrontilPeer peer(brontil_peer::Answer::Byte, 1);
  MapTo(peer.port());
  Put('d', "Brontil-2.0.exe", std::string(9000, 'b'));
  Show();
  platform::SetReadFileCutForTest([](std::string_view path) -> std::size_t {
    return path.ends_with("Brontil-2.0.exe") ? 4000 : SIZE_MAX;
  });
  automation_test::LogCapture log;
  d.AnswerList(0);
  d.AnswerBox(1);
  d.AnswerBox(0);
  const bool tapped = d.Tap(P::ID_SOFTWAREUPDATE);
  platform::SetReadFileCutForTest(nullptr);
  ASSERT_TRUE(tapped);
  ASSERT_EQ(d.popups().size(), 3u);
  EXPECT_EQ(d.popups()[2].text, "Brontil update: the file is short");
  EXPECT_EQ(log.Count("Brontil update from d:/Brontil-2.0.exe: the file is short"), 1);
  const brontil_peer::Received got = peer.Last();
  EXPECT_FALSE(got.complete);
  EXPECT_EQ(got.length, 0u) << "not even the block and the length";
  EXPECT_EQ(d.panel().ended_loop_code(), std::nullopt);
}

}  // namespace
