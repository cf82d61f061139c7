#pragma once
// For the fuzz targets of readers on a TCP connection: a loopback connection whose service side
// is a platform::Socket and whose peer sends the input, then ends its sending side, and takes
// every answer until the service closes. The input goes into the connection's buffers at once
// and the answers wait in the peer's, so a case starts no thread and never waits for one to be
// scheduled (a thread only sends what the buffers did not take).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "temp_workdir.h"

namespace fuzz_support {

inline platform::Socket& Listener() {
  static platform::Socket* listener = [] {
    auto* s = new platform::Socket;  // lives until the process ends
    if (s->Open(platform::SocketKind::Tcp) != 0 || s->Bind({platform::kLoopbackAddress, 0}) != 0 ||
        s->Listen(16) != 0)
      std::abort();
    return s;
  }();
  return *listener;
}

// Connects a peer descriptor to a service socket; aborts when loopback cannot.
inline int ConnectPair(platform::Socket& service) {
  const int peer = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(platform::kLoopbackAddress);
  to.sin_port = htons(Listener().LocalAddress()->port);
  if (peer < 0 || connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      Listener().Accept(service, nullptr) != 0)
    std::abort();
  return peer;
}

// The peer of a service socket: sends the input, then ends its sending side, and reads every
// answer until the service closes (Received after Join). The answers are read at Join: its
// receive buffer holds far more than a case's answers to an input of libFuzzer's sizes.
class Peer {
 public:
  Peer(std::span<const std::uint8_t> input, platform::Socket& service)
      : Peer(input, ConnectPair(service)) {}
  // The peer on a descriptor already connected (it closes it).
  Peer(std::span<const std::uint8_t> input, int fd) : input_(input), fd_(fd) {
    constexpr int kAnswerRoom = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kAnswerRoom, sizeof kAnswerRoom);
    std::size_t at = 0;
    while (at < input_.size()) {
      const ssize_t n =
          send(fd_, input_.data() + at, input_.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    if (at == input_.size() || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      shutdown(fd_, SHUT_WR);
      return;
    }
    writer_ = std::thread([this, at]() mutable {
      while (at < input_.size()) {
        const ssize_t n = send(fd_, input_.data() + at, input_.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      shutdown(fd_, SHUT_WR);
    });
  }
  ~Peer() { Join(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Takes the answers to their end; the service must have closed its socket.
  void Join() {
    if (writer_.joinable()) writer_.join();
    if (fd_ < 0) return;
    std::uint8_t buffer[65536];
    for (;;) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received_.insert(received_.end(), buffer, buffer + n);
    }
    close(fd_);
    fd_ = -1;
  }
  const std::vector<std::uint8_t>& Received() const { return received_; }

 private:
  std::span<const std::uint8_t> input_;
  int fd_;
  std::vector<std::uint8_t> received_;
  std::thread writer_;
};

// One conversation: the answers the service sent until it ended (the service's socket is
// closed after serve returns, if serve did not close it).
inline std::vector<std::uint8_t> Converse(std::span<const std::uint8_t> input,
                                          const std::function<void(platform::Socket&)>& serve) {
  platform::Socket service;
  Peer peer(input, service);
  serve(service);
  service.Close();
  peer.Join();
  return peer.Received();
}

// A fresh temporary folder, made once, for readers that write files into the working folder
// (in memory where the machine allows, as EnterTempWorkDir's). Removes a folder when the process
// ends.
struct RemovedAtExit {
  std::string path;
  ~RemovedAtExit() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

inline const std::string& TempDir() {
  static const RemovedAtExit dir{[] {
    std::string pattern = (TempBase() / "plx_fuzz_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }()};
  return dir.path;
}

// Works in the emptied temporary folder while it lives, then returns to the folder before,
// where libFuzzer keeps its corpus and findings.
class InTempDir {
 public:
  InTempDir() : before_(std::filesystem::current_path()) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(TempDir(), ignored))
      std::filesystem::remove_all(entry.path(), ignored);
    std::filesystem::current_path(TempDir());
  }
  ~InTempDir() { std::filesystem::current_path(before_); }
  InTempDir(const InTempDir&) = delete;
  InTempDir& operator=(const InTempDir&) = delete;

 private:
  std::filesystem::path before_;
};

}  // namespace fuzz_support
