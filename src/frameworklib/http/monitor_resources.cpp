// The monitor pages and their JSON data: the automation loop, one PID loop, the phases and the
// process data of one fieldbus device.

#include <cstdlib>
#include <cstring>
#include <string>

#include "frameworklib/automation/bus_link.h"
#include "frameworklib/automation/points.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/automation/zavpid.h"
#include "frameworklib/http/http_request.h"
#include "frameworklib/http/monitor_rows.h"
#include "frameworklib/http/resource_set.h"

namespace {

// Shared by the monitor pages. It loads jQuery, which the script from PollingScript depends on.
constexpr char kMonitorHead[] =
    "<!DOCTYPE HTML>\r\n<html><head>\r\n"
    "<meta http-equiv='content-type' content='text/html;charset=ISO-8859-1'>\r\n"
    "<meta http-equiv='cache-control' content='no-cache'>\r\n"
    "<meta Hhttp-equiv='pragma' content='no-cache'>\r\n"
    "<script src='js/jquery-3.3.1.min.js'></script>\r\n"
    "<link href='css/hud.css' rel='stylesheet'/>\r\n";
// Puts each value into the element whose id it names. text() shows markup in a value literally, so
// these values need no HTML escaping.
constexpr char kPairUpdate[] =
    "    .done(function(data) { for (var i = 0; i < data.pair.length; ++i) $('#' + "
    "data.pair[i].id).text(data.pair[i].val); } );\r\n";
// Same idea for the process data, but html() parses each value as markup, so titles must arrive
// escaped.
constexpr char kBitsUpdate[] =
    "    .done(function(data) { for (var i = 0; i < data.bits.length; ++i) $('#' + "
    "data.bits[i].id).html(data.bits[i].val); } );\r\n";

// The cell is appended, not used as a format, so a percent sign in a device or program name stays
// as it is.
void TitleTable(QELhttpresource& r, const std::string& title_cell) {
  r.Printf("<table width='100%%' style='background-color:#000000; padding:1px;'>\r\n");
  r.Printf("<tr>\r\n");
  r.Append(title_cell);
  r.Printf("</tr>\r\n");
  r.Printf("</table>\r\n");
}

// Closes the page and finishes the reply, so it must be the last call of a page. The update text
// handles the data of each poll, and start launches the first one with the address of the data.
void PollingScript(QELhttpresource& r, const char* update, const std::string& start) {
  r.Printf("</body>");
  r.Printf("<script>\r\n");
  r.Printf("function updatePage(url)\r\n");
  r.Printf("{\r\n");
  r.Printf("    $.ajax(url)\r\n");
  r.Printf("%s", update);
  // The next poll is set when a request is sent, not when its answer arrives. Polling therefore
  // goes on after a failed request, and a slow answer does not delay the next one.
  r.Printf("\tsetTimeout(updatePage, 500, url);\r\n");
  r.Printf("}\r\n");
  r.Append(start);
  r.Printf("</script>\r\n");
  r.Printf("</html>");
  r.Finish();
}

// The format must contain exactly one %s, which receives the escaped text. The result is limited
// to 255 characters; anything longer is cut.
std::string Cell(const char* format, const std::string& text) {
  char cell[256];
  std::snprintf(cell, sizeof cell, format, HtmlEscape(text).c_str());
  return cell;
}

// Writes the markup once; the script then polls AutoMonitorData for the changing values. The PID
// and phase monitors are split into page and data in the same way.
class AutoMonitorPage final : public QELhttpresource {
  int Handle(HttpRequest&) override {
    SetHead(kMonitorHead);
    TitleTable(*this, Cell("<td style='color:white; text-align:center;'>QELauto monitor (%s)</td>\r\n",
                           ProgramName()));
    monitor_web::WriteAutoHtml(*this);
    PollingScript(*this, kPairUpdate, "$(document).ready(updatePage('json/auto_monitor'));");
    return kAnswered;
  }
};

class AutoMonitorData final : public QELhttpresource {
  int Handle(HttpRequest&) override {
    monitor_web::WriteAutoData(*this);
    Finish();
    return kAnswered;
  }
};

// Finds the name by counting in ForEachPid order, the order in which the debug menu numbers its
// links. An index that matches nothing gives an empty name.
std::string PidName(int index) {
  std::string name;
  int i = 0;
  ForEachPid([&](ZavPID& p) {
    if (i++ == index) name = p.Name();
  });
  return name;
}

class PidMonitorPage final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    const int index = request.GetInt("pid_index", 0);
    SetHead(kMonitorHead);
    TitleTable(*this, Cell("<td style='color:white; text-align:center;'>ZavPID monitor (%s)</td>\r\n",
                           PidName(index)));
    monitor_web::WritePidHtml(*this, index);
    // The index is repeated in the polling address so that the data comes from the same loop as
    // the page.
    PollingScript(*this, kPairUpdate,
                  "$(document).ready(updatePage('json/pid_monitor?pid_index=" +
                      std::to_string(index) + "'));");
    return kAnswered;
  }
};

