/*
 * Opens, serves and closes the TCP connections to the head controllers: a command and a log
 * connection for each, and a data connection per channel. ZavHC_ConnectAll runs one connect thread
 * per controller and joins them; each checks the version, sends the update package if needed,
 * publishes its sockets and starts detached reader threads. The sockets live in slots of the
 * shared Link(), guarded by sockets_mu, while the per-controller lock orders the exchanges on the
 * command socket. Log records are turned into log lines, status words and head failures.
 * ZavHC_Disconnect empties the slots, closes the sockets and waits for the readers to end.
 */
#include "print/zavhc_link.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "frameworklib/errors.h"
#include "platform/address_map.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "print/head_control.h"
#include "print/print_path.h"
#include "print/system_time.h"
#include "print/zavhc_commands.h"
#include "print/zavhc_log.h"
#include "print/zavhc_package.h"
#include "print/zavhc_swathe.h"

namespace print {
namespace {

// Guards the wait, not the count, which is atomic. Lowering the count under it keeps a waiter from
// missing the notification between its test and its sleep.
std::mutex threads_mu;
std::condition_variable threads_cv;

// Starts a log or acknowledgement thread that nobody joins; ZavHC_Disconnect waits for the
// count to fall to zero.
void StartLinkThread(const char* name, std::function<void()> body) {
  ZavHcLink& link = Link();
  // Counted before the thread starts; otherwise a disconnect right after could see zero and not
  // wait for it.
  link.threads.fetch_add(1);
  platform::StartDetached(name, platform::ThreadPriority::Normal, [body = std::move(body)] {
    body();
    std::lock_guard lock(threads_mu);
    Link().threads.fetch_sub(1);
    threads_cv.notify_all();
  });
}

void WaitLinkThreads(int timeout_ms) {
  std::unique_lock lock(threads_mu);
  // The wait is bounded and its outcome is not reported: after the time limit the caller goes on
  // even if threads are still running.
  threads_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [] { return Link().threads.load() == 0; });
}

void StoreSlot(SocketPtr& slot, SocketPtr socket) {
  // Other threads copy the slots through CommandSocket and DataSocket, and a shared pointer must
  // not be copied while it is being assigned.
  std::lock_guard lock(Link().sockets_mu);
  slot = std::move(socket);
}

SocketPtr TakeSlot(SocketPtr& slot) {
  std::lock_guard lock(Link().sockets_mu);
  // The move leaves the slot empty, so later commands find no socket and fail at once. The caller
  // closes the socket after sockets_mu is released.
  return std::move(slot);
}

void CloseSocket(const SocketPtr& s) {
  if (s) s->Close();
}

// The current UTC time as the system time structure, at the block's payload.
void StoreSystemTime(HeadControllerCommandBlock& block) {
  StoreSystemTimeNow(block.bytes.data() + 4);
}

// Head positions of the layout on controller k: (colour row, position, channel), in colour-row
// order, then position order.
struct Coded {
  int row, position, channel;
};
std::vector<Coded> PositionsOf(int k, const HeadSettings& s) {
  std::vector<Coded> out;
  const int rows = std::clamp(Link().colour_rows.load(), 0, kHeadRows);
  const int positions = std::clamp(s.heads_per_color, 0, kHeadPositions);
  for (int r = 0; r < rows; ++r) {
    for (int p = 0; p < positions; ++p) {
      int kk, c;
      // Two positions may carry the same code, so a channel can occur more than once in the
      // result.
      if (DecodeHeadCode(s.layout[r][p].port, &kk, &c) && kk == k) out.push_back({r, p, c});
    }
  }
  return out;
}

}  // namespace

// n counts 32-bit words from the start of the block: word 2 lies at byte 8. The range is not
// checked, so 4n + 4 must stay within the block.
void HeadControllerCommandBlock::SetWord(int n, std::int32_t value) {
  platform::StoreLe32(bytes.data() + 4 * n, static_cast<std::uint32_t>(value));
}

