/*
 * Plays one head controller over TCP: a command port, a log port and a data port for each channel,
 * every one with its own accept thread and one serving thread for the current connection. Command
 * blocks are recorded, change the state under mu_ and are answered. The data threads take swathes,
 * count their drops and acknowledge them by single bytes, and reports go out on the log
 * connection. The setters and observers at the end work on the same state, so a test can steer and
 * check the exchange. Sending happens after mu_ is released, under a mutex for that port where
 * several threads may write.
 */
#include "head_controller_sim/head_controller_sim.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
// g++ 12 takes the intrinsics' deliberately undefined vectors for uninitialised reads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "platform/byte_order.h"
#include "rip_client/sha256.h"

namespace hc_sim {
namespace {

// 64 MiB, the bound both for the payload of a command block and for a swathe sent inline, so that
// a bad length cannot ask for more memory than that.
constexpr std::size_t kMaxPayload = 64u << 20;
// Indexes into ports_ and send_mu_: 0 commands, 1 log, 2 + c the data port of channel c.
constexpr int kCommandPort = 0;
constexpr int kLogPort = 1;
constexpr int kFirstDataPort = 2;

bool ReadAll(platform::Socket& s, void* buffer, std::size_t size) {
  auto* p = static_cast<std::byte*>(buffer);
  while (size > 0) {
    // One receive may bring only part of the bytes, so the loop goes on until all are there. A
    // closed connection and an error both end it with false, and the buffer may then be partly
    // filled.
    const platform::IoResult r = s.Receive({p, size});
    if (r.bytes <= 0) return false;
    p += r.bytes;
    size -= static_cast<std::size_t>(r.bytes);
  }
  return true;
}

bool WriteAll(platform::Socket& s, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::byte*>(data);
  while (size > 0) {
    // A send may also take only part of the data; the rest goes in the next round.
    const platform::IoResult r = s.Send({p, size});
    if (r.bytes <= 0) return false;
    p += r.bytes;
    size -= static_cast<std::size_t>(r.bytes);
  }
  return true;
}

std::string Sha(std::span<const std::uint8_t> bytes) {
  rip::Sha256 h;
  h.Update(bytes);
  return h.HexFinal();
}

// A swathe is taken into memory whose pages are already in place: faulting them in one by one
// costs far more than the copy on some hosts, and a controller's swathe memory is there before
// the swathe arrives. The contents are not kept when it grows.
class SwatheBuffer {
 public:
  // The object owns its mapping, and a copy would unmap the same pages a second time, so copying
  // is ruled out.
  SwatheBuffer() = default;
  SwatheBuffer(const SwatheBuffer&) = delete;
  SwatheBuffer& operator=(const SwatheBuffer&) = delete;
  ~SwatheBuffer() { Unmap(); }

  // Room for size bytes; false when it cannot be mapped.
  bool Resize(std::size_t size) {
    // Only growth maps anew: after Resize(1000), Resize(400) keeps the 1000 bytes and their
    // contents and just shortens the view. Resize(0) on a new buffer maps nothing and succeeds.
    if (size > capacity_) {
      // The old mapping goes first, so a failed mmap leaves an empty buffer and no pointer to
      // pages already released.
      Unmap();
      void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
      if (p == MAP_FAILED) return false;
      data_ = static_cast<std::uint8_t*>(p);
      capacity_ = size;
    }
    size_ = size;
    return true;
  }
  std::uint8_t* Data() { return data_; }
  std::span<const std::uint8_t> Bytes() const { return {data_, size_}; }

