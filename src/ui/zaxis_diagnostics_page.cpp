/*
 * Shows the state of the linked height drive, its two motors and two encoders, and sends homing,
 * zeroing, alignment and jog actions to the drive. One row table supplies the captions, axis
 * numbers, ids and configuration keys for the layout, the updates and the commands. Build records
 * the status codes it drew, and Update asks the panel to show the page again when one changes. Jog
 * keys act at once in OnCommand, while the other row keys go through OnControl twice, first to
 * hand the work to the panel and then to run it.
 */
#include "ui/zaxis_diagnostics_page.h"

#include <cstdio>

#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/widget.h"
#include "machine/ctrl_control.h"
#include "machine/model12_record.h"
#include "machine/plotter.h"
#include "ui/diagnostics_page.h"

namespace {

// An id is kIdBase + 10 * row + column: column 1 is the position field and the buttons start at
// column 2. Thus 1725 is 13 past the base, row 1 and column 3, the second button of Motor 1.
constexpr int kIdBase = 1712;
constexpr int kIdsPerRow = 10;
constexpr int kMaxButtons = 6;

struct RowDef {
  const char* name;
  int axis;
  ZDiagButton buttons[kMaxButtons];
};

// Rows follow the screen order, not the axis order: Encoder 1 is axis 3 and comes before Motor 2,
// axis 2. Ids must run on without gaps within a row, because ZDiagActionKey finds a button by its
// column. Unused entries are zero-filled, and their id 0 ends the row.
const RowDef kRows[kZDiagRows] = {
    {"Z axis", 0,
     {{"Home", false, "HomePosition", 1714, 0x4},
      {"Set Zero", false, "Initialize", 1715, 0xC000000},
      {"Home from E1", false, "HomeFromE1", 1716, 0},
      {"Home from E2", false, "HomeFromE2", 1717, 0}}},
    {"Motor 1", 1,
     {{"Home", false, "M1_Home", 1724, 0x4},
      {"Home from E2", false, "M1_HomeFromE2", 1725, 0},
      {"Align to M2", false, "M1_MoveToM2", 1726, 0},
      {"Icon_Heads_up", true, nullptr, 1727, 0x100000},
      {"Icon_Heads_down", true, nullptr, 1728, 0x100000}}},
    {"Encoder 1", 3,
     {{"Set Zero", false, "E1_Zero", 1734, 0xC000000},
      {"Copy from E2", false, "E1_CopyFromE2", 1735, 0xC000000}}},
    {"Motor 2", 2,
     {{"Home", false, "M2_Home", 1744, 0x4},
      {"Home from E1", false, "M2_HomeFromE1", 1745, 0},
      {"Align to M1", false, "M2_MoveToM1", 1746, 0},
      {"Icon_Heads_up", true, nullptr, 1747, 0x100000},
      {"Icon_Heads_down", true, nullptr, 1748, 0x100000}}},
    {"Encoder 2", 4,
     {{"Set Zero", false, "E2_Zero", 1754, 0xC000000},
      {"Copy from E1", false, "E2_CopyFromE1", 1755, 0xC000000}}},
};

constexpr int kJogs[] = {1727, 1728, 1747, 1748};

void Log(const char* format, int a, int b = 0) {
  LogPrint(GetLog(), AppLogCategories[kLogMainApp], format, a, b);
}

QELdrv* ZDevice() { return Plotter().ZAxisDevice; }

// Without a main panel the key counts as released, so a jog command then carries 0.
bool Pressed(int id) {
  QELpanel* panel = MainPanel();
  return panel != nullptr && panel->widget_table()[id].pressed();
}

}  // namespace

// For a row out of range the count is 0 and the result null, so a loop over the count does
// nothing.
const ZDiagButton* ZDiagButtons(int row, int* count) {
  *count = 0;
  if (row < 0 || row >= kZDiagRows) return nullptr;
  while (*count < kMaxButtons && kRows[row].buttons[*count].id != 0) ++*count;
  return kRows[row].buttons;
}

