// The head-controller link against stand-in controllers on loopback, each beside a reference
// doing the same work in the same run:
//   1. the command round trip (ZavHC_RequestStatus) p50/p99 beside a bare 32-byte request and
//      4-byte reply on a plain socket to the same stand-in;
//   2. swathe transfer to 8 stand-ins (8 colour rows, one bank, one sender thread per
//      controller) as bytes and by mapping name, in MB/s of swathe data, beside memcpy of the
//      same bytes;
//   3. whole RIP jobs (8 colours, 1.6 m wide, one pass, 2 bits) over DataPort through the job
//      engine and the link to 8 stand-ins, as bytes and by mapping name, in MB/s of raster,
//      beside the same job handed to a sink that prints every swathe at once, and to the sink
//      that first sends each swathe's bytes bare on a loopback connection per controller to a
//      reading thread (the reference of the transfer as bytes: the stand-ins' share of the cores
//      is then in both), after one unmeasured job to the sink and one in each transfer mode.
//      Goals: as bytes >= 0.8x the sink with the bare transfer, by mapping name >= 0.8x the sink
//      and >= 614 MB/s;
//   4. the same on a long job (at least 10 swathes), with the sustained rate beside the whole-job
//      rate. Sustained: the raster lines the job's later swathes consumed (every line after the
//      first swathe's block of nozzles-used lines) x 8 colours x line bytes, over the time from
//      the delivery of the first swathe to that of the last. Delivered: with the link, when every
//      head has acknowledged it as received (the swathe-ready signal); with the sink, when its
//      eighth colour row is handed over. Printing starts after 3 buffered swathes, so the one-off
//      start-up (the job's first mappings) is absorbed by the buffer: the sustained rate is the
//      one the head rate is compared with. Goal: as bytes >= 0.8x the sink with the bare
//      transfer.
//
// Usage: zavhc_bench [rounds] [swathes] [job lines] [long job swathes]   (defaults 5000, 24, 6000
// and 12; run from an optimised build)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_goals.h"
#include "platform/byte_order.h"
#include "platform/named_mapping.h"
#include "print/dataport_host.h"
#include "print/head_client_link.h"
#include "print/head_setup.h"
#include "print/head_test_support.h"
#include "print/job_engine.h"
#include "print/job_record.h"
#include "print/network.h"
#include "print/pass_loop.h"
#include "print/print_modes.h"
#include "print/print_path.h"
#include "print/zavhc_swathe.h"
#include "printing_sink.h"
#include "rip_client/rip_client.h"

namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void RoundTrips(int rounds) {
  head_test::HeadRig rig(1, 1, 1);
  if (!rig.BringUp()) {
    std::printf("bring-up failed\n");
    return;
  }
  platform::Socket bare;
  bare.Open(platform::SocketKind::Tcp);
  bare.Connect({platform::kLoopbackAddress, rig.Sim(1).CommandPort()},
               5000);  // replaces the link's
  bare.SetNoDelay(true);
  std::vector<double> link_us, bare_us;
  std::uint8_t block[32] = {};
  platform::StoreLe32(block, 29);
  std::uint8_t reply[4];
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    bare.Send({reinterpret_cast<std::byte*>(block), 32});
    std::size_t got = 0;
    while (got < 4)
      got += static_cast<std::size_t>(
          bare.Receive({reinterpret_cast<std::byte*>(reply) + got, 4 - got}).bytes);
    bare_us.push_back(Us(Clock::now() - t0));
  }
  bare.Close();
  ZavHC_Disconnect();
  if (!rig.BringUp()) return;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    ZavHC_RequestStatus(0);
    link_us.push_back(Us(Clock::now() - t0));
  }
  std::printf(
      "command round trip: link p50 %.1f us p99 %.1f us; bare p50 %.1f us p99 %.1f us; ratio p50 "
      "%.2f\n",
      Percentile(link_us, 0.5), Percentile(link_us, 0.99), Percentile(bare_us, 0.5),
      Percentile(bare_us, 0.99), Percentile(link_us, 0.5) / Percentile(bare_us, 0.5));
}