std::int32_t HeadControllerCommandBlock::Word(int n) const {
  return static_cast<std::int32_t>(platform::LoadLe32(bytes.data() + 4 * n));
}

int HeadDriverCategory() {
  // Registered on the first call only; later calls from any thread get the stored number.
  static const int category = RegisterLogCategory(GetLog(), "HeadDriver");
  return category;
}

ZavHcLink& Link() {
  static ZavHcLink* link = new ZavHcLink;  // threads may still end after the program's exit
  return *link;
}

std::int32_t HeadState() { return Heads().state.load(); }
void SetHeadState(std::int32_t state) { Heads().state.store(state); }

bool DecodeHeadCode(int code, int* controller, int* channel) {
  const int tens = code / 10, units = code % 10;
  // Both digits run from 1 to 8: 37 gives controller 2 and channel 6. The digit tests are needed
  // besides the range, which alone would let 19 and 40 through. The outputs are untouched when the
  // code is refused.
  if (code < 11 || code > 88 || tens < 1 || tens > 8 || units < 1 || units > 8) return false;
  *controller = tens - 1;
  *channel = units - 1;
  return true;
}

HeadAddress ControllerAddress(int n, int i, int port, bool virtual_heads) {
  // n counts from 1. Virtual controllers share one host and are told apart by port: the third
  // one's ports lie 2000 above the first one's.
  if (virtual_heads) return {"127.0.0.1", port + (n - 1) * 1000};
  char host[32];
  std::snprintf(host, sizeof host, "1.%d.%d.1", n, i);
  return {host, port};
}

SocketPtr CommandSocket(int k) {
  std::lock_guard lock(Link().sockets_mu);
  // Returns a counted reference, so the socket object outlives a drop or disconnect on another
  // thread while the caller uses it.
  return Link().command[k];
}

SocketPtr DataSocket(int k, int c) {
  std::lock_guard lock(Link().sockets_mu);
  return Link().data[k][c];
}

void DropCommandSocket(int k, const SocketPtr& socket) {
  ZavHcLink& link = Link();
  {
    std::lock_guard lock(link.sockets_mu);
    // The slot is cleared only if it still holds the socket that timed out; a newer connection
    // stored meanwhile stays.
    if (link.command[k] == socket) link.command[k].reset();
  }
  if (socket) {
    HeadLog("ZavHC #%d command connection closed: no reply in time", k + 1);
    socket->Shutdown();  // the exchange's owner closes it when it lets go
  }
}

void ApplyHeadControllerPortBase() {
  const char* text = std::getenv("PLX_HC_PORT_BASE");
  if (text == nullptr || *text == '\0') return;
  const int base = std::atoi(text);
  // Text that is no number becomes 0 and is ignored, as is the standard port. The upper limit
  // leaves room for the eighth controller, whose ports lie 7000 higher and must still fit in 16
  // bits.
  if (base <= 0 || base == kCommandPort || base > 65535 - 8000) return;
  platform::AddressMap& map = platform::AddressMap::Instance();
  const int delta = base - kCommandPort;
  for (int n = 1; n <= kHeadControllers; ++n) {
    const int move = (n - 1) * 1000;
    const int ports[] = {kCommandPort, kLogPort, 50001, 50002, 50003,
                         50004,        50005,    50006, 50007, 50008};
    // Each port moves by the same delta, so the spacing of 1000 between controllers is kept.
    // ControllerAddress can go on giving the standard ports, and ZavHC_Connect translates them.
    for (int p : ports) {
      map.Add({"127.0.0.1", static_cast<std::uint16_t>(p + move)},
              {"127.0.0.1", static_cast<std::uint16_t>(p + move + delta)});
    }
  }
}

}  // namespace print

using namespace print;

