// The print engine's throughput. Conversion: one destination row of each kernel family over a
// 1.6 m wide job at 600 dpi, on one core, beside memcpy of the same output bytes (goal: 1 GB/s of
// swathe output per core). DataPort to sink: whole jobs of mode A (1 pass, 2 bits) and C
// (2 passes, 4 bits), 8 colours, 1.6 m wide, through TCP, the receive ring, the print processor
// and the swathe hand-over, beside the same stream read and dropped by DataPort alone (goal:
// 614 MB/s of raster sustained), with the peak shared memory the swathe mappings hold. Each job
// reports its whole-job rate (raster_MBps: first byte sent to the job's end) and its sustained
// rate (sustained_MBps: see BM_DataPortToSink); the long jobs have at least 10 swathes.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_goals.h"
#include "platform/byte_order.h"
#include "platform/large_buffer.h"
#include "platform/named_mapping.h"
#include "platform/socket.h"
#include "print/conversion.h"
#include "print/dataport_host.h"
#include "print/dataport_session.h"
#include "print/job_engine.h"
#include "print/job_record.h"
#include "print/network.h"
#include "print/print_modes.h"
#include "print/print_path.h"
#include "print/printer_ports.h"
#include "print/receive_ring.h"
#include "printing_sink.h"
#include "rip_client/rip_client.h"

namespace {

constexpr int kWidth = 37800;  // 1.6 m at 600 dpi

using Clock = std::chrono::steady_clock;

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Family {
  const char* code;
  int passes;
  int drops_per_dot;
};

// Goals per family: 1 GB/s of output per second on a core, and 4% of memcpy's rate.
void BM_Conversion(benchmark::State& state, Family f) {
  print::Conversion conversion;
  print::ConversionJob job;
  job.code = print::ModeCode(f.code);
  job.passes = f.passes;
  job.drops_per_dot = f.drops_per_dot;
  const print::ConversionSetup setup = conversion.Build(job);
  const int bits = f.drops_per_dot < 4 ? 2 : 4;
  const int data_width = (kWidth + 31) / 32 * 32 / (setup.halves ? 2 : 1);
  std::vector<std::uint8_t> src(static_cast<std::size_t>((kWidth + 64) * bits / 8));
  std::mt19937 random(1);
  for (auto& b : src) b = static_cast<std::uint8_t>(random());
  std::vector<std::uint8_t> noise(static_cast<std::size_t>((kWidth + 15) / 16 * 4));
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  const std::size_t out_bytes = static_cast<std::size_t>(data_width) * 2 / 8;
  std::vector<std::uint8_t> out(out_bytes), copy(out_bytes);
  Clock::duration convert{}, reference{};
  int swathe = 0;
  const auto loop_start = Clock::now();
  const double cpu_start = ThreadCpuSeconds();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    conversion.ConvertRow(src.data(), src.size(), noise.data(), noise.size(), out.data(), out_bytes,
                          swathe++, 0, kWidth, data_width, 2);
    benchmark::DoNotOptimize(out.data());
    const auto t1 = Clock::now();
    std::memcpy(copy.data(), src.data(), out_bytes);
    benchmark::DoNotOptimize(copy.data());
    reference += Clock::now() - t1;
    convert += t1 - t0;
  }
  // The share of the loop's time the thread had a core: a shared machine takes the rest, and a
  // rate per core counts only the time on one.
  const double on_core = std::clamp(
      (ThreadCpuSeconds() - cpu_start) /
          std::max(1e-9, std::chrono::duration<double>(Clock::now() - loop_start).count()),
      0.01, 1.0);
  const double seconds = std::chrono::duration<double>(convert).count();
  const double bytes = static_cast<double>(out_bytes) * static_cast<double>(state.iterations());
  const double gbps = bytes / seconds / 1e9;
  const double memcpy_gbps = bytes / std::chrono::duration<double>(reference).count() / 1e9;
  state.counters["out_GBps"] = gbps;
  state.counters["out_GBps_per_core"] = gbps / on_core;
  state.counters["vs_memcpy"] = seconds / std::chrono::duration<double>(reference).count();
  const std::string name = std::string("conversion ") + f.code;
  bench::Goals::Record({name + " per core", gbps / on_core, memcpy_gbps / on_core, "GB/s",
                        "memcpy of the output bytes", bench::Bound::AtLeast, 1.0});
  bench::Goals::Record({name + " beside memcpy", gbps, memcpy_gbps, "GB/s",
                        "memcpy of the output bytes", bench::Bound::RatioAtLeast, 0.04});
}