 private:
  void Unmap() {
    // Unmaps by capacity_, not size_: the size may have shrunk since the mapping was made, and the
    // pages beyond it would stay behind.
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = nullptr;
    capacity_ = size_ = 0;
  }

  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// Takes the whole of a mapping opened by name through its descriptor: the kernel copies from
// the pages it already holds, where a view of our own would fault every page in afresh (on some
// hosts each fault costs more than copying the page). An unknown name leaves the buffer empty;
// false only when the buffer cannot grow.
bool ReadMapping(const std::string& name, SwatheBuffer& buffer) {
  const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
  // Resize(0) cannot fail, so an unknown name counts as a swathe of no bytes.
  if (fd < 0) return buffer.Resize(0);
  struct stat st {};
  const std::size_t size =
      ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  bool ok = buffer.Resize(size);
  std::size_t got = 0;
  while (ok && got < size) {
    // Reads at an explicit offset, since one call may return less than asked for.
    const ssize_t n = ::pread(fd, buffer.Data() + got, size - got, static_cast<off_t>(got));
    if (n <= 0) break;  // cut short meanwhile: what was there
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // got is never above the size already mapped, so this only shortens the view and keeps what was
  // read.
  return ok && buffer.Resize(got);
}

// The low bit of each of the 32 two-bit pixels in a word.
constexpr std::uint64_t kLowBits = 0x5555555555555555ull;

template <typename Popcount>
void CountLevels(std::span<const std::uint8_t> data, std::int64_t sums[4], Popcount popcount) {
  // Splits each word into the low and the high bits of its pixels and counts the three non-zero
  // combinations. Byte E4h holds the levels 0, 1, 2, 3 from its low end: lo = 44h and hi = 50h, so
  // lo & ~hi = 04h, hi & ~lo = 10h and lo & hi = 40h, one pixel of each level. Only totals matter,
  // so the byte order of the word does not. sums[3] is left alone.
  std::size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data.data() + i, 8);
    const std::uint64_t lo = w & kLowBits, hi = (w >> 1) & kLowBits;
    sums[0] += popcount(lo & ~hi);
    sums[1] += popcount(hi & ~lo);
    sums[2] += popcount(lo & hi);
  }
  // The last bytes, at most seven, are taken pixel by pixel; level 0 is no drop.
  for (; i < data.size(); ++i)
    for (int shift = 0; shift < 8; shift += 2)
      if (const int level = (data[i] >> shift) & 3; level != 0) ++sums[level - 1];
}

#if defined(__x86_64__)
// Without the instruction the count is a library call per word, slower than taking the swathe.
__attribute__((target("popcnt"))) void CountLevelsPopcnt(std::span<const std::uint8_t> data,
                                                         std::int64_t sums[4]) {
  CountLevels(data, sums, [](std::uint64_t v) { return __builtin_popcountll(v); });
}

// Eight words at a time where the processor counts bits in vectors: the count of a whole swathe
// runs beside the next swathe's computation on the same machine.
__attribute__((target("avx512f,avx512vpopcntdq"))) void CountLevelsVector(
    std::span<const std::uint8_t> data, std::int64_t sums[4]) {
  const __m512i low = _mm512_set1_epi64(static_cast<long long>(kLowBits));
  // Each vector keeps eight separate 64-bit counts for one level, added together only after the
  // loop.
  __m512i one = _mm512_setzero_si512(), two = one, three = one;
  std::size_t i = 0;
  for (; i + 64 <= data.size(); i += 64) {
    const __m512i w = _mm512_loadu_si512(data.data() + i);
    const __m512i lo = _mm512_and_si512(w, low);
    const __m512i hi = _mm512_and_si512(_mm512_srli_epi64(w, 1), low);
    // The intrinsic inverts its first operand: andnot(hi, lo) is lo & ~hi, level 1. Swapping the
    // operands would exchange levels 1 and 2.
    one = _mm512_add_epi64(one, _mm512_popcnt_epi64(_mm512_andnot_si512(hi, lo)));
    two = _mm512_add_epi64(two, _mm512_popcnt_epi64(_mm512_andnot_si512(lo, hi)));
    three = _mm512_add_epi64(three, _mm512_popcnt_epi64(_mm512_and_si512(lo, hi)));
  }
  sums[0] += _mm512_reduce_add_epi64(one);
  sums[1] += _mm512_reduce_add_epi64(two);
  sums[2] += _mm512_reduce_add_epi64(three);
  // The rest, up to 63 bytes, goes through the scalar count, which adds to the same sums.
  CountLevelsPopcnt(data.subspan(i), sums);
}
#endif

// Drops per level: 2-bit pixels of levels 1 to 3 with that format, else non-zero bytes.
void CountDrops(std::span<const std::uint8_t> data, std::int32_t format, std::int64_t sums[4]) {
  // With another format each non-zero byte counts once, under the first level.
  if (format != 2) {
    for (std::uint8_t b : data)
      if (b != 0) ++sums[0];
    return;
  }
#if defined(__x86_64__)
  // Decided at run time: the functions above contain instructions that a processor without them
  // would stop on, so they may only be called after this check.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq")) {
    CountLevelsVector(data, sums);
    return;
  }
  if (__builtin_cpu_supports("popcnt")) {
    CountLevelsPopcnt(data, sums);
    return;
  }
#endif
  CountLevels(data, sums, [](std::uint64_t v) { return std::popcount(v); });
}

}  // namespace

std::int32_t BlockRecord::Code() const { return Word(0); }
// Word n is the little-endian 32-bit value at byte 4 * n, and word 0 is the command code. n is not
// checked, so it must lie within the block.
std::int32_t BlockRecord::Word(int n) const {
  return static_cast<std::int32_t>(platform::LoadLe32(bytes.data() + 4 * n));
}

int PortBaseFromEnvironment() {
  const char* text = std::getenv("PLX_HC_PORT_BASE");
  if (text == nullptr || *text == '\0') return 50000;
  const int base = std::atoi(text);
  // The upper bound leaves 8000 ports above the base for the controllers' offsets. Text that is no
  // number gives 0 and so the default.
  return base > 0 && base < 65536 - 8000 ? base : 50000;
}

