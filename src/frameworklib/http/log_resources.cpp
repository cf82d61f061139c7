// The process log in the browser: the activity page, its live feed, the zipped log folder and
// the list of registered errors.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frameworklib/automation/qelauto.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/automation/zavpid.h"
#include "frameworklib/http/http_request.h"
#include "frameworklib/http/panel_link.h"
#include "frameworklib/http/qelhttp.h"
#include "frameworklib/http/resource_set.h"
#include "frameworklib/languages.h"
#include "frameworklib/log.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/utils.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {

// Caps one feed reply at the newest entries. A client asking from index 0 when 5000 entries exist
// gets 2952 to 4999.
constexpr int kFeedMax = 2048;

// A name that can only be a plain file directly inside "Logs".
bool IsLogFileName(std::string_view name) {
  // The two dot names are refused here because they contain none of the characters the loop below
  // rejects.
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Refusing both separators and the colon keeps the name from reaching another directory or
    // drive. The cast matters where char is signed: a byte such as 0xE9 would be negative there
    // and count as a control character.
    if (c == '/' || c == '\\' || c == ':' || u < 0x20) return false;
  }
  // The name is joined to a path only after the character checks have passed. A directory inside
  // "Logs" is refused as well.
  const std::string path = "Logs/" + std::string(name);
  return platform::FileExists(path) && !platform::DirectoryExists(path);
}

// Brackets are stripped from the raw text first and the result is escaped last, so what comes back
// can go straight into a table cell.
std::string Stripped(std::string_view text) { return HtmlEscape(StripKeyBrackets(text)); }

