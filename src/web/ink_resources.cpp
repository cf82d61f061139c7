// The print heads installed and removed, and the inks: which ink each colour channel holds and
// how much each ink type has used for printing and cleaning; the ink-usage page also sets the
// part number of a loaded ink.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/core/plx_app_core.h"
#include "frameworklib/http/http_request.h"
#include "frameworklib/http_text.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/utils.h"
#include "print/waveform.h"
#include "web/resources.h"
#include "web/web_common.h"
#include "web/web_host.h"

namespace web {
namespace {

// The longest part number, in bytes, that the ink-usage page accepts.
constexpr std::size_t kPartNumberMax = 15;

// Channel and row count from 0 here; the page and the document add 1 when they show them.
struct InstalledHead {
  int channel, row;
  HeadRecord record;
};
// A removed head no longer has a channel to take its colour and ink from, so both are read out of
// its waveform code.
struct RemovedHead {
  HeadRecord record;
  int colour_index;
  std::string ink;
};
struct HeadLists {
  // The channels the lists were made from: a page indexes them by InstalledHead::channel.
  std::vector<Channel> channels;
  std::vector<InstalledHead> installed;
  std::vector<RemovedHead> removed;
};

// The colour index after the first "#" of a head's waveform code (0 unless it is 0..24) and the
// ink name before it.
void SplitWaveformCode(const std::string& code, int* colour_index, std::string* ink) {
  // For example "ABC#7" gives ink ABC and colour 7, "ABC#30" gives ABC and 0, and "ABC" without
  // the sign is taken whole as the ink, with colour 0.
  const std::size_t hash = code.find('#');
  *ink = code.substr(0, hash);
  *colour_index = 0;
  if (hash == std::string::npos) return;
  const char* digits = code.c_str() + hash + 1;
  char* end = nullptr;
  const long n = std::strtol(digits, &end, 10);
  // When no number follows the sign, strtol leaves end at digits and the colour stays 0. Text
  // after the number is ignored, so "#7b" gives 7.
  if (end != digits && n >= 0 && n < print::kInkColours) *colour_index = static_cast<int>(n);
}

// The heads at the layout positions get the shown-as-installed mark in the shared history; the
// removed heads are the history's records without it.
HeadLists ListHeads() {
  // Works in two passes over one copy of the history: the first finds and marks the heads at the
  // layout positions, the second collects the records left without a mark.
  HeadLists lists;
  lists.channels = Channels();
  PlxAppCore* app = App();
  // Without the application there are no records, but the channels are already filled in.
  if (app == nullptr) return lists;
  std::vector<HeadRecord> records = app->HeadsHistory().Records();
  const int channels = static_cast<int>(lists.channels.size());
  const int rows = HeadsPerColour();
  for (int c = 0; c < channels; ++c) {
    for (int r = 0; r < rows; ++r) {
      const int index = WebHost().HeadRecordAt(c, r);
      // The index refers to the shared history while records is a copy, so it is checked against
      // the copy's size; a negative index is skipped as well.
      if (index < 0 || static_cast<std::size_t>(index) >= records.size()) continue;
      HeadRecord& record = records[static_cast<std::size_t>(index)];
      if (record.id() == 0) continue;
      app->HeadsHistory().MarkMounted(index);
      // The copy is marked along with the shared history, because the second pass reads the copy
      // and would otherwise list this head as removed too.
      record.set_mounted(true);
      lists.installed.push_back({c, r, record});
    }
  }
  for (const HeadRecord& record : records) {
    if (record.mounted()) continue;
    // Colour 0 and the empty ink name are only starting values; SplitWaveformCode sets both.
    RemovedHead removed{record, 0, {}};
    SplitWaveformCode(record.waveform_a(), &removed.colour_index, &removed.ink);
    lists.removed.push_back(std::move(removed));
  }
  return lists;
}

// Shows the two lists side by side. An installed head gets the colour and ink of its present
// channel, a removed one those of its waveform code. Opening the page also marks the mounted heads
// in the shared history, through ListHeads.
class HeadsPage final : public QELhttpresource {
  int Handle(HttpRequest&) override {
    const HeadLists lists = ListHeads();
    SetStyle("tr td { padding: 5px !important; text-align: center; }");
    Container("root", "fluid");
    Navbar("Printheads History", nullptr, nullptr);
    Navbar(nullptr, nullptr, nullptr);
    Printf("<div class=\"row\">\r\n<div class=\"col-md-6\">\r\n");
    Panel("Currently installed heads", nullptr);
    Printf("<table class=\"table table-striped table-bordered\">\r\n<thead><tr><th>Col.</th>"
           "<th>Row</th><th>Serial</th><th>Installed</th><th>Color</th><th>Ink used</th></tr>"
           "</thead><tbody>\r\n");
    for (const InstalledHead& h : lists.installed) {
      // Uses the channels kept with the lists, because h.channel was counted against them; a fresh
      // call of Channels() might return a different number.
      const Channel& ch = lists.channels[static_cast<std::size_t>(h.channel)];
      Printf("<tr><td>%d</td><td>%d</td>", h.channel + 1, h.row + 1);
      Printf("<td>%s</td><td>%s</td>", HtmlEscape(h.record.serial()).c_str(),
             TimeText(kTimeDate, h.record.installed()).c_str());
      ColourCell(ch.colour_index);
      Printf("<td class='text-left'>%s</td>\r\n</tr>\r\n", HtmlEscape(ch.ink).c_str());
    }
    Printf("</tbody></table>\r\n");
    Panel(nullptr, nullptr);
    Printf("</div>\r\n<div class=\"col-md-6\">\r\n");
    Panel("Uninstalled heads", nullptr);
    Printf("<table class=\"table table-striped table-bordered\">\r\n<thead><tr><th>#</th>"
           "<th>Serial</th><th>Installed</th><th>Uninstalled</th><th>Color</th><th>Ink used</th>"
           "</tr></thead><tbody>\r\n");
    int number = 0;
    for (const RemovedHead& h : lists.removed) {
      Printf("<tr><td>%d</td><td>%s</td>", ++number, HtmlEscape(h.record.serial()).c_str());
      Printf("<td>%s</td>", TimeText(kTimeDate, h.record.installed()).c_str());
      Printf("<td>%s</td>", TimeText(kTimeDate, h.record.last_seen()).c_str());
      ColourCell(h.colour_index);
      Printf("<td class='text-left'>%s</td>\r\n</tr>\r\n", HtmlEscape(h.ink).c_str());
    }
    Printf("</tbody></table>\r\n");
    Panel(nullptr, nullptr);
    Printf("</div>\r\n</div>\r\n");
    Container(nullptr, nullptr);
    Finish();
    return kAnswered;
  }