// Arguments it does not know are passed over, so a full controller command line can be given. Of
// repeated ones the last counts, except that the switch and memory options are collected,
// separated by spaces.
SimOptions OptionsFromCommandLine(int argc, const char* const* argv, int port_base) {
  SimOptions o;
  std::string line;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("-vk", 0) == 0) o.controller = std::atoi(a.c_str() + 3);
    if (a == "-150dpi") o.nozzles = 664;
    if (a == "-300dpi") o.nozzles = 1328;
    if (a == "-small-switch" || a == "-large-switch" || a.rfind("-mem=", 0) == 0) {
      if (!o.switch_option.empty()) o.switch_option += ' ';
      o.switch_option += a;
    }
  }
  // Controllers lie 1000 ports apart. "-vk3" with base 50000 gives move = 2000: commands on 52000,
  // log on 52100, data from 52001 up.
  const int move = (o.controller - 1) * 1000 + (port_base - 50000);
  o.command_port = static_cast<std::uint16_t>(50000 + move);
  o.log_port = static_cast<std::uint16_t>(50100 + move);
  for (int c = 0; c < kChannels; ++c)
    o.data_ports[c] = static_cast<std::uint16_t>(50001 + c + move);
  return o;
}

HeadControllerSim::HeadControllerSim(SimOptions options)
    : options_(std::move(options)), version_(options_.version) {
  for (int c = 0; c < kChannels; ++c) {
    // Serial numbers differ between controllers and channels: controller 2, channel 3 has 10001 +
    // 200 + 3 = 10204.
    serial_[c] = 10001 + options_.controller * 100 + c;
    serial_text_[c] = "SN" + std::to_string(serial_[c]);
    temperature_[c] = 2000;
  }
  // The first port that cannot be opened ends the set-up and leaves listening_ false.
  listening_ = ListenOn(ports_[kCommandPort], options_.command_port, command_port_) &&
               ListenOn(ports_[kLogPort], options_.log_port, log_port_);
  for (int c = 0; c < kChannels && listening_; ++c)
    listening_ = ListenOn(ports_[kFirstDataPort + c], options_.data_ports[c], data_ports_[c]);
  if (!listening_) return;
  // The accept threads start only once all ports are bound, so a partly opened controller serves
  // nobody.
  for (int i = 0; i < kChannels + 2; ++i) {
    ports_[i].accept = platform::Thread("hc sim accept", platform::ThreadPriority::Normal,
                                        [this, i] { AcceptLoop(i); });
  }
}

HeadControllerSim::~HeadControllerSim() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ and announced: a data thread in its print delay wakes up, and an accept loop
    // that has just taken a connection drops it instead of installing it.
    stopping_ = true;
    changed_.notify_all();
  }
  for (int i = 0; i < kChannels + 2; ++i) StopPort(i);
}

void HeadControllerSim::StopPort(int which) {
  Port& p = ports_[which];
  // The order matters. Closing the listener has to end a blocked Accept, and once the accept
  // thread is joined nobody can install another connection; only then is the current one taken out
  // and ended.
  p.listener.Close();
  if (p.accept.Joinable()) p.accept.Join();
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but joined outside it, because the serving thread needs mu_ to
    // finish. The local pointer keeps the socket alive until that thread is done.
    conn = std::move(p.conn);
  }
  if (conn) {
    conn->socket.Shutdown();
    if (conn->thread.Joinable()) conn->thread.Join();
  }
}

bool HeadControllerSim::ListenOn(Port& port, std::uint16_t wanted, std::uint16_t& bound) {
  platform::Socket& l = port.listener;
  if (l.Open(platform::SocketKind::Tcp) != 0) return false;
  l.SetReuseAddress(true);
  if (l.Bind({options_.ip, wanted}) != 0 || l.Listen(8) != 0) return false;
  const auto local = l.LocalAddress();
  // Asked back from the socket because a wanted port of 0 lets the system choose one.
  bound = local ? local->port : 0;
  return bound != 0;
}

