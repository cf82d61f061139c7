// The printer's information, usage, status and menu: the menu page the browser's frame starts
// from, the information page with its setting commands, the information and usage documents
// and the fixed status page.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "frameworklib/http/qelhttp.h"
#include "frameworklib/http/http_request.h"
#include "frameworklib/http_text.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/utils.h"
#include "platform/files.h"
#include "web/resources.h"
#include "web/web_common.h"
#include "web/web_host.h"

namespace web {
namespace {

// Builds the web pages and documents about the printer itself: the menu, the information page with
// its setting commands, the identity and usage documents and a status page read from a file. The
// information page and the identity document both take their data from ReadIdentity, and the
// counters come straight from the machine data. A setting command is checked and applied first,
// then falls through to drawing the page, so the browser sees the new values. Identification texts
// live in fixed 16-byte fields, of which this limit of 15 leaves the last byte zero.
constexpr std::size_t kIdentificationMax = 15;

// Stops at the first zero byte or at the field's end, so a field filled to its last byte is also
// read within bounds.
std::string FieldText(const std::array<std::uint8_t, 16>& field) {
  const auto* p = reinterpret_cast<const char*>(field.data());
  return std::string(p, strnlen(p, field.size()));
}

// Clears the whole field first, so a shorter text leaves no tail of the former one: "AB12" over
// "XYZ789" ends as "AB12" and twelve zero bytes. Text beyond 15 bytes is cut off.
void PutField(std::array<std::uint8_t, 16>& field, const std::string& text) {
  field.fill(0);
  std::memcpy(field.data(), text.data(), std::min(text.size(), kIdentificationMax));
}

// A snapshot of what names this machine, copied for one request. Without an app core the model,
// manufacturing ID and order number stay empty and the numbers 0; the name and the options do not
// depend on it.
struct Identity {
  std::string printer_name, model, options, manufacturing_id, order_number;
  std::uint32_t system_id = 0;
  std::int32_t installation_date = 0;
};

Identity ReadIdentity() {
  Identity id;
  id.printer_name = ParmText("Settings.PrinterName");
  id.options = MachineOptionsText.load();
  if (PlxAppCore* app = App()) {
    id.model = app->ModelName;
    const MachineInfo info = app->MachineData().Info();
    id.manufacturing_id = FieldText(info.manufacturing_id);
    // The order number is kept in the field called `serial`, and the number shown as Manufacturing
    // ID in `manufacturing_id`. ApplySetting writes them the same way round, so the two must
    // change together.
    id.order_number = FieldText(info.serial);
    id.installation_date = info.installation_date;
    id.system_id = app->SystemId.load();
  }
  return id;
}

// Decides for both the information page and the usage document whether the capping counter
// appears, so the two agree.
bool HasCappingCounter() {
  const int model = WebHost().ModelId();
  return model >= 0 && model <= 2;
}

// One row of the menu, read in sequence. Empty text ends a group, and the first shown row after
// that becomes the next heading. An empty link makes a blank spacer row. A null link is allowed
// only in a heading or an end row, because the code for ordinary rows reads the link's first
// character without a null test.
struct MenuRow {
  const char* text;
  const char* link;  // null: none
  int shown;         // kAlways, kJobList, kEnvironment, kBrontil, kTorvix
  const char* glyph;
};
// These values index the `shown` array in MainMenu::Handle, so a new condition must be added at
// the same position in both.
enum { kAlways, kJobList, kEnvironment, kBrontil, kTorvix };
// Each group's end row must have the same condition as its heading. If it were hidden while the
// heading is shown, the table would stay open and the next heading would be printed as an ordinary
// row.
constexpr MenuRow kMenu[] = {
    {"Printer", nullptr, kAlways, "print"},
    {"Info", "info.html", kAlways, nullptr},
    {"Status", "status", kAlways, nullptr},
    {"Printed job list", "pjlist", kJobList, nullptr},
    {"Events", "eventlog", kAlways, nullptr},
    {" ", "", kAlways, nullptr},
    {"Inks", "inkusage", kAlways, nullptr},
    {"Environment", "envgraph.html", kEnvironment, nullptr},
    {"Printheads", "heads", kAlways, nullptr},
    {" ", "", kAlways, nullptr},
    {"Logs", "log.html", kAlways, nullptr},
    {"Parameters", "parameters", kAlways, nullptr},
    {" ", "", kAlways, nullptr},
    {"Access control", "access", kAlways, nullptr},
    {"", nullptr, kAlways, nullptr},
    {"Brontil", nullptr, kBrontil, "picture"},
    {"Info", "brontil/info.html", kBrontil, nullptr},
    {" ", "", kBrontil, nullptr},
    {"Logs", "brontil/log.html", kBrontil, nullptr},
    {"Parameters", "brontil/parameters", kBrontil, nullptr},
    {"", nullptr, kBrontil, nullptr},
    {"Torvix", nullptr, kTorvix, "fire"},
    {"Info", "torvix/info.html", kTorvix, nullptr},
    {" ", "", kTorvix, nullptr},
    {"Logs", "torvix/log.html", kTorvix, nullptr},
    {"Parameters", "torvix/parameters", kTorvix, nullptr},
    {" ", "", kTorvix, nullptr},
    {"Access control", "torvix/access", kTorvix, nullptr},
    {"", nullptr, kTorvix, nullptr},
};

class MainMenu final : public QELhttpresource {
  int Handle(HttpRequest&) override {
    // Evaluated anew for each request, in the order of the enum, so a changed parameter shows the
    // next time the menu is loaded.
    const bool shown[] = {true, !ParmOn("Settings.DisablePrintjobList"),
                          platform::FileExists("envlog.dat"), ParmOn("Devices.Enable.Brontil"),
                          WebHost().DryerKind() == 6};
    SetStyle("tr td { padding: 2px !important; }\r\n.panel-heading { padding: 3px !important; }");
    Printf("<body>\r\n");
    Printf("<div id=\"root\" class=\"container-fluid\">\r\n");
    Printf("<div><br><img alt=\"\" src=\"Zav-Logo.png\"></div><br>\r\n");
    // Tells whether a group's table is open, and so whether a row is a heading or an entry. With
    // the Brontil rows hidden, the Printer group's end row has already cleared it, and the Torvix
    // row opens its own panel.
    bool open = false;
    for (const MenuRow& row : kMenu) {
      if (!shown[row.shown]) continue;
      if (row.text[0] == '\0') {
        if (open) Printf("</table></div>\r\n");
        open = false;
      } else if (!open) {
        open = true;
        Printf("<div class=\"panel panel-default\">\r\n");
        Printf("<div class=\"panel-heading\">&nbsp;");
        if (row.glyph != nullptr) Printf("<span class=\"glyphicon glyphicon-%s\"></span>", row.glyph);
        // A heading becomes a link only if it has a target. Links open in the frame named
        // formframe, so the menu itself stays in place.
        if (row.link != nullptr && row.link[0] != '\0')
          Printf("<a href=\"%s\" target=\"formframe\" style=\"color: black; text-decoration: "
                 "none;\">&nbsp;%s</a>",
                 row.link, row.text);
        else
          Printf("&nbsp;%s", row.text);
        Printf("</div>\r\n");
        Printf("<table class=\"table\">\r\n");
      } else if (row.link[0] == '\0') {
        Printf("<tr><td class=\"text-center\">&nbsp;</td></tr>\r\n");
      } else {
        Printf("<tr><td class=\"text-center\"><a href=\"%s\" target=\"formframe\"><strong>%s"
               "</strong></a></td></tr>\r\n",
               row.link, row.text);
      }
    }
    Printf("</div>");
    Printf("</body>\r\n");
    Finish();
    return kAnswered;
  }
};

// Serves two addresses: /info.html shows the page, and /info_set? changes one setting and then
// shows it. The setting path must run before ReadIdentity, or the page would still show the old
// values.
class PrinterInfoPage final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    const std::string& url = request.url;
    // rfind with position 0 tests only the start of the address, so this is a prefix test. The
    // page's own address must match exactly, and anything else is left to other handlers.
    const bool setting = url.rfind("/info_set?", 0) == 0;
    if (!setting && url != "/info.html") return kNotHandled;
    if (setting) {
      // A setting arrives as an ordinary GET, which a link or image on some other site could also
      // send from the user's browser. Such requests are refused before anything is changed.
      if (IsForeignOrigin(request)) return kForbidden;
      const int result = ApplySetting(request);
      // Only a refusal, such as a request for a higher login level, ends here; an applied setting
      // goes on to the page.
      if (result != kAnswered) return result;
    }
    // Each function asks for a new value and sends it only if the prompt was not cancelled and the
    // value differs. The parameter names in the addresses must match those that ApplySetting
    // reads.
    SetScript(
        "function GetParm(title, name, def) {\r\n"
        "  var v = prompt(title, def);\r\n"
        "  if (v != null && v != def) location.href = 'info_set?' + name + '=' + "
        "encodeURIComponent(v);\r\n"
        "}\r\n"
        "function GetSerial(def) {\r\n"
        "  var v = prompt('Enter Serial Number', def);\r\n"
        "  if (v != null && v != def) location.href = 'info_set?SerialNumber=' + "
        "encodeURIComponent(v);\r\n"
        "}\r\n"
        "function GetOrderID(def) {\r\n"
        "  var v = prompt('Enter Order Number', def);\r\n"
        "  if (v != null && v != def) location.href = 'info_set?OrderNumber=' + "
        "encodeURIComponent(v);\r\n"
        "}");
    const Identity id = ReadIdentity();
    // Stays empty for an ID of 0, so the page shows a blank instead of a zero. A 32-bit number has
    // at most ten digits and fits.
    char system_id[16] = "";
    if (id.system_id != 0) std::snprintf(system_id, sizeof system_id, "%u", id.system_id);
    std::size_t jobs = 0;
    JobRange(0, 0, &jobs);
    Container("root", "fluid");
    Navbar("Printer info", nullptr, nullptr);
    Printf("<div class=\"form-group\"></div>\r\n");
    Navbar(nullptr, nullptr, nullptr);
    Printf("<div class=\"row\">\r\n<div class=\"col-md-6\">\r\n");
    TablePanel("Identification", "tag");
    char label[512];
    // The same value is escaped in two ways: for a quoted script string inside the link, and as
    // HTML for the cell beside it. One form cannot replace the other.
    std::snprintf(label, sizeof label,
                  "<a href=\"javascript:GetParm('Enter Machine Name', 'Settings.PrinterName', "
                  "'%s')\">Name:</a>",
                  JsStringEscape(id.printer_name).c_str());
    TableRow(label, "%s", HtmlEscape(id.printer_name).c_str());
    TableRow("Model:", "%s %s", HtmlEscape(id.model).c_str(), HtmlEscape(id.options).c_str());
    std::snprintf(label, sizeof label,
                  "<a href=\"javascript:GetSerial('%s')\">Manufacturing ID:</a>",
                  JsStringEscape(id.manufacturing_id).c_str());
    TableRow(label, "%s", HtmlEscape(id.manufacturing_id).c_str());
    std::snprintf(label, sizeof label, "<a href=\"javascript:GetOrderID('%s')\">Order number:</a>",
                  JsStringEscape(id.order_number).c_str());
    TableRow(label, "%s", HtmlEscape(id.order_number).c_str());
    TableRow("System ID:", "%s", system_id);
    TableRow("Network IP config:", "%s/%s",
             HtmlEscape(ParmText("Settings.Network.Address")).c_str(),
             HtmlEscape(ParmText("Settings.Network.SubNetMask")).c_str());
    TablePanel(nullptr, nullptr);
    TablePanel("Usage", "time");
    PlxAppCore* app = App();
    MachineCounters empty;
    // Without an app core the reference binds to the local object, so the rows below need no null
    // test. Otherwise it refers to the live counters, which are loaded one by one and may move
    // between two rows.
    MachineCounters& counters = app != nullptr ? app->MachineData().counters() : empty;
    TableRow("Installation date:", "%s", TimeText(kTimeLongDate, id.installation_date).c_str());
    TableRow("Power cycles:", "%d", counters.power_cycles.load());
    // Loaded once so that days and remainder belong to the same reading. 200000 seconds give 2
    // days and 27200 seconds, shown as 2 days 07:33:20 hours.
    const std::int32_t on = counters.power_on_s.load();
    TableRow("Power on time:", "%d days %s hours", on / 86400,
             TimeText(kTimeClock, on % 86400, true).c_str());
    TableRow("Printed jobs:", "%d", static_cast<int>(jobs));
    TableRow("Printed meters:", "%.2f linear / %.2f square", counters.printed_linear_m.load(),
             counters.printed_square_m.load());
    TableRow("Carriage scans:", "%d / %.2f meters", counters.carriage_scans.load(),
             counters.carriage_travel_mm.load() / 1000);
    if (HasCappingCounter()) TableRow("Capping motion:", "%d", counters.capping_motions.load());
    TablePanel(nullptr, nullptr);
    Printf("</div>\r\n<div class=\"col-md-6\">\r\n");
    TablePanel("Firmware / Devices", "hdd");
    if (QELapp* qel = GetApp())
      for (const std::string& entry : qel->Versions())
        if (!entry.empty()) TableRow("", "%s", HtmlEscape(entry).c_str());
    TablePanel(nullptr, nullptr);
    Printf("</div>\r\n</div>\r\n");
    Container(nullptr, nullptr);
    Finish();
    return kAnswered;
  }

