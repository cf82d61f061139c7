/*
 * Builds a settings form from a table of label and input rows, keeps its date and time fields
 * running with the platform clock, and acts on what the operator enters. Each update formats the
 * clock twice: as bare digits for the parameter behind a field, and as readable text for the
 * widget. An accepted date or time goes the other way, replacing only its own fields in the
 * clock's universal time. Network entries restart the network through one call, and a skin change
 * reloads the panel's images.
 */
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/ui_style.h"
#include "frameworklib/ui/widget.h"
#include "frameworklib/writefilter.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "print/print_path.h"
#include "ui/plx_panel.h"
#include "ui/settings_pages.h"

namespace {

constexpr int kLabel = UI_PLAIN | UI_RIGHT | UI_FONT_MEDIUM;
constexpr int kValue = UI_INPUT | UI_LEFT | UI_FONT_NONE;

struct Row {
  const char* label;
  short id;
  const char* id_name;
  // Shifted into the input's style bits by Build; rows that leave it out get 0.
  int level = 0;
};

constexpr Row kRows[] = {
    {"<Language>", UI_PAGE_SystemSettings::ID_LANGUAGE, "ID_LANGUAGE"},
    {"<Printer name>", UI_PAGE_SystemSettings::ID_PRINTERNAME, "ID_PRINTERNAME"},
    {"<IP address>", UI_PAGE_SystemSettings::ID_IPADDRESS, "ID_IPADDRESS"},
    {"<Network mask>", UI_PAGE_SystemSettings::ID_NETMASK, "ID_NETMASK"},
    {"<Gateway>", UI_PAGE_SystemSettings::ID_GATEWAY, "ID_GATEWAY"},
    {"<Connection type>", UI_PAGE_SystemSettings::ID_BRONTIL, "ID_BRONTIL", 4},
    {"<Current date>", UI_PAGE_SystemSettings::ID_DATE, "ID_DATE"},
    {"<Current time>", UI_PAGE_SystemSettings::ID_TIME, "ID_TIME"},
    {"<User interface skin>", UI_PAGE_SystemSettings::ID_SKIN, "ID_SKIN"},
};

// The format must hold exactly one %d, since a single int is passed on.
void LogAutomat(const char* format, int value) {
  LogPrint(GetLog(), AppLogCategories[kLogAutomat], format, value);
}

// The clock's universal time with the fields changed, set as the PC's clock; false when refused.
template <class Change>
bool SetClockUtc(Change change) {
  // The change starts from the present moment, so fields it leaves alone keep their values: a new
  // time keeps today's date. timegm reads the fields as universal time, matching gmtime_r, whereas
  // mktime would shift them by the local zone.
  const std::time_t now = static_cast<std::time_t>(platform::Clock().Now().seconds);
  std::tm utc{};
  gmtime_r(&now, &utc);
  change(utc);
  return platform::System().SetSystemTime(static_cast<std::int64_t>(timegm(&utc)));
}

// The clock as the six digits an entry of the field takes, unless the operator is typing one.
void ShowClockDigits(int id, const char* format, const std::tm& t) {
  QELparm& parm = QELparm::ById(id);
  if (parm.IsEditing()) return;
  char digits[16];
  std::strftime(digits, sizeof digits, format, &t);
  // Writes only when the digits differ, so a date field is normally set once a day, a time field
  // once a second. 09:05:03 gives "090503".
  if (parm.Text() != digits) parm.SetText(digits, false);
}

}  // namespace

void UI_PAGE_SystemSettings::Build(QELpage* target) {
  ClearControls();
  if (target != nullptr && target != this) return;
  IncludePage("MenuSettings", 224);
  QELapp* app = GetApp();
  // Without an application object the level is 0, which leaves the skin row out.
  const int level = app != nullptr ? app->CurrentLevel() : 0;
  short label_id = 1616;
  double y = 0.7;
  for (const Row& row : kRows) {
    // Skipped before label_id and y advance, so a hidden row leaves neither a gap on the page nor
    // an unused label id.
    if (row.id == ID_SKIN && level < 5) continue;
    AddControls(1, 0, 0, 1.45, y, 3.0, 0.55, nullptr, kLabel, label_id++, "label++", row.label,
                nullptr);
    AddControls(1, 0, 0, 4.5, y, 2.0, 0.55, nullptr,
                kValue | static_cast<int>(row.level << UI_LEVEL_SHIFT), row.id, row.id_name,
                row.label, nullptr);
    y += 0.7;
  }
}

