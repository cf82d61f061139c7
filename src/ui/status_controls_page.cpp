#include "ui/status_controls_page.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "app/core/plx_app_core.h"
#include "app/core/plx_panel_flags.h"
#include "app/core/plx_parms.h"
#include "app/core/plx_startup.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/parm.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/ui_style.h"
#include "frameworklib/ui/widget.h"
#include "frameworklib/writefilter.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/ink_channels.h"
#include "machine/machine_tasks.h"
#include "machine/model12_record.h"
#include "machine/plotter.h"
#include "platform/clock.h"
#include "print/print_path.h"
#include "print/receive_ring.h"
#include "ui/plx_panel.h"
#include "ui/plx_panel_commands.h"

namespace {

constexpr double kPx = 4096;  // a position or size of 4096 + n is n pixels
constexpr double kUnitY = 8.7, kUnitH = 1.3, kSmallH = 0.65;
constexpr int kValueW = 65, kIconW = 44;
constexpr int kMainStyle = 0x8419;
constexpr int kValueStyle = 0x48518;
constexpr int kHeldOff = 0x8000000;  // switching off needs the 3-s hold
constexpr int kGlueModeId = 215;
constexpr int kPressureRollId = 50;
constexpr int kGlueBit = 13, kFoldBit = 2;
constexpr int kMediaPresentStatus = 92;

std::atomic<int> g_ticks{0};

// The unit buttons in slot order (the dryer's panel tab holds no small buttons).
constexpr int kUnitButtonIds[] = {82, 46, 42, 50, 54, 66, 58, 85, 63, 81};

double Parm(const char* name) {
  const QELparm* p = QELparm::FindExisting(name);
  return p != nullptr ? p->Value() : 0;
}
int IntParm(const char* name) { return static_cast<int>(Parm(name)); }
bool GlueMode() { return parms[kGlueModeId].Value() != 0; }
bool JobActive() { return JobState.load(std::memory_order_relaxed) != kJobIdle; }
bool WasherModel(int m) { return (m >= 0 && m <= 6) || m == 12 || m == 13; }
bool VacuumModel(int m) { return (m >= 7 && m <= 11) || m == 14; }
bool SafetyModel(int m) { return m == 12 || m == 13; }

StatusLayoutInput ReadLayoutInput() {
  StatusLayoutInput in;
  in.model = ModelId.load();
  in.screen_width = QELpanel::GetScreenWidth();
  in.pane_kind = IntParm("Settings.LeftInfoPane");
  in.environment_sensor = Ink().EnvValid != 0;
  in.media_counter = IntParm("Settings.ShowMediaCounter") == 1;
  in.speed_limit = IntParm("Settings.Carriage.SpeedLimit");
  in.colors = IntParm("HeadsLayout.NumberOfColors");
  in.widener = IntParm("Options.EnableWidener");
  in.static_bars = IntParm("Options.EnableStaticBars") != 0;
  in.discharge_bar = IntParm("Options.StaticDischargeBar") != 0;
  in.pressure_roll = IntParm("Options.PressureRoll") != 0;
  in.moving_roll = IntParm("Options.EnableMovingRoll") != 0;
  in.moving_roll_heater = IntParm("Options.MovingRollHeater") != 0;
  in.extraction = IntParm("Options.EnableExtraction") != 0;
  in.ir_lamps = IntParm("Options.EnableIRlamps") != 0;
  in.belt_heater = IntParm("Options.EnableBeltHeater") != 0;
  in.feeder = IntParm("Options.ExternalFeeder") != 0;
  in.selvedges = IntParm("Status.WidenerSelvedgesPresent") != 0;
  in.dryer_kind = GetDryerKind(in.model, IntParm("Options.EnableDryer"));
  in.dryer_panel_shown = DryerPanelShown.load();
  // The builder's vacuum zones (3 or 5) are the plate power's steps; 0 without a scale.
  in.vacuum_power_steps = MachineTasks().VacuumZoneCount;
  return in;
}

struct LayoutBuilder {
  std::vector<StatusControl> out;
  void Add(int id, const char* name, const char* image, const char* caption, double x, double y,
           double w, double h, int style) {
    out.push_back({id, name, image ? image : "", caption ? caption : "", x, y, w, h, style});
  }
  // A small button at pixel x on the unit row.
  void Small(int id, const char* name, const char* image, int x, int w, int style) {
    Add(id, name, image, nullptr, kPx + x, kUnitY, kPx + w, kSmallH, style);
  }
};

// The unit button's lamp (12 px at 4 px from its left edge) and a gap: no small key lies there.
constexpr int kLampRoom = 18;
// A slot narrower than this leaves the unit's name no room.
constexpr int kMinSlot = 60;

// The narrowest a small key may get: its icon (the skin's are 32 px square, the selvedges' 60
// px wide) with a 2-px margin each side; a value key "+100%" in the tiny font within its
// button margins.
int KeyMinWidth(const StatusControl& key) {
  if (key.image.empty()) return 54;
  return (key.image == "icon_selvedge5" ? 60 : 32) + 4;
}

int Pixel(double v) { return static_cast<int>(v - kPx); }

// A unit's small keys stand side by side up to its slot's right edge. When the slot leaves them
// less room than they take right of the unit button's lamp (many units on the layout), each is
// narrowed by its share of what is missing, never below its minimum: a key over the lamp or
// past the slot's left edge would hide it or lie over the unit before, and one narrower than its
// icon would cut it.
void FitSmallKeys(std::vector<StatusControl>& out, std::size_t keys, int left, int right) {
  if (keys >= out.size()) return;
  std::vector<StatusControl*> row;
  int lowest = right, widths = 0, minimums = 0;
  for (std::size_t i = keys; i < out.size(); ++i) {
    row.push_back(&out[i]);
    lowest = std::min(lowest, Pixel(out[i].x));
    widths += Pixel(out[i].w);
    minimums += std::min(KeyMinWidth(out[i]), Pixel(out[i].w));
  }
  if (lowest >= left) return;
  const int room = std::max(0, right - left);
  std::sort(row.begin(), row.end(),
            [](const StatusControl* a, const StatusControl* b) { return a->x < b->x; });
  // From the right edge leftwards, so that they stay side by side.
  int edge = right;
  for (auto it = row.rbegin(); it != row.rend(); ++it) {
    StatusControl& c = **it;
    const int w = Pixel(c.w), least = std::min(KeyMinWidth(c), w);
    // Even at their narrowest they would not fit: all narrowed alike instead.
    const int narrowed =
        minimums > room
            ? static_cast<int>(static_cast<long long>(w) * room / widths)
            : w - static_cast<int>(static_cast<long long>(w - least) * (widths - room) /
                                   std::max(1, widths - minimums));
    c.x = kPx + (edge - narrowed);
    c.w = kPx + narrowed;
    edge -= narrowed;
  }
}

// The room a unit's slot needs: its lamp, its small keys at their narrowest and the gap.
int SlotNeed(const std::vector<StatusControl>& out, std::size_t keys) {
  int need = kLampRoom + 2;
  for (std::size_t i = keys; i < out.size(); ++i) need += KeyMinWidth(out[i]);
  return std::max(kMinSlot, need);
}

// The slot widths: equal, as long as every unit's keys fit its slot; otherwise the units that
// need more get what they need and the others share the rest alike.
std::vector<int> SlotWidths(const std::vector<int>& need, int total) {
  const int n = static_cast<int>(need.size());
  std::vector<int> width(need.size(), total / n);
  std::vector<bool> fixed(need.size(), false);
  for (bool changed = true; changed;) {
    changed = false;
    int rest = total, free = 0;
    for (int k = 0; k < n; ++k) {
      if (fixed[k]) rest -= need[k];
      else ++free;
    }
    if (free == 0) break;
    for (int k = 0; k < n; ++k) {
      if (fixed[k]) continue;
      if (need[k] > rest / free) {
        fixed[k] = true;
        changed = true;
      }
    }
    for (int k = 0; k < n; ++k) width[k] = fixed[k] ? need[k] : rest / free;
  }
  // Units whose keys cannot all fit at their narrowest share the row by their needs.
  int sum = 0;
  for (int w : width) sum += w;
  if (sum > total) {
    int need_sum = 0;
    for (int v : need) need_sum += v;
    for (int k = 0; k < n; ++k) width[k] = need[k] * total / need_sum;
    sum = 0;
    for (int w : width) sum += w;
  }
  // What the divisions left over goes to the last slot, so that the row keeps its extent.
  width.back() += total - sum;
  return width;
}

// One unit's button and small keys in the slot at pixel x, slot pixels wide.
void AddUnit(LayoutBuilder& b, const StatusLayoutInput& in, int unit, int x, int slot) {
  const int value_x = x + slot - 2 - kValueW;
  const auto main = [&](int id, const char* name, const char* caption, int style) {
    b.Add(id, name, nullptr, caption, kPx + x, kUnitY, kPx + slot - 2, kUnitH, style);
  };
  const auto value = [&](int id, const char* name) {
    b.Small(id, name, nullptr, value_x, kValueW, kValueStyle);
  };
  switch (unit) {
    case 82:
      main(82, "ID_VACUUM", "<Vacuum>", kMainStyle);
      if ((in.model == 10 || in.model == 11 || in.model == 14) && in.vacuum_power_steps != 0)
        value(84, "ID_VACUUM_PLATE_POWER_BUTTON");
      break;
    case 46:
      main(46, "ID_WIDENER", "<Widener>", kMainStyle);
      if (in.widener == 2) value(47, "ID_STATIC_BAR_WIDENER_GRIP");
      break;
    case 42:
      main(42, "ID_STATIC_BARS", "<Static bars>", kMainStyle);
      value(44, "ID_STATIC_BARS_POWER_BUTTON");
      if (in.discharge_bar)
        b.Small(45, "ID_STATIC_BARS_DISCHARGE", "Icon_Discharge", value_x - kIconW, kIconW,
                0x48400);
      break;
    case 50: {
      main(50, "ID_PRESSURE_ROLL", "<Pressure roll>", kMainStyle);
      const int first = x + slot - 46;
      if (SafetyModel(in.model)) {
        b.Small(52, "ID_PRESSURE_ROLL_HEATER", nullptr, first, kIconW, 0x48518);
        b.Small(51, "ID_PRESSURE_ROLL_MODE", "Icon_Roll_Loop", first - kIconW, kIconW, 0x48508);
        if (in.selvedges)
          b.Small(48, "ID_STATIC_BAR_EL_SELVEDGES", "icon_selvedge5", x + slot - 155, kValueW,
                  0x48519);
      } else {
        int next = first;
        if (in.moving_roll_heater) {
          b.Small(52, "ID_PRESSURE_ROLL_HEATER", "Icon_Warm", next, kIconW, 0xC8400);
          next -= kIconW;
        }
        if (in.moving_roll && in.model != 0 && in.model != 1 && in.model != 2 && in.model != 4)
          b.Small(51, "ID_PRESSURE_ROLL_MODE", "Icon_Roll_Loop", next, kIconW, 0x48508);
      }
      break;
    }
    case 54:
      main(54, "ID_EXTRACTION", "<Extraction>", 0xC419);
      value(57, "ID_EXTRACTION_COMPENSATION_BUTTON");
      break;
    case 66:
      main(66, "ID_WASHER", "<Washer>", kMainStyle);
      if (SafetyModel(in.model))
        b.Small(67, "ID_WASHER_OPTIONS", "Icon_Options", x + slot - 46, kIconW, 0x48518);
      else
        value(71, "ID_WASHER_WATER_FLOW_BUTTON");
      break;
    case 58:
      if (in.dryer_kind == 6) {
        b.Add(234, "ID_TORVIX_SHOW_PANEL", "", "<Dryer>", kPx + x, kUnitY, kPx + slot - 2, kUnitH,
              0x2008418);
      } else {
        main(58, "ID_DRYER", "<Dryer>", kMainStyle);
        if (in.dryer_kind == 2)
          value(62, "ID_DRYER_TEMPERATURE_BUTTON");
        else
          value(60, "ID_DRYER_POWER_BUTTON");
      }
      break;
    case 85:
      main(85, "ID_IR_MODULE", "<IR Lamps>", kMainStyle);
      value(87, "ID_IR_POWER_BUTTON");
      break;
    case 63:
      main(63, "ID_BELT_HEATER", "<Heater>", kMainStyle);
      if (SafetyModel(in.model)) value(65, "ID_BELT_HEATER_POWER_BUTTON");
      break;
    case 81:
      main(81, "ID_EXTERNAL_FEEDER", "<Feeder>", kMainStyle);
      break;
  }
}

// The unit row: slot k of n on a layout S pixels wide.
void AddUnits(LayoutBuilder& b, const StatusLayoutInput& in) {
  const std::vector<int> units = StatusUnitIds(in);
  const int n = static_cast<int>(units.size());
  if (n == 0) return;
  const int slot = (in.screen_width - 6) / n;
  const int x0 = (in.screen_width + 2 - slot * n) / 2;
  std::vector<int> need;
  for (int unit : units) {
    LayoutBuilder trial;
    AddUnit(trial, in, unit, 0, slot);
    need.push_back(SlotNeed(trial.out, 1));
  }
  const std::vector<int> widths = SlotWidths(need, slot * n);
  int x = x0;
  for (int k = 0; k < n; ++k) {
    const std::size_t first_control = b.out.size();
    AddUnit(b, in, units[k], x, widths[k]);
    // The unit's button comes first, its small keys after it.
    FitSmallKeys(b.out, first_control + 1, x + kLampRoom, x + widths[k] - 2);
    x += widths[k];
  }
}

bool Inside(const QELwidget& in, const QELwidget& out) {
  return in.left >= out.left && in.top >= out.top && in.left + in.width <= out.left + out.width &&
         in.top + in.height <= out.top + out.height;
}

// A unit's small buttons lie inside its button and follow it in the active list (each is
// painted after the one before it), so the first-hit walk would hand their presses to the unit.
// The unit button's child chain runs over them: a press inside one reaches it first.
void NestSmallButtons(QELwidget* unit) {
  if (unit->id == 0) return;  // not on the page: the shared stand-in, never changed
  QELwidget* last = unit;
  for (QELwidget* w = unit->linked; w != nullptr && Inside(*w, *unit); w = w->linked) {
    last->child = w;
    last = w;
  }
  last->child = nullptr;
}

// A heater's set point: blue while the measured temperature lags it by more than 2 degrees, red
// while it overshoots by more than 10.
void ColourAgainstSetPoint(QELwidget& w, double measured, int set_point) {
  if (measured < set_point - 2)
    w.SetTextColour(0, 0, 255);
  else if (measured > set_point + 10)
    w.SetTextColour(255, 0, 0);
  else
    w.SetTextColour(0, 0, 0);
}

}  // namespace

