/*
 * Turns the parameters in the job record into a running print job and takes that job down again.
 * StartJob picks a mode row, derives the geometry, step plan, conversion and printed-job record,
 * then starts the receive ring and the print processor. Lines then arrive through CommitJobLine,
 * and EndJob works out how the job ended, stops the processor, files the record and clears the
 * job. The geometry and the settings copy are filled at the start and reused until the next one,
 * while the printed-job record is shared under its own mutex. Settings source, head client, print
 * control and hooks have to be installed before a job that should use them starts.
 */
#include "print/job_engine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/utils.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "print/head_control.h"
#include "print/job_record.h"
#include "print/print_modes.h"
#include "print/print_path.h"
#include "print/print_processor.h"
#include "print/receive_ring.h"
#include "print/test_draw_control.h"

namespace print {

namespace {

int Category() {
  static const int category = RegisterLogCategory(GetLog(), "PrintEngine");
  return category;
}

std::mutex settings_mu;
// Allocated once and never freed, like the other function-local objects made with new here, so a
// thread still running while the program exits does not meet a destroyed object.
std::function<JobSettings()>& SettingsSource() {
  static auto* source = new std::function<JobSettings()>;
  return *source;
}

// Neither pointer is owned here, so the object has to outlive its registration. Null means absent,
// and callers then take a fallback path.
std::atomic<HeadClient*> head_client{nullptr};
std::atomic<PrintControl*> print_control{nullptr};

JobHooks& Hooks() {
  static auto* hooks = new JobHooks;
  return *hooks;
}

// The writable side of Geometry(). StartJob replaces the contents as a whole, and EndJob empties
// the two masks.
JobGeometry& MutableGeometry() {
  static auto* geometry = new JobGeometry;
  return *geometry;
}

// Set by a job start that went through; EndJob only clears the record of a
// connection that never started a job.
std::atomic<bool> job_started{false};
// The settings as they stood when the job started. Spitting, ink accounting and EndJob read this
// copy, so a parameter changed during the job does not alter them halfway through.
JobSettings job_settings;

double Parm(const char* name) { return QELparm::Find(name)->Value(); }
double ParmId(int id) { return parms[id].Value(); }

// The field stays a plain integer in the parameter structure, and atomicity comes from the access.
// Code that shares such a field between threads has to use these helpers or an equivalent
// atomic_ref.
std::int32_t LoadAtomic(std::int32_t& field) { return std::atomic_ref<std::int32_t>(field).load(); }
void StoreAtomic(std::int32_t& field, std::int32_t v) {
  std::atomic_ref<std::int32_t>(field).store(v);
}

// Fills a fixed-width text field. Clearing it first leaves no tail of a longer earlier text, and
// at most field - 1 characters are kept: a 31-byte field holds 30 plus the terminator. Null gives
// an empty field.
void Text(std::uint8_t* at, std::size_t field, const char* text) {
  std::memset(at, 0, field);
  std::snprintf(reinterpret_cast<char*>(at), field, "%s", text ? text : "");
}

std::int64_t NowSeconds() { return platform::Clock().Now().seconds; }

// The first fitting row wins, so the order of the rows matters. A row's direction is an upper
// limit: one with highest_direction 1 accepts jobs with direction 0 or 1, but not 2. The function
// sets matched to true but never resets it, so the caller has to initialise it.
const PrintModeRow* SelectMode(const JobParameters& p, const std::vector<const PrintModeRow*>& rows,
                               bool* matched) {
  for (const PrintModeRow* r : rows) {
    // Code 0 ends the table. Rows behind it are not considered, even when StartJob passes the full
    // array.
    if (r->code == 0) break;
    if (r->x_resolution == p.x_resolution && r->y_resolution == p.y_resolution &&
        r->passes == p.passes && r->drops_per_dot == p.drops_per_dot &&
        r->highest_direction >= p.direction && r->high_quality == p.high_quality) {
      *matched = true;
      return r;
    }
  }
  return nullptr;
}

// Swaps a mode code for a related one according to the job's grey levels and flags. The result may
// have no row in the table, in which case StartJob keeps the row it already had.
std::uint32_t Substitute(std::uint32_t code, const JobParameters& p) {
  const std::string text = ModeCodeText(code);
  // Tests the grey levels as they came with the job: StartJob copies the row's own levels over
  // them only after this call.
  if (p.grey_level_codes[3] == 4) {
    static const char* const kA[] = {"A",    "2A",  "3A",   "4A",   "QH2A", "QH4A",
                                     "sAQ2", "AQ2", "2AQ2", "3AQ2", "4AQ2"};
    for (const char* a : kA)
      if (text == a) {
        std::string b = text;
        // Each listed text holds exactly one A, so find always succeeds, and "QH2A" becomes
        // "QH2B". A text added to the list without an A would break this.
        b[b.find('A')] = 'B';
        return ModeCode(b.c_str());
      }
  }
  if (p.job_flags & 0x8) {
    if (text == "1T") return ModeCode("2T");
    if (text == "3T") return ModeCode("4T");
  }
  return code;
}

// The reason of the abort asked for this job; PrintedRecordMutex is held.
void StoreAbortReason(std::array<std::uint8_t, kPrintedJobRecordBytes>& record) {
  const PrintJob& job = CurrentJob();
  // This field also shows whether a reason is present: AbortReasonStored looks for a nonzero
  // value, so an abort with code 0 ends with status 3 instead of 4.
  platform::StoreLe32(record.data() + 716, static_cast<std::uint32_t>(job.abort_code.load()));
  platform::StoreLe32(record.data() + 720, static_cast<std::uint32_t>(job.abort_sub1.load()));
  platform::StoreLe32(record.data() + 724, static_cast<std::uint32_t>(job.abort_sub2.load()));
}

// Takes the record mutex itself, so it must not be called with that mutex held.
bool AbortReasonStored() {
  std::lock_guard lock(PrintedRecordMutex());
  return platform::LoadLe32(PrintedRecord().data() + 716) != 0;
}

// Writes each colour's ink use so far into the printed-job record as a float in millilitres. It
// replaces the earlier values, so it can be repeated during a job. It locks the record itself, so
// the caller must not hold that mutex.
void StoreInkFields(const JobSettings& s) {
  auto& record = PrintedRecord();
  ReceiveRing& ring = TheReceiveRing();
  const int colors = std::clamp(s.colors, 0, kColorRows);
  float ml[kColorRows] = {};
  // A millilitre is 1e9 picolitres, so a count of 2,500,000,000 becomes 2.5.
  for (int c = 0; c < colors; ++c) ml[c] = static_cast<float>(ring.InkPicolitres(c) / 1e9);
  // With doubled CMYK, rows 0 to 3 share their ink with the mirrored rows 7 to 4: 2.0 ml counted
  // on row 0 is recorded as 1.0 ml on row 0 and 1.0 ml on row 7.
  if (s.dual_cmyk) {
    for (int c = 0; c < 4; ++c) {
      const float half = ml[c] / 2;
      ml[c] = half;
      if (7 - c < colors) ml[7 - c] = half;
    }
  }
  std::lock_guard lock(PrintedRecordMutex());
  for (int c = 0; c < colors; ++c) {
    std::uint32_t bits;
    // Copying the bytes gives the float's bit pattern, which can then be stored in little-endian
    // order like an integer.
    std::memcpy(&bits, &ml[c], 4);
    platform::StoreLe32(record.data() + 276 + 60 * c, bits);
  }
}

}  // namespace

void SetJobSettingsSource(std::function<JobSettings()> source) {
  std::lock_guard lock(settings_mu);
  SettingsSource() = std::move(source);
}

// An installed source takes precedence, and without one the settings come from the machine
// parameters.
JobSettings CurrentJobSettings() {
  {
    std::lock_guard lock(settings_mu);
    // The source runs with settings_mu held, so it must not call this function or
    // SetJobSettingsSource, or the thread would deadlock on itself.
    if (SettingsSource()) return SettingsSource()();
  }
  return JobSettingsFromParameters();
}

JobSettings JobSettingsFromParameters() {
  const PrintModeSettings m = CurrentPrintModeSettings();
  JobSettings s;
  s.model_id = m.model_id;
  s.uv = m.uv;
  s.dual_cmyk = m.dual_cmyk;
  s.heads_per_color = std::max(1, m.heads_per_color);
  s.active_heads_rows = m.active_heads_rows;
  s.printing_width_mm = Parm("Motion.Carriage.PrintingWidth");
  // Until the machine has measured its printable width the carriage's printing width stands in:
  // a width of 0 would give every job empty swathes.
  s.printable_width_mm = Parm("Status.PrintWidth");
  if (s.printable_width_mm <= 0) s.printable_width_mm = s.printing_width_mm;
  s.shaded_pass_size = static_cast<int>(Parm("Settings.Belt.ShadedPassSize"));
  s.smart_bidi_offset = static_cast<int>(Parm("Settings.Belt.SmartBidiOffset"));
  s.encoder_resolution = Parm("Motion.Belt.EncoderResolution");
  // At least one colour and one head, so the channel count derived from them cannot become 0.
  s.colors = std::max(1, static_cast<int>(Parm("HeadsLayout.NumberOfColors")));
  s.heads = std::max(1, static_cast<int>(Parm("HeadsLayout.NumberOfHeads")));
  s.dgh_sequence = static_cast<int>(Parm("HeadsLayout.DGHsequence"));
  s.disable_nozzles_bottom = static_cast<int>(Parm("HeadsLayout.DisableNozzles.Bottom"));
  s.ink_counting = ParmId(216) != 0;
  s.empty_block_rows = static_cast<int>(ParmId(1328));
  s.spit_on_print_count = static_cast<int>(Parm("InkSupply.Spitting.OnPrintCount"));
  s.spit_on_print_space = Parm("InkSupply.Spitting.OnPrintSpace");
  s.fire_density = static_cast<int>(Parm("HeadsLayout.Fire6Density"));
  s.fire_pulses = static_cast<int>(Parm("HeadsLayout.Fire6Pulses"));
  s.fire_duration = static_cast<int>(Parm("HeadsLayout.Fire6Duration"));
  s.fire_interval = static_cast<int>(Parm("HeadsLayout.Fire6Interval"));
  s.event_log = Parm("Settings.EventLog.EnableLog") != 0;
  s.create_idle_job = Parm("Settings.EventLog.CreateIdlePrintJob") != 0;
  // The ink set per head row (the eight channels' parameters; rows mirrored by the application are
  // mirrored in them too) and the current media with its head gap.
  for (int c = 0; c < kColorRows; ++c) {
    char name[48];
    std::snprintf(name, sizeof name, "InkSet.Color%d.InkWaveform", c + 1);
    s.ink_names[c] = QELparm::Find(name)->Text();
    std::snprintf(name, sizeof name, "InkSet.Color%d.InkPartNumber", c + 1);
    s.ink_parts[c] = QELparm::Find(name)->Text();
    std::snprintf(name, sizeof name, "InkSet.Color%d.ColorIndex", c + 1);
    // The range fits the single byte the printed-job record has for it. Negative indexes, which
    // StartJob treats as an empty channel, can therefore come only from an installed source.
    s.color_of_row[c] = std::clamp(static_cast<int>(Parm(name)), 0, 255);
  }
  s.media_name = QELparm::Find("Status.CurrentMediaName")->Text();
  // Rounded, not truncated, so that a product just below a whole number keeps its tenth: a gap of
  // 1.8 gives 18.
  s.head_gap_tenths = static_cast<int>(std::lround(ParmId(181) * 10));
  return s;
}

void SetHeadClient(HeadClient* client) { head_client.store(client); }
HeadClient* CurrentHeadClient() { return head_client.load(); }
void SetPrintControl(PrintControl* control) { print_control.store(control); }
// The hooks are replaced without a lock and handed out by reference, so this belongs before the
// first job, not during one.
void SetJobHooks(JobHooks hooks) { Hooks() = std::move(hooks); }
const JobHooks& CurrentJobHooks() { return Hooks(); }

std::array<std::uint8_t, kPrintedJobRecordBytes>& PrintedRecord() {
  static auto* record = new std::array<std::uint8_t, kPrintedJobRecordBytes>{};
  return *record;
}

// Gives other threads a consistent copy, so they need not hold the mutex while they work with the
// record.
std::array<std::uint8_t, kPrintedJobRecordBytes> CopyPrintedRecord() {
  std::lock_guard lock(PrintedRecordMutex());
  return PrintedRecord();
}

std::mutex& PrintedRecordMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

const JobGeometry& Geometry() { return MutableGeometry(); }

Conversion& TheConversion() {
  static auto* conversion = new Conversion;
  return *conversion;
}

// Plans the line steps of one pass cycle and their encoder feeds. Outside direction 2 the steps
// add up to (h - s) * i. With h 400, s 0, i 2 and 4 passes the steps are 201, 199, 201 and 199,
// together 800, and first_feed_lines is 800 - 3 * 200 = 200.
StepPlan PlanSteps(int h, int s, int i, int passes, int direction, int o, int nozzles_times_banks,
                   double cpl, int model_id, int shaded_setting) {
  StepPlan plan;
  // Keeps the indexes inside the step arrays, and the divisor below at 1 or more.
  const int P = std::clamp(passes, 1, kCycleEntries);
  plan.first_feed_lines = h * i;
  plan.swathe_feed = model_id < 8 ? static_cast<int>(h * i * cpl)
                                  : static_cast<int>((h - shaded_setting) * i * cpl);
  if (direction == 2) {
    // Direction 2 alternates a short and a long step. With 800 nozzle lines, o 100 and s 0 they
    // are 100 and 600, together 700. first_feed_lines stays at h * i here, so StartJob gets a
    // preload of 0.
    plan.steps[0] = o;
    if (P > 1) plan.steps[1] = (nozzles_times_banks - o) - o - s;
    plan.swathe_feed = static_cast<int>((plan.steps[0] + plan.steps[1]) * cpl);
  } else {
    int sum = 0;
    for (int p = 0; p < P - 1; ++p) {
      plan.steps[p] = ((h - s) / P) * i;
      // Subtracts the even step, before the interlace correction below, so the first feed does not
      // depend on those small shifts.
      plan.first_feed_lines -= plan.steps[p];
      // The corrections move successive passes onto different interlaced lines: +1 and -1 in turn
      // for two, and +1, +1, +1, -3 for four, which cancels out over a full group.
      if (i == 2) plan.steps[p] += p % 2 == 0 ? 1 : -1;
      if (i == 4) plan.steps[p] += p % 4 == 3 ? -3 : 1;
      sum += plan.steps[p];
    }
    // The last step takes whatever rounding and corrections left over, so the cycle's total stays
    // exact.
    plan.steps[P - 1] = (h - s) * i - sum;
  }
  for (int p = 0; p < P; ++p) plan.pass_feeds[p] = static_cast<int>(plan.steps[p] * cpl);
  return plan;
}

void UpdateJobHeight(std::int32_t n) {
  if (n < 0) return;
  JobParameters& p = Job().p;
  const JobGeometry& g = Geometry();
  const int cycle = std::clamp(p.cycle_length, 1, kCycleEntries);
  std::int64_t cycle_sum = 0;
  for (int k = 0; k < cycle; ++k) cycle_sum += p.step_table[k];
  const std::int64_t target = static_cast<std::int64_t>(n) + g.preload;
  std::int64_t sum = 0;
  std::int64_t before_last = 0;
  int k = 0;
  // Steps that do not advance over a whole cycle would keep the loop below from ending, so such a
  // job counts as a single swathe.
  if (cycle_sum <= 0) {
    k = 1;
  } else {
    while (sum < target) {
      before_last = sum;
      sum += p.step_table[k % cycle];
      ++k;
    }
    // With no lines and no preload the loop does not run, but a job still has at least one swathe.
    k = std::max(k, 1);
  }
  const std::int64_t base =
      g.direction == 2
          ? static_cast<std::int64_t>(g.nozzles_used) * g.interlace * g.banks - g.smart_offset
          : static_cast<std::int64_t>(g.swathe_height) * g.interlace;
  const std::int64_t data_height = base + (k >= 1 ? before_last : 0);
  // A height that needs fewer swathes than have already been printed comes too late, and the old
  // values stay. The stores are atomic because other threads may be reading these fields, and the
  // ring gets the same data height as the record.
  if (k >= Job().printed_swathes.load()) {
    StoreAtomic(p.height, n);
    StoreAtomic(p.data_height, static_cast<std::int32_t>(data_height + 48));
    StoreAtomic(p.total_swathes, k);
    TheReceiveRing().SetDataHeight(static_cast<std::uint32_t>(data_height + 48));
  }
}

namespace {
// What the cleaning interval needs of the job's geometry, published by the job's start for the
// cleaning page, which recomputes the interval from the user-interface thread.
struct CleanGeometry {
  // The defaults allow the interval to be computed before a job has published anything, since the
  // divisor is never 0.
  std::atomic<int> native_y_resolution{0};
  std::atomic<int> per_swathe{1};
  std::atomic<int> passes{1};
};
CleanGeometry& CleanCopy() {
  static CleanGeometry copy;
  return copy;
}
void PublishCleanGeometry() {
  const JobGeometry& g = Geometry();
  CleanGeometry& c = CleanCopy();
  c.native_y_resolution.store(g.native_y_resolution);
  c.per_swathe.store(std::max(1, g.nozzles_used * g.banks));
  c.passes.store(g.passes);
}
}  // namespace

// Converts the cleaning distance in metres into a number of passes, with 0 meaning no cleaning. At
// 600 lines per inch, 800 lines per swathe and 4 passes, 5 m is 118110 lines, or 147 swathes and
// 588 passes, stored as 589. An idle machine keeps its last value.
void UpdateAutoCleanInterval() {
  if (JobState.load() == kJobIdle) return;
  const CleanGeometry& g = CleanCopy();
  // The cleaning page changes these during the job: the parameters, not the job's copy.
  const int mode = static_cast<int>(ParmId(139));
  const int distance = static_cast<int>(ParmId(140));
  bool colours = false;
  // Cleaning needs at least one selected colour. With none selected the interval stays 0, even
  // when a mode is set.
  for (int k = 0; k < 8; ++k) colours = colours || ParmId(141 + k) != 0;
  int n = 0;
  if (mode != 0 && colours) {
    n = (static_cast<int>(distance * 1000.0 * g.native_y_resolution.load() / 25.4) /
         g.per_swathe.load()) *
        g.passes.load();
    // Makes the interval odd: 588 becomes 589, and 441 becomes 443.
    n = n + (n % 2) + 1;
  }
  Job().auto_clean_interval.store(n);
}

// Uses the same distance arithmetic as the cleaning interval, but takes it from the job's settings
// copy and geometry, so both have to be set first. An active interval is at least 1, and it is
// rounded up to even when the direction is not 0: 441 passes become 442.
void UpdateSpitOnPrintInterval() {
  const JobGeometry& g = Geometry();
  const JobSettings& s = job_settings;
  int n = 0;
  if (s.spit_on_print_count != 0) {
    const int per_swathe = std::max(1, g.nozzles_used * g.banks);
    n = (static_cast<int>(s.spit_on_print_space * 1000.0 * g.native_y_resolution / 25.4) /
         per_swathe) *
        g.passes;
    n = std::max(n, 1);
    if (Job().p.direction != 0) n += n % 2;
  }
  Job().spit_interval.store(n);
}

// Expects the job parameters to be filled in. The refusals come before the settings copy, the
// geometry and job_started are touched, so EndJob after a refused start merely clears the job
// record. Past those checks the function runs through to true.
bool StartJob() {
  JobRecord& job = Job();
  JobParameters& p = job.p;
  const JobSettings s = CurrentJobSettings();
  RandomGenerator random;
  LogPrint(GetLog(), Category(), "Print job name: %s", CopyJobText(p.job_name).c_str());
  LogPrint(GetLog(), Category(), "Print job size: %d x %d", p.width, p.height);
  // Has to come before the mode search, because the pass count is part of the match.
  if (s.model_id == 9 && p.job_flags == 0 && p.passes < 2) p.passes = 2;

  PrintModeTable& table = PrintModeTableInstance();
  bool matched = false;
  const PrintModeRow* row = SelectMode(p, table.Active(), &matched);
  if (row == nullptr) {
    // The second search only serves the error detail: 5 when the mode exists but is not among the
    // active rows, 0 when the table does not have it.
    std::vector<const PrintModeRow*> all;
    for (int r = 0; r < kPrintModeRows; ++r) all.push_back(&table.Rows()[r]);
    SelectMode(p, all, &matched);
    GetErrorRegistry().RaiseError(249, matched ? 5 : 0, 0, 0, nullptr);
    return false;
  }
  // A job may be up to 200 mm wider than the carriage prints; the surplus is cut off further down.
  // With a printing width of 1600 mm at 600 dpi the limit is 42519 pixels.
  if (static_cast<double>(p.width) > (s.printing_width_mm + 200) * p.x_resolution / 25.4) {
    GetErrorRegistry().RaiseError(249, 1, 0, 0, nullptr);
    return false;
  }
  const HeadGeometry hg = GeometryOfModel(s.model_id);
  const int nozzles_used = hg.nozzles - s.disable_nozzles_bottom;
  if (nozzles_used < std::max<int>(1, row->passes)) {
    // Fewer usable nozzles than passes leave no swathe to print.
    LogPrint(GetLog(), Category(), "Usable nozzles %d below the passes %d", nozzles_used,
             row->passes);
    GetErrorRegistry().RaiseError(249, 5, 0, 0, nullptr);
    return false;
  }
  std::uint32_t code = Substitute(row->code, p);
  if (code != row->code) {
    // Keeps the original row when the substituted code has none, so the code stored below always
    // belongs to a table row.
    if (const PrintModeRow* sub = table.Find(code)) row = sub;
  }
  p.print_mode_code = row->code;
  p.speed_class = row->speed_class;
  if (p.job_flags & 0x8000) {
    const int m = s.model_id;
    p.speed_class = (m == 8 || (m >= 10 && m <= 14)) ? 3 : 2;
  }
  static const char* const kDirections[] = {" Uni", " Bidi", " SmartBidi"};
  SetJobText(p.mode_text,
             (std::string(row->text) + kDirections[std::clamp(p.direction, 0, 2)]).c_str());
  // Entry 0 of the job's levels is left alone; the row's three values go to entries 1 to 3.
  if (row->grey_level_codes[0] != 0)
    for (int k = 0; k < 3; ++k) p.grey_level_codes[k + 1] = row->grey_level_codes[k];
  // The check for an empty label is needed because strchr also finds the terminating zero. For
  // these labels the fixed levels 1, 2 and 4 override what the row has just supplied.
  if (s.dgh_sequence == 0 && row->label && std::strchr("DGH", row->label[0]) != nullptr &&
      row->label[0] != '\0') {
    p.grey_level_codes[1] = 1;
    p.grey_level_codes[2] = 2;
    p.grey_level_codes[3] = 4;
  }

  // From here on the job is accepted. The copy and the geometry have to be complete before the
  // interval updates below, which read them.
  job_settings = s;
  JobGeometry& g = MutableGeometry();
  g = JobGeometry{};
  g.nozzles_per_head = hg.nozzles;
  g.nozzles_used = nozzles_used;
  g.nozzle_block = hg.nozzle_block;
  g.margin = hg.margin;
  g.native_y_resolution = hg.native_y;
  g.banks = 1;
  g.bank_offset = 0;
  const auto& bank_list = table.Banks();
  // An index outside the bank list leaves the single bank with offset 0 set above.
  if (s.active_heads_rows >= 0 && s.active_heads_rows < static_cast<int>(bank_list.size())) {
    g.banks = std::clamp(bank_list[static_cast<std::size_t>(s.active_heads_rows)].banks, 1, kBanks);
    g.bank_offset = bank_list[static_cast<std::size_t>(s.active_heads_rows)].offset;
  }
  g.channels = std::clamp(s.colors * std::max(1, s.heads), 1, kColorRows);
  g.passes = std::max<int>(1, row->passes);
  g.direction = p.direction;
  g.smart_offset = s.smart_bidi_offset;
  g.empty_block_rows = std::clamp(s.empty_block_rows, 0, 100);
  g.dump_source_channel = s.dump_source_channel;
  g.dump_swathe_channel = s.dump_swathe_channel;
  for (int c = 0; c < kColorRows; ++c)
    g.channel_empty[c] =
        c >= s.colors * std::max(1, s.heads) || s.color_of_row[c] < 0 || s.ink_disabled[c];

  ReceiveRing& ring = TheReceiveRing();
  if (s.ink_counting) {
    ring.SetInkTable(BuildInkVolumeTable(row->label ? row->label[0] : 0, p.grey_level_codes));
    ring.SetInkColors(s.colors);
  } else {
    // Replaces the table of an earlier job, so that its ink volumes are not carried into a job
    // without counting.
    ring.SetInkTable({});
  }
  PublishCleanGeometry();
  UpdateAutoCleanInterval();
  UpdateSpitOnPrintInterval();
  p.park_at_end = 1;
  // Uses the width as it came with the job, before it is cropped and rounded below. A width of
  // 1000 at 4 bits gives 1064 * 4 / 8 = 532 bytes.
  p.line_size = (p.width + 64) * p.bits_per_pixel / 8;
  // The shaded overlap applies only to jobs without flags; internal jobs always carry one.
  g.shaded = (p.job_flags != 0) ? 0 : std::max(0, s.shaded_pass_size);
  p.shaded_pass_size = static_cast<std::int16_t>(g.shaded);
  p.counts_per_line = p.y_resolution > 0 ? s.encoder_resolution / p.y_resolution : 0;
  g.interlace = std::max(1, p.y_resolution / hg.native_y);
  p.interlace = g.interlace;
  p.passes_per_interlace = g.passes / g.interlace;
  // Rounded down to a multiple of the passes, so that each pass gets an equal share: 1000 nozzle
  // lines in 3 passes give 999.
  g.swathe_height = (nozzles_used * g.banks) / g.passes * g.passes;
  p.slot_semaphore_count = 1;
  const int heads = std::max(s.heads_per_color, 2);
  g.ring_lines = heads * hg.nozzle_block + 256;
  if (s.model_id == 12) g.ring_lines *= 2;
  if (s.model_id == 4 || s.model_id == 7 || s.model_id == 8 || s.model_id == 10 || s.model_id == 14)
    g.ring_lines = hg.nozzle_block + 256;
  g.lines_per_release = std::max(1, nozzles_used / g.passes);
  for (int b = 0; b < g.banks; ++b) {
    if (p.direction == 2)
      g.start_line[b] = nozzles_used * g.interlace * (b + 1) - g.smart_offset;
    else
      g.start_line[b] =
          b == g.banks - 1 ? g.swathe_height * g.interlace : nozzles_used * g.interlace * (b + 1);
  }
  const int usable =
      std::min(p.width, static_cast<int>(s.printable_width_mm * p.x_resolution / 25.4));
  p.usable_width = usable;
  // Rounded up to whole groups of 32 pixels, so 1001 becomes 1024. usable_width keeps the exact
  // value for the record and the noise rows.
  p.width = (usable + 31) / 32 * 32;
  p.data_width = p.width;
  p.head_bits_per_pixel = 2;
  p.data_x_resolution = p.x_resolution;
  std::fill(std::begin(p.conversion_flags), std::end(p.conversion_flags), std::int16_t{0});
  p.even_odd_split = 0;
  for (int c = 0; c < kColorRows; ++c) {
    p.source_channel[c] = c;
    p.table_number[c] = 0;
  }
  // Doubled CMYK has two rows per ink reading the same source channel. The first row of a colour
  // uses table 0, and later ones use table 1.
  if (s.dual_cmyk) {
    for (int c = 0; c < kColorRows; ++c) {
      const int color = s.color_of_row[c];
      p.source_channel[c] = color == kInkBlack     ? 3
                            : color == kInkYellow  ? 2
                            : color == kInkCyan    ? 0
                            : color == kInkMagenta ? 1
                                                   : 0;
      int earlier = 0;
      for (int k = 0; k < c; ++k) earlier += s.color_of_row[k] == color ? 1 : 0;
      p.table_number[c] = std::min(earlier, 1);
    }
  }
  LogPrint(GetLog(), Category(), "Print job mode: %s", CopyJobText(p.mode_text).c_str());
  ConversionJob cj;
  cj.code = p.print_mode_code;
  cj.passes = g.passes;
  cj.interlace = g.interlace;
  cj.drops_per_dot = p.drops_per_dot;
  cj.model_id = s.model_id;
  cj.job_flags = p.job_flags;
  const ConversionSetup setup = TheConversion().Build(cj);
  for (int f = 1; f < 8; ++f) p.conversion_flags[f] = setup.flags[f];
  p.noise_mode = setup.noise_mode;
  if (setup.even_odd_split) p.even_odd_split = 1;
  if (setup.head_bits_override) p.head_bits_per_pixel = setup.head_bits_override;
  // Must happen before the row size is computed from data_width further down: 1024 becomes 512.
  if (setup.halves) {
    p.data_width /= 2;
    p.data_x_resolution /= 2;
  }
  for (int q = 0; q < 4; ++q)
    std::memcpy(p.noise_patterns[q], TheConversion().NoisePattern(q), 256);
  // Two bits per pixel, padded to 16 pixels: 1001 usable pixels become 1008, which take 252 bytes.
  p.noise_row_size = p.noise_mode ? (usable + 15) / 16 * 16 / 4 : 0;
  if (p.noise_mode == 3) BuildThreePhaseNoise(job.three_phase_noise);

  const StepPlan plan =
      PlanSteps(g.swathe_height, g.shaded, g.interlace, g.passes, p.direction, g.smart_offset,
                nozzles_used * g.banks, p.counts_per_line, s.model_id, s.shaded_pass_size);
  std::copy(std::begin(plan.steps), std::end(plan.steps), p.step_table);
  std::copy(std::begin(plan.pass_feeds), std::end(plan.pass_feeds), p.pass_feeds);
  p.swathe_feed = plan.swathe_feed;
  p.cycle_length = std::min(g.passes, kCycleEntries);
  // The lines that run ahead of the image, in the planning example 800 - 200 = 600.
  // UpdateJobHeight reads this value together with the step table and the cycle length, so all
  // three have to be set before it is called.
  g.preload = g.swathe_height * g.interlace - plan.first_feed_lines;
  UpdateJobHeight(p.height);
  LogPrint(GetLog(), Category(), "Preload=%d szy=%d data_szy=%d", g.preload, p.height,
           p.data_height);
  LogPrint(GetLog(), Category(), "Total swathes=%d", p.total_swathes);
  int first_feed_lines = plan.first_feed_lines;
  // Stops the pass feeds after the height has been worked out. The step table is untouched, so the
  // swathe count still follows from the normal steps.
  if (p.job_flags & 0x2) {
    first_feed_lines = 0;
    std::fill(std::begin(p.pass_feeds), std::end(p.pass_feeds), 0);
  }

  auto& rec = PrintedRecord();
  // Held from the clearing to the copy, so that no other thread taking the mutex sees a
  // half-filled record.
  std::unique_lock record_lock(PrintedRecordMutex());
  rec.fill(0);
  Text(rec.data(), 128, CopyJobText(p.job_name).c_str());
  Text(rec.data() + 128, 31, s.user_name.c_str());
  rec[159] = static_cast<std::uint8_t>(p.direction);
  platform::StoreLe32(rec.data() + 160, p.print_mode_code);
  if (p.x_resolution > 0)
    platform::StoreLe32(
        rec.data() + 164,
        static_cast<std::uint32_t>(static_cast<int>(p.usable_width * 25.4 / p.x_resolution)));
  if (p.y_resolution > 0)
    platform::StoreLe32(rec.data() + 168, static_cast<std::uint32_t>(
                                              static_cast<int>(p.height * 25.4 / p.y_resolution)));
  platform::StoreLe64(rec.data() + 176, static_cast<std::uint64_t>(NowSeconds()));
  Text(rec.data() + 192, 30, s.media_name.c_str());
  platform::StoreLe16(rec.data() + 222, static_cast<std::uint16_t>(s.head_gap_tenths));
  for (int c = 0; c < std::min(s.colors, kColorRows); ++c) {
    Text(rec.data() + 224 + 60 * c, 32, s.ink_names[c].c_str());
    Text(rec.data() + 256 + 60 * c, 16, s.ink_parts[c].c_str());
    rec[272 + 60 * c] = static_cast<std::uint8_t>(std::max(0, s.color_of_row[c]));
  }
  rec[705] = static_cast<std::uint8_t>(s.colors);
  rec[706] = static_cast<std::uint8_t>(s.heads_per_color);
  rec[707] = static_cast<std::uint8_t>(g.banks);
  Text(rec.data() + 736, 16, CopyJobText(p.order_number).c_str());
  Text(rec.data() + 752, 40, p.uuid);
  rec[792] = 1;
  rec[793] = static_cast<std::uint8_t>(s.fire_density);
  rec[794] = static_cast<std::uint8_t>(s.fire_pulses);
  platform::StoreLe16(rec.data() + 795, static_cast<std::uint16_t>(g.shaded));
  platform::StoreLe16(rec.data() + 797, static_cast<std::uint16_t>(s.fire_duration));
  platform::StoreLe16(rec.data() + 799, static_cast<std::uint16_t>(s.fire_interval));
  // An abort asked for while the job started keeps its reason.
  if (JobState.load() == kJobAborting) StoreAbortReason(rec);
  // The hooks get this copy, so they run without the record mutex held.
  const auto started = rec;
  record_lock.unlock();

  const JobHooks& hooks = Hooks();
  if (p.job_flags == 0) {
    if (s.event_log && s.create_idle_job && hooks.newest_idle_event) {
      // Files the idle time as a record of its own ahead of the job's, running from the event's
      // time to now.
      if (const auto idle = hooks.newest_idle_event()) {
        std::array<std::uint8_t, kPrintedJobRecordBytes> idle_rec{};
        Text(idle_rec.data(), 128, "#IDLE#");
        platform::StoreLe64(idle_rec.data() + 176, static_cast<std::uint64_t>((*idle)[0]));
        platform::StoreLe64(idle_rec.data() + 184, static_cast<std::uint64_t>(NowSeconds()));
        idle_rec[704] = 1;
        platform::StoreLe32(idle_rec.data() + 728, static_cast<std::uint32_t>((*idle)[1]));
        platform::StoreLe16(idle_rec.data() + 732, static_cast<std::uint16_t>((*idle)[2]));
        if (hooks.add_printed_job) hooks.add_printed_job(idle_rec.data(), 1);
      }
    }
    if (hooks.record_operator_event) hooks.record_operator_event(34);
    if (hooks.add_printed_job) hooks.add_printed_job(started.data(), 1);
  }
  p.first_feed = static_cast<int>(first_feed_lines * p.counts_per_line);
  // An abort asked for meanwhile stands.
  std::int32_t state = JobState.load();
  // A plain store could overwrite an abort that arrives between the load and the store. A failed
  // exchange reloads the state, and the loop then checks it again.
  while (state != kJobAborting && !JobState.compare_exchange_weak(state, kJobReceiving)) {
  }
  if (HeadClient* client = CurrentHeadClient())
    client->StartJob();
  else
    p.printed_semaphore_count = 3;
  if (PrintControl* control = print_control.load()) control->PlanJob();

  // Reversed rows get extra room on top of the image. With margin 0 at 600 dpi that is 1056
  // pixels, or 264 bytes at four pixels per byte, and the stagger is half of it, 132 bytes. A data
  // width of 1024 then gives a row of 256 + 264 = 520 bytes.
  g.reversed = s.virtual_head_controllers && p.head_bits_per_pixel == 2;
  p.reversed_rows = g.reversed ? 1 : 0;
  if (g.reversed) {
    p.row_size = p.data_width * p.head_bits_per_pixel / 8 +
                 ((2 * hg.margin + 1056) * p.data_x_resolution / 600) / 4;
    p.stagger = ((hg.margin + 528) * p.data_x_resolution / 600) / 4;
  } else {
    p.row_size = p.data_width * p.head_bits_per_pixel / 8;
    p.stagger = 0;
  }
  // Counts all nozzles of the head, including those disabled at the bottom.
  p.swathe_size = hg.nozzles * p.row_size;
  // Builds a random fade over the overlap. A pixel in row r is set in mask_a with a chance of
  // (shaded - r) / shaded: with 4 rows that is 100, 75, 50 and 25 percent. mask_b is the exact
  // complement, so each pixel belongs to one mask and not the other.
  if (g.shaded != 0) {
    const int w = p.row_size / 4;
    g.mask_a.assign(static_cast<std::size_t>(g.shaded) * static_cast<std::size_t>(w), 0);
    g.mask_b.assign(g.mask_a.size(), 0);
    for (int r = 0; r < g.shaded; ++r)
      for (int k = 0; k < w; ++k) {
        std::uint32_t v = 0;
        for (int f = 0; f < 16; ++f)
          if (static_cast<int>(random.Next() % static_cast<std::uint32_t>(g.shaded)) >= r)
            v |= 3u << (2 * f);
        g.mask_a[static_cast<std::size_t>(r) * w + k] = v;
        g.mask_b[static_cast<std::size_t>(r) * w + k] = ~v;
      }
  }

  StopPrintProcessor();  // slots left from an earlier job
  ReceiveRing::Layout layout;
  layout.channels = g.channels;
  layout.ring_lines = g.ring_lines;
  layout.line_size = p.line_size;
  layout.lines_per_release = g.lines_per_release;
  layout.data_height = static_cast<std::uint32_t>(p.data_height);
  layout.noise_mode = p.noise_mode;
  layout.noise_row_size = p.noise_row_size;
  layout.three_phase_noise = job.three_phase_noise;
  // The ring needs its layout before the processor's threads start to use it.
  ring.Start(layout);
  job_started.store(true);
  StartPrintProcessor();
  // These lines go in ahead of the job's own, which is why UpdateJobHeight adds the preload to its
  // target.
  for (int k = 0; k < g.preload; ++k) ring.CommitLine();
  if (hooks.update_pages) hooks.update_pages();
  return true;
}

void CommitJobLine() {
  TheReceiveRing().CommitLine();
  // Refreshed with each line, so the record shows current ink use while the job is still running.
  if (job_settings.ink_counting) StoreInkFields(job_settings);
}

// Runs a job made by the machine itself through the normal start. It clears the job record first,
// so nothing set there beforehand survives.
bool StartInternalJob(const char* name, int width, int height, int x_resolution, int y_resolution,
                      int direction, int passes, int flags) {
  ClearJobRecord();
  JobParameters& p = Job().p;
  SetJobText(p.job_name, name ? name : "");
  p.width = width;
  p.height = height;
  p.x_resolution = x_resolution;
  p.y_resolution = y_resolution;
  p.direction = direction;
  p.passes = passes;
  // Bit 0 keeps the flags nonzero even when the caller passes 0. That keeps the job out of the
  // printed-job list and the operator events, and turns the shaded overlap off.
  StoreAtomic(p.job_flags, flags | 1);
  p.drops_per_dot = 4;
  p.bits_per_pixel = (flags & 0x800) ? 2 : 4;
  p.grey_level_codes[1] = 1;
  p.grey_level_codes[2] = 2;
  p.grey_level_codes[3] = 3;
  return StartJob();
}

// Ends the job with a status in the record: 1 completed, 2 too few lines received, 3 aborted
// without a stored reason, 4 aborted with one. Returns true only for a started job that was not
// aborted.
bool EndJob(bool /*abort_flag*/) {
  LogPrint(GetLog(), Category(), "End job");
  JobRecord& job = Job();
  auto& rec = PrintedRecord();
  // The exchange also covers a second call: it finds false and files no second record.
  if (!job_started.exchange(false)) {
    // Nothing was started on this connection: no printed-job record belongs to
    // it.
    ClearJobRecord();
    return false;
  }
  ReceiveRing& ring = TheReceiveRing();
  std::uint8_t status = 1;
  if (JobState.load() == kJobAborting) {
    LogPrint(GetLog(), Category(), "Aborting job");
    status = AbortReasonStored() ? 4 : 3;
  } else if (ring.ReceivedLines() <
             static_cast<std::uint32_t>(std::max(0, LoadAtomic(job.p.height)))) {
    status = 2;
    // Missing lines make the job an aborted one, so the function returns false. Status 2 survives,
    // because the later correction replaces only status 1.
    JobState.store(kJobAborting);
  } else {
    // The data height is larger than the image, to fill the last swathe, so the rest is made up
    // with further lines. A ring that refuses a line or an abort ends the filling.
    while (ring.ReceivedLines() < static_cast<std::uint32_t>(LoadAtomic(job.p.data_height))) {
      if (!ring.CommitLine()) break;
      if (JobState.load() == kJobAborting) break;
    }
  }
  // Everything below that reads final counts or frees the masks relies on the processor having
  // stopped.
  StopPrintProcessor();
  const bool aborted = JobState.load() == kJobAborting;
  // The printer-control thread ends inside the processor's stop: a job whose data all arrived
  // can still be aborted while its last swathes print, and the record must not call it completed.
  if (aborted && status == 1) status = AbortReasonStored() ? 4 : 3;
  {
    std::lock_guard record_lock(PrintedRecordMutex());
    rec[704] = status;
  }
  if (job_settings.ink_counting) StoreInkFields(job_settings);
  if (HeadClient* client = CurrentHeadClient()) client->ReadInkUsage();
  {
    std::lock_guard record_lock(PrintedRecordMutex());
    // Stored in whole millimetres: 12.5 m becomes 12500.
    platform::StoreLe32(
        rec.data() + 172,
        static_cast<std::uint32_t>(static_cast<std::int32_t>(job.printed_length_m.load() * 1000)));
    platform::StoreLe64(rec.data() + 184, static_cast<std::uint64_t>(NowSeconds()));
  }
  const JobHooks& hooks = Hooks();
  if (job.p.job_flags == 0) {
    if (hooks.record_operator_event) hooks.record_operator_event(35);
    std::unique_lock record_lock(PrintedRecordMutex());
    // Copied under the lock and handed over after it is released, as at the start of the job.
    const auto ended = rec;
    record_lock.unlock();
    if (hooks.add_printed_job) hooks.add_printed_job(ended.data(), 0);
  }
  MutableGeometry().mask_a.clear();
  MutableGeometry().mask_b.clear();
  if (hooks.book_ink) {
    for (int c = 0; c < std::min(job_settings.colors, kColorRows); ++c) {
      float ml;
      // Reads the amounts back from the record, so booked and recorded ink agree. Without ink
      // counting they are the zeros written at the start.
      const std::uint32_t bits = platform::LoadLe32(rec.data() + 276 + 60 * c);
      std::memcpy(&ml, &bits, 4);
      hooks.book_ink(job_settings.ink_names[c], job_settings.color_of_row[c], ml);
    }
  }
  // Carried across the clearing, so the printed length can still be read after the job.
  const float metres = job.printed_length_m.load();
  ClearJobRecord();
  job.printed_length_m.store(metres);
  if (hooks.update_pages) hooks.update_pages();
  FlushLog(GetLog());
  if (hooks.save_counters) hooks.save_counters();
  SetNoPressureRoll(false);
  return !aborted;
}

void ReleasePrintedSwathe() {
  ReleasePrintedSwatheSemaphores();
  Job().swathes_in_flight.fetch_sub(1);
}

namespace {
platform::Event& PrintedSwatheEvent() {
  static auto* event = new platform::Event(false);
  return *event;
}
}  // namespace

void CountPrintedSwathe() {
  Job().printed_swathes.fetch_add(1);
  // Signalled after the count has been raised, so a woken waiter already finds the new value.
  PrintedSwatheEvent().Set();
}

// Leaves the waiting to the print control if there is one. Otherwise it waits here until enough
// swathes are counted or the job is aborted.
bool WaitPrintingComplete() {
  if (PrintControl* control = print_control.load()) return control->WaitPrintingComplete();
  static const int control_category = RegisterLogCategory(GetLog(), "Control");
  LogPrint(GetLog(), control_category, "Waiting printing complete");
  for (;;) {
    if (JobState.load() == kJobAborting) {
      LogPrint(GetLog(), control_category, "Printing aborted");
      break;
    }
    // The total is read afresh each round, because UpdateJobHeight can change it while printing
    // goes on.
    if (Job().printed_swathes.load() >= LoadAtomic(Job().p.total_swathes)) break;
    // The time limit lets the loop notice an abort or a lowered total, neither of which sets this
    // event here.
    PrintedSwatheEvent().Wait(500);
  }
  LogPrint(GetLog(), control_category, "Printing complete");
  // Reads the state again, so an abort that arrives along with the last swathe also gives false.
  return JobState.load() != kJobAborting;
}

}  // namespace print