  // Prints one cell and leaves the row open: both callers add the ink cell and close the row
  // themselves.
  void ColourCell(int colour_index) {
    Printf("<td class='text-left'><span class=\"glyphicon glyphicon-tint\" style=\"color: %s;\">"
           "</span>%s</td>\r\n",
           ColourHtml(colour_index), ColourName(colour_index));
  }
};

// The same lists as the page, for programs: times are written as plain numbers instead of
// formatted dates, and positions count from 1, so channel 0, row 1 becomes Column 1, Row 2.
class Heads final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    const HeadLists lists = ListHeads();
    SetXjContentType(*this, request);
    BeginObject("PrintheadsHistory");
    BeginArray("Installed");
    for (const InstalledHead& h : lists.installed) {
      const Channel& ch = lists.channels[static_cast<std::size_t>(h.channel)];
      BeginObject("Head");
      WriteInt("Column", h.channel + 1);
      WriteInt("Row", h.row + 1);
      WriteText("Serial", h.record.serial().c_str());
      WriteInt("Installed", h.record.installed());
      WriteText("Color", ColourName(ch.colour_index));
      WriteText("InkType", ch.ink.c_str());
      EndElement();
    }
    EndElement();
    BeginArray("Uninstalled");
    for (const RemovedHead& h : lists.removed) {
      BeginObject("Head");
      WriteText("Serial", h.record.serial().c_str());
      WriteInt("Installed", h.record.installed());
      WriteInt("Removed", h.record.last_seen());
      WriteText("Color", ColourName(h.colour_index));
      WriteText("InkType", h.ink.c_str());
      EndElement();
    }
    // Closes the "Uninstalled" array; the next call closes the surrounding object.
    EndElement();
    EndElement();
    Finish();
    return kAnswered;
  }
};

