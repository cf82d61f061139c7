/*
 * Shows voltage offsets for a grid of ink columns and head rows, with four trims under each offset
 * on models that have them. Build lays out the rows at the scroll position, and OnEnter then
 * enables widgets by head state and user level. An edit passes through OnControl twice: the first
 * call queues it with ExecuteAsync, the second sends the value to the head. Widget ids encode
 * column, row and trim, so the formulas that build them and those in OnControl must stay inverse.
 */
#include <algorithm>
#include <bit>
#include <cstdio>

#include "app/core/plx_startup.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/parm.h"
#include "frameworklib/ui/ui_style.h"
#include "frameworklib/ui/widget.h"
#include "platform/byte_order.h"
#include "print/head_control.h"
#include "print/print_path.h"
#include "print/zavhc_commands.h"
#include "ui/heads_pages.h"
#include "ui/plx_panel.h"
#include "ui/plx_panel_internal.h"

namespace {

constexpr int Level(int level) { return level << UI_LEVEL_SHIFT; }
constexpr int kPositions = 8;
constexpr int kTrims = 4;
constexpr double kPx = 4096;  // a position or size of 4096 + n is n pixels

// At least one row even for a zero parameter, and at most eight, beyond which ids would leave the
// range OnControl accepts.
int Rows() { return std::clamp(static_cast<int>(PanelParm("HeadsLayout.HeadsPerColor")), 1, kPositions); }
int Columns() { return std::clamp(Heads().ink_rows.load(), 0, kPositions); }
// 32 is four trims times eight columns. Trim 1 of column 2, row 3 gives offset 1 + 8 + 96 = 105.
int TrimId(int s, int c, int r) { return UI_PAGE_HeadsVoltages::ID_HEAD_SUBVOFFSET1 + s + kTrims * c + 32 * r; }

}  // namespace

// Each float's bit pattern goes out low byte first whatever the host's order: 1.0f is 0x3F800000
// and becomes 00 00 80 3F. The parameter is really a pointer, so the caller must supply four
// floats.
std::array<std::uint8_t, 16> HeadTrimBytes(const float trims[4]) {
  std::array<std::uint8_t, 16> bytes{};
  for (int s = 0; s < kTrims; ++s)
    platform::StoreLe32(bytes.data() + 4 * s, std::bit_cast<std::uint32_t>(trims[s]));
  return bytes;
}

bool UI_PAGE_HeadsVoltages::ModelHasTrims(int model) {
  return model != 4 && model != 7 && model != 8 && model != 10 && model != 14;
}

// A higher i gives a smaller y, so the first shown row stands lowest. With four rows shift is 2,
// and i = 0 lands at 6.84, i = 3 at 0.
double UI_PAGE_HeadsVoltages::RowY(int i, int rows) {
  const int shift = rows > kShownRows ? 2 : 6 - rows;
  return 2 + 2.28 * (3 - i) - shift;
}

void UI_PAGE_HeadsVoltages::Build(QELpage* target) {
  ClearControls();
  if (target != nullptr && target != this) return;
  IncludePage("MenuParms", 585);
  const int rows = Rows();
  const int columns = Columns();
  const bool trims = ModelHasTrims(ModelId);
  // The row count is a parameter and may have shrunk since the last scroll, so the position is
  // brought back into range before any row is placed.
  scroll_pos_ = std::clamp(scroll_pos_, 0, std::max(0, rows - kShownRows));
  if (rows > kShownRows)
    AddControls(1, 0, 0, 7.5, kPx + 7, 0.4, kPx + 527, nullptr, UI_SCROLLBAR, ID_SCROLL,
                "ID_SCROLL", nullptr, nullptr);
  char name[96], number[16];
  for (int i = 0; i < std::min(rows, kShownRows); ++i) {
    // r is the head row and goes into the cell ids, i is the place on screen and sets y; mixing
    // them would send edits to the wrong head after a scroll.
    const int r = scroll_pos_ + i;
    const double y = RowY(i, rows);
    std::snprintf(name, sizeof name, "ID_TEXT1+%d", i);
    std::snprintf(number, sizeof number, "%d", r + 1);
    AddControlsCopy(1, 0, 0, 1, y, 0.5, 0.55, nullptr, UI_CENTER | UI_FONT_MEDIUM,
                    static_cast<short>(ID_TEXT1 + i), name, number, nullptr);
    for (int c = 0; c < columns; ++c) {
      const double x = 1.5 + 0.75 * c;
      std::snprintf(name, sizeof name, "ID_HEADVOFFSET_C1_H1+(%d+HeadsVoltages_Scroll_Pos)*8+%d", i, c);
      AddControlsCopy(1, 0, 0, x, y, 0.7, 0.55, nullptr, UI_INPUT | UI_RIGHT | Level(3),
                      static_cast<short>(ID_HEADVOFFSET1 + c + kPositions * r), name, "", nullptr);
      if (!trims) continue;
      for (int s = 0; s < kTrims; ++s) {
        std::snprintf(name, sizeof name,
                      "ID_HEAD_SUBVOFFSET_C1_H1_1+(%d+HeadsVoltages_Scroll_Pos)*8*4+%d*4+%d", i, c, s);
        AddControlsCopy(1, 0, 0, x, y + 0.55 + 0.4 * s, 0.7, 0.4, nullptr,
                        UI_INPUT | UI_SMALL | UI_RIGHT | Level(3),
                        static_cast<short>(TrimId(s, c, r)), name, "", nullptr);
      }
    }
  }
  AddControls(1, 0, 0, 4, 9.25, 1, 0.75, nullptr, UI_INPUT | UI_RIGHT, ID_PRINTSTART,
              "ID_PRINTSTART", "Print start", nullptr);
  AddControls(1, 0, 0, 5, 9.25, 1, 0.75, nullptr, UI_INPUT | UI_LEFT, ID_VADJUST_COLOR,
              "ID_VADJUST_COLOR", "Test color", nullptr);
  AddControls(1, 0, 0, 6, 9.48, 1, 0.53, nullptr, UI_BUTTON | UI_CENTER, ID_TEST_VADJUST_20KHZ,
              "ID_TEST_VADJUST_20KHZ", "20 KHZ Test", nullptr);
  AddControls(1, 0, 0, 7, 9.48, 1, 0.53, nullptr, UI_BUTTON | UI_CENTER, ID_TEST_VADJUST_30KHZ,
              "ID_TEST_VADJUST_30KHZ", "30 KHZ Test", nullptr);
}

