/*
 * Runs the main operator panel: it registers the pages, keeps the keys, labels and ink icons in
 * step with the machine, and reacts to emergencies, parameter changes and dropped backup files.
 * Each refresh handles the emergency input first and updates the keys when that did not take over.
 * The key and ink rules are free functions of their inputs, and the panel methods gather the
 * values and apply the results to widgets. Parameter changes and head-map drawing that start on
 * another thread are turned into posted requests, and the head map is drawn under the drawing
 * mutex.
 */
#include "ui/plx_panel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_model_link.h"
#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "frameworklib/monitors/monitors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/bitmap.h"
#include "frameworklib/ui/page.h"
#include "frameworklib/ui/widget.h"
#include "machine/ctrl_axis_settings.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_supervision.h"
#include "machine/ink_channels.h"
#include "machine/plotter.h"
#include "platform/clock.h"
#include "platform/display_window.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/window_messages.h"
#include "print/job_record.h"
#include "print/print_path.h"
#include "print/test_draw_control.h"
#include "print/zavhc_link.h"
#include "ui/plx_pages.h"
#include "ui/plx_panel_internal.h"
#include "ui/startup_page.h"

std::atomic<bool> ZLiftedForError{false};
std::atomic<bool> ShowEventBusy{false};
std::atomic<const char*> CoverMessageTexts[2] = {};
std::atomic<bool> SpeedHidden{false};

namespace {

// Indexed by ink colour number 1 to 24; entry 0 is a filler so that no offset is needed.
constexpr const char* kInkColourArgb[25] = {
    "",          "#FF404040", "#FFA0A0A0", "#FFFF0000", "#FFFF8000", "#FFFFC000", "#FFF5E31D",
    "#FF04e904", "#FF00e6e6", "#FF0000FF", "#FFab29f6", "#FFd718d7", "#FFFFFFFF", "#6040FFF0",
    "#FFC0C0C0", "#FFFF8080", "#FFFFC0A0", "#FFFFFFA0", "#FFA0FFA0", "#FFA0DFFF", "#FFA0A0FF",
    "#FFA0A0FF", "#FFFFA0FF", "#FFFF00FF", "#FFFFFF00"};
constexpr const char* kDropIconSizes[3] = {"[20,28]", "[40,35]", ""};
constexpr const char* kLedImages[6] = {
    "Led_Round[13,13]#80C0C0C0", "Led_Round[13,13]#FF00FF00", "Led_Round[13,13]#FFFF0000",
    "Led_Round[13,13]#FFFFFF00", "Led_Round[13,13]#FF0000FF", "Led_Round[13,13]#FFC0C0C0"};
constexpr const char* kHeadMapImages[6] = {
    "Led_PrintHead#FF808080", "Led_PrintHead#FF0000FF", "Led_PrintHead#FFFFFFFF",
    "Led_PrintHead#FF00FF00", "Led_PrintHead#FFFF0000", "Led_PrintHead#FFFFFF00"};

// Keeps the restore question within its buffer of kMaxDropPath + 64 characters.
constexpr std::size_t kMaxDropPath = 260;

// The legacy machine builder's models, whose heads the panel switches with the emergency input.
bool LegacyHeadsModel(int model) { return (model >= 0 && model <= 7) || model == 9; }

QELparm* Optional(const char* name) { return QELparm::FindExisting(name); }

}  // namespace

// A missing parameter reads as 0, the same as one set to 0, so switches default to off.
double PanelParm(const char* name) {
  const QELparm* p = QELparm::FindExisting(name);
  return p != nullptr ? p->Value() : 0.0;
}

// The jog setting is a percentage of the range: 50 of 3000 gives 1500, with any fraction cut off.
int PanelBeltJogSpeed() {
  return static_cast<int>(PanelParm("Motion.Belt.JogSpeed") *
                          PanelParm("Motion.Belt.MaxSpeedRange") / 100);
}

int PanelCarriageJogSpeed() {
  return static_cast<int>(PanelParm("Motion.Carriage.JogSpeed") *
                          PanelParm("Motion.Carriage.MaxSpeedRange") / 100);
}

int PanelColourCount() {
  return std::clamp(static_cast<int>(PanelParm("HeadsLayout.NumberOfColors")), 0, 8);
}