void Transfer(int swathes, bool by_name) {
  constexpr int kWidth = 9600;  // 0.4 m at 600 dpi per swathe
  head_test::HeadRig rig(8, 8, 1, [](hc_sim::SimOptions& o) { o.hash_swathes = false; });
  if (!rig.BringUp()) {
    std::printf("bring-up failed\n");
    return;
  }
  print::ClearJobRecord();
  print::JobParameters& p = print::Job().p;
  p.data_width = kWidth;
  p.data_x_resolution = 600;
  p.head_bits_per_pixel = 2;
  p.total_swathes = swathes;
  p.passes = 1;
  p.interlace = 1;
  p.swathe_size = 2558 * kWidth * 2 / 8;
  p.reversed_rows = by_name ? 1 : 0;
  p.job_flags = 0x40;
  HEAD_StartJob();
  const std::size_t size = static_cast<std::size_t>(p.swathe_size);
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 13);
  std::vector<std::string> names(8);
  if (by_name) {
    for (int k = 0; k < 8; ++k) {
      names[k] = "PLXSW:" + std::to_string(::getpid()) + "-b-" + std::to_string(k);
      const int fd = ::shm_open(("/" + names[k]).c_str(), O_CREAT | O_RDWR, 0600);
      if (ftruncate(fd, static_cast<off_t>(size)) != 0 ||
          write(fd, data.data(), size) != static_cast<ssize_t>(size))
        std::printf("mapping failed\n");
      ::close(fd);
    }
  }
  auto t0 = Clock::now();
  std::vector<std::thread> senders;
  for (int row = 0; row < 8; ++row) {
    senders.emplace_back([&, row] {
      for (int s = 0; s < swathes; ++s)
        ZavHC_SendSwathe(row, 0, s, data.data(), by_name ? names[row].c_str() : nullptr);
    });
  }
  for (auto& t : senders) t.join();
  testing_support::WaitUntil([&] { return print::Counters().delivered_total.load() >= swathes; },
                             120'000);
  const double link_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const double bytes = static_cast<double>(size) * 8 * swathes;

  std::vector<std::uint8_t> out(size);
  t0 = Clock::now();
  for (int i = 0; i < 8 * swathes; ++i) {
    std::memcpy(out.data(), data.data(), size);
    data[static_cast<std::size_t>(i) % size] ^= out[size - 1];  // keeps the copies
  }
  const double copy_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf(
      "swathes %s to 8 controllers: %.0f MB/s (memcpy %.0f MB/s, ratio %.3f); %d x 8 swathes of "
      "%zu bytes\n",
      by_name ? "by mapping name" : "as bytes", bytes / link_s / 1e6, bytes / copy_s / 1e6,
      (bytes / link_s) / (bytes / copy_s), swathes, size);
  for (const auto& n : names)
    if (!n.empty()) ::shm_unlink(("/" + n).c_str());
  JobState.store(kJobIdle);
}

