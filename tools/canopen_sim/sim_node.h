#pragma once
// A simulated CANopen node on the virtual CAN bus: object dictionary from a small table, SDO
// server (expedited and segmented), NMT states with boot-up, PDOs after their communication and
// mapping objects, heartbeat producer and consumer, node and life guarding, emergency messages,
// and faults injected by request.
//
// The default dictionary holds the communication objects of four receive and four transmit
// PDOs and four 64-bit process objects 2000h-2003h; receive PDO k and transmit PDO k both map
// object 2000h + k - 1, so the node echoes what it receives.
//
// Threads: frames arrive on the bus's delivery thread, Tick comes from the network's timer
// thread or the test; the test thread reads and injects. One mutex guards the node.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/can_bus.h"
#include "platform/canopen/cia301.h"

namespace canopen_sim {

enum class Access : std::uint8_t { ReadOnly, WriteOnly, ReadWrite };

// One entry of a dictionary table. size: bytes of a number (1, 2, 4, 8), 0 for a visible
// string (text, at most 64 bytes).
struct ObjectDef {
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
  std::uint8_t size = 0;
  Access access = Access::ReadWrite;
  std::uint64_t value = 0;
  std::string text;
  std::string name;
};

// Parses a dictionary table, one object a line: index, sub-index, type, access, value and an
// optional name, separated by commas ("0x6041, 0, u16, ro, 0x0237, Statusword"). Types u8, u16,
// u32, u64 (also i8 ... i64) and str (the value is the text); access ro, wo, rw. Lines starting
// with '#' and empty lines are skipped. A bad line gives nullopt and its number and reason.
std::optional<std::vector<ObjectDef>> ParseObjectTable(std::string_view text, std::string* error);

// The objects every simulated node has (communication objects, identity, process objects).
std::vector<ObjectDef> DefaultObjects(int node, std::string_view device_name);

class SimNode {
 public:
  // The node's own behaviour beyond CANopen (a drive's state machine). It is told of every
  // object the master wrote (by SDO, or by a receive PDO that changed it) before the answer goes
  // out, and ticked with the node. Called without the node's lock, one call at a time; it may
  // use the node's dictionary functions.
  class Application {
   public:
    virtual ~Application() = default;
    virtual void OnWritten(SimNode& node, std::uint16_t index, std::uint8_t sub) = 0;
    virtual void OnTick(SimNode& node, std::int64_t now_ms) = 0;
  };

  // Attaches to the bus; the node stays silent until PowerOn.
  SimNode(platform::CanBus& bus, int node_id, const std::vector<ObjectDef>& extra = {},
          std::string_view device_name = "SIMNODE", std::uint32_t bitrate_kbit = 500);
  ~SimNode();
  SimNode(const SimNode&) = delete;
  SimNode& operator=(const SimNode&) = delete;

  int Id() const { return id_; }
  // Boots (boot-up message, pre-operational) with the dictionary at its initial values.
  void PowerOn();
  // Time-driven behaviour at the system clock's now: heartbeats, event timers, consumer and
  // life-guarding supervision, flood of emergencies.
  void Tick(std::int64_t now_ms);

  platform::canopen::NmtState State();
  // The dictionary, as the node's application sees it. A write of a process object mapped to a
  // transmit PDO sends that PDO when operational.
  std::optional<std::vector<std::uint8_t>> Read(std::uint16_t index, std::uint8_t sub);
  std::uint64_t ReadValue(std::uint16_t index, std::uint8_t sub);
  bool WriteValue(std::uint16_t index, std::uint8_t sub, std::uint64_t value);
  // A text or domain object's bytes (at most its initial length or 64, whichever is more).
  bool WriteBytes(std::uint16_t index, std::uint8_t sub, std::span<const std::uint8_t> bytes);
  struct ValueWrite {
    std::uint16_t index;
    std::uint8_t sub;
    std::uint64_t value;
  };
  // Several objects at once: each transmit PDO they change is sent once.
  void WriteValues(std::span<const ValueWrite> writes);
  // Installs the application, or with null removes it once a call under way has returned.
  void SetApplication(Application* application);
  // SDO downloads that reached the dictionary, in order.
  std::vector<std::pair<std::uint16_t, std::uint8_t>> SdoWrites();
  void ClearSdoWrites();
  int ConsumerTimeouts();
  int RpdoLengthErrors();