bool MotionBlocked() {
  const ControlState& c = Ctrl();
  return (c.StatusWord.load() & c.StatusMasks[kStatusMaskMediaFeed].load()) != 0;
}

int PanelMachineState() {
  const PlxAppCore* app = GetAppCore();
  return app != nullptr ? app->MachineState() : 0;
}

void PanelSetMachineState(int state) {
  if (PlxAppCore* app = GetAppCore()) app->SetMachineState(state);
}

void PanelTestDrawControl(int pattern) { print::TestDrawControl(pattern); }

const char* InkColourArgb(int index) {
  return index >= 1 && index <= 24 ? kInkColourArgb[index] : "";
}

const char* HeadMapImage(int state) {
  if (state < 0) state = 0;
  // A negative state shows as 0 and one above 5 as 4, so the index stays within the six images.
  return kHeadMapImages[state > 5 ? 4 : state];
}

std::int64_t RemoteModeStartTime() { return Supervision().RemoteIdleStamp; }

PlxPanel::PlxPanel() {
  RegisterPlxPages();
  // A parameter's keyboard page (the head-gap keyboard) is named; the parameters find it here.
  ParmRegistry::Current().SetPageLookup(&QELpage::Find);
  // The panel is looked up at each call and not captured, so the drawer does nothing when there is
  // no main panel.
  UI_PAGE_StartupPage::SetHeadMapDrawer([](bool colour) {
    if (PlxPanel* panel = MainPlxPanel()) panel->DrawHeadMap(colour);
  });
  monitors::Install();
  SetHttpPanelLink(&web_link_);
  // Prepares the icon names once so that InkDropIconName can look them up. Colour 9 with size 0
  // becomes Icon_InkDrop#FF0000FF[20,28]; size 2 adds no dimensions.
  for (int i = 1; i <= 24; ++i) {
    for (int j = 0; j < 3; ++j) {
      std::snprintf(ink_drop_names_[i][j], sizeof ink_drop_names_[i][j], "Icon_InkDrop%s%s",
                    kInkColourArgb[i], kDropIconSizes[j]);
    }
  }
}

PlxPanel::~PlxPanel() {
  StopWorker();  // no command runs on a panel whose own parts are going away
  // Clears the link only if it is still this panel's, so that a link set by another panel
  // survives.
  if (GetHttpPanelLink() == &web_link_) SetHttpPanelLink(nullptr);
}

void PlxPanel::WebLink::EndModalLoop(int code) { panel_.EndLoop(code); }

// A parameter set through the web: the panel reacts as to any change from outside the pages.
void PlxPanel::WebLink::OnValuesChanged() { panel_.PostRequest(kRequestValuesChanged, 0); }

void PlxPanel::WebLink::PostMouse(int x, int y, bool down) {
  platform::MainWindowQueue().Post(
      platform::PointerMessage(down ? platform::kWmLButtonDown : platform::kWmLButtonUp, x, y,
                               down ? platform::kMkLButton : 0));
}

void PlxPanel::PostRequest(int request, int param) {
  platform::WindowMessage m;
  m.message = kCommandMessage;
  m.wparam = request;
  m.lparam = param;
  // A value coming back means the message was not queued; the request is then logged and dropped,
  // not retried.
  if (platform::MainWindowQueue().Post(std::move(m)).has_value()) {
    LogPrint(GetLog(), AppLogCategories[kLogMainApp], "Panel request %d lost: queue full",
             request);
  }
}

void PlxPanel::SetSkin(const char* name) {
  QELpanel::SetSkin(name);
  if (name != nullptr && name[0] != '\0' && skin().name() != name) {
    LogPrint(GetLog(), AppLogCategories[kLogMainApp], "Skin '%.60s' not found, using '%s'", name,
             skin().name().c_str());
  }
}

void PlxPanel::SetBootBackground(const char* name) {
  std::lock_guard lock(mu_);
  boot_background_ = name != nullptr ? name : "";
}

std::string PlxPanel::BootBackground() const {
  std::lock_guard lock(mu_);
  return boot_background_;
}

std::string PlxPanel::CurrentPage() {
  const std::vector<QELpage*> shown = ShownPages();
  return shown.empty() ? std::string() : shown.front()->name();
}

