#pragma once
// Stand-ins for the service pages' tests: a recorder in place of machine control (commands as
// text, restarts, a scripted speed calibration) and a wiper drive whose moves end at once and
// whose jog moves its position, the wiper-down sensor following the position.

#include <functional>
#include <string>
#include <vector>

#include "frameworklib/automation/qeldrv.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "ui/value_keyboards.h"

namespace testing_support {

class ServiceRecorder final : public ServiceMachine {
 public:
  int Command(int word, int a1, int a2, int a3, int a4, int a5, int a6) override {
    const int code = word & kCtrlCodeMask;
    std::string line = CTRL_CommandName(code);
    if (word & kCtrlWaitFlag) line += "+wait";
    line += "(" + std::to_string(a1) + "," + std::to_string(a2) + "," + std::to_string(a3) + "," +
            std::to_string(a4) + "," + std::to_string(a5) + "," + std::to_string(a6) + ")";
    sent.push_back(line);
    if (on_command) on_command(code);
    for (int refused : refuse) {
      if (refused == code) return 0;
    }
    return 1;
  }
  int Control(unsigned kind) override {
    controls.push_back(static_cast<int>(kind));
    return 0;
  }
  int CalibrateCarriageSpeed() override { return calibrate ? calibrate() : 0; }

  std::vector<std::string> sent;
  std::vector<int> refuse;  // codes whose command fails
  std::vector<int> controls;
  std::function<void(int code)> on_command;
  std::function<int()> calibrate;
};

// Jogging in direction 0 lowers the position by speed / 100 counts per look at the axis; the
// sensor (the axis's home input) is on near home (above -100) and at or below `edge`.
class WiperStandIn final : public QELdrv {
 public:
  WiperStandIn() : QELdrv("Wiper", 8) { Sense(); }
  bool Move(int axis, int type, int target, int speed, int acc, int dec, int extra) override {
    QELdrv::Move(axis, type, target, speed, acc, dec, extra);
    targets.push_back(target);
    if (!stuck) {
      Place(target);
      SignalDone(axis);
    }
    return true;
  }
  void Jog(int, int on, int direction, int speed, int, int) override {
    jogs.push_back(on != 0 ? (direction == 0 ? -speed : speed) : 0);
    velocity = on != 0 ? (direction == 0 ? -speed : speed) / 100 : 0;
  }
  int GetAxisState(int axis) override {
    if (fault) return -1;
    Place(position + velocity);
    return QELdrv::GetAxisState(axis);
  }
  void Abort(int axis) override {
    ++aborts;
    QELdrv::Abort(axis);
  }
  int SetConfig(const char* key, ConfigArg first, ConfigArg, ConfigArg) override {
    if (std::string(key) == "EncoderRoundUp") round_up.push_back(static_cast<int>(first.Int()));
    return 0;
  }
  void Place(int p) {
    position = p;
    Units().WiperPosition = p;
    Sense();
  }
  void Sense() { Axis(0)->home_input = (position > -100 || position <= edge) ? 1 : 0; }

  bool stuck = false, fault = false;
  int position = 0, velocity = 0, edge = -50000;
  std::vector<int> targets, jogs, round_up;
  int aborts = 0;
};

}  // namespace testing_support