class PidMonitorData final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    monitor_web::WritePidData(*this, request.GetInt("pid_index", 0));
    Finish();
    return kAnswered;
  }
};

class PhaseMonitorPage final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    // Switching a log changes the state of the machine, so it is refused from another site's page.
    // Merely viewing the page is not restricted.
    if (request.Has("toggle_log") && IsForeignOrigin(request)) return kForbidden;
    // Runs on each page load, with -1 when no toggle was asked for. It comes before the table is
    // written, so the page is built after the switch.
    monitor_web::TogglePhaseLog(request.GetInt("toggle_log", -1));
    SetHead(kMonitorHead);
    TitleTable(*this, Cell("<td style='color:white; text-align:center;'>QELphase monitor (%s)</td>\r\n",
                           ProgramName()));
    monitor_web::WritePhaseHtml(*this);
    PollingScript(*this, kPairUpdate, "$(document).ready(updatePage('json/phase_monitor'));");
    return kAnswered;
  }
};

class PhaseMonitorData final : public QELhttpresource {
  int Handle(HttpRequest&) override {
    monitor_web::WritePhaseData(*this);
    Finish();
    return kAnswered;
  }
};

// One cell of the process-data table.
struct PdoCell {
  // Counts from 1 with each title; 0 is left for points ahead of the first title. Group and row
  // together form the element id, such as c2r5, that page and data share.
  int group;
  int row;
  std::string text;  // for the page (HTML)
  std::string json;  // for the data (already a JSON string body)
  bool bit;
  // Position of the field's lowest bit in its PDO value, or -1 for titles and PDO headers, which
  // WriteTable uses to tell them apart.
  int offset;
};

// Walks a device's point table: titles, PDO headers and named fields with their current values.
std::vector<PdoCell> PdoCells(const QELdrv& dev, const ACC_POINT* table) {
  std::vector<PdoCell> cells;
  int group = 0, row = 0, offset = 0;
  std::uint64_t value = 0;
  // The row advances for each table entry, even one that gives no cell, so numbers may have gaps.
  // WriteTable counts the same way; a change here must be made there too.
  for (const ACC_POINT* p = table; p->kind != points::kEnd; ++p, ++row) {
    const int kind = p->kind;
    char text[96];
    if (kind == points::kRow) {
      ++group;
      row = 1;
      const std::string title = p->name != nullptr ? p->name : "";
      cells.push_back({group, 1, HtmlEscape(title), EscapeValue(title), false, -1});
      continue;
    }
    const bool rx = kind >= points::kFirstRxPdo && kind <= points::kLastRxPdo;
    const bool tx = kind >= points::kFirstTxPdo && kind <= points::kLastTxPdo;
    if (rx || tx) {
      // The PDO number is coded in the kind, with a base of 100 for RX and 110 for TX: a TX kind
      // of 112 means number 2.
      const int number = rx ? kind - 100 : kind - 110;
      // This value stays in force for the fields that follow, up to the next header. The offset
      // therefore starts again at 0.
      value = ReadPdoValue(dev, tx, number);
      std::snprintf(text, sizeof text, "%s%d: 0x%016llX", rx ? "RX" : "TX", number,
                    static_cast<unsigned long long>(value));
      cells.push_back({group, row, text, text, false, -1});
      offset = 0;
      continue;
    }
    const int width = std::abs(kind);
    if (width == 0 || width > 64) continue;
    // Shifting a 64-bit value by 64 is undefined, hence the separate case. For a field of width 8
    // at offset 8 in the value 0x1234 the mask is 0xFF and the result 0x12, shown as 18.
    const std::uint64_t mask = width == 64 ? ~0ULL : ((1ULL << width) - 1);
    // Fields starting beyond bit 63 read as 0, because a shift that far would be undefined too.
    const std::uint64_t v = offset < 64 ? (value >> offset) & mask : 0;
    // A field without a name gives no cell but still moves the offset below, so it serves as
    // padding between named fields.
    if (p->name != nullptr) {
      if (width == 1) {
        // A filled circle stands for 1 and an open one for 0. The page gets an HTML entity and the
        // data a JSON escape for the same character.
        cells.push_back({group, row, v ? "&#x2B24" : "&#x25EF", v ? "\\u2B24" : "\\u25EF", true, offset});
      } else {
        long long shown = static_cast<long long>(v);
        // A negative kind marks a signed field. The bits 0xFFFE show as -2 with kind -16 and as
        // 65534 with kind 16.
        if (kind == -32) shown = static_cast<std::int32_t>(v);
        if (kind == -16) shown = static_cast<std::int16_t>(v);
        if (kind == -8) shown = static_cast<std::int8_t>(v);
        std::snprintf(text, sizeof text, "%lld", shown);
        cells.push_back({group, row, text, text, false, offset});
      }
    }
    offset += width;
  }
  return cells;
}

