// The access-control page: the machine-side login, the accounts, and the two switches of web
// authentication.

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "frameworklib/http/http_request.h"
#include "frameworklib/http/resource_set.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/users.h"
#include "platform/clock.h"

namespace {

// The position in this array is the access level itself, 0 to 5, so its order must follow the
// numbers compared in Handle. Level 0 has an empty name because it stands for nobody logged in.
constexpr const char* kLevelNames[] = {"", "User", "PowerUser", "Admin", "Zav-Admin", "Developer"};

// A level outside 0 to 5 gives an empty string instead of a read past the array.
const char* LevelName(int level) { return level >= 0 && level <= 5 ? kLevelNames[level] : ""; }

// A URL shorter than the prefix compares unequal. Prefixes ending in "?" need a query:
// "/access_create_user" alone matches no action and just shows the page.
bool StartsWith(const std::string& url, const char* prefix) {
  return url.compare(0, std::strlen(prefix), prefix) == 0;
}

// Any non-zero number counts as on, so "2" becomes 0, while "0" or text that is no number becomes
// 1. A parameter that does not exist is left alone.
void Toggle(const char* name) {
  if (QELparm* parm = QELparm::FindExisting(name))
    parm->Set(std::atoi(parm->GetText(false).c_str()) == 0 ? 1 : 0, true);
}

// Reads the value just as Toggle does, so a checkbox shows the state that the next click flips. A
// missing parameter reads as off.
bool SwitchOn(const char* name) {
  QELparm* parm = QELparm::FindExisting(name);
  return parm != nullptr && std::atoi(parm->GetText(false).c_str()) != 0;
}

// Tries at creating an account that the page takes in one minute. A refused try counts too: a
// refusal tells that the name or the password is taken, and every account made rewrites both
// account files.
constexpr std::size_t kCreationsPerMinute = 10;
constexpr std::int64_t kMinuteMs = 60000;

// A sliding window: with ten tries at seconds 0 to 9, one at second 30 is turned away, and at
// second 60 the oldest drops out and a place is free. A try turned away here is not stored, so
// repeated clicking does not prolong the wait.
bool TakeCreationTurn() {
  static std::mutex mu;
  static std::deque<std::int64_t> tries;  // guarded by mu: the times of the last minute's tries
  static bool logged = false;             // guarded by mu: this burst's refusal is logged
  const std::int64_t now = platform::MonotonicMs();
  std::lock_guard lock(mu);
  // A try from before a change of clock (tests install their own) counts no more.
  while (!tries.empty() && (now - tries.front() >= kMinuteMs || now < tries.front()))
    tries.pop_front();
  if (tries.size() >= kCreationsPerMinute) {
    if (!logged)
      LogPrint(GetLog(), 0, "HTTP: account creation refused, more than %zu tries a minute",
               kCreationsPerMinute);
    logged = true;
    return false;
  }
  // An accepted try re-arms the log line, so each burst of refusals is logged once.
  logged = false;
  tries.push_back(now);
  return true;
}

// The level of an account (0 when there is none).
int AccountLevel(QELapp& app, const std::string& name) {
  // The users' list is searched before the administrators', so a name present in both yields its
  // level from the first. GetUser returning false ends a list.
  std::string n;
  int level = 0;
  for (int kind : {kUsersList, kAdminsList})
    for (int i = 0; app.GetUser(kind, i, &n, &level); ++i)
      if (n == name) return level;
  return 0;
}

// Handle runs at most one action, picked by URL prefix, and then draws the page, so the answer
// already shows the changed state. A refusal returns its code before anything is written.
class AccessControl final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    QELapp* app = GetApp();
    // This is the level of the web visitor, which is separate from the login on the machine that
    // CurrentLogin reports.
    const int level = request.level;
    bool creation_failed = false;
    const std::string& url = request.url;
    // Every sub-path but the page itself changes the accounts.
    if (url != "/access" && url.rfind("/access?", 0) != 0 && IsForeignOrigin(request))
      return kForbidden;
    if (StartsWith(url, "/access_remove_user?")) {
      // Removing an account needs an administrator with at least the account's level.
      const std::string name = request.GetText("user", "");
      // An unknown name changes nothing and simply leads to the page again.
      if (app != nullptr && AccountLevel(*app, name) != 0) {
        // A level 3 visitor can remove accounts of levels 1 to 3, but is challenged for one of
        // level 4.
        if (level < 3 || level < AccountLevel(*app, name)) return kChallenge;
        app->DeleteUser(name);
      }
    } else if (StartsWith(url, "/access_authenticate?")) {
      const int wanted = request.GetInt("level", 1);
      // The range is checked before the cast to int8_t below, where a value such as 300 would no
      // longer be the number that was compared.
      if (wanted < 0 || wanted > 5) return kUnauthorised;
      // Visitors can log the machine in up to their own level: level 2 may ask for 0, 1 or 2, and
      // 3 is challenged.
      if (level < wanted) return kChallenge;
      if (app != nullptr) {
        if (wanted == 0)
          app->Logout();
        else
          app->SetLogin(LevelName(wanted), static_cast<std::int8_t>(wanted), true,
                        platform::Clock().Now().seconds);
      }
    } else if (StartsWith(url, "/access_create_user?")) {
      // The page creates operators' accounts only; the maker's administrators (levels 4 and 5)
      // live in "admins.dat" and never come from a browser.
      const int wanted = request.GetInt("level", 1);
      if (wanted < 1 || wanted > 3) return kUnauthorised;
      // Nobody creates an account above their own level.
      if (level < wanted) return kChallenge;
      const std::string name = request.GetText("user", "");
      // The order of these tests matters: a missing application or an empty name uses up no turn,
      // and AddUser runs only once a turn is taken. The name is passed three times, in keeping
      // with the prompt's text that the password equals the user name.
      if (app == nullptr || name.empty() || !TakeCreationTurn() ||
          app->AddUser(kUsersList, name, name, name, wanted) < 0)
        creation_failed = true;
    } else if (StartsWith(url, "/access_toggle_html_auth")) {
      // The route admits visitors from level 1, so the stricter limit for the switches has to be
      // enforced here.
      if (level < 4) return kChallenge;
      Toggle("QEL.DisableHTTPAuthentication");
    } else if (StartsWith(url, "/access_toggle_xml_auth")) {
      if (level < 4) return kChallenge;
      Toggle("QEL.DisableXMLauthentication");
    }
    // The plain page, an unmatched sub-path and a finished or failed action all end here.
    WritePage(request, app, creation_failed);
    return kAnswered;
  }

  // What is drawn depends on the visitor's level. At level 0 the panels are left out and little
  // more than the title bar remains.
  void WritePage(const HttpRequest& request, QELapp* app, bool creation_failed) {
    const int level = request.level;
    // encodeURIComponent keeps a name containing "&" or "=" within one parameter. The links are
    // relative, so from "/access" they resolve to "/access_remove_user" and "/access_create_user".
    SetScript(
        "function RemoveUser(var1){var msg=\"Are you sure to remove account '\"+var1+\"'?\";if "
        "(confirm(msg)==true) { window.location.href = "
        "'access_remove_user?user='+encodeURIComponent(var1); }}\r\n"
        "function AddAccount(type, level){var title='Enter the name of the new "
        "'+type+'\\r\\nPassword will be equal to the user name.\\r\\nRemember to change password "
        "using the machine control panel';var parm=prompt(title,\"\");if (parm!=null && "
        "parm!=\"\") { window.location.href = "
        "'access_create_user?user='+encodeURIComponent(parm)+'&level='+encodeURIComponent(level); "
        "} }\r\n");
    Container("root", "fluid");
    std::string title = "Access control configuration";
    if (level != 0 && !request.user.empty())
      title += " - Logged as: " + HtmlEscape(request.user) + " (" + LevelName(level) + ")";
    Navbar(title.c_str(), nullptr, "");
    Printf("</form></div></div>\r\n");
    if (level != 0) {
      Printf("<div class=\"row\">\r\n");
      Printf("<div class=\"col-xs-3\">\r\n");
      Panel("Machine side authentication", nullptr);
      Printf("<table class=\"table\">\r\n");
      const QELapp::Login login = app != nullptr ? app->CurrentLogin() : QELapp::Login{};
      if (login.user.empty())
        Printf("<tr><td class=\"text-center\"><strong>%s</strong></td></tr>", "No user logged in");
      else
        Printf("<tr><td class=\"text-center\"><strong>%s (%s)</strong></td></tr>",
               HtmlEscape(login.user).c_str(), LevelName(login.level));
      const struct {
        const char* value;
        int level;
      } machine[] = {{"Machine logout", 0},
                     {"Authenticate as User", 1},
                     {"Authenticate as PowerUser", 2},
                     {"Authenticate as Administrator", 3},
                     {"Authenticate as Zav-Administrator", 4}};
      // Greying out mirrors the check in Handle but does not replace it. A level 2 visitor gets
      // logout, User and PowerUser enabled; std::max makes logout need level 1.
      for (const auto& b : machine)
        Printf("<tr><td><input type=\"button\" class=\"form-control btn-default\" value=\"%s\" "
               "onclick=\"window.location.href='access_authenticate?level=%d';\" %s></td></tr>\r\n",
               b.value, b.level, level < std::max(b.level, 1) ? "disabled" : "");
      Printf("</table>\r\n</div>\r\n");
      Panel("Users management", nullptr);
      Printf("<table class=\"table\">\r\n");
      const struct {
        const char* value;
        const char* kind;
        int level;
      } create[] = {{"Create User", "user", 1},
                    {"Create PowerUser", "poweruser", 2},
                    {"Create Administrator", "admin", 3}};
      // The kind is only wording for the prompt; the number is what the request carries, and it
      // stays within the 1 to 3 that Handle accepts.
      for (const auto& b : create)
        Printf("<tr><td><input type=\"button\" class=\"form-control btn-default\" value=\"%s\" "
               "onclick=\"AddAccount('%s', '%d');\" %s></td></tr>\r\n",
               b.value, b.kind, b.level, level < b.level ? "disabled" : "");
      Printf("</table>\r\n</div>\r\n");
      Panel("Options", nullptr);
      Printf("&nbsp;&nbsp;<input type='checkbox' %s name='QEL.DisableHTMLAuthentication' "
             "onclick=\"window.location.href='access_toggle_html_auth';\">&nbsp; Disable "
             "HTTP/HTML authentication</td><br>\r\n",
             SwitchOn("QEL.DisableHTTPAuthentication") ? "checked" : "");
      Printf("&nbsp;&nbsp;<input type='checkbox' %s name='QEL.DisableXMLAuthentication' "
             "onclick=\"window.location.href='access_toggle_xml_auth';\">&nbsp; Disable "
             "HTTP/XML authentication</td><br>\r\n",
             SwitchOn("QEL.DisableXMLauthentication") ? "checked" : "");
      Printf("</div>\r\n</div>\r\n");
      Printf("<div class=\"col-xs-9\">\r\n");
      // One panel for each level up to the visitor's own, so level 3 sees User, PowerUser and
      // Admin accounts and nothing above.
      for (int i = 0; i < level; ++i) {
        Printf("<div class=\"panel panel-default\">\r\n<div class=\"panel-heading\"><span "
               "class=\"glyphicon glyphicon-user\"></span>&nbsp;%s</div>\r\n<table class=\"table "
               "table-bordered\">\r\n",
               LevelName(i + 1));
        Printf("<tr>\r\n");
        int cells = 0;
        std::string name;
        int account_level = 0;
        // Here i is one less than the level shown, so i = 3 is level 4, the first one kept in the
        // administrators' list.
        const int kind = i >= 3 ? kAdminsList : kUsersList;
        for (int k = 0; app != nullptr && app->GetUser(kind, k, &name, &account_level); ++k) {
          // Each panel walks the whole list and keeps its own level; skipped accounts do not count
          // as cells.
          if (account_level != i + 1) continue;
          // The attribute is entity-decoded before the script runs: the name is escaped for
          // the script's string, not only for HTML.
          Printf("<td width=\"20%%\"><span class=\"glyphicon glyphicon-remove-circle\" "
                 "onclick=\"RemoveUser('%s')\"></span>&nbsp;%s</td>\r\n",
                 JsStringEscape(name).c_str(), HtmlEscape(name).c_str());
          // Five cells of 20% fill a row, so seven accounts make a row of five and one of two.
          if (++cells % 5 == 0) Printf("</tr><tr>\r\n");
        }
        Printf("</tr>\r\n");
        Printf("</table>\r\n</div>\r\n");
      }
      Printf("</div>\r\n</div>\r\n</div>\r\n");
    }
    if (creation_failed) Printf("<script>alert('User already exist!');</script>");
    Container(nullptr, nullptr);
    Finish();
  }
};

}  // namespace

// Built on the first call, which C++ makes thread-safe, and alive until the program ends, so the
// route table can keep its address.
QELhttpresource& AccessControlResource() {
  static AccessControl r;
  return r;
}
