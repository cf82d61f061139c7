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
// BM_DirectLoop, run first: the same loop with 127 nodes (the most one CAN line addresses) of
// the same PDOs on the direct CANopen path (accessor, master layer, virtual bus); the board run
// reports its cycle CPU p99 as a ratio of that path's. The reference of the board loop's CPU
// time is fixed arithmetic on the same 1 ms timer tuned to the median of its timer cycles.
// Goals: timer cycle CPU p99 within 1.5x of the fixed work's, cycle CPU p99 under 200 us; every
// echo within 3 periods. The board run also reports its backlogs: the largest flush (64 records
// a cycle; more when the sender fell behind), the most process-data messages in one packet,
// records not sent; and the loop's whole CPU time per period (the cycle percentiles depend on
// how the work splits into timer and event cycles).
// The boards' threads run above ordinary work, as a board's own processor would not share the
// host's load. The second argument 1 traces every echo through its stages (write > board >
// node > board > send > loop) and prints, per stage, how long echoes took there, the stage
// that held each late echo longest, the bursts late echoes came in, and whether the machine
// paused a processor beside each burst. Run it pinned: taskset -c 4-7 vek_bench.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_goals.h"
#include "canopen_sim/sim_network.h"
#include "fieldbus/acc_dev.h"
#include "fieldbus/canopen/xat_binding.h"
#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/vek/acc_dev_vek.h"
#include "fixed_work.h"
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
constexpr int kSlots = 256;  // PDOs traced: board path (board, line, node, pdo), direct (node, pdo)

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

std::int64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
}

// Where each echoed value was when (the traced runs): written by the loop, taken by the board,
// received by the node, the node's answer taken by the board, sent to the host; the loop seeing
// the echo ends it. Every stage of a PDO is noted by one thread; the loop reads them.
enum Stage { kWritten, kRecordTaken, kNodeGot, kNodePdoTaken, kPdoSent, kStages };
constexpr const char* kStageNames[kStages + 1] = {"write>board", "board>node", "node>board",
                                                  "board>send",  "send>loop",  "-"};

class Trace {
 public:
  static constexpr int kRing = 64;  // periods remembered per PDO (late echoes stay below)
  void Note(int slot, Stage stage, std::uint64_t value) {
    if (slot < 0 || slot >= kSlots) return;
    Entry& e = entries_[static_cast<std::size_t>(slot * kRing) + value % kRing];
    e.us[stage].store(NowUs(), std::memory_order_relaxed);
    e.period[stage].store(value, std::memory_order_release);
  }
  // The gaps between the stages the value passed (-1: not seen), the last one to now.
  std::array<std::int64_t, kStages> Gaps(int slot, std::uint64_t value) const {
    const Entry& e = entries_[static_cast<std::size_t>(slot * kRing) + value % kRing];
    std::array<std::int64_t, kStages> gaps;
    gaps.fill(-1);
    std::int64_t last = -1;
    int last_stage = -1;
    for (int s = 0; s <= kStages; ++s) {
      std::int64_t t = -1;
      if (s == kStages)
        t = NowUs();
      else if (e.period[s].load(std::memory_order_acquire) == value)
        t = e.us[s].load(std::memory_order_relaxed);
      if (t < 0) continue;
      if (last_stage >= 0) gaps[static_cast<std::size_t>(s - 1)] = t - last;
      last = t;
      last_stage = s;
    }
    return gaps;
  }

 private:
  struct Entry {
    std::array<std::atomic<std::uint64_t>, kStages> period{};
    std::array<std::atomic<std::int64_t>, kStages> us{};
  };
  std::vector<Entry> entries_ = std::vector<Entry>(static_cast<std::size_t>(kSlots * kRing));
};

// The node side of the trace: a node's receive PDO written.
class NodeTracer final : public canopen_sim::SimNode::Application {
 public:
  NodeTracer(Trace& trace, int first_slot) : trace_(trace), first_slot_(first_slot) {}
  void OnWritten(canopen_sim::SimNode& node, std::uint16_t index, std::uint8_t sub) override {
    if (index < 0x2000 || index >= 0x2000 + kPdos) return;
    trace_.Note(first_slot_ + (node.Id() - 1) * kPdos + (index - 0x2000), kNodeGot,
                node.ReadValue(index, sub));
  }
  void OnTick(canopen_sim::SimNode&, std::int64_t) override {}