void HeadControllerSim::AcceptLoop(int which) {
  for (;;) {
    auto conn = std::make_shared<Conn>();
    if (ports_[which].listener.Accept(conn->socket, nullptr) != 0) return;
    // Acknowledgements are single bytes and must go out at once, not wait to be gathered with
    // later data.
    conn->socket.SetNoDelay(true);
    std::shared_ptr<Conn> old;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      old = std::move(ports_[which].conn);
      // Installed before its thread starts, so that the serving function finds its own connection
      // through ConnOf.
      ports_[which].conn = conn;
      if (which == kCommandPort) ++command_connections_;
      changed_.notify_all();
    }
    if (old) {  // a new connection replaces the one before
      old->socket.Shutdown();
      // Joined before the new connection is served, so two threads never serve one port. On a data
      // port this can last as long as the old thread's print delay.
      if (old->thread.Joinable()) old->thread.Join();
    }
    platform::Socket& s = conn->socket;
    if (which == kCommandPort) {
      // The thread holds a plain reference to the socket; whoever drops the connection must join
      // the thread first. conn->thread is touched only by this loop, and by StopPort after this
      // loop has ended.
      conn->thread = platform::Thread("hc sim cmd", platform::ThreadPriority::Normal,
                                      [this, &s] { ServeCommands(s); });
    } else if (which == kLogPort) {
      conn->thread = platform::Thread("hc sim log", platform::ThreadPriority::Normal,
                                      [this, &s] { ServeLog(s); });
    } else {
      const int channel = which - kFirstDataPort;
      conn->thread = platform::Thread("hc sim data", platform::ThreadPriority::Normal,
                                      [this, channel, &s] { ServeData(channel, s); });
    }
  }
}

// Returns a shared pointer, so the socket stays valid for the caller even if the connection is
// replaced meanwhile.
std::shared_ptr<HeadControllerSim::Conn> HeadControllerSim::ConnOf(int which) const {
  std::lock_guard lock(mu_);
  return ports_[which].conn;
}

void HeadControllerSim::ServeCommands(platform::Socket& s) {
  for (;;) {
    BlockRecord block;
    if (!ReadAll(s, block.bytes.data(), kBlockSize)) return;
    const std::int32_t code = block.Code();
    // Only codes 18 and 25 carry bytes after the block; their length stands in word 2 and word 1.
    // Leaving them unread would make the next block start in the middle of the payload.
    std::int64_t payload = 0;
    if (code == 18) payload = block.Word(2);
    if (code == 25) payload = block.Word(1);
    // The sign is tested first, as the cast would turn a negative length into a huge one.
    if (payload < 0 || static_cast<std::size_t>(payload) > kMaxPayload) {
      s.Shutdown();  // a length no controller would accept
      return;
    }
    if (payload > 0) {
      block.payload.resize(static_cast<std::size_t>(payload));
      if (!ReadAll(s, block.payload.data(), block.payload.size())) return;
      block.payload_sha256 = Sha(block.payload);
    }
    bool silent = false;
    {
      std::lock_guard lock(mu_);
      // Recorded before any answer, so a test that has seen the reply finds the block in Blocks.
      // Codes set to silence or to closing are recorded too.
      blocks_.push_back(block);
      silent = silent_.count(code) != 0;
      if (close_on_.count(code) != 0) {
        changed_.notify_all();
        s.Shutdown();
        return;
      }
      changed_.notify_all();
    }
    if (silent) continue;
    if (!Answer(s, block)) return;
  }
}