std::vector<int> StatusUnitIds(const StatusLayoutInput& in) {
  std::vector<int> ids;
  if (VacuumModel(in.model)) ids.push_back(82);
  if (in.widener != 0) ids.push_back(46);
  if (in.static_bars) ids.push_back(42);
  if (in.pressure_roll) ids.push_back(50);
  if (in.extraction) ids.push_back(54);
  if (WasherModel(in.model)) ids.push_back(66);
  if (in.dryer_kind != 0 && in.dryer_kind != 7) ids.push_back(58);
  if (in.ir_lamps) ids.push_back(85);
  if (in.belt_heater) ids.push_back(63);
  if (in.feeder) ids.push_back(81);
  return ids;
}

std::vector<StatusControl> StatusLayout(const StatusLayoutInput& in) {
  LayoutBuilder b;
  if (in.dryer_panel_shown)
    b.Add(30, "ID_CLOSE_REMOTE_PANEL", "Tab_Close", nullptr, kPx + 750, kPx + 80, 0, 0, 0);
  if (in.pane_kind == 1 || in.pane_kind == 3)
    b.Add(217, "ID_LEFT_INFO_PANE", nullptr, nullptr, 2, 0, 3, 1, 0xE0);
  if (in.pane_kind == 2 && in.environment_sensor) {
    b.Add(99, "ID_ENV_T_ICON", "Icon_Temperature[36,36]#00000000", nullptr, 2, 0.2, 0, 0, 0);
    b.Add(100, "ID_ENV_T_TEXT", nullptr, nullptr, 2.4, 0, 1, 1, 0xE8);
    b.Add(101, "ID_ENV_H_ICON", "Icon_Humidity[36,36]#00000000", nullptr, 3.5, 0.2, 0, 0, 0);
    b.Add(102, "ID_ENV_H_TEXT", nullptr, nullptr, 3.9, 0, 1, 1, 0xE8);
  }
  if (in.media_counter) b.Add(93, "ID_MEDIA_COUNTER", nullptr, "0.0 m", 5, 0, 2, 1, 0x168);
  if (in.speed_limit != 100)
    b.Add(98, "ID_SPEED_LIMIT_MSG", "Icon_Speed", nullptr, 0.1, 7, 0, 0, 0x58);
  for (int i = 0; i < in.colors && i < 8; ++i) {
    const std::string name = "ID_INK1+" + std::to_string(i);
    b.Add(111 + i, name.c_str(), "Icon_InkDrop", nullptr, 1 + 0.75 * i, 7, 0, 0, 0x180);
  }
  if (!VacuumModel(in.model) && in.model != 7) {
    b.Add(96, "ID_FABRIC_END", "Icon_FabricEnd", nullptr, 7.1, 7, 0, 0, 0);
    b.Add(97, "ID_FABRIC_DROP", "Icon_FabricDrop", nullptr, 7.1, 7, 0, 0, 0);
  }
  AddUnits(b, in);
  return b.out;
}

