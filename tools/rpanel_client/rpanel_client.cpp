/*
 * Keeps a local copy of a remote screen that arrives over TCP as a size message and JPEG
 * rectangles. Connect starts the thread running ReadLoop, which alone receives from the socket,
 * decodes into its own buffers and takes the mutex only to change the size, picture and last
 * rectangle. The getters copy those under the same mutex, while flags and counters are atomics.
 * Input leaves on the caller's thread, without that mutex.
 */
#include "rpanel_client/rpanel_client.h"

#include <turbojpeg.h>

#include <chrono>
#include <cstring>

#include "platform/byte_order.h"

namespace rpanel {

namespace {
constexpr int kHeaderSize = 12;
constexpr std::uint32_t kMaxPictureBytes = 16u << 20;
}  // namespace

Client::~Client() { Close(); }

bool Client::Connect(std::uint16_t port, int timeout_ms) {
  if (socket_.Open(platform::SocketKind::Tcp) != 0) return false;
  if (socket_.Connect({platform::kLoopbackAddress, port}, timeout_ms) != 0) return false;
  // The thread starts only once connected, so after a failure Close finds nothing to join. stop_
  // is never cleared again: one Client serves one connection.
  reader_ = std::thread([this] { ReadLoop(); });
  return true;
}

void Client::Close() {
  // The order matters: the flag releases a paused reader, the shutdown is there to end a blocked
  // Receive, and the socket is closed only after the join, when the reader no longer uses it.
  stop_ = true;
  socket_.Shutdown();
  if (reader_.joinable()) reader_.join();
  socket_.Close();
}

bool Client::SendInput(std::uint16_t message, int x, int y) {
  // Bytes 2 and 3 stay 0. A press at (10, 20) is 01 02 00 00 0A 00 14 00 in hex.
  std::uint8_t m[8] = {};
  platform::StoreLe16(m, message);
  platform::StoreLe16(m + 4, static_cast<std::uint16_t>(static_cast<std::int16_t>(x)));
  platform::StoreLe16(m + 6, static_cast<std::uint16_t>(static_cast<std::int16_t>(y)));
  return SendRaw(m, sizeof m);
}

bool Client::SendRaw(const void* data, std::size_t len) {
  const auto* p = static_cast<const std::byte*>(data);
  std::size_t sent = 0;
  while (sent < len) {
    const platform::IoResult r = socket_.Send({p + sent, len - sent});
    if (r.bytes < 1) return false;
    sent += static_cast<std::size_t>(r.bytes);
  }
  return true;
}

void Client::PauseReading(bool paused) { paused_ = paused; }

int Client::width() const {
  std::lock_guard lock(mu_);
  return width_;
}

int Client::height() const {
  std::lock_guard lock(mu_);
  return height_;
}

std::vector<std::uint32_t> Client::Picture() const {
  std::lock_guard lock(mu_);
  return picture_;
}

Client::Rect Client::last_rect() const {
  std::lock_guard lock(mu_);
  return last_;
}

bool Client::ReadAll(std::uint8_t* data, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    while (paused_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Tested after the pause loop, so that Close also ends a paused reader.
    if (stop_) return false;
    const platform::IoResult r =
        socket_.Receive({reinterpret_cast<std::byte*>(data + got), len - got});
    if (r.bytes < 1) return false;
    got += static_cast<std::size_t>(r.bytes);
  }
  return true;
}

void Client::ReadLoop() {
  tjhandle decoder = tjInitDecompress();
  std::vector<std::uint8_t> jpeg;
  std::vector<std::uint8_t> pixels;
  std::uint8_t h[kHeaderSize];
  while (ReadAll(h, sizeof h)) {
    const int kind = h[0] & 0x0F;
    // 24 bits, low byte first: 34 12 00 in hex is 4660.
    const std::uint32_t length = h[1] | (h[2] << 8) | (h[3] << 16);
    const int x = static_cast<std::int16_t>(platform::LoadLe16(h + 4));
    const int y = static_cast<std::int16_t>(platform::LoadLe16(h + 6));
    const int w = platform::LoadLe16(h + 8), hh = platform::LoadLe16(h + 10);
    if (kind == 1) {
      std::lock_guard lock(mu_);
      width_ = w;
      height_ = hh;
      // The picture must hold exactly width_ * height_ pixels, as the indexing below relies on it.
      picture_.assign(static_cast<std::size_t>(w) * hh, 0);
      size_received_ = true;
      continue;
    }
    if (kind != 2 || length > kMaxPictureBytes) {
      ++bad_;
      break;
    }
    jpeg.resize(length);
    if (!ReadAll(jpeg.data(), length)) break;
    int jw = 0, jh = 0, sub = 0, space = 0;
    // The JPEG's own size must match the header, because the pixel buffer is sized from w and hh.
    if (tjDecompressHeader3(decoder, jpeg.data(), length, &jw, &jh, &sub, &space) != 0 || jw != w ||
        jh != hh) {
      // The payload has been read in full, so the next header is in place and reading can go on.
      ++bad_;
      continue;
    }
    pixels.resize(static_cast<std::size_t>(w) * hh * 4);
    if (tjDecompress2(decoder, jpeg.data(), length, pixels.data(), w, w * 4, hh, TJPF_BGRX, 0) !=
        0) {
      ++bad_;
      continue;
    }
    {
      std::lock_guard lock(mu_);
      for (int row = 0; row < hh; ++row) {
        if (y + row < 0 || y + row >= height_) continue;
        for (int col = 0; col < w; ++col) {
          // Clips to the screen: with x = -2 and w = 5, columns 2 to 4 land at 0 to 2.
          if (x + col < 0 || x + col >= width_) continue;
          std::uint32_t p;
          std::memcpy(&p, pixels.data() + (static_cast<std::size_t>(row) * w + col) * 4, 4);
          picture_[static_cast<std::size_t>(y + row) * width_ + x + col] = p;
        }
      }
      last_ = {x, y, w, hh};
    }
    // Counted after the pixels are stored, so a caller that sees the count rise finds them in
    // Picture.
    ++pictures_;
  }
  tjDestroy(decoder);
  // Set however the loop ended, including by Close or an unknown message kind.
  closed_ = true;
}

}  // namespace rpanel
