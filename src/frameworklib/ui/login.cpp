// The panel's login: accounts of the user and administrator files, and a service password that
// changes every day. The service password is built from the local date and a word set in the
// program's environment; neither is ever stored or shown as a parameter, and each use is logged.

#include <cstdlib>
#include <ctime>
#include <string>

#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/page.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/popups.h"
#include "frameworklib/ui/widget.h"
#include "platform/clock.h"

namespace {

constexpr const char* kLetters = "KXRBQMTWZHPJNVDFGLCS";  // 20
constexpr const char* kDigits = "7391582604";
constexpr std::size_t kWordMin = 4, kWordMax = 6;
constexpr const char* kServiceUser = "tAdmin";
constexpr std::int8_t kServiceLevel = 3;

// The panel's widgets ask for the pop-ups through this.
class PanelPopups final : public WidgetPopups {
 public:
  int PopupList(QELwidget& widget, const std::string& caption, QELparm* parm,
                int row_height) override {
    QELparm* source = parm != nullptr ? parm : widget.parameter();
    if (source == nullptr) return 0;
    const std::vector<std::string> options = source->Options();
    QELpopup list(widget, caption.c_str(), options, parm, row_height);
    const int result = list.Run();
    return result < 0 ? 0 : result;
  }
  bool EditParameter(QELwidget& widget, QELparm& parm) override {
    QELpanel* panel = MainPanel();
    return panel != nullptr && panel->EditParameter(widget.caption().c_str(), &parm, false);
  }
  void Login() override {
    if (QELpanel* panel = MainPanel()) panel->Login(true);
  }
};

}  // namespace

void InstallPanelPopups() {
  static PanelPopups popups;
  QELwidget::SetPopups(&popups);
}

std::string QELpanel::ServiceWord() {
  const char* word = std::getenv("PLX_SERVICE_WORD");
  return word != nullptr && *word != '\0' ? word : kDefaultServiceWord;
}

std::string QELpanel::ServicePassword(int weekday, int day, int month, std::string_view word) {
  const int w = ((weekday % 7) + 7) % 7, d = day, m = month;
  std::string out;
  out += kLetters[(d * 3 + m * 7 + w) % 20];
  out += kDigits[(d + w) % 10];
  out += kDigits[(m * 3 + d / 10) % 10];
  std::string part(word.substr(0, kWordMax));
  for (std::size_t i = part.size(); i < kWordMin; ++i) part += kLetters[(i * 7 + d) % 20];
  // The word's letters shift with the date, so that the text changes every day.
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    const int shift = (d + m + w + static_cast<int>(i)) % 26;
    if (c >= 'a' && c <= 'z')
      part[i] = static_cast<char>('a' + (c - 'a' + shift) % 26);
    else if (c >= 'A' && c <= 'Z')
      part[i] = static_cast<char>('A' + (c - 'A' + shift) % 26);
    else if (c >= '0' && c <= '9')
      part[i] = static_cast<char>('0' + (c - '0' + shift) % 10);
    else
      part[i] = kLetters[(shift + static_cast<int>(i)) % 20];
  }
  out += part;
  out += kLetters[(w * 5 + m + d * 2) % 20];
  out += kDigits[(d * m + w) % 10];
  return out;
}

void QELpanel::Login(bool prompt) {
  QELapp* app = GetApp();
  QELlog* log = GetLog();
  if (!prompt) {
    if (app != nullptr) app->Logout();
  } else {
    QELparm entered("", "", nullptr, 0, "%s", nullptr);
    if (!EditParameter("Enter password", &entered, true)) return;
    const std::string text = entered.Text();
    const platform::WallTime now = platform::Clock().Now();
    const std::time_t seconds = static_cast<std::time_t>(now.seconds);
    std::tm local{};
    localtime_r(&seconds, &local);
    const std::string service =
        ServicePassword(local.tm_wday, local.tm_mday, local.tm_mon + 1, ServiceWord());
    std::string name;
    int level = 0;
    if (!text.empty() && text == service) {
      level = kServiceLevel;
      name = kServiceUser;
      LogPrint(log, 0, "Service password used at the panel");
    } else if (app != nullptr) {
      level = app->Authenticate(name, text, false);
    }
    if (level > 0 && app != nullptr) {
      app->SetLogin(name, static_cast<std::int8_t>(level), false, now.seconds);
      LogPrint(log, 0, "Logged as '%s' with access level %d", name.c_str(), level);
    } else {
      LogPrint(log, 0, "Access denied, authentication failed");
      if (app != nullptr) app->Logout();
    }
  }
  const std::vector<QELpage*> shown = ShownPages();
  if (!shown.empty()) ShowPageObject(shown.front());
}