// Lists the channels in order without testing whether they are installed, unlike the usage
// document below, which skips those that are not.
class InkConfig final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    SetXjContentType(*this, request);
    BeginObject("InkConfig");
    BeginArray("inks");
    for (const Channel& ch : Channels()) {
      BeginObject("Ink");
      WriteText("color", ColourName(ch.colour_index));
      WriteText("type", ch.ink.c_str());
      WriteText("rgbcolor", ColourHtml(ch.colour_index));
      EndElement();
    }
    EndElement();
    EndElement();
    Finish();
    return kAnswered;
  }
};

// The millilitres one cleaning of each strength uses. The parameters are read when the object is
// made, so one object per request gives all its rows the same volumes.
struct Volumes {
  double soft = ParmReal("InkSupply.Cleaning.SoftCleanInkUsage");
  double normal = ParmReal("InkSupply.Cleaning.CleanigInkUsage");
  double strong = ParmReal("InkSupply.Cleaning.StrongPurgeInkUsage");
  // Cleanings are only counted, so their ink is an estimate from the set volumes: with 2, 5 and 20
  // ml, a record of 3 soft, 2 normal and 1 strong comes to 6 + 10 + 20 = 36 ml. A changed
  // parameter therefore also changes the figures of past cleanings.
  double Cleaning(const InkUsageRecord& r) const {
    return r.cleanings(0) * soft + r.cleanings(1) * normal + r.cleanings(2) * strong;
  }
};

// Returns an empty list without the application, which leaves the tables and the document without
// usage.
std::vector<InkUsageRecord> UsageRecords() {
  PlxAppCore* app = App();
  return app != nullptr ? app->InkUsage().Records() : std::vector<InkUsageRecord>{};
}