  // Applies one setting command. It returns kChallenge if the login level is too low, and
  // kAnswered otherwise, even if there was nothing to change because the parameter or the app core
  // is missing. The printer name needs level 3, the identification numbers level 4.
  int ApplySetting(HttpRequest& request) {
    if (request.url.find("PrinterName") != std::string::npos) {
      if (request.level < 3) return kChallenge;
      QELparm* parm = QELparm::FindExisting("Settings.PrinterName");
      if (parm == nullptr) return kAnswered;
      // The present text is the default, so a request that lacks the value leaves the name as it
      // is.
      const std::string current = parm->GetText(false);
      parm->SetText(request.GetText("Settings.PrinterName", current.c_str()), true);
      return kAnswered;
    }
    if (request.level < 4) return kChallenge;
    PlxAppCore* app = App();
    if (app == nullptr) return kAnswered;
    // Works on a copy of the whole record, so fields not named here, such as the installation
    // date, are written back unchanged.
    MachineInfo info = app->MachineData().Info();
    const std::string serial = FieldText(info.manufacturing_id);
    const std::string order = FieldText(info.serial);
    // Both numbers are written each time although a command carries one of them; the other falls
    // back to its present text, which was read out before the fields are overwritten.
    PutField(info.manufacturing_id, request.GetText("SerialNumber", serial.c_str()));
    PutField(info.serial, request.GetText("OrderNumber", order.c_str()));
    // The changed copy has to be put in place before SaveInfo, which is given no data of its own.
    app->MachineData().SetInfo(info);
    app->SaveInfo();
    return kAnswered;
  }
};