int UI_PAGE_StatusAndControls::Ticks() { return g_ticks.load(); }

void UI_PAGE_StatusAndControls::Build(QELpage* target) {
  if (target == nullptr) target = this;
  StatusLayoutInput in = ReadLayoutInput();
  if (in.pane_kind == 2 && !in.environment_sensor) {
    // Without a sensor the pane falls back to none.
    if (QELparm* pane = QELparm::FindExisting("Settings.LeftInfoPane")) pane->Set(0, false);
    in.pane_kind = 0;
  }
  for (const StatusControl& c : StatusLayout(in)) {
    target->AddControlsCopy(1, 0, 0, c.x, c.y, c.w, c.h, c.image.empty() ? nullptr : c.image.c_str(),
                            c.style, static_cast<short>(c.id), c.name.c_str(),
                            c.caption.empty() ? nullptr : c.caption.c_str(), nullptr);
  }
  shown_temperature_ = shown_humidity_ = -1000;
}

void UI_PAGE_StatusAndControls::OnEnter() {
  if (GlueMode()) {
    if (parms[kPressureRollId].Id() == kPressureRollId) parms[kPressureRollId].Set(0, true);
    if (QELparm* washer = QELparm::FindExisting("Status.Washer")) washer->Set(0, true);
    // The washer's axis to its rest position, not waited for: the page is being entered.
    constexpr int K = QELdrv::kKeep;
    Plotter().Move(0, Plotter().WasherDevice, 0, 0, 0, K, K, K, K);
  }
  GetWidget(98)->Printf("%d%%", IntParm("Settings.Carriage.SpeedLimit"));
  GetWidget(52)->SetTextMargins(0, 0);
  for (int id : kUnitButtonIds) NestSmallButtons(GetWidget(id));
  const bool job = JobActive();
  const auto held = [&](int id) { GetWidget(id)->SetStyle(job ? kHeldOff : 0, kHeldOff); };
  held(66);
  held(50);
  held(42);
  if (IntParm("Options.EnableWidener") == 2) held(46);
  if (IntParm("Status.WidenerSelvedgesPresent") != 0) held(48);
}