bool HeadControllerSim::Answer(platform::Socket& s, const BlockRecord& block) {
  const std::int32_t code = block.Code();
  // The mask keeps the index within the eight channels; codes whose word 1 means something else do
  // not use it.
  const int channel = block.Word(1) & 7;
  std::vector<std::uint8_t> reply(4, 0);
  // The plain answer is a four-byte 1; the cases below change the word or the whole reply.
  std::int32_t word = 1;
  bool temperatures = false;
  bool reports = false;
  {
    std::lock_guard lock(mu_);
    switch (code) {
      case 0:
        word = version_;
        break;
      case 1:
        word = boot_status_;
        break;
      case 3:
        word = head_status_[channel];
        break;
      case 4:
        // The mask in word 2 counts only when word 1 is -1; anything else clears it.
        enable_mask_ = block.Word(1) == -1 ? block.Word(2) : 0;
        break;
      case 5:
        job_swathes_ = block.Word(1);
        // ServeData computes the length of an inline swathe from this width and format, so this
        // command has to come before the first such swathe.
        data_width_ = block.Word(2);
        data_format_ = block.Word(3);
        break;
      case 11:
        word = temperature_[channel];
        break;
      case 12:
        temperature_[channel] = cold_ ? 2000 : block.Word(2);
        temperatures = true;
        break;
      case 13:
        word = swathe_memory_;
        break;
      case 19:
        channel_mask_ = block.Word(1);
        break;
      case 21:
        word = static_cast<std::int32_t>(options_.board_version);
        break;
      case 25:
        // Takes effect once the package has arrived whole, so the next version query (code 0)
        // reports the new one.
        if (version_after_package_ != 0) version_ = version_after_package_;
        break;
      case 26: {
        // Five little-endian floats and no leading word; the store below skips this code for that
        // reason.
        reply.resize(20);
        const float values[5] = {26.5f, 0.25f, -0.25f, 0.5f, -0.5f};
        for (int i = 0; i < 5; ++i) {
          std::uint32_t bits;
          std::memcpy(&bits, &values[i], 4);
          platform::StoreLe32(reply.data() + 4 * i, bits);
        }
        break;
      }
      case 29:
        word = 0;
        break;
      case 31:
        // DropCounters takes no lock itself and relies on mu_ being held here.
        reply = DropCounters();
        break;
      case 32:
        reply.clear();
        break;
      case 40:
        word = update_progress_;
        break;
      case 41:
        report_interval_ = block.Word(1);
        reports = report_interval_ > 0;
        break;
      case 47:
        heads_power_ = block.Word(1);
        break;
      case 45: {
        // The serial number in bytes 0 to 3, then up to 10 characters of text, zero-filled.
        reply.resize(14, 0);
        word = serial_[channel];
        std::memcpy(reply.data() + 4, serial_text_[channel].data(),
                    std::min<std::size_t>(10, serial_text_[channel].size()));
        break;
      }
      case 46:
        word = block.Word(6) == 1 ? 0x00010001 : 1;
        break;
      default:
        // Unlisted codes from 0 to 48 keep the answer 1, those outside get 0.
        if (code < 0 || code > 48) word = 0;
        break;
    }
    // Looked up last, so a fixed reply replaces the word while the command's effect on the state
    // remains. Codes 26, 31 and 32 send no such word and are not affected.
    if (auto it = fixed_replies_.find(code); it != fixed_replies_.end()) word = it->second;
  }
  // No reply on this connection: instead one waiting swathe per channel is printed, which shows as
  // byte 2 on the data ports. Done after mu_ is released, since PrintPending locks it.
  if (code == 32) {
    for (int c = 0; c < kChannels; ++c) PrintPending(c);
    return true;
  }
  if (code != 26 && code != 31) platform::StoreLe32(reply.data(), static_cast<std::uint32_t>(word));
  if (!WriteAll(s, reply.data(), reply.size())) return false;
  // The log records follow the reply, and outside the lock, because these functions take mu_
  // themselves.
  if (temperatures) SendTemperatures();
  if (reports) SendReports();
  // A status request is answered in the log, as the controllers write their state there.
  if (code == 29)
    SendLogText("Stravolin #" + std::to_string(options_.controller) + " status: heads power " +
                std::to_string(HeadsPower()));
  return true;
}

void HeadControllerSim::SetReport(int channel, const ChannelReport& report) {
  std::lock_guard lock(mu_);
  reports_[static_cast<std::size_t>(channel & 7)] = report;
}

void HeadControllerSim::SendReports() {
  std::array<ChannelReport, kChannels> r;
  std::array<std::int32_t, kChannels> status, errors, encoder, counts;
  std::array<std::uint8_t, kChannels> speeds;
  {
    std::lock_guard lock(mu_);
    // One copy under the lock, so the records built from it belong to the same state; the
    // temperatures are read separately in SendTemperatures.
    r = reports_;
  }
  for (int c = 0; c < kChannels; ++c) {
    status[c] = r[c].status_word;
    errors[c] = r[c].error_flags;
    encoder[c] = r[c].encoder;
    counts[c] = r[c].errors;
    speeds[c] = static_cast<std::uint8_t>(r[c].speed);
  }
  SendLogData(1, status);
  SendLogData(2, errors);
  SendLogData(3, encoder);
  SendTemperatures();
  SendLogData(5, counts, speeds);
}

std::int32_t HeadControllerSim::ReportInterval() const {
  std::lock_guard lock(mu_);
  return report_interval_;
}

std::int32_t HeadControllerSim::HeadsPower() const {
  std::lock_guard lock(mu_);
  return heads_power_;
}

std::vector<std::uint8_t> HeadControllerSim::DropCounters() const {
  // 48 bytes a channel: 8 zero bytes, four 64-bit counters, 8 zero bytes. Channel 2 starts at 96,
  // so its first counter lies at 104 and its third at 120. Call with mu_ held.
  std::vector<std::uint8_t> out(384, 0);
  for (int c = 0; c < kChannels; ++c)
    for (int i = 0; i < 4; ++i)
      platform::StoreLe64(out.data() + 48 * c + 8 + 8 * i,
                          static_cast<std::uint64_t>(drops_[c][i]));
  return out;
}

