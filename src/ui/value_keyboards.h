#pragma once
// The value keyboards: small pages that the on-screen keyboard hosts beside its keys while a
// position parameter is edited. Each offers "Current position", which copies the machine's
// present position into the edited value (the parameter changes only when the keyboard's Enter
// accepts it), and the X, Z and wiper pages add buttons that move the axis so that the position
// can be found by eye.
//
// Threads: the user-interface thread; the moves with wait block it until the machine command
// has ended, a wiper step at most kAxisWaitLimitMs.

#include <cstdint>

#include "frameworklib/ui/page.h"

class QELdrv;
class QELkeyboard;

// What the service pages ask of machine control: commands, the restart and the carriage speed
// calibration go through one object, machine control itself unless a test installs a recorder.
class ServiceMachine {
 public:
  virtual ~ServiceMachine() = default;
  virtual int Command(int word, int a1, int a2, int a3, int a4, int a5, int a6);
  virtual int Control(unsigned kind);
  virtual int CalibrateCarriageSpeed();
};
// Null puts machine control back.
void SetServiceMachine(ServiceMachine* machine);
ServiceMachine& GetServiceMachine();
inline int ServiceCommand(int word, int a1 = 0, int a2 = 0, int a3 = 0, int a4 = 0, int a5 = 0,
                          int a6 = 0) {
  return GetServiceMachine().Command(word, a1, a2, a3, a4, a5, a6);
}

// How long a service page waits for an axis before it stops it.
constexpr std::int64_t kAxisWaitLimitMs = 30000;
// Waits for the axis's done event at most kAxisWaitLimitMs on the platform clock. True when the
// axis ended without fault or error; on a time-out the axis is stopped and the wait logged.
bool WaitAxisBounded(QELdrv& drive, int axis, const char* what);

// The wiper's step in encoder counts: 1114 on models 12 and 13, 557 on models 10, 11 and 14.
int WiperStepCounts(int model);

class PlxValueKeyboard : public QELpage {
 public:
  static constexpr int ID_CURRENT_VALUE = 1475;

  void Build(QELpage* target) override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;

 protected:
  // The position shown and copied; refresh: the encoders are read first where the page does.
  virtual std::int32_t CurrentValue(bool command) = 0;
  // The page's own controls beside "Current position".
  virtual void AddExtraControls(QELpage& /*target*/) {}
  QELkeyboard* Host() const;
};

class UI_PAGE_FoldSensor_Abort_Keyboard final : public PlxValueKeyboard {
 protected:
  std::int32_t CurrentValue(bool command) override;
};

class UI_PAGE_FoldSensor_Pause_Keyboard final : public PlxValueKeyboard {
 protected:
  std::int32_t CurrentValue(bool command) override;
};

class UI_PAGE_S_Encoder_Keyboard final : public PlxValueKeyboard {
 protected:
  std::int32_t CurrentValue(bool command) override;
};

class UI_PAGE_X_Encoder_Keyboard final : public PlxValueKeyboard {
 public:
  static constexpr int ID_LEFT = 1473;
  static constexpr int ID_RIGHT = 1474;
  bool OnCommand(int id, bool async) override;

 protected:
  std::int32_t CurrentValue(bool command) override;
  void AddExtraControls(QELpage& target) override;
};

class UI_PAGE_Z_Encoder_Keyboard final : public PlxValueKeyboard {
 public:
  static constexpr int ID_HEADS_UP = 183;
  static constexpr int ID_HEADS_DOWN = 184;
  static constexpr int ID_HEADS_UP_01 = 185;
  static constexpr int ID_HEADS_DOWN_01 = 186;
  bool OnCommand(int id, bool async) override;

 protected:
  std::int32_t CurrentValue(bool command) override;
  void AddExtraControls(QELpage& target) override;
};

class UI_PAGE_Wiper_Encoder_Keyboard final : public PlxValueKeyboard {
 public:
  static constexpr int ID_DEBUG_WIPER_HOME = 1409;
  static constexpr int ID_WIPER_STEP_FWD = 1027;
  static constexpr int ID_WIPER_JOG = 1029;
  bool OnCommand(int id, bool async) override;

 protected:
  std::int32_t CurrentValue(bool command) override;
  void AddExtraControls(QELpage& target) override;
};