 private:
  Trace& trace_;
  int first_slot_;
};

constexpr int kGapBuckets = 8;  // < 250 us, < 500, < 1 ms, < 2, < 4, < 8, < 16, more
int GapBucket(std::int64_t us) {
  int b = 0;
  for (std::int64_t limit = 250; b < kGapBuckets - 1 && us >= limit; limit *= 2) ++b;
  return b;
}

// Watches for the machine pausing threads (a virtual machine's processors taken away): on each
// processor the run may use, a thread above every thread of the run wakes every 200 us and
// notes every wake-up more than 1.5 ms late. A burst of late echoes with such a pause beside it
// is the machine's, not the path's.
class PauseWatch {
 public:
  PauseWatch() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) watchers_.push_back(std::make_unique<Watcher>(cpu));
  }
  // Ends the watch; the pauses may be read from then on.
  void Stop() {
    for (auto& w : watchers_) w->Stop();
  }
  // Pauses noted within margin_us of [from_us, to_us]: how many and their longest.
  std::pair<int, std::int64_t> Near(std::int64_t from_us, std::int64_t to_us,
                                    std::int64_t margin_us) const {
    int n = 0;
    std::int64_t longest = 0;
    for (const auto& w : watchers_)
      for (const auto& [at, length] : w->pauses)
        if (at + length >= from_us - margin_us && at <= to_us + margin_us)
          ++n, longest = std::max(longest, length);
    return {n, longest};
  }
  std::size_t Count() const {
    std::size_t n = 0;
    for (const auto& w : watchers_) n += w->pauses.size();
    return n;
  }

 private:
  struct Watcher {
    explicit Watcher(int cpu)
        : thread("bench-pause", platform::ThreadPriority::TimeCritical, [this, cpu] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            pthread_setaffinity_np(pthread_self(), sizeof one, &one);
            // Above every thread of the run (TimeCritical is 80): only the machine delays it.
            sched_param param{};
            param.sched_priority = 90;
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
            timespec next{};
            clock_gettime(CLOCK_MONOTONIC, &next);
            std::int64_t last = NowUs();
            while (!stop.load(std::memory_order_relaxed)) {
              next.tv_nsec += 200'000;
              if (next.tv_nsec >= 1'000'000'000) next.tv_nsec -= 1'000'000'000, ++next.tv_sec;
              clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
              const std::int64_t now = NowUs();
              if (now - last > 1500 && pauses.size() < pauses.capacity())
                pauses.push_back({last, now - last});
              last = now;
              clock_gettime(CLOCK_MONOTONIC, &next);
            }
          }) {}
    ~Watcher() { Stop(); }
    void Stop() {
      stop = true;
      if (thread.Joinable()) thread.Join();
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> pauses = [] {  // (began, length) in us
      std::vector<std::pair<std::int64_t, std::int64_t>> v;
      v.reserve(1 << 14);
      return v;
    }();
    std::atomic<bool> stop{false};
    platform::Thread thread;  // last: starts once the rest is made
  };
  std::vector<std::unique_ptr<Watcher>> watchers_;
};

// Shared by the devices, on the loop thread only.
struct Run {
  bool timer_cycle = false;
  std::uint64_t period = 0;  // timer expiries so far
  std::array<std::uint64_t, kHistory> sent_period{};
  std::vector<std::uint32_t> periods = std::vector<std::uint32_t>(16, 0);
  std::uint64_t echoes = 0;
  std::uint64_t beyond_three = 0;
  Trace* trace = nullptr;
  // Traced runs: gap histograms per stage for every echo and for the late ones (more than 3
  // periods), the stage that took longest in each late echo, and when the late echoes came.
  std::array<std::array<std::uint64_t, kGapBuckets>, kStages> gaps_all{};
  std::array<std::array<std::uint64_t, kGapBuckets>, kStages> gaps_late{};
  std::array<std::uint64_t, kStages + 1> late_blame{};
  std::vector<std::uint64_t> late_periods;
  std::array<std::int64_t, kHistory> period_us{};  // when each period began (traced runs)
  PauseWatch* pauses = nullptr;
};

