/*
 * Builds the account page of the settings screen and carries out login, logout, password change,
 * replacement of the administrators' list and the HTTP authentication switch. Build chooses the
 * buttons by the access level at that moment, OnEnter fills in the user line and disables what the
 * login may not use, and Update keeps deciding whether to offer the list update. OnCommand passes
 * the remaining ids, such as those that add accounts, to OnControl. Replacing the list or turning
 * the switch ends by asking the panel to show the page again.
 */
#include <cstdint>
#include <string>

#include "frameworklib/bounded_file.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/ui_style.h"
#include "frameworklib/ui/widget.h"
#include "frameworklib/users.h"
#include "platform/byte_order.h"
#include "ui/plx_panel.h"
#include "ui/settings_pages.h"

namespace {

constexpr int kButton = UI_BUTTON | UI_CENTER;
// Puts the access level a button asks for into its style bits.
constexpr int Level(int level) { return level << UI_LEVEL_SHIFT; }
constexpr const char* kHttpSwitch = "QEL.DisableHTTPAuthentication";
// Only an administrator replaces the administrators' list.
constexpr int kUpdateLevel = 3;
constexpr std::size_t kRevisionOffset = 56;

// Level 0 and anything outside 0 to 5 give an empty name, so the array is not indexed out of
// bounds.
const char* RoleName(int level) {
  static const char* const kRoles[] = {"",           "<Authorized user>", "<Advanced user>",
                                       "<Administrator>", "Zav-Admin",  "Developer"};
  return level >= 0 && level <= 5 ? kRoles[level] : "";
}

// Both values go to every format, the text first; a format without %lld ignores the number. The
// number is long long to match %lld.
void Log(const char* format, const std::string& a, long long b = 0) {
  LogPrint(GetLog(), 0, format, a.c_str(), b);
}

// The record number of an administrators file; 0 when it cannot be read.
std::uint32_t AdminsRevision(const char* path) {
  const std::optional<std::string> data = ReadBoundedFile(path, file_limits::kAccounts);
  // The number takes bytes 56 to 59, so a file shorter than 60 bytes gives 0.
  if (!data || data->size() < kRevisionOffset + 4) return 0;
  return platform::LoadLe32(reinterpret_cast<const std::uint8_t*>(data->data()) + kRevisionOffset);
}

}  // namespace

void UI_PAGE_Passwords2::Build(QELpage* target) {
  ClearControls();
  // Adds controls to itself only; when asked to build into another page it clears its own and
  // stops.
  if (target != nullptr && target != this) return;
  IncludePage("MenuSettings", 270);
  QELapp* app = GetApp();
  const int level = app != nullptr ? app->CurrentLevel() : 0;
  AddControls(1, 0, 0, 2.0, 0, 5.0, 1.0, nullptr, UI_LEFT | UI_FONT_BIG, ID_USER, "ID_USER", "",
              nullptr);
  AddControls(1, 0, 0, 2.0, 1.25, 2.0, 0.75, nullptr, kButton, ID_LOGIN, "ID_LOGIN", "<Login>",
              nullptr);
  // The change and update buttons share one place, so exactly one of them is built: change with a
  // level, update without.
  if (level != 0) {
    AddControls(1, 0, 0, 4.0, 1.25, 2.0, 0.75, nullptr, kButton, ID_LOGOUT, "ID_LOGOUT",
                "<Logout>", nullptr);
    AddControls(1, 0, 0, 2.5, 2.0, 3.5, 0.75, nullptr, kButton, ID_CHANGEPASSWORD,
                "ID_CHANGEPASSWORD", "<Change password>", nullptr);
  } else {
    AddControls(1, 0, 0, 2.5, 2.0, 3.5, 0.75, nullptr, kButton, ID_UPDATEPASSWORDS,
                "ID_UPDATEPASSWORDS", "<Update passwords>", nullptr);
  }
  AddControls(1, 0, 0, 2.5, 2.75, 3.5, 0.75, nullptr, kButton | Level(1), ID_ADDUSER,
              "ID_ADDUSER", "<Add authorized user>", nullptr);
  AddControls(1, 0, 0, 2.5, 3.5, 3.5, 0.75, nullptr, kButton | Level(2), ID_ADDPOWERUSER,
              "ID_ADDPOWERUSER", "<Add advanced user>", nullptr);
  AddControls(1, 0, 0, 2.5, 4.25, 3.5, 0.75, nullptr, kButton | Level(3), ID_ADDADMIN,
              "ID_ADDADMIN", "<Add administrator>", nullptr);
  if (level == 5) {
    AddControls(1, 0, 0, 2.5, 5.0, 3.5, 0.75, nullptr, kButton | Level(3), ID_ADDZAVADMIN,
                "ID_ADDZAVADMIN", "Add Zav Administrator", nullptr);
  }
  AddControls(1, 0, 0, 2.5, 6.0, 3.5, 0.75, nullptr, kButton | Level(3) | 1,
              ID_LOGIN_REQUIRED_TO_PRINT, "ID_LOGIN_REQUIRED_TO_PRINT",
              "<Login required to start printjobs>", nullptr);
  AddControls(1, 0, 0, 2.5, 6.75, 3.5, 0.75, nullptr, kButton | Level(3) | 2,
              ID_DISABLE_HTTP_AUTHENTICATION, "ID_DISABLE_HTTP_AUTHENTICATION",
              "<Disable HTTP authentication>", nullptr);
}

