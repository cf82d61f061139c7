// The operator event log: the browser's list of recent events, the settings page of the event
// log's switches and event kinds, and the event document for other programs.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/core/plx_app_core.h"
#include "frameworklib/http/http_request.h"
#include "frameworklib/http_text.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/utils.h"
#include "web/resources.h"
#include "web/web_common.h"

namespace web {
namespace {

// One choice of the page's filter. The browser sends the position in kRanges as time_range, so
// reordering the entries changes what an existing link shows.
struct TimeRange {
  const char* name;
  std::int64_t seconds;
};
// The lengths are 7, 31, 90 and 180 days in seconds. The first entry is also the fallback for a
// missing or out-of-range choice.
constexpr TimeRange kRanges[] = {{"Last week", 604800},
                                 {"Last month", 2678400},
                                 {"Last three months", 7776000},
                                 {"Last six months", 15552000}};
// Must equal the number of entries in kRanges, because Handle bounds the index from the request
// with it before indexing the table.
constexpr int kRangeCount = 4;
// Counted in bytes, not characters; Apply cuts a longer description to this size.
constexpr std::size_t kDescriptionMax = 37;

// Each name is both the parameter's name and the name of its form field. The order must match
// kLabels in EventLogSettings::Handle, which pairs them by index.
constexpr const char* kSwitches[] = {"Settings.EventLog.EnableLog",
                                     "Settings.EventLog.RequestPowerOffReason",
                                     "Settings.EventLog.CreateIdlePrintJob"};
// The settings page prints the first as minutes and the second as seconds, by index, so the order
// matters here too.
constexpr const char* kNumbers[] = {"Settings.EventLog.RemoteModeTimeout",
                                    "Settings.EventLog.MinimumPauseTime"};

// Both ends are part of the range. They are long long so that the top of UInt32 fits beside the
// negative lows.
struct FieldRange {
  long long low;
  long long high;
};
// What a number of the parameter's type holds: a value outside would be stored cut to its low
// bits (300 minutes as 44).
FieldRange RangeOf(ParmType type) {
  switch (type) {
    case ParmType::Int8:
      return {-128, 127};
    case ParmType::UInt8:
      return {0, 255};
    case ParmType::Int16:
      return {-32768, 32767};
    case ParmType::UInt16:
      return {0, 65535};
    case ParmType::UInt32:
      return {0, 4294967295LL};
    // A type not listed is checked as a signed 32-bit number, the range of the int that Apply
    // hands to Set.
    default:
      return {-2147483648LL, 2147483647LL};
  }
}

// Draws the log newest first as a table. The filter is a GET form, so the chosen range travels in
// the URL and is marked as selected again when the page is redrawn.
class EventLogPage final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    int range = request.GetInt("time_range", 0);
    // The number comes from the URL and indexes kRanges below, so anything outside 0 to 3 becomes
    // the first range.
    if (range < 0 || range >= kRangeCount) range = 0;
    SetStyle("tr td { padding: 5px !important; }");
    Container("root", "fluid");
    // This call opens the bar with the filter form, and the later call with nulls closes it. The
    // select and the button must be printed between the two.
    Navbar("Event log", nullptr, "name=\"filter\" action=\"eventlog\" method=\"GET\"");
    Printf("<label class=\"control-label\">Time range:</label>\r\n");
    Printf("<select class=\"form-control\" id=\"time_range\" name=\"time_range\" "
           "onchange=\"this.form.submit()\">\r\n");
    for (int i = 0; i < kRangeCount; ++i)
      Printf("<option %s value=\"%d\">%s</option>\r\n", i == range ? "selected" : "", i,
             kRanges[i].name);
    Printf("</select>\r\n");
    Printf("<button type=\"button\" class=\"btn btn-default\" "
           "onclick=\"location.href='setup_eventlog'\">Settings</button>\r\n");
    Navbar(nullptr, nullptr, nullptr);
    Printf("<div class=\"row\">\r\n<div class=\"col-md-12\">\r\n");
    Printf("<div class=\"panel panel-default\">\r\n<div class=\"panel-heading\" "
           "id=\"table_caption\">Events since </div>\r\n");
    Printf("<table class=\"table table-striped\">\r\n<thead><tr><th style=\"width: 150px\">Date"
           "</th><th style=\"width: 100px\">Duration</th><th style=\"width: 70px\">Code</th>"
           "<th>Description</th><th>Notes</th><th style=\"width: 90px\">Position</th></tr>"
           "</thead><tbody>\r\n");
    const std::vector<OperatorEventRecord> log = ReadEvents();
    // Events are measured back from the present moment: at second 1000000000 the one-week range
    // gives 999395200.
    const std::int64_t limit = NowSeconds() - kRanges[range].seconds;
    int rows = 0;
    // Testing before decrementing lets the unsigned index run down to 0 without wrapping: three
    // events are visited as 2, 1, 0, and an empty log skips the loop.
    for (std::size_t n = log.size(); n-- > 0;) {
      const OperatorEventRecord& e = log[n];
      Printf("<tr><td class='text-center'>%s</td>\r\n",
             TimeText(kTimeDate | kTimeShortClock, e.time).c_str());
      Printf("<td class='text-right'>%s</td>\r\n",
             e.duration != 0 ? TimeText(kTimeDuration, e.duration, true).c_str() : "");
      Printf("<td class='text-center'>%02d</td>\r\n", e.code);
      Printf("<td>%s</td>\r\n", HtmlEscape(e.description).c_str());
      Printf("<td>%s</td>\r\n", HtmlEscape(e.notes).c_str());
      // A zero distance still gets an empty cell, so that the row keeps its six columns.
      if (e.metres != 0)
        Printf("<td class='text-right'>%.2f m</td>\r\n", static_cast<double>(e.metres));
      else
        Printf("<td></td>\r\n");
      Printf("</tr>\r\n");
      ++rows;
      // The test follows the printing, so the first event older than the limit is still shown and
      // counted before the loop ends. Stopping here relies on the log being in time order.
      if (e.time < limit) break;
    }
    Printf("</tbody></table>\r\n</div>\r\n</div>\r\n</div>\r\n");
    // The number of rows is known only after the table is printed, so a script fills in the
    // caption that was left unfinished above it.
    Printf("<script>\r\n$('#table_caption').text('Showing %d events since %s');\r\n</script>\r\n",
           rows, TimeText(kTimeDate | kTimeShortClock, limit).c_str());
    Container(nullptr, nullptr);
    Finish();
    return kAnswered;
  }
};

