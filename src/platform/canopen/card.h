#pragma once
// One open interface card: its port on the virtual bus, its services (SDO client, network
// management, PDO tables and receive queues) and its three threads (the PDO callback, the
// event callback, the supervision). master.cpp routes the layer's calls to it.
//
// Threads: see master.h. The cycle's calls (WritePdo, and TakePdo on the PDO thread) take no
// lock of the card.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/can_bus.h"
#include "platform/canopen/master.h"
#include "platform/canopen/nmt.h"
#include "platform/canopen/pdo.h"
#include "platform/canopen/receive_queues.h"
#include "platform/canopen/sdo_client.h"
#include "platform/thread.h"

namespace platform::canopen {

class Card : public std::enable_shared_from_this<Card> {
 public:
  Card(std::uint16_t handle, CanBus& bus, std::unique_ptr<CanLink> link);
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  std::uint16_t Handle() const { return handle_; }

  // Starts the threads; they keep the card alive while they run.
  void Start();
  // Ends the threads; called once, by CloseBoard, possibly from inside a callback. A callback
  // still running elsewhere is waited for a while, so no callback outlives the close in the
  // normal case; one that stays blocked (on a lock its closer holds) is let go instead of
  // deadlocking, and finds no more data when it resumes.
  void Shutdown();

  std::int16_t InitCan(std::uint8_t line, std::uint8_t bitrate_index, std::uint8_t master_node,
                       std::uint16_t heartbeat_ms);
  std::int16_t SetSdoTimeout(std::uint16_t ms);
  std::int16_t RegisterCallbacks(Callback rx_pdo, Callback emergency, Callback node_event,
                                 Callback sync);
  std::int16_t SetBusOffRecovery(std::uint16_t ms);
  std::int16_t AddNode(int node, bool heartbeat, std::uint16_t time_ms, std::uint8_t lifetime);
  std::int16_t DefinePdo(int node, int pdo, int direction, std::uint8_t length, std::uint16_t cob);
  std::int16_t EnableRxPdo(int node, int pdo);
  std::int16_t Nmt(NmtCommand command, int node);
  std::int16_t ResetNode(int node);
  std::int16_t ActivateNode(int node);
  std::int16_t ReleaseNodes(int node);

  std::int16_t ReadSdo(int node, std::uint16_t index, std::uint8_t sub, std::uint16_t* length,
                       void* buffer, std::uint32_t* abort_code);
  std::int16_t WriteSdo(int node, std::uint16_t index, std::uint8_t sub, std::uint16_t length,
                        const void* data, std::uint32_t* abort_code);

  std::int16_t WritePdo(int node, int pdo, const std::uint8_t* data);
  std::int16_t TakePdo(std::uint8_t* node, std::uint8_t* pdo, std::uint8_t* length,
                       std::uint8_t* data, std::uint8_t* pending);
  std::int16_t TakeEmergency(std::uint8_t* node, std::uint16_t* code, std::uint8_t* reg,
                             std::uint8_t* data);
  std::int16_t TakeEvent(std::uint8_t* type, std::uint8_t* state, std::uint8_t* node,
                         std::uint8_t* extra);
  std::int16_t TakeSync(std::uint8_t* pending);

  void ForcePdoWriteResults(std::vector<std::int16_t> results);
  MasterStats Stats() const;

 private:
  bool Initialised() const { return initialised_.load(std::memory_order_acquire); }
  bool Stopped() const { return stopped_.load(std::memory_order_acquire); }
  std::int16_t Send(const CanFrame& f);
  bool TakeForcedResult(std::int16_t* result);

  void OnFrame(const CanFrame& f);
  void OnControllerEvent(CanControllerEvent e);
  void OnEmergency(int node, const CanFrame& f);
  void PushEvent(const NodeEvent& e);

  void RunPdoCallbacks();
  void RunEventCallbacks();
  void RunSupervision();
  void ThreadEnded();

  const std::uint16_t handle_;
  std::unique_ptr<CanLink> link_;
  std::unique_ptr<CanPort> port_;
  std::atomic<bool> initialised_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint16_t> bus_off_recovery_ms_{1000};
  std::atomic<Callback> rx_pdo_cb_{nullptr};
  std::atomic<Callback> emcy_cb_{nullptr};
  std::atomic<Callback> event_cb_{nullptr};
  std::atomic<Callback> sync_cb_{nullptr};

  SdoClient sdo_;
  NodeSupervision supervision_;
  PdoTables pdos_;
  EventQueues queues_;
  Wakeup pdo_wakeup_;
  Wakeup event_wakeup_;
  std::atomic<std::uint64_t> frames_rejected_{0};
  std::atomic<std::uint64_t> pdo_overruns_{0};

  std::mutex forced_mu_;
  std::deque<std::int16_t> forced_;  // guarded by forced_mu_
  std::atomic<int> forced_count_{0};

  std::mutex supervision_mu_;
  std::condition_variable supervision_cv_;
  Thread pdo_thread_;
  Thread event_thread_;
  Thread supervision_thread_;
  std::atomic<std::thread::id> pdo_thread_id_{};
  std::atomic<std::thread::id> event_thread_id_{};
  std::mutex exit_mu_;
  std::condition_variable exit_cv_;
  int running_threads_ = 0;  // guarded by exit_mu_
};

}  // namespace platform::canopen
