/*
 * Builds the page for aligning the print heads and handles its keys: a grid of offsets per colour
 * column and head row, colour selection, test patterns and capping. The grid shows either the
 * forward or the reverse values, chosen by the alignment direction when the page is built, so a
 * change of direction shows the page again. The colour buttons share their parameters with Update,
 * which uses them to enable soft cleaning, and with OnCommand, which copies them for the main
 * panel.
 */
#include <algorithm>
#include <cstdio>

#include "app/core/plx_startup.h"
#include "frameworklib/parm.h"
#include "frameworklib/ui/ui_style.h"
#include "frameworklib/ui/widget.h"
#include "machine/ctrl_control.h"
#include "print/print_path.h"
#include "ui/heads_pages.h"
#include "ui/plx_panel.h"
#include "ui/plx_panel_internal.h"

namespace {

constexpr int Level(int level) { return level << UI_LEVEL_SHIFT; }
// Limits both rows and columns, and is also the distance in ids between two head rows, so it has
// to agree with the layout of the alignment parameters.
constexpr int kPositions = 8;
constexpr int kGreen = 1;
constexpr int kYellow = 3;
constexpr int kRed = 2;
constexpr int kTestButton = static_cast<int>(UI_BUTTON) | Level(1);

// The colour columns one physical head serves, by model.
int HeadGroup(int model) {
  // Build places fields only at the first column of a group and makes them as wide as the group:
  // on model 8 with 8 columns they stand at columns 0 and 4, each 3.0 wide.
  if (model == 8) return 4;
  if (model == 4 || model == 7 || model == 10 || model == 14) return 2;
  return 1;
}

// At least one row remains even if the parameter is 0, and more than 8 would run into the ids of
// other parameters.
int Rows() { return std::clamp(static_cast<int>(PanelParm("HeadsLayout.HeadsPerColor")), 1, kPositions); }
// May be 0, in which case no colour buttons, row labels or offset fields are built.
int Columns() { return std::clamp(Heads().ink_rows.load(), 0, kPositions); }

// The patterns of the test buttons: each id is the pattern TestDrawControl draws.
constexpr int kTestPatterns[] = {435, 436, 437, 446, 447, 448, 449, 450, 451, 584};

}  // namespace

