/*
 * Wraps IPv4 TCP and UDP sockets so that several threads can use, shut down and close one at the
 * same time, and adds a worker that sends a buffer in the background. Connects, transfers and
 * option setters take the descriptor through a SocketUse, which counts them in users_ without
 * keeping mu_ locked, so Close() can wake them and wait for the count to fall to zero. A server
 * goes through Open, Bind, Listen and Accept, a client through Open and Connect. BackgroundSend
 * hands one span at a time to its worker and reports a failure from the next Wait() or Start().
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace platform {

// Holds the descriptor of a socket for the length of one call, so Close() waits for the call.
class SocketUse {
 public:
  explicit SocketUse(Socket& socket) : socket_(socket), fd_(socket.Acquire()) {}
  ~SocketUse() {
    // A failed Acquire() counted nothing, so releasing then would take away another call's count.
    if (fd_ >= 0) socket_.Release();
  }
  SocketUse(const SocketUse&) = delete;
  SocketUse& operator=(const SocketUse&) = delete;
  int fd() const { return fd_; }

 private:
  Socket& socket_;
  int fd_;
};

namespace {

sockaddr_in ToSockaddr(const SocketAddress& address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Host order becomes network order: 0x7F000001 lies in memory as the bytes 7F 00 00 01.
  sa.sin_addr.s_addr = htonl(address.ip);
  sa.sin_port = htons(address.port);
  return sa;
}

SocketAddress FromSockaddr(const sockaddr_in& sa) {
  return {ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

int SetOption(int fd, int level, int name, const void* value, socklen_t size) {
  // The option setters pass on the -1 of a failed SocketUse unchecked; it becomes EBADF here.
  if (fd < 0) return EBADF;
  return setsockopt(fd, level, name, value, size) == 0 ? 0 : errno;
}

int SetTimeout(int fd, int name, int ms) {
  // A zero timeval means no time-out to the kernel, so a negative ms also waits for ever. 1500 ms
  // gives 1 s and 500000 us.
  if (ms < 0) ms = 0;
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return SetOption(fd, SOL_SOCKET, name, &tv, sizeof tv);
}

// Waits for a non-blocking connect to finish; 0 once connected, else the error code.
int WaitConnected(int fd, std::int64_t timeout_ms) {
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      // The time left is worked out anew in each round, so a signal that interrupts poll() does
      // not lengthen the wait.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
      wait_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    pollfd p{fd, POLLOUT, 0};
    const int rc = poll(&p, 1, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (rc == 0) return ETIMEDOUT;
    // poll() reports a failed connect as ready too; only SO_ERROR tells the outcome.
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    if (error != 0) return error;
    // A shutdown while connecting also ends the wait without an error of its own.
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) return ENOTCONN;
    return 0;
  }
}

// Errors that concern only the one pending connection that accept() was about to hand over;
// the listener itself is fine (see accept(2)).
bool IsPendingConnectionError(int error) {
  switch (error) {
    case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case EINTR:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::uint32_t> ParseIpv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::uint32_t ip = 0;
  int parts = 0;
  std::size_t i = 0;
  // The bound includes text.size() so that a trailing dot, as in "1.2.3.", starts one more round
  // and fails there for want of digits.
  while (i <= text.size()) {
    std::uint32_t part = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      part = part * 10 + static_cast<std::uint32_t>(text[i] - '0');
      ++i;
      // Stopping at the fourth digit also keeps part far from overflowing.
      if (++digits > 3) return std::nullopt;
    }
    if (digits == 0 || part > 255) return std::nullopt;
    ip = (ip << 8) | part;
    ++parts;
    if (i == text.size()) break;
    // A dot after the fourth part would begin a fifth, so "1.2.3.4.5" and "1.2.3.4." end here.
    if (text[i] != '.' || parts == 4) return std::nullopt;
    ++i;
  }
  if (parts != 4) return std::nullopt;
  return ip;
}

std::string FormatIpv4(std::uint32_t ip) {
  // Room for 15 characters and the terminating null.
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF,
                (ip >> 8) & 0xFF, ip & 0xFF);
  return text;
}

// Outside Connect() the descriptors stay in blocking mode, so a transfer gives these codes when
// SO_RCVTIMEO or SO_SNDTIMEO runs out.
bool IsTimeoutError(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool IsConnectionLostError(int error) {
  return error == ECONNRESET || error == ECONNABORTED || error == EPIPE || error == ENOTCONN ||
         error == ESHUTDOWN;
}

Socket::~Socket() { Close(); }

int Socket::Acquire() {
  std::lock_guard lock(mu_);
  // Once closing_ is set no new call gets in, so users_ can only fall while Close() waits for it.
  if (fd_ < 0 || closing_) return -1;
  ++users_;
  return fd_;
}

void Socket::Release() {
  std::lock_guard lock(mu_);
  if (--users_ == 0) idle_.notify_all();
}

int Socket::Open(SocketKind kind) {
  // Must come before mu_ is taken, as Close() locks it itself.
  Close();
  const int type = kind == SocketKind::Tcp ? SOCK_STREAM : SOCK_DGRAM;
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  std::lock_guard lock(mu_);
  fd_ = fd;
  shut_ = false;
  return 0;
}

bool Socket::IsOpen() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0 && !closing_;
}

int Socket::Connect(const SocketAddress& to, std::int64_t timeout_ms) {
  SocketUse use(*this);
  const int fd = use.fd();
  if (fd < 0) return EBADF;
  const int flags = fcntl(fd, F_GETFL);
  // The descriptor is non-blocking only for this call, so that poll() can limit the wait; the
  // saved flags are put back below.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  const sockaddr_in sa = ToSockaddr(to);
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    error = errno;
    // A connect interrupted by a signal goes on in the kernel, so it is waited for like one in
    // progress instead of being issued again.
    if (error == EINPROGRESS || error == EINTR) error = WaitConnected(fd, timeout_ms);
  }
  // Failing to restore the flags counts only when the connect itself succeeded; otherwise the
  // earlier error is kept.
  if (fcntl(fd, F_SETFL, flags) != 0 && error == 0) error = errno;
  return error;
}

int Socket::Bind(const SocketAddress& local) {
  SocketUse use(*this);
  if (use.fd() < 0) return EBADF;
  const sockaddr_in sa = ToSockaddr(local);
  return ::bind(use.fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
}

int Socket::Listen(int backlog) {
  SocketUse use(*this);
  if (use.fd() < 0) return EBADF;
  return ::listen(use.fd(), backlog) == 0 ? 0 : errno;
}

int Socket::Accept(Socket& conn, SocketAddress* peer) {
  SocketUse use(*this);
  if (use.fd() < 0) return EBADF;
  for (;;) {
    sockaddr_in sa{};
    socklen_t size = sizeof sa;
    const int fd = ::accept4(use.fd(), reinterpret_cast<sockaddr*>(&sa), &size, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (IsPendingConnectionError(error)) {
        std::lock_guard lock(mu_);
        // The next pending connection is tried, unless Close() is already waiting for this call to
        // leave.
        if (!closing_) continue;
      }
      return error;
    }
    if (peer) *peer = FromSockaddr(sa);
    // conn must not be this listener: Close() would wait for the use this very call holds. It also
    // has to run before conn.mu_ is locked below.
    conn.Close();
    std::lock_guard lock(conn.mu_);
    conn.fd_ = fd;
    conn.shut_ = false;
    return 0;
  }
}

void Socket::Take(Socket& from) {
  // Without this check Close() would release the very descriptor that is to be kept.
  if (&from == this) return;
  Close();
  int fd = -1;
  {
    // The two mutexes are held one after the other, never together, so lock order is no concern.
    std::lock_guard lock(from.mu_);
    fd = from.fd_;
    from.fd_ = -1;
    from.shut_ = false;
  }
  std::lock_guard lock(mu_);
  fd_ = fd;
  shut_ = false;
}

IoResult Socket::Send(std::span<const std::byte> data) {
  SocketUse use(*this);
  if (use.fd() < 0) return {-1, EBADF};
  for (;;) {
    const ssize_t n = ::send(use.fd(), data.data(), data.size(), MSG_NOSIGNAL);
    // This may be fewer bytes than given; the caller sends the rest, as BackgroundSend::Run does.
    if (n >= 0) return {static_cast<long>(n), 0};
    if (errno != EINTR) return {-1, errno};
  }
}

IoResult Socket::Receive(std::span<std::byte> buffer) {
  SocketUse use(*this);
  if (use.fd() < 0) return {-1, EBADF};
  for (;;) {
    const ssize_t n = ::recv(use.fd(), buffer.data(), buffer.size(), 0);
    if (n >= 0) return {static_cast<long>(n), 0};
    if (errno != EINTR) return {-1, errno};
  }
}

IoResult Socket::SendTo(std::span<const std::byte> data, const SocketAddress& to) {
  SocketUse use(*this);
  if (use.fd() < 0) return {-1, EBADF};
  const sockaddr_in sa = ToSockaddr(to);
  for (;;) {
    const ssize_t n = ::sendto(use.fd(), data.data(), data.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return {static_cast<long>(n), 0};
    if (errno != EINTR) return {-1, errno};
  }
}

IoResult Socket::ReceiveFrom(std::span<std::byte> buffer, SocketAddress* from) {
  SocketUse use(*this);
  if (use.fd() < 0) return {-1, EBADF};
  for (;;) {
    sockaddr_in sa{};
    socklen_t size = sizeof sa;
    const ssize_t n = ::recvfrom(use.fd(), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&sa), &size);
    // Zero bytes can mean an empty datagram or a shutdown that woke the call; shut_ tells them
    // apart. Locking mu_ is possible here because a SocketUse does not hold it.
    if (n == 0) {
      std::lock_guard lock(mu_);
      if (shut_) return {-1, ESHUTDOWN};
    }
    if (n >= 0) {
      if (from) *from = FromSockaddr(sa);
      return {static_cast<long>(n), 0};
    }
    if (errno != EINTR) return {-1, errno};
  }
}

int Socket::SetReceiveTimeout(int ms) {
  SocketUse use(*this);
  return SetTimeout(use.fd(), SO_RCVTIMEO, ms);
}

int Socket::SetSendTimeout(int ms) {
  SocketUse use(*this);
  return SetTimeout(use.fd(), SO_SNDTIMEO, ms);
}

int Socket::SetBroadcast(bool on) {
  SocketUse use(*this);
  const int value = on ? 1 : 0;
  return SetOption(use.fd(), SOL_SOCKET, SO_BROADCAST, &value, sizeof value);
}

int Socket::SetNoDelay(bool on) {
  SocketUse use(*this);
  const int value = on ? 1 : 0;
  return SetOption(use.fd(), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}

int Socket::SetReuseAddress(bool on) {
  SocketUse use(*this);
  const int value = on ? 1 : 0;
  return SetOption(use.fd(), SOL_SOCKET, SO_REUSEADDR, &value, sizeof value);
}

int Socket::SetKeepAlive(bool on) {
  SocketUse use(*this);
  const int value = on ? 1 : 0;
  return SetOption(use.fd(), SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value);
}

int Socket::SetKeepAliveTiming(int idle_s, int interval_s, int count) {
  SocketUse use(*this);
  const int on = 1;
  // The first failure ends the sequence, and options set before it stay in force.
  if (const int e = SetOption(use.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on); e != 0) return e;
  if (const int e = SetOption(use.fd(), IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s); e != 0)
    return e;
  if (const int e = SetOption(use.fd(), IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
      e != 0)
    return e;
  return SetOption(use.fd(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

int Socket::SetSendBufferSize(int bytes) {
  SocketUse use(*this);
  return SetOption(use.fd(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

int Socket::PollWritable(std::int64_t timeout_us, bool& writable) {
  writable = false;
  SocketUse use(*this);
  if (use.fd() < 0) return EBADF;
  if (timeout_us < 0) timeout_us = 0;
  // 2500000 us becomes 2 s and 500000000 ns.
  const timespec wait{static_cast<time_t>(timeout_us / 1'000'000),
                      static_cast<long>(timeout_us % 1'000'000) * 1000};
  pollfd p{use.fd(), POLLOUT, 0};
  for (;;) {
    const int rc = ::ppoll(&p, 1, &wait, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return errno;
    break;
  }
  if (p.revents & POLLNVAL) return EBADF;
  if (p.revents & POLLERR) {
    // Reading SO_ERROR also clears it, so the pending error is reported once; EPIPE stands in when
    // none is stored.
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(use.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error != 0 ? error : EPIPE;
  }
  // After a time-out revents is 0, which gives success with writable false.
  writable = (p.revents & POLLOUT) != 0;
  return 0;
}

std::optional<SocketAddress> Socket::LocalAddress() const {
  // The lock is held throughout instead of counting a use: the query does not block, and Close()
  // releases the descriptor only under mu_.
  std::lock_guard lock(mu_);
  if (fd_ < 0) return std::nullopt;
  sockaddr_in sa{};
  socklen_t size = sizeof sa;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &size) != 0) return std::nullopt;
  return FromSockaddr(sa);
}

std::optional<SocketAddress> Socket::PeerAddress() const {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return std::nullopt;
  sockaddr_in sa{};
  socklen_t size = sizeof sa;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &size) != 0) return std::nullopt;
  return FromSockaddr(sa);
}

void Socket::Shutdown() {
  // Takes no SocketUse, so it can reach the descriptor while other calls are blocked on it; mu_
  // keeps Close() from releasing it meanwhile.
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  shut_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

void Socket::Close() {
  std::unique_lock lock(mu_);
  if (fd_ < 0 || closing_) {
    idle_.wait(lock, [&] { return !closing_; });  // another thread is closing it: wait for that
    return;
  }
  closing_ = true;
  shut_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  // Waiting unlocks mu_, which the woken calls need for Release().
  idle_.wait(lock, [&] { return users_ == 0; });
  ::close(fd_);
  fd_ = -1;
  closing_ = false;
  shut_ = false;
  // idle_ serves two conditions, no users left and closing finished; this wakes other threads in
  // Close() that wait for the second.
  idle_.notify_all();
}

BackgroundSend::BackgroundSend(Socket& socket)
    : socket_(socket), worker_("socket send", ThreadPriority::Normal, [this] { Run(); }) {}

BackgroundSend::~BackgroundSend() {
  // An error of the last send is dropped here; call Wait() beforehand to learn of it.
  Wait();
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  worker_.Join();
}

int BackgroundSend::Start(std::span<const std::byte> data) {
  // When the previous send failed, the new data is not sent and the caller gets the old error.
  if (const int error = Wait(); error != 0) return error;
  // Nothing to send: the worker is not woken, and a following Wait() returns 0 at once.
  if (data.empty()) return 0;
  {
    std::lock_guard lock(mu_);
    pending_ = data;
    busy_ = true;
  }
  cv_.notify_all();
  return 0;
}

int BackgroundSend::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !busy_; });
  const int error = error_;
  // Cleared so that a later Start() is not refused for an error already reported.
  error_ = 0;
  return error;
}

void BackgroundSend::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return busy_ || stop_; });
    // stop_ counts only when no send is pending, so a send already handed over is finished first.
    if (!busy_) return;
    std::span<const std::byte> rest = pending_;
    // Sending may block for long, so it runs without mu_; busy_ stays true and keeps Start() from
    // replacing pending_.
    lock.unlock();
    int error = 0;
    while (!rest.empty()) {
      const IoResult r = socket_.Send(rest);
      if (r.bytes <= 0) {
        // Zero bytes for a non-empty span is treated as a failure, as retrying could loop for
        // ever.
        error = r.bytes < 0 ? r.error : EPIPE;
        break;
      }
      // Of 1000 bytes with 600 sent, the next round sends the remaining 400.
      rest = rest.subspan(static_cast<std::size_t>(r.bytes));
    }
    lock.lock();
    // The error is stored under the same lock that clears busy_, so a Wait() that sees the send
    // finished also sees its result.
    error_ = error;
    pending_ = {};
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace platform
