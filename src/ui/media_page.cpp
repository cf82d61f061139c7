/*
 * Lays out the media page and the head-gap keyboard as lists of controls computed from the model
 * and options, and turns their buttons into preset changes and machine moves. The values being
 * edited live in one shared record, and remembered_ tells which preset they belong to, so a switch
 * saves them under the old name before loading the new one. On models 0 to 2 a chosen preset or an
 * edited gap also moves the heads: OnCommand first runs with async false and queues the same id,
 * and the second call does the blocking move.
 */
#include "ui/media_page.h"

#include "app/core/media_store.h"
#include "app/core/plx_panel_flags.h"
#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/keyboard.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/widget.h"
#include "machine/ctrl_control.h"
#include "print/print_path.h"
#include "ui/local_mode_page.h"
#include "ui/media_store_ui.h"
#include "ui/plx_panel.h"
#include "ui/plx_panel_internal.h"
#include "ui/remote_mode_page.h"

namespace {

constexpr int kCappedStatus = 33;
constexpr int kHeadGapParm = 181;
// Length of the test sheet's move in counts; the sign gives the direction, so Load sends 580000
// and Eject sends -580000.
constexpr int kTestSheetCounts = 580000;
constexpr const char* kDefault = "Default";

// On these models the media page moves the heads as soon as a gap or preset changes; the others
// only save an edited gap there and get check and arrow buttons on the keyboard.
bool ZModel(int m) { return m >= 0 && m <= 2; }
int IntParm(const char* name) { return static_cast<int>(PanelParm(name)); }

void Add(std::vector<StatusControl>& out, int id, const char* name, const char* image,
         const char* caption, double x, double y, double w, double h, int style) {
  out.push_back({id, name ? name : "", image ? image : "", caption ? caption : "", x, y, w, h, style});
}

QELparm* CurrentNameParm() { return QELparm::FindExisting("Status.CurrentMediaName"); }
std::string CurrentName() {
  QELparm* p = CurrentNameParm();
  return p != nullptr ? p->GetText(false) : std::string();
}

// Waits until the move ends, so it belongs on the worker. The height comes from the current
// record, so a newly chosen preset must be loaded first.
void HeadsToGap() {
  CTRL_ExecuteCommand(CMD_Z_POSITION | kCtrlWaitFlag, HeadGapCounts(CurrentMediaPreset().head_height_mm));
}

void SaveHeadGap() {
  LogPrint(GetLog(), AppLogCategories[kLogMainApp], "Head height changed to '%.2f'",
           static_cast<double>(CurrentMediaPreset().head_height_mm));
  MediaStore::Save(GetApp(), CurrentName());
}

// Waits for a machine command; false when it failed or timed out.
bool Run(int code, int a1 = 0, int a2 = 0, int a3 = 0, int a4 = 0) {
  return CTRL_ExecuteCommand(code | kCtrlWaitFlag, a1, a2, a3, a4) != 0;
}

}  // namespace

