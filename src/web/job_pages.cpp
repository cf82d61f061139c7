// The printed-job list page with its comma-separated export, and the job details that the
// browser's "jobs.html" and "status.html" ask for.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "app/core/plx_app_core.h"
#include "frameworklib/http/http_request.h"
#include "frameworklib/http_text.h"
#include "frameworklib/utils.h"
#include "print/job_record.h"
#include "print/print_modes.h"
#include "print/print_path.h"
#include "print/receive_ring.h"
#include "print/status_text.h"
#include "web/resources.h"
#include "web/web_common.h"
#include "web/web_host.h"

namespace web {
namespace {

// Serves the printed-job history as an HTML table of 500 rows a page, a comma-separated download
// and a JSON description of one job. The list page turns the request into a time window and a name
// filter, gathers the indices of matching records and copies only the rows of the wanted page; its
// export walks the same list in small chunks. The details page takes a record by its index, or the
// running job when no id is given, and adds its inks and events. The index in the job list links
// the two pages, so table links and the id parameter must keep the same numbering.
constexpr int kPageRows = 500;
// The time range choice runs from 0 to kMonths, so the table of choices holds kMonths + 1 = 32
// entries.
constexpr int kMonths = 31;

// One choice of the time range list. `from` and `to` are seconds since the epoch, the starts of
// this month and of the next. Entry 0 leaves both at 0, so callers must recognise "All" by its
// index and not by its bounds.
struct Month {
  std::string name;
  std::int64_t from = 0;
  std::int64_t to = 0;
};

// Entry 0 "All", then the current month and the 30 before it, newest first, in local time.
std::vector<Month> MonthTable(std::int64_t now) {
  std::vector<Month> months(kMonths + 1);
  months[0].name = "All";
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm local{};
  // localtime_r fills the caller's own struct, whereas localtime would return a buffer shared by
  // all threads.
  localtime_r(&t, &local);
  int year = local.tm_year, month = local.tm_mon;
  for (int i = 1; i <= kMonths; ++i) {
    std::tm first{};
    first.tm_year = year;
    first.tm_mon = month;
    first.tm_mday = 1;
    first.tm_isdst = 0;
    // Copied before mktime runs, because mktime normalises its argument in place. A month of 12 is
    // valid here: for December, mktime carries it into January of the next year.
    std::tm next = first;
    next.tm_mon = month + 1;
    char name[32];
    std::strftime(name, sizeof name, "%B %y", &first);
    months[static_cast<std::size_t>(i)] = {name, std::mktime(&first), std::mktime(&next)};
    // Steps back one month. After January 2025 (month 0, year 125) comes month 11 of year 124,
    // December 2024.
    if (--month < 0) {
      month = 11;
      --year;
    }
  }
  return months;
}

// Upper-cases byte by byte. The cast to unsigned char matters because toupper is undefined for
// negative values, which bytes above 127 give where char is signed.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "%H:%M:%S" of end - start in universal time, or empty.
std::string Duration(const PrintedJobRecord& r) {
  // An end time of 0 means none was recorded; an end not after the start, as when the clock was
  // set back, gives no duration either.
  if (r.end_time() == 0 || r.end_time() <= r.start_time()) return {};
  return TimeText(kTimeClock, r.end_time() - r.start_time(), true);
}

// A name for a comma-separated file: quotes doubled, and a leading "=", "+", "-" or "@" made
// plain text so that a spreadsheet does not take it for a formula.
std::string CsvName(const std::string& name) {
  std::string out;
  // The empty test comes first because front() may not be called on an empty string. The
  // surrounding quotes are left to the caller: =A"1 becomes '=A""1 here.
  if (!name.empty() && std::strchr("=+-@", name.front()) != nullptr) out += '\'';
  for (const char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out;
}

// A printed job's status for the list and its export: "error #" and the codes, or the name.
std::string StatusText(const PrintedJobRecord& r, char separator) {
  // The separator depends on where the text goes: the HTML list passes a comma, the export a
  // slash, because its status column is not quoted and a comma would split it.
  if (r.status() == 4) return "error #" + JobErrorCodes(r, separator);
  return JobStatusName(r.status());
}

// Whether the record's name holds `upper` (upper case) in any case; read in place, as Upper does.
bool NameContains(const PrintedJobRecord& r, const std::string& upper) {
  // An empty filter matches every record, so an unfiltered list skips the scan of the name.
  if (upper.empty()) return true;
  constexpr std::size_t kNameField = 128;
  const char* name = reinterpret_cast<const char*>(r.bytes.data());
  // The name occupies the first 128 bytes of the record and may fill them without a terminator, so
  // the search for the zero is bounded and the full field length is the fallback.
  const void* nul = std::memchr(name, '\0', kNameField);
  const std::size_t size =
      nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - name) : kNameField;
  // The sum on the left keeps the test free of unsigned underflow: a filter longer than the name
  // simply ends the loop at once. For the filter "AB" and the name "cab", position 0 fails and
  // position 1 matches.
  for (std::size_t at = 0; at + upper.size() <= size; ++at) {
    std::size_t j = 0;
    while (j < upper.size() &&
           static_cast<char>(std::toupper(static_cast<unsigned char>(name[at + j]))) == upper[j])
      ++j;
    if (j == upper.size()) return true;
  }
  return false;
}

// The records of hits[end - rows] .. hits[end - 1] (from the first hit), newest first, with their
// indices; consecutive indices are copied as one range.
std::vector<std::pair<std::size_t, PrintedJobRecord>> Copies(const std::vector<std::uint32_t>& hits,
                                                             std::size_t end, std::size_t rows) {
  // Clamped at 0 so that a short last page does not wrap around. With 1200 hits and end 700, a
  // page of 500 covers hits[200] to hits[699].
  const std::size_t begin = end > rows ? end - rows : 0;
  std::vector<std::pair<std::size_t, PrintedJobRecord>> out;
  out.reserve(end - begin);
  for (std::size_t i = end; i > begin;) {
    // hits[run .. i - 1] are consecutive indices.
    std::size_t run = i - 1;
    while (run > begin && hits[run - 1] + 1 == hits[run]) --run;
    std::size_t count = 0;
    // JobRange takes a half-open range, hence the + 1. For hits 3, 4, 5, 9 the first pass fetches
    // 9 to 10 and the second 3 to 6, giving the order 9, 5, 4, 3. The inner loop runs over
    // copy.size(), so a shorter answer than asked for is never overrun.
    const std::vector<PrintedJobRecord> copy = JobRange(hits[run], hits[i - 1] + 1u, &count);
    for (std::size_t k = copy.size(); k-- > 0;) out.emplace_back(hits[run] + k, copy[k]);
    i = run;
  }
  return out;
}

// Answers both the list and its export, told apart by the URL. Everything a request needs is held
// in locals of Handle and passed on to Row or Export; the class adds no fields.
class JobListPage final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    int range = request.GetInt("time_range", 1);
    // The range indexes the month table below, so a value outside it falls back to 1, the current
    // month, which is also the default.
    if (range < 0 || range > kMonths) range = 1;
    const std::string filter = request.GetText("name_string", "");
    const int page = request.GetInt("current_page", 0);
    const std::vector<Month> months = MonthTable(NowSeconds());
    const Month& window = months[static_cast<std::size_t>(range)];
    // The time test shared by the list and the export. It captures by reference, so it must not
    // outlive this call; Export uses it before returning.
    auto inside = [&](const PrintedJobRecord& r) {
      return range == 0 || (window.from <= r.start_time() && r.start_time() <= window.to);
    };
    if (request.url.find("PrintedJobs") != std::string::npos) return Export(inside);
    // Taken before the list: a record saved meanwhile shows "(not saved)" until the next request.
    const std::size_t saved = SavedJobs();
    const std::string upper_filter = Upper(filter);
    // The matching records' indices, then copies of only those the page shows.
    std::vector<std::uint32_t> hits;
    // The filter is upper-cased once beforehand, as NameContains converts only the record's side.
    // Only indices are kept in this pass, so a long history costs four bytes per match and not a
    // whole record.
    const std::size_t total = VisitJobs([&](std::size_t n, const PrintedJobRecord& r) {
      if (inside(r) && NameContains(r, upper_filter)) hits.push_back(static_cast<std::uint32_t>(n));
    });
    const int match_count = static_cast<int>(hits.size());
    // Pages count from the newest hit, so page 1 skips the last 500 entries of hits. A negative
    // page skips nothing, and one past the end skips everything and yields an empty table.
    const std::size_t skip =
        page > 0 ? std::min(hits.size(), static_cast<std::size_t>(page) * kPageRows) : 0;
    const std::vector<std::pair<std::size_t, PrintedJobRecord>> rows =
        Copies(hits, hits.size() - skip, kPageRows);
    // Rounds up: 1200 matches give (1200 + 499) / 500 = 3 pages. No match gives 0, which the page
    // button raises to 1 when it shows the count.
    const int pages = (match_count + kPageRows - 1) / kPageRows;