// Splits the usage records into loaded and unloaded inks, each table with its own totals. The link
// on a loaded ink leads back to this resource with a new part number, which is stored before the
// page is drawn again.
class InkUsagePage final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    const std::vector<Channel> channels = Channels();
    // rfind from position 0 tests whether the URL begins with this text. Only the first parameter
    // of the request is used.
    if (request.url.rfind("/inkusage_setpn?", 0) == 0 && !request.parameters.empty()) {
      // The setting arrives as a plain link, not as a post, so the origin is checked before it is
      // stored.
      if (IsForeignOrigin(request)) return kForbidden;
      SetPartNumber(request.parameters.front(), channels.size());
    }
    // Cancelling the prompt gives null, and neither that nor an unchanged text leaves the page.
    // The encoding keeps characters such as & and = in the part number from being read as part of
    // the query.
    SetScript(
        "function GetPN(name, parm, def) {\r\n"
        "  var v = prompt('Enter ink part/number for ' + name, def);\r\n"
        "  if (v != null && v != def) location.href = 'inkusage_setpn?' + parm + '=' + "
        "encodeURIComponent(v);\r\n"
        "}");
    SetStyle("tr td { padding: 5px !important; }");
    Container("root", "fluid");
    Navbar("Ink Usage", nullptr, nullptr);
    if (request.level >= 5)
      Printf("<button type=\"button\" class=\"btn btn-default\" "
             "onclick=\"location.href='wfedit'\">Waveform editor</button>\r\n");
    Navbar(nullptr, nullptr, nullptr);
    Printf("<div class=\"row\">\r\n<div class=\"col-md-12\">\r\n");
    const std::vector<InkUsageRecord> records = UsageRecords();
    // The pointers lead into records, which must stay alive and unchanged until the rows are
    // printed.
    std::vector<const InkUsageRecord*> loaded(channels.size(), nullptr);
    for (const InkUsageRecord& r : records) {
      const int n = r.installed_channel();
      // installed_channel counts from 1 and 0 means not loaded, so channel 1 goes to slot 0. A
      // number past the present channels is passed over, which keeps the index in range. If two
      // records name the same channel, the later one is shown.
      if (n > 0 && static_cast<std::size_t>(n) <= channels.size())
        loaded[static_cast<std::size_t>(n - 1)] = &r;
    }
    const Volumes volumes;
    Totals totals;
    OpenPanel("Currently loaded inks");
    for (std::size_t c = 0; c < channels.size(); ++c) {
      if (loaded[c] == nullptr) continue;
      Row(*loaded[c], volumes, &channels[c], static_cast<int>(c), totals);
    }
    ClosePanel(totals);
    // Cleared so that the second table does not carry on the sums of the first.
    totals = {};
    OpenPanel("Unloaded inks");
    // An unloaded ink has no channel, and so no part-number link; the null and the -1 tell Row so.
    for (const InkUsageRecord& r : records)
      if (r.installed_channel() == 0) Row(r, volumes, nullptr, -1, totals);
    ClosePanel(totals);
    Printf("</div>\r\n</div>\r\n");
    Container(nullptr, nullptr);
    Finish();
    return kAnswered;
  }

  // Sums of one table: counts holds soft, normal and strong cleanings, litres holds printing,
  // cleaning and both together.
  struct Totals {
    long long counts[3] = {};
    double litres[3] = {};
  };

  // Only the part number of a colour channel that exists may be set this way.
  static void SetPartNumber(const HttpRequest::Parameter& pair, std::size_t channels) {
    // %n is not counted in sscanf's result, so 1 means that the channel was read. If the text
    // after the number differs, end stays 0 and the test for the closing zero fails.
    // "InkSet.Color2.InkPartNumber" gives channel 2 and end 27, and further text behind the name
    // is refused.
    int channel = 0, end = 0;
    const bool named = std::sscanf(pair.name, "InkSet.Color%d.InkPartNumber%n", &channel, &end) == 1 &&
                       pair.name[end] == '\0' && channel >= 1 &&
                       static_cast<std::size_t>(channel) <= channels;
    if (!named || std::strlen(pair.value) > kPartNumberMax) {
      LogPrint(GetLog(), 0, "HTTP: part number request for '%s' refused", pair.name);
      return;
    }
    // A name that fits the pattern but belongs to no existing parameter changes nothing.
    if (QELparm* parm = QELparm::FindExisting(pair.name)) parm->SetText(pair.value, true);
  }

  // The head has eight columns, which Row and ClosePanel must match; ClosePanel reaches eight with
  // one cell spanning two.
  void OpenPanel(const char* title) {
    Printf("<div class=\"panel panel-default\">\r\n<div class=\"panel-heading\"><span "
           "class=\"glyphicon glyphicon-tint\"></span>&nbsp;%s</div>\r\n",
           title);
    Printf("<table class=\"table table-striped\">\r\n<thead><tr><th colspan=\"2\">Ink</th><th "
           "colspan=\"3\">Cleanings</th><th colspan=\"3\">Ink used (liters)</th></tr>\r\n");
    Printf("<tr><th>Color</th><th>Type</th><th>Soft</th><th>Normal</th><th>Strong</th><th>To "
           "print</th><th>To clean</th><th>Total</th></tr></thead><tbody>\r\n");
  }

  void ClosePanel(const Totals& t) {
    Printf("<tr><td colspan=\"2\"><strong>Totals</strong></td>");
    for (const long long n : t.counts) Printf("<td class='text-center'>%lld</td>", n);
    for (const double l : t.litres) Printf("<td>%.3f</td>", l);
    Printf("</tr>\r\n</tbody></table></div>\r\n");
  }

  // Prints one ink and adds it to totals. The index c counts from 0 and is used only when channel
  // is not null.
  void Row(const InkUsageRecord& r, const Volumes& volumes, const Channel* channel, int c,
           Totals& totals) {
    Printf("<tr><td><span class='glyphicon glyphicon-tint' style='color: %s;'></span>&nbsp;%s"
           "</td>\r\n",
           ColourHtml(r.colour_index()), ColourName(r.colour_index()));
    if (channel != nullptr) {
      char parm[48];
      // Must be the form of name SetPartNumber accepts, with the channel counted from 1.
      std::snprintf(parm, sizeof parm, "InkSet.Color%d.InkPartNumber", c + 1);
      std::string shown = HtmlEscape(channel->ink);
      if (!channel->part_number.empty()) shown += " (PN: " + HtmlEscape(channel->part_number) + ")";
      // Values inside the quoted script arguments are escaped for JavaScript, while the visible
      // text was escaped for HTML above.
      Printf("<td><a href=\"javascript:GetPN('%s', '%s', '%s')\">%s</a></td>\r\n",
             JsStringEscape(r.ink_name()).c_str(), parm, JsStringEscape(channel->part_number).c_str(),
             shown.c_str());
    } else {
      Printf("<td>%s</td>\r\n", HtmlEscape(r.ink_name()).c_str());
    }
    for (int k = 0; k < 3; ++k) {
      Printf("<td class='text-center'>%d</td>", r.cleanings(k));
      totals.counts[k] += r.cleanings(k);
    }
    // Millilitres to litres: 12500 ml printed and 36 ml cleaned show as 12.500, 0.036 and 12.536.
    const double printed = r.ml_printed() / 1000, cleaned = volumes.Cleaning(r) / 1000;
    Printf("<td>%.3f</td><td>%.3f</td><td>%.3f</td></tr>\r\n", printed, cleaned, printed + cleaned);
    // The unrounded values are added, so a total can differ in its last digit from the sum of the
    // rounded rows.
    totals.litres[0] += printed;
    totals.litres[1] += cleaned;
    totals.litres[2] += printed + cleaned;
  }
};

