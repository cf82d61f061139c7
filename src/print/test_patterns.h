#pragma once
// What the test patterns share: the job engine as they call it (a seam, so that tests can record
// every call), the pattern table and the pattern frame's helpers.
//
// Threads: everything here runs on the pattern thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <array>

#include "print/canvas.h"
#include "print/print_modes.h"
#include "print/test_draw_control.h"

namespace print {

struct JobRecord;

// The job figures of a pattern that fills the job record itself.
struct DirectJob {
  std::string name;
  int x_resolution = 0, y_resolution = 0, passes = 0, direction = 0;
  int drops_per_dot = 0, bits_per_pixel = 0;
  std::array<int, 4> grey_level_codes{};
  int width = 0, height = 0, flags = 0;
  int high_quality = 0;  // copied only when the record is cleared first

  bool operator==(const DirectJob&) const = default;
};

// The job engine's calls that a pattern makes; the default forwards to the real engine.
class TestJobEngine {
 public:
  virtual ~TestJobEngine() = default;
  virtual bool StartInternalJob(const char* name, int width, int height, int x_resolution,
                                int y_resolution, int direction, int passes, int flags) = 0;
  virtual bool StartJob() = 0;
  virtual std::span<std::uint8_t> LineSlot(int channel) = 0;
  virtual bool CommitLine() = 0;
  virtual bool EndJob(bool abort_flag) = 0;
  virtual std::int32_t JobState() = 0;
  // The running job's feeds in raster lines, turned into media-encoder counts (truncated).
  virtual void SetFirstFeed(double lines) = 0;
  virtual void SetPassFeed(int index, double lines) = 0;
  virtual void SetPassFeedCounts(int index, int counts) = 0;
  virtual void SetParkAtEnd(int value) = 0;
  // The job's width in pixels as the job start left it.
  virtual int JobWidth() = 0;
  // The active print mode of an index into the active list; nullopt past its end.
  virtual std::optional<PrintModeRow> ActiveMode(int index) = 0;
  // Fills the job record (cleared first when asked) and runs StartJob.
  virtual bool StartDirectJob(const DirectJob& job, bool clear_first) = 0;
};
// Null restores the real engine.
void SetTestJobEngine(TestJobEngine* engine);
TestJobEngine& CurrentTestJobEngine();

TestPrintHost* CurrentTestPrintHost();

// The head geometry as the patterns name it.
struct TestGeometry {
  int x = 600;               // native x resolution
  int y = 600;               // native y resolution
  int nozzles = 2558;        // N
  int usable = 2558;         // U
  int banks = 1;             // B
  int channels_per_head = 1;
  int colours = 4;           // C
  int heads_per_colour = 1;  // HPC
  int channels = 4;          // K
  int bank_offset = 0;       // the first head row in use
};

// A canvas fed into a channel.
struct FeedSource {
  const Canvas* canvas = nullptr;
  int channel = 0;
};

// One run of a pattern: its id, what it reads, the job engine and the log.
struct PatternRun {
  int id = 0;
  TestSettings settings;
  TestGeometry geometry;
  int reference_channel = 0;
  std::string date_stamp;        // "%d/%m/%Y %H:%M:%S" of the run's start
  std::string short_date_stamp;  // "%d/%m/%y %H:%M:%S" of the same time
  TestJobEngine* engine = nullptr;
  TestPrintHost* host = nullptr;