// Gives the identity as a document for programs. Options are left out when empty, while a system
// ID of 0 is written as 0, unlike on the page, where it is blank.
class PrinterInfo final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    const Identity id = ReadIdentity();
    SetXjContentType(*this, request);
    BeginObject("Info");
    WriteText("FriendlyName", id.printer_name.c_str());
    WriteText("Model", id.model.c_str());
    if (!id.options.empty()) WriteText("Options", id.options.c_str());
    WriteText("ManufacturingID", id.manufacturing_id.c_str());
    WriteText("OrderID", id.order_number.c_str());
    WriteUInt("SystemID", id.system_id);
    WriteText("NetAddress", ParmText("Settings.Network.Address").c_str());
    WriteText("NetMask", ParmText("Settings.Network.SubNetMask").c_str());
    WriteText("Gateway", ParmText("Settings.Network.Gateway").c_str());
    EndElement();
    Finish();
    return kAnswered;
  }
};

// Gives the same counters as the Usage panel, but for programs: power-on time stays in plain
// seconds and is not split into days. Carriage travel is converted from millimetres to metres in
// both.
class PrinterUsage final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    PlxAppCore* app = App();
    MachineCounters empty;
    MachineCounters& counters = app != nullptr ? app->MachineData().counters() : empty;
    const std::int32_t installed = app != nullptr ? app->MachineData().Info().installation_date : 0;
    std::size_t jobs = 0;
    // An empty range copies no records and only returns the length of the job list, which is the
    // number of printed jobs reported.
    JobRange(0, 0, &jobs);
    SetXjContentType(*this, request);
    BeginObject("Usage");
    WriteText("InstallationDate", TimeText(kTimeLongDate, installed).c_str());
    WriteInt("PowerCycles", counters.power_cycles.load());
    WriteInt("PowerOnTime", counters.power_on_s.load());
    WriteInt("PrintedJobs", static_cast<int>(jobs));
    WriteReal("PrintedLinearMeters", counters.printed_linear_m.load());
    WriteReal("PrintedSquareMeters", counters.printed_square_m.load());
    WriteInt("CarriageScans", counters.carriage_scans.load());
    WriteReal("CarriageTravel", counters.carriage_travel_mm.load() / 1000);
    if (HasCappingCounter()) WriteInt("CappingMotion", counters.capping_motions.load());
    EndElement();
    Finish();
    return kAnswered;
  }
};

// Loads the page from its file at each request, so a changed file needs no restart.
class PrinterStatusPage final : public QELhttpresource {
  int Handle(HttpRequest&) override {
    // A missing page gives an empty body.
    const std::optional<std::string> file = LoadHttpFile("status.html");
    // The pointer and the length fall back together, so a missing file gives a valid empty string
    // of length 0 and not a null pointer.
    SetBody(file ? file->data() : "", file ? file->size() : 0);
    SetContentType("text/html", nullptr);
    Finish();
    return kAnswered;
  }
};

}  // namespace

// Each of these functions holds one object, created on its first call. C++ guarantees that this
// happens once even if several threads call at the same time.
QELhttpresource& MainMenuResource() {
  static MainMenu resource;
  return resource;
}
QELhttpresource& PrinterInfoPageResource() {
  static PrinterInfoPage resource;
  return resource;
}
QELhttpresource& PrinterInfoResource() {
  static PrinterInfo resource;
  return resource;
}
QELhttpresource& PrinterUsageResource() {
  static PrinterUsage resource;
  return resource;
}
QELhttpresource& PrinterStatusPageResource() {
  static PrinterStatusPage resource;
  return resource;
}

}  // namespace web
