#pragma once
// TCP and UDP sockets over POSIX, standing in for Winsock 2 (IPv4 only).
//
// A Socket may be used by several threads at once: one thread blocks in Accept or Receive while
// another sends, or shuts it down. Close() first shuts the socket down, which wakes every call
// blocked on it, then waits until those calls have left before the descriptor is released, so a
// descriptor number is never reused under a thread that still holds it.
//
// Error codes are the system's errno values (ECONNREFUSED, EAGAIN, ...).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/thread.h"

namespace platform {

// An IPv4 address and port, both in host byte order (127.0.0.1 is 0x7F000001).
struct SocketAddress {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

constexpr std::uint32_t kAnyAddress = 0;
constexpr std::uint32_t kLoopbackAddress = 0x7F000001;

// A dotted IPv4 text ("10.0.0.1"); nullopt for anything else (no name lookup).
std::optional<std::uint32_t> ParseIpv4(std::string_view text);
// "a.b.c.d".
std::string FormatIpv4(std::uint32_t ip);

enum class SocketKind : std::uint8_t { Tcp, Udp };

// One transfer: bytes moved (0 for a TCP receive means the peer closed in order), or -1 with the
// error code.
struct IoResult {
  long bytes = 0;
  int error = 0;
};

// A receive or send time-out set with SetReceiveTimeout/SetSendTimeout ran out.
bool IsTimeoutError(int error);
// The peer reset or aborted the connection, or the connection is already shut down.
bool IsConnectionLostError(int error);

class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Creates a new socket (closing one held before); 0 or the error code.
  int Open(SocketKind kind);
  bool IsOpen() const;

  // Connects, waiting at most timeout_ms for the peer (negative: as long as the network stack
  // does). 0 or the error code; ETIMEDOUT when the wait ran out. After a failure the socket is
  // unusable and must be closed.
  int Connect(const SocketAddress& to, std::int64_t timeout_ms);
  int Bind(const SocketAddress& local);
  int Listen(int backlog);
  // Waits for a connection and gives it to conn (which must not be open); 0 or the error code.
  // Shutdown() or Close() from another thread ends the wait with an error.
  int Accept(Socket& conn, SocketAddress* peer);
  // Takes over the descriptor of from (closing one held before); from is left without one.
  // Neither socket may be in use by another thread.
  void Take(Socket& from);

  // Every send is made without SIGPIPE; a lost peer gives EPIPE instead.
  IoResult Send(std::span<const std::byte> data);
  IoResult Receive(std::span<std::byte> buffer);
  IoResult SendTo(std::span<const std::byte> data, const SocketAddress& to);
  // An empty datagram gives 0 bytes; a socket shut down meanwhile gives -1 with ESHUTDOWN.
  IoResult ReceiveFrom(std::span<std::byte> buffer, SocketAddress* from);

  // Socket options; 0 or the error code. A time-out of 0 ms waits for ever.
  int SetReceiveTimeout(int ms);
  int SetSendTimeout(int ms);
  int SetBroadcast(bool on);
  int SetNoDelay(bool on);
  int SetReuseAddress(bool on);
  int SetKeepAlive(bool on);
  // Keep-alive probes after idle_s seconds of silence, every interval_s, the peer dropped after
  // count unanswered probes (switches keep-alive on).
  int SetKeepAliveTiming(int idle_s, int interval_s, int count);
  // The kernel's send buffer (the system may round it up to its minimum).
  int SetSendBufferSize(int bytes);
  std::optional<SocketAddress> LocalAddress() const;
  // The address of the connected peer; nullopt without a connection.
  std::optional<SocketAddress> PeerAddress() const;

  // Waits at most timeout_us for room to send, as select() with only the write set does: 0 with
  // writable telling whether there is room, or the error code (EBADF without a descriptor, or
  // the error pending on the socket).
  int PollWritable(std::int64_t timeout_us, bool& writable);

  // Ends every transfer on the socket: calls blocked in it on other threads return at once, and
  // later calls fail. The descriptor stays held until Close().
  void Shutdown();
  // Shuts the socket down, waits until no other thread is inside a call on it, and releases it.
  // Must not be called from inside a call on the same socket.
  void Close();

 private:
  friend class SocketUse;
  // The descriptor for one call, counted as in use; -1 when there is none (error EBADF).
  int Acquire();
  void Release();

  mutable std::mutex mu_;
  std::condition_variable idle_;
  int fd_ = -1;
  int users_ = 0;
  bool closing_ = false;
  bool shut_ = false;  // Shutdown() or Close() was called on the descriptor held
};

// One send running in the background while the caller goes on, standing in for an overlapped
// send: a worker thread sends the bytes whole, re-issuing the remainder of partial sends.
// Start and Wait are called by one thread at a time (the socket's sender).
class BackgroundSend {
 public:
  explicit BackgroundSend(Socket& socket);
  // Waits for the send in flight, then stops the worker.
  ~BackgroundSend();
  BackgroundSend(const BackgroundSend&) = delete;
  BackgroundSend& operator=(const BackgroundSend&) = delete;

  // Starts sending data, which must stay valid and unchanged until Wait() returns. A send still
  // in flight is waited for first; its error code is returned (0 when it went out whole) and
  // the new send is then started only when it is 0.
  int Start(std::span<const std::byte> data);
  // Waits until the send in flight (if any) has completed; 0 when every byte went out, else the
  // error code of the failed send (reported once).
  int Wait();

 private:
  void Run();

  Socket& socket_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::span<const std::byte> pending_;  // guarded by mu_
  bool busy_ = false;                   // guarded by mu_
  bool stop_ = false;                   // guarded by mu_
  int error_ = 0;                       // guarded by mu_
  Thread worker_;
};

}  // namespace platform