class Remote final : public print::PrintMachine {
 public:
  bool IsRemoteMode() override { return true; }
  void EnterLocalMode(bool) override {}
};

// DataPort alone: every line read into a scratch slot and dropped.
class DroppingHost final : public print::DataPortHost {
 public:
  void Log(const char*) override {}
  void RaiseError(int, int) override {}
  bool StartJob() override {
    print::JobParameters& p = print::Job().p;
    p.line_size = (p.width + 64) * p.bits_per_pixel / 8;
    slot_.assign(static_cast<std::size_t>(p.line_size), 0);
    JobState.store(kJobReceiving);
    return true;
  }
  void UpdateJobHeight(std::uint32_t) override {}
  std::span<std::uint8_t> LineSlot(int) override { return slot_; }
  void CommitLine() override {}
  void EndJob(bool) override {
    print::ClearJobRecord();
    ends_.fetch_add(1);
  }
  bool OrderNumberRequired() override { return false; }
  void EnterLocalMode() override {}
  std::atomic<int> ends_{0};

 private:
  std::vector<std::uint8_t> slot_;
};

// CPU time of the whole process (every thread, user and system) so far.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long PeakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string MappingPrefix() { return "plxbench" + std::to_string(getpid()) + "_"; }

// Bytes of shared memory the benchmark's swathe mappings hold now.
double SharedBytes() {
  const std::string prefix = MappingPrefix();
  double bytes = 0;
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return 0;
  while (dirent* e = readdir(dir)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    struct stat st {};
    if (stat((std::string("/dev/shm/") + e->d_name).c_str(), &st) == 0)
      bytes += static_cast<double>(st.st_blocks) * 512;
  }
  closedir(dir);
  return bytes;
}

// A job's command stream: its start, a block of raster lines sent `repeats` times, its end, so that
// a long job needs no more memory than its block.
struct JobStream {
  rip::Bytes head, lines, tail;
  int repeats = 1;
  std::uint32_t height = 0;
};

// The stream of the spec's job with `height` raster lines, its block `block_lines` long (a divisor
// of height).
JobStream BuildStream(rip::JobSpec spec, std::uint32_t height, std::uint32_t block_lines) {
  spec.height = block_lines;
  const rip::BuiltJob built = rip::BuildJob(spec);
  const rip::Bytes& s = built.stream;
  std::size_t pos = 0;
  std::size_t height_at = 0;
  while (pos + 3 < s.size() && s[pos + 1] != 'D') {
    if (s[pos + 1] == 'S') height_at = pos + 3 + 4;
    pos += 3 + std::max<std::size_t>(s[pos + 2], 1);
  }
  JobStream stream;
  stream.head.assign(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(pos));
  platform::StoreLe32(stream.head.data() + height_at, height);
  const rip::Bytes end = rip::Command('E', {});
  stream.lines.assign(s.begin() + static_cast<std::ptrdiff_t>(pos),
                      s.end() - static_cast<std::ptrdiff_t>(end.size()));
  stream.tail = end;
  stream.repeats = static_cast<int>(height / block_lines);
  stream.height = height;
  return stream;
}

