// The program's print link: the print modes are built from the printer's parameters and hand
// their option lists back to the parameters that offer them (the general settings' active heads
// and the test prints' mode, direction and dot size).

#include "app/plx_print_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/plx_parms.h"
#include "app/core/plx_startup.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "print/print_modes.h"
#include "print/print_path.h"
#include "support/temp_dir.h"

namespace {

struct LinkWorld {
  LinkWorld() {
    ModelId = 3;
    AppParameters().Define(config, 3);
    QELparm::Load();  // the defaults: no files here
    print::SetPrintModeSettingsSource(ProgramPrintModeSettings);
  }
  ~LinkWorld() {
    print::SetPrintModeSettingsSource(nullptr);
    ModelId = 0;
  }
  testing_support::TempWorkDir dir;
  ParmRegistry registry{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry{registry};
  PlxMachineConfig config;
};

std::vector<std::string> Options(const char* name) { return QELparm::Find(name)->Options(); }

TEST(PlxPrintLinkTest, ThePrintModesHandTheirListsToTheParameters) {
  LinkWorld w;
  ASSERT_TRUE(Options("Settings.ActiveHeadsRows").empty());
  QELparm::Find("HeadsLayout.HeadsPerColor")->Set(4, false);
  InitPrintModes();
  EXPECT_EQ(Options("Settings.ActiveHeadsRows"),
            (std::vector<std::string>{"4: 1..4", "3: 1..3", "3: 2..4", "2: 1..2", "2: 2..3",
                                      "2: 3..4", "1: 1..1", "1: 2..2", "1: 3..3", "1: 4..4"}));
  // The test print's mode, direction and dot size: the active modes' texts, the two directions
  // (SmartBidi only for a C or D mode) and the levels up to the selected mode's drops per dot.
  const print::PrintModeTable& table = print::PrintModeTableInstance();
  ASSERT_FALSE(table.Active().empty());
  const print::PrintModeRow& selected = *table.Active()[0];
  const std::vector<std::string> modes = parms[1321].Options();
  ASSERT_FALSE(modes.empty());
  EXPECT_EQ(modes.front(), selected.text);
  EXPECT_EQ(modes.size(), table.ModeNames().size() - 1);
  const std::vector<std::string> directions = parms[1322].Options();
  ASSERT_GE(directions.size(), 2u);
  EXPECT_EQ(directions[0], "Unidirection");
  EXPECT_EQ(directions[1], "Bidirection");
  const std::vector<std::string> levels = parms[1314].Options();
  ASSERT_EQ(levels.size(), static_cast<std::size_t>(selected.drops_per_dot) + 1);
  EXPECT_EQ(levels.front(), "0");
  EXPECT_EQ(levels.back(), std::to_string(selected.drops_per_dot));

  // A change of the heads per colour, as the heads layout page makes it, offers the new
  // choices at once, and a selection beyond them falls back to the first.
  QELparm::Find("Settings.ActiveHeadsRows")->Set(9, false);
  QELparm::Find("HeadsLayout.HeadsPerColor")->Set(2, false);
  InitPrintModes();
  EXPECT_EQ(Options("Settings.ActiveHeadsRows"),
            (std::vector<std::string>{"2: 1..2", "1: 1..1", "1: 2..2"}));
  EXPECT_EQ(QELparm::Find("Settings.ActiveHeadsRows")->GetText(true), "2: 1..2");
}

}  // namespace