  // StartInternalJob; a failed start is logged and ends the pattern (the caller returns).
  bool Start(const char* name, int width, int height, int x_resolution, int y_resolution,
             int direction, int passes, int flags);
  // StartDirectJob, its failure logged as Start's.
  bool StartDirect(const DirectJob& job, bool clear_first);
  // Lines first_row to first_row + rows - 1 (taken modulo row_modulo when it is positive) of
  // each source into its channel, one committed line each. Stops at once when the job aborts.
  void FeedRows(std::span<const FeedSource> sources, int first_row, int rows, int row_modulo = 0);
  void FeedBlank(int lines);
  // Lines 0 to lines - 1 of one canvas into each of the channels, blank lines past its height.
  // Stops at once when the job aborts.
  void FeedCanvas(const Canvas& canvas, const std::vector<int>& channels, int lines);
  bool End() { return engine->EndJob(false); }
  bool Aborting() { return engine->JobState() == 6; }
  // The dot-size setting limited to 0 to 3.
  int Dot() const;
  // The channels whose selection flag is set.
  std::vector<int> SelectedChannels() const;
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// The eight canvases of a pattern, with the text resolution of the run's heads.
class PatternCanvases {
 public:
  explicit PatternCanvases(const PatternRun& run);
  Canvas& operator[](int i) { return canvases_[static_cast<std::size_t>(i & 7)]; }
  // Allocates canvases 0 to count - 1 and the reference's. One that cannot be had is logged and
  // stays without raster: its lines feed blank.
  void Allocate(PatternRun& run, int count, int width, int height, int mode = 2);
  // Canvas i of channels 0 to count - 1 into channel i.
  std::vector<FeedSource> Sources(int count) const;
  void ClearAll();

 private:
  std::array<Canvas, 8> canvases_;
};

// The patterns' drawing shorthands: text turned 90 degrees clockwise, a solid box and a solid
// line, and millimetres in pixels at a resolution (truncated).
inline constexpr int kTurned = 1 << kTextTurnShift;
inline void Fill(Canvas& c, int x, int y, int w, int h, int v) { c.Box(x, y, w, h, v, ".", "."); }
inline void Solid(Canvas& c, int x1, int y1, int x2, int y2, int v) {
  c.Line(x1, y1, x2, y2, v, ".");
}
inline int Mm(int resolution, double mm) { return static_cast<int>(resolution * mm / 25.4); }

// The patterns, with the ids that run them.
void XAlignmentPattern(PatternRun& run);       // 446
void XFineTest(PatternRun& run);               // 439, 440
void HeadPerfectOverlay(PatternRun& run);      // 445
void XAlignmentCheckForward(PatternRun& run);  // 438
void XAlignmentTest(PatternRun& run);          // 437
void YAlignmentTest(PatternRun& run);          // 451
void AllColoursSlantTest(PatternRun& run);     // 449
void AllColoursStackAdjust(PatternRun& run);   // 447
void FineStackTest(PatternRun& run);           // 450
void StackSlantTest(PatternRun& run);          // 448
void HeadSlantTest(PatternRun& run);           // 584
void BidirectionAlignment(PatternRun& run);    // 1326, 1327
void BidirectionLongCheck(PatternRun& run);    // 1316
void PlanarCheck(PatternRun& run);             // 1317
void DotsSpeedCheck(PatternRun& run);          // 455
void AdvanceBidirectionCheck(PatternRun& run); // 1318
void XEncoderCheck(PatternRun& run);           // 441
void TestDraw(PatternRun& run);                // 25
void DensityOrVerticalLines(PatternRun& run);  // 1319, 1320
void VoltageAdjust(PatternRun& run);           // 586, 587
void PrintBitmap(PatternRun& run);             // 1332
void HeadsConnectionTest(PatternRun& run);     // the heads diagnostics' own thread
void MediaFeedTest(PatternRun& run);           // 1329, 197
void AllLevelsTestDraw(PatternRun& run);       // 1315
void HeadParmsTest(PatternRun& run);           // 435, 436
// The direct start's figures from the active print mode of the print-mode setting; false (logged)
// for an index past the active modes.
bool DirectJobFromSettings(PatternRun& run, DirectJob& job);
// Moves the carriage to its capping position and caps the heads, unless they are at the capping
// already or a cover is open or a fold detected.
void CapHeads(TestPrintHost& host);
// The first selected channel, the reference when none is.
int FirstSelectedChannel(const PatternRun& run);

// Runs the pattern of an id (an id without one runs nothing).
void RunPattern(int id);
// A run of an id with the installed host's settings, the heads' geometry and the time now.
PatternRun PrepareRun(int id);
// The same with the run prepared by the caller (tests).
void RunPattern(PatternRun& run);
// Whether an id has a pattern.
bool HasPattern(int id);

// The geometry of the installed heads and settings.
TestGeometry CurrentTestGeometry();

}  // namespace print