// Sends the stream as the RIP client does (64 KiB sends) and waits for the printer to close.
void SendStream(std::uint16_t port, const JobStream& stream) {
  platform::Socket socket;
  if (socket.Open(platform::SocketKind::Tcp) != 0 ||
      socket.Connect({platform::kLoopbackAddress, port}, 10000) != 0)
    return;
  auto send = [&](const rip::Bytes& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const std::size_t chunk = std::min<std::size_t>(bytes.size() - sent, 65536);
      const platform::IoResult r =
          socket.Send(std::as_bytes(std::span(bytes.data() + sent, chunk)));
      if (r.bytes < 1) return false;
      sent += static_cast<std::size_t>(r.bytes);
    }
    return true;
  };
  if (!send(stream.head)) return;
  for (int k = 0; k < stream.repeats; ++k)
    if (!send(stream.lines)) return;
  if (!send(stream.tail)) return;
  socket.SetReceiveTimeout(60000);
  std::byte byte[1];
  socket.Receive(byte);
}

double SendSeconds(print::DataPortService& service, const JobStream& stream,
                   const std::function<bool()>& done, double* peak_shared) {
  const auto t0 = Clock::now();
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    SendStream(service.Port(), stream);
    sent.store(true);
  });
  while (!sent.load() || !done()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    *peak_shared = std::max(*peak_shared, SharedBytes());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  sender.join();
  return seconds;
}