class EchoDevice final : public QELdrv {
 public:
  EchoDevice(FieldBusManager& manager, const std::string& address, Run& run, int first_slot)
      : QELdrv(address.c_str(), 1), run_(run), first_slot_(first_slot) {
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
      if (run_.trace) Analyse(first_slot_ + i, v, k > 3);
    }
  }
  void WriteOutputs() override {
    if (!run_.timer_cycle) return;
    for (auto& o : out_) o = run_.period;
    if (run_.trace)
      for (int i = 0; i < kPdos; ++i) run_.trace->Note(first_slot_ + i, kWritten, run_.period);
  }

 private:
  void Analyse(int slot, std::uint64_t v, bool late) {
    const auto gaps = run_.trace->Gaps(slot, v);
    int blame = kStages;
    std::int64_t longest = -1;
    for (std::size_t s = 0; s < gaps.size(); ++s) {
      if (gaps[s] < 0) continue;
      const int b = GapBucket(gaps[s]);
      ++run_.gaps_all[s][static_cast<std::size_t>(b)];
      if (late) ++run_.gaps_late[s][static_cast<std::size_t>(b)];
      if (gaps[s] > longest) longest = gaps[s], blame = static_cast<int>(s);
    }
    if (!late) return;
    ++run_.late_blame[static_cast<std::size_t>(blame)];
    if (run_.late_periods.size() < run_.late_periods.capacity()) run_.late_periods.push_back(v);
  }

  Run& run_;
  const int first_slot_;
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
      if (run_.trace) run_.period_us[run_.period % kHistory] = NowUs();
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
  double timer_p50_ns = 0;
  double timer_p99_us = 0;
};

void PrintTrace(const Run& run) {
  const auto print = [](const char* what, const auto& gaps) {
    std::printf("%s, echoes per gap (<250us <500 <1ms <2 <4 <8 <16 more):\n", what);
    for (int s = 0; s < kStages; ++s) {
      std::printf("  %-12s", kStageNames[s]);
      for (std::uint64_t n : gaps[static_cast<std::size_t>(s)])
        std::printf(" %8llu", static_cast<unsigned long long>(n));
      std::printf("\n");
    }
  };
  // Without a board a gap runs to the next stage seen: write to node, node to loop.
  const auto seen = [&](int row) {
    const auto& r = run.gaps_all[static_cast<std::size_t>(row)];
    return std::any_of(r.begin(), r.end(), [](std::uint64_t n) { return n != 0; });
  };
  if (!seen(kWritten) && !seen(kNodePdoTaken - 1) && seen(kNodeGot - 1))
    std::printf("(direct path: board>node stands for write>node, send>loop for node>loop)\n");
  print("all echoes", run.gaps_all);
  print("echoes later than 3 periods", run.gaps_late);
  std::printf("late echoes by their longest stage:");
  for (int s = 0; s <= kStages; ++s)
    if (run.late_blame[static_cast<std::size_t>(s)] != 0)
      std::printf(" %s: %llu", kStageNames[s],
                  static_cast<unsigned long long>(run.late_blame[static_cast<std::size_t>(s)]));
  std::printf("\n");
  // Bursts: late echoes of periods at most 5 apart belong to one.
  std::vector<std::uint64_t> p = run.late_periods;
  std::sort(p.begin(), p.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bursts;  // first period, echoes
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (bursts.empty() || p[i] > p[i - 1] + 5)
      bursts.push_back({p[i], 1});
    else
      ++bursts.back().second;
  }
  std::printf("late echoes come in %zu bursts; the largest (period: echoes, pause beside):",
              bursts.size());
  std::sort(bursts.begin(), bursts.end(), [](auto& a, auto& b) { return a.second > b.second; });
  std::uint64_t beside_pause = 0;
  for (std::size_t i = 0; i < bursts.size(); ++i) {
    const std::int64_t at = run.period_us[bursts[i].first % kHistory];
    const auto [n, longest] = run.pauses->Near(at, at + 16'000, 2'000);
    if (n > 0) beside_pause += bursts[i].second;
    if (i >= 8) continue;
    std::printf(" %llu: %llu", static_cast<unsigned long long>(bursts[i].first),
                static_cast<unsigned long long>(bursts[i].second));
    if (n > 0)
      std::printf(" (%lld ms)", static_cast<long long>(longest / 1000));
    else
      std::printf(" (none)");
  }
  std::printf("\nmachine pauses over 1.5 ms: %zu; late echoes beside one: %llu of %zu\n",
              run.pauses->Count(), static_cast<unsigned long long>(beside_pause), p.size());
}