// Finds the device and its point table from the id in the request. The device is null if there is
// none, but it is set even when it has no table, so callers must test the table before drawing.
const ACC_POINT* PointTableOf(const HttpRequest& request, QELdrv** device) {
  *device = nullptr;
  QELauto* automation = QELauto::Instance();
  const int id = request.GetInt("id", 0);
  // The id comes from the request, so its range is checked before it reaches GetDevice.
  if (automation == nullptr || id < 0 || id >= QELauto::kMaxDevices) return nullptr;
  QELdrv* dev = automation->GetDevice(id);
  if (dev == nullptr) return nullptr;
  int rows = 0, width = 0;
  const ACC_POINT* table = dev->GetPointTable(&rows, &width);
  *device = dev;
  return table;
}

// Applies the requested log settings first and draws the page afterwards, so the buttons show the
// state after the click.
class PdoMonitorPage final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    QELdrv* dev = nullptr;
    const ACC_POINT* table = PointTableOf(request, &dev);
    const int id = request.GetInt("id", 0);
    if ((request.Has("log_level") || request.Has("toggle")) && IsForeignOrigin(request))
      return kForbidden;
    const int log_level = request.GetInt("log_level", -1);
    // Levels 0 to 5 are accepted. A missing parameter gives -1 and leaves the level alone.
    if (dev != nullptr && log_level >= 0 && log_level <= 5) dev->SetDebugLevel(log_level);
    const char* toggle = request.GetText("toggle", "");
    AccessorCore* core = dev != nullptr ? dev->accessor_core() : nullptr;
    // Only the first letter counts: "rx" flips the RX log, "tx" the TX log. An absent parameter is
    // an empty string and matches neither.
    if (core != nullptr && toggle[0] == 'r') core->log_rx_pdos = !core->log_rx_pdos.Load();
    if (core != nullptr && toggle[0] == 't') core->log_tx_pdos = !core->log_tx_pdos.Load();
    // Must stay ahead of the lines below, which use dev without a check: only a non-null table
    // guarantees a device. Settings have already been applied by this point.
    if (table == nullptr) {
      Finish();
      return kAnswered;
    }
    const std::string name = HtmlEscape(dev->Name());
    SetHead(kMonitorHead);
    SetTitle("PDOmonitor: " + name + " (" + HtmlEscape(ProgramName()) + ")");
    Printf("<table width='100%%' style='background-color:#000000; padding:1px;'>\r\n");
    Printf("<tr>\r\n");
    Printf("<td id='dev-name' style='color:white;'>%s</td>\r\n", name.c_str());
    Printf("<td width=100%%></td>\r\n");
    const int level = dev->DebugLevel();
    // location.replace adds no entry to the browser history, so Back does not repeat earlier
    // switches. This cell is lit at any level other than 0, and clicking it sets 0.
    Printf("<td class='%s' onclick='location.replace(\"pdo_monitor?id=%d&log_level=0\")'>&nbsp;LOG&nbsp;</td>\r\n",
           level != 0 ? "on" : "off", id);
    for (int l = 1; l <= 5; ++l)
      Printf("<td class='%s' onclick='location.replace(\"pdo_monitor?id=%d&log_level=%d\")'>&nbsp;%d&nbsp;</td>\r\n",
             level == l ? "on" : "off", id, l, l);
    Printf("<td class='%s' onclick='location.replace(\"pdo_monitor?id=%d&toggle=tx\")'>&nbsp;TX&nbsp;</td>\r\n",
           core != nullptr && core->log_tx_pdos.Load() ? "on" : "off", id);
    Printf("<td class='%s' onclick='location.replace(\"pdo_monitor?id=%d&toggle=rx\")'>&nbsp;RX&nbsp;</td>\r\n",
           core != nullptr && core->log_rx_pdos.Load() ? "on" : "off", id);
    Printf("</tr>\r\n");
    Printf("</table>\r\n");
    Printf("<table><tr>\r\n");
    WriteTable(*dev, table);
    // Closes the last group opened by WriteTable, which itself closes a group only when the next
    // one begins.
    Printf("</tbody></table></td>\r\n");
    Printf("</tr></table>");
    PollingScript(*this, kBitsUpdate,
                  "$(document).ready(updatePage('json/pdo_monitor?id=" + std::to_string(id) + "'));");
    return kAnswered;
  }

  // Walks the point table a second time, in step with the cells from PdoCells, because names are
  // in the table and values in the cells.
  void WriteTable(const QELdrv& dev, const ACC_POINT* table) {
    const std::vector<PdoCell> cells = PdoCells(dev, table);
    std::size_t next = 0;
    int group = 0, row = 0;
    for (const ACC_POINT* p = table; p->kind != points::kEnd; ++p, ++row) {
      // Checks whether the next cell belongs to this entry. At a title the counters have not moved
      // yet, so the cell is expected in group + 1, row 1; elsewhere the current group and row must
      // match.
      const bool has_cell = next < cells.size() && cells[next].group == group + (p->kind == points::kRow) &&
                            cells[next].row == (p->kind == points::kRow ? 1 : row);
      if (p->kind == points::kRow) {
        if (group != 0) {
          Printf("</tbody></table></td>\r\n");
          Printf("<td style='background-color: white; padding:0; border: none;' width='1px'></td>\r\n");
        }
        ++group;
        row = 1;
        Printf("<td style='vertical-align:top;'><table width='180px'><tbody>\r\n");
        Printf("<tr><td class='left' colspan=3>%s</td></tr>", has_cell ? cells[next].text.c_str() : "");
        if (has_cell) ++next;
        continue;
      }
      // The entry gave no cell, as with unnamed padding. The next cell stays waiting for its own
      // entry.
      if (!has_cell) continue;
      const PdoCell& c = cells[next++];
      const bool pdo = c.offset < 0;
      if (pdo) {
        Printf("<tr><td id=c%dr%d class='left' colspan=3>%s</td></tr>\r\n", c.group, c.row, c.text.c_str());
      } else if (c.bit) {
        Printf("<tr><td class='item'>%s</td><td class='bit' id=c%dr%d width='15px'>%s</td><td "
               "width='65px'>bit %d</td></tr>\r\n",
               HtmlEscape(p->name).c_str(), c.group, c.row, c.text.c_str(), c.offset);
      } else {
        // The name can't be null here, because PdoCells makes field cells only for named points.
        Printf("<tr><td class='item'>%s</td><td colspan=2 id=c%dr%d width='80px'>%s</td></tr>\r\n",
               HtmlEscape(p->name).c_str(), c.group, c.row, c.text.c_str());
      }
    }
  }
};

