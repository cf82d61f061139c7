#include "print/test_patterns.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "frameworklib/log.h"
#include "print/head_control.h"
#include "print/job_engine.h"
#include "print/print_path.h"
#include "print/receive_ring.h"

namespace print {
namespace {

int Category() {
  static const int category = RegisterLogCategory(GetLog(), "PrintEngine");
  return category;
}

class RealEngine final : public TestJobEngine {
 public:
  bool StartInternalJob(const char* name, int width, int height, int x_resolution,
                        int y_resolution, int direction, int passes, int flags) override {
    return print::StartInternalJob(name, width, height, x_resolution, y_resolution, direction,
                                   passes, flags);
  }
  bool StartJob() override { return print::StartJob(); }
  std::span<std::uint8_t> LineSlot(int channel) override {
    return TheReceiveRing().LineSlot(channel);
  }
  bool CommitLine() override { return TheReceiveRing().CommitLine(); }
  bool EndJob(bool abort_flag) override { return print::EndJob(abort_flag); }
  std::int32_t JobState() override { return ::JobState.load(); }
};

std::atomic<TestJobEngine*> engine_ptr{nullptr};

using PatternFunction = void (*)(PatternRun&);
struct PatternEntry {
  int id;
  PatternFunction run;
};

// The pattern ids and their patterns; id 199 (sent by two pages) has none.
constexpr PatternEntry kPatterns[] = {
    {0, nullptr},
};

PatternFunction Find(int id) {
  for (const PatternEntry& e : kPatterns)
    if (e.id == id && e.run != nullptr) return e.run;
  return nullptr;
}

}  // namespace

void SetTestJobEngine(TestJobEngine* engine) { engine_ptr.store(engine); }

TestJobEngine& CurrentTestJobEngine() {
  static RealEngine real;
  TestJobEngine* e = engine_ptr.load();
  return e ? *e : real;
}

TestGeometry CurrentTestGeometry() {
  const HeadGeometry h = CurrentHeadGeometry();
  const JobSettings s = CurrentJobSettings();
  TestGeometry g;
  g.x = h.native_x;
  g.y = h.native_y;
  g.nozzles = h.nozzles;
  g.usable = UsableNozzles() > 0 ? UsableNozzles() : h.nozzles;
  g.banks = std::max(1, Heads().bank_count.load());
  g.channels_per_head = h.rows_per_head;
  g.colours = std::clamp(s.colors, 1, 8);
  g.heads_per_colour = std::clamp(s.heads_per_color, 1, 8);
  g.channels = std::clamp(s.colors * std::max(1, s.heads), 1, 8);
  return g;
}

bool PatternRun::Start(const char* name, int width, int height, int x_resolution,
                       int y_resolution, int direction, int passes, int flags) {
  if (engine->StartInternalJob(name, width, height, x_resolution, y_resolution, direction, passes,
                               flags)) {
    return true;
  }
  // Feeding a job that did not start would only spin through the pattern's whole height.
  Log("Test print %d: the job \"%s\" did not start; the pattern ends", id, name);
  return false;
}

bool PatternRun::Feed(std::span<Canvas* const> canvases, std::span<const int> channels, int row) {
  const std::size_t n = std::min(canvases.size(), channels.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (canvases[i] != nullptr) canvases[i]->CopyRow(row, engine->LineSlot(channels[i]));
  }
  return engine->CommitLine();
}

void PatternRun::Log(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  LogPrint(GetLog(), Category(), "%s", text);
}

bool HasPattern(int id) { return Find(id) != nullptr; }

void RunPattern(PatternRun& run) {
  if (PatternFunction f = Find(run.id)) f(run);
}

void RunPattern(int id) {
  PatternRun run;
  run.id = id;
  run.host = CurrentTestPrintHost();
  run.engine = &CurrentTestJobEngine();
  run.geometry = CurrentTestGeometry();
  if (run.host != nullptr) {
    run.settings = run.host->Settings();
    const auto channels = run.host->Channels();
    run.reference_channel = ChooseReferenceChannel(channels, run.geometry.channels);
  }
  RunPattern(run);
}

}  // namespace print
