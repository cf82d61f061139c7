/*
 * Turns parameters, ink channels, job records and events into plain values and text for the web
 * answers. Parameters are looked up by name on each call, and application data is fetched through
 * App(), which may still be null. Without it the event and saved-job lists come back empty, while
 * Channels() falls back to the parameters.
 */
#include "web/web_common.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/core/plx_app_core.h"
#include "frameworklib/http/http_request.h"
#include "frameworklib/http_text.h"
#include "frameworklib/parm.h"
#include "frameworklib/utils.h"
#include "platform/clock.h"
#include "print/job_engine.h"
#include "print/waveform.h"

namespace web {

void SetXjContentType(QELhttpresource& resource, const HttpRequest& request) {
  // The search covers the whole URL, including a query, so a JSON request must not carry "xml"
  // anywhere in it.
  resource.SetContentType(
      request.url.find("xml") != std::string::npos ? "application/xml" : "application/json",
      nullptr);
}

const char* ColourName(int index) {
  return index >= 0 && index < print::kInkColours ? print::InkColourName(index)
                                                  : print::InkColourName(0);
}

const char* ColourHtml(int index) { return print::InkColourHtml(index); }

const char* JobStatusName(int status) {
  static constexpr const char* kNames[] = {"in progress...",          "completed",
                                           "terminated from RIP",     "terminated from printer",
                                           "error",                   "incomplete log!"};
  return status >= 0 && status < static_cast<int>(std::size(kNames)) ? kNames[status] : "";
}

std::string JobErrorCodes(const PrintedJobRecord& record, char separator) {
  char text[48];
  std::snprintf(text, sizeof text, "%d%c%d%c%d", static_cast<int>(record.error_code()), separator,
                static_cast<int>(record.error_sub_code()), separator,
                static_cast<int>(record.error_value()));
  return text;
}

const char* DirectionName(int direction) {
  static constexpr const char* kNames[] = {"Uni", "Bidi", "SmartBidi"};
  return direction >= 0 && direction < 3 ? kNames[direction] : "";
}

int FireDensityPercent(int code) {
  static constexpr int kPercent[] = {100, 75, 50, 25};
  return code >= 0 && code < 4 ? kPercent[code] : 0;
}

double ParmReal(const char* name) {
  const QELparm* parm = QELparm::FindExisting(name);
  return parm != nullptr ? parm->Value() : 0.0;
}

// The fraction is cut off, not rounded: 2.9 gives 2.
int ParmInt(const char* name) { return static_cast<int>(ParmReal(name)); }

std::string ParmText(const char* name) {
  QELparm* parm = QELparm::FindExisting(name);
  return parm != nullptr ? parm->GetText(false) : std::string();
}

bool ParmOn(const char* name) { return ParmReal(name) != 0; }

// A missing parameter reads as 0 and is raised to 1, so loops over the rows run at least once.
int HeadsPerColour() { return std::clamp(ParmInt("HeadsLayout.HeadsPerColor"), 1, 8); }

std::vector<Channel> Channels() {
  const int colours = std::clamp(ParmInt("HeadsLayout.NumberOfColors"), 0, 8);
  std::vector<Channel> out(static_cast<std::size_t>(colours));
  PlxAppCore* app = App();
  // Taken once before the loop, so that the channels all come from the same copy of the ink set.
  const InkSetState set = app != nullptr ? app->InkSet() : InkSetState{};
  for (int c = 0; c < colours; ++c) {
    Channel& ch = out[static_cast<std::size_t>(c)];
    char name[64];
    std::snprintf(name, sizeof name, "InkSet.Color%d.InkPartNumber", c + 1);
    ch.part_number = ParmText(name);
    if (app != nullptr) {
      ch.colour_index = set.colour_indices[static_cast<std::size_t>(c)];
      ch.ink = set.ink_names[static_cast<std::size_t>(c)];
      ch.installed = set.installed[static_cast<std::size_t>(c)] != 0;
    } else {
      std::snprintf(name, sizeof name, "InkSet.Color%d.ColorIndex", c + 1);
      ch.colour_index = ParmInt(name);
      std::snprintf(name, sizeof name, "InkSet.Color%d.InkWaveform", c + 1);
      ch.ink = ParmText(name);
      // Repeats the installed test from parameters while there is no application object. It has to
      // run before the empty name is replaced below.
      ch.installed = ch.colour_index != 0 && !ch.ink.empty() && ch.ink != "Not set";
    }
    // Callers can show the name as it is, and an ink that was never chosen looks the same from
    // either source.
    if (ch.ink.empty()) ch.ink = "Not set";
  }
  return out;
}

std::int64_t NowSeconds() { return platform::Clock().Now().seconds; }

PlxAppCore* App() { return GetAppCore(); }

std::vector<OperatorEventRecord> ReadEvents() {
  PlxAppCore* app = App();
  return app != nullptr ? app->ReadEventLog() : std::vector<OperatorEventRecord>{};
}

std::vector<OperatorEventRecord> JobEvents(const PrintedJobRecord& record,
                                           const std::vector<OperatorEventRecord>& log) {
  std::vector<OperatorEventRecord> out;
  // A job that began on an empty log stores "before" as 0xFFFFFFFF: its first event is index 0.
  const std::uint64_t first = static_cast<std::uint32_t>(record.event_before() + 1u);
  // With "event before" 4 and a count of 3 the job owns indexes 5, 6 and 7; a log of 7 entries
  // ends the loop after 5 and 6. The 64-bit sum cannot wrap back to the start of the log for a
  // large stored index.
  for (std::uint64_t j = 0; j < record.event_count(); ++j) {
    if (first + j >= log.size()) break;
    out.push_back(log[static_cast<std::size_t>(first + j)]);
  }
  return out;
}

PrintedJobRecord RunningJobRecord() {
  PrintedJobRecord record;
  record.bytes = print::CopyPrintedRecord();
  return record;
}

std::vector<PrintedJobRecord> JobRange(std::size_t first, std::size_t last, std::size_t* count) {
  PlxAppCore* app = App();
  if (app == nullptr) {
    *count = 0;
    return {};
  }
  return app->PrintedJobs().Range(first, last, count);
}

std::size_t VisitJobs(
    const std::function<void(std::size_t index, const PrintedJobRecord&)>& visit) {
  PlxAppCore* app = App();
  if (app == nullptr) return 0;
  std::size_t count = 0, index = 0;
  // The first callback receives the list's size and the second runs once per record. `visit` gets
  // a reference to the record, so it should copy what it needs before returning.
  app->PrintedJobs().ForEach(
      false, [&](std::size_t n) { count = n; },
      [&](const PrintedJobRecord& r) { visit(index++, r); });
  return count;
}

std::size_t SavedJobs() {
  PlxAppCore* app = App();
  return app != nullptr ? app->PrintedJobs().SavedCount() : 0;
}

std::string TimeText(int flags, std::int64_t seconds, bool utc) {
  // The buffer ends with this call; the returned string holds its own copy of the text.
  char buffer[kFormatTimeBufferSize];
  return FormatTime(buffer, flags, seconds, 0, utc);
}

}  // namespace web
