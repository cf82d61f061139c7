/*
 * Talks to a server under test in two ways: through a plain loopback socket that sends bytes
 * exactly as given, and through a curl child process. Client connects in its constructor and
 * closes in its destructor, and a failed connection shows up as failing or empty results from its
 * methods. Exchange wraps one Client for a single request, while Curl collects its result from
 * temporary files and a pipe.
 */
#include "http_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace http_test {

Client::Client(std::uint16_t port, std::uint32_t source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (source != 0) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // source is in host byte order, like INADDR_LOOPBACK. The port stays 0, so the system picks a
    // free one.
    from.sin_addr.s_addr = htonl(source);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    // The other methods test for -1, so a refused connection needs no special handling by the
    // caller.
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::Send(const std::string& bytes) {
  std::size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

bool Client::ReadUntilClose(std::string& out, int wait_ms) {
  char buf[65536];
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    // The wait starts anew after each received piece, so wait_ms limits the silence and not the
    // total time.
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A receive error, such as a reset connection, counts as a close too.
    if (n <= 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

// May return more than n bytes, since each receive takes what is there, and fewer after a timeout
// or a close.
std::string Client::Read(std::size_t n, int wait_ms) {
  std::string out;
  char buf[65536];
  while (fd_ >= 0 && out.size() < n) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) break;
    const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::string Exchange(std::uint16_t port, const std::string& request, int wait_ms) {
  Client c(port);
  c.Send(request);
  std::string out;
  c.ReadUntilClose(out, wait_ms);
  return out;
}

CurlResult Curl(const std::vector<std::string>& args) {
  char dir_template[] = "/tmp/plx_curl_XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string body_file = dir + "/body", head_file = dir + "/head";
  // Body and headers go to files, so standard output carries just the -w line. -g stops curl from
  // expanding brackets and braces in the URL.
  std::vector<std::string> argv = {"curl", "-s", "-g", "--max-time", "20", "-o", body_file,
                                   "-D", head_file, "-w", "%{http_code} %{content_type}",
                                   "-H", "X-Requested-With: plx-test"};
  argv.insert(argv.end(), args.begin(), args.end());
  int out_pipe[2];
  CurlResult result;
  if (::pipe(out_pipe) != 0) return result;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::close(out_pipe[0]);
    // execvp needs writable pointers ended by a null; they point into argv, which stays alive
    // until the exec.
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execvp("curl", cargv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  std::string written;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out_pipe[0], buf, sizeof buf)) > 0) written.append(buf, static_cast<std::size_t>(n));
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // For "200 text/html" the status becomes 200 and the rest of the line the content type, which
  // stays empty if the response named none.
  std::istringstream w(written);
  w >> result.status;
  std::getline(w >> std::ws, result.content_type);
  auto slurp = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  result.body = slurp(body_file);
  result.headers = slurp(head_file);
  std::remove(body_file.c_str());
  std::remove(head_file.c_str());
  ::rmdir(dir.c_str());
  // The child exits with 127 when curl could not be started; -127 keeps that apart from any HTTP
  // status.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) result.status = -127;
  return result;
}

}  // namespace http_test
