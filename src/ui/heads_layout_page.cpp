/*
 * Edits how print heads are assigned to colours and rows, with their connection ports, X offsets
 * and voltage offsets in three folding sections. The control list and the section rules are plain
 * functions of their inputs; the page feeds them from parameters in Build and keeps only the open
 * sections and the last built counts. Commands change parameters and then show the page again, so
 * the controls follow the new layout. Changes to ports or counts also raise a shared flag, which
 * Update needs before it offers a reinitialisation.
 */
#include <algorithm>
#include <cstdio>
#include <string>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/ui/ui_style.h"
#include "frameworklib/ui/widget.h"
#include "machine/ctrl_control.h"
#include "print/head_control.h"
#include "print/print_path.h"
#include "print/waveform.h"
#include "print/zavhc_commands.h"
#include "ui/heads_pages.h"
#include "ui/plx_panel.h"
#include "ui/plx_panel_internal.h"

namespace {

// Places a level number in the level bits of a control style, so it can be or-ed with the other
// flags.
constexpr int Level(int level) { return level << UI_LEVEL_SHIFT; }
constexpr int kCountInput = static_cast<int>(UI_INPUT | UI_SMALL) | Level(3);
constexpr int kFire6Input = static_cast<int>(UI_INPUT | UI_SMALL | UI_RIGHT) | Level(3);
constexpr int kField = static_cast<int>(UI_INPUT | UI_CENTER) | Level(3);
constexpr int kButton = static_cast<int>(UI_BUTTON | UI_CENTER) | Level(3);
constexpr int kPositions = 8;

// The colour columns one physical head serves, by model: its X offset is one field for them.
int OffsetGroup(int model) {
  // With a group of 2, columns 0 and 1 share the field of column 0, and no field is made for
  // column 1.
  if (model == 8) return 4;
  if (model == 4 || model == 7 || model == 10 || model == 14) return 2;
  return 1;
}
int VoltageGroup(int model) { return model == 8 ? 2 : 1; }

// Colours count from 0 in the code and from 1 in parameter names: c = 0 looks up
// "InkSet.Color1...". The result can be null and has to be tested.
const QELparm* ColourParm(const char* format, int c) {
  char key[48];
  std::snprintf(key, sizeof key, format, c + 1);
  return QELparm::FindExisting(key);
}

int ParmInt(int id) { return static_cast<int>(parms[id].Value()); }

}  // namespace

HeadsLayoutSections NormaliseSections(HeadsLayoutSections s, int rows) {
  const int open = s.open[0] + s.open[1] + s.open[2];
  if (rows >= 7) {
    if (open > 1) {
      // More than one is open here, so if section 0 is closed, section 1 must be open.
      const int first = s.open[0] ? 0 : 1;
      for (int i = 0; i < 3; ++i) s.open[i] = i == first;
    }
  } else if (rows >= 5) {
    if (open == 3) s.open[0] = false;
  } else {
    s.open[0] = s.open[1] = s.open[2] = true;
  }
  return s;
}

// Unlike the normalisation, this favours the section just clicked and closes another to make room.
// An unknown section changes nothing. Below 5 rows a closed section is opened again by
// NormaliseSections at the next Build.
HeadsLayoutSections ToggleSection(HeadsLayoutSections s, int section, int rows) {
  if (section < 0 || section > 2) return s;
  s.open[section] = !s.open[section];
  if (rows >= 7) {
    // The clicked section keeps its new state, so clicking the only open one leaves all three
    // closed.
    for (int i = 0; i < 3; ++i)
      if (i != section) s.open[i] = false;
  } else if (rows >= 5) {
    // At most two may stay open. With 1 and 2 open, opening 0 closes 2; with 0 and 1 open, opening
    // 2 closes 0.
    switch (section) {
      case 0:
        if (s.open[1]) s.open[2] = false;
        break;
      case 1:
        if (s.open[0]) s.open[2] = false;
        break;
      default:
        if (s.open[1]) s.open[0] = false;
        break;
    }
  }
  return s;
}

