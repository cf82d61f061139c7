#pragma once
// A virtual CAN bus standing in for the machine's CAN line and the interface card on it.
//
// Controllers attach to a bus as ports. A frame sent by one port is delivered to every other
// port of the same bit rate whose acceptance filter lets it through, in the order the bus took
// it, on the bus's own delivery thread; a port never receives its own frames. Sending only queues
// the frame, as a real controller's transmit buffer does, so a sender never runs another port's
// handler on its own thread.
//
// Across processes a CanLink joins two or more buses over UDP datagrams on 127.0.0.1: one
// process listens (the hub, usually the node simulator), the others join it, and every frame
// put on any of the joined buses reaches all of them.
//
// Threads: Send, Attach, detach (port destruction), Flush and the fault injections may be called
// from any thread. Handlers run on the delivery thread and must not destroy their own port.
// Send and SendBatch take no lock (the 1 ms cycle sends its PDOs through them).

#include <array>
#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bounded_queue.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace platform {

constexpr std::uint16_t kCanMaxId = 0x7FF;  // 11-bit identifiers only
constexpr std::uint8_t kCanMaxDlc = 8;

struct CanFrame {
  std::uint16_t id = 0;
  std::uint8_t dlc = 0;
  bool rtr = false;
  std::array<std::uint8_t, 8> data{};
};

// An identifier of 11 bits and at most 8 data bytes.
bool IsValidCanFrame(const CanFrame& frame);

// The identifiers a controller's acceptance filter lets through.
using CanIdSet = std::bitset<kCanMaxId + 1>;

// What a controller reports besides frames (the bit values are those the CANopen layer passes
// on as its data-link events).
enum class CanControllerEvent : std::uint8_t {
  ReceiveOverrun = 1,
  ControllerOverrun = 2,
  BusOff = 4,
  ErrorWarning = 8,
  ErrorCleared = 16,
  TransmitOverrun = 32,
};

enum class CanSendResult : std::uint8_t { Sent, QueueFull, Invalid, Detached };

struct CanBusStats {
  std::uint64_t queued = 0;     // frames taken by the bus
  std::uint64_t delivered = 0;  // frames handed to the ports (once per frame, not per port)
  std::uint64_t refused = 0;    // sends refused: queue full or refusal injected
  std::uint64_t invalid = 0;    // sends of malformed frames
  std::uint64_t dropped = 0;    // frames lost by injection
};

class CanBus;

// One controller on a bus. Destroying the port detaches it: once the destructor returns its
// handlers are never called again.
class CanPort {
 public:
  using FrameHandler = std::function<void(const CanFrame&)>;
  using EventHandler = std::function<void(CanControllerEvent)>;

  ~CanPort();
  CanPort(const CanPort&) = delete;
  CanPort& operator=(const CanPort&) = delete;

  // Queues a frame at the port's bit rate.
  CanSendResult Send(const CanFrame& frame);
  // Queues frames in order at the port's bit rate, waking the delivery thread once for all of
  // them (a controller's transmit buffer filled in one go). Stops at the first frame not taken;
  // returns how many were taken, and the first failure in *failure (Sent when all were taken).
  std::size_t SendBatch(std::span<const CanFrame> frames, CanSendResult* failure = nullptr);
  // Queues frames in order with one wake-up of the delivery thread; a frame the bus refuses is
  // lost, as it is from a full transmit buffer, and the rest still go.
  void SendEach(std::span<const CanFrame> frames);
  // Queues a frame without waking the delivery thread: it is delivered at the port's next
  // Release, or earlier when another send wakes the bus. For a user that sends a run of frames
  // and then looks for an answer (a driver whose transmit queue goes out when its user next
  // reads), so the run costs one wake-up instead of one per frame. A Flush waits for them too.
  CanSendResult SendHeld(const CanFrame& frame);
  // Wakes the delivery thread for the frames sent held.
  void Release();
  // Queues a frame as sent at another bit rate (a link forwarding a remote bus's frame).
  CanSendResult SendAt(const CanFrame& frame, std::uint32_t bitrate_kbit);
  // Frames of other bit rates are not received (0: every bit rate, for links).
  void SetBitRate(std::uint32_t kbit);
  // The acceptance filter: the port hears only frames of these identifiers (controller events
  // still reach it). A new port hears every identifier; AcceptAll restores that. Frames the bus
  // delivers after the call returns see the new filter, also when a handler calls it.
  void SetAcceptance(const CanIdSet& ids);
  void AcceptAll();
  // Fault injection: the next n sends are refused as if the transmit buffer were full.
  void RefuseSends(int n);
  const std::string& Name() const;

