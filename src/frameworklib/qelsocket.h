#pragma once
// The framework's TCP/UDP endpoint (IPv4). One object is a client connection, a listener, or
// one accepted connection. A listener accepts on a thread of its own and hands every connection
// to a fresh copy of itself (QELclonable::Clone), whose Serve holds the conversation; servers
// derive from QELsocket and override those two.
//
// Threads: a client object is connected and read by one thread. Send may be called from several
// threads: each call's bytes go out together, never interleaved with another call's. Disconnect
// may be called from any thread: it wakes a Receive or Accept blocked on the socket and closes
// the socket once they have left. Receive, ReceiveFrom and SetReceiveBuffer belong to the one
// thread that reads.
//
// Addresses of the machine go through platform::AddressMap before connecting; listening ports of
// our services through AddressMap::ServicePort (port 0 binds a free port, see LocalPort()).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/socket.h"

class QELclonable {
 public:
  virtual ~QELclonable() = default;
  // A new object of the same class for one accepted connection.
  virtual std::unique_ptr<QELclonable> Clone() const = 0;
};

class QELsocket : public QELclonable {
 public:
  QELsocket();
  // Finishes buffered sending and closes the socket; a listener first stops accepting and ends
  // the conversations it started. A subclass that overrides Clone or Serve and listens must call
  // Disconnect() in its own destructor, since the accept thread calls them.
  ~QELsocket() override;
  QELsocket& operator=(const QELsocket&) = delete;

  // A new QELsocket with this one's name, connected flag and log category, and no socket.
  std::unique_ptr<QELclonable> Clone() const override;
  // The conversation of one accepted connection (or the UDP endpoint); nothing in QELsocket.
  // Runs on the listener's accept thread or on a thread of its own; when it returns, that thread
  // closes the socket and deletes the object.
  virtual void Serve();

  // TCP client connection to host (dotted IPv4 text, no name lookup) and port, retried until
  // timeoutSecs have passed (0: for ever; negative: no attempt). Each attempt uses a new socket;
  // a refused attempt is retried after a pause that grows to 1 s.
  bool Connect(const char* name, const char* host, int port, int timeoutSecs, bool ownLogCategory);
  // TCP listener on every local address; the accept thread serves every connection on a thread of
  // its own (threadPerConnection) or itself, one after the other.
  bool Listen(const char* name, int port, bool threadPerConnection, bool ownLogCategory);
  // Connections the system completes and queues while the accept thread is busy (default 5);
  // set before Listen.
  void SetListenBacklog(int connections) { listen_backlog_ = connections; }
  // UDP endpoint on every local address with broadcast allowed; a clone takes the socket and runs
  // Serve on a thread of its own.
  bool ListenUdp(const char* name, int port, bool ownLogCategory);
  // Finishes buffered sending, closes the socket and logs "Disconnected". On a listener: stops
  // accepting, ends the conversations it started and waits for their threads.
  void Disconnect();

  // Bytes received; 0 on a receive time-out; -1 on error or when the peer closed. Without a
  // receive buffer and without waitAll it returns after the first receive that gave bytes;
  // otherwise only once len bytes were delivered. Bytes that a timed-out call had already
  // received are kept and delivered first by the next call.
  int Receive(void* buf, int len, bool waitAll);
  // One datagram and its sender; 0 on a receive time-out, -1 on error.
  int ReceiveFrom(platform::SocketAddress& from, void* buf, int size);
  // Bytes accepted or -1. len 0 sends the text at data up to its terminator; data null flushes
  // the send buffer (0). With send buffering the bytes are queued and go out when a buffer is
  // full or flushed; a block larger than a buffer goes out directly, after what was queued.
  int Send(const void* data, int len);
  // One datagram; bytes sent or -1.
  int SendTo(const platform::SocketAddress& to, const void* data, int len);
  // Send of the first len bytes (1 to 4) of value as it lies in memory (little-endian).
  int SendValue(int value, int len);
  // Socket options of the current socket (0 ms: no time-out).
  void SetReceiveTimeout(int ms);
  void SetSendTimeout(int ms);
  // Replaces the receive buffer (position and count cleared) by one of size bytes (none for 0);
  // returns it or null.
  std::uint8_t* SetReceiveBuffer(int size);
  // Once per object: two send buffers of size bytes; sending is buffered from then on.
  void EnableSendBuffering(int size);
  bool IsConnected() const { return connected_.load(std::memory_order_acquire); }
  // Back to the state of a new object: the socket is closed without "Disconnected", the buffers
  // are released, the name stays.
  void Reset();
  // Copies name, connected flag and log category.
  void CopyIdentity(const QELsocket& other);

  const char* Name() const { return name_.data(); }
  int LogCategory() const { return log_category_.load(std::memory_order_acquire); }
  // The error code of the last failed connect attempt or transfer (0 when none failed).
  int LastError() const { return last_error_.load(std::memory_order_acquire); }
  // The port that Listen or ListenUdp bound (0 before).
  std::uint16_t LocalPort() const { return local_port_.load(std::memory_order_acquire); }
  // The socket, for options of its own (TCP no-delay).
  platform::Socket& NativeSocket() { return socket_; }

 protected:
  // The copy a subclass's Clone starts from: identity only, no socket.
  QELsocket(const QELsocket& other);

 private:
  struct Listener;
  struct SendBuffer {
    std::uint32_t used = 0;
    std::vector<std::uint8_t> data;
  };

  void SetIdentity(const char* name, bool ownLogCategory);
  int AttemptConnect(const platform::SocketAddress& to, std::int64_t wait_ms);
  bool OpenListener(platform::SocketKind kind, int port);
  void AcceptLoop();
  void StopListening();
  int ReceiveFailed(const platform::IoResult& result, std::uint8_t* got_bytes, int got);
  int SendAll(const std::uint8_t* data, int len);
  int SendBuffered(const std::uint8_t* data, int len);
  bool StartBufferSend();
  void FinishBufferedSending();
  // With a log category of its own only.
  void Log(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // Under the framework's category when the object has none.
  void LogAlways(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  platform::Socket socket_;
  std::atomic<bool> connected_{false};
  std::atomic<int> log_category_{0};
  std::array<char, 32> name_{};  // written before any thread of this object starts
  bool thread_per_connection_ = false;
  int listen_backlog_ = 5;  // written before any thread of this object starts
  // Receiving thread only.
  int receive_position_ = 0;
  int receive_count_ = 0;
  std::vector<std::uint8_t> receive_buffer_;
  std::vector<std::uint8_t> carried_;  // received by a call that timed out; delivered next
  // Guarded by send_mu_.
  std::mutex send_mu_;
  std::unique_ptr<platform::BackgroundSend> overlapped_;
  std::array<SendBuffer, 2> send_buffers_;
  int send_buffer_size_ = 0;
  int current_send_buffer_ = 0;
  std::atomic<bool> buffering_{false};  // set once by EnableSendBuffering

  std::atomic<int> last_error_{0};
  std::atomic<std::uint16_t> local_port_{0};
  std::unique_ptr<Listener> listener_;  // owner's thread only
};