  // Faults, by request:
  // Off the bus: hears and sends nothing.
  void SetSilent(bool silent);
  void StopHeartbeat(bool stop);
  // Never reports boot-up after a reset.
  void SuppressBootUp(bool suppress);
  // Answers every SDO request for this object with an abort.
  void AbortSdo(std::uint16_t index, std::uint8_t sub, std::uint32_t code);
  // Leaves requests naming this object unanswered, for another listener of the node's SDO
  // identifiers (a boot loader that takes its reset request).
  void IgnoreSdo(std::uint16_t index);
  // Answers the next `times` SDO requests for this object with an abort, then serves it again.
  void AbortSdoTimes(std::uint16_t index, std::uint8_t sub, std::uint32_t code, int times);
  // The next reads of this object answer these values, one each, before the dictionary's own
  // (a board still busy identifying its modules).
  void AnswerReads(std::uint16_t index, std::uint8_t sub, std::vector<std::uint64_t> values);
  // Answers initiate requests naming another object (index + 1).
  void AnswerWrongIndex(bool on);
  // Stops answering a segmented transfer after this many segments (-1: never).
  void CutSegmentedAfter(int segments);
  // Sends count emergency messages, one per Tick burst of up to burst messages.
  void FloodEmergencies(int count, std::uint16_t code, int burst = 64);
  void SendEmergency(std::uint16_t code, std::uint8_t error_register,
                     std::array<std::uint8_t, 5> data = {});
  // Puts any frame on the bus as this node (malformed ones included).
  void SendRaw(const platform::CanFrame& frame);

 private:
  struct Object {
    std::vector<std::uint8_t> value;
    std::vector<std::uint8_t> initial;
    std::uint8_t size = 0;  // 0: string
    Access access = Access::ReadWrite;
    std::string name;
  };
  struct Mapped {
    Object* object = nullptr;
    std::uint8_t bytes = 0;
    std::pair<std::uint16_t, std::uint8_t> key{};
  };
  struct Pdo {
    std::uint16_t cob = 0;  // 0: invalid
    std::uint8_t type = 255;
    std::uint16_t event_ms = 0;
    std::vector<Mapped> map;
    std::uint8_t length = 0;
    bool dirty = false;
    std::int64_t next_event_ms = 0;
    int sync_count = 0;
  };
  struct Transfer {
    bool active = false;
    bool upload = false;
    std::uint16_t index = 0;
    std::uint8_t sub = 0;
    std::uint8_t toggle = 0;
    std::vector<std::uint8_t> data;
    std::size_t pos = 0;
    int segments = 0;
  };
  using Out = std::vector<platform::CanFrame>;

  void OnFrame(const platform::CanFrame& f);
  void Transmit(std::span<const platform::CanFrame> out);
  // Sets the port's acceptance filter to the frames OnFrame takes, when they changed.
  void FilterLocked();
  static std::uint32_t Key(std::uint16_t index, std::uint8_t sub) { return index << 8 | sub; }
  Object* Find(std::uint16_t index, std::uint8_t sub);
  // The longest text or domain the object takes.
  static std::size_t Capacity(const Object* o);