    SetStyle("tr td { padding-top:0px !important; padding-bottom:0px !important; padding-left:5px "
             "!important; }\r\ntd.item { max-width: 350px; text-overflow: ellipsis; overflow: "
             "hidden; white-space: nowrap; }");
    SetScript(
        "$(function() {\r\n"
        "  var field = $('#name_filter'), clear = $('#searchclear');\r\n"
        "  clear.toggle(Boolean(field.val()));\r\n"
        "  field.on('input', function() { clear.toggle(Boolean(field.val())); });\r\n"
        "  clear.click(function() { field.val('').focus(); $(this).hide(); });\r\n"
        "});");
    Container("root", "fluid");
    // The third argument gives the bar its form attributes. The inputs printed before the closing
    // Navbar call belong to that form, which is how the onchange of the time range submits both
    // the name and the range.
    Navbar("Printed job list", nullptr, "name=\"filter\" action=\"pjlist\" method=\"GET\"");
    Printf("<div class=\"form-group\"><label class=\"control-label\">Name:</label>\r\n");
    // The filter came from the request and goes back into an attribute value, so it must be
    // escaped, or a quote in it would end the attribute.
    Printf("<div class=\"btn-group\"><input type=\"search\" class=\"form-control\" "
           "id=\"name_filter\" name=\"name_string\" value=\"%s\">\r\n",
           HtmlEscape(filter).c_str());
    Printf("<span id=\"searchclear\" class=\"glyphicon glyphicon-remove-circle\"></span></div>\r\n");
    Printf("<label class=\"control-label\">Time range:</label>\r\n");
    Printf("<select class=\"form-control\" id=\"time_range\" name=\"time_range\" "
           "onchange=\"this.form.submit()\">\r\n");
    for (int i = 0; i <= kMonths; ++i)
      Printf("<option %s value=\"%d\">%s</option>\r\n", i == range ? "selected" : "", i,
             HtmlEscape(months[static_cast<std::size_t>(i)].name).c_str());
    Printf("</select></div>\r\n");
    Printf("<div class=\"form-group pull-right btn-group\">\r\n");
    // Pages are numbered from 0 in the links and from 1 on the button between them. The arrows are
    // disabled at the first and the last page.
    Printf("<button type=\"button\" class=\"btn btn-default\" %s "
           "onclick=\"location.href='pjlist?current_page=%d&time_range=%d'\">"
           "<span class=\"glyphicon glyphicon-arrow-left\"></span></button>\r\n",
           page <= 0 ? "disabled" : "", page - 1, range);
    Printf("<button type=\"button\" class=\"btn btn-default\">Page %d of %d</button>\r\n", page + 1,
           std::max(pages, 1));
    Printf("<button type=\"button\" class=\"btn btn-default\" %s "
           "onclick=\"location.href='pjlist?current_page=%d&time_range=%d'\">"
           "<span class=\"glyphicon glyphicon-arrow-right\"></span></button>\r\n",
           page < pages - 1 ? "" : "disabled", page + 1, range);
    // The address must contain "PrintedJobs", which is what Handle looks for to choose the export;
    // the month name in it only makes a readable file name.
    Printf("<button type=\"button\" class=\"btn btn-default\" "
           "onclick=\"location.href='PrintedJobs-%s.csv?time_range=%d'\">Export</button>\r\n",
           UrlEncode(window.name).c_str(), range);
    Printf("</div>\r\n");
    Navbar(nullptr, nullptr, nullptr);
    Printf("<div id=\"list\" style=\"height: 450px; overflow-y: auto;\">"
           "<div class=\"col-md-12\">\r\n");
    Printf("<div class=\"panel panel-default\"><div class=\"panel-heading\" "
           "id=\"table_caption\"></div>\r\n");
    Printf("<table class=\"table table-striped table-bordered\">\r\n<thead><tr><th>Date</th>"
           "<th>Job name</th><th>Meters</th><th>Duration</th><th>Status</th></tr></thead>"
           "<tbody>\r\n");
    int shown = 0;
    double metres = 0;
    for (const auto& [n, r] : rows) {
      ++shown;
      metres += r.printed_length_mm() / 1000.0;
      // Indices below the saved count are in the file. The count was taken first, so a doubtful
      // record errs towards "(not saved)".
      Row(r, static_cast<int>(n), n < saved);
    }
    Printf("</tbody></table></div></div></div>\r\n");
    // The caption stands above the table but is filled in by script, because the row count and the
    // metres are known only after the loop. The metres cover this page's rows, while the total
    // counts all records in the list.
    Printf("<script>\r\n$('#table_caption').text('Showing %d out of %d jobs for a total of %.1f "
           "meters');\r\n$('#list').height(window.innerHeight - 120);\r\n</script>\r\n",
           shown, static_cast<int>(total), metres);
    Container(nullptr, nullptr);
    Finish();
    return kAnswered;
  }