// Runs the loop for the benchmark's seconds and reports its counters.
LoopFigures RunLoop(benchmark::State& state, FieldBusManager& manager, QELauto& automation,
                    Run& run) {
  const int seconds = static_cast<int>(state.range(0));
  std::vector<std::int64_t> cpu_ns, timer_ns, event_ns;
  cpu_ns.reserve(static_cast<std::size_t>(seconds) * 4000);
  timer_ns.reserve(static_cast<std::size_t>(seconds) * 1000);
  event_ns.reserve(static_cast<std::size_t>(seconds) * 4000);
  std::unique_ptr<PauseWatch> pauses;
  if (run.trace) pauses = std::make_unique<PauseWatch>();
  run.pauses = pauses.get();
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
  if (pauses) pauses->Stop();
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
  // The loop's whole cost per period, whatever the split into timer and event cycles.
  std::int64_t total_ns = 0;
  for (std::int64_t ns : cpu_ns) total_ns += ns;
  state.counters["cpu_per_period_us"] = static_cast<double>(total_ns) / 1000.0 /
                                        static_cast<double>(std::max<std::uint64_t>(run.period, 1));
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
  if (run.trace) PrintTrace(run);
  return {p99, static_cast<double>(Percentile(timer_ns, 0.5)), timer_p99};
}

