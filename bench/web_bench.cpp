// The printer's web resources over a working folder of 50,000 printed jobs.
//
// wrk (2 threads, 32 keep-alive connections) asks for "/json/joblist?last=10", "/xml/jobid-<n>"
// and "/json/status" while a job runs, each beside nginx serving the bytes of the same answer
// from a file in the same run, after one unmeasured second on each server. Goal: at least half
// of nginx's requests per second.
// Then the list page of 500 rows (all jobs), the export of the 50,000 jobs and "/json/envlog"
// over ten years of quarter-hour samples, each asked on a new connection, interleaved with a
// read of as much of the file as the answer reads (the list's shown records, the export's every
// record: into a buffer kept between requests, as the server keeps its list; the environment
// log whole into fresh memory, as the server reads it): p50 and p99. Goal: both at most 100 ms.
//
// Run pinned from a Release build, so that wrk, nginx and the server share the same cores:
//   taskset -c 4,5 build/rel/bench/web_bench [seconds per wrk run, default 5] [requests, 100]

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "bench_goals.h"
#include "platform/files.h"
#include "print/job_engine.h"
#include "web/web_fixture.h"
#include "web_load.h"

namespace {

using bench::RunCapture;
using bench::WrkResult;
using web_test::JobBytes;

constexpr int kJobs = 50000;
constexpr std::uint32_t kMode = 0x00010203;

// One GET on a new connection: the answer's body, empty unless the status was 200.
std::string Fetch(std::uint16_t port, const std::string& path) {
  const std::string raw = http_test::Exchange(
      port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 10000);
  const std::size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 200", 0) != 0 || end == std::string::npos) return {};
  return raw.substr(end + 4);
}

// The whole file read into a buffer of its size; its byte count.
std::size_t BareRead(const char* path) {
  const std::optional<std::string> bytes = platform::ReadFile(path);
  return bytes ? bytes->size() : 0;
}

// The last `tail` bytes of the file (all of it with 0) read into a buffer kept from the last
// read, as the server keeps its records in memory: no fresh page to fault in. Its byte count.
std::size_t KeptRead(const char* path, std::size_t tail) {
  static std::vector<char> kept;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  std::size_t done = 0;
  if (fstat(fd, &st) == 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    const std::size_t want = tail == 0 ? size : std::min(tail, size);
    if (kept.size() < want) kept.resize(want);
    while (done < want) {
      const ssize_t n = pread(fd, kept.data() + done, want - done,
                              static_cast<off_t>(size - want + done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  close(fd);
  return done;
}

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Latency {
  double p50 = 0, p99 = 0, ref_p50 = 0, ref_p99 = 0;
  std::size_t bytes = 0;
};

// The request and the read of what it reads, interleaved: the last `tail` bytes of its file (all
// with 0) into a kept buffer, or (not kept) the whole file into fresh memory.
Latency Measure(std::uint16_t port, const std::string& path, const char* file, bool kept,
                std::size_t tail, int requests) {
  std::vector<double> ours, bare;
  Latency l;
  for (int i = 0; i < requests; ++i) {
    auto start = std::chrono::steady_clock::now();
    const std::string body = Fetch(port, path);
    ours.push_back(MsSince(start));
    if (body.empty()) std::fprintf(stderr, "%s gave no answer\n", path.c_str());
    l.bytes = body.size();
    start = std::chrono::steady_clock::now();
    const std::size_t read = kept ? KeptRead(file, tail) : BareRead(file);
    bare.push_back(MsSince(start));
    if (read == 0) std::fprintf(stderr, "nothing read for %s\n", path.c_str());
  }
  l.p50 = bench::Percentile(ours, 0.5);
  l.p99 = bench::Percentile(ours, 0.99);
  l.ref_p50 = bench::Percentile(bare, 0.5);
  l.ref_p99 = bench::Percentile(bare, 0.99);
  std::printf("%-28s %9zu bytes  p50 %8.3f ms p99 %8.3f ms | reference p50 %7.3f ms p99 %7.3f ms\n",
              path.c_str(), l.bytes, l.p50, l.p99, l.ref_p50, l.ref_p99);
  std::fflush(stdout);
  return l;
}

struct Run {
  WrkResult ours, nginx;
  double Ratio() const {
    return nginx.requests_per_s > 0 ? ours.requests_per_s / nginx.requests_per_s : 0;
  }
};

Run Compare(const std::string& what, const std::string& ours, const std::string& nginx,
            int seconds) {
  Run r{bench::Wrk(ours, seconds), bench::Wrk(nginx, seconds)};
  std::printf("%-22s ours %8.0f req/s p50 %7.3f ms p99 %8.3f ms | nginx %8.0f req/s p50 %7.3f ms "
              "p99 %8.3f ms | ratio %.2f\n",
              what.c_str(), r.ours.requests_per_s, r.ours.p50_ms, r.ours.p99_ms,
              r.nginx.requests_per_s, r.nginx.p50_ms, r.nginx.p99_ms, r.Ratio());
  std::fflush(stdout);
  return r;
}

// "printjobs5.dat": a job an hour up to now, named, in the print mode, finished or stopped.
void WriteJobs(std::int64_t now) {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(kJobs) * print::kPrintedJobRecordBytes);
  for (int i = 0; i < kJobs; ++i) {
    const std::int64_t start = now - static_cast<std::int64_t>(kJobs - i) * 3600;
    JobBytes j = JobBytes::Job("Banner & flag <" + std::to_string(i) + ">", kMode, start,
                               start + 2400, i % 7 == 0 ? 2 : 1, 1000 + i % 5000);
    j.Ink(0, "Reactive", "R-100", 1, 2, 3, 4, 12.5f, 0.5f);
    j.Ink(1, "Reactive", "R-101", 2, 2, 3, 4, 7.25f, 0.5f);
    bytes.append(reinterpret_cast<const char*>(j.r.bytes.data()), j.r.bytes.size());
  }
  std::FILE* f = std::fopen("printjobs5.dat", "wb");
  if (f == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// "envlog.dat": ten years of samples, one every quarter hour, up to now.
void WriteEnvironmentLog(std::int64_t now) {
  constexpr std::int64_t kStep = 900, kSpan = 3653LL * 86400;
  std::string bytes;
  for (std::int64_t t = now - kSpan; t <= now; t += kStep) {
    char s[8] = {};
    platform::StoreLe32(reinterpret_cast<std::uint8_t*>(s), static_cast<std::uint32_t>(t));
    s[4] = static_cast<char>(18 + t / kStep % 12);
    s[5] = static_cast<char>(35 + t / kStep % 30);
    bytes.append(s, sizeof s);
  }
  std::FILE* f = std::fopen("envlog.dat", "wb");
  if (f == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int requests = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  signal(SIGPIPE, SIG_IGN);
  char dir_template[] = "/tmp/plx_web_bench_XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  // nginx's workers drop root to read the files: the folder must be open to them.
  RunCapture("chmod 755 " + dir + " && mkdir -p " + dir + "/Http");
  if (chdir(dir.c_str()) != 0) return 1;
  const std::int64_t now = std::time(nullptr);
  WriteJobs(now);
  WriteEnvironmentLog(now);

  int met_all = 0;
  {
    ParmRegistry registry{ParmRegistry::Options{.start_saver_thread = false}};
    ScopedParmRegistry use_registry{registry};
    PlxAppCore app;
    PlxParameters parms;
    parms.Define(app.config, 0);
    QELparm::Load();
    app.LoadPrintedJobs();
    web_test::RecordingHost host;
    web::SetPrinterWebHost(&host);
    // A job running: the record the engine keeps while it prints.
    {
      std::lock_guard lock(print::PrintedRecordMutex());
      JobBytes running = JobBytes::Job("Running banner", kMode, now - 600, now, 0, 800);
      std::copy(running.r.bytes.begin(), running.r.bytes.end(), print::PrintedRecord().begin());
    }
    app.SetMachineState(3);

    HttpRouteTable routes;
    RegisterPrinterResources(routes);
    RegisterFrameworkResources(routes);
    HttpServerSettings settings;
    settings.routes = &routes;
    // Every request has the highest level: the list page asks for one.
    settings.floor_level = [] { return 5; };
    QELhttp server("/", std::move(settings));
    if (!server.Listen("HTTP", 0, true, true)) return 1;
    const std::uint16_t port = server.LocalPort();
    const std::string ours = "http://127.0.0.1:" + std::to_string(port);

    const std::string job_path = "/xml/jobid-" + std::to_string(kJobs / 2);
    struct Document {
      std::string what, path, file;
    } documents[] = {{"/json/joblist?last=10", "/json/joblist?last=10", "/joblist10.json"},
                     {"/xml/jobid-<n>", job_path, "/jobid.xml"},
                     {"/json/status (running)", "/json/status", "/status.json"}};
    for (const Document& d : documents) {
      const std::string body = Fetch(port, d.path);
      if (body.empty()) std::fprintf(stderr, "%s gave no answer\n", d.path.c_str());
      WriteFile(dir + "/Http" + d.file, body);
    }
    bench::Nginx nginx;
    if (!nginx.Start(dir, dir + "/Http", "/status.json")) {
      RunCapture("rm -rf " + dir);
      return 1;
    }
    std::printf("%d jobs, %s of environment samples\n", kJobs,
                std::to_string(BareRead("envlog.dat") / 8).c_str());
    // Unmeasured: both servers start their workers and fault their memory in.
    bench::Wrk(ours + "/json/status", 1);
    bench::Wrk(nginx.Base() + "/status.json", 1);
    std::vector<bench::Goal> goals;
    for (const Document& d : documents) {
      const Run r = Compare(d.what, ours + d.path, nginx.Base() + d.file, seconds);
      goals.push_back({d.what + " requests/s", r.ours.requests_per_s, r.nginx.requests_per_s,
                       "req/s", "nginx, same bytes", bench::Bound::RatioAtLeast, 0.5});
    }
    nginx.Stop();

    // The list page copies the 500 records it shows and the export every record from the list the
    // server keeps in memory: their references read as much of the file into a kept buffer.
    // "/json/envlog" reads its file whole into fresh memory, as its reference does.
    const struct {
      std::string what, path;
      const char* file;
      bool kept;
      std::size_t tail;
      std::string reference;
    } pages[] = {{"list page of 500 rows", "/pjlist?time_range=0", "printjobs5.dat", true,
                  500 * print::kPrintedJobRecordBytes, "the 500 records read into a kept buffer"},
                 {"export of 50,000 jobs", "/PrintedJobs-all.csv?time_range=0", "printjobs5.dat",
                  true, 0, "the file read into a kept buffer"},
                 {"/json/envlog over ten years", "/json/envlog", "envlog.dat", false, 0,
                  "a bare read of the file"}};
    for (const auto& p : pages) {
      const Latency l = Measure(port, p.path, p.file, p.kept, p.tail, requests);
      goals.push_back({p.what + " p50", l.p50, l.ref_p50, "ms", p.reference + ", p50",
                       bench::Bound::AtMost, 100});
      goals.push_back({p.what + " p99", l.p99, l.ref_p99, "ms", p.reference + ", p99",
                       bench::Bound::AtMost, 100});
    }
    for (const bench::Goal& g : goals) met_all += bench::PrintGoal(g) ? 0 : 1;
    {
      std::lock_guard lock(print::PrintedRecordMutex());
      print::PrintedRecord().fill(0);
    }
    web::SetPrinterWebHost(nullptr);
  }
  if (chdir("/") == 0) RunCapture("rm -rf " + dir);
  return met_all == 0 ? 0 : 2;
}