// Depends on nothing but its input, so a layout can be worked out without a page. Positions are in
// cells, and y grows downwards.
std::vector<HeadsLayoutControl> HeadsLayoutControls(const HeadsLayoutInput& in) {
  using P = UI_PAGE_HeadsLayout2;
  std::vector<HeadsLayoutControl> out;
  auto add = [&out](int id, const char* name, const char* caption, double x, double y, double w,
                    double h, int style, const char* image = "") {
    out.push_back({id, name, image, caption, x, y, w, h, style});
  };
  // Zero columns gives sections without fields, while at least one row is assumed. The upper limit
  // of 8 keeps field ids inside their block of 64.
  const int columns = std::clamp(in.columns, 0, kPositions);
  const int rows = std::clamp(in.rows, 1, kPositions);
  add(0, "", "Layout", 1.5, 0.25, 1.45, 0.75, static_cast<int>(UI_GROUP));
  add(P::ID_NUMBER_OF_COLORS, "ID_NUMBER_OF_COLORS", "Colors", 1.5, 0.2, 0.7, 0.75, kCountInput);
  if (in.model == 8)
    add(P::ID_NUMBER_OF_HEADS, "ID_NUMBER_OF_HEADS", "Heads", 2.25, 0.2, 0.7, 0.75, kCountInput);
  if (in.most_rows > 1)
    add(P::ID_HEADS_PER_COLOR, "ID_HEADS_PER_COLOR", "Rows", 2.25, 0.2, 0.7, 0.75, kCountInput);
  add(0, "", "Nozzle activation", 4.8, 0.25, 2.95, 0.75, static_cast<int>(UI_GROUP));
  add(300, "ID_FIRE6_DURATION", "Count", 4.8, 0.2, 0.7, 0.75, kFire6Input);
  add(299, "ID_FIRE6_INTERVAL", "Distance", 5.55, 0.2, 0.7, 0.75, kFire6Input);
  add(301, "ID_FIRE6_DENSITY", "Density", 6.3, 0.2, 0.7, 0.75, kFire6Input);
  add(P::ID_FIRE6_PULSES, "ID_FIRE6_PULSES", "Pulses", 7.05, 0.2, 0.7, 0.75, kFire6Input);

  static const char* const kTitles[3] = {"Connection ports", "Physical X position offset",
                                         "Voltage offset"};
  static const char* const kTreeNames[3] = {"ID_TREE1", "ID_TREE1+1", "ID_TREE1+2"};
  static const char* const kTitleNames[3] = {"ID_TITLE1", "ID_TITLE1+1", "ID_TITLE1+2"};
  static const char* const kFieldNames[3] = {"ID_HEADPORT_C1_H1+%d*8+%d",
                                             "ID_HEADOFFSET_C1_H1+%d*8+%d",
                                             "ID_HEADVOFFSET_C1_H1+%d*8+%d"};
  // Each block holds 64 parameters, and a field's id is also its parameter number. The first ids
  // and the group sizes are in the same order as the titles.
  const int first_ids[3] = {P::ID_HEADPORT1, P::ID_HEADOFFSET1, P::ID_HEADVOFFSET1};
  const int groups[3] = {1, OffsetGroup(in.model), VoltageGroup(in.model)};
  double y = 1.25;
  for (int s = 0; s < 3; ++s) {
    add(P::ID_TREE1 + s, kTreeNames[s], "", 1.5, y + 0.1, 0, 0, 0,
        in.sections.open[s] ? "Tree_Open" : "Tree_Closed");
    add(P::ID_TITLE1 + s, kTitleNames[s], kTitles[s], 1.75, y, 4, 0.55,
        static_cast<int>(UI_LEFT | UI_FONT_MEDIUM));
    y += 0.5;
    if (in.sections.open[s]) {
      const int group = groups[s];
      // A field spans its whole group less a gap of 0.05: 0.7 for one column, 1.45 for two, 2.95
      // for four.
      const double width = 0.75 * group - 0.05;
      for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; c += group) {
          char name[48];
          std::snprintf(name, sizeof name, kFieldNames[s], r, c);
          // Row 0 is drawn lowest: with three rows it stands 1.0 below the top row. The id uses a
          // stride of 8 whatever the number of columns, so column 2, row 1 of the ports is 304 + 2
          // + 8 = 314.
          add(first_ids[s] + c + kPositions * r, name, "", 1.75 + 0.75 * c,
              y + 0.5 * (rows - 1 - r), width, 0.55, kField);
        }
      }
      y += 0.5 * rows;
    }
    y += 0.1;
  }
  add(P::ID_RESET_PORTS, "ID_RESET_PORTS", "Reset ports", 1.5, 9.25, 1.5, 0.75, kButton);
  add(P::ID_SET_DEFAULT_PORTS, "ID_SET_DEFAULT_PORTS", "Set default ports", 3, 9.25, 1.5, 0.75,
      kButton);
  // The caption is wider than the key in the key font: the small font keeps it whole.
  add(P::ID_SET_DEFAULT_XOFFSETS, "ID_SET_DEFAULT_XOFFSETS", "Set default X offsets", 4.5, 9.25,
      1.5, 0.75, kButton | static_cast<int>(UI_FONT_SMALL));
  add(P::ID_HEADS_REINIT, "ID_HEADS_REINIT", "Heads reinit", 6.5, 9.25, 1.5, 0.75, kButton);
  return out;
}