  // Prints one table row. The index serves as the link's id and, for a job without a name, as its
  // visible label. A record with print mode 0 is an idle entry: it gets no metres, and only its
  // event count as status.
  void Row(const PrintedJobRecord& r, int index, bool saved) {
    Printf("<tr><td>%s</td>", TimeText(kTimeDate | kTimeShortClock, r.start_time()).c_str());
    const std::string name = r.name();
    if (name.empty())
      Printf("<td class=\"item\"><a href=\"jobs.html?id=%d\">Job #%d</a></td>", index, index);
    else
      Printf("<td class=\"item\"><a href=\"jobs.html?id=%d\">%s</a></td>", index,
             HtmlEscape(name).c_str());
    if (r.print_mode() != 0)
      Printf("<td>%.1f</td>", r.printed_length_mm() / 1000.0);
    else
      Printf("<td></td>");
    Printf("<td>%s</td>", Duration(r).c_str());
    std::string status;
    char text[96];
    if (r.print_mode() != 0) {
      status = StatusText(r, ',');
      if (r.event_count() != 0) {
        std::snprintf(text, sizeof text, " (%d events)", r.event_count());
        status += text;
      }
    } else {
      std::snprintf(text, sizeof text, "(%d events)", r.event_count());
      status = text;
    }
    // A job the file does not hold (its write failed, as on a full disk) is lost at a restart.
    if (!saved) status += " (not saved)";
    Printf("<td>%s</td></tr>\r\n", status.c_str());
  }