SocketPtr ZavHC_Connect(int n, int i, int port, int timeout_s) {
  const HeadAddress a = ControllerAddress(n, i, port, Link().virtual_heads.load());
  HeadLog("Opening ZavHC #%d connection '%s:%d'...", n, a.host.c_str(), a.port);
  // The log shows the nominal address; the connection goes to the mapped one.
  const platform::Endpoint real =
      platform::AddressMap::Instance().Resolve(a.host, static_cast<std::uint16_t>(a.port));
  const auto ip = platform::ParseIpv4(real.host);
  // Logged as the error when the address cannot be parsed or the time limit allows no attempt.
  int last_error = EINVAL;
  if (ip) {
    const std::int64_t start = platform::MonotonicMs();
    const std::int64_t limit = static_cast<std::int64_t>(timeout_s) * 1000;
    std::int64_t backoff_ms = 100;
    for (;;) {
      const std::int64_t elapsed = platform::MonotonicMs() - start;
      if (elapsed >= limit) break;
      // A new socket for each attempt, since the failed one has been closed.
      auto s = std::make_shared<platform::Socket>();
      if (const int e = s->Open(platform::SocketKind::Tcp); e != 0) {
        HeadLog("ZavHC #%d '%s:%d' socket creation failed (error code %d)", n, a.host.c_str(),
                a.port, e);
        // Only failed connects are retried; failing to create a socket ends the call at once.
        return nullptr;
      }
      // An attempt gets the time that is left, at most 5 seconds: 9 seconds into a limit of 12, it
      // gets 3.
      const int e = s->Connect({*ip, real.port}, std::min<std::int64_t>(limit - elapsed, 5000));
      if (e == 0) {
        // Commands are small and wait for their reply, so they must not be held back to be merged
        // with later data.
        s->SetNoDelay(true);
        HeadLog("ZavHC #%d '%s:%d' connection succeeded", n, a.host.c_str(), a.port);
        return s;
      }
      last_error = e;
      s->Close();
      // A controller still booting refuses at once: pause before the next try.
      platform::SleepMs(backoff_ms);
      // The pauses run 100, 200, 400, 800, 1600 and then 2000 ms.
      backoff_ms = std::min<std::int64_t>(backoff_ms * 2, 2000);
    }
  }
  HeadLog("ZavHC #%d '%s:%d' connection failed (code %d)", n, a.host.c_str(), a.port, last_error);
  return nullptr;
}

// All or nothing: the result is count or 0, and bytes received before a failure are not reported.
// timed_out is only ever set to true, so the caller must clear it first.
int ZavHC_Read(platform::Socket& socket, void* buffer, int count, int k, bool* timed_out) {
  auto* p = static_cast<std::byte*>(buffer);
  int done = 0;
  // TCP may deliver a reply in pieces: 14 bytes can come as 6 and then 8.
  while (done < count) {
    const platform::IoResult r = socket.Receive({p + done, static_cast<std::size_t>(count - done)});
    if (r.bytes > 0) {
      done += static_cast<int>(r.bytes);
      continue;
    }
    // Zero bytes mean that the peer closed the connection. This ordinary end is not logged.
    if (r.bytes == 0 || platform::IsConnectionLostError(r.error)) return 0;
    if (platform::IsTimeoutError(r.error)) {
      // Kept apart from other failures because the command exchanges drop their socket on a
      // time-out.
      if (timed_out != nullptr) *timed_out = true;
      return 0;
    }
    if (r.error == EINTR) continue;
    HeadLog("HeadDrive->ZavHC_Read strav%d socket error code %d", k, r.error);
    return 0;
  }
  return done;
}

