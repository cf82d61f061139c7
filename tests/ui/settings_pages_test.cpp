#include "ui/settings_pages.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "app/core/plx_startup.h"
#include "frameworklib/http/framework_resources.h"
#include "frameworklib/http/qelhttp.h"
#include "frameworklib/http/route_table.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/users.h"
#include "frameworklib/utils.h"
#include "frameworklib/writefilter.h"
#include "platform/byte_order.h"
#include "platform/system.h"
#include "support/panel_driver.h"

namespace {

using testing_support::PanelDriver;
using testing_support::PanelDriverOptions;
using testing_support::SeenPopup;

// Adds accounts in the working folder through the account tool, as a machine's are made.
void MakeAccounts(PanelDriver& driver, const std::string& args) {
  const std::string command =
      "cd '" + driver.dir().path() + "' && '" ACCOUNT_TOOL "' " + args + " > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  ASSERT_TRUE(driver.app().LoadUsers());
}

bool Shown(PanelDriver& driver, int id) {
  const auto w = driver.Widget(id);
  return w && w->shown;
}

// An administrators file as the maker ships it: one record per account (name, scrambled
// password, length, level minus one), the record number at byte 56 and the CRC-32 of bytes 32
// on at byte 28.
std::string AdminsFile(std::uint32_t number, const std::string& name, const std::string& password,
                       int level) {
  std::string bytes(64, '\0');
  bytes.replace(0, name.size(), name);
  const std::vector<std::uint8_t> scrambled = UserAccounts::Scramble(password);
  for (std::size_t i = 0; i < scrambled.size(); ++i) bytes[32 + i] = static_cast<char>(scrambled[i]);
  bytes[62] = static_cast<char>(scrambled.size());
  bytes[63] = static_cast<char>(level - 1);
  platform::StoreLe32(bytes.data() + 56, number);
  const std::uint32_t crc =
      Crc32(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 32, static_cast<int>(bytes.size() - 32));
  platform::StoreLe32(bytes.data() + 28, crc);
  return bytes;
}

class PasswordsPageTest : public ::testing::Test {
 protected:
  std::unique_ptr<PanelDriver> Open(int level) {
    auto driver = std::make_unique<PanelDriver>(PanelDriverOptions{.access_level = level});
    if (level == 0) driver->app().Logout();
    return driver;
  }
};

TEST_F(PasswordsPageTest, LayoutFollowsTheLogin) {
  using P = UI_PAGE_Passwords2;
  const struct {
    const char* what;
    int level;
    bool web;
    const char* user_line;
    std::map<int, bool> present;  // id -> enabled
  } cases[] = {
      {"nobody", 0, false, "",
       {{P::ID_LOGIN, true}, {P::ID_ADDUSER, true}, {P::ID_ADDADMIN, true},
        {P::ID_LOGIN_REQUIRED_TO_PRINT, true}, {P::ID_DISABLE_HTTP_AUTHENTICATION, true}}},
      {"administrator", 3, false, "Logged as User (<Administrator>)",
       {{P::ID_LOGIN, true}, {P::ID_LOGOUT, true}, {P::ID_CHANGEPASSWORD, true},
        {P::ID_ADDUSER, true}, {P::ID_ADDADMIN, true}}},
      {"developer", 5, false, "Logged as Developer (Developer)",
       {{P::ID_LOGOUT, true}, {P::ID_CHANGEPASSWORD, true}, {P::ID_ADDZAVADMIN, true}}},
      {"assigned from the web page", 3, true, "Logged as Admin (<Administrator>)",
       {{P::ID_LOGOUT, true}, {P::ID_CHANGEPASSWORD, false}, {P::ID_ADDUSER, false},
        {P::ID_ADDPOWERUSER, false}, {P::ID_ADDADMIN, false},
        {P::ID_LOGIN_REQUIRED_TO_PRINT, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto driver = Open(c.level);
    if (c.web) driver->app().SetLogin("Admin", 3, true, 0);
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
    driver->panel().CellToPixel(2.5, 6.75, &x, &y);
    EXPECT_EQ(driver->Widget(P::ID_DISABLE_HTTP_AUTHENTICATION)->left, x);
    EXPECT_EQ(driver->Widget(P::ID_DISABLE_HTTP_AUTHENTICATION)->top, y);
  }
}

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
  driver->AnswerKeyboard("fresh-2");
  driver->AnswerBox(0);
  ASSERT_TRUE(driver->Tap(P::ID_CHANGEPASSWORD));
  ASSERT_FALSE(driver->popups().empty());
  EXPECT_NE(driver->popups().back().text.find("Password mismatch"), std::string::npos)
      << driver->popups().back().text;
  std::string name;
  EXPECT_EQ(driver->app().Authenticate(name, "pw-one", false), 1);

  // Cancelling ends the change without a word.
  driver->ClearPopups();
  driver->AnswerKeyboard("fresh-1", false);
  ASSERT_TRUE(driver->Tap(P::ID_CHANGEPASSWORD));
  EXPECT_EQ(driver->popups().size(), 1u);

  driver->AnswerKeyboard("fresh-1");
  driver->AnswerKeyboard("fresh-1");
  ASSERT_TRUE(driver->Tap(P::ID_CHANGEPASSWORD));
  ASSERT_TRUE(driver->Tap(P::ID_LOGOUT));
  EXPECT_EQ(driver->app().CurrentLevel(), 0);
  EXPECT_FALSE(Shown(*driver, P::ID_LOGOUT));

  driver->AnswerLogin("pw-one");
  ASSERT_TRUE(driver->Tap(P::ID_LOGIN));
  EXPECT_EQ(driver->app().CurrentLevel(), 0) << "the old password is gone";
  driver->AnswerLogin("fresh-1");
  ASSERT_TRUE(driver->Tap(P::ID_LOGIN));
  EXPECT_EQ(driver->app().CurrentLevel(), 1);
  EXPECT_TRUE(driver->ScriptDone());
}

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

TEST_F(PasswordsPageTest, UpdatePasswordsAsksForAnAdministratorAndTakesOnlyANewerValidFile) {
  using P = UI_PAGE_Passwords2;
  auto driver = Open(0);
  MakeAccounts(*driver, "op1 pw-one 1 adm3 pw-adm 3");
  const std::string good = AdminsFile(7, "boss4", "pw-boss", 4);
  std::string bad_crc = good;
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
    driver->dir().Write("drives/d/admins.dat", f.bytes);
    driver->Tick();
    EXPECT_EQ(Shown(*driver, P::ID_UPDATEPASSWORDS), f.offered);
  }
  // Somebody without administrator rights: the list stays.
  driver->AnswerLogin("pw-one");
  ASSERT_TRUE(driver->Tap(P::ID_UPDATEPASSWORDS));
  EXPECT_FALSE(driver->app().UserExists("boss4"));
  EXPECT_EQ(driver->app().CurrentLevel(), 1);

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
  EXPECT_FALSE(driver->app().IsAdminsFileNewer("D:/admins.dat")) << "taken";
  EXPECT_EQ(driver->dir().Read("admins.dat"), good) << "saved as the program's own file";
  EXPECT_TRUE(driver->ScriptDone());
}

// A GET through curl; the status code.
int CurlStatus(std::uint16_t port, const std::string& path, const std::string& credentials) {
  std::string command = "curl -s -o /dev/null -w '%{http_code}' ";
  if (!credentials.empty()) command += "-u '" + credentials + "' ";
  command += "'http://127.0.0.1:" + std::to_string(port) + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char out[16] = {};
  const std::size_t n = std::fread(out, 1, sizeof out - 1, pipe);
  pclose(pipe);
  return n > 0 ? std::atoi(out) : -1;
}

TEST_F(PasswordsPageTest, ThePageAndTheWebPageFlipOneSwitch) {
  using P = UI_PAGE_Passwords2;
  auto driver = Open(3);
  MakeAccounts(*driver, "zav4 pw-zav 4");
  QELparm* http = QELparm::FindExisting("QEL.DisableHTTPAuthentication");
  ASSERT_NE(http, nullptr) << "registered by the framework";
  HttpRouteTable routes;
  RegisterFrameworkResources(routes);
  HttpServerSettings settings;
  settings.routes = &routes;
  QELhttp server("/", std::move(settings));
  ASSERT_TRUE(server.Listen("HTTP", 0, true, true));
  const std::uint16_t port = server.LocalPort();

  ASSERT_TRUE(driver->panel().ShowPage("Passwords2"));
  EXPECT_EQ(driver->Widget(P::ID_DISABLE_HTTP_AUTHENTICATION)->value, 0);
  EXPECT_EQ(CurlStatus(port, "/access", ""), 401);
  ASSERT_TRUE(driver->Tap(P::ID_DISABLE_HTTP_AUTHENTICATION));
  EXPECT_EQ(http->Value(), 1);
  EXPECT_EQ(driver->app().disableHttpAuthentication, 1);
  EXPECT_EQ(driver->Widget(P::ID_DISABLE_HTTP_AUTHENTICATION)->value, 1);
  EXPECT_EQ(CurlStatus(port, "/access", ""), 200) << "a level-1 route without credentials";
  EXPECT_EQ(CurlStatus(port, "/access_toggle_html_auth", ""), 401) << "a level-4 route";

  // The web page's toggle turns the same switch back on; the page shows it when entered.
  EXPECT_EQ(CurlStatus(port, "/access_toggle_html_auth", "zav4:pw-zav"), 200);
  EXPECT_EQ(http->Value(), 0);
  EXPECT_EQ(driver->app().disableHttpAuthentication, 0);
  ASSERT_TRUE(driver->panel().ShowPage("Passwords2"));
  EXPECT_EQ(driver->Widget(P::ID_DISABLE_HTTP_AUTHENTICATION)->value, 0);
  EXPECT_EQ(CurlStatus(port, "/access", ""), 401);
}

}  // namespace