  // Newest first, a few records copied at a time: the list's lock is held only for each copy.
  template <typename Inside>
  int Export(Inside inside) {
    SetContentType("application/octet-stream", nullptr);
    Append("Date,Name,Meters,Duration,Ink Used,Status\r\n");
    constexpr std::size_t kChunk = 64;
    std::size_t count = 0;
    // The empty range copies nothing and only fetches the number of records. That number is fixed
    // here, so jobs added during the export are not included.
    JobRange(0, 0, &count);
    std::vector<PrintedJobRecord> chunk;
    for (std::size_t end = count; end > 0;) {
      // Walks backwards in half-open pieces: 150 records are read as 86 to 150, 22 to 86 and 0 to
      // 22.
      const std::size_t first = end > kChunk ? end - kChunk : 0;
      std::size_t now = 0;
      chunk = JobRange(first, end, &now);
      // `end` moves on before the rows are written, so a chunk whose records are all outside the
      // window, or an empty one, still brings the loop closer to its end. The row index is counted
      // from `first`.
      end = first;
      for (std::size_t k = chunk.size(); k-- > 0;) {
        const std::size_t n = first + k;
        const PrintedJobRecord& r = chunk[k];
        if (!inside(r)) continue;
        std::string line = TimeText(kTimeDate | kTimeShortClock, r.start_time()) + ",";
        char text[160];
        const std::string name = r.name();
        if (name.empty())
          std::snprintf(text, sizeof text, "Job #%d,", static_cast<int>(n));
        else
          std::snprintf(text, sizeof text, "\"%s\",", CsvName(name).c_str());
        line += text;
        if (r.print_mode() != 0) {
          std::snprintf(text, sizeof text, "%.1f,", r.printed_length_mm() / 1000.0);
          line += text;
        } else {
          // The comma stays although the value is missing, so that the later columns keep their
          // places under the heading.
          line += ",";
        }
        line += Duration(r) + ",";
        double ml = 0;
        // Adds the ink for printing and for cleaning over all the ink rows. The sum is divided by
        // 1000 below, so 1234 ml is exported as 1.234.
        for (int row = 0; row < PrintedJobRecord::kInkRows; ++row)
          ml += static_cast<double>(r.ml_to_print(row)) + r.ml_to_clean(row);
        std::snprintf(text, sizeof text, "%.3lf,", ml / 1000);
        line += text;
        if (r.print_mode() != 0) line += StatusText(r, '/');
        line += "\r\n";
        Append(line);
      }
    }
    return kAnswered;
  }
};

