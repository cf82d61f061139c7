// The web server under load, against nginx in the same run.
//
// wrk (2 threads, 32 keep-alive connections) asks our server and nginx for the same static file
// and for the bytes of "/json/devices" (ours builds the document, nginx serves a file of it);
// the goal is at least half of nginx's requests per second, p99 reported. Then slowhttptest
// holds 200 connections in slow headers, slow body and slow read while a probe asks
// "/json/devices" every 100 ms on a new connection: no probe may wait over 1 s.
//
// Run from a Release build: build/rel/bench/http_bench [seconds per wrk run, default 5]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/http/framework_resources.h"
#include "frameworklib/http/qelhttp.h"
#include "frameworklib/qelapp.h"

namespace {

std::string RunCapture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct WrkResult {
  double requests_per_s = 0;
  std::string p99;
};

WrkResult Wrk(const std::string& url, int seconds) {
  const std::string out = RunCapture("wrk -t2 -c32 -d" + std::to_string(seconds) +
                                     "s --latency " + url + " 2>&1");
  WrkResult r;
  const std::size_t rps = out.find("Requests/sec:");
  if (rps != std::string::npos) r.requests_per_s = std::atof(out.c_str() + rps + 13);
  const std::size_t p99 = out.find(" 99%");
  if (p99 != std::string::npos) {
    std::size_t s = out.find_first_not_of(' ', p99 + 4);
    r.p99 = out.substr(s, out.find('\n', s) - s);
  }
  if (r.requests_per_s == 0) std::fprintf(stderr, "wrk gave no figure for %s:\n%s\n", url.c_str(), out.c_str());
  return r;
}

// One GET on a new connection; milliseconds until the whole answer arrived (or -1).
double Probe(std::uint16_t port, const char* path) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  double ms = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = std::string("GET ") + path + " HTTP/1.1\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    std::string got;
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    if (got.rfind("HTTP/1.1 200", 0) == 0)
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  ::close(fd);
  return ms;
}

double SlowAttack(const char* name, const std::string& args, std::uint16_t port) {
  std::atomic<bool> done{false};
  double worst = 0;
  int failed = 0, probes = 0;
  std::thread probe([&] {
    while (!done) {
      const double ms = Probe(port, "/json/devices");
      ++probes;
      if (ms < 0) ++failed;
      worst = std::max(worst, ms < 0 ? 5000.0 : ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  RunCapture("slowhttptest -c 200 -r 200 -l 20 -i 5 -p 2 " + args + " -u http://127.0.0.1:" +
             std::to_string(port) + "/json/devices > /dev/null 2>&1");
  done = true;
  probe.join();
  std::printf("slowhttptest %-12s probes %4d  failed %d  worst probe %7.1f ms  %s\n", name, probes,
              failed, worst, worst <= 1000 && failed == 0 ? "ok" : "OVER 1 s");
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  signal(SIGPIPE, SIG_IGN);
  char dir_template[] = "/tmp/plx_http_bench_XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  RunCapture("mkdir -p " + dir + "/Http " + dir + "/nginx");

  QELapp app;
  for (int i = 0; i < 12; ++i)
    app.SetVersion(("Device " + std::to_string(i)).c_str(), "4.2.1 (build 2026-12-01)");
  HttpRouteTable routes;
  RegisterFrameworkResources(routes);
  HttpServerSettings settings;
  settings.static_roots = {dir + "/Http"};
  settings.routes = &routes;
  settings.floor_level = [] { return 0; };
  QELhttp server("/", settings);
  if (!server.Listen("HTTP", 0, true, true)) return 1;
  const std::uint16_t ours = server.LocalPort();

  std::string css;
  for (int i = 0; i < 100; ++i) css += ".c" + std::to_string(i) + " { margin: 0; padding: 1px; }\n";
  std::ofstream(dir + "/Http/app.css") << css;
  const std::string devices = RunCapture("curl -s http://127.0.0.1:" + std::to_string(ours) + "/json/devices");
  std::ofstream(dir + "/Http/devices.json") << devices;

  const std::uint16_t nginx_port = FreePort();
  std::ofstream(dir + "/nginx/nginx.conf")
      << "worker_processes 2;\ndaemon off;\npid " << dir << "/nginx/nginx.pid;\nerror_log " << dir
      << "/nginx/error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
      << "  client_body_temp_path " << dir << "/nginx/body;\n  proxy_temp_path " << dir
      << "/nginx/proxy;\n  fastcgi_temp_path " << dir << "/nginx/fcgi;\n  uwsgi_temp_path " << dir
      << "/nginx/uwsgi;\n  scgi_temp_path " << dir << "/nginx/scgi;\n"
      << "  server { listen 127.0.0.1:" << nginx_port << "; root " << dir << "/Http; }\n}\n";
  const pid_t nginx = fork();
  if (nginx == 0) {
    execlp("nginx", "nginx", "-p", (dir + "/nginx").c_str(), "-c", (dir + "/nginx/nginx.conf").c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const std::string base_ours = "http://127.0.0.1:" + std::to_string(ours);
  const std::string base_nginx = "http://127.0.0.1:" + std::to_string(nginx_port);
  const struct {
    const char* what;
    std::string ours, nginx;
  } runs[] = {{"static file", base_ours + "/app.css", base_nginx + "/app.css"},
              {"/json/devices", base_ours + "/json/devices", base_nginx + "/devices.json"}};
  bool goal = true;
  for (const auto& r : runs) {
    const WrkResult a = Wrk(r.ours, seconds);
    const WrkResult b = Wrk(r.nginx, seconds);
    const double ratio = b.requests_per_s > 0 ? a.requests_per_s / b.requests_per_s : 0;
    std::printf("%-14s ours %9.0f req/s (p99 %s)  nginx %9.0f req/s (p99 %s)  ratio %.2f %s\n",
                r.what, a.requests_per_s, a.p99.c_str(), b.requests_per_s, b.p99.c_str(), ratio,
                ratio >= 0.5 ? "ok" : "BELOW 0.5");
    goal = goal && ratio >= 0.5;
  }
  kill(nginx, SIGQUIT);
  waitpid(nginx, nullptr, 0);

  const double worst = std::max({SlowAttack("slow headers", "-H", ours),
                                 SlowAttack("slow body", "-B -t POST -s 8192", ours),
                                 SlowAttack("slow read", "-X -k 3 -n 5 -w 1 -y 2 -z 1", ours)});
  RunCapture("rm -rf " + dir);
  return goal && worst <= 1000 ? 0 : 2;
}
