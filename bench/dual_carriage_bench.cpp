// The dual carriage board of model 12: its construction (two 65536-entry reorder tables) beside a
// 256 KiB memcpy, and its per-cycle merge (Execute) against stand-in carriage boards.
//
// Usage: dual_carriage_bench [benchmark options]   (run from an optimised build)

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "app/core/plx_startup.h"
#include "bench_goals.h"
#include "machine/device_factory.h"
#include "machine/plotter.h"
#include "machine/units/dual_carriage.h"

namespace {

// A carriage board whose process words sit in the object.
class Board final : public QELdrv {
 public:
  explicit Board(const DeviceRequest& r) : QELdrv(r.name, r.unit_id) {}
  // Answers with an address rather than text: the raw bytes of a pointer to one of the arrays
  // below are copied into the caller's buffer. A key other than the two PDO names gets env, and a
  // buffer smaller than a pointer is left untouched although the result is still 0.
  int GetText(const char* key, std::span<char> text, int) override {
    void* p = std::strcmp(key, "D.IN PDO Address") == 0    ? static_cast<void*>(in)
              : std::strcmp(key, "D.OUT PDO Address") == 0 ? static_cast<void*>(out)
                                                           : static_cast<void*>(env);
    if (text.size() >= sizeof p) std::memcpy(text.data(), &p, sizeof p);
    return 0;
  }
  std::uint8_t in[2] = {0x34, 0x12};
  std::uint8_t out[2] = {};
  std::uint16_t env[2] = {100, 60};
};

// Builds a Board whatever the request asks for, which is what the unchecked cast in BM_Execute
// relies on.
class Factory final : public DeviceFactory {
 public:
  QELdrv* Create(const DeviceRequest& r) override { return new Board(r); }
};

// The static initialiser runs once, so both benchmarks can call this before building their board.
// The factory is never deleted, so the pointer handed to CTRL_SetDeviceFactory stays valid.
Factory& InstalledFactory() {
  static Factory* f = [] {
    auto* factory = new Factory;
    CTRL_SetDeviceFactory(factory);
    ModelId = 12;
    return factory;
  }();
  return *f;
}

using Micros = std::chrono::duration<double, std::micro>;

void BM_Construction(benchmark::State& state) {
  InstalledFactory();
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto* board = new DualCarriageBoard("DualCarriage", 120105);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(board);
    // Teardown stays out of the benchmark's own timing; the samples in us already end at t1.
    state.PauseTiming();
    Plotter().ClearDevices();
    delete board;
    state.ResumeTiming();
    us.push_back(Micros(t1 - t0).count());
  }
  // Measured once per process and kept, as the median of 200 copies. Both buffers are filled
  // beforehand, so first-touch page faults do not count.
  static double memcpy_us = [] {
    std::vector<char> a(256 * 1024, 1), b(256 * 1024);
    std::vector<double> t;
    for (int i = 0; i < 200; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      std::memcpy(b.data(), a.data(), a.size());
      benchmark::DoNotOptimize(b.data());
      t.push_back(Micros(std::chrono::steady_clock::now() - t0).count());
    }
    return bench::Percentile(t, 0.5);
  }();
  bench::Goals::Record({"dual carriage construction p50", bench::Percentile(us, 0.5), memcpy_us,
                        "us", "256 KiB memcpy p50", bench::Bound::AtMost, 2000});
}
BENCHMARK(BM_Construction)->Iterations(200);

void BM_Execute(benchmark::State& state) {
  InstalledFactory();
  auto* board = new DualCarriageBoard("DualCarriage", 120105);
  auto* b2 = static_cast<Board*>(board->Board(1));
  std::vector<double> ns;
  ns.reserve(1 << 20);
  std::uint16_t word = 0;
  for (auto _ : state) {
    // Keeps the low byte only, so 255 is followed by 0 and each Execute finds an input byte that
    // differs from the last.
    b2->in[0] = static_cast<std::uint8_t>(++word);
    const auto t0 = std::chrono::steady_clock::now();
    board->Execute();
    const auto t1 = std::chrono::steady_clock::now();
    // Stops sampling at the reserved capacity, so the vector never reallocates however many
    // iterations run.
    if (ns.size() < ns.capacity()) ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  // The clock's own cost, the reference.
  std::vector<double> clock_ns;
  // Nothing runs between the two reads, so this is the share of clock cost inside each Execute
  // sample; it is reported beside the p99, not subtracted.
  for (int i = 0; i < 10000; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto t1 = std::chrono::steady_clock::now();
    clock_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  // Samples are in nanoseconds and the goal in microseconds: a p99 of 300 ns is recorded as 0.3,
  // against the limit of 0.5.
  bench::Goals::Record({"dual carriage Execute p99", bench::Percentile(ns, 0.99) / 1000.0,
                        bench::Percentile(clock_ns, 0.99) / 1000.0, "us",
                        "two clock reads p99", bench::Bound::AtMost, 0.5});
  Plotter().ClearDevices();
  delete board;
}
BENCHMARK(BM_Execute);

}  // namespace

PLX_BENCHMARK_MAIN();
