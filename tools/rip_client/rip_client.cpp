/*
 * Builds a print job in memory as one byte stream and then plays that stream into a TCP connection
 * on loopback. BuildJob frames its messages with Command, fills the raster lines from a seeded
 * generator and feeds the same line buffer to one SHA-256 per colour, so the sums and the stream
 * come from the same bytes. SendToPrinter knows nothing of commands: it cuts by byte counts alone,
 * so a stall or a drop can fall inside a header or a raster line. HostileSequences shares the
 * framing helpers and writes raw bytes where the framing itself has to be broken.
 */
#include "rip_client/rip_client.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <thread>

#include "platform/socket.h"
#include "rip_client/sha256.h"

namespace rip {

namespace {

// SplitMix64: the seeded raster.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    // The state moves by a fixed step and only the copy z is mixed, so equal seeds give equal
    // rasters and equal sums on every run. The 64-bit wraparound is part of the method.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

// Low byte first, bits above 16 dropped: 600 (0x0258) becomes 0x58, 0x02.
Bytes Le16(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}
Bytes Le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// The length travels in three bytes, low byte first, so it can be at most 0xFFFFFF. Colour 0 with
// 18 bytes of data gives 'X', 'D', 5, 0, 0, 18, 0, 0; the data itself is appended by the caller.
Bytes DataHeader(int colour, bool blank, std::uint32_t length) {
  return Command('D', {static_cast<std::uint8_t>(colour), static_cast<std::uint8_t>(blank ? 1 : 0),
                       static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                       static_cast<std::uint8_t>(length >> 16)});
}

}  // namespace

Bytes Command(char letter, const Bytes& params) {
  // N is a single byte, so params may hold at most 255 bytes: 256 would be announced as 0 with all
  // of them still following. BuildJob cuts its texts to 255 for this reason.
  Bytes out{'X', static_cast<std::uint8_t>(letter), static_cast<std::uint8_t>(params.size())};
  if (params.empty()) out.push_back(0);
  Append(out, params);
  return out;
}

std::uint32_t LineBytes(const JobSpec& job) {
  // Rounds up to whole bytes: 256 pixels at 2 bits are 512 bits, 64 bytes; 5 pixels at 2 bits are
  // 10 bits, 2 bytes.
  const std::uint32_t bits = job.drops_per_dot < 4 ? 2 : 4;
  return (job.width * bits + 7) / 8;
}

BuiltJob BuildJob(const JobSpec& job) {
  BuiltJob built;
  built.line_bytes = LineBytes(job);
  Bytes& s = built.stream;
  Append(s, Command('J', Text(job.name.substr(0, 255))));
  Append(s, Command('U', Text(job.uuid.substr(0, 255))));
  const std::uint32_t announced = job.announced_height != 0 ? job.announced_height : job.height;
  Append(s, Command('S', Cat({Le32(job.width), Le32(announced)})));
  Append(s, Command('R', Cat({Le16(job.x_resolution), Le16(job.y_resolution)})));
  Append(s, Command('P', {job.passes, job.direction, 0, job.high_quality}));
  Append(s, Command('G', {job.drops_per_dot}));
  // One running sum per colour, because the colours take turns within each raster line.
  std::vector<Sha256> sums(static_cast<std::size_t>(job.colors));
  // All colours draw from this one generator in stream order and blank lines draw nothing, so a
  // change to the width, the colours or the blank interval also changes the data of later lines.
  Random random(job.seed);
  Bytes line(built.line_bytes);
  for (std::uint32_t y = 0; y < job.height; ++y) {
    for (int c = 0; c < job.colors; ++c) {
      const bool blank =
          job.blank_every > 0 &&
          (y + static_cast<std::uint32_t>(c)) % static_cast<std::uint32_t>(job.blank_every) == 0;
      if (blank) {
        // No data is sent for a blank line, but the buffer must be zeroed since it still goes into
        // the sum below.
        std::fill(line.begin(), line.end(), std::uint8_t{0});
        Append(s, DataHeader(c, true, 0));
      } else {
        // Each draw fills eight bytes, low byte first. The inner bound cuts the last group: for 20
        // bytes the third draw gives 4 and its rest is discarded.
        for (std::uint32_t i = 0; i < built.line_bytes; i += 8) {
          const std::uint64_t r = random.Next();
          for (std::uint32_t k = 0; k < 8 && i + k < built.line_bytes; ++k)
            line[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
        }
        Append(s, DataHeader(c, false, built.line_bytes));
        Append(s, line);
      }
      sums[static_cast<std::size_t>(c)].Update(line);
    }
    Append(s, Command('L', {}));
  }
  if (job.announced_height != 0) Append(s, Command('Y', Le32(job.height)));
  Append(s, Command('E', {}));
  for (Sha256& sum : sums) built.color_sha256.push_back(sum.HexFinal());
  return built;
}

bool SendToPrinter(std::uint16_t port, const Bytes& stream, const SendFaults& faults) {
  platform::Socket socket;
  if (socket.Open(platform::SocketKind::Tcp) != 0) return false;
  if (socket.Connect({platform::kLoopbackAddress, port}, 10000) != 0) return false;
  std::size_t end = stream.size();
  // A drop point past the end of the stream must not read beyond the buffer.
  if (faults.drop_after > 0) end = std::min(end, faults.drop_after);
  std::size_t sent = 0;
  while (sent < end) {
    std::size_t chunk = std::min<std::size_t>(end - sent, 65536);
    // Ends the chunk exactly on the stall point, or the equality test after the send would be
    // stepped over. With stall_after 1000 the first chunk is 1000 bytes instead of 65536.
    if (faults.stall_after > sent && faults.stall_after < sent + chunk)
      chunk = faults.stall_after - sent;
    const platform::IoResult r = socket.Send(std::as_bytes(std::span(stream.data() + sent, chunk)));
    if (r.bytes < 1) return false;
    sent += static_cast<std::size_t>(r.bytes);
    if (faults.stall_after > 0 && sent == faults.stall_after)
      std::this_thread::sleep_for(std::chrono::milliseconds(faults.stall_ms));
  }
  // A requested drop counts as success and skips the wait below. The hostile runs in main pass the
  // stream's full size, so each case goes out whole and is then closed.
  if (faults.drop_after > 0) {
    socket.Close();
    return true;
  }
  // The printer closes after "E": wait for it so that the job is done when this returns.
  socket.SetReceiveTimeout(60000);
  std::byte byte[1];
  // The result is not looked at: whatever ends the wait, the stream has been sent.
  socket.Receive(byte);
  return true;
}

std::vector<HostileCase> HostileSequences() {
  // These three go in front of the cases whose point lies later in the sequence.
  const Bytes size = Command('S', Cat({Le32(64), Le32(4)}));
  const Bytes res = Command('R', Cat({Le16(600), Le16(600)}));
  const Bytes passes = Command('P', {2, 1});
  return {
      {"unknown letter with 255 parameters", Command('Q', Bytes(255, 0x58))},
      {"letters outside A to Y", Cat({Command('a', {1}), Command('~', {}), Command('Z', {})})},
      {"bad markers", Bytes{'Y', 'D', 5, 0, 'x', 'D', 0, 0, 0, 0, 0, 0}},
      {"truncated header", Bytes{'X', 'D'}},
      {"truncated parameters", Bytes{'X', 'J', 200, 'a', 'b'}},
      {"truncated line data",
       Cat({size, res, passes, Command('G', {3}), DataHeader(0, false, 18), Bytes(5, 1)})},
      {"line longer than the line size",
       Cat({size, res, passes, Command('G', {3}), DataHeader(0, false, 0xFFFFFF), Bytes(64, 'X')})},
      {"D with 3 parameters", Cat({size, res, passes, Command('D', {0, 0, 200})})},
      {"D with 255 parameters", Cat({size, res, passes, Command('D', Bytes(255, 0xFF))})},
      {"colour beyond the channels",
       Cat({size, res, passes, Command('G', {3}), DataHeader(200, false, 18), Bytes(18, 7)})},
      {"G before R and P", Command('G', {3})},
      {"G with a code of 0", Cat({res, passes, Command('G', {3, 0, 1, 2})})},
      {"G with too many codes", Cat({res, passes, Command('G', {2, 1, 2, 3})})},
      {"G with drops per dot 6", Cat({res, passes, Command('G', {6})})},
      {"G with drops per dot 255", Cat({res, passes, Command('G', {255})})},
      {"G extended syntax with 4 bits", Cat({res, passes, Command('G', {8, 1, 2})})},
      {"long job name", Command('J', Bytes(255, 'n'))},
      {"long UUID", Command('U', Bytes(255, 'u'))},
      {"order number past 15 digits", Command('J', Text("job_12345678901234567890.tif"))},
      {"width 0", Command('S', Cat({Le32(0), Le32(10)}))},
      {"negative width", Command('S', Cat({Le32(0xFFFFFFF0u), Le32(10)}))},
      {"S after the first line", Cat({size, res, passes, Command('L', {}), size})},
      {"Y with 0 lines", Command('Y', Le32(0))},
  };
}

}  // namespace rip
