#pragma once
// Load on a web server beside nginx in the same run: wrk's figures, a free port, and nginx
// serving a folder on loopback. wrk and nginx are Debian's.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace bench {

inline std::string RunCapture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// A port free on every address (ours listens on every address, nginx on loopback).
inline std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct WrkResult {
  double requests_per_s = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

// A wrk latency figure ("250.00us", "1.20ms", "2.01s") in milliseconds.
inline double LatencyMs(const std::string& out, const char* label) {
  const std::size_t at = out.find(label);
  if (at == std::string::npos) return 0;
  const char* p = out.c_str() + at + std::strlen(label);
  char* unit = nullptr;
  const double v = std::strtod(p, &unit);
  if (std::strncmp(unit, "us", 2) == 0) return v / 1000;
  if (std::strncmp(unit, "ms", 2) == 0) return v;
  if (unit[0] == 's') return v * 1000;
  return 0;
}

// wrk, 2 threads and 32 keep-alive connections; script: a wrk Lua script (pipelining), or empty.
inline WrkResult Wrk(const std::string& url, int seconds, const std::string& script = {}) {
  const std::string out = RunCapture("wrk -t2 -c32 -d" + std::to_string(seconds) + "s --latency " +
                                     (script.empty() ? "" : "-s " + script + " ") + "'" + url +
                                     "' 2>&1");
  WrkResult r;
  const std::size_t rps = out.find("Requests/sec:");
  if (rps != std::string::npos) r.requests_per_s = std::atof(out.c_str() + rps + 13);
  r.p50_ms = LatencyMs(out, " 50%");
  r.p99_ms = LatencyMs(out, " 99%");
  if (r.requests_per_s == 0 || out.find("Non-2xx") != std::string::npos)
    std::fprintf(stderr, "wrk gave no figure or failed answers for %s:\n%s\n", url.c_str(),
                 out.c_str());
  return r;
}

// nginx (2 workers) serving root on a free loopback port, its own files below dir/nginx. Both
// folders must be open to its workers, which drop root.
class Nginx {
 public:
  bool Start(const std::string& dir, const std::string& root, const std::string& probe_path) {
    RunCapture("mkdir -p " + dir + "/nginx");
    port_ = FreePort();
    std::ofstream(dir + "/nginx/nginx.conf")
        << "worker_processes 2;\ndaemon off;\npid " << dir << "/nginx/nginx.pid;\nerror_log "
        << dir << "/nginx/error.log;\nevents { worker_connections 1024; }\nhttp {\n"
        << "  access_log off;\n  client_body_temp_path " << dir << "/nginx/body;\n"
        << "  proxy_temp_path " << dir << "/nginx/proxy;\n  fastcgi_temp_path " << dir
        << "/nginx/fcgi;\n  uwsgi_temp_path " << dir << "/nginx/uwsgi;\n  scgi_temp_path " << dir
        << "/nginx/scgi;\n  server { listen 127.0.0.1:" << port_ << "; root " << root << "; }\n}\n";
    pid_ = fork();
    if (pid_ == 0) {
      execlp("nginx", "nginx", "-p", (dir + "/nginx").c_str(), "-c",
             (dir + "/nginx/nginx.conf").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // The reference must be nginx itself, not a server that took its port.
    for (int i = 0; i < 100; ++i) {
      const std::string head = RunCapture("curl -sI " + Base() + probe_path);
      if (head.rfind("HTTP/1.1 200", 0) == 0 && head.find("Server: nginx") != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "nginx did not start on port %u\n", port_);
    Stop();
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGQUIT);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~Nginx() { Stop(); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace bench
