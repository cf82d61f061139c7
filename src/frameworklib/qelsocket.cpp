/*
 * Wraps a TCP or UDP socket for use as a client, a listener or one served conversation. A TCP
 * listener accepts on its own thread, clones itself for a connection, gives the clone the accepted
 * socket and runs its Serve, on a reusable thread or on the accept thread; for UDP one clone takes
 * over the bound socket. StopListening shuts sockets down so that blocked calls return, then joins
 * the threads. Receiving can go through a read buffer and through carried_, which keeps a partial
 * message across a time-out. Send is serialised by send_mu_ and can alternate between two buffers,
 * one filling while the other goes out.
 */
#include "frameworklib/qelsocket.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <string>

#include "frameworklib/log.h"
#include "platform/address_map.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace {

// A refused attempt is retried after a pause that doubles up to a second, so an absent peer costs
// one attempt a second instead of a busy loop.
constexpr std::int64_t kFirstRetryPauseMs = 50;
constexpr std::int64_t kLongestRetryPauseMs = 1000;
// While connecting without a time-out, "connecting to" is repeated once a minute.
constexpr std::int64_t kEndlessConnectLogPeriodS = 60;

// Numbers outside 1 to 65535 become 0, which callers take as no usable port; a bare cast would
// turn 70000 into 4464.
std::uint16_t PortOf(int port) {
  return port > 0 && port <= 0xFFFF ? static_cast<std::uint16_t>(port) : 0;
}

}  // namespace

// The accept side of a listener and the conversations it started. Every conversation has a
// thread of its own for as long as it lasts; a thread whose conversation ended waits for the
// next one instead of ending, because starting and ending a thread per connection (its stacks
// mapped, faulted in and returned) delays every connection of a burst.
struct QELsocket::Listener {
  // Kept by pointer in the list, so its address stays good for handed_over and for the serving
  // thread until Run removes it.
  struct Connection {
    std::unique_ptr<QELsocket> clone;
    bool leaving = false;  // guarded by mu: Serve returned, the clone is going away
  };
  // The thread holds a reference to its Server, so a Server is destroyed only after its thread was
  // joined.
  struct Server {
    platform::Thread thread;
    std::atomic<bool> finished{false};
  };

  // Threads kept waiting for the next connection; past that many, a thread whose conversation
  // ended leaves.
  static constexpr int kMostWaitingServers = 32;

  // Serves one connection, then closes its socket, deletes the clone and forgets it.
  void Run(Connection& c) {
    c.clone->Serve();
    {
      // The flag changes under mu because StopListening shuts clone sockets down under the same
      // mutex; once it is set, StopListening leaves this clone alone and it can be deleted.
      std::lock_guard lock(mu);
      c.leaving = true;
    }
    // Destroyed without mu: the destructor may wait for buffered bytes to go out, which would hold
    // up accepting and stopping.
    c.clone.reset();
    std::lock_guard lock(mu);
    // Matched by address; c refers to a deleted object after this line.
    connections.remove_if([&](const std::unique_ptr<Connection>& e) { return e.get() == &c; });
  }

  // A serving thread: its first connection, then whatever the accept thread hands it while it
  // waits, until the listener stops or enough others wait.
  void Serve(Server& self, Connection* c, bool reuse) {
    while (c != nullptr) {
      Run(*c);
      c = nullptr;
      if (!reuse) break;
      // Taken only after Run has returned, since Run locks mu itself.
      std::unique_lock lock(mu);
      if (stopping || waiting_servers >= kMostWaitingServers) break;
      ++waiting_servers;
      // The condition is tested before sleeping and after each wake-up, so neither an early
      // notification nor a spurious wake-up does harm.
      handed.wait(lock, [&] { return stopping || !handed_over.empty(); });
      --waiting_servers;
      if (stopping) break;  // connections handed over but not taken close with the listener
      c = handed_over.front();
      handed_over.pop_front();
    }
    // The last thing the thread does with the listener, after mu was released, so a Join that
    // follows hardly waits.
    self.finished.store(true, std::memory_order_release);
  }

