#pragma once
// A small HTTP service on 127.0.0.1 standing in for a local web service behind the forward
// rule. It answers every request on a connection with one fixed body, misbehaving on request,
// and records the exact bytes it received.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "platform/thread.h"

namespace http_peer {

enum class Answer : std::uint8_t {
  WithLength,     // head with Content-Length, then the body
  WithoutLength,  // head without Content-Length, the body, then close
  Slowly,         // as WithLength, one byte every 20 ms
  Never,          // reads the request and answers nothing
};

class HttpPeer {
 public:
  explicit HttpPeer(Answer answer, std::string body = "peer-body");
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // Every byte received so far, over all connections, in arrival order per connection.
  std::string Received() const;
  int Connections() const { return connections_.load(); }

 private:
  void AcceptLoop();
  void Serve(platform::Socket& conn);

  const Answer answer_;
  const std::string body_;
  platform::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::string received_;
  std::vector<platform::Socket*> open_;  // guarded by mu_, shut down on stop
  platform::Thread acceptor_;
  std::vector<platform::Thread> workers_;
};

}  // namespace http_peer