 private:
  friend class CanBus;
  struct State;
  CanPort(CanBus& bus, std::shared_ptr<State> state);
  CanBus& bus_;
  std::shared_ptr<State> state_;
};

// While one lives, the frames its thread sends on any bus are queued at once (refusals are
// reported as usual) but the delivery threads are woken only when the last one ends, once per
// bus: a burst of sends (a cycle's PDOs) then costs one wake-up, where a delivery thread that
// preempts the sender would otherwise take and deliver each frame alone. Frames also go out
// earlier when another thread wakes the bus, a Flush on the thread wakes its bus first, and a
// send refused for a full queue wakes it at once (the queue drains only while it runs). Nests.
// A bus must outlive the holds of the threads that sent on it.
class CanWakeHold {
 public:
  CanWakeHold();
  ~CanWakeHold();
  CanWakeHold(const CanWakeHold&) = delete;
  CanWakeHold& operator=(const CanWakeHold&) = delete;
};

class CanBus {
 public:
  explicit CanBus(std::size_t queue_capacity = 16384);
  ~CanBus();
  CanBus(const CanBus&) = delete;
  CanBus& operator=(const CanBus&) = delete;

  std::unique_ptr<CanPort> Attach(std::string name, CanPort::FrameHandler on_frame,
                                  std::uint32_t bitrate_kbit = 500,
                                  CanPort::EventHandler on_event = nullptr);
  // Waits until every frame queued before the call was delivered; false when timeout_ms (real
  // time) ran out first. Called from a handler it returns false at once.
  bool Flush(std::int64_t timeout_ms = 5000);
  // No frame waits and none is being delivered.
  bool Idle();
  CanBusStats Stats();
  // Fault injection: the next n frames vanish on the wire.
  void DropFrames(int n);
  // Fault injection: every port's controller reports the event.
  void InjectControllerEvent(CanControllerEvent event);
  std::size_t PortCount();
  // Ends and joins the delivery thread for good: frames sent afterwards are no longer delivered.
  // For the process's end, once the bus's users have stopped.
  void Stop();

 private:
  friend class CanPort;
  friend class CanLink;
  struct Queued {
    CanFrame frame;
    std::uint64_t sender;
    std::uint32_t bitrate_kbit;
    std::uint8_t event;  // 0 for a frame, else a CanControllerEvent
  };
  using PortList = std::vector<std::shared_ptr<CanPort::State>>;
  // A link's port: its handler also learns the bit rate each frame was sent at.
  std::unique_ptr<CanPort> AttachRated(
      std::string name, std::function<void(const CanFrame&, std::uint32_t)> on_frame);
  std::unique_ptr<CanPort> AttachState(std::shared_ptr<CanPort::State> state);
  CanSendResult Enqueue(CanPort::State& sender, const CanFrame& frame, std::uint32_t bitrate_kbit);
  // Enqueue without the wake-up: the caller wakes the delivery thread once it queued its frames.
  CanSendResult Claim(CanPort::State& sender, const CanFrame& frame, std::uint32_t bitrate_kbit);
  void Detach(const std::shared_ptr<CanPort::State>& state);
  void SetAcceptance(CanPort::State& state, std::shared_ptr<const std::vector<std::uint16_t>> ids);
  void Run();
  // Delivery thread: the ports of the batch's list that hear each identifier, in attach order.
  struct Routes {
    std::array<std::uint32_t, kCanMaxId + 2> begin{};
    std::vector<std::uint16_t> ports;
  };
  void BuildRoutes(const PortList& ports, Routes& routes);
  void Deliver(const Queued& q, const PortList& ports, const Routes& routes, int& drop,
               std::uint64_t& delivered, std::uint64_t& dropped);
  void StartLocked();

  // Wakes the delivery thread, or under a CanWakeHold of this thread notes the bus for the
  // hold's end.
  void Wake();
  void WakeNow();
  friend class CanWakeHold;

