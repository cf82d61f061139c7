// http_peer [-] [with-length|without-length|slowly|never]: serves on a free port of 127.0.0.1 (printed first) until stdin
// closes, printing every byte it receives when it ends.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "http_peer/http_peer.h"

int main(int argc, char** argv) {
  http_peer::Answer answer = http_peer::Answer::WithLength;
  if (argc > 2) {
    if (std::strcmp(argv[2], "without-length") == 0) answer = http_peer::Answer::WithoutLength;
    else if (std::strcmp(argv[2], "slowly") == 0) answer = http_peer::Answer::Slowly;
    else if (std::strcmp(argv[2], "never") == 0) answer = http_peer::Answer::Never;
  }
  http_peer::HttpPeer peer(answer);
  std::printf("%u\n", peer.port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::fwrite(peer.Received().data(), 1, peer.Received().size(), stdout);
  return 0;
}
