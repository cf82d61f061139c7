// The automation loop at 1 ms with its nodes behind VEK204 boards: 4 simulated boards on
// loopback, each with 2 CAN lines of 16 simulated nodes, 2 receive and 2 transmit PDOs per node
// (the real board accessor, process channel and start-up; the board simulator masters the
// virtual CAN lines). Every timer cycle writes a new value into every transmit PDO; the nodes
// echo them back through their board. Reported:
//   cycle CPU time of the loop thread from its wake-up to the end of the send (the boards'
//   flush included: the hand-over to their sender thread), p50/p99 of all cycles, and the p99
//   of timer cycles (every PDO written) and of event cycles (woken by received data) apart;
//   PDO round trip in 1 ms periods (written in period n, echo latched in period n + k), and how
//   many echoes took more than 3 periods.
// BM_DirectLoop, run first, is the reference: the same loop with 127 nodes (the most one CAN
// line addresses) of the same PDOs on the direct CANopen path (accessor, master layer, virtual
// bus). The board run reports its cycle CPU p99 as a ratio of the reference's.
// Goals: cycle CPU p99 within 1.5x of the direct path and under 200 us; every echo within 3
// periods. The board run also reports its backlogs: the largest flush (64 records a cycle; more
// when the sender fell behind), the most process-data messages in one packet, records not sent.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "canopen_sim/sim_network.h"
#include "fieldbus/acc_dev.h"
#include "fieldbus/canopen/xat_binding.h"
#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/vek/acc_dev_vek.h"
#include "frameworklib/automation/qelauto.h"
#include "platform/address_map.h"
#include "platform/can_bus.h"
#include "platform/canopen/master.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "vek204_sim/board_sim.h"

