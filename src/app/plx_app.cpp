#include "app/plx_app.h"

#include "frameworklib/automation/qelauto.h"
#include "frameworklib/crash_handler.h"
#include "frameworklib/startup_steps.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/ui/panel.h"

namespace {

constexpr const char* kCategories[] = {"MainApp", "Control", "Automat", "Network", "PrintEngine",
                                       "HeadDriver"};

}  // namespace

PlxApp::PlxApp() {
  SetVersion(kEngineName, kEngineVersion);
  startup::SetDriveErrorRegistrar(&QELauto::RegisterDriveErrors);
}

PlxApp::~PlxApp() = default;

std::unique_ptr<QELpanel> PlxApp::CreatePanel() { return std::make_unique<QELpanel>(); }

int PlxApp::Run() {
  // The pre-crash callback secures the machine (local mode, job aborting) once machine
  // control exists; until then a crash is only logged.
  InstallCrashHandler(true, nullptr);
  QELlog* log = GetLog();
  for (const char* name : kCategories) RegisterLogCategory(log, name);
  const bool simulator = HasOption("-simulator");

  panel_ = CreatePanel();
  if (!panel_) return 0;
  panel_->SetLayout(800, 600, 8, 10);
  if (HasOption("-GUI=1024x768")) panel_->SetWindowSize(1024, 768);

  int loop_code;
  if (HasOption("-window")) {
    loop_code = panel_->RunWindowed("VZ Series");
  } else if (simulator) {
    loop_code = panel_->RunWindowed("VZx Simulator");
  } else {
    loop_code = panel_->RunFullScreen();
  }
  return ExitCodeForLoopCode(loop_code, simulator);
}

void PlxApp::BootThread() {
  // Values found in the files replace the defaults; a missing file is written by the saver.
  QELparm::Load();
}

int PlxApp::ExitCodeForLoopCode(int loop_code, bool simulator) {
  switch (loop_code) {
    case 0:
      return 2;
    case 2:
      return simulator ? -1 : 0;
    case 3:
    case 7:
      return 3;
    case 5:
      return 1;
    default:
      return 0;
  }
}
