#pragma once
// The start-up page ("StartupPage"): the first page the operator sees, shown while the machine
// is not operational. It says why the machine is not ready (emergency, covers, fold, safety bus,
// external units, or the progress of the start and the initialisation), offers the button that
// starts the initialisation sequence and the way into maintenance, and on the machines with the
// safety controller its teach key and status lines. Once the machine state is 3 it hands over to
// "LocalModePage". In the simulator it offers the choice of the simulated model and the loading
// of a parameter backup.
//
// Threads: every operation on the user-interface thread. The flags it watches and the texts it
// shows are written by the automation loop and machine control; it reads them as relaxed bytes.
// The safety controller, which machine control's restart releases, it calls only through
// machine control's hold (HoldSafetyPlc).

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "frameworklib/ui/bitmap.h"
#include "frameworklib/ui/page.h"
#include "ui/bit_watch.h"

class UI_PAGE_StartupPage final : public QELpage {
 public:
  // Control ids.
  static constexpr int ID_INITIALIZE = 1;
  static constexpr int ID_ENTER_MAINTENANCE = 2;
  static constexpr int ID_EMERGENCY = 3;
  static constexpr int ID_FLEXILINE_TEACH = 4;
  static constexpr int ID_INIT_STATUS = 5;
  static constexpr int ID_MODEL = 6;
  static constexpr int ID_PARAMETERS_RESTORE = 160;
  static constexpr int ID_TEXT1 = 1616;  // 24 status lines 1616 .. 1639
  static constexpr int kStatusLines = 24;
  static constexpr int ID_TEXT30 = 1645;
  static constexpr int ID_TEXT31 = 1646;

  void Build(QELpage* target) override;
  void Paint(QELwnd* window) override;
  void OnEnter() override;
  void OnLeave() override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;

  // Who draws the head map (the main panel installs it; null: none is drawn). colour: the
  // heads' states, else every head plain.
  using HeadMapDrawer = void (*)(bool colour);
  static void SetHeadMapDrawer(HeadMapDrawer drawer);

  // The safety controller's version as last read (-1: not read yet); process-wide.
  static int SafetyPlcVersion();
  static void ForgetSafetyPlcVersion();
  // The updates counted in the PMU test mode (never reset).
  static int PmuTestUpdates();

  // The status list last fetched from the safety controller (up to 128 entries).
  const std::vector<std::string>& status_list() const { return status_list_; }

 private:
  void UpdateStatusLine();
  void UpdateSafetyController();
  void LoadParameters();

  int seen_state_ = -1;
  BitWatch watch_a_, watch_b_, watch_c_;
  std::vector<std::string> status_list_;
  // The boot background as last loaded, by name and skin.
  std::string background_key_;
  std::unique_ptr<ui::Bitmap> background_;
};
