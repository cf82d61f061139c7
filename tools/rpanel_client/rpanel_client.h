#pragma once
// A remote panel of our own: connects to the printer's remote-panel port, keeps the screen it is
// sent (size message, then JPEG rectangles) as 32-bit B, G, R, X pixels, and sends presses and
// releases. Reading runs on a thread of its own; it can be paused to play a panel that stops
// reading.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace rpanel {

class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects to 127.0.0.1:port (waits up to timeout_ms) and starts reading; false on failure.
  bool Connect(std::uint16_t port, int timeout_ms);
  void Close();

  // Sends one 8-byte input message (513 press, 514 release, or anything for tests).
  bool SendInput(std::uint16_t message, int x, int y);
  bool Press(int x, int y) { return SendInput(513, x, y); }
  bool Release(int x, int y) { return SendInput(514, x, y); }
  // Raw bytes (short or garbage input for tests).
  bool SendRaw(const void* data, std::size_t len);

  // Stops or resumes reading (a panel that stops reading).
  void PauseReading(bool paused);

  int width() const;
  int height() const;
  int pictures() const { return pictures_.load(); }
  bool size_received() const { return size_received_.load(); }
  // Set once the printer closed the connection.
  bool closed() const { return closed_.load(); }
  // A copy of the picture kept so far.
  std::vector<std::uint32_t> Picture() const;
  // The rectangle of the last picture message.
  struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
  };
  Rect last_rect() const;
  int bad_messages() const { return bad_.load(); }

 private:
  void ReadLoop();
  bool ReadAll(std::uint8_t* data, std::size_t len);

  platform::Socket socket_;
  std::thread reader_;
  std::atomic<bool> stop_{false}, paused_{false}, closed_{false}, size_received_{false};
  std::atomic<int> pictures_{0}, bad_{0};
  mutable std::mutex mu_;
  int width_ = 0, height_ = 0;
  std::vector<std::uint32_t> picture_;
  Rect last_;
};

}  // namespace rpanel