// Serves the activity page. Handle writes the toolbar, then fills the table according to the mode:
// WriteErrors and WriteHistory list index files and link to the stored mode, where WriteStored
// shows one log file. The live mode writes no rows here; the script gets the mode through
// initPage.
class LogActivity final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    std::string name, extensions;
    // Without an app both strings stay empty, and the download link is still written.
    if (QELapp* app = GetApp()) app->GetBackupName(name, extensions);
    const std::string base = UrlEncode(name);
    std::string mode = request.GetText("mode", "live");
    // An unknown mode falls back to live. From here on the mode is one of four fixed words, which
    // is why it can go unescaped into the initPage call below.
    if (mode != "live" && mode != "errors" && mode != "history" && mode != "stored") mode = "live";
    const char* auth = request.GetText("auth", "");
    // The Login button leads back here with auth=yes. Below level 4 that is answered with a
    // challenge before any output is written; from level 4 on the parameter has no effect and the
    // page is drawn.
    if (request.level < 4 && *auth != '\0') return kChallenge;

    const std::optional<std::string> script = LoadHttpFile(JoinPath("js", "logs.js").c_str());
    // If logs.js can't be loaded, the page is still served, with an empty script.
    SetScript(script ? *script : std::string());
    SetStyle(
        "tr td { margin:0px; padding-right:15px; padding-top:0px; padding-bottom:0px; "
        "white-space:nowrap; }\r\na { color:black; }\r\n");
    Container("root", "fluid");
    Navbar("Activity logs", nullptr, "name='view_mode' action='log.html' method='GET'");
    Printf("<div class='dropdown'>");
    Printf("<label class='control-label'>View:</label>\r\n");
    Printf("<select class='form-control' id='mode' name='mode' onChange='document.view_mode.submit()'>\r\n");
    Printf("<option %s value='live'>Debug log</option>\r\n", mode == "live" ? "selected" : "");
    Printf("<option %s value='errors'>Error log</option>\r\n", mode == "errors" ? "selected" : "");
    Printf("<option %s value='history'>Log history</option>\r\n", mode == "history" ? "selected" : "");
    const std::string file = request.GetText("file", "");
    // The select offers this entry only while a stored log is open, so that it can show the file's
    // name. The other modes have no file to name.
    if (mode == "stored")
      Printf("<option selected value='stored'>%s</option>\r\n",
             HtmlEscape(file.empty() ? "Stored.log" : file).c_str());
    Printf("</select>\r\n");
    // The encoded name is passed as an argument, so its percent signs are not taken for format
    // specifiers.
    Printf("<input type='button' class='form-control btn-default' value='Download Logs' "
           "onclick=\"window.location.href='Logs-%s-%s.zip';\">\r\n",
           base.c_str(),
           FormatTime(nullptr, kTimeCompactDate, platform::Clock().Now().seconds, 0, false));
    if (request.level < 4)
      Printf("<input type='button' class='form-control btn-default' value='Login' "
             "onclick=\"window.location.href='log.html?auth=yes';\">\r\n");
    else
      WriteDebugMenu(request.level);
    Printf(" </div>");
    Printf("</form></div></div>\r\n");
    Printf("<table id='log_table' style='width: 100%%;'><tbody id='log_tbody' style='display: "
           "block; height: 250px; overflow-y: scroll'>\r\n");
    if (mode == "errors") WriteErrors();
    if (mode == "history") WriteHistory();
    // The name comes from the request, so it must pass IsLogFileName before WriteStored opens it.
    // A missing line becomes -1, which matches no row because rows count from 0.
    if (mode == "stored" && IsLogFileName(file)) WriteStored(file, request.GetInt("line", -1));
    Printf("</tbody></table>\r\n");
    Container(nullptr, nullptr);
    Printf("<script>\r\n");
    Printf("$(document).ready(initPage('%s'));", mode.c_str());
    Printf("</script>\r\n");
    Finish();
    return kAnswered;
  }

  // Called from level 4 upwards. Each entry opens a monitor in its own window, with the size
  // worked out here; the remote panel needs level 5.
  void WriteDebugMenu(int level) {
    // Names placed inside the window.open calls are escaped for JavaScript strings, while the
    // visible link texts further down get HTML escaping.
    const std::string program = JsStringEscape(ProgramName());
    Printf("<button class='btn btn-primary dropdown-toggle' type='button' data-toggle='dropdown'>Debug windows");
    Printf("<span class='caret'></span></button>");
    Printf("<ul class='dropdown-menu'>");
    Printf("<li><a href='#' onclick='window.open(\"auto_monitor\", \"AUTOmon (%s)\", "
           "\"width=260,height=%d,scrollbar=0,location\")'>QELauto monitor</a></li>",
           program.c_str(), 800);
    Printf("<li><a href='#' onclick='window.open(\"phase_monitor\", \"PHASEmon (%s)\", "
           "\"width=320,height=%d,scrollbar=0,location\")'>QELphase monitor</a></li>",
           program.c_str(), 800);
    if (level >= 5) {
      HttpPanelLink* panel = GetHttpPanelLink();
      // The window is 40 pixels larger than the panel each way: a layout of 800 by 480 opens 840
      // by 520. Without a panel link it is 40 by 40.
      Printf("<li><a href='#' onclick='window.open(\"remote\", \"Rpanel (%s)\", "
             "\"width=%d,height=%d,scrollbar=0,location\")'>Remote Panel</a></li>",
             program.c_str(), (panel ? panel->LayoutWidth() : 0) + 40,
             (panel ? panel->LayoutHeight() : 0) + 40);
    }
    Printf("<li class='divider'></li>");
    if (QELauto* automation = QELauto::Instance()) {
      // Stops at the first index without a device. The index becomes the id that the process-data
      // page uses to find the same device again.
      for (int i = 0; QELdrv* dev = automation->GetDevice(i); ++i) {
        int groups = 0, widest = 0;
        // Devices without a point table get no entry. The two counts set the window size below:
        // groups = 2 and widest = 30 give 185 * 2 = 370 wide and 18 * 30 + 20 = 560 high.
        if (dev->GetPointTable(&groups, &widest) == nullptr || widest <= 0) continue;
        Printf("<li><a href='#' onclick='window.open(\"pdo_monitor?id=%d\", \"%s\", "
               "\"width=%d,height=%d,scrollbar=0,location\")'>%s</a></li>",
               i, JsStringEscape(dev->Name()).c_str(), 185 * groups, 18 * widest + 20,
               HtmlEscape(dev->Name()).c_str());
      }
    }
    std::vector<ZavPID*> pids;
    // The loops are collected first so that the divider is written only when there is at least
    // one. The position in this walk is the pid_index in the link, and PidName counts in the same
    // order.
    ForEachPid([&](ZavPID& p) { pids.push_back(&p); });
    if (!pids.empty()) {
      Printf("<li class='divider'></li>");
      for (std::size_t i = 0; i < pids.size(); ++i) {
        Printf("<li><a href='#' onclick='window.open(\"pid_monitor?pid_index=%zu\", \"%s\", "
               "\"width=%d,height=%d,scrollbar=0,location\")'>%s</a></li>",
               i, JsStringEscape(pids[i]->Name()).c_str(), 185, 300,
               HtmlEscape(pids[i]->Name()).c_str());
      }
    }
    Printf("</ul>");
  }

  // Lists the error index from its last line to its first. Lines that lack one of the expected
  // separators are skipped.
  void WriteErrors() {
    TextLines lines;
    lines.Load("Logs/errors.index");
    for (int i = lines.count() - 1; i >= 0; --i) {
      char *file = nullptr, *line = nullptr, *date = nullptr, *time = nullptr, *rest = nullptr;
      std::string text = lines.line(i);
      // file;line;date time category:SetError:message
      const std::size_t s1 = text.find(';');
      // Each search runs only if the one before succeeded. Without that guard npos + 1 would wrap
      // to 0 and the search would start over at the beginning of the line.
      const std::size_t s2 = s1 == std::string::npos ? s1 : text.find(';', s1 + 1);
      if (s2 == std::string::npos) continue;
      const std::size_t b1 = text.find(' ', s2 + 1);
      const std::size_t b2 = b1 == std::string::npos ? b1 : text.find(' ', b1 + 1);
      const std::size_t c1 = b2 == std::string::npos ? b2 : text.find(':', b2 + 1);
      const std::size_t c2 = c1 == std::string::npos ? c1 : text.find(':', c1 + 1);
      if (c2 == std::string::npos) continue;
      text[s1] = text[s2] = text[b1] = text[b2] = '\0';
      file = text.data();
      line = text.data() + s1 + 1;
      date = text.data() + s2 + 1;
      time = text.data() + b1 + 1;
      rest = text.data() + c2 + 1;
      const std::string f = HtmlEscape(file), l = HtmlEscape(line);
      Printf("<tr>\r\n");
      // The line number is used twice: as the parameter that WriteStored highlights, and as the
      // anchor matching the id it gives the message cell.
      Printf("<td><a href='log.html?mode=stored&file=%s&line=%s#l%s'>%s %s &nbsp;<span "
             "class='glyphicon glyphicon-circle-arrow-right'></span></a></td>",
             UrlEncode(file).c_str(), l.c_str(), l.c_str(), Stripped(date).c_str(),
             Stripped(time).c_str());
      Printf("<td>%s</td>", Stripped(rest).c_str());
      Printf("</tr>\r\n");
    }
  }

  // Lists the history index from its last line to its first. A line must have exactly four fields:
  // file name, size in bytes, error count and a closing text.
  void WriteHistory() {
    TextLines lines;
    lines.Load("Logs/history.index");
    for (int i = lines.count() - 1; i >= 0; --i) {
      std::string text = lines.line(i);
      std::string fields[4];
      int n = 0;
      std::size_t start = 0;
      // Runs one step past the last character so that the final field is closed without a trailing
      // semicolon. The count may reach 5, which lets the check below reject lines with too many
      // fields: "a;1;2;d;x" ends with n = 5.
      for (std::size_t p = 0; p <= text.size() && n <= 4; ++p) {
        if (p == text.size() || text[p] == ';') {
          if (n < 4) fields[n] = text.substr(start, p - start);
          ++n;
          start = p + 1;
        }
      }
      if (n != 4) continue;
      const std::string name = HtmlEscape(fields[0]);
      // strtol gives 0 for text that is no number, so an unreadable size is shown like an empty
      // log, without a link.
      const long size = std::strtol(fields[1].c_str(), nullptr, 10);
      const long errors = std::strtol(fields[2].c_str(), nullptr, 10);
      Printf("<tr>\r\n");
      if (size != 0) {
        Printf("<td><a href='log.html?mode=stored&file=%s'>%s</a></td>\r\n",
               UrlEncode(fields[0]).c_str(), name.c_str());
        // The division rounds down: 2048 bytes show as 2 KB, 1023 bytes as 0 KB.
        Printf("<td class='text-right'>%ld KB</td>\r\n", size / 1024);
        if (errors != 0)
          Printf("<td style='color:red;'>%ld error%s</td>\r\n", errors, errors == 1 ? "" : "s");
        else
          Printf("<td>No errors</td>\r\n");
        Printf("<td>%s</td>\r\n", Stripped(fields[3]).c_str());
      } else {
        Printf("<td style='color:lightgray;'colspan=4>%s Empty log</td>", name.c_str());
      }
      Printf("</tr>\r\n");
    }
  }

  // Shows one log file as rows of date and time, category and message. The caller must have
  // checked the name, since it is joined to the path as it stands.
  void WriteStored(const std::string& file, int highlight) {
    TextLines lines;
    lines.Load(("Logs/" + file).c_str());
    int n = 0;
    for (int i = 0; i < lines.count(); ++i) {
      std::string text = lines.line(i);
      // The cut comes before the parsing, so a line whose category colon lies beyond the first 199
      // characters is skipped below.
      if (text.size() > 199) text.resize(199);
      const std::size_t b1 = text.find(' ');
      const std::size_t b2 = b1 == std::string::npos ? b1 : text.find(' ', b1 + 1);
      // Searched only after the second space, because the time may hold colons of its own. In "D T
      // Main:ok" the spaces are at 1 and 3 and the colon at 8, which gives the category "Main".
      const std::size_t colon = b2 == std::string::npos ? b2 : text.find(':', b2 + 1);
      if (colon == std::string::npos) continue;
      const std::string date = text.substr(0, b1), time = text.substr(b1 + 1, b2 - b1 - 1);
      const std::string category = text.substr(b2 + 1, colon - b2 - 1);
      const std::string message = text.substr(colon + 1);
      const char* style = n == highlight ? "style='background-color:yellow;'" : "";
      const char* message_style = style;
      // Only the message cell turns red. The highlighted row is left out, so that an error opened
      // from the error list stays yellow.
      if (message.find("SetError:") != std::string::npos && n != highlight)
        message_style = "style='color:red;'";
      else if (category == "A.Loop")
        message_style = "style='color:brown;'";
      Printf("<tr>\r\n");
      Printf("<td %s>%s %s</td>", style, Stripped(date).c_str(), Stripped(time).c_str());
      Printf("<td %s>%s</td>", style, Stripped(category).c_str());
      Printf("<td %s id=l%d>%s</td>\r\n", message_style, n, Stripped(message).c_str());
      Printf("</tr>\r\n");
      // Counts only the rows written. Skipped lines take no number, so the highlight and the cell
      // ids follow the rows shown.
      ++n;
    }
  }
};