int ZavHC_Write(platform::Socket& socket, const void* buffer, int count, int k, bool* timed_out) {
  const auto* p = static_cast<const std::byte*>(buffer);
  int done = 0;
  // A send may take only part of the data. When a later part fails the result is still 0, although
  // some bytes have gone out.
  while (done < count) {
    const platform::IoResult r = socket.Send({p + done, static_cast<std::size_t>(count - done)});
    if (r.bytes > 0) {
      done += static_cast<int>(r.bytes);
      continue;
    }
    if (r.bytes < 0 && r.error == EINTR) continue;
    if (r.bytes < 0 && platform::IsTimeoutError(r.error) && timed_out != nullptr) *timed_out = true;
    if (r.error != 0 && !platform::IsConnectionLostError(r.error))
      HeadLog("HeadDrive->ZavHC_Write strav%d socket error code %d", k, r.error);
    return 0;
  }
  return done;
}

void ZavHC_ConnectAll() {
  ZavHcLink& link = Link();
  // Must run before the connect threads start, since each connection looks up the address map.
  ApplyHeadControllerPortBase();
  const HeadSettings settings = Host().Settings();
  // Stored before the threads start: ZavHC_Connect chooses the address form by it.
  link.virtual_heads.store(settings.virtual_heads);
  link.number_of_colors.store(settings.number_of_colors);
  link.boards_power.store(settings.boards_power);
  ReadHeadControllerPackage(settings);
  if (settings.virtual_heads && !settings.simulator) StartHeadControllerPrograms(settings);
  for (int k = 0; k < kHeadControllers; ++k) {
    // Zero means not yet registered, so connecting again keeps the category.
    if (link.log_category[k].load() == 0) {
      const std::string name = "ZavHC" + std::to_string(k + 1);
      link.log_category[k].store(RegisterLogCategory(GetLog(), name.c_str()));
    }
  }
  std::vector<platform::Thread> threads;
  for (int k = 0; k < kHeadControllers; ++k)
    threads.emplace_back("ZavHC connect", platform::ThreadPriority::Normal,
                         [k] { ZavHC_ConnectThread(k); });
  // The threads send straight from link.package, so it may be emptied only after all of them have
  // ended.
  for (auto& t : threads) t.Join();
  link.package.clear();
  link.package.shrink_to_fit();
  // Zero stands for no package: a connect thread run later skips the update.
  link.package_version.store(0);
}

