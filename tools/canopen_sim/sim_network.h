#pragma once
// A set of simulated nodes on one bus with the timer that drives them (1 ms of real time, read
// against the system's clock, so a test's clock moves them when it moves).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "canopen_sim/sim_node.h"
#include "platform/thread.h"

namespace canopen_sim {

class SimNetwork {
 public:
  explicit SimNetwork(platform::CanBus& bus, std::uint32_t bitrate_kbit = 500);
  ~SimNetwork();
  SimNetwork(const SimNetwork&) = delete;
  SimNetwork& operator=(const SimNetwork&) = delete;

  // Adds a node and powers it on (it reports its boot-up).
  SimNode& AddNode(int id, const std::vector<ObjectDef>& extra = {},
                   std::string_view device_name = "SIMNODE");
  SimNode* Node(int id);
  platform::CanBus& Bus() { return bus_; }
  std::uint32_t BitrateKbit() const { return bitrate_kbit_; }
  // Ticks every node once at the clock's now (tests that drive time themselves).
  void Tick();
  // Ticks every millisecond on a thread of its own until destroyed. The nodes stand in for
  // devices with processors of their own: a host that shares its processors with them may raise
  // the thread above its own real-time work.
  void StartTicking(platform::ThreadPriority priority = platform::ThreadPriority::AboveNormal);
  // Returns once every network ticking on its own thread has run a whole tick that began after
  // the call, so a test that moves its clock in leaps lets the nodes' timers (a heartbeat
  // producer beside its consumer) see every leap however late their threads run; false when one
  // has not after limit of real time.
  static bool AwaitEveryTick(std::chrono::milliseconds limit);
  // How many ticks have ended (any thread).
  std::uint64_t Ticks() const { return ticks_.load(std::memory_order_acquire); }

  // Physics behind the nodes (a machine's rolls, wiper, dryer), stepped after every tick of the
  // nodes on the ticking thread. Remove a model before it goes: removal waits for a step in
  // progress.
  class Model {
   public:
    virtual ~Model() = default;
    virtual void Step(std::int64_t now_ms) = 0;
  };
  void AddModel(Model* model);
  void RemoveModel(Model* model);

 private:
  platform::CanBus& bus_;
  const std::uint32_t bitrate_kbit_;
  std::mutex mu_;
  std::map<int, std::unique_ptr<SimNode>> nodes_;  // guarded by mu_
  std::mutex models_mu_;
  std::vector<Model*> models_;  // guarded by models_mu_
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;  // guarded by stop_mu_
  std::atomic<std::uint64_t> ticks_{0};  // whole ticks of the ticking thread
  platform::Thread ticker_;
};

}  // namespace canopen_sim