// Describes one job in JSON. An id from 0 up is an index in the job list, and -1, the default,
// means the running job. The leading elements about the machine are written in every case; the
// record's own follow only if it exists and has a start time.
class JobDetailsPage final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    const int id = request.GetInt("id", -1);
    PrintedJobRecord record = RunningJobRecord();
    std::size_t count = 0;
    bool inside = true;
    if (id >= 0) {
      // The id is widened before the 1 is added, since the largest int plus one would overflow. An
      // index past the end returns no record, and the answer then has the leading elements only.
      auto one = JobRange(static_cast<std::size_t>(id), static_cast<std::size_t>(id) + 1, &count);
      if (one.empty()) inside = false;
      else record = one.front();
    } else {
      JobRange(0, 0, &count);
      // Below -1 names no record: the leading elements only.
      if (id < -1) inside = false;
    }
    // Elapsed time is measured up to the job's end if it has finished, and otherwise up to now. It
    // is worked out even for a missing record, but then goes unused.
    const std::int64_t reference =
        record.status() != 0 && record.end_time() != 0 ? record.end_time() : NowSeconds();
    SetContentType("application/json", nullptr);
    BeginObject("Job");
    char status[256] = "";
    print::PrinterStatusText(status, sizeof status);
    WriteText("machine_status", status);
    WriteInt("jobs_count", static_cast<int>(count));
    // An idle entry is a record with print mode 0; a missing record is not reported as one.
    WriteText("idle_entry", inside && record.print_mode() == 0 ? "true" : "false");
    // The button has three states: hidden without power control, otherwise enabled or disabled as
    // the host allows at this moment.
    if (!ParmOn("Devices.Enable.PowerControl"))
      WriteText("power_off", "hidden");
    else
      WriteText("power_off", WebHost().PowerOffAllowed() ? "enabled" : "disabled");
    const bool job = JobState.load() != kJobIdle;
    WriteText("abort_job", job ? "enabled" : "disabled");
    WriteText("pause_job", job ? "enabled" : "disabled");
    if (inside && record.start_time() != 0) WriteRecord(record, reference, request.level);
    EndElement();
    Finish();
    return kAnswered;
  }

  void WriteRecord(const PrintedJobRecord& r, std::int64_t reference, int level) {
    // The job's thread may re-size the job while the page reads it.
    const int total = std::atomic_ref<std::int32_t>(print::Job().p.total_swathes).load();
    // `total` was read once, so the zero test and the division see the same value even if the job
    // is re-sized in between. Progress comes from the live job's counters and not from the record.
    // The product is formed in long long, as an int would overflow above some 21 million swathes;
    // 7 of 9 gives 77.
    if (r.status() == 0 && total != 0) {
      WriteInt("job_progress",
               static_cast<int>(static_cast<long long>(print::Job().printed_swathes.load()) * 100 /
                                total));
      if (level >= 4) WriteInt("buffer_value", static_cast<int>(print::GetReceiveBufferFill()));
    } else {
      WriteInt("job_progress", 0);
    }
    WriteText("job_name", r.name().c_str());
    if (const std::string order = r.order_number(); !order.empty())
      WriteText("order_number", order.c_str());
    if (const std::string user = r.user(); !user.empty()) WriteText("user_name", user.c_str());
    WriteText("start_time", TimeText(kTimeDate | kTimeClock, r.start_time()).c_str());
    // Zero or less, as when the clock was set back, leaves out time and speed and keeps the
    // division below from a zero divisor.
    const std::int64_t elapsed = reference - r.start_time();
    if (elapsed > 0) {
      WriteText("elapsed_time", TimeText(kTimeClock, elapsed, true).c_str());
      if (r.printed_length_mm() > 0) {
        // Widened before the multiplication, which would overflow 32 bits from about 597 metres
        // on. For 12500 mm in 1800 s the result is 25000 mm an hour, written as 25.0 m/h.
        const std::int64_t mm_per_hour =
            static_cast<std::int64_t>(r.printed_length_mm()) * 3600 / elapsed;
        WriteValue("average_speed", "%.1f m/h", static_cast<double>(mm_per_hour) / 1000);
        WriteValue("printed_length", "%.1f m", r.printed_length_mm() / 1000.0);
      }
    }
    if (r.status() == 4)
      WriteValue("job_status", "Terminated with error code %s", JobErrorCodes(r, ',').c_str());
    else
      WriteText("job_status", JobStatusName(r.status()));
    WriteValue("print_mode", "%s %s", PrintModeName(r.print_mode()), DirectionName(r.direction()));
    if (r.active_rows() != 0 && HeadsPerColour() > 1) WriteInt("active_heads", r.active_rows());
    WriteText("media_name", r.media().c_str());
    // The record holds tenths of a millimetre relative to a configured offset: 15 with an offset
    // of 1.0 is written as 2.5 mm. The offset is the present setting, not one stored with the job.
    WriteValue("head_gap", "%.1f mm",
               r.head_gap_offset() / 10.0 + ParmReal("Motion.CarriageHeight.OffsetMM"));
    WriteValue("print_width", "%d mm", static_cast<int>(r.width_mm()));
    // A record without fire settings leaves out the whole group, so a reader must treat these
    // elements as optional.
    if (r.fire_settings() != 0) {
      WriteInt("fire_density", FireDensityPercent(r.fire_density_code()));
      WriteInt("fire_count", r.fire_count());
      WriteInt("fire_distance", r.fire_distance());
      WriteInt("fire_pulses", r.fire_pulses());
      WriteInt("shaded_size", r.shaded_size());
    }
    WriteValue("requested_length", "%.1f m", r.requested_length_mm() / 1000.0);
    if (r.print_mode() != 0) {
      WriteInt("fold_detected", r.fold_count());
      if (r.pause_count() != 0)
        WriteValue("pause_counter", "%d (%s)", r.pause_count(),
                   TimeText(kTimeClock, r.pause_time_s(), true).c_str());
    }
    WriteInks(r);
    if (r.event_count() != 0) WriteEvents(r);
  }

  void WriteInks(const PrintedJobRecord& r) {
    // The record's own row count is capped at the number of rows it has room for, so a damaged
    // count cannot lead the loop past the ink fields.
    const int rows = std::min<int>(r.rows_in_use(), PrintedJobRecord::kInkRows);
    int sums[3] = {};
    double print_ml = 0, clean_ml = 0;
    BeginArray("inks");
    for (int row = 0; row < rows; ++row) {
      BeginObject("Ink");
      WriteText("color", ColourName(r.colour_index(row)));
      WriteText("type", r.ink_name(row).c_str());
      WriteText("rgbcolor", ColourHtml(r.colour_index(row)));
      // The order must match the second index of cleanings() and of `sums`, whose entries 0, 1 and
      // 2 are written below as soft, normal and strong.
      static constexpr const char* kCleanings[] = {"clean_soft", "clean_normal", "clean_strong"};
      for (int k = 0; k < 3; ++k) {
        WriteInt(kCleanings[k], r.cleanings(row, k));
        sums[k] += r.cleanings(row, k);
      }
      WriteReal("ink_toprint", r.ml_to_print(row));
      WriteReal("ink_toclean", r.ml_to_clean(row));
      WriteReal("ink_total", static_cast<double>(r.ml_to_print(row)) + r.ml_to_clean(row));
      print_ml += r.ml_to_print(row);
      clean_ml += r.ml_to_clean(row);
      EndElement();
    }
    // Closes the array opened before the loop; the sums after it belong to the job and not to an
    // ink.
    EndElement();
    WriteInt("sum_clean_soft", sums[0]);
    WriteInt("sum_clean_normal", sums[1]);
    WriteInt("sum_clean_strong", sums[2]);
    WriteReal("sum_ink_toprint", print_ml);
    WriteReal("sum_ink_toclean", clean_ml);
    WriteReal("sum_ink_total", print_ml + clean_ml);
  }

  void WriteEvents(const PrintedJobRecord& r) {
    BeginArray("events");
    for (const OperatorEventRecord& e : JobEvents(r, ReadEvents())) {
      BeginObject("event");
      WriteText("time", TimeText(kTimeDate | kTimeShortClock, e.time).c_str());
      // The temporary string lives until the end of the whole call, so its c_str() may be passed
      // on directly. A duration of 0 is written as empty text, as is a position of 0, so each
      // event has the same elements.
      WriteText("duration", e.duration != 0 ? TimeText(kTimeDuration, e.duration, true).c_str() : "");
      WriteValue("code", "%02d", e.code);
      if (e.metres != 0)
        WriteValue("position", "%.2fm", static_cast<double>(e.metres));
      else
        WriteText("position", "");
      WriteText("description", e.description.c_str());
      WriteText("notes", e.notes.c_str());
      EndElement();
    }
    EndElement();
  }
};

}  // namespace

// The page object is built on the first call and then shared by later ones; it lives until the
// program ends, so the reference stays valid.
QELhttpresource& JobListPageResource() {
  static JobListPage resource;
  return resource;
}
QELhttpresource& JobDetailsPageResource() {
  static JobDetailsPage resource;
  return resource;
}

}  // namespace web
