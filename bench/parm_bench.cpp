// Parameters at the scale of a large machine: 20,000 parameters in 100 files. Start-up (define
// every parameter, first Load) should stay well under 200 ms. The reference is a plain
// unordered_map<string, double> of the same entries, read and written in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_goals.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFiles = 100;
constexpr int kPerFile = 200;
const char* const kOptions[] = {"Off", "On", "Auto", nullptr};

// A working folder of its own for the whole run.
class BenchFolder {
 public:
  BenchFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "plx-parm-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
    std::filesystem::current_path(path_);
  }
  ~BenchFolder() {
    std::error_code ec;
    std::filesystem::current_path("/", ec);
    std::filesystem::remove_all(path_, ec);
  }

 private:
  std::string path_;
};

BenchFolder& Folder() {
  static BenchFolder folder;
  return folder;
}

QELlog& QuietLog() {
  static QELlog log{QELlog::Writer::Manual};
  return log;
}

std::string NameOf(int i) {
  char name[40];
  std::snprintf(name, sizeof name, "Group%02d.Parameter%03d", i / kPerFile, i % kPerFile);
  return name;
}

// 20,000 parameters of mixed types, every other one bound to a variable, in a registry of
// their own.
class ParmSet {
 public:
  ParmSet()
      : registry_(ParmRegistry::Options{.start_saver_thread = false, .log = &QuietLog()}),
        scoped_(registry_),
        ints_(kFiles * kPerFile),
        texts_(kFiles * kPerFile) {
    parms_.reserve(kFiles * kPerFile);
    for (int i = 0; i < kFiles * kPerFile; ++i) {
      const std::string name = NameOf(i);
      const bool bound = i % 2 == 0;
      std::int32_t* var = bound ? &ints_[static_cast<std::size_t>(i)] : nullptr;
      switch (i % 4) {
        case 0:
          parms_.push_back(
              std::make_unique<QELparm>(name.c_str(), 0, i % 100, 1000, var, 0, "%.0lf"));
          break;
        case 1:
          parms_.push_back(
              std::make_unique<QELparm>(name.c_str(), -1.0, 0.25, 1.0, nullptr, 0, "%.3lf"));
          break;
        case 2:
          parms_.push_back(std::make_unique<QELparm>(name.c_str(), "some text",
                                                     texts_[static_cast<std::size_t>(i)].text, 0,
                                                     "%s", nullptr));
          break;
        default:
          parms_.push_back(std::make_unique<QELparm>(name.c_str(), std::uint8_t{0}, std::uint8_t{1},
                                                     std::uint8_t{2}, nullptr, 0, kOptions,
                                                     "%.0lf"));
          break;
      }
    }
  }
  ParmRegistry& registry() { return registry_; }
  std::vector<std::unique_ptr<QELparm>>& parms() { return parms_; }

 private:
  struct TextVar {
    char text[64] = {};
  };
  ParmRegistry registry_;
  ScopedParmRegistry scoped_;
  std::vector<std::int32_t> ints_;
  std::vector<TextVar> texts_;
  std::vector<std::unique_ptr<QELparm>> parms_;
};

// Writes the 100 files once, with every parameter in them.
void EnsureFiles() {
  static const bool written = [] {
    Folder();
    ParmSet set;
    QELparm::Load();
    return QELparm::SaveChanged(false);
  }();
  (void)written;
}

// The same entries in a plain hash map of name to value: the reference of the lookups and of a
// value written and formatted.
std::unordered_map<std::string, double> PlainMap() {
  std::unordered_map<std::string, double> map;
  for (int i = 0; i < kFiles * kPerFile; ++i) map.emplace(NameOf(i), i % 100);
  return map;
}

double Ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

// Start-up: every parameter defined, then the first Load builds the tables and reads the files.
// Its reference: the same entries put into the plain map and the same files read whole.
void BM_StartUp(benchmark::State& state) {
  EnsureFiles();
  Clock::duration start_up{}, reference{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    {
      ParmSet set;
      benchmark::DoNotOptimize(QELparm::Load());
    }
    const auto t1 = Clock::now();
    auto map = PlainMap();
    std::size_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(".")) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::string text(static_cast<std::size_t>(entry.file_size()), '\0');
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      bytes += text.size();
    }
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(map.size());
    reference += Clock::now() - t1;
    start_up += t1 - t0;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["map_and_files_ms"] = Ns(reference) / 1e6 / n;
  bench::Goals::Record({"start-up: define every parameter, first load", Ns(start_up) / 1e6 / n,
                        Ns(reference) / 1e6 / n, "ms",
                        "unordered_map<string, double> filled, the files read whole",
                        bench::Bound::AtMost, 200});
}
BENCHMARK(BM_StartUp)->Unit(benchmark::kMillisecond);