// Serves both the form and its submission, told apart by "apply" in the URL. A submission is
// stored first and the page is then drawn from the stored values, so the operator sees what was
// really kept.
class EventLogSettings final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    // Without the application the list is null: the page still appears, with empty entries, and
    // Apply stores only the parameters.
    PlxEventList* list = App() != nullptr ? App()->EventList() : nullptr;
    // The values of the post that were not stored, each with the range its field holds.
    std::vector<std::string> refused;
    if (request.url.find("apply") != std::string::npos) {
      // Checked before Apply, so a request from a foreign origin changes nothing.
      if (IsForeignOrigin(request)) return kForbidden;
      Apply(request, list, refused);
    }
    SetStyle("tr td { padding: 5px !important; }");
    Container("root", "fluid");
    Navbar("Event log settings", nullptr, nullptr);
    Navbar(nullptr, nullptr, nullptr);
    for (const std::string& text : refused)
      Printf("<div class=\"alert alert-danger\">%s</div>\r\n", HtmlEscape(text).c_str());
    Printf("<form name=\"setup_eventlog_apply\" action=\"setup_eventlog_apply\" "
           "method=\"POST\">\r\n");
    Printf("<div class=\"row\">\r\n<div class=\"col-md-6\">\r\n");
    Panel("Options", nullptr);
    Printf("<table style=\"width: 98%%\">\r\n");
    static constexpr const char* kLabels[] = {"Enable Idle Time Event Log",
                                              "Compute power off time",
                                              "Create #IDLE# print job entry during pause time"};
    // The 3 is the size of both kSwitches and kLabels; a new switch needs an entry in each and a
    // higher bound here.
    for (int i = 0; i < 3; ++i)
      Printf("<tr><td><input type=\"checkbox\" name='%s' %s> %s</td></tr>\r\n", kSwitches[i],
             ParmOn(kSwitches[i]) ? "checked" : "", kLabels[i]);
    Printf("<tr><td>Return to Local Mode after <input type=\"text\" size=\"2\" maxlength=\"2\" "
           "name='%s' value=\"%d\"> minutes (0=never)</td></tr>\r\n",
           kNumbers[0], ParmInt(kNumbers[0]));
    Printf("<tr><td>Ignore pause time less than <input type=\"text\" size=\"2\" maxlength=\"2\" "
           "name='%s' value=\"%d\"> seconds</td></tr>\r\n",
           kNumbers[1], ParmInt(kNumbers[1]));
    Printf("</table>\r\n");
    Panel(nullptr, nullptr);
    Printf("<button type=\"submit\" class=\"btn btn-primary\">Apply</button>\r\n");
    Printf("</div>\r\n<div class=\"col-md-6\">\r\n");
    Printf("<div class=\"panel panel-default\">\r\n<div class=\"panel-heading\"><table "
           "style=\"width: 100%%\"><thead><tr><th style=\"width: 60px\">Code</th><th>Description"
           "</th><th style=\"width: 60px\">Notes</th></tr></thead></table></div>\r\n");
    Printf("<table class=\"table\">\r\n");
    for (int i = 0; i < PlxEventList::kEntries; ++i) {
      const int code = list != nullptr ? list->Id(i) : 0;
      char code_text[8] = "";
      // An entry with code 0 shows an empty field instead of 00; code 7 shows as 07.
      if (code != 0) std::snprintf(code_text, sizeof code_text, "%02d", code);
      const std::string name = list != nullptr ? list->Name(i) : std::string();
      const bool notes = list != nullptr && list->NotesRequired(i);
      // The entry's index is part of all three field names, and Apply rebuilds the same names to
      // bring code, description and check mark together again.
      Printf("<tr><td style=\"width: 60px\"><input type=\"text\" size=\"2\" maxlength=\"3\" "
             "name=\"CODE_%d\" value=\"%s\"></td>\r\n",
             i, code_text);
      Printf("<td><div class=\"input-group\"><input type=\"text\" class=\"form-control\" "
             "maxlength=\"40\" name=\"DESCRIPTION_%d\" value=\"%s\"><span "
             "class=\"input-group-addon\"><input type=\"checkbox\" name=\"REMARKS_REQUIRED_%d\" "
             "%s></span></div></td></tr>\r\n",
             i, HtmlEscape(name).c_str(), i, notes ? "checked" : "");
    }
    Printf("</table>\r\n</div>\r\n</div>\r\n</div>\r\n</form>\r\n");
    Container(nullptr, nullptr);
    Finish();
    return kAnswered;
  }

  // Stores the parameters first and then the event kinds. A refused number is logged and added to
  // refused for the page, but does not stop the rest of the form from being stored.
  void Apply(HttpRequest& request, PlxEventList* list, std::vector<std::string>& refused) {
    for (const char* name : kSwitches)
      if (QELparm* parm = QELparm::FindExisting(name))
        parm->SetText(request.GetText(name, "off"), true);
    for (const char* name : kNumbers) {
      QELparm* parm = QELparm::FindExisting(name);
      if (parm == nullptr) continue;
      // A field missing from the post falls back to the present value, so it is written back
      // unchanged.
      const long long value = request.GetInt(name, static_cast<int>(parm->Value()));
      const FieldRange range = RangeOf(parm->Type());
      if (value < range.low || value > range.high) {
        char text[160];
        std::snprintf(text, sizeof text, "%s: %lld is not %lld to %lld, not stored", name, value,
                      range.low, range.high);
        LogPrint(GetLog(), 0, "HTTP: %s", text);
        refused.emplace_back(text);
        continue;
      }
      parm->Set(static_cast<int>(value), true);
    }
    if (list == nullptr) return;
    for (int i = 0; i < PlxEventList::kEntries; ++i) {
      char name[40];
      std::snprintf(name, sizeof name, "CODE_%d", i);
      int code = request.GetInt(name, 0);
      // The entry takes the code as one byte; without this check the cast below would turn 257
      // into code 1.
      if (code < 0 || code > 255) {
        LogPrint(GetLog(), 0, "HTTP: event code %d of entry %d is not 0 to 255, stored as 0",
                 code, i);
        code = 0;
      }
      std::snprintf(name, sizeof name, "DESCRIPTION_%d", i);
      std::string description = request.GetText(name, "");
      if (description.size() > kDescriptionMax) description.resize(kDescriptionMax);
      std::snprintf(name, sizeof name, "REMARKS_REQUIRED_%d", i);
      // A checked box without a value attribute is sent as "on", and an unchecked one is not sent
      // at all.
      const bool notes = std::strcmp(request.GetText(name, ""), "on") == 0;
      list->SetEntry(i, static_cast<std::uint8_t>(code), notes, description);
    }
    // Saved once, after the last entry is set. App() is not null here, since the list was obtained
    // from it and a null list has already returned.
    App()->SaveEventList();
  }
};