void UI_PAGE_Passwords2::OnEnter() {
  QELapp* app = GetApp();
  const QELapp::Login login = app != nullptr ? app->CurrentLogin() : QELapp::Login{};
  // The level Build laid the page out by (the simulator grants one without a login).
  const int level = app != nullptr ? app->CurrentLevel() : 0;
  if (level != 0)
    GetWidget(ID_USER)->Printf("Logged as %s (%s)", login.user.c_str(), RoleName(level));
  else
    GetWidget(ID_USER)->SetText("", true);
  const QELparm* http = QELparm::FindExisting(kHttpSwitch);
  // The parameter is a disabling switch: a nonzero value shows the button as on, and a missing
  // parameter shows it as off.
  GetWidget(ID_DISABLE_HTTP_AUTHENTICATION)->SetValue(http != nullptr && http->Value() != 0);
  for (int id : {ID_LOGOUT, ID_CHANGEPASSWORD}) GetWidget(id)->Enable(level != 0);
  // A level the web page assigned is nobody's account: no password to change, no one to vouch
  // for new accounts until someone logs in here.
  for (int id : {ID_CHANGEPASSWORD, ID_ADDUSER, ID_ADDPOWERUSER, ID_ADDADMIN, ID_ADDZAVADMIN})
    if (login.web != 0) GetWidget(id)->Enable(false);
}

void UI_PAGE_Passwords2::Update(bool) {
  QELapp* app = GetApp();
  // The file is examined only at level 0, the level at which Build adds the button; the button
  // then comes and goes with the answer.
  const bool offer = app != nullptr && app->CurrentLevel() == 0 &&
                     app->IsAdminsFileNewer(kAdminsUpdateFile);
  GetWidget(ID_UPDATEPASSWORDS)->Show(offer);
}

bool UI_PAGE_Passwords2::OnCommand(int id, bool async) {
  PlxPanel* panel = MainPlxPanel();
  switch (id) {
    case ID_LOGIN:
      if (panel != nullptr) panel->Login(true);
      return true;
    case ID_LOGOUT:
      if (panel != nullptr) panel->Login(false);
      return true;
    case ID_CHANGEPASSWORD:
      ChangePassword();
      return true;
    case ID_UPDATEPASSWORDS:
      UpdatePasswords();
      return true;
    case ID_DISABLE_HTTP_AUTHENTICATION:
      ToggleHttpAuthentication();
      return true;
    default:
      return OnControl(id, async);
  }
}

void UI_PAGE_Passwords2::ChangePassword() {
  PlxPanel* panel = MainPlxPanel();
  QELapp* app = GetApp();
  if (panel == nullptr || app == nullptr) return;
  QELparm first("", "", 0, "%s", "");
  QELparm second("", "", 0, "%s", "");
  if (!panel->EditParameter("<Enter password>", &first, true)) return;
  if (!panel->EditParameter("<Confirm password>", &second, true)) return;
  // A cancelled entry has returned by now; two different entries raise an error and change
  // nothing.
  if (first.Text() != second.Text()) {
    app->RaiseError(kUserPasswordMismatch, 0, 0, 0, nullptr);
    return;
  }
  // The operator's own password, without the old one: whoever holds the login holds the account.
  const std::string user = app->CurrentLogin().user;
  const int result = app->SetPassword(user, first.Text());
  if (result == kUserOk) {
    Log("Password of '%s' changed", user);
  } else if (result == kUserPasswordTaken) {
    Log("Password of '%s' not changed: another account has it", user);
    app->RaiseError(result, 0, 0, 0, nullptr);
  } else {
    Log("Password of '%s' not changed: no account of that name (%lld)", user, result);
    panel->OkBox("<Password not changed>|<This login has no account>");
  }
}

void UI_PAGE_Passwords2::UpdatePasswords() {
  PlxPanel* panel = MainPlxPanel();
  QELapp* app = GetApp();
  if (panel == nullptr || app == nullptr) return;
  // Anyone can make a file with a higher record number and a matching checksum: only an
  // administrator, asked for here, lets it replace the list.
  if (app->CurrentLevel() < kUpdateLevel) panel->Login(true);
  // Read again after the login box: a cancelled login or one of too low a level leaves it below 3,
  // and the update stops here with a log line.
  const QELapp::Login login = app->CurrentLogin();
  if (login.level < kUpdateLevel) {
    Log("Administrators list not updated: '%s' has access level %lld", login.user,
        login.level);
    return;
  }
  // Update made the offer earlier and the login may have taken time, so the file can have gone or
  // changed since.
  if (!app->IsAdminsFileNewer(kAdminsUpdateFile)) {
    Log("Administrators list not updated by '%s': the file is no longer newer and valid",
        login.user);
    return;
  }
  // Used for the log lines only; an unreadable file gives 0 there and does not itself stop the
  // update.
  const std::uint32_t revision = AdminsRevision(kAdminsUpdateFile);
  if (!app->Users().LoadUsers(kAdminsUpdateFile, nullptr)) {
    Log("Administrators list update by '%s' failed (record number %lld)", login.user, revision);
    panel->OkBox("<Update passwords>|<failed>");
    return;
  }
  Log("Administrators list updated by '%s' to record number %lld", login.user, revision);
  panel->ShowPage(nullptr);
}

void UI_PAGE_Passwords2::ToggleHttpAuthentication() {
  QELparm* http = QELparm::FindExisting(kHttpSwitch);
  if (http == nullptr) return;
  // Holds the new state: a value of 0 means authentication is on, so the press sets 1 and logs it
  // as switched off; the next press does the reverse.
  const bool off = http->Value() == 0;
  http->Set(off ? 1 : 0, true);
  QELapp* app = GetApp();
  Log(off ? "HTTP authentication switched off by '%s'" : "HTTP authentication switched on by '%s'",
      app != nullptr ? app->CurrentLogin().user : std::string());
  if (PlxPanel* panel = MainPlxPanel()) panel->ShowPage(nullptr);
}