void UI_PAGE_HeadsLayout2::Build(QELpage* target) {
  ClearControls();
  if (target != nullptr && target != this) return;
  HeadsLayoutInput in;
  in.rows = std::clamp(static_cast<int>(PanelParm("HeadsLayout.HeadsPerColor")), 1, kPositions);
  // The number of rows may have changed since the sections were last folded, so the stored flags
  // are corrected before the controls are laid out.
  sections_ = NormaliseSections(sections_, in.rows);
  IncludePage("MenuParms", 290);
  in.model = ModelId;
  in.columns = std::clamp(Heads().ink_rows.load(), 0, kPositions);
  in.most_rows = ParmInt(ID_MOST_ROWS);
  in.sections = sections_;
  // Remembered as the last counts shown; CountsChanged restores one of them when it refuses an
  // entry.
  colours_ = static_cast<int>(PanelParm("HeadsLayout.NumberOfColors"));
  heads_ = static_cast<int>(PanelParm("HeadsLayout.NumberOfHeads"));
  AddLayout(this, HeadsLayoutControls(in));
}

void UI_PAGE_HeadsLayout2::OnEnter() {
  QELparm& most = parms[ID_MOST_ROWS];
  // While the maximum is itself being edited, its saved value sets the limit for the rows.
  const double max = most.IsEditing() ? most.SavedValue() : most.Value();
  if (QELparm* rows = QELparm::FindExisting("HeadsLayout.HeadsPerColor")) rows->SetRange(1, max);
}

void UI_PAGE_HeadsLayout2::Update(bool) {
  const bool initialising = Heads().state.load() == print::kHeadInitialising;
  // One bit of a word the supervision writes too: set and cleared by itself, atomically.
  CTRL_SetStatusFlag(kInitialisingAlarmBit, initialising);
  GetWidget(ID_NUMBER_OF_COLORS)->Enable(!initialising);
  GetWidget(ID_HEADS_PER_COLOR)->Enable(!initialising);
  GetWidget(ID_RESET_PORTS)->Enable(!initialising);
  GetWidget(ID_SET_DEFAULT_PORTS)->Enable(!initialising);
  GetWidget(ID_FIRE6_PULSES)->Enable(!initialising);
  // The same limits as in Build, because port fields exist only for these columns and rows.
  const int columns = std::clamp(Heads().ink_rows.load(), 0, kPositions);
  const int rows = std::clamp(static_cast<int>(PanelParm("HeadsLayout.HeadsPerColor")), 1, kPositions);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) GetWidget(ID_HEADPORT1 + c + kPositions * r)->Enable(!initialising);
  // Needs both a pending change of the head settings and powered boards.
  GetWidget(ID_HEADS_REINIT)
      ->Enable(print::HeadsSettingsChanged().load() && PanelParm("Status.BoardsPower") != 0);
}