void BM_FirstLoad(benchmark::State& state) {
  EnsureFiles();
  for (auto _ : state) {
    state.PauseTiming();
    auto set = std::make_unique<ParmSet>();
    state.ResumeTiming();
    benchmark::DoNotOptimize(QELparm::Load());
    state.PauseTiming();
    set.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstLoad)->Unit(benchmark::kMillisecond);

void BM_LoadAgain(benchmark::State& state) {
  EnsureFiles();
  ParmSet set;
  QELparm::Load();
  for (auto _ : state) benchmark::DoNotOptimize(QELparm::Load());
}
BENCHMARK(BM_LoadAgain)->Unit(benchmark::kMillisecond);

// Every file changed: 100 files written whole, flushed, renamed and committed.
void BM_SaveAll(benchmark::State& state) {
  EnsureFiles();
  ParmSet set;
  QELparm::Load();
  for (auto _ : state) {
    state.PauseTiming();
    for (int f = 0; f < kFiles; ++f)
      set.parms()[static_cast<std::size_t>(f * kPerFile)]->Changed(false);
    state.ResumeTiming();
    benchmark::DoNotOptimize(QELparm::SaveChanged(false));
  }
}
BENCHMARK(BM_SaveAll)->Unit(benchmark::kMillisecond);

// The saver's ten-second turn with nothing changed: every bound variable compared.
void BM_PickUpNothingChanged(benchmark::State& state) {
  EnsureFiles();
  ParmSet set;
  QELparm::Load();
  for (auto _ : state) benchmark::DoNotOptimize(QELparm::SaveChanged(true));
}
BENCHMARK(BM_PickUpNothingChanged)->Unit(benchmark::kMicrosecond);

// 1,024 lookups per iteration, beside the same names looked up in the plain map.
void BM_FindByName(benchmark::State& state) {
  EnsureFiles();
  ParmSet set;
  QELparm::Load();
  const auto map = PlainMap();
  std::vector<std::string> names;
  std::mt19937 random(42);
  for (int i = 0; i < 1024; ++i)
    names.push_back(NameOf(static_cast<int>(random() % (kFiles * kPerFile))));
  Clock::duration find{}, reference{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const std::string& name : names) benchmark::DoNotOptimize(QELparm::Find(name.c_str()));
    const auto t1 = Clock::now();
    for (const std::string& name : names) benchmark::DoNotOptimize(map.find(name.c_str()));
    reference += Clock::now() - t1;
    find += t1 - t0;
  }
  const double n = static_cast<double>(state.iterations() * 1024);
  state.SetItemsProcessed(state.iterations() * 1024);
  state.counters["find_ns"] = Ns(find) / n;
  state.counters["map_ns"] = Ns(reference) / n;
  bench::Goals::Record({"find a parameter by name", Ns(find) / n, Ns(reference) / n, "ns",
                        "unordered_map<string, double>::find", bench::Bound::RatioAtMost, 2});
}
BENCHMARK(BM_FindByName);

// A value written as text and read back formatted, 64 per iteration, beside the plain map: the
// name looked up, the text parsed and stored, the value formatted.
void BM_SetTextAndFormat(benchmark::State& state) {
  Folder();
  ParmSet set;
  QELparm& p = *set.parms()[0];
  auto map = PlainMap();
  const std::string name = p.Name();
  Clock::duration parm{}, reference{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 64; ++i) {
      p.SetText("42", false);
      benchmark::DoNotOptimize(p.GetText(true));
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < 64; ++i) {
      double& value = map[name];
      value = std::strtod("42", nullptr);
      char text[32];
      std::snprintf(text, sizeof text, "%.0lf", map.find(name)->second);
      benchmark::DoNotOptimize(std::string(text));
    }
    reference += Clock::now() - t1;
    parm += t1 - t0;
  }
  const double n = static_cast<double>(state.iterations() * 64);
  state.SetItemsProcessed(state.iterations() * 64);
  state.counters["parm_ns"] = Ns(parm) / n;
  state.counters["map_ns"] = Ns(reference) / n;
  bench::Goals::Record({"set a text and format it", Ns(parm) / n, Ns(reference) / n, "ns",
                        "unordered_map<string, double>: strtod in, snprintf out",
                        bench::Bound::RatioAtMost, 2});
}
BENCHMARK(BM_SetTextAndFormat);

}  // namespace

PLX_BENCHMARK_MAIN()
