/*
 * Drives the operator panel's users, general settings, system settings, ink set and heads layout
 * pages through a simulated panel and checks what they show and what they change. A typical test
 * builds a PanelDriver, sets parameters, shows a page, queues the answers to the popups to come
 * and then taps a widget, because the tap runs into those popups. Results are read from widget
 * states, parameters, files in the driver's own folder, recorded system requests, a real HTTP port
 * or simulated head controllers. Some state lives outside the driver, such as the edition flag,
 * the print mode source, the head state and the network services, so the tests that change it put
 * it back or set it up first. The last test compares whole pages with stored pictures.
 */
#include "support/set_parm.h"
#include "ui/settings_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/core/plx_startup.h"
#include "frameworklib/http/framework_resources.h"
#include "frameworklib/http/qelhttp.h"
#include "frameworklib/http/route_table.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/page.h"
#include "frameworklib/ui/widget.h"
#include "frameworklib/users.h"
#include "frameworklib/utils.h"
#include "frameworklib/writefilter.h"
#include "machine/ctrl_control.h"
#include "platform/byte_order.h"
#include "platform/system.h"
#include "print/head_control.h"
#include "print/head_test_support.h"
#include "print/print_modes.h"
#include "print/print_path.h"
#include "print/waveform.h"
#include "support/golden.h"
#include "support/panel_driver.h"
#include "support/wait_until.h"
#include "ui/heads_pages.h"