const char* ZDiagActionKey(int id) {
  const int l = (id - kIdBase) / kIdsPerRow, b = (id - kIdBase) % kIdsPerRow;
  // The test against the base is needed because integer division rounds toward zero: 1711 would
  // otherwise give row 0. Image keys have no key text, so they yield null as well.
  if (id < kIdBase || l >= kZDiagRows || b < 2 || b > 5) return nullptr;
  int count = 0;
  const ZDiagButton* buttons = ZDiagButtons(l, &count);
  return b - 2 < count ? buttons[b - 2].key : nullptr;
}

// Works from the given row states alone and does not touch the drive.
std::vector<StatusControl> ZDiagLayout(const ZDiagRowState (&rows)[kZDiagRows], bool simulated) {
  std::vector<StatusControl> out;
  const auto add = [&](int id, const char* name, const char* image, const char* caption, double x,
                       double y, double w, double h, int style) {
    out.push_back({id, name, image ? image : "", caption ? caption : "", x, y, w, h, style});
  };
  add(1616, "ID_TEXT1", nullptr, "Linked motor control", 1.5, 0, 5, 0.5, 0x18);
  add(1617, "ID_TEXT2", nullptr, "Machine front - Fabric exit", 1.5, 2.5, 5, 0.5, 0x18);
  add(1618, "ID_TEXT3", nullptr, "Machine back - Fabric entry", 1.5, 6.0, 5, 0.5, 0x18);
  int counter = -1;
  for (int i = 0; i < kZDiagRows; ++i) {
    // Rows 1 and 3 skip a slot to leave room for the headings at 2.5 and 6.0. The counter runs 0,
    // 2, 3, 5, 6, which gives y = 1, 3.4, 4.6, 7 and 8.2.
    counter += i == 1 || i == 3 ? 2 : 1;
    const double y = 1 + 1.2 * counter;
    const ZDiagRowState& s = rows[i];
    const int code = simulated ? 1 : s.code;
    char caption[128];
    std::snprintf(caption, sizeof caption, "%s - %s", kRows[i].name, simulated ? "Ready" : s.text);
    add(0, "", nullptr, caption, 1.5, y, 6.0, 0.75, 0x10001400 | StatusFrameColour(code));
    add(kIdBase + 1 + kIdsPerRow * i, "ID_ZM_ENCODER+i*N_IDS", nullptr, "Position", 1.5, y, 0.75,
        0.75, 0x802840);
    // Encoder rows keep their buttons without being ready; the linked axis and the motors show
    // theirs when ready or simulated.
    if (!(simulated || i == 2 || i == 4 || s.ready)) continue;
    double x = 2.25;
    int count = 0;
    const ZDiagButton* buttons = ZDiagButtons(i, &count);
    for (int b = 0; b < count; ++b) {
      const ZDiagButton& e = buttons[b];
      const double w = e.image ? 0.7 : 1.3125;
      add(e.id, "ZD_buttons[i][b].id", e.image ? e.caption : nullptr, e.image ? nullptr : e.caption,
          x, y, w, 0.75, e.bits | 0x800400);
      // Widths differ between image and text keys, so the position is summed up: Motor 1 has three
      // text keys from 2.25, and its first arrow starts at 2.25 + 3 * 1.3125 = 6.1875.
      x += w;
    }
  }
  add(UI_PAGE_AdvancedZdiag::ID_BACK, "ID_BACK", "Icon_Back", nullptr, 0, 9.0, 1, 1, 0x400);
  return out;
}