void UI_PAGE_HeadsAlignment2::Build(QELpage* target) {
  ClearControls();
  if (target != nullptr && target != this) return;
  IncludePage("MenuParms", 432);
  AddControls(1, 0, 0, 1.5, 0, 0.9, 1, nullptr, UI_INPUT | UI_LEFT, ID_ACTIVEHEADSROWS,
              "ID_ACTIVEHEADSROWS", "Active rows", nullptr);
  AddControls(1, 0, 0, 2.5, 0, 0.75, 1, nullptr, UI_INPUT | UI_RIGHT, ID_PRINTSTART,
              "ID_PRINTSTART", "Print start", nullptr);
  AddControls(1, 0, 0, 3.5, 0, 0.9, 1, nullptr, UI_INPUT | UI_LEFT, ID_X_ALIGN_DIRECTION,
              "ID_X_ALIGN_DIRECTION", "Alignment", nullptr);
  AddControls(1, 0, 0, 4.5, 0.2, 1.5, 0.85, nullptr, UI_BUTTON | UI_CENTER | kGreen | Level(1),
              ID_ENABLE_REVERSE_ALIGNMENT, "ID_ENABLE_REVERSE_ALIGNMENT",
              "Enable\nreverse alignment", nullptr);
  AddControls(1, 0, 0, 6, 0.2, 1.5, 0.85, nullptr, UI_BUTTON | UI_CENTER | Level(1),
              ID_COPY_REVERSE_ALIGNMENTS, "ID_COPY_REVERSE_ALIGNMENTS",
              "Copy forward to\nreverse alignments", nullptr);

  const int model = ModelId;
  const int group = HeadGroup(model);
  const int rows = Rows();
  const int columns = Columns();
  // Read once for the whole grid: each field is bound to a forward or a reverse id below.
  const bool reverse = parms[ID_X_ALIGN_DIRECTION].Value() != 0;
  // Model 8 with a single head gets the colour buttons but neither offset fields nor row labels.
  const bool no_fields = model == 8 && PanelParm("HeadsLayout.NumberOfHeads") == 1;
  const double pitch = RowPitch(rows);
  const int label_font = static_cast<int>(rows > 5 ? UI_FONT_SMALL : UI_FONT_MEDIUM);
  const int field_style = static_cast<int>(UI_INPUT | UI_CENTER | UI_FONT_NONE) | Level(1) |
                          (rows > 5 ? static_cast<int>(UI_SMALL) : 0);
  const PlxPanel* panel = MainPlxPanel();
  bool labels = false;
  char name[64], caption[48];
  for (int c = 0; c < columns; ++c) {
    const QELparm* colour_parm = nullptr;
    std::snprintf(name, sizeof name, "InkSet.Color%d.ColorIndex", c + 1);
    colour_parm = QELparm::FindExisting(name);
    // A colour whose parameter does not exist is treated as index 0.
    const int colour = colour_parm != nullptr ? static_cast<int>(colour_parm->Value()) : 0;
    const char* icon = panel != nullptr ? panel->InkDropIconName(colour, 0) : nullptr;
    std::snprintf(name, sizeof name, "ID_TESTCOLOR1+%d", c);
    std::snprintf(caption, sizeof caption, "%d", c + 1);
    AddControlsCopy(1, 0, 0, 1.5 + 0.75 * c, 4.5, 0.75, 0.75,
                    icon != nullptr && icon[0] != '\0' ? icon : nullptr,
                    UI_BUTTON | UI_ICON_RIGHT | kGreen, static_cast<short>(ID_TESTCOLOR1 + c), name,
                    caption, nullptr);
    // The colour button above is made for each column, the fields only for the first of a group:
    // with a group of 2 and 8 columns, at 0, 2, 4 and 6.
    if (c % group != 0 || no_fields) continue;
    for (int r = 0; r < rows; ++r) {
      // Rows are stacked upwards from 4.3, just above the colour buttons, so row 1 is the lowest.
      const double y = 4.3 - pitch * (r + 1);
      // The row numbers are needed once, so they are made together with the first column that has
      // fields.
      if (!labels) {
        std::snprintf(name, sizeof name, "ID_TEXT1+%d", r);
        std::snprintf(caption, sizeof caption, "%d", r + 1);
        AddControlsCopy(1, 0, 0, 1, y, 0.5, pitch, nullptr, UI_CENTER | label_font,
                        static_cast<short>(ID_TEXT1 + r), name, caption, nullptr);
      }
      // Column 2 in row 1, both counted from 0, has offset 2 + 8 * 1 = 10. The stride stays 8 when
      // fewer columns are in use, so an id does not move with the number of colours.
      const int forward = ID_HEADALIGN_FWD1 + c + kPositions * r;
      const int id = reverse ? ID_HEADALIGN_REV1 + c + kPositions * r : forward;
      // A reverse value reset to its default takes the forward one.
      if (reverse) parms[id].SetDefaultValue(parms[forward].Value());
      std::snprintf(name, sizeof name, reverse ? "ID_HEADALIGN_REV_C1_H1+%d+%d*8" : "ID_HEADALIGN_FWD_C1_H1+%d+%d*8", c, r);
      std::snprintf(caption, sizeof caption, reverse ? "Color %d Row %d Reverse" : "Color %d Row %d Forward", c + 1, r + 1);
      // The caption and id name were just written into buffers that the next round overwrites,
      // hence the copying variant.
      AddControlsCopy(1, 0, 0, 1.5 + 0.75 * c, y, group * 0.75, pitch, nullptr, field_style,
                      static_cast<short>(id), name, caption, nullptr);
    }
    labels = true;
  }
  // The plain numbers used as ids for the test buttons are those in kTestPatterns; a button whose
  // number is missing there would not start a drawing.
  AddControls(1, 0, 0, 1.5, 5.75, 1.5, 0.75, nullptr, kTestButton, 448, "ID_HEAD_SLANT_STACK",
              "Slant/stack (single)", nullptr);
  AddControls(1, 0, 0, 3, 5.75, 1.5, 0.75, nullptr, kTestButton, 449, "ID_CARRIAGE_SLANTTEST",
              "Slant test (all)", nullptr);
  AddControls(1, 0, 0, 4.5, 5.75, 1.5, 0.75, nullptr, kTestButton | kGreen,
              ID_STEP_BACK_BEFORE_TEST, "ID_STEP_BACK_BEFORE_TEST", "Step back", nullptr);
  AddControls(1, 0, 0, 6, 5.75, 1.5, 0.75, nullptr, UI_BUTTON | UI_CENTER, ID_HEAD_CLEANING_SOFT,
              "ID_HEAD_CLEANING_SOFT", "Soft cleaning", nullptr);
  AddControls(1, 0, 0, 1.5, 6.5, 1.5, 0.75, nullptr, kTestButton, 450, "ID_STACK_FINE_TEST",
              "Stack fine (single)", nullptr);
  AddControls(1, 0, 0, 3, 6.5, 1.5, 0.75, nullptr, kTestButton, 447, "ID_STACK_ADJUST_TEST",
              "Stack adjust (all)", nullptr);
  AddControls(1, 0, 0, 1.5, 7.25, 1.5, 0.75, nullptr, kTestButton, 451, "ID_Y_ALIGNMENT_TEST",
              "Y Alignment", nullptr);
  AddControls(1, 0, 0, 3, 7.25, 1.5, 0.75, nullptr, kTestButton, 437, "ID_X_ALIGNMENT",
              "X Alignment", nullptr);
  AddControls(1, 0, 0, 4.5, 7.25, 0.75, 0.75, nullptr, kTestButton, 435, "ID_HEAD_PARMS_TEST_A",
              "XT test\nA", nullptr);
  AddControls(1, 0, 0, 1.5, 8, 1.5, 0.75, nullptr, kTestButton, 584, "ID_HEAD_SLANT",
              "Slant test", nullptr);
  AddControls(1, 0, 0, 3, 8, 1.5, 0.75, nullptr, kTestButton, 446, "ID_CHECK_PATTERN",
              "Check pattern", nullptr);
  AddControls(1, 0, 0, 4.5, 8, 0.75, 0.75, nullptr, kTestButton, 436, "ID_HEAD_PARMS_TEST_B",
              "XT test\nB", nullptr);
  AddControls(1, 0, 0, 1.5, 9, 1.5, 0.75, nullptr, UI_BUTTON | kGreen, ID_CAPPING, "ID_CAPPING",
              "Move capping", nullptr);
  // The caption is wider than the key in the key font: the small font keeps it whole.
  AddControls(1, 0, 0, 3, 9, 1.5, 0.75, nullptr,
              static_cast<int>(UI_BUTTON | kRed | Level(2) | UI_FONT_SMALL), ID_KEEPCAPPINGOPEN,
              "ID_KEEPCAPPINGOPEN", "Keep capping open", nullptr);
  AddControls(1, 0, 0, 4.5, 9, 1.5, 0.75, nullptr, UI_BUTTON, 149, "ID_CARRIAGE_MAINTENANCE",
              "Maint position", nullptr);
  PlxPanel::AddKeypad(this, 5.5, 6.75, 0.75, true);
}