int ZavHC_ConnectThread(int k) {
  ZavHcLink& link = Link();
  if (link.channel_mask[k].load() == 0) return 0;
  const int n = k + 1;
  const HeadSettings settings = Host().Settings();
  const std::vector<Coded> positions = PositionsOf(k, settings);
  HeadLog("Connecting to ZavHC #%d...", n);
  SocketPtr command;
  int package_tries = 0;
  // Each pass connects and asks for the version, then either leaves the loop or sends the package,
  // closes and connects again to see whether the version has changed.
  for (;;) {
    command = ZavHC_Connect(n, 1, kCommandPort, link.command_connect_s.load());
    if (!command) {
      HeadLog("Cannot connect to ZavHC #%d", n);
      return 0;
    }
    const int timeout = link.command_timeout_ms.load();
    // Without these limits an exchange with a silent controller would keep its lock for as long as
    // the socket blocks.
    command->SetReceiveTimeout(timeout);
    command->SetSendTimeout(timeout);
    for (const Coded& p : positions) link.channel_state[k][p.channel].store(1);

    // Stays 0 when the exchange fails, which counts as a version other than the package's.
    std::int32_t version = 0;
    {
      // The socket is not in its slot yet, but ExchangeOn requires the controller's lock from its
      // caller.
      std::lock_guard lock(link.lock[k]);
      ExchangeOn(command, k, HeadControllerCommandBlock(0), {}, &version, 4);
    }
    // 305 is shown as 3.05.
    HeadLog("ZavHC #%d version: %d.%02d", n, version / 100, version % 100);
    const std::int32_t package_version = link.package_version.load();
    if (settings.virtual_heads || package_version == 0 || version == package_version) break;
    // With a limit of 3 the package is sent up to three times; if the version still differs on the
    // fourth pass, the controller is used as it is.
    if (++package_tries > link.package_tries.load()) {
      HeadLog("ZavHC #%d did not take package %d after %d tries; going on with version %d.%02d", n,
              package_version, package_tries - 1, version / 100, version % 100);
      break;
    }
    HeadControllerCommandBlock block(25);
    // Word 1 announces the number of payload bytes that follow the block.
    block.SetWord(1, static_cast<std::int32_t>(link.package.size()));
    std::int32_t reply = 0;
    {
      std::lock_guard lock(link.lock[k]);
      ExchangeOn(command, k, block, link.package, &reply, 4);
    }
    HeadLog("ZavHC #%d updating data sent to phisycal stravolin (%d)", n, reply);
    command->Close();
    platform::SleepMs(link.package_retry_ms.load());
  }

  // Published only now, so that commands from other threads do not get this connection while the
  // update is under way.
  StoreSlot(link.command[k], command);
  if (SocketPtr log = ZavHC_Connect(n, 1, kLogPort, link.log_connect_s.load())) {
    // Stored before the thread starts, because the thread fetches its socket from the slot.
    // Without a log connection the controller is still used.
    StoreSlot(link.log[k], log);
    StartLinkThread("ZavHC log", [k] { ZavHC_LogThread(k); });
  }

  HeadControllerCommandBlock clock(33);
  StoreSystemTime(clock);
  {
    std::lock_guard lock(link.lock[k]);
    // The reply is not needed, but it must be read so that the next command does not receive it.
    std::int32_t ignored = 0;
    ExchangeOn(command, k, clock, {}, &ignored, 4);
  }

  bool started[kHeadChannels] = {};
  for (const Coded& p : positions) {
    const int c = p.channel;
    if (started[c]) continue;  // one connection and one reader per channel
    started[c] = true;
    if (SocketPtr data =
            ZavHC_Connect(n, DataInterface(c), kFirstDataPort + c, link.data_connect_s.load())) {
      data->SetSendTimeout(link.data_send_timeout_ms.load());
      // The slot is filled before the acknowledgement thread for this channel is started.
      StoreSlot(link.data[k][c], data);
    } else {
      HeadLog("Dataport connect failed(%d,%d)", n, c + 1);
    }
    // Started whether or not the data connection succeeded. Controller and channel are packed into
    // one number: controller 2, channel 5 gives 131077.
    StartLinkThread("ZavHC ack", [k, c] { ZavHC_AcknowledgeThread(k * 65536 + c); });
  }
  return 0;
}

int ZavHC_LogThread(int k) {
  SocketPtr socket;
  {
    // The thread works on its own reference, so emptying the slot does not free the socket under
    // it.
    std::lock_guard lock(Link().sockets_mu);
    socket = Link().log[k];
  }
  std::uint8_t record[kLogRecordSize];
  // Any short read ends the thread, and there is no reconnect here: records come back to back, so
  // a partial one would leave the stream out of step.
  while (socket && ZavHC_Read(*socket, record, sizeof record, k) == static_cast<int>(sizeof record))
    ZavHC_HandleLogRecord(k, record);
  HeadLog("ZavHC_LogThread(%d)=%d", k, errno);
  return 0;
}