void PlxPanel::UpdatePages(bool tick) {
  page_updates_.fetch_add(1);
  QELpanel::UpdatePages(tick);
}

void PlxPanel::RedrawNow() {
  page_updates_.fetch_add(1);
  Present(0, 0, 0, 0);
}

// ---- creation hook and status images ----

void PlxPanel::OnCreatePanel() {
  LoadStatusImages();
  CoverMessageTexts[0] = "<Covers open!>";
  CoverMessageTexts[1] = "<Pressure roll cover open!>";
  ShowPage("StartupPage");
  StartRemotePanel(remote_panel_number_);
}

void PlxPanel::LoadStatusImages() {
  emergency_image_ = LoadImageOwned("Emergency", true);
  const std::string boot = BootBackground();
  boot_image_ = boot.empty() ? nullptr : LoadImageOwned(boot, true);
  for (int i = 0; i < 6; ++i) led_images_[i] = LoadImage(kLedImages[i], true);
}

const char* PlxPanel::InkDropIconName(int colour, int size) const {
  if (colour < 0 || colour > 24 || size < 0 || size > 2) return "";
  return ink_drop_names_[colour][size];
}

// ---- boxes ----

bool PlxPanel::YesNoBox(const char* text) {
  const char* buttons[] = {"<No>  ", "<Yes>  ", nullptr};
  const char* icons[] = {"QEL/Icon_Cancel[40,40]", "QEL/Icon_OK[40,40]", nullptr};
  // <Yes> is button 1 and so above 0; <No> and a negative result both count as no.
  return ConfirmBox(text, buttons, icons) > 0;
}

int PlxPanel::OkBox(const char* text) {
  const char* buttons[] = {"Ok", nullptr};
  return InfoBox(text, buttons, nullptr);
}

// ---- refresh ----

bool PlxPanel::RefreshEmergency() {
  if (!Plotter().Running()) return false;
  const int now = CTRL_GetStatus(1) != 0 ? 1 : 0;
  const int before = last_emergency_;
  // Stored before the steps below, so a nested refresh would not handle the same change again. The
  // first reading, with before under 0, is noted without any action.
  last_emergency_ = now;
  if (before < 0 || before == now) return false;
  const int model = ModelId.load();
  // Engaging puts the machine in state 4, aborts the job and returns true, which makes OnRefresh
  // skip the keys for this round. Releasing goes to state 1 and returns false, so the keys are
  // refreshed at once.
  if (now != 0) {
    LogPrint(GetLog(), AppLogCategories[kLogMainApp], "Emergency engaged");
    CTRL_EnterLocalMode(0);
    PanelSetMachineState(4);
    ShowPage("StartupPage");
    CTRL_HandleUnitError(nullptr);
    CTRL_SetOutput(27, 0);
    PanelTestDrawControl(0);
    AbortJob(-1, 0, 0);
    if (LegacyHeadsModel(model)) HEAD_Control(0);
    return true;
  }
  LogPrint(GetLog(), AppLogCategories[kLogMainApp], "Emergency released");
  if (LegacyHeadsModel(model)) HEAD_Control(1);
  CTRL_ClearCommandError();
  PanelSetMachineState(1);
  ShowPage("StartupPage");
  return false;
}

