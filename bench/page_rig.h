#pragma once
// What an operator page needs around it in a benchmark: the parameters of one model, the
// application, a logged-in developer and the printer's panel without a display.

#include <cstdint>
#include <cstdlib>

#include "app/core/media_store.h"
#include "app/core/plx_app_core.h"
#include "app/core/plx_parms.h"
#include "app/core/plx_startup.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "platform/display_window.h"
#include "ui/plx_panel.h"

namespace bench {

// Panel: PlxPanel or a benchmark's own kind of it. The window is opened by OpenWindow, after
// whatever settings the benchmark adds first.
template <class Panel>
class PageRig {
 public:
  PageRig(int model, int level) {
    ModelId = static_cast<std::int8_t>(model);
    SimulatorMode = true;
    SetParameterModel(model);
    BindMediaPreset(CurrentMediaPreset(), app.config.media_preset);
    app.CreateFrameworkParms();
    parameters.Define(app.config, model);
    QELparm::Load();
    app.SetLogin("Developer", static_cast<std::int8_t>(level), false, 0);
  }
  ~PageRig() {
    panel.StopWorker();
    ModelId = 0;
    SimulatorMode = false;
  }
  PageRig(const PageRig&) = delete;
  PageRig& operator=(const PageRig&) = delete;

  void OpenWindow(int width, int height) {
    panel.SetLayout(width, height, 8, 10);
    panel.UpdateGrid();
    panel.SetSkin(PlxPanel::kDefaultSkin);
    unsetenv("DISPLAY");
    panel.CreateMainWindow(platform::WindowSpec{});
  }

  ParmRegistry registry{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use{registry};
  PlxAppCore app;
  PlxParameters parameters;
  Panel panel;
};

}  // namespace bench
