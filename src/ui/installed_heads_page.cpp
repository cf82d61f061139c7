/*
 * Builds and shows a scrolling list of the print heads now fitted, followed by the heads in the
 * history that are no longer mounted. On entry the page copies the head history, gathers ink and
 * colour per colour, and turns it all into ready text lines held in lines_. Building the lines
 * also marks the fitted records as mounted; those marks decide the second section and are then
 * written back to the shared history. Drawing only copies a window of lines_, chosen by the scroll
 * bar, into a fixed set of labels, so new data appears only when the page is entered again.
 */
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "app/core/plx_app_core.h"
#include "frameworklib/parm.h"
#include "frameworklib/ui/qeldc.h"
#include "frameworklib/ui/qelwnd.h"
#include "frameworklib/ui/ui_style.h"
#include "frameworklib/ui/widget.h"
#include "frameworklib/utils.h"
#include "print/head_control.h"
#include "print/waveform.h"
#include "ui/heads_pages.h"
#include "ui/plx_panel_internal.h"

namespace {

constexpr double kPx = 4096;  // a position or size of 4096 + n is n pixels

void Append(std::vector<InstalledHeadsLine>& lines, int kind, int shade, const char* text) {
  InstalledHeadsLine line;
  line.kind = static_cast<std::uint8_t>(kind);
  line.shade = static_cast<std::uint8_t>(shade);
  line.text = std::string(text).substr(0, InstalledHeadsLine::kTextMax);
  lines.push_back(std::move(line));
}

// Stripes by the index the next line will get, so it must be called before that line is appended.
// Headings count too: after the two opening lines the size is 2, so the first head row gets shade
// 0 and the next one 1.
int Shade(const std::vector<InstalledHeadsLine>& lines) { return static_cast<int>(lines.size() % 2); }

std::string Date(std::int32_t seconds) {
  char text[kFormatTimeBufferSize];
  return FormatTime(text, kTimeDate, seconds, 0, false);
}

// The ink text with its "#<colour index>" written as " - <colour name>" for the indices 0 to 23;
// any other suffix (a larger or negative number, no number) is cut off.
std::string UsedInk(const std::string& code) {
  const std::size_t hash = code.find('#');
  if (hash == std::string::npos) return code;
  const std::string_view digits = std::string_view(code).substr(hash + 1);
  int index = -1;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  std::string text = code.substr(0, hash);
  // The number must fill the whole suffix: "X#3" gives "X - " and the name of colour 3, while
  // "X#3a" stops early at the "a" and gives just "X".
  if (error == std::errc() && end == digits.data() + digits.size() && index >= 0 && index <= 23)
    text += std::string(" - ") + print::InkColourName(index);
  return text;
}

// c counts from 0 but the keys count from 1, so c = 0 reads "InkSet.Color1...". The callers handle
// a null result.
const QELparm* ColourParm(const char* format, int c) {
  char key[48];
  std::snprintf(key, sizeof key, format, c + 1);
  return QELparm::FindExisting(key);
}

}  // namespace

// Changes the caller's records through s.records: the first loop sets the mounted marks that the
// second loop reads, so the two sections can't be swapped. Without records, an empty list stands
// in and every head position stays blank.
std::vector<InstalledHeadsLine> InstalledHeadsLines(InstalledHeadsSource& s) {
  std::vector<HeadRecord> none;
  std::vector<HeadRecord>& records = s.records != nullptr ? *s.records : none;
  std::vector<InstalledHeadsLine> lines;
  char text[256];
  Append(lines, 0, 2, "Installed heads");
  Append(lines, 4, 2, " Pos|Serial|Installed|Ink");
  for (int c = 0; c < s.colours; ++c) {
    const std::string ink = c < static_cast<int>(s.inks.size()) ? s.inks[c] : std::string();
    const int colour = c < static_cast<int>(s.colour_indices.size()) ? s.colour_indices[c] : 0;
    for (int r = 0; r < s.rows; ++r) {
      const int index = s.record_at ? s.record_at(c, r) : -1;
      // Cleared for each position, as an index outside the records must give a blank row, not the
      // previous head's text.
      text[0] = '\0';
      if (index >= 0 && index < static_cast<int>(records.size())) {
        HeadRecord& record = records[static_cast<std::size_t>(index)];
        if (record.id() == 0) {
          std::snprintf(text, sizeof text, " %d.%d|Not found", c + 1, r + 1);
        } else {
          record.set_mounted(true);
          std::snprintf(text, sizeof text, " %d.%d|%s|%s|%s %s", c + 1, r + 1,
                        record.serial().c_str(), Date(record.installed()).c_str(), ink.c_str(),
                        print::InkColourName(colour));
        }
      }
      Append(lines, 4, Shade(lines), text);
    }
  }
  Append(lines, 0, 2, "Replaced heads");
  Append(lines, 5, 2, " #|Serial|Installed|Removed|Used ink");
  int number = 0;
  for (const HeadRecord& record : records) {
    // Skips heads found by the loop above as well as records that came in already marked.
    if (record.mounted()) continue;
    std::snprintf(text, sizeof text, " %d|%s|%s|%s|%s", ++number, record.serial().c_str(),
                  Date(record.installed()).c_str(), Date(record.last_seen()).c_str(),
                  UsedInk(record.waveform_a()).c_str());
    Append(lines, 5, Shade(lines), text);
  }
  while (lines.size() < kInstalledHeadsVisible) Append(lines, 0, Shade(lines), "");
  // The padding guarantees at least kInstalledHeadsVisible lines, so a short list still overwrites
  // each label with text or a blank.
  return lines;
}