void UI_PAGE_StatusAndControls::Update(bool tick) {
  const int ticks = tick ? g_ticks.fetch_add(1) + 1 : g_ticks.load();
  const int model = ModelId.load();
  const bool glue = GlueMode();
  CTRL_SetStatusFlag(kGlueBit, glue);
  GetWidget(87)->Printf("%d%%", IntParm("Settings.Belt.IRpower"));
  GetWidget(60)->Printf("%d%%", IntParm("Settings.Belt.DryerPower"));
  GetWidget(62)->Printf("%d\xB0", IntParm("Settings.Belt.DryerTemperature"));
  if (WasherModel(model)) {
    const bool locked = !IntParm("Options.AllowDisableWasherWhilePrinting") && JobActive() &&
                        IntParm("Status.Washer") != 0;
    GetWidget(66)->Enable(!glue && !locked);
    GetWidget(71)->Printf("%d%%", IntParm("Settings.Washer.WaterFlow"));
  }
  if (const int steps = MachineTasks().VacuumZoneCount; steps != 0)
    GetWidget(84)->Printf("%d%%", (IntParm("Settings.VacuumPlate.Power") + 1) * 100 / steps);
  if (IntParm("Options.EnableStaticBars"))
    GetWidget(44)->Printf("%d%%", IntParm("Status.ElectrostaticBars.Power"));
  if (IntParm("Options.EnableExtraction"))
    GetWidget(57)->Printf("%+d%%", IntParm("Settings.Belt.ExtractionCompensation"));
  if (IntParm("Options.EnableBeltHeater") && SafetyModel(model))
    GetWidget(65)->Printf("%d\xB0", IntParm("Settings.Belt.HeaterPower"));
  // The pressure roll's heater: on models 12 and 13 its set point, elsewhere (the moving roll's
  // heater) whether it heats.
  const int roll_set_point = IntParm("Status.PressureRollTemperatureSetpoint");
  if (SafetyModel(model)) {
    // The roll's temperature in tenths of a degree, signed.
    const double roll = static_cast<std::int16_t>(Model12().PressureRollTemperature) / 10.0;
    QELwidget* heater = GetWidget(52);
    heater->SetImage(roll_set_point != 0 ? "" : "Icon_Cold", false);
    if (roll_set_point != 0) {
      heater->Printf(" %d\xB0", roll_set_point);
      ColourAgainstSetPoint(*heater, roll, roll_set_point);
    } else {
      heater->Printf("%s", "");
    }
    GetWidget(50)->Printf("%s %.1lf\xB0", "<Pressure roll>", roll);
  } else if (IntParm("Options.MovingRollHeater")) {
    GetWidget(52)->SetImage(roll_set_point != 0 ? "Icon_Warm" : "Icon_Cold", false);
  }
  if (IntParm("Options.EnableMovingRoll")) {
    static constexpr const char* kRollModeImages[] = {"Icon_Roll_Stop", "Icon_Roll_Pendulum",
                                                      "Icon_Roll_Auto"};
    const int mode = PressureRollMode.load();
    QELwidget* roll = GetWidget(51);
    if (mode >= 0 && mode <= 2) roll->SetImage(kRollModeImages[mode], false);
    if (mode == 1)
      roll->Printf("%d %%", IntParm("Motion.PressureRoll.PendulumSpeed"));
    else
      roll->Printf("%s", "");
  }
  if (IntParm("Options.EnableWidener") == 2) {
    const bool grip = IntParm("Motion.EL.WithGrip") != 0;
    QELwidget* w = GetWidget(47);
    w->SetImage(grip ? "" : "Icon_No_Grip", false);
    if (grip)
      w->Printf("%d%%", IntParm("Motion.EL.TensionSetpoint"));
    else
      w->Printf("%s", "");
  }
  if (SafetyModel(model)) {
    // The belt heater's temperature in tenths of a degree, signed.
    const double belt = static_cast<std::int16_t>(Model12().BeltHeaterTemperature) / 10.0;
    GetWidget(63)->Printf("%s %.1lf\xB0", "<Heater>", belt);
    ColourAgainstSetPoint(*GetWidget(65), belt, IntParm("Settings.Belt.HeaterPower"));
  }
  GetWidget(kPressureRollId)->Enable(IntParm("Options.PressureRoll") != 0 && !glue);
  if (UvOption) {
    // Each ink's temperature from its carriage heater's input.
    const int colors = IntParm("HeadsLayout.NumberOfColors");
    for (int i = 0; i < colors && i < UnitsRecord::kInks; ++i)
      GetWidget(111 + i)->Printf("%.1lf\xB0", Units().HeaterTemperature[i].Value());
  }
  const int dryer_kind = GetDryerKind(model, IntParm("Options.EnableDryer"));
  if (dryer_kind == 2) {
    // The dryer with its temperature sensor: blue while it is still below its set point.
    const double dryer = MachineTasks().DryerTemperature.Value();
    GetWidget(58)->Printf("<Dryer>: %.1lf\xB0", dryer);
    if (IntParm("Settings.Belt.DryerTemperature") - 0.8 > dryer)
      GetWidget(62)->SetTextColour(0, 0, 255);
    else
      GetWidget(62)->SetTextColour(0, 0, 0);
  }

  switch (IntParm("Settings.LeftInfoPane")) {
    case 1: {
      const platform::WallTime now = platform::Clock().Now();
      const std::time_t t = static_cast<std::time_t>(now.seconds);
      std::tm parts{};
      if (EmbeddedEditionFlag.load())
        gmtime_r(&t, &parts);
      else
        localtime_r(&t, &parts);
      char text[40];
      std::strftime(text, sizeof text, "%d/%m %H:%M.%S", &parts);
      GetWidget(217)->Printf("%s", text);
      break;
    }
    case 2: {
      const int temperature = Ink().EnvTemperature;
      const int humidity = Ink().EnvHumidity;
      if (tick && temperature == shown_temperature_ && humidity == shown_humidity_) break;
      GetWidget(100)->Printf("%d\xB0"
                             "C",
                             temperature);
      GetWidget(102)->Printf("%d%%", humidity);
      GetWidget(99)->SetImage(temperature < 23   ? "Icon_Temperature[36,36]#000000FF"
                              : temperature > 27 ? "Icon_Temperature[36,36]#00FF0000"
                                                 : "Icon_Temperature[36,36]#00000000",
                              false);
      GetWidget(101)->SetImage(humidity < 50 ? "Icon_Humidity[36,36]#00FF8000"
                                             : "Icon_Humidity[36,36]#00000000",
                               false);
      shown_temperature_ = temperature;
      shown_humidity_ = humidity;
      break;
    }
    case 3:
      GetWidget(217)->Printf("Buffer: %d%%", static_cast<int>(print::GetReceiveBufferFill()));
      break;
    default:
      break;
  }
  if (IntParm("Settings.ShowMediaCounter") == 1) {
    PlxAppCore* app = GetAppCore();
    const float metres = app != nullptr ? app->MachineData().counters().meter_counter_m.load() : 0.0f;
    GetWidget(93)->Printf("%.1f m", static_cast<double>(metres));
  }
  if (!VacuumModel(model) && model != 7) {
    const bool odd = (ticks & 1) != 0;
    const bool fold = CTRL_StatusFlag(kFoldBit);
    GetWidget(96)->Show(odd && JobActive() && CTRL_GetStatus(kMediaPresentStatus) == 0 && !fold);
    GetWidget(97)->Show(odd && fold);
  }
  if (dryer_kind == 6)
    GetWidget(ID_TORVIX_SHOW_PANEL)
        ->SetImage(Plotter().DryerFault.value.load() ? "Icon_Warning" : "", false);
  if (PlxPanel* panel = MainPlxPanel()) panel->UpdateInkIcons(tick);
}

