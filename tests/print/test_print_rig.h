#pragma once
// What the end-to-end test prints share, in tests/print and in the program's tests: the bench
// whose printer-control side waits for the real head link, a job engine that passes every call on
// to the real one and notes what each pattern fed, and the check of each stand-in controller's
// swathe digests against the naive converter applied to those lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bench_machine.h"
#include "frameworklib/log.h"
#include "head_controller_sim/head_controller_sim.h"
#include "print/head_control.h"
#include "print/head_setup.h"
#include "print/job_engine.h"
#include "print/print_modes.h"
#include "print/test_patterns.h"
#include "print/zavhc_commands.h"
#include "print/zavhc_swathe.h"
#include "reference_converter.h"
#include "rip_client/sha256.h"

namespace print_test {

inline std::vector<std::string> LogSince(std::uint64_t mark) {
  std::vector<std::string> out;
  QELlog* log = GetLog();
  for (std::uint64_t n = mark; n < log->Produced(); ++n) {
    LogEntry e{};
    if (log->ReadEntry(n, e)) out.emplace_back(e.text);
  }
  return out;
}

// The place of the first log line since the mark that starts with text; -1 when there is none.
inline int LoggedAt(std::uint64_t mark, const std::string& text) {
  const std::vector<std::string> lines = LogSince(mark);
  for (std::size_t n = 0; n < lines.size(); ++n)
    if (lines[n].rfind(text, 0) == 0) return static_cast<int>(n);
  return -1;
}

inline std::string Sha(const std::vector<std::uint8_t>& bytes) {
  rip::Sha256 h;
  h.Update(bytes);
  return h.HexFinal();
}

// The bench whose printer-control side waits for the real link's printed swathes.
class HeadLinkBench final : public BenchMachine {
 public:
  int HeadState() override { return print::HeadState(); }
  // The heads' own start: it waits for their temperatures and never overrides an abort.
  bool StartPrinting() override { return ::StartPrinting(); }
  bool WaitSwathePrinted(int ms) override { return print::SwathePrintedSemaphore().Wait(ms); }
  void ReleaseSwathePrinted() override { print::SwathePrintedSemaphore().Release(); }
  void Command32() override {
    BenchMachine::Command32();
    ::ZavHC_Command32();
  }
};

// One job as it reached the engine: the figures the start left in the job record, the stand-ins'
// swathe counts before it, and every committed line per channel (empty: not written).
struct TappedJob {
  std::string name;
  std::string code;
  int passes = 1, x_resolution = 0, y_resolution = 0, drops_per_dot = 0, bits = 2, width = 0,
      height = 0, direction = 0, total_swathes = 0, speed_class = 0;
  std::vector<std::size_t> swathes_before;  // per colour row
  std::vector<std::vector<std::vector<std::uint8_t>>> lines;
};

// The real engine with every call passed on and what the pattern fed noted on the way.
class TapEngine final : public print::TestJobEngine {
 public:
  TapEngine(print::TestJobEngine& real, std::function<std::vector<std::size_t>()> counts)
      : real_(real), counts_(std::move(counts)) {}

  bool StartInternalJob(const char* name, int width, int height, int x_resolution,
                        int y_resolution, int direction, int passes, int flags) override {
    const auto before = counts_();
    const bool ok = real_.StartInternalJob(name, width, height, x_resolution, y_resolution,
                                           direction, passes, flags);
    Note(name, before, ok);
    return ok;
  }
  bool StartDirectJob(const print::DirectJob& job, bool clear_first) override {
    const auto before = counts_();
    const bool ok = real_.StartDirectJob(job, clear_first);
    Note(job.name, before, ok);
    return ok;
  }
  bool StartJob() override { return real_.StartJob(); }
  std::span<std::uint8_t> LineSlot(int channel) override {
    const std::span<std::uint8_t> slot = real_.LineSlot(channel);
    std::lock_guard lock(mu_);
    if (channel >= 0 && channel < 8) slots_[channel] = slot;
    return slot;
  }
  bool CommitLine() override {
    {
      std::lock_guard lock(mu_);
      std::vector<std::vector<std::uint8_t>> line(8);
      for (int c = 0; c < 8; ++c) {
        if (slots_[c].data() == nullptr) continue;
        line[c].assign(slots_[c].begin(), slots_[c].end());
        slots_[c] = {};
      }
      if (!jobs_.empty()) jobs_.back().lines.push_back(std::move(line));
    }
    return real_.CommitLine();
  }
  bool EndJob(bool abort_flag) override { return real_.EndJob(abort_flag); }
  std::int32_t JobState() override { return real_.JobState(); }
  void SetFirstFeed(double lines) override { real_.SetFirstFeed(lines); }
  void SetPassFeed(int index, double lines) override { real_.SetPassFeed(index, lines); }
  void SetPassFeedCounts(int index, int counts) override {
    real_.SetPassFeedCounts(index, counts);
  }
  void SetParkAtEnd(int value) override { real_.SetParkAtEnd(value); }
  int JobWidth() override { return real_.JobWidth(); }
  std::optional<print::PrintModeRow> ActiveMode(int index) override {
    return real_.ActiveMode(index);
  }