void PlxPanel::RefreshKeys(bool tick) {
  const std::int32_t job = JobState.load();
  const std::uint32_t alarms = Ctrl().StatusWord.load();
  GetWidget(22)->Enable(job != kJobIdle && job != kJobAborting && (alarms & 1u) == 0);

  // Job labels; the job's texts are complete before its state leaves idle.
  print::JobRecord& record = print::Job();
  if (job != kJobIdle) {
    GetWidget(89)->Printf("%s", print::CopyJobText(record.p.job_name).c_str());
    GetWidget(90)->Printf("%s", print::CopyJobText(record.p.mode_text).c_str());
  } else {
    GetWidget(89)->Printf("%s", "");
    GetWidget(90)->Printf("%s", "");
  }
  const float metres = record.printed_length_m.load();
  if (metres != 0)
    GetWidget(91)->Printf("%.1fm", static_cast<double>(metres));
  else
    GetWidget(91)->Printf("%s", "");

  // Speed label.
  const PlxAppCore* app = GetAppCore();
  const double speed = app != nullptr ? static_cast<double>(app->averageProductionSpeed.value.load()) : 0;
  if (job != kJobPrinting || speed == 0 || SpeedHidden.load()) {
    GetWidget(92)->Printf("%s", "");
  } else if (PanelParm("Settings.ShowSpeedInSquareMeters") != 0) {
    const int dpi = record.p.x_resolution;
    const int inches = dpi > 0 ? record.p.width / dpi : 0;
    GetWidget(92)->Printf("%.1fm\xB2/h", SquareMetresPerHour(speed, inches));
  } else {
    GetWidget(92)->Printf("%.1fm/h", speed);
  }

  // Home key: hidden while the heads are capped, checked at most every 2 s on a tick.
  if (PanelMachineState() >= 3 && GetWidget(26)->active) {
    const std::int64_t now = platform::MonotonicMs();
    // A refresh that is not a tick, and the first one, read the status at once; ticks wait until 2
    // s have passed.
    if (!tick || !home_updated_ || now - home_update_ms_ > 2000) {
      GetWidget(26)->Show(CTRL_GetStatus(36) == 0);
      home_update_ms_ = now;
      home_updated_ = true;
    }
  }

  // Carriage keys and Home. The capping's Z status reads the machine's axes, which machine
  // control is still building until the state leaves booting.
  const bool capped = PanelMachineState() >= 1 && CTRL_GetStatus(36) != 0;
  const CarriageKeys keys = CarriageKeyStates(alarms, job, CTRL_IsRemoteMode() != 0, capped);
  GetWidget(1473)->Enable(keys.left_right);
  GetWidget(1474)->Enable(keys.left_right);
  GetWidget(26)->Enable(keys.home);

  // Media keys.
  const int feed = CTRL_GetStatus(67);
  const MediaKeys media = MediaKeyStates(feed, MotionBlocked(), job,
                                         app != nullptr ? GetApp()->CurrentLevel() : 0,
                                         ModelId.load());
  GetWidget(1472)->Enable(media.down_and_forward);
  GetWidget(103)->Enable(media.down_and_forward);
  GetWidget(104)->Enable(media.reverse);
  GetWidget(1471)->Enable(media.up);
  GetWidget(103)->SetValue(feed == 1 ? 1 : 0);
  GetWidget(104)->SetValue(feed == -1 ? 1 : 0);
}

void PlxPanel::OnRefresh(bool tick) {
  if (RefreshEmergency()) return;
  RefreshKeys(tick);
}

// Inches times 25.4 / 1000 gives metres: 100 m/h at 64 inches is 100 * 1.6256 = 162.56 square
// metres per hour.
double SquareMetresPerHour(double metres_per_hour, int inches) {
  return metres_per_hour * inches * 25.4 / 1000;
}

// Alarm bits 0 and 2 lock left, right and Home. With no job all are free, capped or not; a job
// printing in local mode leaves Home alone, and that while the heads are not capped. In remote
// mode or any other job state all stay off.
CarriageKeys CarriageKeyStates(std::uint32_t alarms, int job, bool remote, bool capped) {
  if ((alarms & 0x5u) != 0) return {false, false};
  if (job == kJobIdle) return {true, true};
  if (job == kJobPrinting && !remote) return {false, !capped};
  return {false, false};
}

// A running feed keeps down, forward and reverse enabled even when motion is blocked. Up follows
// stricter rules: it is never enabled while blocked, and below level 4 it needs an idle job and,
// on models 7 to 9, a running feed. Model 8 at level 3 with no feed therefore has no up key; with
// feed 1 and no job it has.
MediaKeys MediaKeyStates(int feed, bool blocked, int job, int level, int model) {
  MediaKeys k;
  k.down_and_forward = feed != 0 || !blocked;
  k.reverse = feed != 0 || (job == kJobIdle && !blocked);
  const bool stopped_feeder = (model == 7 || model == 8 || model == 9) && feed == 0;
  k.up = !blocked && (level > 3 || (job == kJobIdle && !stopped_feeder));
  return k;
}

// ---- parameter changes ----

void PlxPanel::DisablePigmentMaintenance() {
  if (QELparm* p = Optional("InkSupply.Pigments.Enable")) p->Set(0, false);
  for (int id : {1279, 1284, 1289, 1291}) QELparm::ById(id).Set(0, true);
}