// Runs after the parameters have taken the new values, so a refusal has to put the old one back.
// For example 4 colours with 2 heads fill the 8 columns, while 5 with 2 make 10 and are refused.
void UI_PAGE_HeadsLayout2::CountsChanged(int id) {
  PlxPanel* panel = MainPlxPanel();
  const int colours = static_cast<int>(PanelParm("HeadsLayout.NumberOfColors"));
  const int heads = static_cast<int>(PanelParm("HeadsLayout.NumberOfHeads"));
  // The layout, its parameters and the downloads hold eight colour columns.
  if (colours * heads > kPositions) {
    LogPrint(GetLog(), 0, "Heads layout: %d colours x %d heads refused, more than %d columns",
             colours, heads, kPositions);
    // Only the count that was edited is restored. The return below leaves the column count and the
    // change flag as they were.
    if (id == ID_NUMBER_OF_HEADS) {
      if (QELparm* p = QELparm::FindExisting("HeadsLayout.NumberOfHeads")) p->Set(heads_, false);
    } else if (QELparm* p = QELparm::FindExisting("HeadsLayout.NumberOfColors")) {
      p->Set(colours_, false);
    }
    if (panel != nullptr) {
      panel->OkBox("Colors x heads may not exceed 8");
      panel->ShowPage(nullptr);
    }
    return;
  }
  // The number of columns is colours times heads. Build and the diagnostics page size themselves
  // by this value, so it is stored before the page is shown again.
  Heads().ink_rows.store(colours * heads);
  if (panel != nullptr) panel->ShowPage(nullptr);
  print::HeadsSettingsChanged().store(true);
}

// Sends each column's waveform to the rows that have a port. The ink and the colour index belong
// to the column and are read once for all its rows.
void UI_PAGE_HeadsLayout2::DownloadWaveforms() {
  const int columns = std::clamp(Heads().ink_rows.load(), 0, kPositions);
  const int rows = std::clamp(static_cast<int>(PanelParm("HeadsLayout.HeadsPerColor")), 1, kPositions);
  for (int c = 0; c < columns; ++c) {
    // A missing parameter does not stop the download: the ink text is then empty and the colour
    // index 0.
    const QELparm* ink_parm = ColourParm("InkSet.Color%d.InkWaveform", c);
    const QELparm* colour_parm = ColourParm("InkSet.Color%d.ColorIndex", c);
    const std::string ink = ink_parm != nullptr ? ink_parm->Text() : std::string();
    const int colour = colour_parm != nullptr ? static_cast<int>(colour_parm->Value()) : 0;
    for (int r = 0; r < rows; ++r) {
      // Port 0 marks a position without a head, which is also what the reset command writes.
      if (ParmInt(ID_HEADPORT1 + c + kPositions * r) != 0)
        HEAD_DownloadWaveform(c, r, ink.c_str(), colour, true);
    }
  }
}

