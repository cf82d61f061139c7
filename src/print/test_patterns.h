#pragma once
// What the test patterns share: the job engine as they call it (a seam, so that tests can record
// every call), the pattern table and the pattern frame's helpers.
//
// Threads: everything here runs on the pattern thread.

#include <cstdint>
#include <span>
#include <string>
#include <vector>
#include <array>

#include "print/canvas.h"
#include "print/test_draw_control.h"

namespace print {

struct JobRecord;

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
  virtual void SetParkAtEnd(int value) = 0;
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
  std::string date_stamp;  // "%d/%m/%Y %H:%M:%S" of the run's start
  TestJobEngine* engine = nullptr;
  TestPrintHost* host = nullptr;

  // StartInternalJob; a failed start is logged and ends the pattern (the caller returns).
  bool Start(const char* name, int width, int height, int x_resolution, int y_resolution,
             int direction, int passes, int flags);
  // Lines first_row to first_row + rows - 1 (taken modulo row_modulo when it is positive) of
  // each source into its channel, one committed line each. Stops at once when the job aborts.
  void FeedRows(std::span<const FeedSource> sources, int first_row, int rows, int row_modulo = 0);
  void FeedBlank(int lines);
  bool End() { return engine->EndJob(false); }
  bool Aborting() { return engine->JobState() == 6; }
  // The dot-size setting limited to 0 to 3.
  int Dot() const;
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

// The patterns, by Part.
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
// The first selected channel, the reference when none is.
int FirstSelectedChannel(const PatternRun& run);

// Runs the pattern of an id (an id without one runs nothing).
void RunPattern(int id);
// The same with the run prepared by the caller (tests).
void RunPattern(PatternRun& run);
// Whether an id has a pattern.
bool HasPattern(int id);

// The geometry of the installed heads and settings.
TestGeometry CurrentTestGeometry();

}  // namespace print