void PlxPanel::OnValuesChanged() {
  // Settings are applied on the user-interface thread: a call from elsewhere posts a request and
  // returns before anything is changed.
  if (OffUiThread()) {
    PostRequest(kRequestValuesChanged, 0);
    return;
  }
  DisablePigmentMaintenance();
  CTRL_ApplyAxisSettings(1, 0);
  CTRL_ApplyInkSettings(1, 0);
  if (platform::Semaphore* s = StatusSemaphore()) s->Release(1);
}

// ---- drop of backup files ----

void PlxPanel::OnDropFiles(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  const std::string& path = paths.front();
  const int category = AppLogCategories[kLogMainApp];
  // Checked before the path reaches the question box or the log; the refusal message leaves the
  // path out.
  if (path.size() > kMaxDropPath || path.find('\0') != std::string::npos ||
      !ValidDropText(path)) {
    LogPrint(GetLog(), category, "Dropped file refused: not a valid path");
    return;
  }
  if (path.find(".vzx") == std::string::npos && path.find(".vzbk") == std::string::npos) return;
  QELapp* app = GetApp();
  if (app == nullptr) return;
  char question[kMaxDropPath + 64];
  std::snprintf(question, sizeof question, "Restore backup %s ?", path.c_str());
  if (!YesNoBox(question)) return;
  // Levels below 3 are offered a login, and the level is read again afterwards because the login
  // may not have raised it far enough.
  if (app->CurrentLevel() < 3) Login(true);
  const QELapp::Login login = app->CurrentLogin();
  if (app->CurrentLevel() < 3) {
    LogPrint(GetLog(), category, "Restore of %s refused: administrator login required",
             path.c_str());
    return;
  }
  LogPrint(GetLog(), category, "User %s (level %d) restores %s", login.user.c_str(),
           static_cast<int>(login.level), path.c_str());
  std::string error;
  if (!app->RestoreBackup(path.c_str(), nullptr, error)) {
    LogPrint(GetLog(), category, "Restore of %s failed: %s", path.c_str(), error.c_str());
  }
}

bool ValidDropText(std::string_view path) {
  // UTF-8 as the drop protocol hands it over: no control characters, well-formed sequences.
  std::size_t i = 0;
  // Takes one character per pass: the lead byte tells how many continuation bytes follow, and each
  // must have the form 10xxxxxx. C3 A9 has one, so i moves on by 2; a stray 80 in lead position
  // gives -1 and is refused.
  while (i < path.size()) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F) return false;
    const int extra = c < 0x80             ? 0
                      : (c & 0xE0) == 0xC0 ? 1
                      : (c & 0xF0) == 0xE0 ? 2
                      : (c & 0xF8) == 0xF0 ? 3
                                           : -1;
    // C0 and C1 could only encode ASCII characters in two bytes, which UTF-8 forbids.
    if (extra < 0 || (c & 0xFE) == 0xC0) return false;
    // Must come before the loop below, which would otherwise read past the end of a cut-off
    // sequence.
    if (i + static_cast<std::size_t>(extra) >= path.size() && extra > 0) return false;
    for (int k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(path[i + k]) & 0xC0) != 0x80) return false;
    }
    i += 1 + static_cast<std::size_t>(extra);
  }
  return true;
}

// ---- direction keypad ----

