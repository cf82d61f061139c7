/*
 * Streams the published screen picture to one remote viewer at a time as JPEG rectangles, and
 * posts the viewer's presses and releases to the main window queue. Each accepted connection reads
 * input in Serve, while a second thread runs SenderLoop and does the encoding and picture writes.
 * Presented hands a changed rectangle to the active connection, whose queue wakes that sender.
 * ActiveMutex guards which connection is active and mu_ guards one connection's queue and flags;
 * where both are needed, ActiveMutex is taken first. A picture must be published before Presented
 * is called, or the sender may encode the old pixels.
 */
#include "frameworklib/ui/rpanel.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "frameworklib/jpeg_encoder.h"
#include "frameworklib/log.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/display_window.h"
#include "platform/window_messages.h"

namespace {

// Key state of injected pointer messages (as the original remote panel posts them).
constexpr std::intptr_t kRemoteKeyState = 4;

std::mutex& ActiveMutex() {
  static std::mutex mu;
  return mu;
}

// Returns a reference to the pointer itself, so callers assign through it to change the active
// connection. Null means no viewer is active.
QELrpanel*& ActiveConnection() {
  static QELrpanel* active = nullptr;  // guarded by ActiveMutex()
  return active;
}

// Smallest rectangle covering both, gaps included: {0, 0, 10, 10} and {20, 5, 10, 10} give {0, 0,
// 30, 15}.
PictureRect Union(const PictureRect& a, const PictureRect& b) {
  const int left = std::min(a.x, b.x), top = std::min(a.y, b.y);
  const int right = std::max(a.x + a.width, b.x + b.width);
  const int bottom = std::max(a.y + a.height, b.y + b.height);
  return {left, top, right - left, bottom - top};
}

}  // namespace

// allow_parameter is kept as a pointer and read again at each connection, so its text must outlive
// this object and its clones. Null means allow_list is used as given.
QELrpanel::QELrpanel(int width, int height, std::string_view allow_list,
                     const char* allow_parameter)
    : shared_(std::make_shared<Shared>()) {
  shared_->width = width;
  shared_->height = height;
  shared_->allow_list = allow_list;
  shared_->allow_parameter = allow_parameter;
  shared_->encoder = std::make_unique<JpegEncoder>();
}

QELrpanel::QELrpanel(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

QELrpanel::~QELrpanel() {
  Disconnect();
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that the sender cannot check its wait condition, miss the change and then
    // sleep through the notification.
    stop_ = true;
  }
  cv_.notify_all();
  // Destroying a thread object that is still joinable would terminate the program.
  if (sender_.joinable()) sender_.join();
}

// The copy shares the settings and the encoder through shared_, but has its own queue, flags and
// sender thread.
std::unique_ptr<QELclonable> QELrpanel::Clone() const {
  auto copy = std::unique_ptr<QELrpanel>(new QELrpanel(shared_));
  copy->CopyIdentity(*this);
  return copy;
}

bool QELrpanel::Start(int n) { return Listen("Rpanel", kBasePort + n, false, true); }