namespace {

constexpr int kBoards = 4;
constexpr int kLines = 2;
constexpr int kNodesPerLine = 16;
constexpr int kDirectNodes = 127;
constexpr int kPdos = 2;
constexpr int kHistory = 1 << 16;

double direct_cpu_p99_us = 0;  // BM_DirectLoop's results, for the boards' ratios
double direct_timer_p99_us = 0;

std::int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t Percentile(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Shared by the devices, on the loop thread only.
struct Run {
  bool timer_cycle = false;
  std::uint64_t period = 0;  // timer expiries so far
  std::array<std::uint64_t, kHistory> sent_period{};
  std::vector<std::uint32_t> periods = std::vector<std::uint32_t>(16, 0);
  std::uint64_t echoes = 0;
  std::uint64_t beyond_three = 0;
};

class EchoDevice final : public QELdrv {
 public:
  EchoDevice(FieldBusManager& manager, const std::string& address, Run& run)
      : QELdrv(address.c_str(), 1), run_(run) {
    ACC_DEV* acc = CreateAccessor(&manager, Name(), address.c_str(), this);
    for (int i = 0; i < kPdos; ++i) {
      acc->AddRxPDO(&in_[i], 0, 0);
      acc->AddTxPDO(&out_[i], 0);
    }
  }
  void ReadInputs() override {
    for (int i = 0; i < kPdos; ++i) {
      const std::uint64_t v = in_[i];
      if (v == seen_[i] || v == 0) continue;
      seen_[i] = v;
      const std::uint64_t k = run_.period - run_.sent_period[v % kHistory];
      ++run_.periods[std::min<std::uint64_t>(k, run_.periods.size() - 1)];
      if (k > 3) ++run_.beyond_three;
      ++run_.echoes;
    }
  }
  void WriteOutputs() override {
    if (!run_.timer_cycle) return;
    for (auto& o : out_) o = run_.period;
  }

 private:
  Run& run_;
  std::uint64_t in_[kPdos] = {};
  std::uint64_t out_[kPdos] = {};
  std::uint64_t seen_[kPdos] = {};
};

// The loop's wait in timing mode 0: the 1 ms timer or the fieldbus's cycle event.
class BenchWait final : public CycleWait {
 public:
  BenchWait(platform::Waitable& event, Run& run) : event_(event), run_(run) { timer_.Start(1000); }
  ~BenchWait() override { timer_.Stop(); }
  Wake Wait() override {
    const int which = platform::WaitAny({&timer_, &event_}, platform::kInfinite);
    run_.timer_cycle = which == 0;
    if (run_.timer_cycle) {
      run_.period += std::max<std::uint64_t>(timer_.LastExpirations(), 1);
      run_.sent_period[run_.period % kHistory] = run_.period;
    }
    woke_cpu_ns = ThreadCpuNs();
    return which == 1 ? Wake::Event : Wake::Timer;
  }
  std::int64_t woke_cpu_ns = 0;

 private:
  platform::PeriodicTimer timer_;
  platform::Waitable& event_;
  Run& run_;
};

struct LoopFigures {
  double cpu_p99_us = 0;
  double timer_p99_us = 0;
};

// Runs the loop for the benchmark's seconds and reports its counters.
LoopFigures RunLoop(benchmark::State& state, FieldBusManager& manager, QELauto& automation,
                    Run& run) {
  const int seconds = static_cast<int>(state.range(0));
  std::vector<std::int64_t> cpu_ns, timer_ns, event_ns;
  cpu_ns.reserve(static_cast<std::size_t>(seconds) * 4000);
  timer_ns.reserve(static_cast<std::size_t>(seconds) * 1000);
  event_ns.reserve(static_cast<std::size_t>(seconds) * 4000);
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    platform::Thread loop("bench-loop", platform::ThreadPriority::Highest, [&] {
      automation.BeginLoop();
      BenchWait wait(manager.CycleEvent(), run);
      while (!stop.load(std::memory_order_relaxed)) {
        automation.RunCycle(wait);
        const std::int64_t used = ThreadCpuNs() - wait.woke_cpu_ns;
        cpu_ns.push_back(used);
        (run.timer_cycle ? timer_ns : event_ns).push_back(used);
      }
      automation.EndLoop();
    });
    platform::SleepMs(1000LL * seconds);
    stop = true;
    loop.Join();
  }
  if (manager.FirstErrorSet()) {
    const FieldBusFirstError e = manager.FirstError();
    std::printf("the fieldbus stopped on error %d (%d, node %d, %d) %s\n", e.code, e.sub, e.node,
                e.extra, e.text);
    state.SkipWithError("the fieldbus stopped on an error");
  }
  const double p99 = Percentile(cpu_ns, 0.99) / 1000.0;
  state.counters["cycles"] = static_cast<double>(cpu_ns.size());
  state.counters["timer_cycles"] = static_cast<double>(run.period);
  state.counters["cpu_p50_us"] = Percentile(cpu_ns, 0.50) / 1000.0;
  state.counters["cpu_p99_us"] = p99;
  const double timer_p99 = Percentile(timer_ns, 0.99) / 1000.0;
  state.counters["timer_p99_us"] = timer_p99;
  state.counters["event_p99_us"] = Percentile(event_ns, 0.99) / 1000.0;
  state.counters["echoes"] = static_cast<double>(run.echoes);
  state.counters["echoes_beyond_3_periods"] = static_cast<double>(run.beyond_three);
  std::printf("round trip in 1 ms periods (k: echoes):");
  for (std::size_t k = 0; k < run.periods.size(); ++k)
    if (run.periods[k] != 0)
      std::printf(" %zu%s: %u", k, k + 1 == run.periods.size() ? "+" : "", run.periods[k]);
  std::printf("\n");
  return {p99, timer_p99};
}

void BM_DirectLoop(benchmark::State& state) {
  platform::canopen::SetVirtualBoard({"vek-bench-direct", true, 0});
  canopen_sim::SimNetwork net(platform::CanBusNamed("vek-bench-direct"));
  for (int n = 1; n <= kDirectNodes; ++n) net.AddNode(n);
  FieldBusManager manager;
  InstallXatBinding(XatBindingV5(), manager);
  QELauto automation(&manager);
  auto run = std::make_unique<Run>();
  std::vector<std::unique_ptr<EchoDevice>> devices;
  for (int n = 1; n <= kDirectNodes; ++n) {
    devices.push_back(
        std::make_unique<EchoDevice>(manager, "ixxat_can:" + std::to_string(n), *run));
    automation.AddDevice(devices.back().get());
  }
  if (!StartFieldBus(&manager, nullptr)) {
    state.SkipWithError("fieldbus start failed");
    return;
  }
  const LoopFigures f = RunLoop(state, manager, automation, *run);
  direct_cpu_p99_us = f.cpu_p99_us;
  direct_timer_p99_us = f.timer_p99_us;
  StopFieldBus(&manager);
  manager.DeleteAccessors();
  platform::canopen::SetVirtualBoard({});
}

void BM_BoardLoop(benchmark::State& state) {
  std::vector<std::unique_ptr<platform::CanBus>> buses;
  std::vector<std::unique_ptr<canopen_sim::SimNetwork>> networks;
  std::vector<std::unique_ptr<vek_sim::BoardSim>> boards;
  auto& map = platform::AddressMap::Instance();
  for (int b = 1; b <= kBoards; ++b) {
    boards.push_back(std::make_unique<vek_sim::BoardSim>());
    for (int line = 0; line < kLines; ++line) {
      buses.push_back(std::make_unique<platform::CanBus>());
      networks.push_back(std::make_unique<canopen_sim::SimNetwork>(*buses.back()));
      for (int n = 1; n <= kNodesPerLine; ++n) networks.back()->AddNode(n);
      boards.back()->AttachLine(line, *buses.back());
    }
    const std::string host = "2.1.1." + std::to_string(b);
    map.Add({host, vek::kCommandPort}, {"127.0.0.1", boards.back()->CommandPort()});
    map.Add({host, vek::kProcessPort}, {"127.0.0.1", boards.back()->ProcessPort()});
  }
  FieldBusManager manager;
  vek::InstallVek(manager);
  QELauto automation(&manager);
  auto run = std::make_unique<Run>();
  std::vector<std::unique_ptr<EchoDevice>> devices;
  for (int b = 1; b <= kBoards; ++b)
    for (int line = 0; line < kLines; ++line)
      for (int n = 1; n <= kNodesPerLine; ++n) {
        const std::string address = "vantel_vek:" + std::to_string(b) + "->can" +
                                    std::to_string(line) + ":" + std::to_string(n);
        devices.push_back(std::make_unique<EchoDevice>(manager, address, *run));
        automation.AddDevice(devices.back().get());
      }
  if (!StartFieldBus(&manager, nullptr)) {
    state.SkipWithError("fieldbus start failed");
    return;
  }
  const LoopFigures f = RunLoop(state, manager, automation, *run);
  if (direct_cpu_p99_us > 0) state.counters["cpu_p99_vs_direct"] = f.cpu_p99_us / direct_cpu_p99_us;
  if (direct_timer_p99_us > 0)
    state.counters["timer_p99_vs_direct"] = f.timer_p99_us / direct_timer_p99_us;
  // Backlogs: a flush larger than a cycle's 64 records means the host's sender fell behind; a
  // packet with more than 64 process-data messages, the board's streaming.
  int largest_flush = 0, most_messages = 0;
  std::uint64_t not_sent = 0;
  for (int b = 1; b <= kBoards; ++b)
    if (const vek::VEK204Board* board = vek::FindBoard(&manager, b)) {
      largest_flush = std::max(largest_flush, board->stats.largest_flush.load());
      most_messages = std::max(most_messages, board->stats.most_pdo_messages.load());
      not_sent += board->stats.records_not_sent.load();
    }
  state.counters["largest_flush"] = largest_flush;
  state.counters["most_pdo_messages"] = most_messages;
  state.counters["records_not_sent"] = static_cast<double>(not_sent);
  StopFieldBus(&manager);
  manager.DeleteAccessors();
  map.Clear();
}

BENCHMARK(BM_DirectLoop)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BoardLoop)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
