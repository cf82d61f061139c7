#include "ui/plx_panel.h"

#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_model_link.h"
#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "frameworklib/monitors/monitors.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/page.h"
#include "machine/ctrl_control.h"
#include "platform/display_window.h"
#include "platform/files.h"
#include "platform/window_messages.h"
#include "print/print_path.h"
#include "ui/plx_pages.h"

std::atomic<bool> ZLiftedForError{false};

PlxPanel::PlxPanel() {
  RegisterPlxPages();
  monitors::Install();
  SetHttpPanelLink(&web_link_);
}

PlxPanel::~PlxPanel() {
  if (GetHttpPanelLink() == &web_link_) SetHttpPanelLink(nullptr);
}

void PlxPanel::WebLink::EndModalLoop(int code) { panel_.EndLoop(code); }

// A repaint makes the shown pages read their values again.
void PlxPanel::WebLink::OnValuesChanged() {
  platform::WindowMessage paint;
  paint.message = platform::kWmPaint;
  platform::MainWindowQueue().Post(std::move(paint));
}

void PlxPanel::WebLink::PostMouse(int x, int y, bool down) {
  platform::MainWindowQueue().Post(
      platform::PointerMessage(down ? platform::kWmLButtonDown : platform::kWmLButtonUp, x, y,
                               down ? platform::kMkLButton : 0));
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

void PlxPanel::MoveToHome(int id) {
  QELlog* log = GetLog();
  const int category = AppLogCategories[kLogMainApp];
  LogPrint(log, category, "Move to home: start (%d)", id);
  if (CTRL_GetStatus(33) != 0 || JobState.load() == kJobAborting) return;
  const int colors = static_cast<int>(QELparm::Find("HeadsLayout.NumberOfColors")->Value());
  for (int k = 0; k < colors && k < 8; ++k) CTRL_SetOutput(45 + k, 0);
  const auto capping =
      static_cast<std::int64_t>(QELparm::Find("Motion.Carriage.CappingPosition")->Value());
  const std::int64_t threshold =
      CTRL_MmToCounts(QELparm::Find("Motion.Carriage.EncoderResolution")->Value(), 0.5);
  const auto distance = [&] { return std::llabs(CTRL_GetStatus(19) - capping); };
  if (distance() > threshold) {
    LogPrint(log, category, "Move to home: opening capping (x pos = %d, %d)", CTRL_GetStatus(19),
             static_cast<int>(capping));
    if (CTRL_GetStatus(34) == 0 && CTRL_ExecuteCommand(CMD_SET_CAPPING | kCtrlWaitFlag, 0) != 1)
      return;
  }
  CTRL_SetOutput(28, 1);
  parms[150].Set(0, false);
  if (JobState.load() == kJobPrinting) HEAD_SuspendPrinting(1);
  if (distance() > threshold) {
    LogPrint(log, category, "Move to home: xpos");
    const int speed =
        static_cast<int>(QELparm::Find("Motion.Carriage.JogSpeed")->Value() *
                         QELparm::Find("Motion.Carriage.MaxSpeedRange")->Value() / 100);
    if (CTRL_ExecuteCommand(CMD_X_POSITION | kCtrlWaitFlag, static_cast<int>(capping), 0, speed, 0,
                            0, 0) != 1)
      return;
    LogPrint(log, category, "Move to home: xpos done!");
  }
  if (CTRL_ExecuteCommand(CMD_SET_CAPPING | kCtrlWaitFlag, 1) != 1) return;
  if (JobState.load() == kJobPrinting) CurrentJob().pass_interrupted = 1;
  CTRL_SetOutput(28, 0);
  ShowPage(nullptr);
}

void PlxPanel::ToggleMediaFeed(int direction) {
  const PlxAppCore* app = GetAppCore();
  if (app == nullptr || app->MachineState() < 3 || CTRL_IsRemoteMode()) return;
  CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, CTRL_GetStatus(67) == 0 ? direction : 0);
}

void PlxPanel::ExecuteCommand(int id, int param, bool async) {
  switch (id) {
    case kCommandPause:
      if (CTRL_IsRemoteMode()) {
        LogPrint(GetLog(), AppLogCategories[kLogMainApp],
                 "EnterLocalMode due to Front/Rear Pause Button pressed");
        CTRL_EnterLocalMode(1);
        ShowPage("LocalModePage");
      } else {
        CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 0);
        ShowPage(nullptr);
      }
      return;
    case kCommandPauseAndPark:
      LogPrint(GetLog(), AppLogCategories[kLogMainApp], "Pause and park");
      CTRL_EnterLocalMode(1);
      MoveToHome(id);
      return;
    case ID_MEDIA_FEED_FWD:
      ToggleMediaFeed(1);
      return;
    case ID_MEDIA_FEED_REV:
      ToggleMediaFeed(-1);
      return;
    case kCommandMediaFeedStop:
      CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 0);
      return;
    case kCommandModelDefaults:
      if (ModelId == 10 || ModelId == 11 || ModelId == 14) ApplyPanelModelDefaults();
      return;
    default:
      QELpanel::ExecuteCommand(id, param, async);
  }
}

PlxPanel* MainPlxPanel() { return dynamic_cast<PlxPanel*>(MainPanel()); }

bool PeekPanelMessage(PlxPanel*) { return platform::MainWindowQueue().Size() != 0; }
