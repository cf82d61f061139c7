// The cleaning page, the ink supply page and the pressure calibration's keyboard page as the
// shipped skin draws them, against pictures kept in tests/ui/golden (PLX_UPDATE_GOLDEN=1 writes a
// missing or changed one, and still fails).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/ink_channels.h"
#include "machine/plotter.h"
#include "machine/pmu.h"
#include "print/print_path.h"
#include "support/golden.h"
#include "support/ink_set.h"
#include "support/panel_driver.h"
#include "support/set_parm.h"

namespace {

using testing_support::PanelDriver;
using testing_support::SetParm;

// n colours with inks installed, each its own colour index; colour 1's loading off.
void Inks(PanelDriver& d, int n) {
  std::vector<int> indices;
  for (int k = 0; k < n; ++k) indices.push_back(1 + 2 * k);
  testing_support::InstallInks(d, indices, {1});
}

TEST(MaintenancePicturesTest, CleaningAndInkSupplyAtTheShippedSkin) {
  const struct {
    const char* name;
    const char* page;
    int model, colours, grouping;
    bool pigments;
  } cases[] = {
      {"cleaning_4_colours", "Cleaning", 0, 4, 0, false},
      {"cleaning_8_colours", "Cleaning", 12, 8, 2, false},
      {"ink_supply_model_12_pigments", "InkSupplyParms3", 12, 8, 2, true},
      {"ink_supply_older_model", "InkSupplyParms3", 1, 6, 1, false},
      {"pmu_calibration_page", "PMU_calibration_page", 12, 4, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PanelDriver d({.model = c.model});
    Inks(d, c.colours);
    Heads().state = 3;
    Heads().ink_rows = c.colours;
    Ctrl().InkSupplyReady = 1;
    Ctrl().InkChannelMode = c.grouping;
    Ctrl().CommonInkSupply = c.model == 12 ? 1 : 0;
    SetParm("InkSupply.Pigments.Enable", c.pigments ? 1 : 0);
    SetParm("InkSupply.Cleaning.CappingType", c.model == 12 ? 2 : 0);
    QELparm::ById(139).Set(c.model == 12 ? 2 : 0, false);
    for (int k = 0; k < c.colours; ++k) Ink().InkPressure[k] = -4.5f - k;
    for (int k = 0; k < 8; ++k) Ink().InkLevelState[k] = 2;
    // The PMU's readings and conversions as a fresh machine has them.
    for (ScaledPoint* point : {&Units().NegativeTankIn, &Units().PositiveTankIn,
                               &Units().PmuAnalogIn3, &Plotter().InkSupply.meniscus}) {
      point->SetRaw(0);
      point->gain = 1.0;
      point->offset = 0.0;
    }
    Pmu().CalibrationSource = 0;
    Pmu().FaultLatch = 0;
    Plotter().PmuPid.Enable(false);
    Pmu().StatusText = "Idle";
    ASSERT_TRUE(d.panel().ShowPage(c.page));
    d.Tick();
    EXPECT_TRUE(golden::Matches(c.name, d.panel().compose_bitmap()));
    Heads().state = -1;
    Heads().ink_rows = 0;
    Ctrl().InkSupplyReady = 0;
    Ctrl().InkChannelMode = 0;
    Ctrl().CommonInkSupply = 0;
    Pmu().StatusText = "";
    SetParm("InkSupply.Pigments.Enable", 0);
    SetParm("InkSupply.Cleaning.CappingType", 0);
    QELparm::ById(139).Set(0, false);
  }
}

}  // namespace
