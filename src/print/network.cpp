/*
 * Receives print jobs over TCP, one client at a time, on a thread of its own. Start opens the
 * listener and launches Run, which accepts a client, holds it until the machine is in remote mode
 * and the port enabled, and then passes a BufferedReader over the socket to
 * ServeDataPortConnection. Stop raises the stopping flag before it shuts the sockets down, so that
 * the woken thread finds it set. The machine pointer and the two switches are process-wide atomics
 * that may change while Run is working. The exact-length reads return the full count, 0 for giving
 * up on time and -1 for a lost connection.
 */
#include "print/network.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

#include "frameworklib/log.h"
#include "platform/clock.h"
#include "print/job_record.h"
#include "print/print_path.h"
#include "print/printer_ports.h"

namespace print {

namespace {

// Null until a machine is set, and Run holds its client meanwhile. Only the pointer is atomic: the
// object must stay alive while Run may use it.
std::atomic<PrintMachine*> machine{nullptr};
std::atomic<bool> dataport_enabled{true};

int NetworkCategory() {
  // Registered once, at the first log line, even when several threads log at the same time.
  static const int category = RegisterLogCategory(GetLog(), "Network");
  return category;
}

constexpr int kReceiveTimeoutMs = 5000;
// A silent peer is given up after about 10 + 3 x 5 = 25 seconds.
constexpr int kKeepAliveIdleS = 10;
constexpr int kKeepAliveIntervalS = 5;
constexpr int kKeepAliveCount = 3;

}  // namespace

void NetworkLog(const char* format, ...) {
  // Longer lines are cut to 159 characters.
  char text[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Passed as an argument, so that a percent sign in the finished text is not read as a format.
  LogPrint(GetLog(), NetworkCategory(), "%s", text);
}

void SetPrintMachine(PrintMachine* m) { machine.store(m); }
PrintMachine* CurrentPrintMachine() { return machine.load(); }
void EnableDataPort(bool on) { dataport_enabled.store(on); }
bool DataPortEnabled() { return dataport_enabled.load(); }

bool OpenListener(const char* name, int port, platform::Socket& listener) {
  if (listener.Open(platform::SocketKind::Tcp) != 0) return false;
  // Takes effect only when set before the bind; it lets a restarted program take the port while
  // old connections are still expiring.
  listener.SetReuseAddress(true);
  if (listener.Bind({platform::kAnyAddress, static_cast<std::uint16_t>(port)}) != 0) {
    NetworkLog("bind() failed on socket %s", name);
    listener.Close();
    return false;
  }
  if (listener.Listen(5) != 0) {
    NetworkLog("listen() failed on socket %s", name);
    listener.Close();
    return false;
  }
  return true;
}

bool AcceptClient(const char* name, platform::Socket& listener, platform::Socket& conn, bool log) {
  if (log) NetworkLog("%s waiting connection...", name);
  platform::SocketAddress peer;
  if (listener.Accept(conn, &peer) != 0) {
    NetworkLog("accept() failed on socket %s", name);
    return false;
  }
  if (log)
    NetworkLog("%s connection accepted from %u.%u.%u.%u", name, (peer.ip >> 24) & 0xFF,
               (peer.ip >> 16) & 0xFF, (peer.ip >> 8) & 0xFF, peer.ip & 0xFF);
  return true;
}

void SetPortKeepAlive(platform::Socket& socket) {
  socket.SetKeepAliveTiming(kKeepAliveIdleS, kKeepAliveIntervalS, kKeepAliveCount);
}

// After a failure the buffer may hold part of the data, and the caller is not told how much.
// Asking for 0 bytes returns 0 without reading.
int RecvExact(platform::Socket& socket, void* buffer, int n) {
  // The time-out bounds the whole read, not each receive: a peer trickling a byte now and then
  // would otherwise hold its connection for ever.
  const int limit_ms = std::max(1, CurrentPrinterPortsHost().Limits().receive_timeout_ms);
  const std::int64_t deadline = platform::MonotonicMs() + limit_ms;
  auto* out = static_cast<std::byte*>(buffer);
  int got = 0;
  int result = n;
  while (got < n) {
    // Each receive gets only what is left: with a limit of 5000, data arriving after 3000 leaves
    // 2000 for the next one.
    const std::int64_t left = deadline - platform::MonotonicMs();
    // Also keeps a time-out of 0 from reaching the socket, where it usually means waiting without
    // limit.
    if (left <= 0) {
      result = 0;
      break;
    }
    socket.SetReceiveTimeout(static_cast<int>(left));
    const platform::IoResult r =
        socket.Receive(std::span(out + got, static_cast<std::size_t>(n - got)));
    if (r.bytes > 0) {
      got += static_cast<int>(r.bytes);
      continue;
    }
    // Zero bytes means that the peer has closed its side, which counts as lost even if part of the
    // data came.
    if (r.bytes == 0 || r.error == 0 || platform::IsConnectionLostError(r.error)) {
      result = -1;
    } else if (platform::IsTimeoutError(r.error)) {
      result = 0;
    } else {
      NetworkLog("error code: %d", r.error);
      result = -1;
    }
    break;
  }
  // Later waits of the conversation (a peer that left, a stream) get the whole time again.
  socket.SetReceiveTimeout(limit_ms);
  return result;
}

// One send may take only part of the data, hence the loop. After -1 some of it may already be on
// its way, so the message cannot simply be repeated on this connection.
int SendAll(platform::Socket& socket, const void* data, int n) {
  const auto* in = static_cast<const std::byte*>(data);
  int sent = 0;
  while (sent < n) {
    const platform::IoResult r =
        socket.Send(std::span(in + sent, static_cast<std::size_t>(n - sent)));
    if (r.bytes < 1) {
      if (r.bytes < 0 && platform::IsTimeoutError(r.error))
        NetworkLog("The peer takes no data in time, connection dropped");
      return -1;
    }
    sent += static_cast<int>(r.bytes);
  }
  return n;
}

BufferedReader::BufferedReader(platform::Socket& socket)
    : socket_(socket), buffer_(static_cast<std::size_t>(kBufferBytes)) {}

void BufferedReader::Reset() {
  position_ = 0;
  unread_ = 0;
}

// Small reads are served from the buffer and the socket is asked only when it is empty: with 100
// bytes unread, a read of 150 copies 100, receives again and copies 50. Unlike RecvExact it has no
// overall limit.
int BufferedReader::Read(void* destination, int n) {
  auto* out = static_cast<std::uint8_t*>(destination);
  int copied = 0;
  while (copied < n) {
    if (unread_ == 0) {
      const platform::IoResult r = socket_.Receive(std::as_writable_bytes(std::span(buffer_)));
      if (r.bytes <= 0) {
        if (r.bytes == 0 || r.error == 0 || platform::IsConnectionLostError(r.error)) return -1;
        // A quiet client is no error. Each time-out is the chance to notice an abort, so without a
        // receive time-out an aborted job would stay in this read until data came.
        if (platform::IsTimeoutError(r.error)) {
          if (JobState.load() == kJobAborting) return 0;
          continue;
        }
        NetworkLog("error code: %d", r.error);
        return -1;
      }
      if (dump_) std::fwrite(buffer_.data(), 1, static_cast<std::size_t>(r.bytes), dump_);
      position_ = 0;
      unread_ = static_cast<int>(r.bytes);
    }
    const int chunk = std::min(unread_, n - copied);
    std::memcpy(out + copied, buffer_.data() + position_, static_cast<std::size_t>(chunk));
    copied += chunk;
    position_ += chunk;
    unread_ -= chunk;
  }
  return n;
}

namespace {
std::atomic<bool> raw_data_dump{false};
}  // namespace

void SetRawDataDump(bool on) { raw_data_dump.store(on); }
bool RawDataDump() { return raw_data_dump.load(); }

// A std::thread still joinable at its destruction would end the program.
DataPortService::~DataPortService() { Stop(); }

bool DataPortService::Start(int port, DataPortHost& host) {
  std::lock_guard lock(control_mu_);
  if (thread_.joinable()) return true;
  if (!OpenListener("DataPort", port, listener_)) return false;
  // The port is read back from the socket, so asking for port 0 yields the one the system chose.
  const auto local = listener_.LocalAddress();
  port_.store(local ? local->port : 0);
  host_ = &host;
  // The flag and the host must be set before the thread starts, since Run reads both.
  stopping_.store(false);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void DataPortService::Stop() {
  std::lock_guard lock(control_mu_);
  if (!thread_.joinable()) return;
  stopping_.store(true);
  // An idle RIP would keep the thread in its read for ever: the client goes down with the listener,
  // and a job in progress ends as on a lost connection.
  listener_.Shutdown();
  client_.Shutdown();
  // The lock is held during the join, so nothing running on this thread may call Start or Stop.
  thread_.join();
  // Closed only after the join, because Run uses the listener until it returns.
  listener_.Close();
  port_.store(0);
}

void DataPortService::Run() {
  NetworkLog("DataPort thread started");
  for (;;) {
    // Stop's shutdown of the listener makes the accept fail, which ends the thread here.
    if (!AcceptClient("DataPort", listener_, client_, true)) return;
    // A RIP that vanishes (no FIN, no RST) ends its job as a lost connection; an idle one stays.
    SetPortKeepAlive(client_);
    bool serve = true;
    // The client stays connected but unread until the machine is ready, and a stop is noticed
    // within about 250 ms.
    for (;;) {
      if (stopping_.load()) {
        serve = false;
        break;
      }
      PrintMachine* m = CurrentPrintMachine();
      if (m != nullptr && m->IsRemoteMode() && DataPortEnabled()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (serve) {
      NetworkLog("DataPort receiving data");
      // Sets how often BufferedReader::Read wakes to look for an abort.
      client_.SetReceiveTimeout(kReceiveTimeoutMs);
      try {
        BufferedReader reader(client_);
        // Replaced by every connection: the last job's bytes as they came off the wire. Closed
        // however the session ends, also when it throws.
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> dump(
            RawDataDump() ? std::fopen("RIP_raw_data.prn", "wb") : nullptr, &std::fclose);
        reader.SetDumpFile(dump.get());
        ServeDataPortConnection(reader, *host_);
      } catch (const std::exception&) {
        // The thread goes on serving the next client, as a restarted thread would.
        NetworkLog("DataPort thread failure!");
        // Keeps the values of a half-received job from reaching the next client.
        ClearJobRecord();
      }
    }
    NetworkLog("DataPort connection closed");
    client_.Close();
    // Checked again because Stop may have come while the client was being served.
    if (stopping_.load()) return;
  }
}

}  // namespace print