void QELrpanel::Log(const char* format, ...) const {
  char text[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The finished text goes through "%s", so a percent sign in it is not read as a format again.
  // Text beyond 159 characters is cut.
  LogPrint(GetLog(), LogCategory(), "%s", text);
}

void QELrpanel::Serve() {
  platform::Socket& socket = NativeSocket();
  const std::optional<platform::SocketAddress> peer = socket.PeerAddress();
  const std::string who = peer ? platform::FormatIpv4(peer->ip) : std::string("?");
  // Evaluated for every connection, so a changed setting applies to the next viewer without a
  // restart.
  const std::string allow_text =
      shared_->allow_parameter != nullptr
          ? PeerAllowListSetting(shared_->allow_parameter, shared_->allow_list.c_str())
          : shared_->allow_list;
  std::string bad;
  const std::vector<PeerAllowEntry> allow = ParsePeerAllowList(allow_text, &bad);
  if (!bad.empty()) Log("allow-list entries ignored: %.80s", bad.c_str());
  // A peer whose address cannot be read is refused too, before anything is sent to it.
  if (!peer || !PeerAllowed(allow, peer->ip)) {
    Log("connection from %s refused: not on the allow-list", who.c_str());
    return;
  }
  (void)socket.SetSendTimeout(kSendTimeoutMs);
  (void)socket.SetSendBufferSize(kSendBufferBytes);
  (void)socket.SetNoDelay(true);
  (void)socket.SetKeepAliveTiming(kKeepAliveIdleS, kKeepAliveIntervalS, kKeepAliveCount);
  Log("connected from %s", who.c_str());

  std::uint8_t size[kHeaderSize];
  // The viewer gets the screen size before any picture; this header has length 0 because no data
  // follows it.
  EncodeHeader(size, kKindScreenSize, 0, 0, 0, shared_->width, shared_->height);
  const std::int64_t deadline = platform::MonotonicMs() + kPictureDeadlineMs;
  if (SendBytes(size, sizeof size, deadline)) {
    {
      std::lock_guard lock(ActiveMutex());
      QELrpanel*& active = ActiveConnection();
      // The newest viewer wins: the previous one is shut down under the same lock that installs
      // this one, so Presented never sees a half-made change.
      if (active != nullptr) active->Deactivate("replaced");
      active = this;
    }
    // Whatever was presented before this point is in the published picture: the first
    // screen is sent from it once the connection is active, so nothing presented in between is
    // lost.
    Queue({0, 0, shared_->width, shared_->height});
    sender_ = std::thread([this] { SenderLoop(); });

    std::uint8_t in[kInputSize];
    while (true) {
      const int got = Receive(in, kInputSize, true);
      if (got == 0) continue;  // a time-out set by nobody: keep reading
      // A short record or an error ends the connection, while a complete record of another message
      // kind is merely skipped.
      if (got != kInputSize) break;
      if (std::optional<platform::WindowMessage> msg =
              InputMessage(in, shared_->width, shared_->height)) {
        (void)platform::MainWindowQueue().Post(std::move(*msg));
      }
    }
    Log("EVENT read failed");
  }
  {
    std::lock_guard lock(ActiveMutex());
    if (ActiveConnection() == this) ActiveConnection() = nullptr;
  }
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joined without holding ActiveMutex, because a sender whose write failed needs that mutex
  // before it can return.
  if (sender_.joinable()) sender_.join();
  Log("connection closed");
}

// Only queues the rectangle, so the caller does not wait for encoding or the network. Holding
// ActiveMutex throughout keeps Serve from retiring the connection in the middle of the call.
void QELrpanel::Presented(const PictureRect& rect) {
  std::lock_guard lock(ActiveMutex());
  if (QELrpanel* active = ActiveConnection()) active->Queue(rect);
}

bool QELrpanel::HasActive() {
  std::lock_guard lock(ActiveMutex());
  return ActiveConnection() != nullptr;
}

void QELrpanel::Queue(const PictureRect& rect) {
  {
    std::lock_guard lock(mu_);
    if (failed_) return;
    // A slow viewer must not let the queue grow without limit. When it is full, everything waiting
    // and the new rectangle collapse into one bounding rectangle, which may resend unchanged
    // pixels but loses no change.
    if (pending_.size() >= kMaxQueuedRects) {
      PictureRect all = rect;
      for (const PictureRect& r : pending_) all = Union(all, r);
      pending_.assign(1, all);
    } else {
      pending_.push_back(rect);
    }
  }
  cv_.notify_all();
}

// Called with ActiveMutex() held.
void QELrpanel::Deactivate(const char* why) {
  {
    std::lock_guard lock(mu_);
    // From here Queue drops new rectangles and the sender leaves its loop.
    failed_ = true;
    pending_.clear();
  }
  cv_.notify_all();
  Log("%s, panel deactivated", why);
  // Wakes the receive; the descriptor stays with its owner, which closes it.
  NativeSocket().Shutdown();
}

void QELrpanel::SenderLoop() {
  PublishedPicture::Front().PrepareSpares();
  while (true) {
    std::vector<PictureRect> rects;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || failed_ || !pending_.empty(); });
      if (stop_ || failed_) return;
      // Takes the whole batch at once, so mu_ is free during encoding and sending and new
      // rectangles can still be queued.
      rects.swap(pending_);
    }
    // The published picture as it stands, held without the publisher's lock (a copy under it
    // made the user-interface thread wait); the front window's bitmap is never read directly,
    // so a window destroyed meanwhile cannot be touched.
    const std::shared_ptr<const Picture> held = PublishedPicture::Front().Snapshot();
    const Picture& picture = *held;
    if (picture.empty()) continue;
    for (const PictureRect& r : rects) {
      if (!SendPicture(picture, r)) {
        std::lock_guard lock(ActiveMutex());
        // Another viewer may have replaced this one during the failed write; its entry must stay.
        if (ActiveConnection() == this) ActiveConnection() = nullptr;
        Deactivate("write failed");
        return;
      }
    }
  }
}

