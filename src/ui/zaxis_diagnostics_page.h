#pragma once
// The service page of model 12's dual Z axis ("AdvancedZdiag"): the logical axis, both motors and
// both encoders with status and position, buttons to home, re-reference, align, zero and copy, and
// each motor's jog keys. Reached by the diagnostics page's "More..." and left by its back key.
//
// Threads: Build, Update and the jogs on the user-interface thread; the device actions run on
// the panel's asynchronous worker (OnControl with async) and reach the Z device as requests that
// the automation loop serves.

#include <vector>

#include "frameworklib/ui/page.h"
#include "ui/status_controls_page.h"

struct ZDiagButton {
  const char* caption;  // or the image's name
  bool image;
  const char* key;  // the device action, null for a jog
  int id;
  int bits;
};

constexpr int kZDiagRows = 5;
// The row's buttons in table order (an id of 0 ends a row).
const ZDiagButton* ZDiagButtons(int row, int* count);
// The action key of the id's button, null when the id is not one of a row's action buttons.
const char* ZDiagActionKey(int id);

struct ZDiagRowState {
  int code = -1;
  bool ready = false;
  const char* text = "Offline";
};
// The page's layout for the rows' states; simulated: the machine control runs without machine.
std::vector<StatusControl> ZDiagLayout(const ZDiagRowState (&rows)[kZDiagRows], bool simulated);

class UI_PAGE_AdvancedZdiag final : public QELpage {
 public:
  static constexpr int ID_BACK = 1470;

  void Build(QELpage* target) override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;
  bool OnControl(int id, bool async) override;

 private:
  int codes_[kZDiagRows] = {-1, -1, -1, -1, -1};
};
