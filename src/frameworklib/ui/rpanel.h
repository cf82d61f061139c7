#pragma once
// The remote panel: a program on another computer that shows the operator screen and sends
// touches back over TCP 9200 + n. One remote panel is served at a time. It first receives the
// screen size and the whole screen, then every rectangle the front window presents, as JPEG
// pictures; its presses and releases go to the front window.
//
// Threads: the listener serves one connection at a time on its accept thread, which reads the
// remote panel's input; each connection sends from a thread of its own. The user-interface
// thread only publishes the presented picture (PublishedPicture::Front) and hands the rectangle
// to the active connection (Presented), so a slow remote panel never holds it. Input is posted
// to the main window's queue and the user-interface thread hands it to its front window.
// Only peers on the allow-list are served; each connection is logged. The list is read again
// for every connection, so a list loaded or changed after the listener started holds.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "frameworklib/peer_allow_list.h"
#include "frameworklib/published_picture.h"
#include "frameworklib/qelsocket.h"
#include "platform/window_messages.h"

class JpegEncoder;

class QELrpanel : public QELsocket {
 public:
  static constexpr int kBasePort = 9200;
  static constexpr int kHeaderSize = 12;
  static constexpr int kInputSize = 8;
  static constexpr int kKindScreenSize = 1;
  static constexpr int kKindPicture = 2;
  static constexpr int kQuality = 90;
  static constexpr std::uint16_t kPress = 513;
  static constexpr std::uint16_t kRelease = 514;
  // A write that moves nothing for this long drops the remote panel.
  static constexpr int kSendTimeoutMs = 50;
  // The whole of one picture must be taken within this time, or the remote panel has fallen
  // behind and is dropped.
  static constexpr int kPictureDeadlineMs = 1000;
  static constexpr int kSendBufferBytes = 512;
  // A vanished peer is found by keep-alive probes: silent for 10 s, then 3 probes 5 s apart.
  static constexpr int kKeepAliveIdleS = 10, kKeepAliveIntervalS = 5, kKeepAliveCount = 3;
  // Rectangles waiting beyond this count are merged into their bounding box.
  static constexpr std::size_t kMaxQueuedRects = 32;
  // The default allow-list: loopback only.
  static constexpr const char* kDefaultAllowList = "127.0.0.0/8";
  // The framework parameter holding the allow-list (addresses or address/prefix, separated by
  // commas or blanks).
  static constexpr const char* kAllowListParameter = "QEL.RemotePanelAllow";

  // A listener for a width x height layout, serving the peers of allow_list; with a parameter
  // named, the peers of that parameter's list (allow_list while no such parameter exists).
  QELrpanel(int width, int height, std::string_view allow_list,
            const char* allow_parameter = nullptr);
  ~QELrpanel() override;

  std::unique_ptr<QELclonable> Clone() const override;
  void Serve() override;

  // Listens on kBasePort + n (moved by the address map when unprivileged); false when the port
  // cannot be opened.
  bool Start(int n);

  // The user-interface thread presented rect of the front window (already published): the
  // active connection sends it.
  static void Presented(const PictureRect& rect);
  // True while a remote panel is connected and receiving pictures.
  static bool HasActive();

  // Step 1 of sending a rectangle: clipped to width x height; false when nothing is left.
  static bool ClipRect(int width, int height, int* x, int* y, int* w, int* h);
  // The 12-byte message header (little-endian).
  static void EncodeHeader(std::uint8_t* out, int kind, std::uint32_t length, int x, int y, int w,
                           int h);
  struct Input {
    std::uint16_t message;
    int x, y;
  };
  // The 8-byte input message of a remote panel.
  static Input DecodeInput(const std::uint8_t* in);
  // The pointer message for the front window of one input message, its position clamped into a
  // width x height screen; nothing for a message other than a press or release.
  static std::optional<platform::WindowMessage> InputMessage(const std::uint8_t* in, int width,
                                                             int height);
 private:
  struct Shared {
    int width = 0, height = 0;
    std::string allow_list;
    const char* allow_parameter = nullptr;
    std::unique_ptr<JpegEncoder> encoder;  // used by the one connection being served
    std::vector<std::uint8_t> header;
  };
  explicit QELrpanel(std::shared_ptr<Shared> shared);

  void Queue(const PictureRect& rect);
  void SenderLoop();
  // One picture message; false when the remote panel did not take it in time.
  bool SendPicture(const Picture& picture, PictureRect rect);
  bool SendBytes(const std::uint8_t* data, std::size_t len, std::int64_t deadline_ms);
  void Deactivate(const char* why);
  void Log(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  std::shared_ptr<Shared> shared_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PictureRect> pending_;  // guarded by mu_
  bool stop_ = false;                 // guarded by mu_
  bool failed_ = false;               // guarded by mu_
  std::thread sender_;
};
