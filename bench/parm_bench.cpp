// Parameters at the scale of a large machine: 20,000 parameters in 100 files. Start-up (define
// every parameter, first Load) should stay well under 200 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"

namespace {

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

// Start-up: every parameter defined, then the first Load builds the tables and reads the files.
void BM_StartUp(benchmark::State& state) {
  EnsureFiles();
  for (auto _ : state) {
    ParmSet set;
    benchmark::DoNotOptimize(QELparm::Load());
  }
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

void BM_FindByName(benchmark::State& state) {
  EnsureFiles();
  ParmSet set;
  QELparm::Load();
  std::vector<std::string> names;
  std::mt19937 random(42);
  for (int i = 0; i < 1024; ++i)
    names.push_back(NameOf(static_cast<int>(random() % (kFiles * kPerFile))));
  std::size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(QELparm::Find(names[n++ & 1023].c_str()));
}
BENCHMARK(BM_FindByName);

void BM_SetTextAndFormat(benchmark::State& state) {
  Folder();
  ParmSet set;
  QELparm& p = *set.parms()[0];
  for (auto _ : state) {
    p.SetText("42", false);
    benchmark::DoNotOptimize(p.GetText(true));
  }
}
BENCHMARK(BM_SetTextAndFormat);

}  // namespace

BENCHMARK_MAIN();