// A bare first touch (one written byte a page) of `bytes` of fresh memory of the ring's kind.
double FirstTouchSeconds(std::size_t bytes) {
  platform::LargeBuffer fresh;
  const auto t0 = Clock::now();
  if (!fresh.Allocate(bytes)) return 0;
  for (std::size_t at = 0; at < bytes; at += 4096) fresh.data()[at] = 1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Whole jobs (first byte sent to the job's end) and their steady state: the raster bytes of the
// lines the job's later swathes needed beyond its first swathe's block, over the time from the
// first swathe's hand-over to the sink to the last one's. The controllers buffer swathes before
// they print, so the start (ring, first block's arrival, first mappings) is not part of it. A
// first swathe handed over sooner lengthens that window: compare whole-job rates and CPU time
// too.
void BM_DataPortToSink(benchmark::State& state, const char* what, int passes, int drops_per_dot,
                       std::uint32_t height, std::uint32_t block_lines) {
  platform::SetMappingNamePrefix(MappingPrefix());
  static Remote remote;
  static PrintingSink sink(4);
  print::SetPrintMachine(&remote);
  print::SetPrintModeSettingsSource([] { return print::PrintModeSettings{}; });
  print::SetJobSettingsSource([] {
    print::JobSettings s;
    s.printing_width_mm = 3200;
    s.printable_width_mm = 3200;
    s.encoder_resolution = 1200;
    s.colors = 8;
    return s;
  });
  InitPrintModes();
  print::SetHeadClient(&sink);
  rip::JobSpec spec;
  spec.width = kWidth;
  spec.passes = static_cast<std::uint8_t>(passes);
  spec.drops_per_dot = static_cast<std::uint8_t>(drops_per_dot);
  spec.colors = 8;
  spec.direction = 1;
  const JobStream stream = BuildStream(spec, height, block_lines);
  const double line_raster = static_cast<double>(rip::LineBytes(spec)) * 8;
  const double raster = line_raster * height;

  print::ProgramDataPortHost host;
  DroppingHost dropping;
  double engine_s = 0, reference_s = 0, peak_shared = 0, unused_peak = 0;
  double steady_bytes = 0, steady_s = 0, window_bytes = 0, engine_cpu = 0, reference_cpu = 0;
  int fewest_swathes = INT32_MAX;
  // Whole-job seconds of the first job (a fresh ring) and of the later ones (the ring kept), and
  // the bare first touch of as many fresh pages as the ring holds, after each job.
  double fresh_ring_s = 0, kept_ring_s = 0, touch_s = 0, touched_bytes = 0;
  int jobs = 0;
  for (auto _ : state) {
    {
      print::DataPortService service;
      service.Start(0, dropping);
      const int before = dropping.ends_.load();
      const double cpu0 = CpuSeconds();
      reference_s += SendSeconds(
          service, stream, [&] { return dropping.ends_.load() > before; }, &unused_peak);
      reference_cpu += CpuSeconds() - cpu0;
      service.Stop();
    }
    {
      print::DataPortService service;
      service.Start(0, host);
      sink.Reset();
      const double cpu0 = CpuSeconds();
      const double job_s = SendSeconds(
          service, stream,
          [&] {
            return print::Job().p.job_name[0] == '\0' && JobState.load() == kJobIdle &&
                   print::PrintedRecord()[704] != 0;
          },
          &peak_shared);
      engine_s += job_s;
      (jobs++ == 0 ? fresh_ring_s : kept_ring_s) += job_s;
      engine_cpu += CpuSeconds() - cpu0;
      service.Stop();
      print::PrintedRecord()[704] = 0;
    }
    touch_s += FirstTouchSeconds(print::TheReceiveRing().HeldBytes());
    touched_bytes += static_cast<double>(print::TheReceiveRing().HeldBytes());
    const int swathes = sink.HandedOver();
    fewest_swathes = std::min(fewest_swathes, swathes);
    if (swathes >= 2) {
      auto needed = [&](int s) {
        return static_cast<double>(
            std::clamp<std::int64_t>(sink.Noted(s).lines, 0, static_cast<std::int64_t>(height)));
      };
      steady_bytes += (needed(swathes - 1) - needed(0)) * line_raster;
      auto received = [&](int s) {
        return static_cast<double>(std::clamp<std::int64_t>(sink.Noted(s).received, 0,
                                                            static_cast<std::int64_t>(height)));
      };
      window_bytes += (received(swathes - 1) - received(0)) * line_raster;
      steady_s +=
          std::chrono::duration<double>(sink.Noted(swathes - 1).at - sink.Noted(0).at).count();
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["raster_MBps"] = raster * n / engine_s / 1e6;
  state.counters["dataport_only_MBps"] = raster * n / reference_s / 1e6;
  state.counters["vs_dataport_only"] = engine_s / reference_s;
  state.counters["sustained_MBps"] = steady_s > 0 ? steady_bytes / steady_s / 1e6 : 0;
  // What DataPort took in over the same window: lines that later swathes need may have arrived
  // before it (the ring holds about two swathes), so this one does not count them.
  state.counters["window_input_MBps"] = steady_s > 0 ? window_bytes / steady_s / 1e6 : 0;
  state.counters["sustained_vs_dataport_only"] =
      steady_bytes > 0 ? (raster * n / reference_s) / (steady_bytes / steady_s) : 0;
  // CPU seconds per GB of raster, sender included: steadier than rates on a shared machine.
  state.counters["cpu_s_per_GB"] = engine_cpu / (raster * n / 1e9);
  state.counters["dataport_only_cpu_s_per_GB"] = reference_cpu / (raster * n / 1e9);
  state.counters["swathes"] = fewest_swathes;
  state.counters["job_MB"] = raster / 1e6;
  state.counters["peak_rss_MB"] = static_cast<double>(PeakRssKb()) / 1024;
  state.counters["peak_shared_MB"] = peak_shared / 1e6;
  state.counters["fresh_ring_MBps"] = fresh_ring_s > 0 ? raster / fresh_ring_s / 1e6 : 0;
  state.counters["kept_ring_MBps"] = kept_ring_s > 0 ? raster * (jobs - 1) / kept_ring_s / 1e6 : 0;
  state.counters["ring_MB"] = touched_bytes / n / 1e6;
  state.counters["ring_first_touch_ms"] = touch_s / n * 1e3;
  bench::Goals::Record({std::string("DataPort to sink, ") + what + ", whole job",
                        raster * n / engine_s / 1e6, raster * n / reference_s / 1e6, "MB/s",
                        "DataPort alone, the same stream; first touch of the ring's fresh pages " +
                            std::to_string(static_cast<int>(touch_s / n * 1e3)) + " ms",
                        bench::Bound::AtLeast, 614});
  print::SetHeadClient(nullptr);
  print::SetPrintMachine(nullptr);
}

}  // namespace

// A StatusPort poll as a RIP makes it: the seven requests one after another on one connection,
// each answer read whole before the next request (goal: well under a millisecond per poll on
// loopback; an answer held by the peer's delayed acknowledgement costs about 40 ms).
void BM_StatusPortPoll(benchmark::State& state) {
  print::PortService& service = print::StatusPortService();
  if (!service.Start(0)) {
    state.SkipWithError("StatusPort cannot listen");
    return;
  }
  platform::Socket client;
  if (client.Open(platform::SocketKind::Tcp) != 0 ||
      client.Connect({platform::kLoopbackAddress, service.Port()}, 5000) != 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::vector<std::uint8_t> answer(1 << 20);
  for (auto _ : state) {
    for (std::uint8_t request = 1; request <= 7; ++request) {
      const int width = request == 3 ? 4 : 2;
      std::uint8_t length[4] = {};
      if (print::SendAll(client, &request, 1) != 1 ||
          print::RecvExact(client, length, width) != width) {
        state.SkipWithError("StatusPort did not answer");
        return;
      }
      const std::uint32_t size =
          width == 4 ? platform::LoadLe32(length) : platform::LoadLe16(length);
      if (size > answer.size() ||
          (size > 0 && print::RecvExact(client, answer.data(), static_cast<int>(size)) !=
                           static_cast<int>(size))) {
        state.SkipWithError("StatusPort answer cut short");
        return;
      }
    }
  }
  client.Close();
  service.Stop();
  service.ShutdownClients();
}

BENCHMARK_CAPTURE(BM_Conversion, copy_A, Family{"A", 1, 3});
BENCHMARK_CAPTURE(BM_Conversion, noise_2at, Family{"2@", 2, 3});
BENCHMARK_CAPTURE(BM_Conversion, split_2A, Family{"2A", 2, 3});
BENCHMARK_CAPTURE(BM_Conversion, split_noise_4A, Family{"4A", 4, 3});
BENCHMARK_CAPTURE(BM_Conversion, q2_word_AQ2, Family{"AQ2", 1, 3});
BENCHMARK_CAPTURE(BM_Conversion, q2_noise_2AQ2, Family{"2AQ2", 2, 3});
BENCHMARK_CAPTURE(BM_Conversion, two_pattern_CQ2, Family{"CQ2", 1, 7});
BENCHMARK_CAPTURE(BM_Conversion, pair_2C, Family{"2C", 4, 7});
BENCHMARK_CAPTURE(BM_Conversion, pair_noise_4C, Family{"4C", 8, 7});
BENCHMARK_CAPTURE(BM_Conversion, phase_word_C, Family{"C", 2, 7});
BENCHMARK_CAPTURE(BM_Conversion, two_phase_3C, Family{"3C", 6, 7});
BENCHMARK_CAPTURE(BM_Conversion, three_position_E, Family{"E", 3, 9});
BENCHMARK_CAPTURE(BM_Conversion, three_position_pair_2E, Family{"2E", 6, 9});
// 6000 lines: 3 swathes in A, 6 in C; the long jobs give at least 10 swathes each.
BENCHMARK_CAPTURE(BM_DataPortToSink, mode_A, "mode A", 1, 3, 6000, 6000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DataPortToSink, mode_C, "mode C", 2, 7, 6000, 6000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DataPortToSink, long_mode_A, "long mode A", 1, 3, 28160, 1408)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DataPortToSink, long_mode_C, "long mode C", 2, 7, 14080, 1408)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_StatusPortPoll)->Unit(benchmark::kMillisecond)->UseRealTime();
PLX_BENCHMARK_MAIN()
