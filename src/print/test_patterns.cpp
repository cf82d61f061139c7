/*
 * Prepares and launches the test patterns. PrepareRun gathers the host, the job engine, the head
 * geometry, the settings and the date stamps into one PatternRun, and RunPattern looks up the id
 * in a table and hands that run to the function found. Through the run a pattern starts a job and
 * feeds it line by line, with helpers that copy canvas rows into channel slots and commit each
 * line. The engine behind a run can be replaced through one atomic pointer; the real print path is
 * the default.
 */
#include "print/test_patterns.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "frameworklib/log.h"
#include "frameworklib/utils.h"
#include "print/job_record.h"
#include "print/head_control.h"
#include "print/job_engine.h"
#include "print/print_control.h"
#include "print/print_path.h"
#include "print/receive_ring.h"

namespace print {
namespace {

int Category() {
  static const int category = RegisterLogCategory(GetLog(), "PrintEngine");
  return category;
}

// The engine used when none is installed. It holds no state of its own: its calls go to the print
// functions, the receive ring and the shared job record.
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
  // The record must already hold counts_per_line, since the feed is converted at once. The
  // fraction is cut off: 2.5 lines at 3 counts per line store 7.
  void SetFirstFeed(double lines) override {
    Job().p.first_feed = static_cast<std::int32_t>(lines * Job().p.counts_per_line);
  }
  // An index outside the cycle is ignored, so no write lands beyond pass_feeds.
  void SetPassFeed(int index, double lines) override {
    if (index < 0 || index >= kCycleEntries) return;
    Job().p.pass_feeds[index] = static_cast<std::int32_t>(lines * Job().p.counts_per_line);
  }
  // Takes counts as they are, without the conversion by counts_per_line that SetPassFeed makes.
  void SetPassFeedCounts(int index, int counts) override {
    if (index >= 0 && index < kCycleEntries) Job().p.pass_feeds[index] = counts;
  }
  void SetParkAtEnd(int value) override { Job().p.park_at_end = value; }
  int JobWidth() override { return Job().p.width; }
  // An index outside the active modes gives an empty result, which the caller must test before
  // using the row.
  std::optional<PrintModeRow> ActiveMode(int index) override {
    const auto& active = PrintModeTableInstance().Active();
    if (index < 0 || static_cast<std::size_t>(index) >= active.size()) return std::nullopt;
    return *active[static_cast<std::size_t>(index)];
  }
  // Writes the job parameters straight into the record and then starts the job, instead of going
  // through StartInternalJob. The clearing has to come first, or it would wipe the values set
  // here. Without it, fields not assigned below keep what the record held, high_quality included.
  bool StartDirectJob(const DirectJob& d, bool clear_first) override {
    if (clear_first) ClearJobRecord();
    JobParameters& p = Job().p;
    SetJobText(p.job_name, d.name.c_str());
    p.x_resolution = d.x_resolution;
    p.y_resolution = d.y_resolution;
    p.passes = d.passes;
    p.direction = d.direction;
    p.drops_per_dot = d.drops_per_dot;
    p.bits_per_pixel = d.bits_per_pixel;
    p.head_bits_per_pixel = 2;  // the data-format word
    for (int k = 0; k < 4; ++k) p.grey_level_codes[k] = d.grey_level_codes[static_cast<std::size_t>(k)];
    p.width = d.width;
    p.height = d.height;
    std::atomic_ref<std::int32_t>(p.job_flags).store(d.flags);
    if (clear_first) p.high_quality = d.high_quality;
    return print::StartJob();
  }
};

// Null selects the built-in RealEngine.
std::atomic<TestJobEngine*> engine_ptr{nullptr};

using PatternFunction = void (*)(PatternRun&);
struct PatternEntry {
  int id;
  PatternFunction run;
};

// The pattern ids and their patterns; id 199 (sent by two pages) has none.
constexpr PatternEntry kPatterns[] = {
    {437, XAlignmentTest},  {438, XAlignmentCheckForward}, {439, XFineTest},
    {440, XFineTest},       {445, HeadPerfectOverlay},     {446, XAlignmentPattern},
    {447, AllColoursStackAdjust}, {448, StackSlantTest},   {449, AllColoursSlantTest},
    {450, FineStackTest},   {451, YAlignmentTest},         {584, HeadSlantTest},
    {1326, BidirectionAlignment}, {1327, BidirectionAlignment}, {1316, BidirectionLongCheck},
    {1317, PlanarCheck},    {455, DotsSpeedCheck},         {1318, AdvanceBidirectionCheck},
    {441, XEncoderCheck},   {25, TestDraw},                {1319, DensityOrVerticalLines},
    {1320, DensityOrVerticalLines}, {586, VoltageAdjust},  {587, VoltageAdjust},
    {1332, PrintBitmap},    {1329, MediaFeedTest},         {197, MediaFeedTest},
    {1315, AllLevelsTestDraw}, {435, HeadParmsTest},       {436, HeadParmsTest},
};

// Gives null for an id without a table entry; HasPattern and RunPattern both rest on that.
PatternFunction Find(int id) {
  for (const PatternEntry& e : kPatterns)
    if (e.id == id && e.run != nullptr) return e.run;
  return nullptr;
}

}  // namespace