// The bare transfer: each controller's swathe bytes sent on a loopback TCP connection of its own
// to a thread that reads them into a kept buffer, as a stand-in receives them, without the link's
// protocol. Beside the sink it is the reference that carries the stand-ins' share of the cores.
class BareDrains {
 public:
  static constexpr int kControllers = 8;
  BareDrains() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, kControllers) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("bare drains");
      std::exit(1);
    }
    for (int k = 0; k < kControllers; ++k) {
      send_[k] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (send_[k] < 0 ||
          ::connect(send_[k], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("bare drains");
        std::exit(1);
      }
      const int one = 1;
      ::setsockopt(send_[k], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      drains_.emplace_back([peer] {
        std::vector<std::uint8_t> buffer(1 << 20);
        while (::recv(peer, buffer.data(), buffer.size(), 0) > 0) {
        }
        ::close(peer);
      });
    }
    ::close(listener);
  }
  ~BareDrains() {
    for (int fd : send_) ::shutdown(fd, SHUT_WR);
    for (auto& t : drains_) t.join();
    for (int fd : send_) ::close(fd);
  }
  BareDrains(const BareDrains&) = delete;
  BareDrains& operator=(const BareDrains&) = delete;

  void Send(int controller, const std::uint8_t* data, std::size_t size) {
    const int k = std::clamp(controller, 0, kControllers - 1);
    std::lock_guard lock(mu_[k]);
    for (std::size_t sent = 0; sent < size;) {
      const ssize_t n = ::send(send_[k], data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

 private:
  int send_[kControllers] = {};
  std::mutex mu_[kControllers];
  std::vector<std::thread> drains_;
};

class Remote final : public print::PrintMachine {
 public:
  bool IsRemoteMode() override { return true; }
  void EnterLocalMode(bool) override {}
};

// When each swathe of the running job was delivered on every head.
class Deliveries {
 public:
  void Clear() {
    std::lock_guard lock(mu_);
    times_.clear();
  }
  void Add() {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    times_.push_back(now);
  }
  // Seconds from the first delivery to the last; 0 with fewer than two.
  double Window() {
    std::lock_guard lock(mu_);
    if (times_.size() < 2) return 0;
    return std::chrono::duration<double>(times_.back() - times_.front()).count();
  }
  int Count() {
    std::lock_guard lock(mu_);
    return static_cast<int>(times_.size());
  }

 private:
  std::mutex mu_;
  std::vector<Clock::time_point> times_;
};

struct JobRun {
  double whole_s = 0;
  double window_s = 0;  // first delivery to last
  int swathes = 0;
  int first_block_lines = 0;  // the raster lines the first swathe consumed
};

JobRun SendJob(print::DataPortService& service, const rip::Bytes& stream, Deliveries& deliveries) {
  print::PrintedRecord()[704] = 0;
  deliveries.Clear();
  const auto t0 = Clock::now();
  rip::SendToPrinter(service.Port(), stream);
  while (!(JobState.load() == kJobIdle && print::PrintedRecord()[704] != 0))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  JobRun run;
  run.whole_s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (print::PrintedRecord()[704] != 1)
    std::printf("job ended with status %d\n", print::PrintedRecord()[704]);
  run.window_s = deliveries.Window();
  run.swathes = deliveries.Count();
  const print::JobGeometry& g = print::Geometry();
  run.first_block_lines = g.start_line[0] - g.preload;
  return run;
}

bench::Goal whole[3];
bench::Goal sustained_goal;

void WholeJobs(int lines, int long_swathes) {
  constexpr int kJobWidth = 37800;  // 1.6 m at 600 dpi
  const std::string prefix = "plxzb" + std::to_string(getpid()) + "_";
  platform::SetMappingNamePrefix(prefix);
  head_test::HeadRig rig(8, 8, 1, [&](hc_sim::SimOptions& o) {
    o.hash_swathes = false;
    o.shm_prefix = prefix;
  });
  print_test::PassLoop loop;
  Deliveries deliveries;
  rig.host.on_swathe_ready = [&] {
    deliveries.Add();
    loop.Ready();
  };
  rig.host.on_start = [&] { loop.Start(); };
  rig.host.Edit([](print::HeadSettings& s) { s.encoder_resolution = 1200; });
  if (!rig.BringUp()) {
    std::printf("bring-up failed\n");
    return;
  }
  static Remote remote;
  static std::atomic<bool> virtual_controllers{false};
  print::SetPrintMachine(&remote);
  print::SetPrintModeSettingsSource([] { return print::PrintModeSettings{}; });
  print::SetJobSettingsSource([] {
    print::JobSettings s;
    s.printing_width_mm = 3200;
    s.printable_width_mm = 3200;
    s.encoder_resolution = 1200;
    s.colors = 8;
    s.virtual_head_controllers = virtual_controllers.load();
    return s;
  });
  InitPrintModes();
  print::SetPrintControl(&loop);
  print::JobHooks hooks;
  print::SetJobHooks(hooks);

  rip::JobSpec spec;
  spec.width = kJobWidth;
  spec.height = static_cast<std::uint32_t>(lines);
  spec.passes = 1;
  spec.drops_per_dot = 3;
  spec.colors = 8;
  spec.direction = 1;
  const double line_bytes = static_cast<double>(rip::LineBytes(spec)) * 8;

  print::ProgramDataPortHost host;
  print::DataPortService service;
  service.Start(0, host);
  PrintingSink sink(7);
  sink.on_printed = [&] { deliveries.Add(); };
  BareDrains drains;
  // The sink alone (the reference of the transfer by mapping name, where no swathe byte moves),
  // the sink with the bare transfer (the reference of the transfer as bytes), then the link.
  auto run_four = [&](const rip::Bytes& stream, JobRun runs[4]) {
    virtual_controllers.store(false);
    print::SetHeadClient(&sink);
    runs[0] = SendJob(service, stream, deliveries);
    sink.on_bytes = [&](int, int controller, const std::uint8_t* data, std::size_t size) {
      drains.Send(controller, data, size);
    };
    runs[3] = SendJob(service, stream, deliveries);
    sink.on_bytes = nullptr;
    print::SetHeadClient(&print::HeadControllerClient());
    runs[1] = SendJob(service, stream, deliveries);
    virtual_controllers.store(true);
    runs[2] = SendJob(service, stream, deliveries);
  };
  JobRun runs[4];
  {
    const rip::BuiltJob built = rip::BuildJob(spec);
    print::SetHeadClient(&sink);
    // Unmeasured: the first job pays for memory the rest reuse, and one job in each transfer mode
    // puts the stand-ins' swathe memory in place, as a controller's is from its start.
    const int nozzles = SendJob(service, built.stream, deliveries).first_block_lines;
    print::SetHeadClient(&print::HeadControllerClient());
    SendJob(service, built.stream, deliveries);
    virtual_controllers.store(true);
    SendJob(service, built.stream, deliveries);
    run_four(built.stream, runs);
    const double raster = line_bytes * spec.height;
    const auto rate = [&](const JobRun& r) { return raster / r.whole_s / 1e6; };
    std::printf(
        "whole job of %.0f MB raster to 8 controllers: as bytes %.0f MB/s (sink with the bare "
        "transfer %.0f MB/s, ratio %.2f), by mapping name %.0f MB/s (sink %.0f MB/s, ratio "
        "%.2f)\n",
        raster / 1e6, rate(runs[1]), rate(runs[3]), rate(runs[1]) / rate(runs[3]), rate(runs[2]),
        rate(runs[0]), rate(runs[2]) / rate(runs[0]));
    whole[0] = {"whole job to 8 controllers as bytes", rate(runs[1]), rate(runs[3]), "MB/s",
                "the sink with the same bytes sent bare to 8 readers", bench::Bound::RatioAtLeast,
                0.8};
    whole[1] = {"whole job to 8 controllers by mapping name", rate(runs[2]), rate(runs[0]), "MB/s",
                "the sink", bench::Bound::RatioAtLeast, 0.8};
    whole[2] = {"whole job to 8 controllers by mapping name, rate", rate(runs[2]), rate(runs[0]),
                "MB/s", "the sink", bench::Bound::AtLeast, 614};
    spec.height = static_cast<std::uint32_t>(std::max(nozzles, 1) * long_swathes);
  }
  if (long_swathes > 1) {
    const rip::BuiltJob built = rip::BuildJob(spec);
    // Unmeasured: the first job of this length is slower, whoever it goes to.
    print::SetHeadClient(&sink);
    SendJob(service, built.stream, deliveries);
    run_four(built.stream, runs);
    const double raster = line_bytes * spec.height;
    auto sustained = [&](const JobRun& r) {
      const double later =
          line_bytes * (spec.height - std::min<double>(spec.height, r.first_block_lines));
      return r.window_s > 0 ? later / r.window_s / 1e6 : 0.0;
    };
    static const char* const kNames[] = {"sink", "as bytes", "by mapping name",
                                         "sink, bare transfer"};
    std::printf(
        "long job of %.0f MB raster (%u lines, %d swathes; sustained: the raster after the first "
        "swathe's %d lines over the first to the last swathe's delivery):\n",
        raster / 1e6, spec.height, runs[1].swathes, runs[1].first_block_lines);
    for (int i = 0; i < 4; ++i)
      std::printf("  %-19s whole job %5.0f MB/s, sustained %5.0f MB/s (ratio to the sink %.2f)\n",
                  kNames[i], raster / runs[i].whole_s / 1e6, sustained(runs[i]),
                  sustained(runs[i]) / std::max(sustained(runs[0]), 1e-9));
    sustained_goal = {"long job to 8 controllers as bytes, sustained", sustained(runs[1]),
                      sustained(runs[3]), "MB/s",
                      "the sink with the same bytes sent bare to 8 readers",
                      bench::Bound::RatioAtLeast, 0.8};
  }
  service.Stop();
  print::SetPrintControl(nullptr);
  print::SetHeadClient(nullptr);
  print::SetPrintMachine(nullptr);
  print::SetJobSettingsSource(nullptr);
  print::SetPrintModeSettingsSource(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int swathes = argc > 2 ? std::atoi(argv[2]) : 24;
  const int lines = argc > 3 ? std::atoi(argv[3]) : 6000;
  const int long_swathes = argc > 4 ? std::atoi(argv[4]) : 12;
  RoundTrips(rounds);
  Transfer(swathes, false);
  Transfer(swathes, true);
  WholeJobs(lines, long_swathes);
  for (const bench::Goal& g : whole)
    if (!g.name.empty()) bench::PrintGoal(g);
  if (!sustained_goal.name.empty()) bench::PrintGoal(sustained_goal);
  return 0;
}
