#pragma once
// A stand-in for the external "Brontil" unit on 127.0.0.1: it takes an installer as the unit
// does (a 16-byte command block, a 32-bit little-endian length, the bytes), records what came,
// and then answers one byte, answers nothing, or closes before the whole file came.
//
// Threads: one accept thread serving one connection at a time; the accessors lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/socket.h"
#include "platform/thread.h"

namespace brontil_peer {

enum class Answer : std::uint8_t {
  Byte,        // the reply byte once the whole file came
  Nothing,     // holds the connection, answers nothing
  CloseEarly,  // closes after the block and the length, before the bytes
};

struct Received {
  std::array<std::uint8_t, 16> block{};
  std::uint32_t length = 0;
  std::string bytes;
  bool complete = false;  // block, length and every byte came
};

class BrontilPeer {
 public:
  explicit BrontilPeer(Answer answer, std::uint8_t reply = 0);
  ~BrontilPeer();
  BrontilPeer(const BrontilPeer&) = delete;
  BrontilPeer& operator=(const BrontilPeer&) = delete;

  std::uint16_t port() const { return port_; }
  int Connections() const { return connections_.load(); }
  // The last transfer received.
  Received Last() const;

 private:
  void AcceptLoop();
  void Serve(platform::Socket& conn);

  const Answer answer_;
  const std::uint8_t reply_;
  platform::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  Received last_;
  platform::Socket* open_ = nullptr;  // guarded by mu_, shut down on stop
  platform::Thread acceptor_;
};

}  // namespace brontil_peer
