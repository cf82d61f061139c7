// The printer's start-up cost of its parameters: every definition, the first Load of the eleven
// files and the first save, beside the same number of plain int32 parameters in the same eleven
// files doing the same work in the same run (the ratio should stay at most 1.5 and the printer's
// time under 20 ms). Also a lookup by name beside one by id, which decides whether cycle code
// may look keys up every millisecond or must keep pointers.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/core/plx_parms.h"
#include "bench_goals.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"

namespace {

namespace fs = std::filesystem;

const char* const kGroups[] = {"Settings",   "Options",        "Devices",   "Status",
                               "NVram",      "Motion",         "InkSupply", "HeadsLayout",
                               "HeadsParms", "HeadsAlignment", "InkSet"};
constexpr int kModel = 12;

QELlog& QuietLog() {
  static QELlog log{QELlog::Writer::Manual};
  return log;
}

// The run's folders: one for the printer's files, one for the plain set's, each with the files
// in place, and an empty one for first starts.
class BenchFolders {
 public:
  BenchFolders() {
    std::string tmpl = (fs::temp_directory_path() / "plx-parms-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    base_ = tmpl;
    fs::create_directory(base_ / "printer");
    fs::create_directory(base_ / "plain");
  }
  ~BenchFolders() {
    std::error_code ec;
    fs::current_path("/", ec);
    fs::remove_all(base_, ec);
  }
  void Enter(const char* name) const { fs::current_path(base_ / name); }
  // A fresh empty folder for a first start.
  void EnterEmpty() const {
    std::error_code ec;
    fs::current_path(base_, ec);
    fs::remove_all(base_ / "empty", ec);
    fs::create_directory(base_ / "empty");
    fs::current_path(base_ / "empty");
  }

 private:
  fs::path base_;
};

const BenchFolders& Folders() {
  static BenchFolders folders;
  return folders;
}

ParmRegistry::Options Quiet() {
  return ParmRegistry::Options{.start_saver_thread = false, .log = &QuietLog()};
}

std::vector<std::string> ModelNames() {
  std::vector<std::string> names;
  for (int i = 0; i < kPlxModelCount; ++i) names.push_back("Model " + std::to_string(i));
  return names;
}

// The printer's parameters in a registry of their own (the set outlives the registry).
struct PrinterStart {
  PlxMachineConfig config;
  PlxParameters set;
  ParmRegistry registry{Quiet()};
  ScopedParmRegistry scoped{registry};
  void Run() {
    set.FillList(PlxRuntimeList::ModelNames, ModelNames());
    set.Define(config, kModel);
    QELparm::Load();
    benchmark::DoNotOptimize(QELparm::SaveChanged(true));
  }
};

int PrinterCount() {
  static const int count = [] {
    Folders().EnterEmpty();
    PrinterStart p;
    p.Run();
    // The set's objects and the twelve set up in place in the configuration.
    return static_cast<int>(p.set.Count()) + 12;
  }();
  return count;
}

// As many named int32 parameters, each bound, spread over the same eleven files.
struct PlainStart {
  std::vector<std::int32_t> values;
  std::vector<std::unique_ptr<QELparm>> parms;
  ParmRegistry registry{Quiet()};
  ScopedParmRegistry scoped{registry};
  void Run() {
    const int n = PrinterCount();
    values.assign(static_cast<std::size_t>(n), 0);
    parms.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      char key[64];
      std::snprintf(key, sizeof key, "%s.Plain.Value%04d", kGroups[i % 11], i);
      parms.push_back(std::make_unique<QELparm>(key, 0, i % 100, 100000,
                                                &values[static_cast<std::size_t>(i)], 0, "%.0lf"));
    }
    QELparm::Load();
    benchmark::DoNotOptimize(QELparm::SaveChanged(true));
  }
};

// Writes each folder's eleven files once.
void EnsureFiles() {
  static const bool written = [] {
    PrinterCount();
    Folders().Enter("printer");
    { PrinterStart().Run(); }
    Folders().Enter("plain");
    { PlainStart().Run(); }
    return true;
  }();
  (void)written;
}

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Both starts in every iteration; the counters carry the means and their ratio.
template <bool kFirstStart>
void StartUpBesidePlain(benchmark::State& state) {
  EnsureFiles();
  double printer_ms = 0, plain_ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    {
      kFirstStart ? Folders().EnterEmpty() : Folders().Enter("printer");
      PrinterStart().Run();
    }
    const auto t1 = std::chrono::steady_clock::now();
    {
      kFirstStart ? Folders().EnterEmpty() : Folders().Enter("plain");
      PlainStart().Run();
    }
    const auto t2 = std::chrono::steady_clock::now();
    printer_ms += Ms(t1 - t0);
    plain_ms += Ms(t2 - t1);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["parameters"] = PrinterCount();
  state.counters["printer_ms"] = printer_ms / n;
  state.counters["plain_ms"] = plain_ms / n;
  state.counters["ratio"] = printer_ms / plain_ms;
  const std::string what = kFirstStart ? "first start" : "start-up";
  bench::Goals::Record({"printer parameters' " + what, printer_ms / n, plain_ms / n, "ms",
                        "as many plain int32 parameters in the same files",
                        bench::Bound::RatioAtMost, 1.5});
  // The first start's save syncs eleven files to the disk: only its ratio is a goal.
  if (!kFirstStart)
    bench::Goals::Record({"printer parameters' " + what + " time", printer_ms / n, plain_ms / n,
                          "ms", "as many plain int32 parameters in the same files",
                          bench::Bound::AtMost, 20});
}

void BM_StartUpBesidePlain(benchmark::State& state) { StartUpBesidePlain<false>(state); }
BENCHMARK(BM_StartUpBesidePlain)->Unit(benchmark::kMillisecond);

// First start: no files; the first save writes all eleven.
void BM_FirstStartBesidePlain(benchmark::State& state) { StartUpBesidePlain<true>(state); }
BENCHMARK(BM_FirstStartBesidePlain)->Unit(benchmark::kMillisecond);

struct Loaded {
  PrinterStart start;
  Loaded() {
    EnsureFiles();
    Folders().Enter("printer");
    start.Run();
  }
};

const char* const kLookedUp[] = {
    "Motion.Carriage.PrintingWidth", "Options.EnableDryer", "InkSupply.PMU.NegativePressureMin",
    "HeadsLayout.Color5Row2.Offset", "Status.Vacuum",       "Settings.Belt.IRpower",
    "InkSet.Color8.InkWaveform",     "Motion.Winder.Kp"};
const int kLookedUpIds[] = {935, 984, 1247, 380, 82, 86, 244, 1037};

void BM_FindByName(benchmark::State& state) {
  Loaded loaded;
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(QELparm::Find(kLookedUp[i++ & 7]));
}
BENCHMARK(BM_FindByName);

void BM_ById(benchmark::State& state) {
  Loaded loaded;
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(&parms[kLookedUpIds[i++ & 7]]);
}
BENCHMARK(BM_ById);

}  // namespace

PLX_BENCHMARK_MAIN()