std::vector<StatusControl> MediaPageLayout(const MediaLayoutInput& in) {
  std::vector<StatusControl> out;
  // The tension button takes its room from the name: 1 + 2.25 = 3.25, where the button starts, and
  // 3.25 + 0.75 = 4, where the head gap starts. Without it the name is 3 wide and also ends at 4.
  const bool tension = (in.model == 10 || in.model == 11 || in.model == 14) && in.winder_type == 0 &&
                       in.builtin_winder != 1;
  Add(out, 0, nullptr, nullptr, "<Media>", 1, 1.1, 6, 1, 0x1400);
  Add(out, 172, "ID_MEDIANAME", nullptr, "<Media name>", 1, 1.25, tension ? 2.25 : 3, 0.75, 0x8C0);
  if (tension) Add(out, 178, "ID_MEDIA_TENSION", nullptr, "<Tensioning>", 3.25, 1.25, 0.75, 0.75, 0x8C0);
  Add(out, 181, "ID_HEAD_HEIGHT", nullptr, "<Head gap>", 4, 1.25, 1, 0.75, 0x940);
  Add(out, 176, "ID_MEDIA_WIDTH", nullptr, "<Width>", 5, 1.25, 1, 0.75, 0x940);
  Add(out, 174, "ID_ADDMEDIA", "Icon_Add[24,24]", nullptr, 6, 1.5, 0.5, 0.5, 0x528);
  Add(out, 175, "ID_DELMEDIA", "Icon_Trash[24,24]", nullptr, 6.5, 1.5, 0.5, 0.5, 0x528);

  Add(out, 0, nullptr, nullptr, "<Bidirectional alignment>", 1, 3.1, 6, 1, 0x1400);
  Add(out, 40, "ID_PRINTSTART", nullptr, "<Print start>", 1, 3.25, 1, 0.75, 0x940);
  Add(out, 1326, "ID_BIDIR_ALIGNMENT_TEST", nullptr, "<Test>", 2, 3.5, 1, 0.5, 0x510);
  // Each variant fills columns 3 to 6, up to the check button. Ids count up from 187, so with four
  // speeds k = 3 gives id 190 at 3 + 0.75 * 3 = 5.25; the UV pair uses 187 and 189 and leaves 188
  // out.
  if (in.uv) {
    Add(out, 187, "ID_BIDIR1", nullptr, "StdSpeed", 3, 3, 1.5, 1, 0x940);
    Add(out, 189, "ID_BIDIR3", nullptr, "MaxSpeed", 4.5, 3, 1.5, 1, 0x940);
  } else if (in.model == 8 || (in.model >= 10 && in.model <= 14)) {
    const char* captions[] = {"StdSpeed", "HiSpeed", "FastSpeed", "MaxSpeed"};
    const char* names[] = {"ID_BIDIR1", "ID_BIDIR1+1", "ID_BIDIR1+2", "ID_BIDIR1+3"};
    for (int k = 0; k < 4; ++k)
      Add(out, 187 + k, names[k], nullptr, captions[k], 3 + 0.75 * k, 3.25, 0.75, 0.75, 0x940);
  } else {
    const char* captions[] = {"StdSpeed", "HiSpeed", "MaxSpeed"};
    const char* names[] = {"ID_BIDIR1", "ID_BIDIR1+1", "ID_BIDIR1+2"};
    for (int k = 0; k < 3; ++k)
      Add(out, 187 + k, names[k], nullptr, captions[k], 3 + k, 3.25, 1, 0.75, 0x940);
  }
  Add(out, 1327, "ID_BIDIR_ALIGNMENT_VERIFICATION", nullptr, "<Check>", 6, 3.5, 1, 0.5, 0x510);

  if (in.uv) {
    Add(out, 0, nullptr, nullptr, "UV lamps", 1, 5, 6, 0.75, 0x1400);
    Add(out, 1616, "ID_TEXT1", nullptr, "<Power>", 1, 5.1, 0, 0.55, 0x118);
    Add(out, 179, "ID_UV_LAMPS_POWER", nullptr, "<Power>", -1, 5.1, 1, 0.55, 0x978);
    Add(out, 1617, "ID_TEXT2", nullptr, "<Light>", -1, 5.1, 0, 0.55, 0x118);
    Add(out, 180, "ID_UV_BOTH_LAMPS", nullptr, "<Light>", -1, 5.1, 1, 0.55, 0x938);
  } else if (AntifoamModel(in.model)) {
    // The antifoam controls go on row 5, where a UV machine has its lamps, so the two never meet
    // on one page.
    for (StatusControl& c : AntifoamLine(5)) out.push_back(std::move(c));
  }

  Add(out, 0, nullptr, nullptr, "<Feeding compensation>", 1, 7, 4, 0.75, 0x1400);
  Add(out, 196, "ID_FEEDING_COMP_TEXT", nullptr, "<Compensation value>", 1, 7.1, 0, 0.55, 0x118);
  Add(out, 195, "ID_FEEDING_COMP", nullptr, nullptr, -1, 7.1, 1, 0.55, 0x938);
  if (in.level > 3) {
    Add(out, 1625, "ID_TEXT10", nullptr, "Test sheet", 1.5, 9.35, 1.5, 0.5, 0x158);
    Add(out, 207, "ID_FEEDING_SHEET_FWD", nullptr, "Load", 3, 9.25, 1, 0.75, 0x510);
    Add(out, 208, "ID_FEEDING_SHEET_BCK", nullptr, "Eject", 4, 9.25, 1, 0.75, 0x510);
  }
  Add(out, 205, "ID_SAVEMEDIA", "Icon_Back", nullptr, 0, 9, 1, 1, 0x400);
  return out;
}