void HeadControllerSim::ServeData(int channel, platform::Socket& s) {
  SwatheBuffer buffer;  // kept for the next swathe
  for (;;) {
    std::uint8_t head[4];
    if (!ReadAll(s, head, 4)) return;
    SwatheRecord rec;
    rec.channel = channel;
    rec.announcement = platform::LoadLe32(head);
    std::size_t expected;
    std::string prefix;
    std::int32_t format;
    {
      std::lock_guard lock(mu_);
      // Format and length are fixed here for the whole swathe; a job command arriving during the
      // transfer affects only later ones.
      format = data_format_;
      // Bits to bytes: 1328 nozzles, width 100 and format 2 give 1328 * 100 * 2 / 8 = 33200 bytes.
      // Before a job is set this can be 0, which the inline path refuses.
      expected = static_cast<std::size_t>(options_.nozzles) *
                 static_cast<std::size_t>(std::max(0, data_width_)) *
                 static_cast<std::size_t>(std::max(0, data_format_)) / 8;
      prefix = options_.shm_prefix;
    }
    // Six bytes are enough to tell a mapping's name from inline data; in the inline case they are
    // already the first bytes of the swathe.
    std::uint8_t start[6];
    if (!ReadAll(s, start, 6)) return;
    std::span<const std::uint8_t> data;
    if (std::memcmp(start, "PLXSW:", 6) == 0) {
      char name[32] = {};
      std::memcpy(name, start, 6);
      if (!ReadAll(s, name + 6, 26)) return;
      // The name field is 32 bytes in all; ending it here bounds the name to 31 characters
      // whatever was sent.
      name[31] = '\0';
      rec.by_name = true;
      rec.name = name;
      // The whole mapping (with the reversed layout its rows carry margins beyond the data),
      // copied before it is acknowledged as taken: the sender may reuse it at once.
      if (!ReadMapping("/" + prefix + rec.name, buffer)) return;
      SendAck(channel, 4);
      data = buffer.Bytes();
    } else {
      if (expected < 6 || expected > kMaxPayload) return;  // no job format: out of step
      if (!buffer.Resize(expected)) return;
      std::memcpy(buffer.Data(), start, 6);
      if (!ReadAll(s, buffer.Data() + 6, expected - 6)) return;
      data = buffer.Bytes();
    }
    rec.size = data.size();
    if (options_.hash_swathes) rec.sha256 = Sha(data);
    // Counted before the lock: the other channels' threads go on meanwhile.
    std::int64_t sums[4] = {};
    CountDrops(data, format, sums);
    int delay_ms;
    {
      std::lock_guard lock(mu_);
      // Counters, record and the waiting count change together, so an observer never sees a swathe
      // without its drops.
      for (int l = 0; l < 4; ++l) drops_[channel][l] += sums[l];
      swathes_.push_back(rec);
      ++unprinted_[channel];
      delay_ms = print_delay_ms_;
      changed_.notify_all();
    }
    // Byte 1 follows the recording: a sender that has received it can rely on the swathe being in
    // Swathes. Byte 2 comes later, from PrintPending.
    SendAck(channel, 1);
    if (delay_ms > 0) {
      std::unique_lock lock(mu_);
      // mu_ is free during the wait. Other changes notify the same condition, so the predicate
      // lets only the time or the shutdown end it.
      changed_.wait_for(lock, std::chrono::milliseconds(delay_ms),
                        [&] { return stopping_.load(); });
    }
    // With a negative delay the swathe stays waiting until command 32 prints it.
    if (delay_ms >= 0) PrintPending(channel);
  }
}

void HeadControllerSim::PrintPending(int channel) {
  {
    std::lock_guard lock(mu_);
    // Command 32 may have printed the swathe during the delay; the count then is 0 and no second
    // byte 2 is sent.
    if (unprinted_[channel] == 0) return;
    --unprinted_[channel];
  }
  SendAck(channel, 2);
}

void HeadControllerSim::SendAck(int channel, std::uint8_t byte) {
  {
    std::lock_guard lock(mu_);
    // Only the byte is held back; the swathe has been recorded or counted as printed all the same.
    if (withheld_.count(byte) != 0) return;
  }
  auto conn = ConnOf(kFirstDataPort + channel);
  if (!conn) return;
  // The data thread, the command thread and a test may all send on this connection.
  std::lock_guard lock(send_mu_[kFirstDataPort + channel]);
  WriteAll(conn->socket, &byte, 1);
}

void HeadControllerSim::ServeLog(platform::Socket& s) {
  SendLogText("Stravolin #" + std::to_string(options_.controller) + " ready");
  std::uint8_t sink[64];
  // Whatever the client sends is thrown away; reading serves to notice that the connection has
  // ended.
  while (s.Receive({reinterpret_cast<std::byte*>(sink), sizeof sink}).bytes > 0) {
  }
}

void HeadControllerSim::SendLogRecord(const std::array<std::uint8_t, kLogRecordSize>& record) {
  auto conn = ConnOf(kLogPort);
  // Without a log connection the record is dropped, not kept for later.
  if (!conn) return;
  // Records come from several threads; the lock keeps each one whole on the stream.
  std::lock_guard lock(send_mu_[kLogPort]);
  WriteAll(conn->socket, record.data(), record.size());
}