// Adds up, for each installed channel, the records with its ink and colour, whether or not they
// are marked as loaded. Two channels with the same ink and colour each report the full sum.
class InkUsage final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    const std::vector<InkUsageRecord> records = UsageRecords();
    const Volumes volumes;
    SetXjContentType(*this, request);
    BeginArray("Zavinkusage");
    const std::vector<Channel> channels = Channels();
    for (std::size_t c = 0; c < channels.size(); ++c) {
      const Channel& ch = channels[c];
      if (!ch.installed || ch.colour_index == 0) continue;
      long long counts[3] = {};
      double printed = 0, cleaned = 0;
      for (const InkUsageRecord& r : records) {
        if (r.ink_name() != ch.ink || r.colour_index() != ch.colour_index) continue;
        for (int k = 0; k < 3; ++k) counts[k] += r.cleanings(k);
        printed += r.ml_printed();
        cleaned += volumes.Cleaning(r);
      }
      BeginObject("Ink");
      WriteText("Color", ColourName(ch.colour_index));
      WriteText("Type", ch.ink.c_str());
      // The alarm bits are asked for by the channel's index from 0; the bit of value 4 is the one
      // reported as low level.
      WriteBool("LowLevel", (WebHost().InkAlarmBits(static_cast<int>(c)) & 4) != 0);
      BeginObject("Cleanings");
      WriteInt("Soft", static_cast<int>(counts[0]));
      WriteInt("Normal", static_cast<int>(counts[1]));
      WriteInt("Strong", static_cast<int>(counts[2]));
      EndElement();
      BeginObject("Usage");
      // Written in millilitres, where the page shows litres.
      WriteReal("ToPrint", printed);
      WriteReal("ToClean", cleaned);
      EndElement();
      EndElement();
    }
    EndElement();
    Finish();
    return kAnswered;
  }
};

}  // namespace

// This and the accessors below each create their resource on the first call and return that same
// object afterwards.
QELhttpresource& HeadsPageResource() {
  static HeadsPage resource;
  return resource;
}
QELhttpresource& HeadsResource() {
  static Heads resource;
  return resource;
}
QELhttpresource& InkConfigResource() {
  static InkConfig resource;
  return resource;
}
QELhttpresource& InkUsagePageResource() {
  static InkUsagePage resource;
  return resource;
}
QELhttpresource& InkUsageResource() {
  static InkUsage resource;
  return resource;
}

}  // namespace web
