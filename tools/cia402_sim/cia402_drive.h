#pragma once
// A Lexium 32 drive on the virtual CAN bus: the drive model behind a simulated CANopen node.
// The node serves the model's objects by SDO and PDO; every object the master writes goes to
// the model, the node's ticks step it, and what the model changes goes back into the node,
// whose transmit PDOs then send it.
//
// Threads: the node calls in from the bus's delivery thread and the network's ticker; tests call
// With from their own. One mutex guards the model. Destroy the drive before its network.

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "canopen_sim/sim_network.h"
#include "cia402_sim/drive_model.h"

namespace cia402_sim {

class Cia402Drive final : public canopen_sim::SimNode::Application {
 public:
  // Adds node `node_id` to the network with the drive's objects and powers it on.
  Cia402Drive(canopen_sim::SimNetwork& network, int node_id, DriveConfig config = {});
  ~Cia402Drive() override;
  Cia402Drive(const Cia402Drive&) = delete;
  Cia402Drive& operator=(const Cia402Drive&) = delete;

  canopen_sim::SimNode& Node() { return node_; }

  // Runs f(model) under the drive's lock and publishes what it changed; returns f's result.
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
  void OnWritten(canopen_sim::SimNode& node, std::uint16_t index, std::uint8_t sub) override;
  void OnTick(canopen_sim::SimNode& node, std::int64_t now_ms) override;
  void PublishLocked();

  std::mutex mu_;
  DriveModel model_;  // guarded by mu_
  canopen_sim::SimNode& node_;
};

}  // namespace cia402_sim
