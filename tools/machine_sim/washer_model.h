#pragma once
// The belt washer of models 12 and 13 as a physical model: the frame that the "Washer move up"
// output raises and lowers, the blade's lift (it falls when unlocked and not held up) and its
// rotation, the drawer and the brush motor's two thermal switches. Any part can stick.
//
// Threads: one owner steps it and reads it.

#include <cstdint>

namespace machine_sim {

struct WasherCommands {
  bool move_up = false;
  bool blade_up = false;
  bool blade_rot = false;
  bool blade_unlock = false;
};

struct WasherSensors {
  bool washer_up = false;
  bool blade_up = true;
  bool blade_rot_up = true;
  bool blade_rot_down = false;
  bool in_position = true;
  bool thermal_front = true;  // closed
  bool thermal_rear = true;
};

struct WasherModelConfig {
  int raise_ms = 2000;   // frame travel up
  int lower_ms = 2500;   // frame travel down
  int blade_ms = 200;    // blade fall or lift
  int rotate_ms = 400;   // blade turn down or up
};

class WasherModel {
 public:
  enum class Part : std::uint8_t { kFrame, kBladeLift, kBladeRotation };

  explicit WasherModel(WasherModelConfig config = {}) : config_(config) {}

  void Step(int dt_ms, const WasherCommands& commands);
  WasherSensors Sensors() const;

  // A stuck part keeps its place whatever it is told.
  void Stick(Part part, bool stuck);
  void PullDrawer(bool out) { drawer_out_ = out; }
  void OpenThermal(bool front, bool rear) {
    front_open_ = front;
    rear_open_ = rear;
  }
  // 0 down, 1 up.
  double Frame() const { return frame_; }

 private:
  static double Toward(double value, bool up, int dt_ms, int up_ms, int down_ms);

  WasherModelConfig config_;
  double frame_ = 0.0;
  double lift_ = 1.0;      // 1: blade up
  double rotation_ = 1.0;  // 1: rotated up
  bool stuck_[3] = {};
  bool drawer_out_ = false;
  bool front_open_ = false, rear_open_ = false;
};

}  // namespace machine_sim