std::vector<StatusControl> HeadGapKeyboardLayout(int model) {
  std::vector<StatusControl> out;
  if (ZModel(model)) return out;
  Add(out, 206, "ID_HEAD_HEIGHT_CHECK", nullptr, "<Check height>", 0, 9, 3, 1, 0x518);
  Add(out, 1473, "ID_LEFT", "Arrow_left", nullptr, 6, 9, 1, 1, 0x100400);
  Add(out, 1474, "ID_RIGHT", "Arrow_right", nullptr, 7, 9, 1, 1, 0x100400);
  return out;
}

// ---- the media page ----

void UI_PAGE_MediaAndAlignments::Build(QELpage* target) {
  ClearControls();
  if (target == nullptr) target = this;
  // These inputs are sampled here, so a later change of level or winder options shows after the
  // next Build.
  MediaLayoutInput in;
  in.model = ModelId.load();
  in.uv = UvOption;
  in.winder_type = IntParm("Motion.Winder.Type");
  in.builtin_winder = IntParm("Options.BuiltinWinderUnwinder");
  QELapp* app = GetApp();
  in.level = app != nullptr ? app->CurrentLevel() : 0;
  AddLayout(target, MediaPageLayout(in));
  PlxPanel::AddKeypad(target, 5.5, 6.75, 0.75, true);
}

// Notes which preset the loaded values belong to; SwitchPreset needs this because the name
// parameter has already changed by then. Delete is off for Default and while a job is not idle.
void UI_PAGE_MediaAndAlignments::OnEnter() {
  remembered_ = CurrentName();
  GetWidget(ID_DELMEDIA)->Enable(remembered_ != kDefault && JobState.load() == kJobIdle);
}

void UI_PAGE_MediaAndAlignments::Update(bool) {
  const bool idle = JobState.load() == kJobIdle;
  for (int id : {172, 174, 176, 1616, 187, 188, 189, 190, 1326, 1327}) GetWidget(id)->Enable(idle);
}

void UI_PAGE_MediaAndAlignments::Rebuild() {
  if (QELpanel* panel = MainPanel()) panel->ShowPage(nullptr);
}

// Runs once the name parameter holds the new choice. With A remembered and B chosen, the record is
// saved to A and B is loaded; if B fails to load, LoadedName still gives A, and both remembered_
// and the parameter go back to A. An empty remembered_ skips the save.
void UI_PAGE_MediaAndAlignments::SwitchPreset() {
  // The record still holds the remembered preset's values and edits: they go to its file first.
  if (!remembered_.empty()) MediaStore::Save(GetApp(), remembered_);
  const std::string chosen = CurrentName();
  remembered_ = chosen;
  MediaStore::Load(GetApp(), chosen);
  // A preset that did not load leaves the record with the values of the one loaded before; the
  // name goes back to it, so that the next save writes them where they belong.
  const std::string loaded = MediaStore::LoadedName();
  if (!loaded.empty() && loaded != chosen) {
    remembered_ = loaded;
    if (CurrentName() != loaded) {
      if (QELparm* p = CurrentNameParm()) p->SetText(loaded, false);
    }
  }
  Rebuild();
}