void BM_DirectLoop(benchmark::State& state) {
  const bool traced = state.range(1) != 0;
  auto trace = std::make_unique<Trace>();
  NodeTracer tracer(*trace, 0);
  platform::canopen::SetVirtualBoard({"vek-bench-direct", true, 0});
  canopen_sim::SimNetwork net(platform::CanBusNamed("vek-bench-direct"));
  for (int n = 1; n <= kDirectNodes; ++n) {
    canopen_sim::SimNode& node = net.AddNode(n);
    if (traced) node.SetApplication(&tracer);
  }
  FieldBusManager manager;
  InstallXatBinding(XatBindingV5(), manager);
  QELauto automation(&manager);
  auto run = std::make_unique<Run>();
  if (traced) {
    run->trace = trace.get();
    run->late_periods.reserve(1 << 20);
  }
  std::vector<std::unique_ptr<EchoDevice>> devices;
  for (int n = 1; n <= kDirectNodes; ++n) {
    devices.push_back(std::make_unique<EchoDevice>(manager, "ixxat_can:" + std::to_string(n), *run,
                                                   (n - 1) * kPdos));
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
  for (int n = 1; n <= kDirectNodes; ++n) net.Node(n)->SetApplication(nullptr);
  platform::canopen::SetVirtualBoard({});
}

// The first trace slot of a board's line.
int LineSlot(int board, int line) { return ((board - 1) * kLines + line) * kNodesPerLine * kPdos; }

void BM_BoardLoop(benchmark::State& state) {
  const bool traced = state.range(1) != 0;
  auto trace = std::make_unique<Trace>();
  std::vector<std::unique_ptr<NodeTracer>> tracers;
  // Declared before the networks: the nodes call them until destroyed.
  for (int b = 1; b <= kBoards; ++b)
    for (int line = 0; line < kLines; ++line)
      tracers.push_back(std::make_unique<NodeTracer>(*trace, LineSlot(b, line)));
  std::vector<std::unique_ptr<platform::CanBus>> buses;
  std::vector<std::unique_ptr<canopen_sim::SimNetwork>> networks;
  std::vector<std::unique_ptr<vek_sim::BoardSim>> boards;
  auto& map = platform::AddressMap::Instance();
  for (int b = 1; b <= kBoards; ++b) {
    vek_sim::BoardOptions options;
    // The boards' own processors, as the bus threads stand in for the nodes'; at the loop's
    // priority they never preempt it.
    options.priority = platform::ThreadPriority::Highest;
    if (traced)
      options.trace = [t = trace.get(), b](vek_sim::BoardOptions::Stage stage, int line, int node,
                                           int pdo, std::uint64_t value) {
        if (node < 1 || node > kNodesPerLine || pdo < 1 || pdo > kPdos) return;
        const Stage s = stage == vek_sim::BoardOptions::Stage::RecordTaken    ? kRecordTaken
                        : stage == vek_sim::BoardOptions::Stage::NodePdoTaken ? kNodePdoTaken
                                                                              : kPdoSent;
        t->Note(LineSlot(b, line) + (node - 1) * kPdos + pdo - 1, s, value);
      };
    boards.push_back(std::make_unique<vek_sim::BoardSim>(options));
    for (int line = 0; line < kLines; ++line) {
      buses.push_back(std::make_unique<platform::CanBus>());
      networks.push_back(std::make_unique<canopen_sim::SimNetwork>(*buses.back()));
      for (int n = 1; n <= kNodesPerLine; ++n) {
        canopen_sim::SimNode& node = networks.back()->AddNode(n);
        if (traced)
          node.SetApplication(tracers[static_cast<std::size_t>((b - 1) * kLines + line)].get());
      }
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
  if (traced) {
    run->trace = trace.get();
    run->late_periods.reserve(1 << 20);
  }
  std::vector<std::unique_ptr<EchoDevice>> devices;
  for (int b = 1; b <= kBoards; ++b)
    for (int line = 0; line < kLines; ++line)
      for (int n = 1; n <= kNodesPerLine; ++n) {
        const std::string address = "vantel_vek:" + std::to_string(b) + "->can" +
                                    std::to_string(line) + ":" + std::to_string(n);
        devices.push_back(std::make_unique<EchoDevice>(manager, address, *run,
                                                       LineSlot(b, line) + (n - 1) * kPdos));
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
  // After the loop and its fieldbus stopped: the fixed work runs alone on the cores.
  if (!traced) {
    // The timer cycles write every PDO: fixed arithmetic of their median on the same timer is
    // the reference of their tail (the direct path does other work, several times as much).
    const bench::FixedWorkRun fixed =
        bench::RunFixedWorkTuned(f.timer_p50_ns, static_cast<double>(state.range(0)));
    const double fixed_p50_us = bench::Percentile(fixed.cpu_ns, 0.5) / 1000.0;
    const double fixed_p99_us = bench::Percentile(fixed.cpu_ns, 0.99) / 1000.0;
    std::printf(
        "board loop timer cycles: p50 %.1f us, p99 %.1f us; fixed work on the timer: "
        "p50 %.1f us, p99 %.1f us\n",
        f.timer_p50_ns / 1000.0, f.timer_p99_us, fixed_p50_us, fixed_p99_us);
    state.counters["fixed_cpu_p50_us"] = fixed_p50_us;
    state.counters["fixed_cpu_p99_us"] = fixed_p99_us;
    bench::Goals::Record({"board loop timer cycle CPU p99", f.timer_p99_us, fixed_p99_us, "us",
                          "fixed work of the same median on the same timer",
                          bench::Bound::RatioAtMost, 1.5});
    bench::Goals::Record({"board loop cycle CPU p99 time", f.cpu_p99_us, fixed_p99_us, "us",
                          "fixed work of the timer cycles' median on the same timer",
                          bench::Bound::AtMost, 200});
    bench::Goals::Record({"board echoes beyond 3 periods", static_cast<double>(run->beyond_three),
                          static_cast<double>(run->echoes), "echoes", "all echoes",
                          bench::Bound::AtMost, 0});
  }
}

// Arguments: seconds, traced (the latency breakdown; costs the loop and the simulators time, so
// the untraced pair gives the figures).
BENCHMARK(BM_DirectLoop)->Args({5, 0})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BoardLoop)->Args({5, 0})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectLoop)->Args({5, 1})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BoardLoop)->Args({5, 1})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

PLX_BENCHMARK_MAIN()