  void ResetLocked(bool communication_only, Out& out);
  void EnterLocked(platform::canopen::NmtState state, Out& out);
  void OnNmtLocked(const platform::CanFrame& f, Out& out);
  void OnSdoLocked(const platform::CanFrame& f, Out& out);
  void OnErrorControlLocked(const platform::CanFrame& f, Out& out);
  void OnRpdoLocked(int k, const platform::CanFrame& f, Out& out);
  void OnSyncLocked(Out& out);
  std::uint32_t CheckWriteLocked(std::uint16_t index, std::uint8_t sub,
                                 const std::vector<std::uint8_t>& data);
  std::uint64_t ReadValueLocked(std::uint16_t index, std::uint8_t sub);
  void CommitWriteLocked(std::uint16_t index, std::uint8_t sub, std::vector<std::uint8_t> data,
                         Out& out);
  void RebuildPdosLocked();
  void MarkDirtyLocked(const Object* changed);
  void SendDirtyLocked(Out& out);
  platform::CanFrame PdoFrameLocked(const Pdo& pdo) const;
  platform::CanFrame SdoAbort(std::uint16_t index, std::uint8_t sub, std::uint32_t code) const;
  platform::CanFrame EmcyLocked(std::uint16_t code, std::uint8_t reg,
                                const std::array<std::uint8_t, 5>& data);

  const int id_;
  // Taken before mu_ from a snapshot of the objects until its frames are sent, so that frames
  // leave in the order their values were read: a periodic PDO read before a change never follows
  // the change's own PDO onto the bus. Never held while the application is called.
  std::mutex tx_mu_;
  std::mutex mu_;
  std::map<std::uint32_t, Object> od_;  // guarded by mu_
  platform::canopen::NmtState state_ = platform::canopen::NmtState::BootUp;  // guarded by mu_
  bool powered_ = false;                                                      // guarded by mu_
  std::array<Pdo, 4> rpdo_;  // guarded by mu_
  // The receive PDOs' identifiers, for the lock-free look at every frame on the bus.
  std::array<std::atomic<std::uint16_t>, 4> rpdo_cob_{};
  std::array<Pdo, 4> tpdo_;  // guarded by mu_
  Transfer transfer_;        // guarded by mu_
  std::int64_t now_ms_ = 0;  // the last tick, guarded by mu_
  // Heartbeat producer and consumer, guarding.
  std::int64_t heartbeat_next_ms_ = 0;
  struct Consumer {
    bool armed = false;
    std::int64_t last_ms = 0;
  };
  std::array<Consumer, 128> consumers_{};  // guarded by mu_
  std::uint8_t guard_toggle_ = 0;
  bool guarded_ = false;
  std::int64_t last_guard_ms_ = 0;
  // Objects the master wrote while a frame was handled, for the application.
  std::vector<std::pair<std::uint16_t, std::uint8_t>> written_;
  std::mutex app_mu_;                    // held while the application is called
  Application* application_ = nullptr;   // guarded by app_mu_
  // Observations.
  std::vector<std::pair<std::uint16_t, std::uint8_t>> sdo_writes_;
  int consumer_timeouts_ = 0;
  int life_guard_timeouts_ = 0;
  int rpdo_length_errors_ = 0;
  // Faults.
  bool silent_ = false;
  bool heartbeat_stopped_ = false;
  bool suppress_boot_up_ = false;
  std::map<std::uint32_t, std::uint32_t> aborts_;
  struct CountedAbort {
    std::uint32_t code;
    int left;
  };
  std::map<std::uint32_t, CountedAbort> counted_aborts_;  // guarded by mu_
  std::set<std::uint16_t> ignored_sdo_;                   // guarded by mu_
  bool wrong_index_ = false;
  std::map<std::uint32_t, std::vector<std::uint64_t>> scripted_reads_;  // guarded by mu_
  int cut_after_ = -1;
  int flood_left_ = 0;
  int flood_burst_ = 0;
  std::uint16_t flood_code_ = 0;

  std::array<std::uint16_t, 4> filtered_cobs_{};  // the receive PDOs of the filter, guarded by mu_
  bool filtered_ = false;                         // guarded by mu_
  // OnFrame's own, reused (frames of a bus come one at a time).
  Out frame_out_;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> frame_written_;

  std::unique_ptr<platform::CanPort> port_;
  // The port as the handlers send on it: set once, so a handler still running while the
  // destructor detaches the port never reads a pointer being reset.
  platform::CanPort* sender_ = nullptr;
};

}  // namespace canopen_sim
