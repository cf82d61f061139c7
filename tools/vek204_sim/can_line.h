#pragma once
// One CAN line of the simulated VEK204 board: the board's CANopen master on a virtual CAN bus,
// where simulated nodes (canopen_sim, cia402_sim) answer. It does what the board does for the
// host: SDO transfers (expedited and segmented, one at a time), receive PDOs out, NMT commands,
// and it hands what the nodes send (transmit PDOs, emergencies, heartbeats) to the board.
//
// Threads: Sdo* block their caller (the board's command thread) until the answer or the
// time-out; the handlers run on the bus's delivery thread.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/can_bus.h"

namespace vek_sim {

class CanLine {
 public:
  struct Handlers {
    // A transmit PDO of a node: PDO 1-4 and its bytes as a little-endian value.
    std::function<void(int node, int pdo, std::uint64_t value)> pdo;
    std::function<void(int node, std::uint16_t code, std::uint8_t reg,
                       const std::array<std::uint8_t, 5>& data)>
        emergency;
    std::function<void(int node)> heartbeat;
  };

  CanLine(platform::CanBus& bus, std::uint32_t bitrate_kbit, Handlers handlers);
  ~CanLine();
  CanLine(const CanLine&) = delete;
  CanLine& operator=(const CanLine&) = delete;

  // The object's bytes (at most max_len), or an empty optional-like false on abort or time-out.
  bool SdoRead(int node, int index, int sub, std::size_t max_len, std::vector<std::uint8_t>* out);
  bool SdoWrite(int node, int index, int sub, const std::vector<std::uint8_t>& data);
  // Receive PDO 1-4 of a node with eight bytes of the value.
  static platform::CanFrame PdoFrame(int node, int pdo, std::uint64_t value);
  // Frames in order with one wake-up of the bus; a frame the bus refuses is lost, as it is from
  // a full transmit buffer, and the rest still go.
  void SendFrames(std::span<const platform::CanFrame> frames);
  void Nmt(std::uint8_t command, int node);

 private:
  void OnFrame(const platform::CanFrame& f);
  bool Exchange(int node, const platform::CanFrame& request, platform::CanFrame* reply);

  Handlers handlers_;
  std::mutex sdo_mu_;  // one transfer at a time
  std::mutex mu_;
  std::condition_variable answered_;
  int waiting_node_ = -1;  // guarded by mu_
  bool have_reply_ = false;
  platform::CanFrame reply_{};
  std::unique_ptr<platform::CanPort> port_;
};

}  // namespace vek_sim