void UI_PAGE_Info_Installed_Heads::Build(QELpage* target) {
  ClearControls();
  if (target != nullptr && target != this) return;
  IncludePage("MenuInfo", ID_MENU_ENTRY);
  char name[24];
  for (int i = 0; i < kInstalledHeadsVisible; ++i) {
    std::snprintf(name, sizeof name, "ID_LIST%d", i + 1);
    // Rows are 17 pixels apart, starting at pixel 12: row 2 (i = 1) sits at 29. The ids must stay
    // consecutive from ID_LIST1, because Update finds the labels by that offset.
    AddControlsCopy(1, 0, 0, 1.5, kPx + 12 + 17 * i, 6, kPx + 17, nullptr,
                    UI_CENTER | UI_FONT_SMALL, static_cast<short>(ID_LIST1 + i), name, "", nullptr);
  }
  AddControls(1, 0, 0, 7.6, kPx + 6, 0.4, kPx + 590, nullptr, UI_SCROLLBAR, ID_SCROLL,
              "ID_SCROLL", nullptr, nullptr);
}

void UI_PAGE_Info_Installed_Heads::Paint(QELwnd* window) {
  QELpage::Paint(window);
  if (window == nullptr) return;
  window->background().DrawBevel(147, 6, 605, 590, 0, 1);
  window->RestoreBackground(0, 0, 0, 0);
}

void UI_PAGE_Info_Installed_Heads::OnEnter() {
  InstalledHeadsSource source;
  std::vector<HeadRecord> records;
  PlxAppCore* app = GetAppCore();
  if (app != nullptr) records = app->HeadsHistory().Records();
  source.records = &records;
  // Both counts are held to the head table's dimensions before they are used as indices for
  // HeadRecordAt.
  source.colours = std::clamp(PanelColourCount(), 0, print::kHeadRows);
  source.rows = std::clamp(static_cast<int>(PanelParm("HeadsLayout.HeadsPerColor")), 0,
                           print::kHeadPositions);
  source.record_at = [](int c, int r) { return print::HeadRecordAt(c, r); };
  for (int c = 0; c < source.colours; ++c) {
    const QELparm* ink = ColourParm("InkSet.Color%d.InkWaveform", c);
    const QELparm* colour = ColourParm("InkSet.Color%d.ColorIndex", c);
    // A missing parameter still pushes an entry, which keeps both lists aligned with the colour
    // index.
    source.inks.push_back(ink != nullptr ? ink->Text() : std::string());
    source.colour_indices.push_back(colour != nullptr ? static_cast<int>(colour->Value()) : 0);
  }
  lines_ = InstalledHeadsLines(source);
  // The marks stay in the shared history, so the other lists of replaced heads agree.
  if (app != nullptr) {
    // records is a copy, so its marks have to be carried over by index; this relies on the copy
    // keeping the history's order.
    for (std::size_t i = 0; i < records.size(); ++i)
      if (records[i].mounted()) app->HeadsHistory().MarkMounted(static_cast<int>(i));
  }
  if (QELwidget* bar = GetWidget(ID_SCROLL)) {
    bar->scroll_total = static_cast<int>(lines_.size());
    bar->scroll_page = kInstalledHeadsVisible;
    bar->scroll_pos = 0;
  }
}

void UI_PAGE_Info_Installed_Heads::OnLeave() {
  lines_.clear();
  // clear() alone would keep the capacity; this asks for the memory to be released while the page
  // is closed.
  lines_.shrink_to_fit();
}

void UI_PAGE_Info_Installed_Heads::Update(bool tick) {
  if (tick) return;
  // A stop holds its column's width in pixels in the high half and its alignment (left) below.
  static constexpr int kInstalledStops[] = {40 << 16, 100 << 16, 100 << 16, 0};
  // One stop per "|" field: five here, four for the installed heads. A column added to the line
  // text needs its stop too.
  static constexpr int kReplacedStops[] = {40 << 16, 100 << 16, 100 << 16, 100 << 16, 0};
  const QELwidget* bar = GetWidget(ID_SCROLL);
  const int total = static_cast<int>(lines_.size());
  // Keeps the last screen full: with five lines more than fit, a scroll position of 8 is drawn as
  // 5. The inner max stops the upper bound going negative once lines_ is empty.
  const int first = std::clamp(bar != nullptr ? bar->scroll_pos : 0, 0,
                               std::max(0, total - kInstalledHeadsVisible));
  for (int i = 0; i < kInstalledHeadsVisible; ++i) {
    QELwidget* label = GetWidget(ID_LIST1 + i);
    if (label == nullptr || first + i >= total) continue;
    const InstalledHeadsLine& line = lines_[static_cast<std::size_t>(first + i)];
    label->SetColumns(line.kind == 4 ? kInstalledStops : line.kind == 5 ? kReplacedStops : nullptr);
    switch (line.shade) {
      case 0:
        label->SetFillColour(220, 220, 220, 128);
        break;
      case 1:
        label->SetFillColour(220, 220, 220, 64);
        break;
      default:
        label->SetFillColour(200, 220, 250, 128);
        break;
    }
    // Goes through "%s" because ink names or serials could contain a percent sign.
    label->Printf("%s", line.text.c_str());
  }
}

bool UI_PAGE_Info_Installed_Heads::OnCommand(int id, bool async) {
  if (id == ID_SCROLL) {
    // Must pass false, since a tick update returns before drawing; the new position is read from
    // the bar itself.
    Update(false);
    return true;
  }
  return OnControl(id, async);
}
