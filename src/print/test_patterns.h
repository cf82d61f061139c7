#pragma once
// What the test patterns share: the job engine as they call it (a seam, so that tests can record
// every call), the pattern table and the pattern frame's helpers.
//
// Threads: everything here runs on the pattern thread.

#include <cstdint>
#include <span>
#include <string>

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

// One run of a pattern: its id, what it reads, the log.
struct PatternRun {
  int id = 0;
  TestSettings settings;
  TestGeometry geometry;
  int reference_channel = 0;
  TestJobEngine* engine = nullptr;
  TestPrintHost* host = nullptr;

  // StartInternalJob; a failed start is logged and ends the pattern (the caller returns).
  bool Start(const char* name, int width, int height, int x_resolution, int y_resolution,
             int direction, int passes, int flags);
  // Copies each canvas row into its channel and commits the line; false when the job no longer
  // takes lines (aborting).
  bool Feed(std::span<Canvas* const> canvases, std::span<const int> channels, int row);
  bool Aborting() { return engine->JobState() == 6; }
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Runs the pattern of an id (an id without one runs nothing).
void RunPattern(int id);
// The same with the run prepared by the caller (tests).
void RunPattern(PatternRun& run);
// Whether an id has a pattern.
bool HasPattern(int id);

// The geometry of the installed heads and settings.
TestGeometry CurrentTestGeometry();

}  // namespace print
