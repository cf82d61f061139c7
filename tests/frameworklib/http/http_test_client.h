#pragma once
// Clients of the HTTP tests: raw bytes over a loopback socket, and the real curl.

#include <cstdint>
#include <string>
#include <vector>

namespace http_test {

// Sends request to 127.0.0.1:port and returns everything received until the server closes or
// wait_ms pass without a byte.
std::string Exchange(std::uint16_t port, const std::string& request, int wait_ms = 3000);

// Opens a connection and keeps it (for tests that hold slow or idle clients). source: the
// loopback address the connection comes from (another peer to the server), 127.0.0.1 when 0.
class Client {
 public:
  explicit Client(std::uint16_t port, std::uint32_t source = 0);
  ~Client();
  bool Send(const std::string& bytes);
  // Bytes until the server closes (true) or wait_ms pass without a byte (false).
  bool ReadUntilClose(std::string& out, int wait_ms);
  // Reads until out holds at least n bytes or wait_ms pass.
  std::string Read(std::size_t n, int wait_ms);

 private:
  int fd_ = -1;
};

struct CurlResult {
  int status = 0;
  std::string content_type;
  std::string body;
  std::string headers;
};
// Runs curl with the given arguments (URL included) and returns status, type, headers and body.
// Like any script of the printer's, it sends "X-Requested-With" (see the README); a test of the
// cross-site refusal sends its requests raw.
CurlResult Curl(const std::vector<std::string>& args);

}  // namespace http_test