namespace {

using testing_support::PanelDriver;
using testing_support::PanelDriverOptions;
using testing_support::SeenPopup;
using testing_support::SetParm;

// Adds accounts in the working folder through the account tool, as a machine's are made.
void MakeAccounts(PanelDriver& driver, const std::string& args) {
  // The arguments go to the shell unquoted, so they split into name, password and level triples:
  // "op1 pw-one 1 adv2 pw-two 2" makes two accounts. The tool runs inside the driver's folder, and
  // the running application sees the accounts only after the LoadUsers call below.
  const std::string command =
      "cd '" + driver.dir().path() + "' && '" ACCOUNT_TOOL "' " + args + " > /dev/null";
  // A failed assertion here leaves only this helper; the calling test goes on and fails at its
  // first login.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  ASSERT_TRUE(driver.app().LoadUsers());
}

// False both for a widget that is hidden and for one the page never made, so a test need not tell
// the two apart.
bool Shown(PanelDriver& driver, int id) {
  const auto w = driver.Widget(id);
  return w && w->shown;
}

// An administrators file as the maker ships it: one record per account (name, scrambled
// password, length, level minus one), the record number at byte 56 and the CRC-32 of bytes 32
// on at byte 28.
std::string AdminsFile(std::uint32_t number, const std::string& name, const std::string& password,
                       int level) {
  // The record is 64 bytes: name from 0, checksum at 28, scrambled password from 32, record number
  // at 56, password length at 62 and level at 63. A name longer than 28 bytes or a scrambled
  // password longer than 24 would be overwritten by the fields stored after it.
  std::string bytes(64, '\0');
  bytes.replace(0, name.size(), name);
  const std::vector<std::uint8_t> scrambled = UserAccounts::Scramble(password);
  for (std::size_t i = 0; i < scrambled.size(); ++i) bytes[32 + i] = static_cast<char>(scrambled[i]);
  bytes[62] = static_cast<char>(scrambled.size());
  // Level 4 is stored as 3; the update test reads it back as 4 through Authenticate.
  bytes[63] = static_cast<char>(level - 1);
  platform::StoreLe32(bytes.data() + 56, number);
  // Computed last, because the number, length and level all lie in the 32 bytes it covers. The
  // checksum itself sits before that range and so does not cover itself.
  const std::uint32_t crc =
      Crc32(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 32, static_cast<int>(bytes.size() - 32));
  platform::StoreLe32(bytes.data() + 28, crc);
  return bytes;
}

// Opens the panel at a given level. Level 0 gets an explicit logout as well, so that those tests
// begin with nobody logged in.
class PasswordsPageTest : public ::testing::Test {
 protected:
  std::unique_ptr<PanelDriver> Open(int level) {
    auto driver = std::make_unique<PanelDriver>(PanelDriverOptions{.access_level = level});
    if (level == 0) driver->app().Logout();
    return driver;
  }
};

// Each case names the buttons that must be shown, with their enabled state. A button missing from
// a case's list is not checked there, apart from logout, change password, the level-5 add button
// and the update button, which are checked in each case below.
TEST_F(PasswordsPageTest, LayoutFollowsTheLogin) {
  using P = UI_PAGE_Passwords2;
  const struct {
    const char* what;
    int level;
    bool web;
    const char* user_line;
    std::map<int, bool> present;  // id -> enabled
    bool without_login = false;   // the level granted as the simulator grants it
  } cases[] = {
      {"nobody", 0, false, "",
       {{P::ID_LOGIN, true}, {P::ID_ADDUSER, true}, {P::ID_ADDADMIN, true},
        {P::ID_LOGIN_REQUIRED_TO_PRINT, true}, {P::ID_DISABLE_HTTP_AUTHENTICATION, true}}},
      {"administrator", 3, false, "Logged as User (<Administrator>)",
       {{P::ID_LOGIN, true}, {P::ID_LOGOUT, true}, {P::ID_CHANGEPASSWORD, true},
        {P::ID_ADDUSER, true}, {P::ID_ADDADMIN, true}}},
      {"developer", 5, false, "Logged as Developer (Developer)",
       {{P::ID_LOGOUT, true}, {P::ID_CHANGEPASSWORD, true}, {P::ID_ADDZAVADMIN, true}}},
      {"simulator's level without a login", 3, false, "Logged as  (<Administrator>)",
       {{P::ID_LOGIN, true}, {P::ID_LOGOUT, true}, {P::ID_CHANGEPASSWORD, true},
        {P::ID_ADDADMIN, true}},
       true},
      {"assigned from the web page", 3, true, "Logged as Admin (<Administrator>)",
       {{P::ID_LOGOUT, true}, {P::ID_CHANGEPASSWORD, false}, {P::ID_ADDUSER, false},
        {P::ID_ADDPOWERUSER, false}, {P::ID_ADDADMIN, false},
        {P::ID_LOGIN_REQUIRED_TO_PRINT, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto driver = Open(c.level);
    // This replaces the login made by Open with one flagged as coming from the web page. The level
    // stays 3, yet the account buttons listed for this case must be shown disabled.
    if (c.web) driver->app().SetLogin("Admin", 3, true, 0);
    if (c.without_login) {
      // Logging out clears the user's name, and the level is then stored directly without a login.
      // That is why the expected line has two spaces: the name between "as" and the bracket is
      // empty.
      driver->app().Logout();
      driver->app().currentLevel.store(3);
    }
    ASSERT_TRUE(driver->panel().ShowPage("Passwords2"));
    driver->Tick();
    EXPECT_EQ(driver->Widget(P::ID_USER)->text, c.user_line);
    for (const auto& [id, enabled] : c.present) {
      SCOPED_TRACE(id);
      ASSERT_TRUE(Shown(*driver, id));
      EXPECT_EQ(driver->Widget(id)->enabled, enabled);
    }
    EXPECT_EQ(Shown(*driver, P::ID_LOGOUT), c.level != 0);
    EXPECT_EQ(Shown(*driver, P::ID_CHANGEPASSWORD), c.level != 0);
    EXPECT_EQ(Shown(*driver, P::ID_ADDZAVADMIN), c.level == 5);
    EXPECT_FALSE(Shown(*driver, P::ID_UPDATEPASSWORDS)) << "no newer file on the second drive";
    int x = 0, y = 0;
    // The cell position goes through the panel's own conversion, so the check holds for whatever
    // pixel size the layout has. The switch must stay at this cell in each login state, whichever
    // buttons are shown around it.
    driver->panel().CellToPixel(2.5, 6.75, &x, &y);
    EXPECT_EQ(driver->Widget(P::ID_DISABLE_HTTP_AUTHENTICATION)->left, x);
    EXPECT_EQ(driver->Widget(P::ID_DISABLE_HTTP_AUTHENTICATION)->top, y);
  }
}

// Walks one account through login, a mismatched change, a cancelled change, a real change and a
// new login. The order matters: each failed attempt is followed by a check that leaves the old
// password in force for the next step.
TEST_F(PasswordsPageTest, LoginLogoutAndPasswordChangeWithToolMadeAccounts) {
  using P = UI_PAGE_Passwords2;
  auto driver = Open(0);
  MakeAccounts(*driver, "op1 pw-one 1 adv2 pw-two 2");
  ASSERT_TRUE(driver->panel().ShowPage("Passwords2"));

  driver->AnswerLogin("pw-one");
  ASSERT_TRUE(driver->Tap(P::ID_LOGIN));
  EXPECT_EQ(driver->app().CurrentLevel(), 1);
  EXPECT_EQ(driver->Widget(P::ID_USER)->text, "Logged as op1 (<Authorized user>)");

  // A mismatch leaves the password; the framework's error -3 tells the operator.
  driver->AnswerKeyboard("fresh-1");
  // The two entries differ, so a third popup, the error box, follows and needs its own answer.
  driver->AnswerKeyboard("fresh-2");
  driver->AnswerBox(0);
  ASSERT_TRUE(driver->Tap(P::ID_CHANGEPASSWORD));
  ASSERT_FALSE(driver->popups().empty());
  EXPECT_NE(driver->popups().back().text.find("Password mismatch"), std::string::npos)
      << driver->popups().back().text;
  std::string name;
  // The name goes in empty and the password alone finds the account; the result is that account's
  // level, 1 for op1.
  EXPECT_EQ(driver->app().Authenticate(name, "pw-one", false), 1);

  // Cancelling ends the change without a word.
  driver->ClearPopups();
  driver->AnswerKeyboard("fresh-1", false);
  ASSERT_TRUE(driver->Tap(P::ID_CHANGEPASSWORD));
  // Only the first keyboard was opened: a cancelled entry asks for no repetition and raises no
  // error box.
  EXPECT_EQ(driver->popups().size(), 1u);

  driver->AnswerKeyboard("fresh-1");
  driver->AnswerKeyboard("fresh-1");
  ASSERT_TRUE(driver->Tap(P::ID_CHANGEPASSWORD));
  ASSERT_TRUE(driver->Tap(P::ID_LOGOUT));
  EXPECT_EQ(driver->app().CurrentLevel(), 0);
  EXPECT_FALSE(Shown(*driver, P::ID_LOGOUT));

  // The old password must be tried while nobody is logged in, otherwise the level would be 1
  // whatever the login did.
  driver->AnswerLogin("pw-one");
  ASSERT_TRUE(driver->Tap(P::ID_LOGIN));
  EXPECT_EQ(driver->app().CurrentLevel(), 0) << "the old password is gone";
  driver->AnswerLogin("fresh-1");
  ASSERT_TRUE(driver->Tap(P::ID_LOGIN));
  EXPECT_EQ(driver->app().CurrentLevel(), 1);
  EXPECT_TRUE(driver->ScriptDone());
}

// Both entries match here, so the failure comes from storing the password and not from comparing
// the entries. The three popups are the two keyboards and then the box with the message.
TEST_F(PasswordsPageTest, PasswordChangeWithoutAnAccountTellsTheOperator) {
  using P = UI_PAGE_Passwords2;
  auto driver = Open(0);
  driver->app().SetLogin("tAdmin", 3, false, 0);  // the service login has no record
  ASSERT_TRUE(driver->panel().ShowPage("Passwords2"));
  driver->ClearPopups();
  driver->AnswerKeyboard("fresh-1");
  driver->AnswerKeyboard("fresh-1");
  driver->AnswerBox(0);
  ASSERT_TRUE(driver->Tap(P::ID_CHANGEPASSWORD));
  ASSERT_EQ(driver->popups().size(), 3u);
  EXPECT_EQ(driver->popups()[2].kind, SeenPopup::Kind::Box);
  EXPECT_NE(driver->popups()[2].text.find("Password not changed"), std::string::npos);
}

// First offers a series of files to the open page, then tries to take the last of them with too
// low a level, and finally as an administrator. The valid file has to come last in the table
// because the rest of the test works on the copy it leaves on the second drive.
TEST_F(PasswordsPageTest, UpdatePasswordsAsksForAnAdministratorAndTakesOnlyANewerValidFile) {
  using P = UI_PAGE_Passwords2;
  auto driver = Open(0);
  MakeAccounts(*driver, "op1 pw-one 1 adm3 pw-adm 3");
  const std::string good = AdminsFile(7, "boss4", "pw-boss", 4);
  std::string bad_crc = good;
  // Byte 40 lies in the checksummed range from 32 to 63, so flipping one bit there makes the
  // stored checksum wrong while the length and record number stay valid.
  bad_crc[40] ^= 1;
  const struct {
    const char* what;
    std::string bytes;
    bool offered;
  } files[] = {
      {"empty", "", false},
      {"shorter than a record", good.substr(0, 40), false},
      {"wrong checksum", bad_crc, false},
      {"record number 0", AdminsFile(0, "boss4", "pw-boss", 4), false},
      {"newer and valid", good, true},
  };
  ASSERT_TRUE(driver->panel().ShowPage("Passwords2"));
  for (const auto& f : files) {
    SCOPED_TRACE(f.what);
    // Each file replaces the one before it while the page stays open, so the button has to follow
    // the file at the next tick without the page being entered again.
    driver->dir().Write("drives/d/admins.dat", f.bytes);
    driver->Tick();
    EXPECT_EQ(Shown(*driver, P::ID_UPDATEPASSWORDS), f.offered);
  }
  // Somebody without administrator rights: the list stays.
  driver->AnswerLogin("pw-one");
  ASSERT_TRUE(driver->Tap(P::ID_UPDATEPASSWORDS));
  // The login itself succeeded, as the level of 1 below shows, but the account file was not
  // touched because that level is too low.
  EXPECT_FALSE(driver->app().UserExists("boss4"));
  EXPECT_EQ(driver->app().CurrentLevel(), 1);

  // This answer waits in the queue through the logout, which asks nothing, and is used by the
  // press on the update button further down.
  driver->AnswerLogin("pw-adm");
  ASSERT_TRUE(driver->Tap(P::ID_LOGOUT));
  driver->app().Logout();
  ASSERT_TRUE(driver->panel().ShowPage("Passwords2"));
  driver->Tick();
  ASSERT_TRUE(Shown(*driver, P::ID_UPDATEPASSWORDS));
  ASSERT_TRUE(driver->Tap(P::ID_UPDATEPASSWORDS));
  EXPECT_EQ(driver->app().CurrentLevel(), 3);
  EXPECT_TRUE(driver->app().UserExists("boss4"));
  std::string name;
  EXPECT_EQ(driver->app().Authenticate(name, "pw-boss", false), 4);
  // Record number 7 is now the program's own, so the same file on the second drive no longer
  // counts as newer and would not be offered again.
  EXPECT_FALSE(driver->app().IsAdminsFileNewer("D:/admins.dat")) << "taken";
  EXPECT_EQ(driver->dir().Read("admins.dat"), good) << "saved as the program's own file";
  EXPECT_TRUE(driver->ScriptDone());
}

// A GET through curl; the status code.
int CurlStatus(std::uint16_t port, const std::string& path, const std::string& credentials) {
  // The body is thrown away and only the status code is printed. Credentials and path stand inside
  // single quotes, so neither may contain one.
  std::string command = "curl -s -o /dev/null -w '%{http_code}' -H 'X-Requested-With: plx-test' ";
  if (!credentials.empty()) command += "-u '" + credentials + "' ";
  command += "'http://127.0.0.1:" + std::to_string(port) + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  // A result of -1 means that curl could not be started or printed nothing. When curl runs but
  // gets no response it prints 000, which comes back as 0.
  if (pipe == nullptr) return -1;
  // Zeroed and read one byte short of its size, so the text is terminated for atoi whatever its
  // length.
  char out[16] = {};
  const std::size_t n = std::fread(out, 1, sizeof out - 1, pipe);
  pclose(pipe);
  return n > 0 ? std::atoi(out) : -1;
}

// Follows one switch from both sides: a tap on the panel must change what the web server demands,
// and a web request must change what the panel shows. The parameter's value, the application's
// field and the widget are compared at each stage.
TEST_F(PasswordsPageTest, ThePageAndTheWebPageFlipOneSwitch) {
  using P = UI_PAGE_Passwords2;
  auto driver = Open(3);
  MakeAccounts(*driver, "zav4 pw-zav 4");
  QELparm* http = QELparm::FindExisting("QEL.DisableHTTPAuthentication");
  ASSERT_NE(http, nullptr) << "registered by the framework";
  // The server keeps a pointer to this table, so the table is declared first and is destroyed
  // after the server.
  HttpRouteTable routes;
  RegisterFrameworkResources(routes);
  HttpServerSettings settings;
  settings.routes = &routes;
  QELhttp server("/", std::move(settings));
  // Port 0 lets the system pick a free one; LocalPort then tells which, so that the requests reach
  // this server.
  ASSERT_TRUE(server.Listen("HTTP", 0, true, true));
  const std::uint16_t port = server.LocalPort();

  ASSERT_TRUE(driver->panel().ShowPage("Passwords2"));
  EXPECT_EQ(driver->Widget(P::ID_DISABLE_HTTP_AUTHENTICATION)->value, 0);
  EXPECT_EQ(CurlStatus(port, "/access", ""), 401);
  // The switch disables authentication, so value 1 means that it is off and /access answers
  // without credentials.
  ASSERT_TRUE(driver->Tap(P::ID_DISABLE_HTTP_AUTHENTICATION));
  EXPECT_EQ(http->Value(), 1);
  // The application's field, under the lock the web server's threads write it with.
  http->WithVariable([&] { EXPECT_EQ(driver->app().disableHttpAuthentication, 1); });
  EXPECT_EQ(driver->Widget(P::ID_DISABLE_HTTP_AUTHENTICATION)->value, 1);
  EXPECT_EQ(CurlStatus(port, "/access", ""), 200) << "a level-1 route without credentials";
  // Disabling authentication does not open this route, so the switch cannot be turned back without
  // a level-4 login.
  EXPECT_EQ(CurlStatus(port, "/access_toggle_html_auth", ""), 401) << "a level-4 route";

  // The web page's toggle turns the same switch back on; the page shows it when entered.
  EXPECT_EQ(CurlStatus(port, "/access_toggle_html_auth", "zav4:pw-zav"), 200);
  EXPECT_EQ(http->Value(), 0);
  // The application's field, under the lock the web server's threads write it with.
  http->WithVariable([&] { EXPECT_EQ(driver->app().disableHttpAuthentication, 0); });
  ASSERT_TRUE(driver->panel().ShowPage("Passwords2"));
  EXPECT_EQ(driver->Widget(P::ID_DISABLE_HTTP_AUTHENTICATION)->value, 0);
  EXPECT_EQ(CurlStatus(port, "/access", ""), 401);
}

}  // namespace

namespace {

// One widget's expected place in panel cells. A null text means that the text is not compared.
// Labels and units are numbered from 1616 in the order the page makes them, so one row more or
// less shifts the ids of those after it: the speed limit's label is 1616 on model 3 but 1617 where
// the active heads row comes first.
struct Expected {
  int id;
  double x, y, w;
  const char* text;
};

// Checks in two passes: first that each wanted field is shown at its place, then that no further
// field is shown. A missing field ends the helper at once, so the second pass runs only when all
// the wanted ones were found.
void ExpectLayout(PanelDriver& driver, const std::vector<Expected>& want) {
  for (const Expected& e : want) {
    SCOPED_TRACE(e.id);
    const auto w = driver.Widget(e.id);
    ASSERT_TRUE(w && w->shown);
    int x = 0, y = 0, pw = 0, ph = 0;
    driver.panel().CellToPixel(e.x, e.y, &x, &y);
    // The 0.55 only completes the size conversion; left, top and width are compared, the height is
    // not.
    driver.panel().SizeToPixel(e.w, 0.55, &pw, &ph);
    EXPECT_EQ((std::vector<int>{w->left, w->top, w->width}), (std::vector<int>{x, y, pw}));
    if (e.text != nullptr) {
      EXPECT_EQ(w->text, e.text);
    }
  }
  // Ids below 200 and the four excluded ones belong to no row of the table and are skipped. Sorted
  // lists are compared instead of sets, so a field shown twice under one id would also fail.
  std::vector<int> want_ids, shown_ids;
  for (const Expected& e : want) want_ids.push_back(e.id);
  for (const auto& w : driver.Widgets())
    if (w.id >= 200 && w.id != 270 && w.id != 210 && w.id != 224 && w.id != 236 && w.shown)
      shown_ids.push_back(w.id);
  std::sort(want_ids.begin(), want_ids.end());
  EXPECT_EQ(shown_ids, want_ids) << "no other field";
}

// Model 12 with every optional row in the simulator: twelve rows, the panes and the simulator's
// row would run past the screen at the usual 0.7 rows apart, so they stand closer, in their
// order, the simulator's row ending on the screen.
std::vector<Expected> Model12EveryRow() {
  // The space from 0.7 to 9.4 is divided by the steps needed: twelve rows, the gap before the
  // panes, and one step after each of the two panes. That is 8.7 / 14.714, about 0.591 per row.
  // The gap is 0.5 at the usual spacing of 0.7 and is counted as 0.5 / 0.7 of a step so that it
  // shrinks with the rows.
  constexpr double kStep = (9.4 - 0.7) / (12 + 1 + 0.5 / 0.7 + 1);
  const struct {
    int label;
    const char* text;
    int field;
    double field_w;
    int unit;  // 0: none
    const char* unit_text;
  } rows[] = {
      {1616, "<Active heads>", 211, 0.75, 0, nullptr},
      {1617, "<Limit carriage speed to>", 212, 0.75, 1618, "%"},
      {1619, nullptr, 956, 0.75, 0, nullptr},
      {1620, nullptr, 213, 0.75, 1621, nullptr},
      {1622, nullptr, 974, 0.75, 1623, nullptr},
      {1624, nullptr, 955, 0.75, 0, nullptr},
      {1625, "<Washer timeout>", 971, 0.75, 1626, nullptr},
      {1627, "<Heater/Dryer timeout>", 970, 0.75, 1628, nullptr},
      {1629, "<Electrostatic bars timeout>", 214, 0.75, 1630, nullptr},
      {1631, "<Pressure roll timeout>", 973, 0.75, 1632, nullptr},
      {1633, "<X overrun (start/end)>", 948, 0.75, 1634, "mm"},
      {1635, "<Ink dust exauster>", 911, 2.0, 0, nullptr},
  };
  std::vector<Expected> want;
  double y = 0.7;
  for (const auto& r : rows) {
    want.push_back({r.label, 1.25, y, 3.95, r.text});
    want.push_back({r.field, 5.25, y, r.field_w, nullptr});
    // The overrun row has a second field for the end value. It starts 0.05 after the first one,
    // and the unit moves from 6.0 to 6.85 to make room.
    if (r.field == 948) {
      want.push_back({949, 6.05, y, 0.75, nullptr});
      want.push_back({r.unit, 6.85, y, 1.0, r.unit_text});
    } else if (r.unit != 0) {
      want.push_back({r.unit, 6.0, y, 1.0, r.unit_text});
    }
    y += kStep;
  }
  // After twelve rows y is about 7.795. The gap adds 0.422, which puts the left pane at 8.217 and
  // the right one at 8.809, and one more step would reach 9.4, where the simulator's row stands.
  y += 0.5 * kStep / 0.7;
  want.push_back({1636, 1.25, y, 3.95, "<Left info pane>"});
  want.push_back({217, 5.25, y, 2.0, nullptr});
  y += kStep;
  want.push_back({1637, 1.25, y, 3.95, "<Right info pane>"});
  want.push_back({218, 5.25, y, 2.0, nullptr});
  want.push_back({1638, 1.25, 9.4, 3.95, "Ink consumption computation"});
  want.push_back({216, 5.25, 9.4, 2.0, nullptr});
  return want;
}

// Compares the complete set of rows for three machines. At the usual spacing rows are 0.7 apart
// and the panes come after an extra 0.5: on model 3 the last row is at 4.2, so the left pane is at
// 4.2 + 0.7 + 0.5 = 5.4. Model 10 has the roll diameter row in the place where model 3 has the
// washer timeout.
TEST(GeneralSettingsPageTest, RowsFollowTheModelAndTheOptions) {
  const struct {
    const char* what;
    int model;
    bool simulator;
    int heads_per_colour;
    bool options;  // dryer, static bars, pressure roll, ink dust exhauster
    bool moving_roll;
    std::vector<Expected> want;
  } cases[] = {
      {"model 3, one head per colour", 3, false, 1, false, false,
       {{1616, 1.25, 0.7, 3.95, "<Limit carriage speed to>"}, {212, 5.25, 0.7, 0.75, nullptr},
        {1617, 6.0, 0.7, 1.0, "%"},
        {1618, 1.25, 1.4, 3.95, "<Shaded scan lines>"}, {956, 5.25, 1.4, 0.75, nullptr},
        {1619, 1.25, 2.1, 3.95, "<Head heater enabled for>"}, {213, 5.25, 2.1, 0.75, nullptr},
        {1620, 6.0, 2.1, 1.0, "<minutes>"},
        {1621, 1.25, 2.8, 3.95, "<End of print feeding>"}, {974, 5.25, 2.8, 0.75, nullptr},
        {1622, 6.0, 2.8, 1.0, "mm"},
        {1623, 1.25, 3.5, 3.95, "<SmartBidi feeding lines>"}, {955, 5.25, 3.5, 0.75, nullptr},
        {1624, 1.25, 4.2, 3.95, "<Washer timeout>"}, {971, 5.25, 4.2, 0.75, nullptr},
        {1625, 6.0, 4.2, 1.0, "<seconds>"},
        {1626, 1.25, 5.4, 3.95, "<Left info pane>"}, {217, 5.25, 5.4, 2.0, nullptr},
        {1627, 1.25, 6.1, 3.95, "<Right info pane>"}, {218, 5.25, 6.1, 2.0, nullptr}}},
      {"model 12 with every option, simulator", 12, true, 2, true, false, Model12EveryRow()},
      {"model 10", 10, false, 1, false, false,
       {{1616, 1.25, 0.7, 3.95, nullptr}, {212, 5.25, 0.7, 0.75, nullptr},
        {1617, 6.0, 0.7, 1.0, nullptr},
        {1618, 1.25, 1.4, 3.95, nullptr}, {956, 5.25, 1.4, 0.75, nullptr},
        {1619, 1.25, 2.1, 3.95, nullptr}, {213, 5.25, 2.1, 0.75, nullptr},
        {1620, 6.0, 2.1, 1.0, nullptr},
        {1621, 1.25, 2.8, 3.95, nullptr}, {974, 5.25, 2.8, 0.75, nullptr},
        {1622, 6.0, 2.8, 1.0, nullptr},
        {1623, 1.25, 3.5, 3.95, nullptr}, {955, 5.25, 3.5, 0.75, nullptr},
        {1624, 1.25, 4.2, 3.95, "<Roll diameter of media near end warning>"},
        {222, 5.25, 4.2, 0.75, nullptr}, {1625, 6.0, 4.2, 1.0, "mm"},
        {1626, 1.25, 5.4, 3.95, nullptr}, {217, 5.25, 5.4, 2.0, nullptr},
        {1627, 1.25, 6.1, 3.95, nullptr}, {218, 5.25, 6.1, 2.0, nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PanelDriver driver({.model = c.model, .simulator = c.simulator});
    // Set after the driver is made, because each driver brings its own parameters, and before the
    // page is shown, because the rows are laid out from them.
    SetParm("HeadsLayout.HeadsPerColor", c.heads_per_colour);
    for (const char* option : {"Options.EnableDryer", "Options.EnableStaticBars",
                               "Options.PressureRoll", "Options.InkDustExauster"})
      SetParm(option, c.options ? 1 : 0);
    SetParm("Options.EnableMovingRoll", c.moving_roll ? 1 : 0);
    ASSERT_TRUE(driver.panel().ShowPage("GeneralSettings"));
    ExpectLayout(driver, c.want);
    EXPECT_EQ(driver.Widget(210)->value, 1) << "its menu entry marked";
  }
}

// Models 0 and 6 show the button and models 3 and 12 do not. Model 0 appears twice, once with the
// moving roll, so that the roll alone is seen to remove the button.
TEST(GeneralSettingsPageTest, GlueButtonOnlyWithoutTheMovingRoll) {
  const struct {
    int model;
    bool moving_roll;
    bool glue;
  } cases[] = {{0, false, true}, {6, false, true}, {0, true, false}, {3, false, false},
               {12, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    PanelDriver driver({.model = c.model});
    SetParm("Options.EnableMovingRoll", c.moving_roll ? 1 : 0);
    // With every optional row the right pane reaches down over the button.
    for (const char* option : {"Options.EnableDryer", "Options.EnableStaticBars",
                               "Options.PressureRoll", "Options.InkDustExauster"})
      SetParm(option, 0);
    ASSERT_TRUE(driver.panel().ShowPage("GeneralSettings"));
    EXPECT_EQ(Shown(driver, UI_PAGE_GeneralSettings::ID_GLUE_APPLICATION_MODE), c.glue);
    // The press is tried only where the button exists; a hidden one cannot be tapped.
    if (!c.glue) continue;
    ASSERT_TRUE(driver.Tap(UI_PAGE_GeneralSettings::ID_GLUE_APPLICATION_MODE));
    EXPECT_EQ(QELparm::ById(215).Value(), 1) << "a press toggles it";
  }
}

// On every model, in the simulator, with the rows a machine has by default and with every
// optional row, no two controls of the page overlap and every one ends on the screen: the
// simulator's row stays clear of the glue key.
TEST(GeneralSettingsPageTest, NoControlCoversAnother) {
  // Two heads per colour are enough to bring up the active heads row; the other four parameters
  // add one row each.
  const std::vector<std::pair<const char*, int>> every_row = {
      {"HeadsLayout.HeadsPerColor", 2}, {"Options.EnableDryer", 1},
      {"Options.EnableStaticBars", 1},  {"Options.PressureRoll", 1},
      {"Options.InkDustExauster", 1}};
  for (int model = 0; model <= 14; ++model) {
    for (const bool all : {false, true}) {
      SCOPED_TRACE("model " + std::to_string(model) + (all ? ", every row" : ""));
      PanelDriver driver({.model = model, .simulator = true});
      // Without the moving roll the glue key can appear, which is the control the simulator's row
      // might collide with.
      SetParm("Options.EnableMovingRoll", 0);
      if (all)
        for (const auto& [name, value] : every_row) SetParm(name, value);
      ASSERT_TRUE(driver.panel().ShowPage("GeneralSettings"));
      // Without this check the test could pass on a page that lacks the very row it is about.
      ASSERT_TRUE(Shown(driver, 216)) << "the simulator's row";
      std::vector<testing_support::WidgetState> shown;
      for (const auto& w : driver.Widgets())
        if (w.shown) shown.push_back(w);
      for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto& a = shown[i];
        EXPECT_LE(a.top + a.height, driver.panel().layout_height()) << a.id << " below the screen";
        for (std::size_t j = i + 1; j < shown.size(); ++j) {
          const auto& b = shown[j];
          // Two boxes are apart when one ends before the other begins, in either direction.
          // Touching edges count as apart: a control at left 0 with width 10 and another at left
          // 10 do not overlap. The inner loop starts at i + 1, so each pair is compared once.
          const bool apart = a.left + a.width <= b.left || b.left + b.width <= a.left ||
                             a.top + a.height <= b.top || b.top + b.height <= a.top;
          EXPECT_TRUE(apart) << a.id << " and " << b.id;
        }
      }
    }
  }
}

// Goes the whole way from the keyboard popup through the field to the named parameter, and checks
// that the edit does not leave the page.
TEST(GeneralSettingsPageTest, AnEditReachesItsParameter) {
  PanelDriver driver({.model = 3});
  ASSERT_TRUE(driver.panel().ShowPage("GeneralSettings"));
  driver.AnswerKeyboard("40");
  ASSERT_TRUE(driver.Tap(212));
  EXPECT_EQ(QELparm::Find("Settings.Carriage.SpeedLimit")->Value(), 40);
  EXPECT_EQ(driver.Page(), "GeneralSettings");
}

// System requests such as setting the clock are recorded and not carried out, so these tests leave
// the host's clock alone. The recorder and the edition flag outlive a test, so the recorder is
// prepared before each one, and on leaving the flag is cleared and a simulated refusal is undone.
class SystemSettingsPageTest : public ::testing::Test {
 protected:
  SystemSettingsPageTest() {
    platform::RecordingSystem().SetActing(false);
    platform::RecordingSystem().SetSimulatedResult(true);
    platform::RecordingSystem().ClearRequests();
  }
  ~SystemSettingsPageTest() override {
    EmbeddedEditionFlag = false;
    platform::RecordingSystem().SetSimulatedResult(true);
    platform::RecordingSystem().ClearRequests();
  }
  // Picks the clock requests out of the recorded ones; each entry is the requested time in
  // seconds, as text.
  static std::vector<std::string> ClockSets() {
    std::vector<std::string> out;
    for (const auto& r : platform::RecordingSystem().Requests())
      if (r.what == "set_time") out.push_back(r.args.at(0));
    return out;
  }
};

// Level 5 adds one row at 6.3, one step of 0.7 below the time. At level 4 ExpectLayout must find
// the same page without it. The bracketed texts are the untranslated ones, since no language table
// is loaded here.
TEST_F(SystemSettingsPageTest, RowsAndTheSkinRowAtLevelFive) {
  using S = UI_PAGE_SystemSettings;
  for (int level : {5, 4}) {
    SCOPED_TRACE(level);
    PanelDriver driver({.access_level = level});
    ASSERT_TRUE(driver.panel().ShowPage("SystemSettings"));
    std::vector<Expected> want = {
        {1616, 1.45, 0.7, 3.0, "<Language>"},       {S::ID_LANGUAGE, 4.5, 0.7, 2.0, nullptr},
        {1617, 1.45, 1.4, 3.0, "<Printer name>"},   {S::ID_PRINTERNAME, 4.5, 1.4, 2.0, nullptr},
        {1618, 1.45, 2.1, 3.0, "<IP address>"},     {S::ID_IPADDRESS, 4.5, 2.1, 2.0, nullptr},
        {1619, 1.45, 2.8, 3.0, "<Network mask>"},   {S::ID_NETMASK, 4.5, 2.8, 2.0, nullptr},
        {1620, 1.45, 3.5, 3.0, "<Gateway>"},        {S::ID_GATEWAY, 4.5, 3.5, 2.0, nullptr},
        {1621, 1.45, 4.2, 3.0, "<Connection type>"}, {S::ID_BRONTIL, 4.5, 4.2, 2.0, nullptr},
        {1622, 1.45, 4.9, 3.0, "<Current date>"},   {S::ID_DATE, 4.5, 4.9, 2.0, nullptr},
        {1623, 1.45, 5.6, 3.0, "<Current time>"},   {S::ID_TIME, 4.5, 5.6, 2.0, nullptr},
    };
    if (level == 5) {
      want.push_back({1624, 1.45, 6.3, 3.0, "<User interface skin>"});
      want.push_back({S::ID_SKIN, 4.5, 6.3, 2.0, nullptr});
    }
    ExpectLayout(driver, want);
    // The access level sits in three bits of the style, starting at bit 21.
    EXPECT_EQ((driver.Widget(S::ID_BRONTIL)->style >> 21) & 7u, 4u) << "access level 4";
  }
}

TEST_F(SystemSettingsPageTest, DesktopShowsLocalTimeAndEntriesLeaveTheClock) {
  using S = UI_PAGE_SystemSettings;
  PanelDriver driver;
  driver.clock().SetWallSeconds(1'900'000'000);
  ASSERT_TRUE(driver.panel().ShowPage("SystemSettings"));
  driver.Tick();
  // Read after the tick, since the tick may have moved the fake clock past the second it was set
  // to.
  const std::time_t now = static_cast<std::time_t>(driver.clock().Now().seconds);
  std::tm local{};
  localtime_r(&now, &local);
  char date[16], time[16];
  std::strftime(date, sizeof date, "%d/%m/%Y", &local);
  std::strftime(time, sizeof time, "%H:%M:%S", &local);
  EXPECT_EQ(driver.Widget(S::ID_DATE)->value_text, date);
  EXPECT_EQ(driver.Widget(S::ID_TIME)->value_text, time);
  // What the fields draw: their parameters' texts.
  std::strftime(date, sizeof date, "%d/%m/%y", &local);
  // The same date appears in two forms: the widget's value has a four-digit year, the parameter's
  // own text a two-digit one.
  EXPECT_EQ(QELparm::ById(S::ID_DATE).GetText(true), date);
  EXPECT_EQ(QELparm::ById(S::ID_TIME).GetText(true), time);
  driver.AnswerKeyboard("000000");
  ASSERT_TRUE(driver.Tap(S::ID_TIME));
  driver.AnswerKeyboard("290228");
  ASSERT_TRUE(driver.Tap(S::ID_DATE));
  // Both entries are valid, so the missing requests come from the edition and not from a rejected
  // value.
  EXPECT_TRUE(ClockSets().empty());
}

// The time entry keeps the day and the date entry keeps the time of day. Because requests are only
// recorded, an earlier entry does not move the driver's clock and each case starts from the same
// moment.
TEST_F(SystemSettingsPageTest, EmbeddedEditionSetsTheClockInUniversalTime) {
  using S = UI_PAGE_SystemSettings;
  EmbeddedEditionFlag = true;
  PanelDriver driver;
  // 2027-03-17 10:20:30 UTC.
  constexpr std::int64_t kNow = 1'805'278'830;
  driver.clock().SetWallSeconds(kNow);
  ASSERT_TRUE(driver.panel().ShowPage("SystemSettings"));
  driver.Tick();
  const std::string shown = driver.Widget(S::ID_TIME)->value_text;
  EXPECT_EQ(shown.substr(0, 5), "10:20") << "universal time";
  // kNow is 37230 seconds into its day, which is 10:20:30. Taking them off gives 1805241600, the
  // start of the day; the entry 235959 asks for 86399 seconds more. The date case expects 349 days
  // after kNow, 29 February 2028, again at 10:20:30.
  const std::int64_t midnight = kNow - kNow % 86400;

  const struct {
    const char* what;
    int id;
    const char* entry;
    std::int64_t want;  // -1: no clock change
  } cases[] = {
      {"midnight", S::ID_TIME, "000000", midnight},
      {"last second", S::ID_TIME, "235959", midnight + 86399},
      {"29 February", S::ID_DATE, "290228", 1'835'432'430},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::RecordingSystem().ClearRequests();
    driver.AnswerKeyboard(c.entry);
    ASSERT_TRUE(driver.Tap(c.id));
    const std::vector<std::string> sets = ClockSets();
    ASSERT_EQ(sets.size(), 1u);
    const std::int64_t set = std::stoll(sets[0]);
    // The fake clock moves with the ticks: compare within the day's seconds it may have run.
    EXPECT_NEAR(static_cast<double>(set), static_cast<double>(c.want), 30.0);
    EXPECT_EQ(QELparm::ById(c.id).Value(), 0) << "the entry is cleared";
  }
  // A date of 0 is no date; a refused change is logged and leaves the clock as it was.
  platform::RecordingSystem().ClearRequests();
  QELparm::ById(S::ID_DATE).SetText("", false);
  // The page gets the command directly, with the date parameter emptied just before, which stands
  // for an entry of 0. The command still counts as handled, but no clock request may follow.
  ASSERT_TRUE(QELpage::Find("SystemSettings")->OnCommand(S::ID_DATE, false));
  EXPECT_TRUE(ClockSets().empty());
  platform::RecordingSystem().SetSimulatedResult(false);
  driver.AnswerKeyboard("120000");
  ASSERT_TRUE(driver.Tap(S::ID_TIME));
  // The request is recorded even though it is refused. The empty date above sent none, so the one
  // found here belongs to the time entry.
  EXPECT_EQ(ClockSets().size(), 1u);
}

// A bound port of 0 means that the services are not listening. They are stopped at the start and
// again after each case, so a port that is bound after an entry can only come from a restart
// caused by that entry.
TEST_F(SystemSettingsPageTest, AddressMaskAndConnectionTypeRestartTheNetworkButNotTheGateway) {
  using S = UI_PAGE_SystemSettings;
  SetDataPortListenPort(0);  // free ports
  SetServiceListenPorts(0, 0, 0);
  // The free ports are chosen before the services can start, so a restart in this test does not
  // depend on a fixed port being available.
  NetworkStop();
  PanelDriver driver;
  ASSERT_TRUE(driver.panel().ShowPage("SystemSettings"));
  driver.AnswerKeyboard("192.168.4.1");
  ASSERT_TRUE(driver.Tap(S::ID_GATEWAY));
  EXPECT_EQ(QELparm::Find("Settings.Network.Gateway")->Text(), "192.168.4.1");
  // The gateway is entered while the services are stopped; its value is stored, but they stay
  // stopped.
  EXPECT_EQ(DataPortBoundPort(), 0) << "the gateway alone changes nothing";
  const struct {
    int id;
    bool list;
    const char* entry;
  } cases[] = {{S::ID_IPADDRESS, false, "192.168.4.102"},
               {S::ID_NETMASK, false, "255.255.0.0"},
               {S::ID_BRONTIL, true, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.list)
      driver.AnswerList(1);
    else
      driver.AnswerKeyboard(c.entry);
    ASSERT_TRUE(driver.Tap(c.id));
    EXPECT_NE(DataPortBoundPort(), 0) << "the services listen again";
    NetworkStop();
  }
  EXPECT_EQ(QELparm::Find("Settings.Network.Address")->Text(), "192.168.4.102");
  EXPECT_TRUE(driver.ScriptDone());
}

// Inks in the working folder's "Inks", chosen for the channels (name, colour index).
void SetInks(PanelDriver& driver, const std::vector<std::pair<std::string, int>>& channels) {
  // The ink set is refreshed once when the files exist and again when the channels refer to them,
  // so the application has both before a page is shown. Channel c of the list goes to the
  // parameters of colour c + 1. The ink lists are then handed on to the driver's parameters.
  for (const auto& [ink, colour] : channels) driver.dir().Write("Inks/" + ink + ".wf", "wf");
  driver.app().RefreshInkSet(false);
  SetParm("HeadsLayout.NumberOfColors", static_cast<double>(channels.size()));
  for (std::size_t c = 0; c < channels.size(); ++c) {
    const std::string n = std::to_string(c + 1);
    ASSERT_TRUE(QELparm::Find(("InkSet.Color" + n + ".InkWaveform").c_str())
                    ->SetText(channels[c].first, false));
    SetParm(("InkSet.Color" + n + ".ColorIndex").c_str(), channels[c].second);
  }
  driver.app().RefreshInkSet(false);
  driver.TakeProgramLists();
}

// The four-colour case separates the reasons for a missing drop icon: channel 3 has no ink, and
// channel 4 has an ink but colour index 0. Channels 1 and 2 have both and show their icons. The
// second case repeats its first four inks and colours, which is the dual CMYK arrangement.
TEST(InkSetPageTest, RowsPerColourDualCmykAndFire6ByLevel) {
  using I = UI_PAGE_InkSet;
  const std::vector<std::pair<std::string, int>> four = {{"InkA", 1}, {"InkA", 8}, {"Not set", 0},
                                                         {"InkB", 0}};
  const std::vector<std::pair<std::string, int>> dual = {{"InkA", 1}, {"InkC", 8}, {"InkM", 11},
                                                         {"InkY", 6}, {"InkA", 1}, {"InkC", 8},
                                                         {"InkM", 11}, {"InkY", 6}};
  const struct {
    const char* what;
    std::vector<std::pair<std::string, int>> inks;
    int level;
    std::vector<int> icons;
    bool dual_row, fire6;
  } cases[] = {
      {"4 colours, advanced user", four, 2, {0, 1}, false, false},
      {"8 colours, dual CMYK, administrator", dual, 3, {0, 1, 2, 3, 4, 5, 6, 7}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PanelDriver driver({.access_level = c.level});
    SetInks(driver, c.inks);
    ASSERT_TRUE(driver.panel().ShowPage("InkSet"));
    driver.Tick();
    const int n = static_cast<int>(c.inks.size());
    // Runs over all eight possible rows whatever the case has, so rows beyond the last colour are
    // checked to be absent.
    for (int k = 0; k < 8; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(Shown(driver, 1616 + k), k < n);
      EXPECT_EQ(Shown(driver, I::ID_INKWAVEFORM1 + k), k < n);
      EXPECT_EQ(Shown(driver, I::ID_INKCOLOR1 + k), k < n);
      EXPECT_EQ(Shown(driver, I::ID_DISABLE_INK1 + k), k < n);
      const bool icon = std::find(c.icons.begin(), c.icons.end(), k) != c.icons.end();
      EXPECT_EQ(Shown(driver, I::ID_COLOR1 + k), icon);
    }
    if (n > 0) {
      int x = 0, y = 0;
      // Rows are one cell apart from 0.75, so the fourth is at 3.75 and the eighth at 7.75.
      // Checking the last row is enough to catch a wrong spacing.
      driver.panel().CellToPixel(1.5, (n - 1) + 0.75, &x, &y);
      EXPECT_EQ(driver.Widget(I::ID_INKWAVEFORM1 + n - 1)->left, x);
      EXPECT_EQ(driver.Widget(I::ID_INKWAVEFORM1 + n - 1)->top, y);
      EXPECT_EQ(driver.Widget(1616 + n - 1)->text, std::to_string(n));
    }
    EXPECT_EQ(Shown(driver, I::ID_ENABLE_DUAL_CMYK_MODE), c.dual_row);
    EXPECT_EQ(Shown(driver, 1625), c.dual_row);
    for (int id : {1626, 299, 300, 301, 302}) EXPECT_EQ(Shown(driver, id), c.fire6) << id;
    EXPECT_FALSE(Shown(driver, I::ID_INSTALL_WAVEFORM)) << "no waveform files";
  }
}

TEST(InkSetPageTest, InstallsAWaveformFromTheSecondDriveAndOffersOnlySafeNames) {
  using I = UI_PAGE_InkSet;
  PanelDriver driver;
  SetInks(driver, {{"InkA", 1}});
  // The machine's working folder is "C:/Firmware".
  std::filesystem::create_directories(driver.dir().path() + "/drives/c");
  // A link back to the driver's folder, so that a path on the simulated C: drive and the folder
  // the test reads lead to the same files.
  std::filesystem::create_directory_symlink(driver.dir().path(),
                                            driver.dir().path() + "/drives/c/Firmware");
  driver.dir().Write("drives/d/Waveforms/New Ink.wf", "new waveform");
  driver.dir().Write("drives/d/Waveforms/a..b.wf", "up");
  driver.dir().Write("drives/d/Waveforms/" + std::string(260, 'x') + ".wf", "long");
  // With forty more files there are more candidates than the 32 the page offers, so the limit is
  // really reached.
  for (int i = 0; i < 40; ++i)
    driver.dir().Write("drives/d/Waveforms/Extra" + std::to_string(i) + ".wf", "extra");
  ASSERT_TRUE(driver.panel().ShowPage("InkSet"));
  driver.Tick();
  ASSERT_TRUE(Shown(driver, I::ID_INSTALL_WAVEFORM));
  auto* page = static_cast<UI_PAGE_InkSet*>(QELpage::Find("InkSet"));
  const std::vector<std::string> offered = page->OfferedWaveforms();
  EXPECT_EQ(offered.size(), 32u);
  for (const std::string& name : offered) {
    EXPECT_EQ(name.find(".."), std::string::npos);
    EXPECT_LE(name.size(), 255u);
  }
  // The extra files go so that the limit can no longer be what hides a name. If "a..b.wf" were
  // acceptable it would now be listed beside "New Ink.wf".
  for (int i = 0; i < 40; ++i)
    std::filesystem::remove(driver.dir().path() + "/drives/d/Waveforms/Extra" + std::to_string(i) + ".wf");
  driver.Tick();
  const std::vector<std::string> left = page->OfferedWaveforms();
  ASSERT_EQ(left, std::vector<std::string>{"New Ink.wf"}) << "no name that leaves its folder";
  driver.AnswerList(0);
  driver.AnswerBox(1);  // yes
  ASSERT_TRUE(driver.Tap(I::ID_INSTALL_WAVEFORM));
  EXPECT_EQ(driver.dir().Read("Inks/New Ink.wf"), "new waveform");
  // The temporary name must be gone once the copy is complete.
  EXPECT_FALSE(std::filesystem::exists(driver.dir().path() + "/Inks/New Ink.wf.part"));
  ASSERT_GE(driver.popups().size(), 2u);
  EXPECT_EQ(driver.popups()[0].kind, SeenPopup::Kind::List);
  EXPECT_NE(driver.popups()[1].text.find("New Ink.wf"), std::string::npos);
  // The new ink is among the ink options now.
  driver.TakeProgramLists();
  // The list is read only after the driver has taken over the program's lists; before that the
  // parameter would still offer the earlier inks.
  const std::vector<std::string> inks = QELparm::Find("InkSet.Color1.InkWaveform")->Options();
  EXPECT_NE(std::find(inks.begin(), inks.end(), "New Ink"), inks.end());
  EXPECT_TRUE(QELparm::Find("InkSet.Color1.InkWaveform")->SetText("New Ink", false));

  // A copy that fails tells the operator and leaves no file.
  std::filesystem::remove(driver.dir().path() + "/Inks/New Ink.wf");
  // Folders now stand at both the temporary and the final name, so no file can be written or put
  // in place there.
  std::filesystem::create_directory(driver.dir().path() + "/Inks/New Ink.wf.part");
  std::filesystem::create_directory(driver.dir().path() + "/Inks/New Ink.wf");
  driver.ClearPopups();
  driver.AnswerList(0);
  driver.AnswerBox(1);
  // The failure adds a third popup after the list and the question, and its box needs an answer
  // too.
  driver.AnswerBox(0);
  ASSERT_TRUE(driver.Tap(I::ID_INSTALL_WAVEFORM));
  ASSERT_EQ(driver.popups().size(), 3u);
  EXPECT_NE(driver.popups()[2].text.find("Waveform not installed"), std::string::npos)
      << driver.popups()[2].text;
  EXPECT_TRUE(driver.ScriptDone());
}

// Loading the counters adds one power cycle, while saving them must not. If the count is n after
// the first load, it must still be n after the page is left, and loading the saved file must give
// n + 1. Any other result means that leaving the page changed the count or saved a wrong one.
TEST(InkSetPageTest, LeavingSavesTheCountersWithoutCountingAPowerCycle) {
  PanelDriver driver;
  driver.app().LoadInfoAndCounters();
  const int cycles = driver.app().MachineData().counters().power_cycles.load();
  ASSERT_TRUE(driver.panel().ShowPage("InkSet"));
  ASSERT_TRUE(driver.panel().ShowPage("GeneralSettings"));
  EXPECT_EQ(driver.app().MachineData().counters().power_cycles.load(), cycles);
  EXPECT_FALSE(driver.dir().Read("counters2.dat").empty()) << "saved";
  driver.app().LoadInfoAndCounters();
  EXPECT_EQ(driver.app().MachineData().counters().power_cycles.load(), cycles + 1)
      << "the saved file holds the count";
}

// The third channel starts without an ink. It gets one first and then a colour, and only the
// colour's press goes through the page, so it is that press which must install the channel.
TEST(InkSetPageTest, AColourChosenInstallsTheChannelAndShowsItsDrop) {
  using I = UI_PAGE_InkSet;
  PanelDriver driver;
  SetInks(driver, {{"InkA", 1}, {"InkB", 8}, {"Not set", 0}});
  ASSERT_TRUE(driver.panel().ShowPage("InkSet"));
  EXPECT_FALSE(Shown(driver, I::ID_COLOR1 + 2));
  ASSERT_TRUE(QELparm::Find("InkSet.Color3.InkWaveform")->SetText("InkA", false));
  // The colour list is in the order of the colour index, so choice 11 is the same number that the
  // other tests give to their magenta ink.
  driver.AnswerList(11);  // "<Magenta>"
  ASSERT_TRUE(driver.Tap(I::ID_INKCOLOR1 + 2));
  EXPECT_TRUE(driver.app().InkSet().installed[2]);
  EXPECT_TRUE(Shown(driver, I::ID_COLOR1 + 2)) << "re-shown with the installed colour";
  EXPECT_EQ(driver.Page(), "InkSet");
  EXPECT_TRUE(driver.ScriptDone());
}

TEST_F(SystemSettingsPageTest, ASkinSwitchTakesAnExistingFolderAndKeepsTheDefaultOtherwise) {
  using S = UI_PAGE_SystemSettings;
  PanelDriver driver;
  ASSERT_TRUE(driver.panel().ShowPage("SystemSettings"));
  // A skin that is no folder: the default stays.
  driver.AnswerList(1);  // "Modern"
  ASSERT_TRUE(driver.Tap(S::ID_SKIN));
  // The setting keeps the name that was chosen even though the panel could not switch to it.
  EXPECT_EQ(QELparm::Find("Settings.Skin")->Text(), "Modern");
  EXPECT_EQ(driver.panel().Skin(), "Default");
  EXPECT_NE(driver.panel().emergency_image(), nullptr);
  // A bare folder is a skin: the status images are loaded again from it.
  std::filesystem::create_directories(driver.dir().path() + "/Skins/Modern");
  // The setting is still "Modern" from the first attempt, so it goes back to the default before
  // "Modern" is chosen again, now that its folder exists.
  driver.AnswerList(0);  // "Default"
  ASSERT_TRUE(driver.Tap(S::ID_SKIN));
  EXPECT_EQ(driver.panel().Skin(), "Default");
  EXPECT_NE(driver.panel().emergency_image(), nullptr);
  driver.AnswerList(1);
  ASSERT_TRUE(driver.Tap(S::ID_SKIN));
  EXPECT_EQ(driver.panel().Skin(), "Modern");
  EXPECT_EQ(driver.Page(), "SystemSettings");
  EXPECT_TRUE(driver.ScriptDone());
}

}  // namespace

namespace {

using testing_support::PanelDriver;
using testing_support::PanelDriverOptions;

// Needs the whole recorded text to be equal, arguments included; a matching beginning is not
// enough.
bool Has(const std::vector<std::string>& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// The print modes' settings as the program's print link hands them over.
void UseTheProgramsPrintModeSettings(int model) {
  // The parameters are read each time the print modes ask and not when this is called, so a later
  // change on a page is seen. The source outlives the test, which is why its users remove it and
  // build the modes again before their driver goes away.
  print::SetPrintModeSettingsSource([model] {
    print::PrintModeSettings s;
    s.model_id = model;
    s.dual_cmyk = QELparm::Find("InkSet.EnableDualCMYKmode")->Value() == 1;
    s.heads_per_color = static_cast<int>(QELparm::Find("HeadsLayout.HeadsPerColor")->Value());
    s.active_heads_rows = static_cast<int>(QELparm::Find("Settings.ActiveHeadsRows")->Value());
    return s;
  });
}

// Gives the list position that AnswerList needs, or -1 when the option is not offered.
int OptionIndex(const char* parm, const std::string& option) {
  const std::vector<std::string> options = QELparm::Find(parm)->Options();
  const auto it = std::find(options.begin(), options.end(), option);
  return it == options.end() ? -1 : static_cast<int>(it - options.begin());
}

TEST(GeneralSettingsPageTest, ActiveHeadsSelectTheBanksAndTheSpeedLimitShowsInTheStatusBar) {
  PanelDriver driver({.model = 3});
  SetParm("HeadsLayout.HeadsPerColor", 4);
  UseTheProgramsPrintModeSettings(3);
  // The bank choices as the print modes' set-up builds them; the program's print link hands
  // them to its own parameters, the driver's are a set of their own, so the test hands them over.
  InitPrintModes();
  std::vector<std::string> banks;
  for (const print::BankConfiguration& b : print::PrintModeTableInstance().Banks())
    banks.push_back(b.text);
  // Four rows of heads allow 4 + 3 + 2 + 1 = 10 runs of neighbouring rows. The longest comes
  // first, so index 4 follows one run of four, two of three and the first of two: it is "2: 2..3".
  ASSERT_EQ(banks.size(), 10u);
  QELparm::Find("Settings.ActiveHeadsRows")->SetOptions(banks);
  ASSERT_TRUE(driver.panel().ShowPage("GeneralSettings"));
  // Clears what opening the page may have recorded, so that the bank selection found below comes
  // from the press.
  ClearCalls();
  driver.AnswerList(4);  // "2: 2..3"
  ASSERT_TRUE(driver.Tap(211));
  EXPECT_TRUE(Has(Calls(), "HEAD_SelectBanks()"));
  EXPECT_EQ(Heads().bank_count.load(), 2);
  // The first bank is counted from 0 here, so the choice "2..3" gives 1.
  EXPECT_EQ(Heads().first_bank.load(), 1);

  const struct {
    const char* entry;
    bool note;
  } limits[] = {{"40", true}, {"100", false}};
  for (const auto& l : limits) {
    SCOPED_TRACE(l.entry);
    // The previous round ended on another page, so the settings page is shown again. The limit of
    // 100 comes second, which also shows that the note from 40 goes away.
    ASSERT_TRUE(driver.panel().ShowPage("GeneralSettings"));
    driver.AnswerKeyboard(l.entry);
    ASSERT_TRUE(driver.Tap(212));
    ASSERT_TRUE(driver.panel().ShowPage("LocalModePage"));
    driver.Pump();
    EXPECT_EQ(Shown(driver, 98), l.note);
    if (l.note) {
      EXPECT_EQ(driver.Widget(98)->text, std::string(l.entry) + "%");
    }
  }
  EXPECT_TRUE(driver.ScriptDone());
  print::SetPrintModeSettingsSource(nullptr);
  InitPrintModes();
}

// Command 20 asks for remote mode and is handled when the driver pumps its queue. The same command
// is sent after a wrong password, after a right one and with the option off, and each round has to
// start in local mode with nobody logged in.
TEST_F(PasswordsPageTest, LoginRequiredToPrintMakesRemoteModeAskForALogin) {
  using P = UI_PAGE_Passwords2;
  auto driver = Open(5);
  MakeAccounts(*driver, "op1 pw-one 1");
  SetParm("Options.PressureRoll", 0);
  ASSERT_TRUE(driver->panel().ShowPage("Passwords2"));
  ASSERT_TRUE(driver->Tap(P::ID_LOGIN_REQUIRED_TO_PRINT));
  EXPECT_EQ(QELparm::Find("Options.LoginRequiredToPrint")->Value(), 1) << "a press toggles it";
  EXPECT_EQ(driver->Widget(P::ID_LOGIN_REQUIRED_TO_PRINT)->value, 1);
  driver->app().Logout();

  // Nobody logged in: remote mode waits for a login and stays off without one.
  driver->ClearPopups();
  driver->AnswerLogin("wrong");
  driver->app().PostPanelCommand(20, 0);
  driver->Pump();
  ASSERT_FALSE(driver->popups().empty());
  EXPECT_EQ(driver->popups()[0].kind, SeenPopup::Kind::Keyboard);
  // A refused login leaves the machine in local mode; it is not only the level that stays at 0.
  EXPECT_EQ(CTRL_IsRemoteMode(), 0);
  EXPECT_EQ(driver->app().CurrentLevel(), 0);

  driver->AnswerLogin("pw-one");
  driver->app().PostPanelCommand(20, 0);
  driver->Pump();
  EXPECT_EQ(driver->app().CurrentLevel(), 1);
  EXPECT_NE(CTRL_IsRemoteMode(), 0);
  // Back to local mode, otherwise the last round would find remote mode already on and prove
  // nothing.
  CTRL_EnterLocalMode(0);

  // Switched off again: remote mode asks nobody.
  driver->app().Logout();
  QELparm::Find("Options.LoginRequiredToPrint")->Set(0, false);
  driver->ClearPopups();
  driver->app().PostPanelCommand(20, 0);
  driver->Pump();
  EXPECT_TRUE(driver->popups().empty());
  EXPECT_NE(CTRL_IsRemoteMode(), 0);
  CTRL_EnterLocalMode(0);
  EXPECT_TRUE(driver->ScriptDone());
}

// Turns the mode on and off again and looks at the active print modes after each choice. Turning
// it off matters as much, since rows of the dual set left over from the first round would show up
// there.
TEST(InkSetPageTest, DualCmykModeRebuildsThePrintModes) {
  using I = UI_PAGE_InkSet;
  PanelDriver driver({.model = 3, .access_level = 3});
  SetInks(driver, {{"InkA", 1}, {"InkC", 8}, {"InkM", 11}, {"InkY", 6},
                   {"InkA", 1}, {"InkC", 8}, {"InkM", 11}, {"InkY", 6}});
  UseTheProgramsPrintModeSettings(3);
  ASSERT_TRUE(driver.panel().ShowPage("InkSet"));
  ASSERT_TRUE(Shown(driver, I::ID_ENABLE_DUAL_CMYK_MODE));
  for (const int choice : {1, 0}) {
    SCOPED_TRACE(choice);
    driver.AnswerList(choice);
    ASSERT_TRUE(driver.Tap(I::ID_ENABLE_DUAL_CMYK_MODE));
    const auto& active = print::PrintModeTableInstance().Active();
    // An empty table would let the loop below pass without checking a single row.
    ASSERT_FALSE(active.empty());
    for (const print::PrintModeRow* row : active) {
      if (row->label[0] == 'T') continue;  // the test rows serve either set
      EXPECT_EQ((row->flags & print::kModeDualCmyk) != 0, choice == 1) << row->label;
    }
  }
  print::SetPrintModeSettingsSource(nullptr);
  InitPrintModes();
  EXPECT_TRUE(driver.ScriptDone());
}

// The language table is a semicolon-separated file with one column per language; its first row
// holds the codes and its second the names that the list offers. The test reads the labels before
// and after the choice, then checks the saved setting, and finally switches back.
TEST_F(SystemSettingsPageTest, ALanguageChosenIsKeptAndThePageIsShownTranslated) {
  using S = UI_PAGE_SystemSettings;
  PanelDriver driver;
  driver.dir().Write("Languages.csv",
                     "EN;IT\r\nEnglish;Italiano\r\nLanguage;Lingua\r\nPrinter name;Nome stampante\r\n");
  ASSERT_TRUE(driver.LoadLanguages());
  ASSERT_TRUE(driver.panel().ShowPage("SystemSettings"));
  // Looks the widget up again at each call, because showing the page again may have replaced it.
  const auto label = [] { return QELpage::Find("SystemSettings")->GetWidget(1616)->main_text(); };
  EXPECT_EQ(label(), L"Language");
  const std::string page = driver.Page();
  driver.AnswerList(1);
  ASSERT_TRUE(driver.Tap(S::ID_LANGUAGE));
  ASSERT_EQ(driver.popups().size(), 1u);
  EXPECT_EQ(driver.popups()[0].choices, (std::vector<std::string>{"English", "Italiano - IT"}));
  // Re-shown in the new language, on the same page of the same running panel.
  EXPECT_EQ(label(), L"Lingua");
  EXPECT_EQ(QELpage::Find("SystemSettings")->GetWidget(1617)->main_text(), L"Nome stampante");
  EXPECT_EQ(driver.Page(), page);
  // The choice is a setting: it is written with the others and read back at the next start.
  EXPECT_EQ(QELparm::Find("Settings.LanguageString")->Text(), "<IT>");
  // Written out here so that the file can be checked; before this the choice is only known to be
  // in the parameter.
  ASSERT_TRUE(QELparm::SaveChanged(false));
  EXPECT_NE(driver.dir().Read("Settings.par").find("Settings.LanguageString=<IT>"),
            std::string::npos);
  driver.AnswerList(0);
  ASSERT_TRUE(driver.Tap(S::ID_LANGUAGE));
  EXPECT_EQ(label(), L"Language");
  EXPECT_TRUE(driver.ScriptDone());
}

// Two stand-in controllers of eight channels: colour c's heads on channels 2c + 1 and 2c + 2.
class InkSetDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_ = std::make_unique<PanelDriver>(PanelDriverOptions{.model = 1, .access_level = 5});
    rig_ = std::make_unique<head_test::HeadRig>(2, 8, 8);
    rig_->host.Edit(head_test::TwoHeadsPerRow);
    SetInks(*driver_, {{"InkA", 1}, {"InkC", 8}, {"InkM", 11}, {"InkY", 6},
                       {"InkA", 1}, {"InkC", 8}, {"InkM", 11}, {"InkY", 6}});
    // Comes after SetInks, which puts a short placeholder into each ink file; in the other order
    // the placeholder would replace the real waveforms.
    for (const char* ink : {"InkA", "InkC", "InkM", "InkY"}) {
      const std::string bytes = head_test::InkWaveformBytes(ink);
      driver_->dir().Write(std::string("Inks/") + ink + ".wf", bytes);
      waveforms_[ink] = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
    SetParm("HeadsLayout.HeadsPerColor", 2);
    ASSERT_TRUE(rig_->BringUp());
    rig_->host.status[68].store(1);  // heads powered
  }
  void TearDown() override {
    // The rig goes before the driver. The head state is shared by the whole program, so it is put
    // back to its idle values for the tests that follow.
    rig_.reset();
    HEAD_Control(6);
    Heads().state.store(-1);
    Heads().ink_rows.store(0);
    driver_.reset();
  }
  // The waveform downloads each controller has seen.
  std::vector<std::size_t> Downloads() {
    return {rig_->Sim(1).BlocksOf(18).size(), rig_->Sim(2).BlocksOf(18).size()};
  }
  // The waveforms controller n was sent after its first `from` downloads, in sorted order.
  std::vector<std::vector<std::uint8_t>> SentSince(int n, std::size_t from) {
    std::vector<std::vector<std::uint8_t>> sent;
    const auto blocks = rig_->Sim(n).BlocksOf(18);
    for (std::size_t i = from; i < blocks.size(); ++i) sent.push_back(blocks[i].payload);
    // Sorted because the order in which the heads are served is not part of what is tested;
    // FilesOf sorts in the same way, so the two lists can be compared directly.
    std::sort(sent.begin(), sent.end());
    return sent;
  }
  std::vector<std::vector<std::uint8_t>> FilesOf(const std::vector<std::string>& inks) {
    std::vector<std::vector<std::uint8_t>> files;
    // An ink is listed once for each head that uses it, so two heads with the same ink need two
    // entries. An ink that SetUp did not prepare makes the lookup throw.
    for (const std::string& ink : inks) files.push_back(waveforms_.at(ink));
    std::sort(files.begin(), files.end());
    return files;
  }
  // Finds the option by its text, so the tests do not depend on its position in the list.
  void Choose(int id, const char* parm, const std::string& option) {
    const int index = OptionIndex(parm, option);
    ASSERT_GE(index, 0) << option;
    driver_->AnswerList(index);
    ASSERT_TRUE(driver_->Tap(id));
  }

  std::unique_ptr<PanelDriver> driver_;
  std::unique_ptr<head_test::HeadRig> rig_;
  std::map<std::string, std::vector<std::uint8_t>> waveforms_;
};

// Each step compares the download counts with those of the step before: the first change sends 8
// and 8, a change of one ink only 2 and 0, the same colour again nothing, and the pulse count 8
// and 8. Only differences count, so downloads made while the heads came up do not disturb the
// result.
TEST_F(InkSetDownloadTest, AnInkChangeReachesEveryHeadOnceAndFire6Forces) {
  using I = UI_PAGE_InkSet;
  ASSERT_TRUE(driver_->panel().ShowPage("InkSet"));
  const std::vector<std::size_t> before = Downloads();
  // The first change: no head holds its waveform yet.
  Choose(I::ID_INKWAVEFORM1, "InkSet.Color1.InkWaveform", "InkY");
  std::vector<std::size_t> after = Downloads();
  EXPECT_EQ(after[0] - before[0], 8u);
  EXPECT_EQ(after[1] - before[1], 8u);
  // Byte for byte the file of each head's ink: colours 1-4 on the first controller, 5-8 on the
  // second, two heads each.
  EXPECT_EQ(SentSince(1, before[0]),
            FilesOf({"InkY", "InkY", "InkC", "InkC", "InkM", "InkM", "InkY", "InkY"}));
  EXPECT_EQ(SentSince(2, before[1]),
            FilesOf({"InkA", "InkA", "InkC", "InkC", "InkM", "InkM", "InkY", "InkY"}));
  EXPECT_EQ(driver_->Page(), "InkSet");
  // Colour 3's ink changed: only its two heads are sent anything.
  Choose(I::ID_INKWAVEFORM1 + 2, "InkSet.Color3.InkWaveform", "InkA");
  std::vector<std::size_t> next = Downloads();
  // Colour 3 has channels 5 and 6, both on the first controller, so the second one must see
  // nothing.
  EXPECT_EQ(next[0] - after[0], 2u);
  EXPECT_EQ(next[1] - after[1], 0u);
  EXPECT_EQ(SentSince(1, after[0]), FilesOf({"InkA", "InkA"}));
  // A colour chosen again as it was: nothing to send.
  driver_->AnswerList(static_cast<int>(QELparm::Find("InkSet.Color8.ColorIndex")->Value()));
  ASSERT_TRUE(driver_->Tap(I::ID_INKCOLOR1 + 7));
  EXPECT_EQ(Downloads(), next);
  // A Fire6 pulse count sends every head its waveform again.
  Choose(I::ID_FIRE6_PULSES, "HeadsLayout.Fire6Pulses", "2");
  const std::vector<std::size_t> forced = Downloads();
  EXPECT_EQ(forced[0] - next[0], 8u);
  EXPECT_EQ(forced[1] - next[1], 8u);
  EXPECT_TRUE(driver_->ScriptDone());
}

// The heads layout page on the same heads: a Fire6 pulse count sends its waveform again to every
// head with a port (colour 8's second head has none), and a voltage offset reaches its own head
// (command 27: channel, volts), both from the worker; an offset is no layout change.
TEST_F(InkSetDownloadTest, HeadsLayoutFire6AndVoltageOffsetReachTheHeads) {
  using L = UI_PAGE_HeadsLayout2;
  for (int c = 0; c < 8; ++c) {
    for (int r = 0; r < 2; ++r) {
      // Heads are numbered from 0 across both controllers. A port is the controller times ten plus
      // the channel, both from 1: head 3, colour 2's second, gets 14 and head 8 gets 21. The last
      // head gets 0, which means no port.
      const int head = 2 * c + r;
      SetParm(
          ("HeadsLayout.Color" + std::to_string(c + 1) + "Row" + std::to_string(r + 1) + ".Port")
              .c_str(),
          c == 7 && r == 1 ? 0 : (head / 8 + 1) * 10 + head % 8 + 1);
    }
  }
  ASSERT_EQ(Heads().ink_rows.load(), 8);
  // Cleared before the page is opened, so that the check at the end shows whether anything done on
  // it was counted as a layout change.
  print::HeadsSettingsChanged().store(false);
  ASSERT_TRUE(driver_->panel().ShowPage("HeadsLayout2"));
  const std::vector<std::size_t> before = Downloads();
  Choose(L::ID_FIRE6_PULSES, "HeadsLayout.Fire6Pulses", "3");
  // The worker sends in the background, so the counts are awaited. The exact numbers are required:
  // the second controller has only seven heads with a port.
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    const std::vector<std::size_t> now = Downloads();
    return now[0] - before[0] == 8u && now[1] - before[1] == 7u;
  })) << Downloads()[0] - before[0]
      << " " << Downloads()[1] - before[1];
  EXPECT_EQ(SentSince(2, before[1]),
            FilesOf({"InkA", "InkA", "InkC", "InkC", "InkM", "InkM", "InkY"}));

  // Colour 2's second head: controller 1, channel 4.
  const std::size_t sent = rig_->Sim(1).BlocksOf(27).size();
  driver_->AnswerKeyboard("1.5");
  // The offset fields run over the eight colours and then over the rows: 1 is the second colour
  // and 8 * 1 moves on to the second row.
  ASSERT_TRUE(driver_->Tap(L::ID_HEADVOFFSET1 + 1 + 8 * 1));
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return rig_->Sim(1).BlocksOf(27).size() == sent + 1; }));
  const auto block = rig_->Sim(1).BlocksOf(27).back();
  // The command counts channels from 0, so channel 4 is sent as 3.
  EXPECT_EQ(block.Word(1), 3);
  const std::uint32_t volts = static_cast<std::uint32_t>(block.Word(2));
  float value = 0;
  // The word carries the bits of a float, so they are copied over and not converted. 1.5 has an
  // exact binary form, which allows the comparison with equality.
  std::memcpy(&value, &volts, sizeof value);
  EXPECT_EQ(value, 1.5f);
  // Nothing may reach the other controller, which would mean that the offset went to the wrong
  // head or to more than one.
  EXPECT_TRUE(rig_->Sim(2).BlocksOf(27).empty());
  EXPECT_FALSE(print::HeadsSettingsChanged().load());
  EXPECT_TRUE(driver_->ScriptDone());
}

}  // namespace

namespace {

using testing_support::PanelDriver;
using testing_support::PanelDriverOptions;

// The four settings pages as the shipped skin draws them, against pictures kept in
// tests/ui/golden (PLX_UPDATE_GOLDEN=1 writes a missing or changed one, and still fails).
TEST(SettingsPicturesTest, TheFourPagesAtTheShippedSkin) {
  const std::vector<std::pair<std::string, int>> four = {{"InkA", 1}, {"InkC", 8}, {"InkM", 11},
                                                         {"Not set", 0}};
  const std::vector<std::pair<std::string, int>> dual = {{"InkA", 1}, {"InkC", 8}, {"InkM", 11},
                                                         {"InkY", 6}, {"InkA", 1}, {"InkC", 8},
                                                         {"InkM", 11}, {"InkY", 6}};
  // An empty ink list leaves the driver's own ink settings alone. Level 0 means logged out, and
  // the two ink set cases differ in level as well as in colours because the level decides which
  // rows appear.
  const struct {
    const char* name;
    const char* page;
    int model;
    int level;
    std::vector<std::pair<std::string, int>> inks;
  } cases[] = {
      {"general_settings_model3", "GeneralSettings", 3, 5, {}},
      {"general_settings_model12", "GeneralSettings", 12, 5, {}},
      {"ink_set_4_colours", "InkSet", 3, 2, four},
      {"ink_set_8_colours_dual_cmyk", "InkSet", 3, 5, dual},
      {"users_logged_out", "Passwords2", 3, 0, {}},
      {"users_developer", "Passwords2", 3, 5, {}},
      {"system_settings_developer", "SystemSettings", 3, 5, {}},
  };
  // The clock's fields as a machine in universal time shows them, whatever zone this host is in.
  EmbeddedEditionFlag = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PanelDriver driver({.model = c.model, .access_level = c.level});
    if (c.level == 0) driver.app().Logout();
    driver.clock().SetWallSeconds(1'805'278'830);  // 17 March 2027, 10:20:30
    // Two heads per colour bring the active heads row into the model 12 picture.
    if (c.model == 12) SetParm("HeadsLayout.HeadsPerColor", 2);
    if (!c.inks.empty()) SetInks(driver, c.inks);
    ASSERT_TRUE(driver.panel().ShowPage(c.page));
    driver.Tick();
    if (std::string(c.page) == "SystemSettings") {
      // The fake clock runs on with the ticks: the picture shows the second it was set to.
      driver.clock().SetWallSeconds(1'805'278'830);
      // Forces the fields to be drawn again with the time just set. The driver is then only pumped
      // and not ticked, since another tick would move the clock on and change the seconds in the
      // picture.
      QELpage::Find(c.page)->Update(true);
      driver.Pump();
    }
    EXPECT_TRUE(golden::Matches(c.name, driver.panel().compose_bitmap()));
  }
  // The flag is shared by all tests in the program; left on, it would make later desktop tests
  // show universal time and set the clock.
  EmbeddedEditionFlag = false;
}

}  // namespace