class LogDebug final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    QELlog* log = GetLog();
    // Read once, before the loop. Entries logged while the reply is being built are not part of
    // it, and a client that sends this count as its next index gets them then.
    const std::uint64_t count = log->Produced();
    const int index_param = request.GetInt("index", 0);
    // A negative index is taken as 0 before the cast, which would otherwise turn it into a huge
    // number.
    const std::uint64_t index = index_param < 0 ? 0 : static_cast<std::uint64_t>(index_param);
    // Keeps the subtraction below from wrapping. A client whose index is ahead of the log gets a
    // reply without the DebugLog object.
    if (count >= index) {
      // With count = 100 and index = 90 the ten entries 90 to 99 are sent. When more are due than
      // the cap allows, the oldest are dropped, since the loop starts at count - n.
      const std::uint64_t n = std::min<std::uint64_t>(count - index, kFeedMax);
      SetContentType("application/json", nullptr);
      BeginObject("DebugLog");
      WriteValue("count", "#%llu", static_cast<unsigned long long>(count));
      BeginArray("log");
      LogEntry entry;
      for (std::uint64_t i = count - n; i < count; ++i) {
        // ReadEntry copies under the ring's lock; an entry already overwritten is left out.
        if (!log->ReadEntry(i, entry)) continue;
        // strnlen bounds the copy by the size of the buffer, so text that fills it without a
        // terminator is not read past its end.
        const std::string text(entry.text, strnlen(entry.text, sizeof entry.text));
        BeginObject("entry");
        WriteText("time", FormatTime(nullptr, kTimeDate | kTimeClock | kTimeMilliseconds,
                                     entry.seconds, entry.milliseconds, false));
        WriteText("mod", log->CategoryName(entry.category).data());
        WriteText("msg", StripKeyBrackets(text).c_str());
        EndElement();
      }
      EndElement();
      EndElement();
    }
    Finish();
    return kAnswered;
  }
};