  // Senders never take the lock: they claim a place in the queue and wake the delivery thread
  // only when it may be asleep. The lock guards the port list, the delivery's progress and the
  // delivery thread's sleep.
  BoundedQueue<Queued> queue_;
  std::atomic<bool> wake_pending_{false};
  std::atomic<bool> asleep_{false};  // the delivery thread waits, or is about to
  // Bumped (under mu_) whenever a port's filter changes.
  std::atomic<std::uint64_t> filters_version_{0};
  std::atomic<std::uint64_t> queued_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> invalid_{0};
  std::mutex mu_;
  std::condition_variable wake_;  // delivery thread: frames or stop
  std::condition_variable done_;  // flush waiters and detach: a batch ended
  // Replaced whole on attach and detach, so a batch delivers to one unchanging list.
  std::shared_ptr<const PortList> ports_;  // guarded by mu_
  std::uint64_t next_port_id_ = 1;
  std::uint64_t ports_changes_ = 1;  // bumped when ports_ is replaced, guarded by mu_
  std::uint64_t finished_ = 0;   // queue positions whose delivery ended, guarded by mu_
  bool delivering_ = false;      // guarded by mu_
  bool stop_ = false;            // guarded by mu_
  int drop_ = 0;                 // guarded by mu_
  std::uint64_t delivered_ = 0;  // guarded by mu_
  std::uint64_t dropped_ = 0;    // guarded by mu_
  std::atomic<std::thread::id> delivery_thread_id_{};
  Thread thread_;
};

// The process-wide bus of a name ("can0" is the interface card's line), made on first use.
CanBus& CanBusNamed(std::string_view name);
// Stops every process-wide bus (CanBus::Stop): no delivery thread runs on past the program's end.
void StopCanBuses();

struct CanLinkStats {
  std::uint64_t sent = 0;      // datagrams sent (frames times peers)
  std::uint64_t received = 0;  // frames taken from peers
  std::uint64_t rejected = 0;  // datagrams that were not well-formed frames
  std::size_t peers = 0;
};

// Joins a bus to the buses of other processes over UDP on 127.0.0.1.
class CanLink {
 public:
  // Serves as the hub on port (0: a free port); peers join by sending to it. Null with *error
  // set when the socket cannot be bound.
  static std::unique_ptr<CanLink> Listen(CanBus& bus, std::uint16_t port, int* error = nullptr);
  // Joins the hub at 127.0.0.1:port.
  static std::unique_ptr<CanLink> Join(CanBus& bus, std::uint16_t port, int* error = nullptr);
  ~CanLink();
  CanLink(const CanLink&) = delete;
  CanLink& operator=(const CanLink&) = delete;

  std::uint16_t Port() const { return local_port_; }
  CanLinkStats Stats();

  // One datagram: 24 bytes, little-endian (exposed for the tests of bad input).
  static constexpr std::size_t kDatagramSize = 24;
  static constexpr std::uint8_t kKindFrame = 1;
  static constexpr std::uint8_t kKindHello = 2;
  static std::array<std::byte, kDatagramSize> Encode(std::uint8_t kind, const CanFrame& frame,
                                                     std::uint32_t bitrate_kbit);
  // False for anything but a well-formed datagram of this layout.
  static bool Decode(std::span<const std::byte> datagram, std::uint8_t* kind, CanFrame* frame,
                     std::uint32_t* bitrate_kbit);

 private:
  struct Peer {
    SocketAddress address;
    std::int64_t last_seen_ms = 0;
  };
  CanLink(CanBus& bus, bool hub);
  int Open(std::uint16_t port);
  void OnLocalFrame(const CanFrame& frame, std::uint32_t bitrate_kbit);
  void SendToPeers(std::span<const std::byte> datagram, const SocketAddress* except);
  void Receive();

  const bool hub_;
  Socket socket_;
  std::uint16_t local_port_ = 0;
  std::unique_ptr<CanPort> port_;
  std::mutex mu_;
  std::vector<Peer> peers_;  // guarded by mu_
  CanLinkStats stats_;       // guarded by mu_
  std::atomic<bool> stop_{false};
  Thread receiver_;
};

}  // namespace platform