// Writes the log newest first, limited by a number of events (last) and by a start time
// (from_time), whichever ends the loop sooner.
class Events final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    const std::vector<OperatorEventRecord> log = ReadEvents();
    const long long n = static_cast<long long>(log.size());
    // Without the parameter the whole log is asked for, capped to what an int default can carry.
    long long last = request.GetInt("last", static_cast<int>(std::min<long long>(n, 0x7fffffff)));
    // Keeps n - 1 - i from going below 0. A negative number needs no clamp, since the loop then
    // does not run and the array stays empty.
    if (last > n) last = n;
    const std::int64_t from = static_cast<std::int64_t>(request.GetReal("from_time", 0));
    SetXjContentType(*this, request);
    BeginArray("Zavevents");
    for (long long i = 0; i < last; ++i) {
      // With 5 events and last = 2 this reads entries 4 and 3.
      const OperatorEventRecord& e = log[static_cast<std::size_t>(n - 1 - i)];
      // Ends at the first older event, which is not written; like the page, this relies on the log
      // being in time order.
      if (e.time < from) break;
      BeginObject("Event");
      WriteInt("Time", e.time);
      WriteInt("Code", e.code);
      if (e.duration != 0) WriteInt("Duration", e.duration);
      if (e.metres != 0) WriteReal("Meters", e.metres);
      if (!e.description.empty()) WriteText("Description", e.description.c_str());
      if (!e.notes.empty()) WriteText("Notes", e.notes.c_str());
      EndElement();
    }
    EndElement();
    Finish();
    return kAnswered;
  }
};

}  // namespace

// The resource is created on the first call and the same object is returned from then on, so the
// classes above keep a request's working data in locals.
QELhttpresource& EventLogPageResource() {
  static EventLogPage resource;
  return resource;
}
QELhttpresource& EventLogSettingsResource() {
  static EventLogSettings resource;
  return resource;
}
QELhttpresource& EventsResource() {
  static Events resource;
  return resource;
}

}  // namespace web
