// The web server under load, against nginx in the same run.
//
// wrk (2 threads, 32 keep-alive connections) asks our server and nginx for the same static file
// (also with four requests pipelined on each connection) and for the bytes of "/json/devices"
// with 16 and with 64 devices (ours builds the document, nginx serves a file of it), after one
// unmeasured second on each server; each run reports requests per second, p50 and p99. Goals:
// the static file at least nginx's requests per second with a p99 at most twice nginx's, and
// "/json/devices" at 64 devices at least half of nginx's requests per second. The cost of one
// device in the document is printed from building it alone (the resource called in a loop) at
// both sizes.
// Then slowhttptest holds 200 connections in slow headers, slow body and slow read while a
// probe asks "/json/devices" every 100 ms on a new connection: no probe may wait over 1 s.
//
// Run pinned from a Release build, so that wrk, nginx and the server share the same cores:
//   taskset -c 4,5 build/rel/bench/http_bench [seconds per wrk run, default 5]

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
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_goals.h"
#include "web_load.h"
#include "frameworklib/http/framework_resources.h"
#include "frameworklib/http/qelhttp.h"
#include "frameworklib/qelapp.h"

namespace {

using bench::RunCapture;
using bench::Wrk;
using bench::WrkResult;

// Enters version texts until the list holds n of them.
void FillDevices(QELapp& app, std::size_t n) {
  for (int i = 0; app.Versions().size() < n && i < QELapp::kVersionEntries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Device %02d", i);
    app.SetVersion(name, "4.2.1 (build 2026-12-01)");
  }
}

// Microseconds to build the "/json/devices" document once, as the server calls it.
double BuildDocumentUs(HttpRouteTable& routes) {
  QELhttpresource* resource = nullptr;
  for (int t = 0; t < 2 && resource == nullptr; ++t)
    for (const HttpRoute& route : routes.Table(t))
      if (RouteMatches(route, "/json/devices")) {
        resource = route.resource;
        break;
      }
  if (resource == nullptr) return 0;
  HttpRequest request;
  request.url = "/json/devices";
  constexpr int kRounds = 20000;
  std::size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    resource->Call(request);
    bytes += resource->TakeBody().size();
    resource->Reset();
  }
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  return bytes > 0 ? us / kRounds : 0;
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

struct Run {
  WrkResult ours, nginx;
  double Ratio() const {
    return nginx.requests_per_s > 0 ? ours.requests_per_s / nginx.requests_per_s : 0;
  }
};

Run Compare(const char* what, const std::string& ours, const std::string& nginx, int seconds,
            const std::string& script = {}) {
  Run r{Wrk(ours, seconds, script), Wrk(nginx, seconds, script)};
  std::printf("%-17s ours %8.0f req/s p50 %7.3f ms p99 %8.3f ms | nginx %8.0f req/s p50 %7.3f ms "
              "p99 %8.3f ms | ratio %.2f\n",
              what, r.ours.requests_per_s, r.ours.p50_ms, r.ours.p99_ms, r.nginx.requests_per_s,
              r.nginx.p50_ms, r.nginx.p99_ms, r.Ratio());
  std::fflush(stdout);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  signal(SIGPIPE, SIG_IGN);
  char dir_template[] = "/tmp/plx_http_bench_XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  // nginx's workers drop root to read the files: the folder must be open to them.
  RunCapture("chmod 755 " + dir + " && mkdir -p " + dir + "/Http");
  std::string css;
  for (int i = 0; i < 100; ++i) css += ".c" + std::to_string(i) + " { margin: 0; padding: 1px; }\n";
  std::ofstream(dir + "/Http/app.css") << css;

  QELapp app;
  HttpRouteTable routes;
  RegisterFrameworkResources(routes);
  HttpServerSettings settings;
  settings.static_roots = {dir + "/Http"};
  settings.routes = &routes;
  settings.floor_level = [] { return 0; };
  QELhttp server("/", settings);
  if (!server.Listen("HTTP", 0, true, true)) return 1;
  const std::uint16_t port = server.LocalPort();
  const std::string ours = "http://127.0.0.1:" + std::to_string(port);

  bench::Nginx nginx;
  if (!nginx.Start(dir, dir + "/Http", "/app.css")) {
    RunCapture("rm -rf " + dir);
    return 1;
  }
  const std::string base_nginx = nginx.Base();

  // Unmeasured: both servers start their workers (nginx its processes, ours a thread per
  // connection, kept for the next) and fault their memory in.
  Wrk(ours + "/app.css", 1);
  Wrk(base_nginx + "/app.css", 1);
  const Run file = Compare("static file", ours + "/app.css", base_nginx + "/app.css", seconds);
  // Four requests written at once on each connection: each answer is a write of its own, which
  // must not wait for the acknowledgement of the one before.
  const std::string pipeline = dir + "/pipeline.lua";
  std::ofstream(pipeline) << "init = function(args)\n  local r = {}\n"
                          << "  for i = 1, 4 do r[i] = wrk.format(nil, wrk.path) end\n"
                          << "  req = table.concat(r)\nend\n"
                          << "request = function() return req end\n";
  Compare("static file x4", ours + "/app.css", base_nginx + "/app.css", seconds, pipeline);
  // The version list only grows: 16 devices are measured before it is filled to 64.
  constexpr std::size_t kFew = 16, kMany = QELapp::kVersionEntries;
  Run devices[2];
  double build_us[2] = {};
  for (const std::size_t n : {kFew, kMany}) {
    FillDevices(app, n);
    const int i = n == kMany;
    build_us[i] = BuildDocumentUs(routes);
    const std::string name = "/devices" + std::to_string(n) + ".json";
    std::ofstream(dir + "/Http" + name) << RunCapture("curl -s " + ours + "/json/devices");
    const std::string what = "/json/devices " + std::to_string(n);
    devices[i] = Compare(what.c_str(), ours + "/json/devices", base_nginx + name, seconds);
  }
  nginx.Stop();

  const double devices_added = static_cast<double>(kMany - kFew);
  std::printf("cost per device in the document: %.3f us to build (%.2f us at %zu devices, %.2f us "
              "at %zu)\n",
              (build_us[1] - build_us[0]) / devices_added, build_us[0], kFew, build_us[1], kMany);

  bool met = bench::PrintGoal({"static file requests/s", file.ours.requests_per_s,
                               file.nginx.requests_per_s, "req/s", "nginx, same file",
                               bench::Bound::RatioAtLeast, 1.0});
  met = bench::PrintGoal({"static file p99", file.ours.p99_ms, file.nginx.p99_ms, "ms",
                          "nginx, same file", bench::Bound::RatioAtMost, 2.0}) &&
        met;
  met = bench::PrintGoal({"/json/devices at 64 devices requests/s", devices[1].ours.requests_per_s,
                          devices[1].nginx.requests_per_s, "req/s", "nginx, same bytes",
                          bench::Bound::RatioAtLeast, 0.5}) &&
        met;
  std::fflush(stdout);

  const double worst = std::max({SlowAttack("slow headers", "-H", port),
                                 SlowAttack("slow body", "-B -t POST -s 8192", port),
                                 SlowAttack("slow read", "-X -k 3 -n 5 -w 1 -y 2 -z 1", port)});
  RunCapture("rm -rf " + dir);
  return met && worst <= 1000 ? 0 : 2;
}