void UI_PAGE_AdvancedZdiag::Build(QELpage* target) {
  ClearControls();
  if (target == nullptr) target = this;
  ZDiagRowState rows[kZDiagRows];
  PLOTTER& m = Plotter();
  QELdrv* z = ZDevice();
  for (int i = 0; i < kZDiagRows; ++i) {
    int code = -1;
    rows[i].text = m.GetAxisStatusText(z, kRows[i].axis, &code);
    rows[i].code = code;
    rows[i].ready = z != nullptr && (m.GetReadyMask({{z, kRows[i].axis}}) & 1u) != 0;
    // Keeps the code that was drawn, for Update to compare with.
    codes_[i] = CtrlSimulation ? 1 : code;
  }
  AddLayout(target, ZDiagLayout(rows, CtrlSimulation));
}

void UI_PAGE_AdvancedZdiag::Update(bool) {
  // The jog keys follow the service key on every machine, simulated or not.
  const bool service = Model12().ServiceButton != 0;
  for (int id : kJogs) GetWidget(id)->Enable(service);
  QELdrv* z = ZDevice();
  if (z == nullptr || CtrlSimulation) return;
  PLOTTER& m = Plotter();
  for (int i = 0; i < kZDiagRows; ++i) {
    int code = -1;
    m.GetAxisStatusText(z, kRows[i].axis, &code);
    // A changed code can alter the caption, the frame colour and which buttons exist, so updating
    // the position text would not be enough. The return leaves the remaining rows for a later
    // update.
    if (code != codes_[i]) {
      if (QELpanel* panel = MainPanel()) panel->ShowPage(nullptr);
      return;
    }
    if (const QELaxis* a = z->Axis(kRows[i].axis))
      GetWidget(kIdBase + 1 + kIdsPerRow * i)->Printf("%d", static_cast<int>(a->actual_value));
  }
  // Indexed by axis, not by row: the third entry is the home key of Motor 2, which is axis 2 but
  // row 3.
  const int homes[] = {1714, 1724, 1744};
  for (int axis = 0; axis < 3; ++axis)
    if (const QELaxis* a = z->Axis(axis)) GetWidget(homes[axis])->SetValue(a->ref_done != 0);
}

bool UI_PAGE_AdvancedZdiag::OnCommand(int id, bool async) {
  switch (id) {
    case ID_BACK:
      if (QELpanel* panel = MainPanel()) panel->ShowPage("Diagnostics");
      return true;
    case 1727:
    case 1728:
    case 1747:
    case 1748: {
      // Press and release share this path; the key state decides whether the jog is started with 1
      // or ended with 0.
      const int pressed = Pressed(id) ? 1 : 0;
      const char* format = id == 1727   ? "ID_M1_UP=%d"
                           : id == 1728 ? "ID_M1_DOWN=%d"
                           : id == 1747 ? "ID_M2_UP=%d"
                                        : "ID_M2_DOWN=%d";
      Log(format, pressed);
      if (QELdrv* z = ZDevice())
        z->Jog(id < 1740 ? 1 : 2, pressed, id == 1727 || id == 1747 ? 1 : 0, QELdrv::kKeep,
               QELdrv::kKeep, QELdrv::kKeep);
      return true;
    }
    default:
      return OnControl(id, async);
  }
}

bool UI_PAGE_AdvancedZdiag::OnControl(int id, bool async) {
  const int l = (id - kIdBase) / kIdsPerRow, b = (id - kIdBase) % kIdsPerRow;
  Log("l=%d, b=%d", l, b);
  // Ids outside the rows are taken and ignored: no command reaches the main panel from here.
  if (id < kIdBase || l >= kZDiagRows) return true;
  // The first call only hands the id to the panel; the drive is addressed in the asynchronous
  // call.
  if (!async) {
    if (QELpanel* panel = MainPanel()) panel->ExecuteAsync(id, true);
    return true;
  }
  // Columns without an action, such as the position field, give a null key and end here without a
  // command.
  if (const char* key = ZDiagActionKey(id))
    if (QELdrv* z = ZDevice()) z->SetConfig(key, {}, {}, {});
  return true;
}
