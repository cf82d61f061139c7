#pragma once
// Every benchmark ends with one line per goal: the figure, its reference (the best this machine
// does of the same work in the same run), their ratio, the goal and whether it was met. A shared
// machine moves both alike, so the ratio says how far from the best possible the figure is.
//
//   goal <name>: figure <f> <unit>, reference <r> <unit> (<what>), ratio <f/r>, goal <bound>: met
//
// Programs built on Google Benchmark record their goals while they run (the last record of a name
// counts: the library calls a benchmark more than once while it sizes the iterations) and
// PLX_BENCHMARK_MAIN prints them after the last benchmark.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace bench {

enum class Bound {
  RatioAtMost,   // figure / reference <= limit
  RatioAtLeast,  // figure / reference >= limit
  AtMost,        // figure <= limit
  AtLeast,       // figure >= limit
};

struct Goal {
  std::string name;  // what was measured
  double figure = 0;
  double reference = 0;
  std::string unit;            // of the figure and the reference
  std::string reference_name;  // what the reference does
  Bound bound = Bound::RatioAtMost;
  double limit = 0;
};

inline double Ratio(const Goal& g) { return g.reference != 0 ? g.figure / g.reference : 0.0; }

inline bool Met(const Goal& g) {
  switch (g.bound) {
    case Bound::RatioAtMost:
      return g.reference > 0 && Ratio(g) <= g.limit;
    case Bound::RatioAtLeast:
      return g.reference > 0 && Ratio(g) >= g.limit;
    case Bound::AtMost:
      return g.figure <= g.limit;
    case Bound::AtLeast:
      return g.figure >= g.limit;
  }
  return false;
}

// A figure with its unit: whole numbers (counts) in full, others to four digits.
inline std::string Amount(double value, const std::string& unit) {
  char text[64];
  if (std::fabs(value) < 1e15 && value == std::trunc(value))
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  else
    std::snprintf(text, sizeof text, "%.4g", value);
  return unit.empty() ? std::string(text) : std::string(text) + " " + unit;
}

inline std::string BoundText(const Goal& g) {
  char text[96];
  const char* op = g.bound == Bound::RatioAtMost || g.bound == Bound::AtMost ? "<=" : ">=";
  if (g.bound == Bound::RatioAtMost || g.bound == Bound::RatioAtLeast)
    std::snprintf(text, sizeof text, "ratio %s %g", op, g.limit);
  else
    std::snprintf(text, sizeof text, "%s %s", op, Amount(g.limit, g.unit).c_str());
  return text;
}

// The goal's line; whether it was met.
inline bool PrintGoal(const Goal& g) {
  const bool met = Met(g);
  std::printf("goal %s: figure %s, reference %s (%s), ratio %.3f, goal %s: %s\n", g.name.c_str(),
              Amount(g.figure, g.unit).c_str(), Amount(g.reference, g.unit).c_str(),
              g.reference_name.c_str(), Ratio(g), BoundText(g).c_str(), met ? "met" : "NOT met");
  std::fflush(stdout);
  return met;
}

// The goals a Google Benchmark program recorded, in the order first recorded.
class Goals {
 public:
  static void Record(Goal g) {
    std::lock_guard<std::mutex> lock(mutex());
    for (Goal& old : goals())
      if (old.name == g.name) {
        old = std::move(g);
        return;
      }
    goals().push_back(std::move(g));
  }
  // Prints every recorded goal's line; whether all were met.
  static bool PrintAll() {
    std::lock_guard<std::mutex> lock(mutex());
    bool all = true;
    for (const Goal& g : goals()) all = PrintGoal(g) && all;
    return all;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Goal>& goals() {
    static std::vector<Goal> g;
    return g;
  }
};

// Percentile p (0 to 1) of unsorted samples, nearest rank; 0 without samples.
template <typename T>
double Percentile(std::vector<T> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i =
      std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  return static_cast<double>(v[i]);
}

}  // namespace bench

#define PLX_BENCHMARK_MAIN()                                          \
  int main(int argc, char** argv) {                                   \
    benchmark::Initialize(&argc, argv);                               \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    benchmark::RunSpecifiedBenchmarks();                              \
    benchmark::Shutdown();                                            \
    bench::Goals::PrintAll();                                         \
    return 0;                                                         \
  }
