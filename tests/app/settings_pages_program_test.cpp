// The settings pages through the running program ("-simulator -window" on its own X server),
// pressed as an operator presses them on the main panel's remote panel: a login at each level on
// the users page, a password changed and used, a waveform installed from the second drive, the
// language and the skin switched; the outcome of each step seen on the panel's picture, in the
// program's log and files, and the last page also through "/remote" in headless Chromium.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/image_codec.h"
#include "platform/process.h"
#include "rpanel_client/rpanel_client.h"
#include "support/panel_cells.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/xvfb_server.h"
#include "web/running_printer.h"

namespace {

namespace fs = std::filesystem;
using testing_support::WaitUntil;

using testing_support::CellCentre;
using testing_support::kPanelCellH;
using testing_support::kPanelCellW;
using testing_support::kPanelMarginX;
using testing_support::kPanelMarginY;
using Point = testing_support::PanelPoint;

// A region of the panel's picture; a control's also has the point a press takes.
struct Rect {
  int left = 0, top = 0, width = 0, height = 0;
  Point centre;
};

// A control's rectangle at grid cell (x, y) of size (w, h) cells.
Rect Cells(double x, double y, double w, double h) {
  return {static_cast<int>(kPanelCellW * x) + kPanelMarginX,
          static_cast<int>(kPanelCellH * y) + kPanelMarginY, static_cast<int>(kPanelCellW * w),
          static_cast<int>(kPanelCellH * h), CellCentre(x, y, w, h)};
}

// The local-mode page's settings key, the settings bar's entries and the users page's controls.
const Rect kSettingsKey = Cells(0, 4.5, 1, 1);
Rect MenuEntry(int row) { return Cells(0, row, 1, 1); }
constexpr int kInkSetRow = 1, kUsersRow = 2, kSystemRow = 3;
const Rect kUserLine = Cells(2.0, 0, 5.0, 1.0);
const Rect kLogin = Cells(2.0, 1.25, 2.0, 0.75);
const Rect kLogout = Cells(4.0, 1.25, 2.0, 0.75);
const Rect kChangePassword = Cells(2.5, 2.0, 3.5, 0.75);
const Rect kAddUser = Cells(2.5, 2.75, 3.5, 0.75);
const Rect kAddAdvancedUser = Cells(2.5, 3.5, 3.5, 0.75);
const Rect kAddAdministrator = Cells(2.5, 4.25, 3.5, 0.75);
const Rect kAddZavAdmin = Cells(2.5, 5.0, 3.5, 0.75);
const Rect kLoginToPrint = Cells(2.5, 6.0, 3.5, 0.75);
const Rect kHttpAuthentication = Cells(2.5, 6.75, 3.5, 0.75);
// The ink set page's first ink and its install key; the system settings' first label, the
// language and (at level 5) the skin.
const Rect kInk1 = Cells(1.5, 0.75, 3.0, 1.0);
const Rect kInstall = Cells(1.5, 9.25, 2.0, 0.75);
const Rect kLanguageLabel = Cells(1.45, 0.7, 3.0, 0.55);
const Rect kLanguage = Cells(4.5, 0.7, 2.0, 0.55);
const Rect kDateRow = Cells(1.45, 0.7 + 6 * 0.7, 5.05, 0.55);
// The date's and the time's rows, which the page redraws every second.
const Rect kClockRows = Cells(1.45, 0.7 + 6 * 0.7, 5.05, 0.7 + 0.55);
const Rect kSkin = Cells(4.5, 0.7 + 8 * 0.7, 2.0, 0.55);

// An option list opens under its control after a title of 25 pixels, rows of 35 pixels, kept
// 30 pixels above the screen's bottom.
Point OptionOf(const Rect& control, int options, int index) {
  constexpr int kTitle = 25, kRow = 35, kScreenH = 600;
  const int top = std::min(control.top + kTitle, kScreenH - 30 - options * kRow);
  return {control.left + 20, top + index * kRow + kRow / 2};
}
// The "<Yes>" key of a question box.
constexpr Point kYes{478, 511};

// The text keyboard: 14 keys of 57 pixels across the screen from x 1, rows of 59 pixels from the
// third; the rows' keys and the column each row starts at.
Point KeyOf(char c) {
  struct Row {
    const char* keys;
    double start;
  };
  static constexpr Row kRows[] = {
      {"1234567890/", 1.5}, {"()qwertyuiop+*", 0}, {"!asdfghjkl#", 1.5}, {"'zxcvbnm.-", 2}};
  for (int r = 0; r < 4; ++r) {
    const char* at = std::strchr(kRows[r].keys, c);
    if (at != nullptr && c != '\0')
      return {
          1 + static_cast<int>((kRows[r].start + static_cast<double>(at - kRows[r].keys)) * 57) +
              28,
          (r + 3) * kPanelCellH + 29};
  }
  ADD_FAILURE() << "no key '" << c << "' on the text keyboard";
  return {};
}
constexpr Point kEnterKey{755, 324};

using Picture = std::vector<std::uint32_t>;

// Whether a pixel differs by more than 40 in a channel (dark text on the dark ground differs by
// less than 64).
bool FarApart(const Picture& a, const Picture& b, int x, int y) {
  const testing_support::PanelRgb p = testing_support::PicturePixel(a, 800, x, y),
                                  q = testing_support::PicturePixel(b, 800, x, y);
  return std::abs(p.r - q.r) > 40 || std::abs(p.g - q.g) > 40 || std::abs(p.b - q.b) > 40;
}

// The share of the rectangle's pixels that differ.
double Changed(const Picture& a, const Picture& b, const Rect& r) {
  if (a.size() != 800u * 600 || b.size() != a.size()) return 1;
  int far = 0;
  for (int y = r.top; y < r.top + r.height; ++y)
    for (int x = r.left; x < r.left + r.width; ++x) far += FarApart(a, b, x, y) ? 1 : 0;
  return static_cast<double>(far) / (r.width * r.height);
}
// Whether any pixel outside the rectangle differs.
bool ChangedOutside(const Picture& a, const Picture& b, const Rect& r) {
  if (a.size() != 800u * 600 || b.size() != a.size()) return true;
  for (int y = 0; y < 600; ++y) {
    const bool row_inside = y >= r.top && y < r.top + r.height;
    for (int x = 0; x < 800; ++x) {
      if (row_inside && x >= r.left && x < r.left + r.width) continue;
      if (FarApart(a, b, x, y)) return true;
    }
  }
  return false;
}
double Changed(const Picture& a, const Picture& b) { return Changed(a, b, {0, 0, 800, 600, {}}); }
// A region drawn alike in two pictures, and one drawn otherwise (the remote panel's JPEG coding
// moves a few pixels a little, never this many this far).
constexpr double kSame = 0.0005, kDiffers = 0.003;

class SettingsPagesProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program runs in the mapped "C:/Firmware", where "C:/Firmware/Inks" is its own "Inks".
    run_ = dir_.path() + "/drives/c/Firmware";
    fs::create_directories(run_ + "/Skins/Modern");
    fs::create_directories(dir_.path() + "/drives/d/Waveforms");
    ASSERT_EQ(chdir(run_.c_str()), 0);
    fs::copy(std::string(PLX_SOURCE_DIR) + "/data/Skins/Default", "Skins/Default",
             fs::copy_options::recursive);
    // A warning kept up without machine control would keep the local-mode keys disabled.
    dir_.Write("drives/c/Firmware/Devices.par", "Devices.Debug.IgnoreWarnings=1\r\n");
    dir_.Write("drives/c/Firmware/Languages.csv",
               "EN;IT\r\nEnglish;Italiano\r\nLanguage;Lingua\r\nPrinter name;Nome stampante\r\n"
               "IP address;Indirizzo IP\r\n");
  }
  void TearDown() override {
    panel_->Close();
    printer_.Stop();
  }

  // Starts the program on its own X server and brings it to local mode, the panel connected.
  void Start() {
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    ASSERT_NO_FATAL_FAILURE(
        printer_.Start({"-simulator", "-window"},
                       {"DISPLAY=" + xvfb_.display(), "PLX_DRIVES_ROOT=" + dir_.path()}));
    ASSERT_NO_FATAL_FAILURE(web_test::Initialise(printer_, *panel_, dir_.path() + "/init-"));
    ASSERT_TRUE(Settle());
  }

  // The printer drops a remote panel that falls behind with its pictures (on a loaded machine):
  // a new one then gets the whole screen again. False when none connects.
  bool Reconnect() {
    std::fprintf(stderr, "the printer dropped the remote panel: connecting again\n");
    const bool connected = WaitUntil(
        [&] {
          if (printer_.Ended()) return true;
          panel_ = std::make_unique<rpanel::Client>();
          return panel_->Connect(static_cast<std::uint16_t>(printer_.panel_port()), 1000) &&
                 WaitUntil([&] { return panel_->pictures() > 0 || panel_->closed(); }, 10'000) &&
                 !panel_->closed();
        },
        60'000);
    return connected && !printer_.Ended();
  }

  // Waits until no picture came for a while: the page is built and drawn. Pictures that change
  // only the ticking rectangle (the system settings' clock, set in ticking_) do not count.
  bool Settle() {
    int seen = -1, quiet = 0;
    Picture last;
    bool lost = false;
    const bool settled = WaitUntil(
        [&] {
          if (panel_->closed() && !Reconnect()) lost = true;
          const int now = panel_->pictures();
          if (now == seen) {
            ++quiet;
          } else if (ticking_.width == 0) {
            quiet = 0;
          } else {
            Picture shown = panel_->Picture();
            quiet = seen >= 0 && !ChangedOutside(last, shown, ticking_) ? quiet + 1 : 0;
            last = std::move(shown);
          }
          seen = now;
          // Quiet for 60 polls of 5 ms, more where ThreadSanitizer slows the program down.
          return quiet >= 60 * testing_support::kWaitScale || lost || printer_.Ended();
        },
        30'000);
    return settled && !lost && !printer_.Ended();
  }

  // A press and release at p; true once more than share of the picture changed within
  // timeout_ms.
  bool Press(Point p, double share, int timeout_ms = 30'000) {
    if (panel_->closed() && !Reconnect()) return false;
    const Picture before = panel_->Picture();
    if (!panel_->Press(p.x, p.y) || !panel_->Release(p.x, p.y)) {
      // Dropped before the press went out: sent again to the new panel.
      if (!Reconnect() || !panel_->Press(p.x, p.y) || !panel_->Release(p.x, p.y)) return false;
    }
    int seen = -1;
    bool lost = false;
    const bool changed = WaitUntil(
        [&] {
          if (panel_->closed()) {
            // A press sent while the printer was dropping the panel is lost: sent again when
            // the new panel's whole screen does not show its outcome.
            lost = !Reconnect();
            if (!lost && Changed(before, panel_->Picture()) <= share)
              lost = !panel_->Press(p.x, p.y) || !panel_->Release(p.x, p.y);
          }
          if (lost || printer_.Ended()) return true;
          const int now = panel_->pictures();
          if (now == seen) return false;
          seen = now;
          return Changed(before, panel_->Picture()) > share;
        },
        timeout_ms);
    return changed && !lost && !printer_.Ended();
  }
  // The same, then the new picture settled.
  bool Tap(Point p, double share) { return Press(p, share) && Settle(); }
  bool Tap(const Rect& r, double share = 0.05) { return Tap(r.centre, share); }

  // Waits until the rectangle of the picture is drawn otherwise than in `from` (or, with differ
  // false, alike), then for the picture to settle: the outcome of a press, which a loaded
  // machine may draw well after the press's first picture.
  bool Until(const Picture& from, const Rect& r, bool differ = true) {
    int seen = -1;
    bool lost = false;
    const bool shown = WaitUntil(
        [&] {
          if (panel_->closed() && !Reconnect()) lost = true;
          if (lost || printer_.Ended()) return true;
          const int now = panel_->pictures();
          if (now == seen) return false;
          seen = now;
          const double changed = Changed(from, panel_->Picture(), r);
          return differ ? changed > kDiffers : changed < kSame;
        },
        30'000);
    return shown && !lost && !printer_.Ended() && Settle();
  }

  // A key that shows another page: pressed again when a press came while the page was still
  // being built and was lost.
  bool TryGo(const Rect& r) {
    for (int attempt = 0; attempt < 3; ++attempt)
      if (Press(r.centre, 0.05, 10'000)) return Settle();
    return false;
  }
  bool Go(const Rect& r) { return TryGo(r) || Failed(r); }
  // An entry of the menu that a key opens: the menu opened again when the page under it was
  // rebuilt meanwhile (a state change the start-up made late on a loaded machine), which closes
  // it.
  bool GoMenu(const Rect& key, int row) {
    for (int attempt = 0; attempt < 3; ++attempt)
      if (TryGo(key) && TryGo(MenuEntry(row))) return true;
    return Failed(MenuEntry(row));
  }
  bool Failed(const Rect& r) {
    // What the program was doing meanwhile (a box it raised covers the page, for one): its
    // messages but the web server's own, which this test's polling fills the log with.
    const std::string feed = Log(0);
    std::string said;
    for (std::size_t at = feed.find("\"mod\": \""); at != std::string::npos;
         at = feed.find("\"mod\": \"", at + 1)) {
      const std::size_t msg = feed.find("\"msg\": \"", at);
      const std::size_t end = msg == std::string::npos ? msg : feed.find('"', msg + 8);
      if (end == std::string::npos) break;
      if (feed.compare(at + 8, 5, "HTTP\"") != 0) said += feed.substr(msg + 8, end - msg - 8) + "\n";
    }
    Shot("press-changed-nothing");
    ADD_FAILURE() << "three presses at (" << r.centre.x << ", " << r.centre.y
                  << ") changed nothing; the program's log ends:\n"
                  << said.substr(said.size() > 3000 ? said.size() - 3000 : 0);
    return false;
  }

  // Types text on the keyboard shown, each key seen in the value field, then Enter.
  bool Type(const std::string& text) {
    for (char c : text)
      if (!Press(KeyOf(c), 0.0)) return false;
    return Tap(kEnterKey, 0.05);
  }

  // The program's log as its web page's feed shows it (the simulator keeps it in memory only):
  // the entries from index `from` on.
  std::string Log(std::uint64_t from) {
    web_test::CurlEach(printer_.web_port(), {{"/json/logs/debug?index=" + std::to_string(from), 1}},
                       dir_.path() + "/log-");
    return dir_.Read("log-0");
  }
  // The index of the log's next entry.
  std::uint64_t LogMark() {
    const std::string feed = Log(0);
    const std::size_t at = feed.find("\"count\": ");
    return at == std::string::npos ? 0 : std::strtoull(feed.c_str() + at + 9, nullptr, 10);
  }
  // Waits until the line is among the entries from index `from` on.
  bool LogShows(const std::string& line, std::uint64_t from) {
    // The feed writes a quote as "&apos;".
    std::string escaped;
    for (char c : line) escaped += c == '\'' ? std::string("&apos;") : std::string(1, c);
    return WaitUntil(
               [&] { return Log(from).find(escaped) != std::string::npos || printer_.Ended(); },
               30'000) &&
           !printer_.Ended();
  }

  // The panel's picture now; with PLX_KEEP_PICTURES naming a folder, also saved there as
  // <name>.png for a look at what the operator saw.
  Picture Shot(const std::string& name) {
    Picture p = panel_->Picture();
    if (const char* keep = std::getenv("PLX_KEEP_PICTURES");
        keep != nullptr && p.size() == 800u * 600) {
      std::vector<std::uint8_t> bytes(p.size() * 4);
      std::memcpy(bytes.data(), p.data(), bytes.size());
      for (std::size_t i = 3; i < bytes.size(); i += 4) bytes[i] = 255;
      platform::WritePng(std::string(keep) + "/" + name + ".png", 800, 600, bytes.data());
    }
    return p;
  }

  testing_support::TempWorkDir dir_;
  std::string run_;
  testing_support::XvfbServer xvfb_{"1024x768x24"};
  web_test::RunningPrinter printer_;
  std::unique_ptr<rpanel::Client> panel_ = std::make_unique<rpanel::Client>();
  Rect ticking_;
};

TEST_F(SettingsPagesProgramTest, LoginsPasswordWaveformLanguageAndSkinThroughThePanel) {
  const std::string waveform(224, '\x5a');
  dir_.Write("drives/d/Waveforms/NewInk.wf", waveform);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(GoMenu(kSettingsKey, kUsersRow));

  // The users page after each account's login. Each level unlocks the keys of its level (the
  // others carry a lock) and the developer's has one key more.
  std::array<Picture, 6> users;
  users[0] = Shot("users-start");
  for (int level = 1; level <= 5; ++level) {
    SCOPED_TRACE(level);
    const std::uint64_t mark = LogMark();
    ASSERT_TRUE(Tap(kLogin));
    ASSERT_TRUE(Type("pw-" + std::to_string(level)));
    ASSERT_TRUE(LogShows(
        "Logged as 'user" + std::to_string(level) + "' with access level " + std::to_string(level),
        mark));
    // The page shown again naming the login.
    ASSERT_TRUE(Until(users[static_cast<std::size_t>(level) - 1], kUserLine));
    users[static_cast<std::size_t>(level)] = Shot("users-" + std::to_string(level));
  }
  const struct {
    const char* what;
    Rect control;
    int level;  // from which it looks as at level 5
  } keys[] = {
      {"logout", kLogout, 1},
      {"change password", kChangePassword, 1},
      {"add user", kAddUser, 1},
      {"add advanced user", kAddAdvancedUser, 2},
      {"add administrator", kAddAdministrator, 3},
      {"login to print", kLoginToPrint, 3},
      {"HTTP authentication", kHttpAuthentication, 3},
      {"add Zav administrator", kAddZavAdmin, 5},
  };
  for (const auto& key : keys) {
    SCOPED_TRACE(key.what);
    for (int level = 1; level <= 5; ++level) {
      SCOPED_TRACE(level);
      const double changed = Changed(users[5], users[static_cast<std::size_t>(level)], key.control);
      if (level >= key.level)
        EXPECT_LT(changed, kSame);
      else
        EXPECT_GT(changed, kDiffers);
    }
  }
  // The developer's own password changed; logged out, the page has no logout, password change or
  // user line and every key of a level is locked; the old password is refused, the new one
  // taken.
  std::uint64_t mark = LogMark();
  ASSERT_TRUE(Tap(kChangePassword));
  ASSERT_TRUE(Type("pw-55"));
  ASSERT_TRUE(Type("pw-55"));
  ASSERT_TRUE(LogShows("Password of 'user5' changed", mark));
  ASSERT_TRUE(Settle());
  ASSERT_TRUE(Tap(kLogout));
  ASSERT_TRUE(Until(users[5], kLogout));
  const Picture out = Shot("logged-out");
  for (const Rect& r : {kUserLine, kLogout, kChangePassword, kAddUser, kHttpAuthentication})
    EXPECT_GT(Changed(users[5], out, r), kDiffers);
  mark = LogMark();
  ASSERT_TRUE(Tap(kLogin));
  ASSERT_TRUE(Type("pw-5"));
  ASSERT_TRUE(LogShows("Access denied, authentication failed", mark));
  ASSERT_TRUE(Settle());
  mark = LogMark();
  ASSERT_TRUE(Tap(kLogin));
  ASSERT_TRUE(Type("pw-55"));
  ASSERT_TRUE(LogShows("Logged as 'user5' with access level 5", mark));
  ASSERT_TRUE(Until(users[5], kLogout, false));
  EXPECT_LT(Changed(users[5], Shot("logged-in-again")), kSame);

  // The waveform of the second drive installed from the ink set page: the file in the program's
  // inks folder, and the ink among the first colour's options.
  ASSERT_TRUE(Go(MenuEntry(kInkSetRow)));
  mark = LogMark();
  ASSERT_TRUE(Tap(kInstall));
  Shot("install-list");
  ASSERT_TRUE(Tap(OptionOf(kInstall, 1, 0), 0.05));
  ASSERT_TRUE(Tap(kYes, 0.05));
  ASSERT_TRUE(LogShows("Waveform 'NewInk.wf' installed", mark));
  EXPECT_EQ(dir_.Read("drives/c/Firmware/Inks/NewInk.wf"), waveform);
  const Picture installed = Shot("installed");
  mark = LogMark();
  ASSERT_TRUE(Tap(kInk1));
  Shot("ink-list");
  ASSERT_TRUE(Tap(OptionOf(kInk1, 2, 1), 0.05));
  EXPECT_TRUE(Until(installed, kInk1)) << "the ink's field shows the ink";
  Shot("ink-chosen");

  // The system settings shown in the second language, then with the bare skin.
  ticking_ = kClockRows;
  ASSERT_TRUE(Go(MenuEntry(kSystemRow))) << Log(mark);
  const Picture english = Shot("system");
  ASSERT_TRUE(Tap(kLanguage));
  ASSERT_TRUE(Tap(OptionOf(kLanguage, 2, 1), 0.05));
  EXPECT_TRUE(Until(english, kLanguageLabel)) << "the labels in the second language";
  const Picture italian = Shot("italian");
  ASSERT_TRUE(Tap(kSkin));
  Shot("skin-list");
  ASSERT_TRUE(Tap(OptionOf(kSkin, 2, 1), 0.05));
  EXPECT_TRUE(Until(italian, kSkin)) << "the skin's field shows the bare skin";
  const Picture bare = Shot("bare-skin");

  // "/remote" in headless Chromium shows the same page, to the developer's new password.
  const std::string remote = dir_.path() + "/remote.png";
  platform::Process browser;
  ASSERT_TRUE(browser.Start({"python3", PLX_SOURCE_DIR "/tools/rpanel_client/cdp_remote_display.py",
                             "chromium",
                             "http://127.0.0.1:" + std::to_string(printer_.web_port()) + "/remote",
                             "user5:pw-55", "-1", "-1", "120", remote}));
  EXPECT_EQ(browser.Wait(180'000), 0);
  const auto decoded = platform::DecodeImageFile(remote, {});
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->width, 800);
  ASSERT_EQ(decoded->height, 600);
  Picture shown(800u * 600);
  for (std::size_t i = 0; i < shown.size(); ++i)
    shown[i] =
        decoded->bgra[4 * i] | decoded->bgra[4 * i + 1] << 8 | decoded->bgra[4 * i + 2] << 16;
  // Above the date and time, which change every second.
  EXPECT_LT(Changed(bare, shown, {0, 0, 800, kDateRow.top, {}}), 0.01);

  // The choices are settings, written when the program ends.
  panel_->Close();
  EXPECT_EQ(printer_.Stop(), 0);
  EXPECT_NE(dir_.Read("drives/c/Firmware/InkSet.par").find("InkSet.Color1.InkWaveform=NewInk"),
            std::string::npos);
  const std::string settings = dir_.Read("drives/c/Firmware/Settings.par");
  EXPECT_NE(settings.find("Settings.LanguageString=<IT>"), std::string::npos);
  EXPECT_NE(settings.find("Settings.Skin=Modern"), std::string::npos);
}

}  // namespace