  std::vector<TappedJob> Jobs() {
    std::lock_guard lock(mu_);
    return jobs_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    jobs_.clear();
  }

 private:
  void Note(const std::string& name, const std::vector<std::size_t>& before, bool ok) {
    if (!ok) return;
    const print::JobParameters& p = print::Job().p;
    TappedJob j;
    j.name = name;
    j.code = print::ModeCodeText(p.print_mode_code);
    j.passes = p.passes;
    j.x_resolution = p.x_resolution;
    j.y_resolution = p.y_resolution;
    j.drops_per_dot = p.drops_per_dot;
    j.bits = p.bits_per_pixel;
    j.width = p.width;
    j.height = p.height;
    j.direction = p.direction;
    j.total_swathes = p.total_swathes;
    j.speed_class = p.speed_class;
    j.swathes_before = before;
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(j));
  }

  print::TestJobEngine& real_;
  std::function<std::vector<std::size_t>()> counts_;
  std::mutex mu_;
  std::span<std::uint8_t> slots_[8];
  std::vector<TappedJob> jobs_;
};

// A head kind as the naive converter needs it: the model that selects it, its nozzles, native y
// resolution and margin, and the nozzles in use.
struct HeadKind {
  int model = 0;
  int nozzles = 2558;
  int native_y = 600;
  int margin = 432;
  int used = 2558;
};

// The swathes each stand-in recorded for the job (swathes(r): every swathe controller row r got,
// in order; after: their counts once the job was over) against the naive converter over the lines
// fed; every swathe when whole, else the ones that arrived (at least one). Returns how many of
// them carry ink.
inline int ExpectSwathesOf(
    const TappedJob& j, const std::vector<std::size_t>& after, bool whole, const HeadKind& kind,
    const std::function<std::vector<hc_sim::SwatheRecord>(int row)>& swathes) {
  int inked = 0;
  SCOPED_TRACE(j.name);
  ::reference::Job rj;
  rj.code = j.code;
  rj.model = kind.model;
  rj.passes = j.passes;
  rj.y_resolution = j.y_resolution;
  rj.drops_per_dot = j.drops_per_dot;
  rj.bits = j.bits;
  rj.width = j.width;
  rj.nozzles_per_head = kind.nozzles;
  rj.nozzles_used = kind.used;
  rj.native_y = kind.native_y;
  rj.margin = kind.margin;
  rj.direction = j.direction;
  const ::reference::Converter ref(rj);
  const bool any_ink = std::any_of(j.lines.begin(), j.lines.end(), [](const auto& line) {
    return std::any_of(line.begin(), line.end(), [](const auto& l) { return !l.empty(); });
  });
  if (any_ink) {
    EXPECT_EQ(ref.NoisePhases(), 0) << j.code << ": the check has no noise rows";
  }
  const int interlace = std::max(1, j.y_resolution / rj.native_y);
  const int sh = kind.used / std::max(1, j.passes) * std::max(1, j.passes);
  ::reference::SwatheSource source;
  source.swathe_height = sh;
  source.interlace = interlace;
  source.preload = ::reference::Preload(rj, sh, interlace);
  source.height = j.height;
  source.steps = ::reference::Steps(sh, 0, interlace, rj.passes, j.direction, 0, kind.used);
  const auto line = [&](int channel, std::int64_t n) -> const std::uint8_t* {
    if (n >= static_cast<std::int64_t>(j.lines.size())) return nullptr;
    const auto& l = j.lines[static_cast<std::size_t>(n)][static_cast<std::size_t>(channel)];
    return l.empty() ? nullptr : l.data();
  };
  for (std::size_t r = 0; r < after.size(); ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    const auto all = swathes(static_cast<int>(r));
    EXPECT_LE(after[r], all.size());
    if (after[r] > all.size()) continue;
    const std::size_t begin = j.swathes_before[r];
    const int got = static_cast<int>(after[r] - begin);
    if (whole) {
      EXPECT_EQ(got, j.total_swathes);
    } else {
      EXPECT_GT(got, 0);
    }
    for (int sw = 0; sw < got && sw < j.total_swathes; ++sw) {
      const std::vector<std::uint8_t> want =
          ::reference::Swathe(rj, ref, source, static_cast<int>(r), 0, sw, line, {});
      const hc_sim::SwatheRecord& rec = all[begin + static_cast<std::size_t>(sw)];
      EXPECT_EQ(rec.size, want.size()) << "swathe " << sw;
      EXPECT_EQ(rec.sha256, Sha(want)) << "swathe " << sw;
      inked += std::any_of(want.begin(), want.end(), [](std::uint8_t v) { return v != 0; });
    }
  }
  return inked;
}

}  // namespace print_test