void PlxPanel::AddKeypad(QELpage* page, double x, double y, double cell, bool with_speed) {
  if (page == nullptr) return;
  // Keys are laid out in a cross, columns cell wide and rows 1 high. During a feed, with_speed
  // replaces up and down by the two feed speed keys.
  const bool feeding = CTRL_GetStatus(67) != 0;
  if (feeding && with_speed) {
    page->AddControls(1, 0, 0, x + cell, y, cell, 1, "Icon_more", 0x100400, 106,
                      "ID_MEDIA_FEED_SPEED_MORE", "");
    page->AddControls(1, 0, 0, x + cell, y + 2, cell, 1, "Icon_less", 0x100400, 107,
                      "ID_MEDIA_FEED_SPEED_LESS", "");
  } else {
    page->AddControls(1, 0, 0, x + cell, y, cell, 1, "Arrow_up", 0x100400, 1471, "ID_UP", "");
    page->AddControls(1, 0, 0, x + cell, y + 2, cell, 1, "Arrow_down", 0x100400, 1472, "ID_DOWN",
                      "");
  }
  page->AddControls(1, 0, 0, x, y + 1, cell, 1, "Arrow_left", 0x100400, 1473, "ID_LEFT", "");
  page->AddControls(1, 0, 0, x + 2 * cell, y + 1, cell, 1, "Arrow_right", 0x100400, 1474,
                    "ID_RIGHT", "");
  page->AddControls(1, 0, 0, x + cell, y + 1, cell, 1, "Icon_Home", 1304, 26, "ID_HOME", "");
  const int model = ModelId.load();
  // Models 7, 8 and 9 get no reverse key. The small forward key added after it is right-aligned in
  // the third column: with cell 1 it starts at x + 2.25.
  if (with_speed && model != 7 && model != 8 && model != 9) {
    page->AddControls(1, 0, 0, x, y, 0.75, 0.75, "Arrow_up_small", 1025, 104, "ID_MEDIA_FEED_REV",
                      "");
  }
  if (with_speed) {
    page->AddControls(1, 0, 0, x + 3 * cell - 0.75, y + 2.25, 0.75, 0.75, "Arrow_down_small",
                      1025, 103, "ID_MEDIA_FEED_FWD", "");
  }
}

// ---- ink tanks ----

void PlxPanel::UpdateInkIcons(bool tick) {
  // Updates the ink alarms before the alarm bits are read for each tank below, so it has to come
  // first.
  CTRL_UpdateInkAlarms();
  if (tick) ++ink_blink_;
  if (!ink_arrays_made_ || !tick) {
    // 0x80 matches no composed state (0 to 8 or 255) and no selection (0 or 1), so every icon is
    // set again on the first call and on each call that is not a tick.
    std::memset(ink_shown_state_, 0x80, sizeof ink_shown_state_);
    std::memset(ink_shown_selection_, 0x80, sizeof ink_shown_selection_);
    ink_arrays_made_ = true;
  }
  const PlxAppCore* app = GetAppCore();
  if (app == nullptr) return;
  const InkSetState inks = app->InkSet();
  const int colours = PanelColourCount();
  InkRecord& ink = Ink();
  for (int k = 0; k < colours; ++k) {
    InkTankInputs in;
    in.installed = inks.installed[k] != 0;
    char key[48];
    std::snprintf(key, sizeof key, "InkSet.Color%d.ColorIndex", k + 1);
    in.colour_index = static_cast<int>(PanelParm(key));
    in.alarm_bits = ink.InkAlarmBits[k];
    in.level_state = ink.InkLevelState[k];
    // Odd tick counts are the off phase, in which ComposeInkTank shows the drop instead of the
    // alarm.
    in.blink_off = (ink_blink_ & 1) != 0;
    in.dual_cmyk = PanelParm("InkSet.EnableDualCMYKmode") != 0;
    std::snprintf(key, sizeof key, "InkSupply.Color%d.DisableInkLoading", k + 1);
    in.loading_disabled = PanelParm(key) != 0;
    in.channel_disabled = QELparm::ById(253 + k).Value() != 0;
    in.cleaning_type = QELparm::ById(139).Value() != 0;
    in.cleaning_selected = QELparm::ById(141 + k).Value() != 0;
    const InkTankImage image = ComposeInkTank(in, *this);
    const auto selection = static_cast<std::uint8_t>(in.cleaning_selected ? 1 : 0);
    if (image.state == ink_shown_state_[k] && selection == ink_shown_selection_[k]) continue;
    GetWidget(111 + k)->SetImage(image.name.empty() ? nullptr : image.name.c_str(), false);
    ink_shown_state_[k] = image.state;
    ink_shown_selection_[k] = selection;
  }
}