class PdoMonitorData final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    QELdrv* dev = nullptr;
    const ACC_POINT* table = PointTableOf(request, &dev);
    SetContentType("application/json", nullptr);
    BeginObject("PDOmonitorData");
    BeginArray("bits");
    // An unknown device or one without a table gives an empty bits array, so the script's loop has
    // nothing to do.
    if (table != nullptr) {
      const std::vector<PdoCell> cells = PdoCells(*dev, table);
      Printf("\r\n");
      // Reads the values afresh on each poll and writes the ids used by WriteTable. The comma is
      // left off the last element because JSON allows none there.
      for (std::size_t i = 0; i < cells.size(); ++i)
        Printf("{ \"id\" : \"c%dr%d\", \"val\" : \"%s\" }%s\r\n", cells[i].group, cells[i].row,
               cells[i].json.c_str(), i + 1 < cells.size() ? "," : "");
    }
    EndElement();
    EndElement();
    return kAnswered;
  }
};

}  // namespace

// One lasting instance for each page and data source, created on its first use.
QELhttpresource& AutoMonitorPageResource() {
  static AutoMonitorPage r;
  return r;
}
QELhttpresource& AutoMonitorDataResource() {
  static AutoMonitorData r;
  return r;
}
QELhttpresource& PidMonitorPageResource() {
  static PidMonitorPage r;
  return r;
}
QELhttpresource& PidMonitorDataResource() {
  static PidMonitorData r;
  return r;
}
QELhttpresource& PhaseMonitorPageResource() {
  static PhaseMonitorPage r;
  return r;
}
QELhttpresource& PhaseMonitorDataResource() {
  static PhaseMonitorData r;
  return r;
}
QELhttpresource& PdoMonitorPageResource() {
  static PdoMonitorPage r;
  return r;
}
QELhttpresource& PdoMonitorDataResource() {
  static PdoMonitorData r;
  return r;
}
