// rpanel_client <port> [x y]: connects to a remote-panel port on 127.0.0.1, waits for the first
// screen, optionally presses and releases at (x, y), and writes the picture it keeps as a PPM
// file "rpanel.ppm".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "rpanel_client/rpanel_client.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: rpanel_client <port> [x y]\n");
    return 2;
  }
  rpanel::Client client;
  if (!client.Connect(static_cast<std::uint16_t>(std::atoi(argv[1])), 5000)) {
    std::fprintf(stderr, "cannot connect\n");
    return 1;
  }
  for (int i = 0; i < 500 && client.pictures() == 0 && !client.closed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (argc >= 4) {
    const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
    client.Press(x, y);
    client.Release(x, y);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const auto picture = client.Picture();
  std::FILE* f = std::fopen("rpanel.ppm", "wb");
  if (f == nullptr) return 1;
  std::fprintf(f, "P6\n%d %d\n255\n", client.width(), client.height());
  for (std::uint32_t p : picture) {
    const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16),
                                  static_cast<unsigned char>(p >> 8),
                                  static_cast<unsigned char>(p)};
    std::fwrite(rgb, 1, 3, f);
  }
  std::fclose(f);
  std::printf("%dx%d, %d pictures\n", client.width(), client.height(), client.pictures());
  return 0;
}
