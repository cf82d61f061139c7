/*
 * One thread accepts connections and gives each its own worker, which cuts the byte stream into
 * requests and sends the chosen answer for each. Workers share the received bytes and the list of
 * open sockets under one mutex. Destruction sets the stop flag, shuts the sockets down, then joins
 * the threads.
 */
#include "http_peer/http_peer.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace http_peer {
namespace {

std::span<const std::byte> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

}  // namespace

HttpPeer::HttpPeer(Answer answer, std::string body) : answer_(answer), body_(std::move(body)) {
  listener_.Open(platform::SocketKind::Tcp);
  listener_.SetReuseAddress(true);
  // Port 0 lets the system pick a free port, so the real number is read back after binding.
  listener_.Bind({platform::kLoopbackAddress, 0});
  listener_.Listen(16);
  port_ = listener_.LocalAddress().value_or(platform::SocketAddress{}).port;
  acceptor_ = platform::Thread("http_peer", platform::ThreadPriority::Normal, [this] { AcceptLoop(); });
}

HttpPeer::~HttpPeer() {
  stopping_ = true;
  listener_.Shutdown();
  {
    std::lock_guard lock(mu_);
    for (platform::Socket* s : open_) s->Shutdown();
  }
  // The acceptor is joined first because it appends to workers_ without the lock; afterwards the
  // vector can no longer change.
  acceptor_.Join();
  for (platform::Thread& t : workers_) t.Join();
}

std::string HttpPeer::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void HttpPeer::AcceptLoop() {
  while (!stopping_) {
    auto conn = std::make_shared<platform::Socket>();
    if (listener_.Accept(*conn, nullptr) != 0) return;
    ++connections_;
    {
      std::lock_guard lock(mu_);
      // Checked again under the lock: if the destructor's sweep of open_ has already run, the flag
      // is set here; otherwise the sweep will find this socket.
      if (stopping_) return;
      open_.push_back(conn.get());
    }
    workers_.emplace_back("http_peer_conn", platform::ThreadPriority::Normal, [this, conn] {
      Serve(*conn);
      // The captured shared_ptr keeps the socket alive until its raw pointer has left open_.
      std::lock_guard lock(mu_);
      std::erase(open_, conn.get());
    });
  }
}

void HttpPeer::Serve(platform::Socket& conn) {
  std::string pending;
  char buf[4096];
  while (!stopping_) {
    const platform::IoResult r = conn.Receive({reinterpret_cast<std::byte*>(buf), sizeof buf});
    if (r.bytes <= 0) return;
    {
      std::lock_guard lock(mu_);
      received_.append(buf, static_cast<std::size_t>(r.bytes));
    }
    pending.append(buf, static_cast<std::size_t>(r.bytes));
    // One answer per complete head; the test requests carry no body unless they say so.
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
      std::size_t body_len = 0;
      const std::size_t cl = pending.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) body_len = std::strtoul(pending.c_str() + cl + 16, nullptr, 10);
      // An incomplete body stays in pending until more arrives: with end at 40 and a length of 5,
      // 49 bytes are needed.
      if (pending.size() < end + 4 + body_len) break;
      pending.erase(0, end + 4 + body_len);
      switch (answer_) {
        case Answer::Never: break;
        case Answer::WithLength:
          conn.Send(Bytes("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                          std::to_string(body_.size()) + "\r\n\r\n" + body_));
          break;
        case Answer::WithoutLength:
          conn.Send(Bytes("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body_));
          // Without a length, only the end of the stream tells the client the body is complete.
          conn.Shutdown();
          return;
        case Answer::Slowly: {
          const std::string all = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                  std::to_string(body_.size()) + "\r\n\r\n" + body_;
          for (const char c : all) {
            if (stopping_) return;
            conn.Send({reinterpret_cast<const std::byte*>(&c), 1});
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          break;
        }
      }
    }
  }
}

}  // namespace http_peer