bool UI_PAGE_HeadsLayout2::OnCommand(int id, bool async) {
  PlxPanel* panel = MainPlxPanel();
  switch (id) {
    case ID_NUMBER_OF_COLORS:
    case ID_HEADS_PER_COLOR:
      CountsChanged(id);
      return true;
    case ID_NUMBER_OF_HEADS:
      if (PlxAppCore* app = GetAppCore()) app->RefreshInkSet(true);
      InitPrintModes();
      CountsChanged(id);
      return true;
    case ID_RESET_PORTS: {
      // A declined question still returns true, since the command has been dealt with. Without a
      // panel nothing can be asked, so nothing is changed.
      if (panel == nullptr || !panel->YesNoBox("Reset ports to 0?")) return true;
      const int columns = std::clamp(Heads().ink_rows.load(), 0, kPositions);
      const int rows =
          std::clamp(static_cast<int>(PanelParm("HeadsLayout.HeadsPerColor")), 1, kPositions);
      // Clears only the positions in use, whereas the default command below restores all 64.
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) parms[ID_HEADPORT1 + c + kPositions * r].Set(0, false);
      print::HeadsSettingsChanged().store(true);
      panel->ShowPage(nullptr);
      return true;
    }
    case ID_SET_DEFAULT_PORTS:
      if (panel == nullptr || !panel->YesNoBox("Set ports to default values?")) return true;
      for (int i = 0; i < kPositions * kPositions; ++i) parms[ID_HEADPORT1 + i].ResetToDefault();
      print::HeadsSettingsChanged().store(true);
      panel->ShowPage(nullptr);
      return true;
    case ID_SET_DEFAULT_XOFFSETS:
      if (panel == nullptr || !panel->YesNoBox("Set offsets to default values?")) return true;
      // The change flag is not raised here, so new X offsets alone do not enable the
      // reinitialisation button.
      for (int i = 0; i < kPositions * kPositions; ++i) parms[ID_HEADOFFSET1 + i].ResetToDefault();
      panel->ShowPage(nullptr);
      return true;
    case ID_FIRE6_PULSES:
      // The command runs twice. The first pass hands the same id to the panel and returns; the
      // second arrives with async set and does the downloads, which may cover 64 positions.
      if (!async) {
        if (panel != nullptr) panel->ExecuteAsync(id, true);
        return true;
      }
      DownloadWaveforms();
      return true;
    case ID_HEADS_REINIT:
      HEAD_Control(2);
      if (panel != nullptr) panel->ShowPage("HeadsDiagnostics");
      return true;
    default:
      break;
  }
  // The icon and the title of a section act alike: ids 1511 and 1544 both give section 1, and
  // other ids give -1.
  const int section = id >= ID_TREE1 && id <= ID_TREE1 + 2     ? id - ID_TREE1
                      : id >= ID_TITLE1 && id <= ID_TITLE1 + 2 ? id - ID_TITLE1
                                                               : -1;
  if (section >= 0) {
    const int rows = std::clamp(static_cast<int>(PanelParm("HeadsLayout.HeadsPerColor")), 1, kPositions);
    sections_ = ToggleSection(sections_, section, rows);
    if (panel != nullptr) panel->ShowPage(nullptr);
    return true;
  }
  return OnControl(id, async);
}

bool UI_PAGE_HeadsLayout2::OnControl(int id, bool async) {
  // A port entry takes effect only through a later reinitialisation, so it is just marked as a
  // pending change.
  if (id >= ID_HEADPORT1 && id < ID_HEADPORT1 + kPositions * kPositions) {
    print::HeadsSettingsChanged().store(true);
    if (PlxPanel* panel = MainPlxPanel()) panel->ShowPage(nullptr);
    return false;
  }
  // Voltages, unlike ports, are sent to the head directly. This uses the same two passes as the
  // pulses command.
  if (id >= ID_HEADVOFFSET1 && id < ID_HEADVOFFSET1 + kPositions * kPositions) {
    if (!async) {
      if (PlxPanel* panel = MainPlxPanel()) panel->ExecuteAsync(id, true);
      return true;
    }
    // Reverses the id formula of the fields: id 599 gives k = 10, which is column 2, row 1.
    const int k = id - ID_HEADVOFFSET1;
    HEAD_SetHeadVoltage(k % kPositions, k / kPositions, static_cast<float>(parms[id].Value()));
    return true;
  }
  return false;
}