// False means only that a write failed, which ends the connection. A rectangle outside the picture
// or one that could not be compressed is skipped with true.
bool QELrpanel::SendPicture(const Picture& picture, PictureRect rect) {
  if (!ClipRect(picture.width, picture.height, &rect.x, &rect.y, &rect.width, &rect.height)) {
    return true;
  }
  const std::vector<std::uint8_t> jpeg = shared_->encoder->Encode(
      picture.pixels.data(), picture.width, picture.height, rect, kQuality);
  if (jpeg.empty()) {
    Log("compression of %dx%d at %d,%d failed, rectangle skipped", rect.width, rect.height, rect.x,
        rect.y);
    return true;
  }
  std::uint8_t header[kHeaderSize];
  EncodeHeader(header, kKindPicture, static_cast<std::uint32_t>(jpeg.size()), rect.x, rect.y,
               rect.width, rect.height);
  // Header and data share one deadline, so together they get a single time allowance.
  const std::int64_t deadline = platform::MonotonicMs() + kPictureDeadlineMs;
  return SendBytes(header, sizeof header, deadline) &&
         SendBytes(jpeg.data(), jpeg.size(), deadline);
}

// Send may take only part of the data, so the loop continues from the first unsent byte. The
// deadline is checked before each Send and stops a viewer that accepts a few bytes at a time from
// holding the sender.
bool QELrpanel::SendBytes(const std::uint8_t* data, std::size_t len, std::int64_t deadline_ms) {
  platform::Socket& socket = NativeSocket();
  std::size_t sent = 0;
  while (sent < len) {
    if (platform::MonotonicMs() > deadline_ms) return false;
    const platform::IoResult r =
        socket.Send({reinterpret_cast<const std::byte*>(data + sent), len - sent});
    if (r.bytes < 1) return false;  // a write that timed out or failed
    sent += static_cast<std::size_t>(r.bytes);
  }
  return true;
}

// Trims the rectangle to the picture in place and returns false when nothing is left. With width
// 800, x = -10 and w = 50 become 0 and 40; x = 900 and w = 50 give w = -100, hence false.
bool QELrpanel::ClipRect(int width, int height, int* x, int* y, int* w, int* h) {
  if (*x < 0) {
    *w += *x;
    *x = 0;
  }
  if (*x + *w > width) *w = width - *x;
  if (*y < 0) {
    *h += *y;
    *y = 0;
  }
  if (*y + *h > height) *h = height - *y;
  return *w >= 1 && *h >= 1;
}

void QELrpanel::EncodeHeader(std::uint8_t* out, int kind, std::uint32_t length, int x, int y, int w,
                             int h) {
  // The low four bits carry the kind; pictures also set 0x30.
  out[0] = static_cast<std::uint8_t>((kind & 0x0F) | (kind == kKindPicture ? 0x30 : 0x00));
  // The length travels in three bytes, lowest first, so it must stay below 2^24: 0x012345 is sent
  // as 45 23 01.
  out[1] = static_cast<std::uint8_t>(length & 0xFF);
  out[2] = static_cast<std::uint8_t>((length >> 8) & 0xFF);
  out[3] = static_cast<std::uint8_t>((length >> 16) & 0xFF);
  platform::StoreLe16(out + 4, static_cast<std::uint16_t>(static_cast<std::int16_t>(x)));
  platform::StoreLe16(out + 6, static_cast<std::uint16_t>(static_cast<std::int16_t>(y)));
  platform::StoreLe16(out + 8, static_cast<std::uint16_t>(w));
  platform::StoreLe16(out + 10, static_cast<std::uint16_t>(h));
}

QELrpanel::Input QELrpanel::DecodeInput(const std::uint8_t* in) {
  Input input;
  input.message = platform::LoadLe16(in);
  // Coordinates are signed: FF FF reads as -1, which InputMessage then clamps to 0. Bytes 2 and 3
  // are not read.
  input.x = static_cast<std::int16_t>(platform::LoadLe16(in + 4));
  input.y = static_cast<std::int16_t>(platform::LoadLe16(in + 6));
  return input;
}

std::optional<platform::WindowMessage> QELrpanel::InputMessage(const std::uint8_t* in, int width,
                                                               int height) {
  const Input input = DecodeInput(in);
  if (input.message != kPress && input.message != kRelease) return std::nullopt;
  // On a screen 1024 wide, x = 2000 becomes 1023. The inner max keeps the upper bound from falling
  // below 0, which std::clamp does not allow.
  const int x = std::clamp(input.x, 0, std::max(width - 1, 0));
  const int y = std::clamp(input.y, 0, std::max(height - 1, 0));
  return platform::PointerMessage(
      input.message == kPress ? platform::kWmLButtonDown : platform::kWmLButtonUp, x, y,
      kRemoteKeyState);
}