  // Gives c to a waiting thread or to a new one (mu held).
  void Hand(Connection& c, const std::string& name, bool reuse) {
    // A notified thread still counts as waiting until it runs, so connections not yet taken are
    // subtracted. With two waiting and one handed over, 2 > 1 hands over another; the next finds 2
    // > 2 false and gets a new thread instead of queuing behind a whole conversation.
    if (waiting_servers > static_cast<int>(handed_over.size())) {
      handed_over.push_back(&c);
      handed.notify_one();
      return;
    }
    // mu stays held until s.thread is assigned, so nobody can find a Server in the list without
    // its thread.
    auto& s = *servers.emplace_back(std::make_unique<Server>());
    s.thread = platform::Thread(name, platform::ThreadPriority::Normal,
                                [this, &s, &c, reuse] { Serve(s, &c, reuse); });
  }

  // Joins the threads that left (accept thread only).
  void Reap() {
    std::list<std::unique_ptr<Server>> left;
    {
      std::lock_guard lock(mu);
      for (auto it = servers.begin(); it != servers.end();) {
        if ((*it)->finished.load(std::memory_order_acquire)) {
          left.push_back(std::move(*it));
          it = servers.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Joined after mu is released, so that conversations ending meanwhile are not held up.
    for (auto& s : left) s->thread.Join();
  }

  // Held for bookkeeping only, not while a conversation runs, a thread is joined or a clone is
  // destroyed, because those can take long or need mu themselves.
  std::mutex mu;
  std::condition_variable handed;
  bool stopping = false;  // guarded by mu
  std::list<std::unique_ptr<Connection>> connections;  // guarded by mu
  std::deque<Connection*> handed_over;                 // guarded by mu: not yet taken
  int waiting_servers = 0;                             // guarded by mu
  std::list<std::unique_ptr<Server>> servers;          // guarded by mu
  platform::Thread accept_thread;
};

QELsocket::QELsocket() = default;

// Only the identity is copied; the socket, the buffers and the listener of the new object start
// out empty.
QELsocket::QELsocket(const QELsocket& other) : QELclonable() { CopyIdentity(other); }

QELsocket::~QELsocket() {
  // The order matters: serving threads end first, then buffered bytes go out while the socket is
  // still open, and the background sender goes before the socket it was built on.
  StopListening();
  FinishBufferedSending();
  overlapped_.reset();
  socket_.Close();
}

// A derived class needs its own version, or its listener would serve connections with plain
// QELsocket objects.
std::unique_ptr<QELclonable> QELsocket::Clone() const {
  return std::unique_ptr<QELclonable>(new QELsocket(*this));
}

// The conversation belongs here in a derived class; returning from it ends the connection. For a
// plain QELsocket an accepted connection therefore closes at once.
void QELsocket::Serve() {}

void QELsocket::SetIdentity(const char* name, bool ownLogCategory) {
  const char* text = name ? name : "";
  std::array<char, 32> copy{};
  // Copies at most 31 characters; the zero-filled array keeps the last one as terminator, so
  // longer names are cut.
  std::strncpy(copy.data(), text, copy.size() - 1);
  name_ = copy;
  // Without a category of its own the object keeps the one it had, possibly 0, which silences Log
  // but not LogAlways.
  if (ownLogCategory) {
    log_category_.store(RegisterLogCategory(GetLog(), name_.data()), std::memory_order_release);
  }
}

void QELsocket::CopyIdentity(const QELsocket& other) {
  name_ = other.name_;
  connected_.store(other.connected_.load(std::memory_order_acquire), std::memory_order_release);
  log_category_.store(other.log_category_.load(std::memory_order_acquire),
                      std::memory_order_release);
}

void QELsocket::Log(const char* format, ...) const {
  const int category = log_category_.load(std::memory_order_acquire);
  if (category == 0) return;
  char text[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Passed as an argument to "%s", so a percent sign in the finished text is not taken as a format
  // again. Text beyond 127 characters has been cut.
  LogPrint(GetLog(), category, "%s", text);
}

void QELsocket::LogAlways(const char* format, ...) const {
  char text[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  LogPrint(GetLog(), log_category_.load(std::memory_order_acquire), "%s", text);
}

// Blocks until connected or until timeoutSecs have passed; 0 tries without end and a negative
// value fails before the first attempt. Any listener or connection this object had is closed
// first.
bool QELsocket::Connect(const char* name, const char* host, int port, int timeoutSecs,
                        bool ownLogCategory) {
  SetIdentity(name, ownLogCategory);
  StopListening();
  socket_.Close();
  connected_.store(false, std::memory_order_release);

  const char* host_text = host ? host : "";
  const platform::Endpoint real =
      platform::AddressMap::Instance().Resolve(host_text, PortOf(port));
  const std::optional<std::uint32_t> ip = platform::ParseIpv4(real.host);

  const std::int64_t start_ms = platform::MonotonicMs();
  const std::int64_t limit_ms = std::int64_t{timeoutSecs} * 1000;
  // Successive pauses are 50, 100, 200, 400, 800 and then 1000 ms.
  std::int64_t pause_ms = kFirstRetryPauseMs;
  std::int64_t logged_s = -1;
  int error = 0;
  for (;;) {
    const std::int64_t elapsed_ms = platform::MonotonicMs() - start_ms;
    if (timeoutSecs != 0 && elapsed_ms >= limit_ms) {
      socket_.Close();
      // Stored only if an attempt was made, so an earlier error is not overwritten with 0.
      if (error != 0) last_error_.store(error, std::memory_order_release);
      Log("connect %s:%d failed error code %d", host_text, port, error);
      return false;
    }
    // One line per second of a timed connect, one a minute of an endless one.
    const std::int64_t elapsed_s = elapsed_ms / 1000;
    // logged_s starts at -1 to force the first line. With a time-out of 5, passes at 0.05 s and
    // 0.15 s stay silent after the one at 0 s, and the first pass past 1 s logs 1/5.
    const bool log_due = logged_s < 0 || (timeoutSecs != 0 ? elapsed_s != logged_s
                                                            : elapsed_s - logged_s >= kEndlessConnectLogPeriodS);
    if (log_due) {
      logged_s = elapsed_s;
      if (timeoutSecs == 0 || elapsed_s < 1) {
        Log("connecting to %s:%d", host_text, port);
      } else {
        Log("connecting to %s:%d (elapsed time %d/%d)", host_text, port,
            static_cast<int>(elapsed_s), timeoutSecs);
      }
    }

    const std::int64_t left_ms = timeoutSecs != 0 ? limit_ms - elapsed_ms : std::int64_t{-1};
    // An address that does not parse or a port of 0 counts as a failed attempt with EINVAL and
    // goes through the same pauses and time limit.
    error = ip && real.port != 0 ? AttemptConnect({*ip, real.port}, left_ms) : EINVAL;
    if (error == 0) break;
    socket_.Close();  // a socket whose connect failed cannot be used again
    const std::int64_t pause = timeoutSecs != 0 ? std::min(pause_ms, std::max<std::int64_t>(
                                                                         0, limit_ms - elapsed_ms))
                                                : pause_ms;
    platform::SleepMs(pause);
    pause_ms = std::min(pause_ms * 2, kLongestRetryPauseMs);
  }
  Log("connected to %s:%d", host_text, port);
  connected_.store(true, std::memory_order_release);
  return true;
}

int QELsocket::AttemptConnect(const platform::SocketAddress& to, std::int64_t wait_ms) {
  if (const int error = socket_.Open(platform::SocketKind::Tcp); error != 0) return error;
  return socket_.Connect(to, wait_ms);
}

// Opens, configures and binds the socket, and for TCP starts listening. On failure it leaves the
// socket closed, listener_ null and the error in last_error_.
bool QELsocket::OpenListener(platform::SocketKind kind, int port) {
  StopListening();
  socket_.Close();
  local_port_.store(0, std::memory_order_release);
  // Port 0 asks the system for a free port; it is not one of our service ports.
  const std::uint16_t wanted =
      port == 0 ? 0 : platform::AddressMap::Instance().ServicePort(PortOf(port));
  int error = socket_.Open(kind);
  if (error == 0 && kind == platform::SocketKind::Tcp) {
    socket_.SetReuseAddress(true);  // a restarted server rebinds while old connections linger
  }
  if (error == 0 && kind == platform::SocketKind::Udp) error = socket_.SetBroadcast(true);
  // Refuses a non-zero port that ended up as 0, because binding to 0 would silently pick a random
  // free port.
  if (error == 0 && (port != 0 && wanted == 0)) error = EINVAL;
  if (error == 0) error = socket_.Bind({platform::kAnyAddress, wanted});
  if (error != 0) {
    last_error_.store(error, std::memory_order_release);
    socket_.Close();
    Log("bind() failed");
    return false;
  }
  if (kind == platform::SocketKind::Tcp) {
    if (const int listen_error = socket_.Listen(listen_backlog_); listen_error != 0) {
      last_error_.store(listen_error, std::memory_order_release);
      socket_.Close();
      Log("listen() failed");
      return false;
    }
  }
  // Read back from the socket, as with port 0 only the system knows which port was chosen.
  if (const auto local = socket_.LocalAddress()) {
    local_port_.store(local->port, std::memory_order_release);
  }
  // Created last, so a non-null listener_ means that opening succeeded; StopListening relies on
  // this to tell whether there is anything to stop.
  listener_ = std::make_unique<Listener>();
  return true;
}

bool QELsocket::Listen(const char* name, int port, bool threadPerConnection, bool ownLogCategory) {
  SetIdentity(name, ownLogCategory);
  thread_per_connection_ = threadPerConnection;
  if (!OpenListener(platform::SocketKind::Tcp, port)) return false;
  // Started only once listener_ exists, because AcceptLoop dereferences it straight away.
  listener_->accept_thread =
      platform::Thread(std::string("accept ") + name_.data(), platform::ThreadPriority::Normal,
                       [this] { AcceptLoop(); });
  return true;
}

// UDP has no connections to accept, so one clone gets the bound socket and serves all datagrams on
// one thread until its Serve returns.
bool QELsocket::ListenUdp(const char* name, int port, bool ownLogCategory) {
  SetIdentity(name, ownLogCategory);
  if (!OpenListener(platform::SocketKind::Udp, port)) return false;
  std::unique_ptr<QELclonable> made = Clone();
  auto* clone = dynamic_cast<QELsocket*>(made.get());
  if (!clone) {
    socket_.Close();
    listener_.reset();
    return false;
  }
  made.release();
  // From here the clone owns the bound socket, so StopListening reaches it through the connections
  // list and not through this object's socket_.
  clone->socket_.Take(socket_);
  Listener& l = *listener_;
  // Held to the end of the function, so the new thread cannot remove the connection while it is
  // still being set up.
  std::lock_guard lock(l.mu);
  auto& c = *l.connections.emplace_back(std::make_unique<Listener::Connection>());
  c.clone.reset(clone);
  // With reuse false the thread leaves after this conversation, as no second one will come.
  l.Hand(c, std::string("udp ") + name_.data(), false);
  return true;
}

void QELsocket::AcceptLoop() {
  Listener& l = *listener_;
  Log("waiting connection...");
  for (;;) {
    platform::Socket accepted;
    platform::SocketAddress peer;
    // Any accept error ends the loop, and this is also how StopListening gets the thread to
    // return: it shuts the listening socket down.
    if (const int error = socket_.Accept(accepted, &peer); error != 0) {
      last_error_.store(error, std::memory_order_release);
      Log("accept() failed");
      return;
    }
    // The first octet is in the top byte: 0x7F000001 prints as 127.0.0.1.
    Log("connection accepted  from %d.%d.%d.%d", static_cast<int>(peer.ip >> 24),
        static_cast<int>((peer.ip >> 16) & 0xFF), static_cast<int>((peer.ip >> 8) & 0xFF),
        static_cast<int>(peer.ip & 0xFF));
    // Finished threads are collected here, once per accepted connection, so they do not pile up on
    // a long-running listener.
    l.Reap();
    std::unique_ptr<QELclonable> made = Clone();
    if (!dynamic_cast<QELsocket*>(made.get())) continue;  // not a socket: the connection closes
    std::unique_ptr<QELsocket> clone(static_cast<QELsocket*>(made.release()));
    clone->socket_.Take(accepted);

    std::unique_lock lock(l.mu);
    // Checked under the same lock that adds to connections: a connection is either listed in time
    // for StopListening to shut it down or dropped here. The lock is released before the clone is
    // destroyed, as it was declared later.
    if (l.stopping) return;  // the listener is closing: the clone and its connection go
    auto& c = *l.connections.emplace_back(std::make_unique<Listener::Connection>());
    c.clone = std::move(clone);
    if (thread_per_connection_) {
      l.Hand(c, std::string("serve ") + name_.data(), true);
      continue;
    }
    // Run locks mu itself, so it must be free here. The conversation runs on the accept thread,
    // and the next connection is accepted only after it ends.
    lock.unlock();
    l.Run(c);
  }
}

// Returns once all threads of the listener have ended, so it must not be called on this object
// from one of them: the thread would join itself. Does nothing when not listening.
void QELsocket::StopListening() {
  if (!listener_) return;
  Listener& l = *listener_;
  {
    std::lock_guard lock(l.mu);
    l.stopping = true;
    for (auto& c : l.connections) {
      // Wakes a Serve blocked on its socket. Shutdown is used rather than closing because the
      // clone's own thread still uses the socket and closes it itself.
      if (!c->leaving) c->clone->socket_.Shutdown();
    }
    l.handed.notify_all();
  }
  socket_.Shutdown();
  // Joined before the server list is taken, since the accept thread is the one that adds servers;
  // afterwards the list can no longer grow.
  l.accept_thread.Join();
  std::list<std::unique_ptr<Listener::Server>> servers;
  {
    std::lock_guard lock(l.mu);
    servers.swap(l.servers);
  }
  // mu must be free here, because the threads need it to finish Run.
  for (auto& s : servers) s->thread.Join();
  listener_.reset();  // closes what was handed over and never taken
}

// Sends what is still buffered before closing, unlike Reset, which drops it. Send buffering stays
// enabled.
void QELsocket::Disconnect() {
  StopListening();
  FinishBufferedSending();
  socket_.Close();
  connected_.store(false, std::memory_order_release);
  LogAlways("Disconnected");
}

void QELsocket::Reset() {
  StopListening();
  {
    std::lock_guard lock(send_mu_);
    // A send in flight still reads from one of the buffers, so it has to end before they are
    // freed.
    if (overlapped_) (void)overlapped_->Wait();
    overlapped_.reset();
    send_buffers_ = {};
    send_buffer_size_ = 0;
    current_send_buffer_ = 0;
    buffering_.store(false, std::memory_order_release);
  }
  socket_.Close();
  connected_.store(false, std::memory_order_release);
  log_category_.store(0, std::memory_order_release);
  receive_buffer_.clear();
  receive_buffer_.shrink_to_fit();
  receive_position_ = receive_count_ = 0;
  carried_.clear();
  thread_per_connection_ = false;
  local_port_.store(0, std::memory_order_release);
}

// Returns the number of bytes, 0 on a time-out and -1 when the connection ended or failed. Without
// a receive buffer and with waitAll false, one successful read is enough; with a receive buffer
// the call goes on until len bytes are there, whatever waitAll says.
int QELsocket::Receive(void* buf, int len, bool waitAll) {
  if (len < 0 || (len > 0 && !buf)) return -1;
  auto* out = static_cast<std::uint8_t*>(buf);
  int got = 0;
  // Bytes saved by an earlier time-out are older than anything in the buffer or socket, so they go
  // out first. If 4 of 10 bytes had arrived, the repeated call copies those 4 and waits for 6.
  if (!carried_.empty()) {
    got = static_cast<int>(std::min<std::size_t>(carried_.size(), static_cast<std::size_t>(len)));
    std::memcpy(out, carried_.data(), static_cast<std::size_t>(got));
    carried_.erase(carried_.begin(), carried_.begin() + got);
    if (!waitAll && receive_buffer_.empty()) return got;
  }
  while (got < len) {
    if (receive_buffer_.empty()) {
      const platform::IoResult r =
          socket_.Receive({reinterpret_cast<std::byte*>(out + got), static_cast<std::size_t>(len - got)});
      if (r.bytes <= 0) return ReceiveFailed(r, out, got);
      got += static_cast<int>(r.bytes);
      if (!waitAll) break;
      continue;
    }
    // Refilled only when used up, so unread bytes are never overwritten or moved.
    if (receive_count_ == 0) {
      const platform::IoResult r = socket_.Receive(std::as_writable_bytes(std::span(receive_buffer_)));
      if (r.bytes <= 0) return ReceiveFailed(r, out, got);
      receive_position_ = 0;
      receive_count_ = static_cast<int>(r.bytes);
    }
    // With 3 bytes left and 10 wanted, this copies 3 and the loop reads the socket again for the
    // other 7.
    const int n = std::min(len - got, receive_count_);
    std::memcpy(out + got, receive_buffer_.data() + receive_position_, static_cast<std::size_t>(n));
    receive_position_ += n;
    receive_count_ -= n;
    got += n;
  }
  return got;
}

// Turns a failed read into Receive's result. got_bytes is the caller's buffer, of which the first
// got bytes are filled.
int QELsocket::ReceiveFailed(const platform::IoResult& result, std::uint8_t* got_bytes, int got) {
  if (result.bytes == 0) return -1;  // the peer closed in order
  last_error_.store(result.error, std::memory_order_release);
  if (platform::IsTimeoutError(result.error)) {
    // A time-out mid-message keeps what arrived, so the next call goes on with the same stream.
    carried_.insert(carried_.begin(), got_bytes, got_bytes + got);
    return 0;
  }
  // A lost connection is an ordinary end and is not logged; other errors are, even without a log
  // category.
  if (!platform::IsConnectionLostError(result.error)) LogAlways("error code: %d", result.error);
  return -1;
}

// Reads one datagram past both the receive buffer and carried_. A result of 0 stands for a
// time-out as well as an empty datagram.
int QELsocket::ReceiveFrom(platform::SocketAddress& from, void* buf, int size) {
  if (size < 0 || (size > 0 && !buf)) return -1;
  const platform::IoResult r = socket_.ReceiveFrom(
      {static_cast<std::byte*>(buf), static_cast<std::size_t>(size)}, &from);
  if (r.bytes < 0) {
    last_error_.store(r.error, std::memory_order_release);
    if (platform::IsTimeoutError(r.error)) return 0;
    if (!platform::IsConnectionLostError(r.error)) LogAlways("error code: %d", r.error);
    return -1;
  }
  Log("UDP from %s:%d", platform::FormatIpv4(from.ip).c_str(), from.port);
  return static_cast<int>(r.bytes);
}

// A length of 0 means that data is a zero-terminated string and is measured here. Null data sends
// nothing new but starts sending what is buffered.
int QELsocket::Send(const void* data, int len) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (bytes && len == 0) len = static_cast<int>(std::strlen(static_cast<const char*>(data)));
  if (len < 0) return -1;
  // Held for the whole message, so messages from several threads do not mix.
  std::lock_guard lock(send_mu_);
  if (send_buffer_size_ == 0) return bytes ? SendAll(bytes, len) : 0;
  return SendBuffered(bytes, len);
}

int QELsocket::SendAll(const std::uint8_t* data, int len) {
  int sent = 0;
  // The socket may take only part of the data, so the rest is offered again until all is gone. A
  // result of 0 bytes counts as a broken connection, which keeps the loop from spinning.
  while (sent < len) {
    const platform::IoResult r = socket_.Send(
        {reinterpret_cast<const std::byte*>(data + sent), static_cast<std::size_t>(len - sent)});
    if (r.bytes < 1) {
      last_error_.store(r.bytes < 0 ? r.error : EPIPE, std::memory_order_release);
      return -1;
    }
    sent += static_cast<int>(r.bytes);
  }
  return sent;
}

// Expects send_mu_ to be held. A returned len means the bytes were copied, not sent; an error of
// the background send shows up in a later call.
int QELsocket::SendBuffered(const std::uint8_t* data, int len) {
  if (!data) return StartBufferSend() ? 0 : -1;
  if (len > send_buffer_size_) {
    // Too big for a buffer: after what is queued, it goes out directly rather than being cut.
    if (!StartBufferSend()) return -1;
    // The queued bytes must be out before the direct send starts, or the two would overlap and the
    // stream would lose its order.
    if (const int error = overlapped_->Wait(); error != 0) {
      last_error_.store(error, std::memory_order_release);
      return -1;
    }
    return SendAll(data, len);
  }
  // With buffers of 100 bytes, 80 used and 30 to add, 110 does not fit: the 80 go out and the 30
  // start the other buffer. A message that fits is not split between buffers.
  if (send_buffers_[current_send_buffer_].used + static_cast<std::uint32_t>(len) >
          static_cast<std::uint32_t>(send_buffer_size_) &&
      !StartBufferSend()) {
    return -1;
  }
  SendBuffer& buffer = send_buffers_[current_send_buffer_];
  std::memcpy(buffer.data.data() + buffer.used, data, static_cast<std::size_t>(len));
  buffer.used += static_cast<std::uint32_t>(len);
  return len;
}

// Waits for the send in flight, starts sending the current buffer and switches to the other one.
bool QELsocket::StartBufferSend() {
  if (const int error = overlapped_->Wait(); error != 0) {
    last_error_.store(error, std::memory_order_release);
    return false;
  }
  SendBuffer& current = send_buffers_[current_send_buffer_];
  // Nothing queued: no switch is needed, and the wait above has already reported the previous
  // send.
  if (current.used == 0) return true;
  (void)overlapped_->Start(std::as_bytes(std::span(current.data.data(), current.used)));
  // The other buffer can be emptied because the wait above ended the send that was reading from
  // it.
  current_send_buffer_ ^= 1;
  send_buffers_[current_send_buffer_].used = 0;
  return true;
}

void QELsocket::FinishBufferedSending() {
  // The atomic flag answers without send_mu_, so a socket that never buffered does not wait for a
  // sender.
  if (!buffering_.load(std::memory_order_acquire)) return;
  std::unique_lock lock(send_mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    socket_.Shutdown();  // a sender is blocked on a peer that does not read: wake it
    lock.lock();
  }
  // Checked again under the lock, since Reset may have removed the sender after the flag was read.
  if (!overlapped_) return;
  if (StartBufferSend()) {
    // Callers close the socket next, so the last buffer must have left before this returns.
    if (const int error = overlapped_->Wait(); error != 0) {
      last_error_.store(error, std::memory_order_release);
    }
  }
}

void QELsocket::EnableSendBuffering(int size) {
  std::lock_guard lock(send_mu_);
  // The first size stays in force until Reset; later calls and sizes below 1 are ignored.
  if (overlapped_ || size <= 0) return;
  for (SendBuffer& buffer : send_buffers_) {
    buffer.used = 0;
    buffer.data.assign(static_cast<std::size_t>(size), 0);
  }
  current_send_buffer_ = 0;
  send_buffer_size_ = size;
  overlapped_ = std::make_unique<platform::BackgroundSend>(socket_);
  // Set last, when the buffers and the sender it announces are ready.
  buffering_.store(true, std::memory_order_release);
}

// Sends one datagram directly, without the send buffers or send_mu_.
int QELsocket::SendTo(const platform::SocketAddress& to, const void* data, int len) {
  if (len < 0 || (len > 0 && !data)) return -1;
  const platform::IoResult r =
      socket_.SendTo({static_cast<const std::byte*>(data), static_cast<std::size_t>(len)}, to);
  if (r.bytes < 0) {
    last_error_.store(r.error, std::memory_order_release);
    return -1;
  }
  return static_cast<int>(r.bytes);
}

// Sends the len lowest bytes of value, lowest first, whatever the byte order of the machine:
// 0x01020304 with len 2 goes out as 04 03. Refusing a len of 0 also keeps Send from measuring the
// bytes as a string.
int QELsocket::SendValue(int value, int len) {
  if (len < 1 || len > static_cast<int>(sizeof value)) return -1;
  std::uint8_t bytes[sizeof value];
  for (std::size_t i = 0; i < sizeof value; ++i) {
    bytes[i] = static_cast<std::uint8_t>(static_cast<unsigned>(value) >> (8 * i));
  }
  return Send(bytes, len);
}

void QELsocket::SetReceiveTimeout(int ms) { socket_.SetReceiveTimeout(ms); }

void QELsocket::SetSendTimeout(int ms) { socket_.SetSendTimeout(ms); }

// Sets the size of the read buffer and drops unread bytes in it; 0 or less switches to reading
// directly and returns null. The pointer is good until the next call or Reset, which free or
// replace the memory.
std::uint8_t* QELsocket::SetReceiveBuffer(int size) {
  receive_position_ = receive_count_ = 0;
  receive_buffer_.assign(static_cast<std::size_t>(std::max(size, 0)), 0);
  receive_buffer_.shrink_to_fit();
  return receive_buffer_.empty() ? nullptr : receive_buffer_.data();
}
