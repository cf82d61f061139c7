#include "canopen_sim/sim_network.h"

#include <chrono>

#include "platform/clock.h"

namespace canopen_sim {

SimNetwork::SimNetwork(platform::CanBus& bus, std::uint32_t bitrate_kbit)
    : bus_(bus), bitrate_kbit_(bitrate_kbit) {}

SimNetwork::~SimNetwork() {
  {
    std::lock_guard lock(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (ticker_.Joinable()) ticker_.Join();
}

SimNode& SimNetwork::AddNode(int id, const std::vector<ObjectDef>& extra,
                             std::string_view device_name) {
  auto node = std::make_unique<SimNode>(bus_, id, extra, device_name, bitrate_kbit_);
  SimNode& ref = *node;
  {
    std::lock_guard lock(mu_);
    nodes_[id] = std::move(node);
  }
  ref.PowerOn();
  return ref;
}

SimNode* SimNetwork::Node(int id) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second.get();
}

void SimNetwork::Tick() {
  const std::int64_t now = platform::MonotonicMs();
  {
    std::lock_guard lock(mu_);
    for (auto& [id, node] : nodes_) node->Tick(now);
  }
  // Outside the nodes' lock: a model may look nodes up.
  std::lock_guard lock(models_mu_);
  for (Model* model : models_) model->Step(now);
}

void SimNetwork::AddModel(Model* model) {
  std::lock_guard lock(models_mu_);
  models_.push_back(model);
}

void SimNetwork::RemoveModel(Model* model) {
  std::lock_guard lock(models_mu_);
  std::erase(models_, model);
}

void SimNetwork::StartTicking() {
  if (ticker_.Joinable()) return;
  ticker_ = platform::Thread("canopen-sim", platform::ThreadPriority::AboveNormal, [this] {
    std::unique_lock lock(stop_mu_);
    while (!stop_) {
      lock.unlock();
      Tick();
      lock.lock();
      stop_cv_.wait_for(lock, std::chrono::milliseconds(1), [this] { return stop_; });
    }
  });
}

}  // namespace canopen_sim
