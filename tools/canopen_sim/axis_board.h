#pragma once
// The maker's CAN axis boards (VEK183, VEK196) as simulated nodes: the board protocol of the
// first PDO pair (command word with rising-edge commands, status word with "Execute", error code
// and encoder), homing with a home sensor, jogs, positionings and the encoder set, the station
// inputs of the second image, and the configuration object 2071h in the dictionary.
//
// AxisBoardModel does no I/O and takes no lock: it advances one tick per Step (tick counts, not
// time, so a frozen test clock still lets a motion finish). AxisBoardNode puts it behind a
// simulated node: receive PDO 1 and 2 map objects 2100h and 2101h (the master's command and
// output images), transmit PDO 1, 2 and 3 map 2000h-2002h (status, inputs, spare).
//
// Threads: AxisBoardNode's mutex guards the model; tests call With from their own thread.

#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "canopen_sim/sim_network.h"
#include "canopen_sim/sim_node.h"

namespace canopen_sim {

struct AxisBoardConfig {
  bool vek196 = false;
  std::string identity = "VK183 axis board";
  std::string version = "0105";
  int execute_ticks = 10;          // a positioning or the board's homing runs this long
  int jog_step = 5;                // counts per tick while jogging
  std::int32_t home_switch = -50;  // the home sensor is active at and below this count
  std::int32_t start_encoder = 0;
};

class AxisBoardModel {
 public:
  explicit AxisBoardModel(AxisBoardConfig config = {});
  // The board's dictionary: identity, version, 2071h (41 entries) and 2011h sub 10h.
  static std::vector<ObjectDef> Objects(const AxisBoardConfig& config);

  // The master's transmit images 1 (command, speed, target) and 2 (outputs).
  void OnCommand(std::uint64_t image);
  void OnOutputs(std::uint64_t image) { outputs_ = image; }
  // One tick of the board's firmware.
  void Step();
  std::uint64_t StatusImage() const;
  std::uint64_t InputImage() const;

  // Station and faults, by request.
  void SetReady(bool ready) { ready_ = ready; }
  // The input bits the board reports while ready (VEK183 before firmware 104: bit 0).
  void SetReadyBits(std::uint8_t bits) { ready_bits_ = bits; }
  void SetEmergency(bool on) { emergency_ = on; }
  void SetLowInputs(std::uint16_t bits) { low_inputs_ = bits; }  // levels or D.IN
  void SetEnvironment(std::uint8_t temperature, std::uint8_t humidity) {
    temperature_ = temperature;
    humidity_ = humidity;
  }
  // The next motion command ends at once with this board error (and parameter number).
  void FailNextCommand(int code, int parameter = 0) {
    fail_code_ = code;
    fail_parameter_ = parameter;
  }
  // Commands are heard but never acknowledged.
  void IgnoreCommands(bool on) { ignore_ = on; }
  // A running motion never ends by itself.
  void Endless(bool on) { endless_ = on; }
  void SetEncoder(std::int32_t count) { encoder_ = count; }
  // A rotating axis (the wiper): the home sensor is on within `window` counts below each whole
  // turn of `turn` counts from 0, and a jog moves `jog_step` counts a tick. A turn of 0: the
  // sensor is on at and below the configured home switch count.
  void SetTurn(std::int32_t turn, std::int32_t window, int jog_step) {
    turn_ = turn;
    window_ = window;
    config_.jog_step = jog_step;
  }
  void SetReferenced(bool on) { referenced_ = on; }

  // Observations.
  std::int32_t Encoder() const { return encoder_; }
  bool Referenced() const { return referenced_; }
  bool Executing() const { return motion_ != Motion::None || set_encoder_; }
  int ErrorCode() const { return error_; }
  std::uint16_t Command() const { return static_cast<std::uint16_t>(command_); }
  std::uint64_t Outputs() const { return outputs_; }
  int Positionings() const { return positionings_; }
  std::int32_t LastTarget() const { return last_target_; }
  int Homings() const { return homings_; }
  int Jogs() const { return jogs_; }
  int EncoderSets() const { return encoder_sets_; }
  bool HomeSensor() const {
    if (turn_ <= 0) return encoder_ <= config_.home_switch;
    const std::int64_t below = (-std::int64_t{encoder_} % turn_ + turn_) % turn_;
    return below < window_;
  }

 private:
  enum class Motion : std::uint8_t { None, Position, Jog, Home };
  void Start(Motion motion);

  AxisBoardConfig config_;
  std::uint64_t command_ = 0;
  std::uint64_t outputs_ = 0;
  Motion motion_ = Motion::None;
  bool starting_ = false;  // Execute shows from the next tick
  int ticks_left_ = 0;
  bool jog_reverse_ = false;
  bool stopping_ = false;
  std::int32_t target_ = 0;
  std::int32_t encoder_ = 0;
  bool referenced_ = false;
  bool set_encoder_ = false;
  int error_ = 0;
  int parameter_ = 0;
  bool ready_ = true;
  std::uint8_t ready_bits_ = 0x21;
  bool emergency_ = false;
  std::uint16_t low_inputs_ = 0;
  std::uint8_t temperature_ = 0;
  std::uint8_t humidity_ = 0;
  int fail_code_ = 0;
  int fail_parameter_ = 0;
  bool ignore_ = false;
  bool endless_ = false;
  int positionings_ = 0;
  std::int32_t last_target_ = 0;
  int homings_ = 0;
  int jogs_ = 0;
  int encoder_sets_ = 0;
  std::int32_t turn_ = 0;
  std::int32_t window_ = 0;
};

class AxisBoardNode final : public SimNode::Application {
 public:
  // Adds node `node_id` with the board's dictionary and powers it on.
  AxisBoardNode(SimNetwork& network, int node_id, AxisBoardConfig config = {});
  ~AxisBoardNode() override;
  AxisBoardNode(const AxisBoardNode&) = delete;
  AxisBoardNode& operator=(const AxisBoardNode&) = delete;

  SimNode& Node() { return node_; }
  // Runs f(model) under the board's lock and publishes its images; returns f's result.
  template <class F>
  auto With(F&& f) {
    std::lock_guard lock(mu_);
    if constexpr (std::is_void_v<decltype(f(model_))>) {
      f(model_);
      PublishLocked();
    } else {
      auto result = f(model_);
      PublishLocked();
      return result;
    }
  }

 private:
  void OnWritten(SimNode& node, std::uint16_t index, std::uint8_t sub) override;
  void OnTick(SimNode& node, std::int64_t now_ms) override;
  void PublishLocked();

  std::mutex mu_;
  AxisBoardModel model_;  // guarded by mu_
  SimNode& node_;
};

}  // namespace canopen_sim