// Sends the log folder as one zip, built anew for each request.
class LogDownload final : public QELhttpresource {
  int Handle(HttpRequest&) override {
    int size = 0;
    std::uint8_t* zip = ZipLogs(GetLog(), &size);
    if (zip == nullptr) return kFailure;
    SetContentType("application/octet-stream", nullptr);
    SetBody(zip, static_cast<std::size_t>(size));
    // The buffer from ZipLogs belongs to this method and is released with free. That must stay
    // after SetBody, and the body must not point into the buffer afterwards.
    std::free(zip);
    return kAnswered;
  }
};

class ErrorsList final : public QELhttpresource {
  int Handle(HttpRequest&) override {
    // The app writes its error list into this resource. Without an app the reply is finished with
    // nothing added.
    if (QELapp* app = GetApp()) app->DumpErrors(this);
    Finish();
    return kAnswered;
  }
};

}  // namespace

// The resource is created on the first call and lives until the process ends, so the reference may
// be kept. Initialising a local static is thread-safe in C++, and the accessors below work the
// same way.
QELhttpresource& LogActivityResource() {
  static LogActivity r;
  return r;
}
QELhttpresource& LogDebugResource() {
  static LogDebug r;
  return r;
}
QELhttpresource& LogDownloadResource() {
  static LogDownload r;
  return r;
}
QELhttpresource& ErrorsListResource() {
  static ErrorsList r;
  return r;
}
