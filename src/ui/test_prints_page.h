#pragma once
// The service menu of the internal test prints ("AdvancedTests"): the test's settings and one
// button per pattern. The main panel starts the patterns; this page starts the feeding cross and
// the dual X encoder check itself. Which buttons are enabled is one table over the head link's
// state, the covers and the access level.
//
// Threads: user-interface thread; the dual X encoder check runs on the panel's worker and is
// stopped from the user-interface thread through its running flag.

#include <vector>

#include "frameworklib/ui/page.h"
#include "ui/status_controls_page.h"

struct TestPrintsLayoutInput {
  int model = 0;
  int level = 0;
};
std::vector<StatusControl> TestPrintsLayout(const TestPrintsLayoutInput& in);

// The test buttons that need the head link ready and the covers closed.
inline constexpr int kTestPrintButtons[] = {1315, 25,  439,  440,  445, 1316, 1317,
                                            1318, 438, 1320, 441, 1332, 1329, 442};
struct TestPrintEnables {
  bool tests = false;         // the buttons above
  bool full_density = false;  // 1319
  bool level5_draws = false;  // 1315 and 25 whatever the link's state
};
// link_state: the head-controller link's state (2 initialising, 3 ready).
TestPrintEnables TestPrintsEnabling(int link_state, bool cover_open, int level);

class UI_PAGE_AdvancedTests final : public QELpage {
 public:
  static constexpr int ID_FEEDING_CROSS = 197;
  static constexpr int ID_DUAL_X_CHECK = 442;
  static constexpr int ID_PRINT_MODE = 1321;

  void Build(QELpage* target) override;
  void OnEnter() override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;
};
