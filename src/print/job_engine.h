#pragma once
// The job engine: the job start (mode selection, geometry, interlace steps,
// tables), the job end and abort, and the seams through which it reaches the
// head-controller client, the printer- control thread and the application.
//
// Threads: StartJob, UpdateJobHeight, StartInternalJob and EndJob on the one
// receiving thread (DataPort or a test print); ReleasePrintedSwathe from the
// printer-control thread; the geometry is final before the print processor's
// threads start and is read by them without a lock.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "print/conversion.h"

namespace print {

// The colour indexes of the ink set ("InkSet.Color%d.ColorIndex") that dual-CMYK mode pairs.
inline constexpr int kInkBlack = 1;
inline constexpr int kInkYellow = 6;
inline constexpr int kInkCyan = 8;
inline constexpr int kInkMagenta = 11;

// The machine's settings that a job start reads.
struct JobSettings {
  int model_id = 0;
  bool uv = false;
  bool virtual_head_controllers = false;
  double printing_width_mm = 1800;   // "Motion.Carriage.PrintingWidth"
  double printable_width_mm = 1800;  // "Status.PrintWidth"
  int shaded_pass_size = 0;          // "Settings.Belt.ShadedPassSize"
  int smart_bidi_offset = 0;         // "Settings.Belt.SmartBidiOffset"
  double encoder_resolution = 0;     // "Motion.Belt.EncoderResolution"
  int colors = 4;                    // "HeadsLayout.NumberOfColors"
  int heads_per_color = 1;           // "HeadsLayout.HeadsPerColor"
  int heads = 1;                     // "HeadsLayout.NumberOfHeads"
  int dgh_sequence = 0;              // "HeadsLayout.DGHsequence"
  bool dual_cmyk = false;            // "InkSet.EnableDualCMYKmode"
  int disable_nozzles_bottom = 0;    // "HeadsLayout.DisableNozzles.Bottom"
  int active_heads_rows = 0;         // "Settings.ActiveHeadsRows": the bank configuration
  bool ink_counting = false;         // id 216
  int empty_block_rows = 0;          // id 1328
  int spit_on_print_count = 0;       // "InkSupply.Spitting.OnPrintCount"
  double spit_on_print_space = 0;    // "InkSupply.Spitting.OnPrintSpace"
  int fire_density = 0, fire_pulses = 0, fire_duration = 0, fire_interval = 0;
  bool event_log = false;                  // "Settings.EventLog.EnableLog"
  bool create_idle_job = false;            // "Settings.EventLog.CreateIdlePrintJob"
  std::array<int, 8> color_of_row{};       // colour index of each head row (0 unused, 1 black,
                                           // 6 yellow, 8 cyan, 11 magenta, ...)
  std::array<bool, 8> ink_disabled{};      // the row's ink is disabled
  std::array<std::string, 8> ink_names{};  // per head row
  std::array<std::string, 8> ink_parts{};  // "InkSet.Color%d.InkPartNumber"
  std::string user_name;
  std::string media_name;  // "Status.CurrentMediaName"
  int head_gap_tenths = 0;      // the current media's head gap (id 181, mm) in tenths of a mm
  int dump_source_channel = 0;  // "-dump_source[=N]": N, 0 off
  int dump_swathe_channel = 0;  // "-dump_swathe[=N]"
};
// Where the job start reads its settings; without a source, the parameters by
// name, with the model and options of the print-mode settings.
void SetJobSettingsSource(std::function<JobSettings()> source);
JobSettings CurrentJobSettings();
// The settings read from the parameters by name, with the print-mode settings' model and options;
// a source adds what only the application knows.
JobSettings JobSettingsFromParameters();

// The head-controller client as the job engine sees it; the link plugs in
// behind it.
class HeadClient {
 public:
  virtual ~HeadClient() = default;
  // HEAD_StartJob: sets the job record's printed semaphore count and swathes to
  // buffer.
  virtual void StartJob() = 0;
  // ZavHC_SendSwathe: returns once the controller has taken the swathe. view is
  // null (and size 0) for a swathe whose mapping could not be made.
  virtual void SendSwathe(int channel, int controller, int swathe, const std::uint8_t* view,
                          std::size_t size, const char* name) = 0;
  virtual void StopPrinting() = 0;
  // ZavHC_ReadInkUsage: true when the controllers answered (the ink fields were
  // replaced).
  virtual bool ReadInkUsage() = 0;
};
// Null: no link; swathes are dropped and counted as printed at once.
void SetHeadClient(HeadClient* client);
HeadClient* CurrentHeadClient();

// The printer-control thread as the job engine sees it.
class PrintControl {
 public:
  virtual ~PrintControl() = default;
  virtual void PlanJob() = 0;
  // Returns when every swathe is printed (true) or the job aborts (false).
  virtual bool WaitPrintingComplete() = 0;
};
// Null: PlanJob does nothing and the wait polls the printed swathes every 500
// ms.
void SetPrintControl(PrintControl* control);

// What the job engine asks of the application.
struct JobHooks {
  std::function<void(const std::uint8_t* record, int flag)> add_printed_job;  // 1024 bytes
  std::function<void(int kind)> record_operator_event;
  // The newest event-log entry of code 103: time, index, entries after it.
  std::function<std::optional<std::array<std::int64_t, 3>>()> newest_idle_event;
  std::function<void(const std::string& ink, int color_id, double ml)> book_ink;
  std::function<void()> update_pages;
  std::function<void()> save_counters;
  std::function<void(const std::string& path, const std::uint8_t* data, int width_pixels, int rows,
                     int bits_per_pixel)>
      write_swathe_tiff;
};
void SetJobHooks(JobHooks hooks);
const JobHooks& CurrentJobHooks();

// PrintJobControl::WaitPrintingComplete through the seam (or the 500-ms poll
// without one).
bool WaitPrintingComplete();

inline constexpr int kPrintedJobRecordBytes = 1024;
// The printed-job record of the running (or last) job.
std::array<std::uint8_t, kPrintedJobRecordBytes>& PrintedRecord();
// Guards the record where threads meet on it: the job start clearing and filling it, the abort
// reason (offsets 716 to 727) that AbortJob writes from whichever thread raised the error, and
// the copies of the whole record handed to the job hooks. Held briefly, never across a hook, a
// wait or a disk access.
std::mutex& PrintedRecordMutex();
// A copy of the record taken under PrintedRecordMutex (the web resources' view of the running
// job).
std::array<std::uint8_t, kPrintedJobRecordBytes> CopyPrintedRecord();

// The geometry of the running job, final before the print processor starts.
struct JobGeometry {
  int nozzles_per_head = 0;  // before disabled nozzles
  int nozzles_used = 0;
  int nozzle_block = 0;
  int margin = 0;
  int native_y_resolution = 0;
  int banks = 1;
  int bank_offset = 0;
  int channels = 0;
  int swathe_height = 0;
  int ring_lines = 0;
  int lines_per_release = 1;
  int preload = 0;
  int start_line[8] = {};
  int interlace = 1;
  int passes = 1;
  int direction = 0;
  int smart_offset = 0;
  int shaded = 0;
  int empty_block_rows = 0;
  bool reversed = false;
  std::array<bool, 8> channel_empty{};
  std::vector<std::uint32_t> mask_a, mask_b;  // shaded edges, shaded x row words
  int dump_source_channel = 0;
  int dump_swathe_channel = 0;
};
const JobGeometry& Geometry();
Conversion& TheConversion();

// The job start on the first raster line; false after raising why.
bool StartJob();
// Commits the current line (CommitLine) and stores the ink counted so far in
// the printed-job record.
void CommitJobLine();
// The RIP's final line count: re-sizes the job unless fewer swathes than
// printed would remain.
void UpdateJobHeight(std::int32_t lines);
void UpdateAutoCleanInterval();
void UpdateSpitOnPrintInterval();
bool StartInternalJob(const char* name, int width, int height, int x_resolution, int y_resolution,
                      int direction, int passes, int flags);
// Ends the job in progress; true when it ended without abort.
bool EndJob(bool abort_flag);
void ReleasePrintedSwathe();
// The pass loop's count of one printed swathe (the printed swathes of the job
// record).
void CountPrintedSwathe();

// The step table and feeds of a geometry (exposed for the worked examples).
struct StepPlan {
  int steps[32] = {};
  int pass_feeds[32] = {};
  int first_feed_lines = 0;
  int swathe_feed = 0;
};
StepPlan PlanSteps(int swathe_height, int shaded, int interlace, int passes, int direction,
                   int smart_offset, int nozzles_times_banks, double counts_per_line, int model_id,
                   int shaded_setting);

}  // namespace print