InkTankImage ComposeInkTank(const InkTankInputs& in, const PlxPanel& panel) {
  InkTankImage out;
  // State 255 with an empty name clears the widget; colour 0 and numbers above 24 have no icon.
  if (!in.installed || in.colour_index <= 0 || in.colour_index > 24) {
    out.state = 255;
    return out;
  }
  int state = 0;
  // Later tests override earlier ones, so the order is the priority. Alarm bits 0 and 3 together
  // give 1 and then 3, low pressure; a level_state below 2 turns that into 7, and bit 7 beats them
  // all.
  if (in.alarm_bits & (1u << 3)) state = 1;
  if (in.alarm_bits & (1u << 4)) state = 2;
  if (in.alarm_bits & (1u << 0)) state = 3;
  if (in.alarm_bits & (1u << 1)) state = 4;
  if (in.level_state < 2) state = 7;
  if (in.alarm_bits & (1u << 7)) state = 8;
  // Dropping to 0 in the off phase makes an alarm icon alternate with the plain drop.
  if (in.blink_off) state = 0;
  out.state = static_cast<std::uint8_t>(state);
  std::string name = panel.InkDropIconName(in.colour_index, 2);
  if (in.dual_cmyk) {
    name += "+";
    name += panel.InkDropIconName(in.colour_index, 1);
    name += "(24,0)";
  }
  switch (state) {
    case 0:
      // One overlay at most: closed goes before disabled, and disabled before cleaning.
      if (in.loading_disabled)
        name += "+InkBig_Closed";
      else if (in.channel_disabled)
        name += "+InkBig_Disabled";
      else if (in.cleaning_type && in.cleaning_selected)
        name += "+InkBig_Cleaning";
      break;
    // States 1 to 4 and 7 replace the composed drop, double drop included, while 8 adds its
    // picture to it.
    case 1: name = "Icon_Temp_Low"; break;
    case 2: name = "Icon_Temp_High"; break;
    case 3: name = "Icon_Pressure_Low"; break;
    case 4: name = "Icon_Pressure_High"; break;
    case 7: name = "Icon_LowInk"; break;
    case 8: name += "+InkBig_Warmup"; break;
    default: break;
  }
  out.name = std::move(name);
  return out;
}

// ---- head map ----

void PlxPanel::DrawHeadMap(bool colour) {
  if (OffUiThread()) {
    PostRequest(kRequestHeadMap, colour ? 1 : 0);
    return;
  }
  const int state = PanelMachineState();
  if (state != 0 && state != 1 && state != 2 && state != 4) return;
  // The worker may be repainting a widget into the same surface.
  std::lock_guard lock(drawing_mutex());
  RestoreBackground(kHeadMapX, kHeadMapY, kHeadMapW, kHeadMapH);
  // Both counts are held to 8 because the parameter id is 304 + row + 8 * position: row 2,
  // position 3 is 330, and the last is 367.
  const int rows = std::clamp(print::Link().colour_rows.load(), 0, 8);
  const int positions = std::clamp(static_cast<int>(PanelParm("HeadsLayout.HeadsPerColor")), 0, 8);
  const int width = GetScreenWidth(), height = GetScreenHeight();
  const int model = ModelId.load();
  for (int r = 0; r < rows; ++r) {
    for (int p = 0; p < positions; ++p) {
      const int code = static_cast<int>(QELparm::ById(304 + r + 8 * p).Value());
      int controller = 0, channel = 0;
      // A code that does not decode keeps these values and is drawn faintly, as state 0 at alpha
      // 64.
      int head = 0, alpha = 64;
      if (print::DecodeHeadCode(code, &controller, &channel)) {
        head = colour ? print::Link().channel_state[controller][channel].load() : 0;
        alpha = 255;
      }
      // Colour rows stand side by side, 16 pixels apart and placed from the right edge, and odd
      // positions shift by 8. At width 800 with 4 rows, row 0 is at 716 for position 0 and 724 for
      // position 1.
      int x = width - rows * 16 + r * 16 - 20 + ((p & 1) != 0 ? 8 : 0);
      if (model == 12 && r >= 4) x += 10;
      const int y = height - 30 - p * 16;
      compose().DrawBitmap(x, y, LoadImage(HeadMapImage(head), true), alpha);
    }
  }
  PresentLocked(kHeadMapX, kHeadMapY, kHeadMapW, kHeadMapH);
}

PlxPanel* MainPlxPanel() { return dynamic_cast<PlxPanel*>(MainPanel()); }

// Looks at the queue's size and removes nothing; the panel argument is not used.
bool PeekPanelMessage(PlxPanel*) { return platform::MainWindowQueue().Size() != 0; }
