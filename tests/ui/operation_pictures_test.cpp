// The local-mode page with its status block, and the standby picture, as the shipped skin draws
// them, against pictures kept in tests/ui/golden (PLX_UPDATE_GOLDEN=1 writes a missing or changed
// one, and still fails).

#include <gtest/gtest.h>

#include "app/core/media_store.h"
#include "app/core/plx_panel_flags.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ink_channels.h"
#include "print/print_path.h"
#include "support/golden.h"
#include "support/panel_driver.h"
#include "support/set_parm.h"

namespace {

using testing_support::PanelDriver;
using testing_support::SetParm;

TEST(OperationPicturesTest, LocalModeAtTheShippedSkin) {
  const struct {
    const char* name;
    int model;
    void (*set)();
  } cases[] = {
      {"local_mode_one_unit", 7,
       [] {
         for (const char* off : {"Options.EnableDryer", "Options.PressureRoll", "Options.EnableIRlamps",
                                 "Options.EnableBeltHeater", "Options.EnableWidener",
                                 "Options.ExternalFeeder", "Options.EnableStaticBars",
                                 "Options.EnableExtraction"})
           SetParm(off, 0);
         SetParm("Settings.LeftInfoPane", 3);
       }},
      {"local_mode_nine_units", 12,
       [] {
         for (const char* on : {"Options.PressureRoll", "Options.EnableIRlamps",
                                "Options.EnableBeltHeater", "Options.ExternalFeeder",
                                "Options.EnableStaticBars", "Options.EnableExtraction",
                                "Options.StaticDischargeBar", "Options.EnableDryer"})
           SetParm(on, 1);
         SetParm("Options.EnableWidener", 2);
         SetParm("Settings.LeftInfoPane", 2);
         SetParm("Settings.ShowMediaCounter", 1);
         SetParm("Settings.Carriage.SpeedLimit", 80);
         Ink().EnvValid = 1;
         Ink().EnvTemperature = 28;
         Ink().EnvHumidity = 45;
         Ctrl().StatusWord = 1u << 10;
       }},
      {"local_mode_dryer_panel", 0,
       [] {
         DryerPanelShown = true;
         Ctrl().StatusWord = 1u << 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PanelDriver driver({.model = c.model});
    // The preset of a first start, whatever earlier tests left in the current record.
    MediaStore::RefreshList(&driver.app(), false);
    ASSERT_EQ(MediaStore::Load(&driver.app(), "Default"), 0);
    Heads().state = 3;
    // The masks as machine control sets them at its start.
    Ctrl().StatusMasks[kStatusMaskIgnored] = 0;
    Ctrl().StatusMasks[kStatusMaskIgnorable] = 1u << 10;
    Ctrl().StatusMasks[kStatusMaskRemoteMode] = 0x1FADDF;
    c.set();
    ASSERT_TRUE(driver.panel().ShowPage("LocalModePage"));
    driver.Tick();
    EXPECT_TRUE(golden::Matches(c.name, driver.panel().compose_bitmap()));
    Ctrl().StatusWord = 0;
    DryerPanelShown = false;
    Ink().EnvValid = 0;
    Heads().state = -1;
  }
}

TEST(OperationPicturesTest, StandbyAtTheShippedSkin) {
  PanelDriver driver({.model = 0});
  ASSERT_TRUE(driver.panel().ShowPage("Standby"));
  EXPECT_TRUE(golden::Matches("standby", driver.panel().compose_bitmap()));
}

}  // namespace
