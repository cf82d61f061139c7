#include "canopen_sim/sim_network.h"

#include <chrono>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace canopen_sim {
namespace {

// The networks whose own thread ticks them, for AwaitEveryTick.
std::mutex& TickingMutex() {
  static std::mutex mu;
  return mu;
}
std::set<const SimNetwork*>& Ticking() {
  static std::set<const SimNetwork*> networks;
  return networks;
}

}  // namespace

SimNetwork::SimNetwork(platform::CanBus& bus, std::uint32_t bitrate_kbit)
    : bus_(bus), bitrate_kbit_(bitrate_kbit) {}

SimNetwork::~SimNetwork() {
  {
    std::lock_guard lock(TickingMutex());
    Ticking().erase(this);
  }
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

void SimNetwork::StartTicking(platform::ThreadPriority priority) {
  if (ticker_.Joinable()) return;
  {
    std::lock_guard lock(TickingMutex());
    Ticking().insert(this);
  }
  ticker_ = platform::Thread("canopen-sim", priority, [this] {
    std::unique_lock lock(stop_mu_);
    while (!stop_) {
      lock.unlock();
      Tick();
      ticks_.fetch_add(1, std::memory_order_release);
      lock.lock();
      stop_cv_.wait_for(lock, std::chrono::milliseconds(1), [this] { return stop_; });
    }
  });
}

bool SimNetwork::AwaitEveryTick(std::chrono::milliseconds limit) {
  // A tick running at the call may have read the clock before it: two more make a whole one.
  std::vector<std::pair<const SimNetwork*, std::uint64_t>> wanted;
  {
    std::lock_guard lock(TickingMutex());
    for (const SimNetwork* n : Ticking())
      wanted.emplace_back(n, n->ticks_.load(std::memory_order_acquire) + 2);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool all = true;
    {
      std::lock_guard lock(TickingMutex());
      for (const auto& [n, ticks] : wanted)
        if (Ticking().contains(n) && n->ticks_.load(std::memory_order_acquire) < ticks) all = false;
    }
    if (all) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace canopen_sim