// Only the pointer is kept. PrepareRun puts the engine's address into the run, so an installed
// engine must outlive the runs prepared with it.
void SetTestJobEngine(TestJobEngine* engine) { engine_ptr.store(engine); }

TestJobEngine& CurrentTestJobEngine() {
  static RealEngine real;
  TestJobEngine* e = engine_ptr.load();
  return e ? *e : real;
}

// Takes a snapshot of the head and job settings, with limits that keep colours, heads per colour
// and channels between 1 and 8.
TestGeometry CurrentTestGeometry() {
  const HeadGeometry h = CurrentHeadGeometry();
  const JobSettings s = CurrentJobSettings();
  TestGeometry g;
  g.x = h.native_x;
  g.y = h.native_y;
  g.nozzles = h.nozzles;
  // Falls back to the full nozzle count when no positive usable count is reported.
  g.usable = UsableNozzles() > 0 ? UsableNozzles() : h.nozzles;
  g.banks = std::max(1, Heads().bank_count.load());
  g.channels_per_head = h.rows_per_head;
  g.colours = std::clamp(s.colors, 1, 8);
  g.heads_per_colour = std::clamp(s.heads_per_color, 1, 8);
  // A head count below 1 counts as one. 4 colours with 2 heads give 8 channels; 6 with 2 would
  // give 12 and are held at 8.
  g.channels = std::clamp(s.colors * std::max(1, s.heads), 1, 8);
  g.bank_offset = Heads().first_bank.load();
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

bool PatternRun::StartDirect(const DirectJob& job, bool clear_first) {
  if (engine->StartDirectJob(job, clear_first)) return true;
  Log("Test print %d: the job \"%s\" did not start; the pattern ends", id, job.name.c_str());
  return false;
}

// Feeds rows from first_row on, wrapping when row_modulo is positive: first_row 5 with modulo 4
// reads rows 1, 2, 3, 0. The abort check comes before each line, so an abort ends the feed between
// lines. A source without a canvas is skipped, but the line is still committed.
void PatternRun::FeedRows(std::span<const FeedSource> sources, int first_row, int rows,
                          int row_modulo) {
  for (int r = 0; r < rows; ++r) {
    if (Aborting()) return;
    const int row = row_modulo > 0 ? (first_row + r) % row_modulo : first_row + r;
    for (const FeedSource& s : sources) {
      if (s.canvas != nullptr) s.canvas->CopyRow(row, engine->LineSlot(s.channel));
    }
    // One commit covers the slots of all sources, so it must follow the inner loop.
    engine->CommitLine();
  }
}

// The same canvas row goes to every listed channel. Lines beyond the canvas height are committed
// without filling a slot: a canvas of 100 rows fed for 120 lines ends with 20 of them.
void PatternRun::FeedCanvas(const Canvas& canvas, const std::vector<int>& channels, int lines) {
  for (int r = 0; r < lines; ++r) {
    if (Aborting()) return;
    if (r < canvas.Height()) {
      for (int ch : channels) canvas.CopyRow(r, engine->LineSlot(ch));
    }
    engine->CommitLine();
  }
}

void PatternRun::FeedBlank(int lines) {
  for (int r = 0; r < lines; ++r) {
    if (Aborting()) return;
    engine->CommitLine();
  }
}

// Holds the setting within 0 to 3, whatever the test page delivered.
int PatternRun::Dot() const { return std::clamp(settings.dot_size, 0, 3); }

std::vector<int> PatternRun::SelectedChannels() const {
  std::vector<int> out;
  for (int i = 0; i < 8; ++i)
    if (settings.selected[static_cast<std::size_t>(i)]) out.push_back(i);
  return out;
}

// Does nothing while status channel 33 is nonzero or bit 0 or bit 2 of the alarm word is set.
// Otherwise the carriage is sent to the capping position before the capping command is given.
void CapHeads(TestPrintHost& host) {
  const std::uint32_t alarms = host.AlarmWord();
  if (host.GetStatus(33) != 0 || (alarms & 0x1) != 0 || (alarms & 0x4) != 0) return;
  // The jog speed is a percentage of the speed range: 50 with a range of 2000 gives 1000.
  const auto speed = static_cast<std::int32_t>(host.Parm("Motion.Carriage.JogSpeed") *
                                               host.Parm("Motion.Carriage.MaxSpeedRange") / 100);
  host.ExecuteCommand(
      kCmdXPosition | kCmdWait,
      {static_cast<std::int32_t>(host.Parm("Motion.Carriage.CappingPosition")), 0, speed, 0, 0, 0});
  host.ExecuteCommand(kCmdSetCapping | kCmdWait, {1});
}

// The lowest selected channel wins; with none selected the run's reference channel is used, so the
// result is never "none".
int FirstSelectedChannel(const PatternRun& run) {
  for (int i = 0; i < 8; ++i)
    if (run.settings.selected[static_cast<std::size_t>(i)]) return i;
  return run.reference_channel;
}

// Fills the job from the chosen print mode and the test settings. It leaves name, height and flags
// alone, so the caller has to set them. On false the job is untouched.
bool DirectJobFromSettings(PatternRun& run, DirectJob& job) {
  const std::optional<PrintModeRow> row = run.engine->ActiveMode(run.settings.print_mode);
  if (!row) {
    run.Log("Test print %d: print mode %d is not an active mode", run.id, run.settings.print_mode);
    return false;
  }
  job.x_resolution = row->x_resolution;
  job.y_resolution = row->y_resolution;
  job.passes = row->passes;
  job.direction = run.settings.direction;
  job.drops_per_dot = row->drops_per_dot;
  // Two bits can express drop counts 0 to 3, so a mode with more drops per dot takes four bits.
  job.bits_per_pixel = row->drops_per_dot > 3 ? 4 : 2;
  job.grey_level_codes = {0, row->grey_level_codes[0], row->grey_level_codes[1],
                          row->grey_level_codes[2]};
  // With two bits the codes taken from the mode are replaced by a fixed set, chosen by the label's
  // first letter. A mode without a label takes the second set.
  if (job.bits_per_pixel == 2) {
    const bool a = row->label != nullptr && row->label[0] == 'A';
    job.grey_level_codes = a ? std::array<int, 4>{0, 1, 2, 3} : std::array<int, 4>{0, 2, 3, 4};
  }
  job.high_quality = row->high_quality;
  job.width = Mm(job.x_resolution, run.settings.test_width_mm);
  return true;
}

PatternCanvases::PatternCanvases(const PatternRun& run) {
  for (Canvas& c : canvases_) c.SetTextResolution(run.geometry.x, run.geometry.y);
}

// The reference channel gets a canvas even when it lies beyond count: count 2 with reference
// channel 5 allocates 0, 1 and 5. A failed allocation is logged and the loop goes on with the next
// channel.
void PatternCanvases::Allocate(PatternRun& run, int count, int width, int height, int mode) {
  for (int i = 0; i < 8; ++i) {
    if (i >= count && i != run.reference_channel) continue;
    if ((*this)[i].Allocate(width, height, mode) == nullptr) {
      run.Log("Test print %d: no canvas of %d x %d", run.id, width, height);
    }
  }
}

// Lists channels 0 to count - 1, each with its own canvas; a reference channel beyond count is not
// included. The entries point into this object, which must outlive them.
std::vector<FeedSource> PatternCanvases::Sources(int count) const {
  std::vector<FeedSource> out;
  for (int i = 0; i < std::min(count, 8); ++i) out.push_back({&canvases_[static_cast<std::size_t>(i)], i});
  return out;
}

void PatternCanvases::ClearAll() {
  for (Canvas& c : canvases_) c.Clear();
}

// Text beyond 511 characters is cut. The finished text is passed as an argument to "%s", so a
// percent sign inside a job name is not read as a format.
void PatternRun::Log(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  LogPrint(GetLog(), Category(), "%s", text);
}

bool HasPattern(int id) { return Find(id) != nullptr; }

// An id without a pattern returns without starting a job.
void RunPattern(PatternRun& run) {
  if (PatternFunction f = Find(run.id)) f(run);
}

void RunPattern(int id) {
  PatternRun run = PrepareRun(id);
  RunPattern(run);
}

// Calls its pattern directly, because the id 0 it prepares the run with has no table entry. It
// runs on the caller's thread.
void RunHeadsConnectionTest() {
  PatternRun run = PrepareRun(0);
  HeadsConnectionTest(run);
}

// Without a host the settings and the reference channel keep the defaults of PatternRun.
PatternRun PrepareRun(int id) {
  PatternRun run;
  run.id = id;
  run.host = CurrentTestPrintHost();
  run.engine = &CurrentTestJobEngine();
  run.geometry = CurrentTestGeometry();
  if (run.host != nullptr) {
    run.settings = run.host->Settings();
    const auto channels = run.host->Channels();
    // Needs the geometry set above, whose channel count limits the search.
    run.reference_channel = ChooseReferenceChannel(channels, run.geometry.channels);
  }
  // Both stamps are formatted from this one reading, so they cannot disagree about the minute or
  // the day.
  const std::int64_t now = std::time(nullptr);
  char stamp[kFormatTimeBufferSize] = {};
  FormatTime(stamp, kTimeLongDate | kTimeClock, now, 0, false);
  run.date_stamp = stamp;
  FormatTime(stamp, kTimeDate | kTimeClock, now, 0, false);
  run.short_date_stamp = stamp;
  return run;
}

}  // namespace print