bool UI_PAGE_MediaAndAlignments::OnCommand(int id, bool async) {
  QELpanel* panel = MainPanel();
  switch (id) {
    case ID_MEDIANAME:
      // The second pass, on the worker: the preset is loaded by now, so the heads go to its own
      // gap.
      if (async) {
        HeadsToGap();
        return true;
      }
      SwitchPreset();
      if (ZModel(ModelId.load()) && panel != nullptr) panel->ExecuteAsync(id, true);
      return true;
    case ID_ADDMEDIA:
      if (async) return false;
      MediaStore::New(GetApp());
      // Read back rather than taken from the result: a cancelled or refused New leaves the old
      // name current.
      remembered_ = CurrentName();
      Rebuild();
      return true;
    case ID_DELMEDIA:
      if (async) return false;
      MediaStore::Delete(GetApp());
      remembered_ = CurrentName();
      Rebuild();
      return true;
    case ID_HEAD_HEIGHT:
      // Other models just save the edited gap. Models 0 to 2 defer to the worker, where the save
      // follows the move.
      if (!ZModel(ModelId.load())) {
        if (async) return false;
        SaveHeadGap();
      } else if (!async) {
        if (panel != nullptr) panel->ExecuteAsync(id, true);
      } else {
        HeadsToGap();
        SaveHeadGap();
      }
      return true;
    case 197:
    case 199:
    case 1326:
    case 1327:
      if (async) return false;
      PanelTestDrawControl(id);
      return true;
    case ID_SAVEMEDIA:
      if (async) return false;
      MediaStore::Save(GetApp(), CurrentName());
      if (panel != nullptr) panel->ShowPage("LocalModePage");
      return true;
    case ID_FEEDING_SHEET_FWD:
    case ID_FEEDING_SHEET_BCK: {
      if (async) return false;
      Run(CMD_Y_POSITION, id == ID_FEEDING_SHEET_FWD ? kTestSheetCounts : -kTestSheetCounts, 1,
          PanelBeltJogSpeed(), 0);
      return true;
    }
    default:
      return OnControl(id, async);
  }
}

// ---- the head-gap keyboard ----

void UI_PAGE_HeadGap_Keyboard::Build(QELpage* target) {
  ClearControls();
  if (target == nullptr) target = this;
  AddLayout(target, HeadGapKeyboardLayout(ModelId.load()));
}

bool UI_PAGE_HeadGap_Keyboard::TypedValueValid() {
  // In a window that is not a keyboard the cast gives null and the value counts as invalid, so the
  // check button is disabled and a check moves nothing.
  const auto* keyboard = dynamic_cast<const QELkeyboard*>(window());
  return keyboard != nullptr && keyboard->IsValueValid();
}

void UI_PAGE_HeadGap_Keyboard::Update(bool) {
  GetWidget(ID_HEAD_HEIGHT_CHECK)->Enable(TypedValueValid());
}

bool UI_PAGE_HeadGap_Keyboard::OnCommand(int id, bool async) {
  if (id != ID_HEAD_HEIGHT_CHECK && id != ID_LEFT && id != ID_RIGHT) return OnControl(id, async);
  if (async) return false;
  // The arrows send a command on press and on release: the press starts the jog and the release
  // stops it. In the arguments of CMD_X_JOG, 1, 1 is left, 1, 0 is right and 0, 0 is stop.
  const bool pressed = GetWidget(id)->pressed();
  const bool capped = CTRL_GetStatus(kCappedStatus) != 0;
  switch (id) {
    case ID_HEAD_HEIGHT_CHECK:
      // The keyboard hands every valid text to the parameter: its value is the typed gap.
      if (TypedValueValid()) Run(CMD_Z_POSITION, HeadGapCounts(QELparm::ById(kHeadGapParm).Value()));
      return true;
    case ID_LEFT:
      if (!pressed) {
        Run(CMD_X_JOG, 0, 0);
        return true;
      }
      // Uncapping, then the move to the printing position, then the jog: each step waits for the
      // one before, and a failure ends the sequence so that the carriage is not jogged while still
      // capped.
      if (capped) {
        if (!Run(CMD_SET_CAPPING, 0)) return true;
        if (!Run(CMD_X_POSITION, IntParm("Motion.Carriage.PrintingPosition"), 0,
                 PanelCarriageJogSpeed()))
          return true;
      }
      Run(CMD_X_JOG, 1, 1);
      return true;
    // Only ID_RIGHT gets here, because the test at the top passes other ids on. A press while
    // capped is ignored; the release still sends the stop.
    default:
      if (!pressed)
        Run(CMD_X_JOG, 0, 0);
      else if (!capped)
        Run(CMD_X_JOG, 1, 0);
      return true;
  }
}