void UI_PAGE_HeadsAlignment2::Update(bool) {
  const bool above_wiping = CTRL_GetStatus(35) != 0;
  const bool at_capping = CTRL_GetStatus(36) != 0;
  // Status 35 decides the first argument, 0 when set and 1 otherwise, and status 36 the colour,
  // green when set and yellow otherwise.
  GetWidget(ID_CAPPING)->SetLed(above_wiping ? 0 : 1, at_capping ? kGreen : kYellow, false);
  bool selected = false;
  for (int c = 0; c < kPositions; ++c) selected = selected || parms[ID_TESTCOLOR1 + c].Value() != 0;
  // Soft cleaning needs at least one selected colour and is blocked while the fold flag is set.
  GetWidget(ID_HEAD_CLEANING_SOFT)->Enable(selected && !CTRL_StatusFlag(kStatusFoldDetected));
}

bool UI_PAGE_HeadsAlignment2::OnCommand(int id, bool async) {
  PlxPanel* panel = MainPlxPanel();
  if (std::find(std::begin(kTestPatterns), std::end(kTestPatterns), id) != std::end(kTestPatterns)) {
    // The id itself is handed on as the pattern number, so a new pattern needs only its entry in
    // the table and a button.
    PanelTestDrawControl(id);
    return true;
  }
  if (id >= ID_TESTCOLOR1 && id < ID_TESTCOLOR1 + kPositions) {
    // Works like a set of radio buttons: pressing the third sets its parameter to 1 and the other
    // seven to 0. The widgets are refreshed in a second loop, when all the values are final.
    for (int c = 0; c < kPositions; ++c) parms[ID_TESTCOLOR1 + c].Set(ID_TESTCOLOR1 + c == id ? 1 : 0, false);
    for (int c = 0; c < kPositions; ++c) GetWidget(ID_TESTCOLOR1 + c)->RefreshValue();
    return true;
  }
  switch (id) {
    case ID_HEAD_CLEANING_SOFT:
      // The main panel cleans the colours selected here.
      for (int c = 0; c < kPositions; ++c)
        parms[ID_CLEAN_COLOR1 + c].Set(parms[ID_TESTCOLOR1 + c].Value(), false);
      // False leaves the command open for the main panel, so the selection has to be copied before
      // returning.
      return false;
    case ID_STEP_BACK_BEFORE_TEST:
      parms[66].Set(0, false);
      return true;
    case ID_X_ALIGN_DIRECTION:
    case ID_ENABLE_REVERSE_ALIGNMENT:
      // Build fixed the fields to one direction's ids, so they follow the new direction only when
      // the page is built again.
      if (panel != nullptr) panel->ShowPage(nullptr);
      return true;
    case ID_COPY_REVERSE_ALIGNMENTS: {
      // A refused question also returns true, because the command has been dealt with.
      if (panel == nullptr || !panel->YesNoBox("Copy reverse alignment data?")) return true;
      // The copy covers each column in use, including those inside a group that have no field of
      // their own. With 2 rows and 6 columns it sets 12 values, each from the forward one at the
      // same offset, and overwrites the reverse values there.
      const int rows = Rows(), columns = Columns();
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
          parms[ID_HEADALIGN_REV1 + c + kPositions * r].Set(
              parms[ID_HEADALIGN_FWD1 + c + kPositions * r].Value(), false);
      panel->ShowPage(nullptr);
      return true;
    }
    default:
      return OnControl(id, async);
  }
}