void ZavHC_HandleLogRecord(int k, std::span<const std::uint8_t> record) {
  if (k < 0 || k >= kHeadControllers || record.size() < kLogRecordSize) return;
  ZavHcLink& link = Link();
  // A non-zero first word marks a text record with its text from byte 8. Otherwise the type is at
  // byte 12 and the eight channel values start at byte 16, channel 3 at byte 28.
  if (platform::LoadLe32(record.data()) != 0) {
    char text[kLogRecordSize - 8];
    std::copy_n(record.data() + 8, sizeof text, reinterpret_cast<std::uint8_t*>(text));
    text[sizeof text - 1] = '\0';  // a controller's text need not end in the field
    LogPrint(GetLog(), link.log_category[k].load(), "%s", text);
    return;
  }
  const std::int32_t type = static_cast<std::int32_t>(platform::LoadLe32(record.data() + 12));
  std::int32_t values[kHeadChannels];
  for (int c = 0; c < kHeadChannels; ++c)
    values[c] = static_cast<std::int32_t>(platform::LoadLe32(record.data() + 16 + 4 * c));
  auto failure_test = [&](std::atomic<std::int32_t>* words, int sub1) {
    // Only a ready head can fail. Setting the failed state below makes later reports return here,
    // so a lasting fault does not raise the error with every record.
    if (HeadState() != kHeadReady) return;
    // Only as many channels as there are colours are tested, at most eight.
    const int tested = std::clamp(link.number_of_colors.load(), 0, kHeadChannels);
    for (int c = 0; c < tested; ++c) {
      if (words[c].load() != 0) {
        SetHeadState(kHeadFailed);
        HEAD_SetStatusText("<Head failure!>", false, 0);
        // The position is coded as in the layout, with both digits from 1: controller 2, channel 4
        // is reported as 35.
        GetErrorRegistry().RaiseError(226, sub1, (k + 1) * 10 + c + 1, 0, nullptr);
        return;
      }
    }
  };
  switch (type) {
    case 1:
      for (int c = 0; c < kHeadChannels; ++c) link.status_words[k][c].store(values[c]);
      failure_test(link.status_words[k], 1);
      break;
    case 2:
      // Flags accumulate, unlike the status words of type 1, which are replaced: reports of 1 and
      // then 4 leave 5, and a later 0 clears nothing.
      for (int c = 0; c < kHeadChannels; ++c) link.error_flags[k][c].fetch_or(values[c]);
      failure_test(link.error_flags[k], 2);
      break;
    case 3:
      for (int c = 0; c < kHeadChannels; ++c) link.report3[k][c].store(values[c]);
      break;
    case 4:
      for (int c = 0; c < kHeadChannels; ++c) {
        link.temperature[k][c].store(values[c]);
        Heads().temperature[k][c].store(values[c]);
      }
      break;
    case 5:
      for (int c = 0; c < kHeadChannels; ++c) {
        link.report5[k][c].store(values[c]);
        // One byte per channel follows the eight words: 16 + 8 x 4 = 48.
        link.report5_bytes[k][c].store(record[48 + c]);
      }
      break;
    default:
      break;
  }
}

void ZavHC_Disconnect() {
  ZavHcLink& link = Link();
  // Set first, so that log records still arriving no longer raise a head failure.
  SetHeadState(Host().Settings().boards_power ? kHeadNotInitialised : kHeadSwitchedOff);
  for (int k = 0; k < kHeadControllers; ++k) CloseSocket(TakeSlot(link.log[k]));
  {
    // Waits for running exchanges to finish, so that no command socket is closed between a block
    // and its reply.
    std::scoped_lock all(link.lock[0], link.lock[1], link.lock[2], link.lock[3], link.lock[4],
                         link.lock[5], link.lock[6], link.lock[7]);
    for (int k = 0; k < kHeadControllers; ++k) {
      for (int c = 0; c < kHeadChannels; ++c) {
        link.channel_state[k][c].store(0);
        CloseSocket(TakeSlot(link.data[k][c]));
      }
      CloseSocket(TakeSlot(link.command[k]));
    }
  }
  // Runs after the locks are released, so a thread that needs one of them can still finish.
  WaitLinkThreads(10'000);
}

// Unlocks first up to but not including end, cut to the valid range: -1 and 10 give 0 to 7. The
// calling thread must hold each of these locks.
void ZavHC_ReleaseLocks(int first, int end) {
  for (int k = std::max(first, 0); k < std::min(end, kHeadControllers); ++k)
    Link().lock[k].unlock();
}