bool UI_PAGE_StatusAndControls::OnCommand(int id, bool async) {
  if (id == ID_WASHER_OPTIONS) {
    if (async) return false;
    if (QELpanel* panel = MainPanel())
      panel->ShowFloatingPage("WasherOptions", 0, UI_PAGE_WasherOptions::Height());
    return true;
  }
  if (id == ID_TORVIX_SHOW_PANEL) {
    if (async) return false;
    DryerPanelShown = true;
    if (QELpanel* panel = MainPanel()) panel->ShowPage(nullptr);
    return true;
  }
  return OnControl(id, async);
}

double UI_PAGE_WasherOptions::Height() {
  double h = 1.25;
  if (SafetyModel(ModelId.load())) h += 1;
  if (IntParm("Options.WasherMovingBlade")) h += 1.75;
  if (IntParm("Options.BeltAirBlade")) h += 1;
  return h;
}

void UI_PAGE_WasherOptions::Build(QELpage* target) {
  if (target == nullptr) target = this;
  const bool safety = SafetyModel(ModelId.load());
  const bool blade = IntParm("Options.WasherMovingBlade") != 0;
  const double a = safety ? 2.2 : 1.2;
  target->AddControls(1, 0, 0, 0.1, 0.2, 1.8, 0.75, nullptr, 0x8900, 70,
                      "ID_WASHER_WATER_FLOW_LIST", "<Water flow>", nullptr);
  if (safety)
    target->AddControls(1, 0, 0, 0.1, 1.2, 1.8, 0.75, nullptr, 0x8900, 73,
                        "ID_WASHER_BRUSH_SPEED_LIST", "<Brushes speed>", nullptr);
  if (blade) {
    target->AddControls(1, 0, 0, 0.1, a + 0.2, 1.8, 0.75, nullptr, 0x8900, 76,
                        "ID_WASHER_BLADE_CLEANING_LIST", "<Blade cleaning>", nullptr);
    target->AddControls(1, 0, 0, 0.1, a + 1.1, 1.8, 0.5, nullptr, 0x8518, 77,
                        "ID_WASHER_BLADE_CLEAN_NOW", "<Clean now>", nullptr);
  }
  if (IntParm("Options.BeltAirBlade"))
    target->AddControls(1, 0, 0, 0.1, a + (blade ? 2 : 0), 1.8, 0.5, nullptr, 0x8519, 79,
                        "ID_BELT_AIR_BLADE", "<Air blade>", nullptr);
}