void UI_PAGE_SystemSettings::Update(bool) {
  // An embedded machine keeps its clock in universal time, the others in local time.
  const std::time_t now = static_cast<std::time_t>(platform::Clock().Now().seconds);
  std::tm t{};
  if (EmbeddedEditionFlag.load())
    gmtime_r(&now, &t);
  else
    localtime_r(&now, &t);
  char date[16], time[16];
  std::strftime(date, sizeof date, "%d/%m/%Y", &t);
  std::strftime(time, sizeof time, "%H:%M:%S", &t);
  // An input bound to a parameter draws the parameter's text, not the value text: without the
  // clock's digits there the fields would show 00/00/00 and 00:00:00.
  ShowClockDigits(ID_DATE, "%d%m%y", t);
  ShowClockDigits(ID_TIME, "%H%M%S", t);
  GetWidget(ID_DATE)->Printf("%s", date);
  GetWidget(ID_TIME)->Printf("%s", time);
}

bool UI_PAGE_SystemSettings::OnCommand(int id, bool async) {
  switch (id) {
    case ID_IPADDRESS:
    case ID_NETMASK:
    case ID_BRONTIL:
      NetworkStart();
      return true;
    case ID_TIME: {
      if (!EmbeddedEditionFlag.load()) return true;
      QELparm& parm = QELparm::ById(ID_TIME);
      // Seconds since midnight, read before the text is emptied. 13:45:30 arrives as 49530: 49530
      // / 3600 = 13, 825 % 60 = 45 and 49530 % 60 = 30.
      const long long v = static_cast<long long>(parm.Value());
      parm.SetText("", true);
      LogAutomat("ID_TIME: %d", static_cast<int>(v));
      if (v < 0 || v >= 24 * 3600) return true;
      const bool set = SetClockUtc([v](std::tm& utc) {
        utc.tm_hour = static_cast<int>(v / 3600);
        utc.tm_min = static_cast<int>((v / 60) % 60);
        utc.tm_sec = static_cast<int>(v % 60);
      });
      // errno must be read straight after the failed call; another library call in between could
      // overwrite it.
      if (!set) LogAutomat("ID_TIME: SetSystemTime() failed err=%d", errno);
      return true;
    }
    case ID_DATE: {
      if (!EmbeddedEditionFlag.load()) return true;
      QELparm& parm = QELparm::ById(ID_DATE);
      const std::time_t t = static_cast<std::time_t>(parm.Value());
      // Zero counts as no date, and the field's text is left as it is.
      if (t == 0) return true;
      parm.SetText("", true);
      std::tm day{};
      if (localtime_r(&t, &day) == nullptr) return true;
      const bool set = SetClockUtc([&day](std::tm& utc) {
        // Both structures count months from 0 and years from 1900, so the fields copy over
        // unconverted; the clock's time of day stays.
        utc.tm_mday = day.tm_mday;
        utc.tm_mon = day.tm_mon;
        utc.tm_year = day.tm_year;
      });
      if (!set) LogAutomat("ID_DATE: SetSystemTime() failed err=%d", errno);
      return true;
    }
    case ID_SKIN:
      if (PlxPanel* panel = MainPlxPanel()) {
        const QELparm* skin = QELparm::FindExisting("Settings.Skin");
        const std::string name = skin != nullptr ? skin->Text() : std::string();
        // The skin is set before the status images are loaded and the page is shown again, so both
        // steps run with the new skin selected.
        panel->SetSkin(name.c_str());
        panel->LoadStatusImages();
        panel->ShowPage(nullptr);
      }
      return true;
    default:
      return OnControl(id, async);
  }
}
