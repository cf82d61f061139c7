// The head-controller link against stand-in controllers on loopback, each beside a reference
// doing the same work in the same run:
//   1. the command round trip (ZavHC_RequestStatus) p50/p99 beside a bare 32-byte request and
//      4-byte reply on a plain socket to the same stand-in;
//   2. swathe transfer to 8 stand-ins (8 colour rows, one bank, one sender thread per
//      controller) as bytes and by mapping name, in MB/s of swathe data, beside memcpy of the
//      same bytes.
//
// Usage: zavhc_bench [rounds] [swathes]   (defaults 5000 and 24; run from an optimised build)

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/byte_order.h"
#include "print/head_setup.h"
#include "print/head_test_support.h"
#include "print/job_record.h"
#include "print/print_path.h"
#include "print/zavhc_swathe.h"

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

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int swathes = argc > 2 ? std::atoi(argv[2]) : 24;
  RoundTrips(rounds);
  Transfer(swathes, false);
  Transfer(swathes, true);
  return 0;
}