void HeadControllerSim::SendLogText(const std::string& text, std::int32_t flag) {
  std::array<std::uint8_t, kLogRecordSize> r{};
  platform::StoreLe32(r.data(), static_cast<std::uint32_t>(flag));
  // The flag fills the first word and the text starts at byte 8, cut after 119 characters.
  std::memcpy(r.data() + 8, text.data(), std::min<std::size_t>(119, text.size()));
  SendLogRecord(r);
}

void HeadControllerSim::SendLogData(std::int32_t type, const std::array<std::int32_t, 8>& values,
                                    const std::array<std::uint8_t, 8>& bytes) {
  std::array<std::uint8_t, kLogRecordSize> r{};
  // A data record leaves the first word 0 and has its type at byte 12, the eight values from 16 to
  // 47 and one byte a channel from 48 to 55.
  platform::StoreLe32(r.data() + 12, static_cast<std::uint32_t>(type));
  for (int i = 0; i < 8; ++i)
    platform::StoreLe32(r.data() + 16 + 4 * i, static_cast<std::uint32_t>(values[i]));
  std::memcpy(r.data() + 48, bytes.data(), 8);
  SendLogRecord(r);
}

void HeadControllerSim::SendTemperatures() {
  std::array<std::int32_t, 8> t;
  {
    std::lock_guard lock(mu_);
    t = temperature_;
  }
  SendLogData(4, t);
}

void HeadControllerSim::MapInto(platform::AddressMap& map, int n) const {
  const std::string me = platform::FormatIpv4(options_.ip);
  // Both ways of addressing controller n lead to the ports really bound: loopback with ports 1000
  // apart, and the physical addresses with n in the second part. For n = 2, channel 3 is loopback
  // port 51004, or port 50004 on the second physical host, which has the odd channels.
  const int move = (n - 1) * 1000;
  const std::string physical = "1." + std::to_string(n) + ".";
  auto add = [&](const std::string& host, int port, std::uint16_t real) {
    map.Add({host, static_cast<std::uint16_t>(port)}, {me, real});
  };
  add("127.0.0.1", 50000 + move, command_port_);
  add("127.0.0.1", 50100 + move, log_port_);
  add(physical + "1.1", 50000, command_port_);
  add(physical + "1.1", 50100, log_port_);
  for (int c = 0; c < kChannels; ++c) {
    add("127.0.0.1", 50001 + c + move, data_ports_[c]);
    add(physical + std::to_string((c & 1) + 1) + ".1", 50001 + c, data_ports_[c]);
  }
}

void HeadControllerSim::SetVersion(std::int32_t v) {
  std::lock_guard lock(mu_);
  version_ = v;
}
void HeadControllerSim::SetVersionAfterPackage(std::int32_t v) {
  std::lock_guard lock(mu_);
  // Waits for the next package (code 25); 0 leaves the version as it is.
  version_after_package_ = v;
}
void HeadControllerSim::SetBootStatus(std::int32_t status) {
  std::lock_guard lock(mu_);
  boot_status_ = status;
}
void HeadControllerSim::SetUpdateProgress(std::int32_t reply) {
  std::lock_guard lock(mu_);
  update_progress_ = reply;
}
void HeadControllerSim::SetHeadStatus(int channel, std::int32_t status) {
  std::lock_guard lock(mu_);
  head_status_[channel & 7] = status;
}
void HeadControllerSim::SetSerial(int channel, std::int32_t serial, const std::string& text) {
  std::lock_guard lock(mu_);
  serial_[channel & 7] = serial;
  serial_text_[channel & 7] = text;
}
void HeadControllerSim::SetSwatheMemory(std::int32_t swathes) {
  std::lock_guard lock(mu_);
  swathe_memory_ = swathes;
}
void HeadControllerSim::SetReply(std::int32_t code, std::int32_t reply) {
  std::lock_guard lock(mu_);
  fixed_replies_[code] = reply;
}
void HeadControllerSim::SetDropCounters(int channel, const std::array<std::int64_t, 4>& counters) {
  std::lock_guard lock(mu_);
  drops_[channel & 7] = counters;
}
void HeadControllerSim::SetColdHeads(bool cold) {
  std::lock_guard lock(mu_);
  // Works on later temperature commands (code 12), which then store 2000 instead of the wanted
  // value; the present temperatures stay.
  cold_ = cold;
}
void HeadControllerSim::SetPrintDelayMs(int delay_ms) {
  std::lock_guard lock(mu_);
  // 0 prints at once, a positive value after that time, a negative one only on command 32. Read
  // once for each swathe as it is recorded.
  print_delay_ms_ = delay_ms;
}