void UI_PAGE_HeadsVoltages::OnEnter() {
  const bool ready = Heads().state.load() == print::kHeadReady;
  const QELapp* app = GetApp();
  // Trims need level 3 as well as ready heads; the offsets and test buttons are enabled here by
  // readiness alone.
  const bool trims_editable = ready && app != nullptr && app->CurrentLevel() >= 3;
  GetWidget(ID_TEST_VADJUST_20KHZ)->Enable(ready);
  GetWidget(ID_TEST_VADJUST_30KHZ)->Enable(ready);
  const int rows = Rows();
  const int columns = Columns();
  const bool trims = ModelHasTrims(ModelId);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      GetWidget(ID_HEADVOFFSET1 + c + kPositions * r)->Enable(ready);
      if (!trims) continue;
      for (int s = 0; s < kTrims; ++s) GetWidget(TrimId(s, c, r))->Enable(trims_editable);
    }
  }
  if (rows > kShownRows) {
    QELwidget* bar = GetWidget(ID_SCROLL);
    bar->scroll_total = rows;
    bar->scroll_page = kShownRows;
    bar->scroll_pos = scroll_pos_;
  }
}

void UI_PAGE_HeadsVoltages::Update(bool) {
  const int state = Heads().state.load();
  if (state == seen_state_) return;
  // Recorded before ShowPage, so an Update reached from inside it finds no change and returns.
  seen_state_ = state;
  if (PlxPanel* panel = MainPlxPanel()) panel->ShowPage(nullptr);
}

bool UI_PAGE_HeadsVoltages::OnCommand(int id, bool async) {
  switch (id) {
    case ID_SCROLL:
      scroll_pos_ = GetWidget(ID_SCROLL)->scroll_pos;
      if (PlxPanel* panel = MainPlxPanel()) panel->ShowPage(nullptr);
      return true;
    case ID_TEST_VADJUST_30KHZ:
    case ID_TEST_VADJUST_20KHZ:
      PanelTestDrawControl(id);
      return true;
    default:
      return OnControl(id, async);
  }
}

bool UI_PAGE_HeadsVoltages::OnControl(int id, bool async) {
  const bool offset = id >= ID_HEADVOFFSET1 && id < ID_HEADVOFFSET1 + kPositions * kPositions;
  const bool trim = id >= ID_HEAD_SUBVOFFSET1 && id < ID_HEAD_SUBVOFFSET1 + kTrims * 64;
  if (!offset && !trim) return false;
  // The head is addressed only on the async pass; this first call just queues the same id and
  // reports it handled.
  if (!async) {
    if (PlxPanel* panel = MainPlxPanel()) panel->ExecuteAsync(id, true);
    return true;
  }
  if (offset) {
    const int k = id - ID_HEADVOFFSET1;
    HEAD_SetHeadVoltage(k % kPositions, k / kPositions, static_cast<float>(parms[id].Value()));
    return true;
  }
  // Offset 105 gives 105 / 4 = 26, 26 % 8 = column 2, and 105 / 32 = row 3. The trim index is
  // dropped because the head takes all four trims in one block, so the siblings are read from
  // their parameters too.
  const int k = id - ID_HEAD_SUBVOFFSET1;
  const int c = (k / kTrims) % kPositions, r = k / 32;
  float values[kTrims];
  for (int s = 0; s < kTrims; ++s) values[s] = static_cast<float>(parms[TrimId(s, c, r)].Value());
  const std::array<std::uint8_t, 16> bytes = HeadTrimBytes(values);
  HEAD_SetHeadVoltageTrims(c, r, bytes.data());
  return true;
}
