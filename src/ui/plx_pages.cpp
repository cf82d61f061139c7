/*
 * Builds the table that ties forty-one page names to functions making the pages, and enters them
 * in QELpage's registry. RegisterPlxPages walks the table in order; for a name not yet registered
 * it calls the row's function, which constructs the page on its first call, and hands over the
 * address. After that the registry's lookup is given to the parameters, so that one can find its
 * editing page by name. Page objects live in function-local statics, so the registered pointers
 * stay valid while the program runs.
 */
#include "ui/plx_pages.h"

#include "frameworklib/parm_registry.h"
#include "frameworklib/ui/page.h"
#include "ui/cleaning_page.h"
#include "ui/diagnostics_page.h"
#include "ui/heads_pages.h"
#include "ui/info_pages.h"
#include "ui/ink_supply_page.h"
#include "ui/local_mode_page.h"
#include "ui/logs_page.h"
#include "ui/mechanical_tree.h"
#include "ui/media_page.h"
#include "ui/menu_pages.h"
#include "ui/pmu_calibration.h"
#include "ui/remote_mode_page.h"
#include "ui/settings_pages.h"
#include "ui/startup_page.h"
#include "ui/status_controls_page.h"
#include "ui/test_prints_page.h"
#include "ui/value_keyboards.h"
#include "ui/zaxis_diagnostics_page.h"

// Starts with the parameters menu, so the logs page has a defined origin before the main panel
// sets one.
std::atomic<int> LogsPageOrigin{kLogsFromParms};

namespace {

// A page object made at its first use and kept for the program's life.
template <class Page>
QELpage& Make() {
  // One object per page type, since each template instance has its own static.
  static Page page;
  return page;
}

// Holds a function, not a page, so the table can be constexpr and building it constructs no page.
struct PageRow {
  const char* name;
  QELpage& (*page)();
};

// The pages in registration order.
constexpr PageRow kPages[kPlxPageCount] = {
    {"AdvancedTests", Make<UI_PAGE_AdvancedTests>},
    {"AdvancedZdiag", Make<UI_PAGE_AdvancedZdiag>},
    {"Diagnostics", Make<UI_PAGE_Diagnostics>},
    {"HeadsDiagnostics", Make<UI_PAGE_HeadsDiagnostics>},
    {"LogsPage", Make<UI_PAGE_LogsPage>},
    {"HeadsAlignment2", Make<UI_PAGE_HeadsAlignment2>},
    {"HeadsLayout2", Make<UI_PAGE_HeadsLayout2>},
    {"HeadsVoltages", Make<UI_PAGE_HeadsVoltages>},
    {"Info_EnvHistory", Make<UI_PAGE_Info_EnvHistory>},
    {"Info_Firmware", Make<UI_PAGE_Info_Firmware>},
    {"Info_Installed_Heads", Make<UI_PAGE_Info_Installed_Heads>},
    {"Info_PrintedJobs", Make<UI_PAGE_Info_PrintedJobs>},
    {"Cleaning", Make<UI_PAGE_Cleaning>},
    {"InkSupplyParms3", Make<UI_PAGE_InkSupplyParms3>},
    {"PMU_calibration_page", Make<UI_PAGE_PMU_calibration_page>},
    {"FeedCompAndWasher", Make<UI_PAGE_FeedCompAndWasher>},
    {"HeadGap_Keyboard", Make<UI_PAGE_HeadGap_Keyboard>},
    {"LocalModePage", Make<UI_PAGE_LocalModePage>},
    {"RemoteModePage", Make<UI_PAGE_RemoteModePage>},
    {"Standby", Make<UI_PAGE_Standby>},
    {"StartupPage", Make<UI_PAGE_StartupPage>},
    {"StatusAndControls", Make<UI_PAGE_StatusAndControls>},
    {"TestPrintPage", Make<UI_PAGE_TestPrintPage>},
    {"WasherOptions", Make<UI_PAGE_WasherOptions>},
    {"FoldSensor_Abort_Keyboard", Make<UI_PAGE_FoldSensor_Abort_Keyboard>},
    {"FoldSensor_Pause_Keyboard", Make<UI_PAGE_FoldSensor_Pause_Keyboard>},
    {"MechanicalParametersTree", Make<UI_PAGE_MechanicalParametersTree>},
    {"S_Encoder_Keyboard", Make<UI_PAGE_S_Encoder_Keyboard>},
    {"SpeedCalibration", Make<UI_PAGE_SpeedCalibration>},
    {"UnWinderTestPage", Make<UI_PAGE_UnWinderTestPage>},
    {"Wiper_Encoder_Keyboard", Make<UI_PAGE_Wiper_Encoder_Keyboard>},
    {"X_Encoder_Keyboard", Make<UI_PAGE_X_Encoder_Keyboard>},
    {"Z_Encoder_Keyboard", Make<UI_PAGE_Z_Encoder_Keyboard>},
    {"MediaAndAlignments", Make<UI_PAGE_MediaAndAlignments>},
    {"GeneralSettings", Make<UI_PAGE_GeneralSettings>},
    {"InkSet", Make<UI_PAGE_InkSet>},
    {"Passwords2", Make<UI_PAGE_Passwords2>},
    {"SystemSettings", Make<UI_PAGE_SystemSettings>},
    {"MenuInfo", Make<UI_PAGE_MenuInfo>},
    {"MenuParms", Make<UI_PAGE_MenuParms>},
    {"MenuSettings", Make<UI_PAGE_MenuSettings>},
};

}  // namespace

// The range check comes first, so -1 or 41 gives null instead of a read outside the table.
const char* PlxPageName(int index) {
  return index >= 0 && index < kPlxPageCount ? kPages[index].name : nullptr;
}

void RegisterPlxPages() {
  for (const PageRow& row : kPages) {
    // The lookup comes before row.page(), so a repeated call neither replaces a page nor registers
    // a name twice.
    if (QELpage::Find(row.name) == nullptr) QELpage::Register(&row.page(), row.name);
  }
  // A parameter finds the page that edits it by the page's registered name.
  ParmRegistry::Current().SetPageLookup(&QELpage::Find);
}