bool UI_PAGE_WasherOptions::OnCommand(int id, bool async) {
  const auto copy = [&](const char* name, int factor) {
    if (async) return false;
    const int index = static_cast<int>(parms[id].Value());
    if (QELparm* p = QELparm::FindExisting(name)) p->Set(index * factor, true);
    return true;
  };
  switch (id) {
    case 70: return copy("Settings.Washer.WaterFlow", 10);
    case 73: return copy("Settings.Washer.BrushSpeed", 10);
    case 76: return copy("Settings.Washer.BladeCleaningFrequency", 50);
    case 77:
      // The print path cleans the blade at its next feed.
      if (async) return false;
      Plotter().BladeCleaningRequest = 1;
      return true;
    default: return OnControl(id, async);
  }
}

void AddStatusControl(QELpage* target, const StatusControl& c) {
  target->AddControlsCopy(1, 0, 0, c.x, c.y, c.w, c.h, c.image.empty() ? nullptr : c.image.c_str(),
                          c.style, static_cast<short>(c.id), c.name.c_str(),
                          c.caption.empty() ? nullptr : c.caption.c_str(), nullptr);
}

void AddLayout(QELpage* target, const std::vector<StatusControl>& rows) {
  for (const StatusControl& c : rows) AddStatusControl(target, c);
}