void HeadControllerSim::RefuseConnects(bool refuse) {
  {
    std::lock_guard lock(mu_);
    // Repeating the present setting does nothing, so a running accept thread is never overwritten
    // by a second one.
    if (refuse_ == refuse || stopping_) return;
    refuse_ = refuse;
  }
  Port& p = ports_[kCommandPort];
  if (refuse) {
    // Also ends the current command connection. mu_ must be free here, as StopPort and the threads
    // it joins need it.
    StopPort(kCommandPort);
    // Keep the port bound but not listening: connects are refused, and no other socket of a
    // busy machine can take the port before it listens again.
    if (p.listener.Open(platform::SocketKind::Tcp) == 0) {
      p.listener.SetReuseAddress(true);
      if (p.listener.Bind({options_.ip, command_port_}) != 0) p.listener.Close();
    }
  } else {
    std::uint16_t bound = 0;
    // Normally the socket kept bound just starts to listen; if that fails, a new one is opened on
    // the same port, the one the clients already know.
    if (p.listener.Listen(8) == 0 || ListenOn(p, command_port_, bound)) {
      ports_[kCommandPort].accept = platform::Thread(
          "hc sim accept", platform::ThreadPriority::Normal, [this] { AcceptLoop(kCommandPort); });
    }
  }
}

void HeadControllerSim::SilentOn(std::int32_t code) {
  std::lock_guard lock(mu_);
  silent_.insert(code);
}
void HeadControllerSim::CloseOn(std::int32_t code) {
  std::lock_guard lock(mu_);
  close_on_.insert(code);
}
void HeadControllerSim::WithholdAck(std::uint8_t byte) {
  std::lock_guard lock(mu_);
  withheld_.insert(byte);
}
// Goes past the withheld set, so a test can hold back an acknowledgement with WithholdAck and send
// it by hand when it wants to.
void HeadControllerSim::SendAckByte(int channel, std::uint8_t byte) {
  auto conn = ConnOf(kFirstDataPort + (channel & 7));
  if (!conn) return;
  std::lock_guard lock(send_mu_[kFirstDataPort + (channel & 7)]);
  WriteAll(conn->socket, &byte, 1);
}
void HeadControllerSim::CloseData(int channel) {
  // Shuts the connection down without joining: the serving thread ends by itself when its next
  // read fails and is joined when the connection is replaced or the port stopped.
  if (auto conn = ConnOf(kFirstDataPort + (channel & 7))) conn->socket.Shutdown();
}

std::vector<BlockRecord> HeadControllerSim::Blocks() const {
  std::lock_guard lock(mu_);
  return blocks_;
}
std::vector<BlockRecord> HeadControllerSim::BlocksOf(std::int32_t code) const {
  std::lock_guard lock(mu_);
  std::vector<BlockRecord> out;
  for (const auto& b : blocks_)
    if (b.Code() == code) out.push_back(b);
  return out;
}
std::vector<std::int32_t> HeadControllerSim::Codes() const {
  std::lock_guard lock(mu_);
  std::vector<std::int32_t> out;
  for (const auto& b : blocks_) out.push_back(b.Code());
  return out;
}
std::vector<SwatheRecord> HeadControllerSim::Swathes(int channel) const {
  std::lock_guard lock(mu_);
  std::vector<SwatheRecord> out;
  for (const auto& s : swathes_)
    if (s.channel == channel) out.push_back(s);
  return out;
}
std::int32_t HeadControllerSim::Temperature(int channel) const {
  std::lock_guard lock(mu_);
  return temperature_[channel & 7];
}
std::int32_t HeadControllerSim::EnableMask() const {
  std::lock_guard lock(mu_);
  return enable_mask_;
}
std::int32_t HeadControllerSim::ChannelMask() const {
  std::lock_guard lock(mu_);
  return channel_mask_;
}
std::int32_t HeadControllerSim::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}
// True from the first accepted connection until StopPort takes it out.
bool HeadControllerSim::CommandConnected() const { return ConnOf(kCommandPort) != nullptr; }
bool HeadControllerSim::LogConnected() const { return ConnOf(kLogPort) != nullptr; }
bool HeadControllerSim::DataConnected(int channel) const {
  return ConnOf(kFirstDataPort + (channel & 7)) != nullptr;
}
int HeadControllerSim::CommandConnections() const {
  std::lock_guard lock(mu_);
  // Counts every connection accepted on the command port, replaced ones included, so a test can
  // detect a reconnect.
  return command_connections_;
}

bool HeadControllerSim::WaitFor(const std::function<bool()>& pred, int timeout_ms) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The predicate runs without mu_, because the observers it calls lock it themselves. It is tried
  // at least once, even with a timeout of 0.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::unique_lock lock(mu_);
    // Not every change notifies, and a notification may fall between the test and the wait, so the
    // predicate is tried again after 10 ms at the latest.
    changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace hc_sim
