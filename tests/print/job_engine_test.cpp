/*
 * Drives the job engine through whole print jobs in memory and checks what comes out: the swathes
 * handed to a sink, the printed job record, the raised errors and the ink bookings. A fixture
 * installs the sink and an error filter, and a job then runs through Settings, Prepare, changes to
 * Job().p, StartJob, line commits to the receive ring and EndJob. Changes to Job().p belong
 * between Prepare, which clears the record, and StartJob, which reads it. The job state, record,
 * ring, hooks and settings sources are process-wide, so the fixture resets what a test installs.
 * Step planning and the conversion tables are also checked directly, without a job.
 */
#include "print/job_engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "frameworklib/automation/test_support.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "platform/byte_order.h"
#include "platform/named_mapping.h"
#include "print/job_record.h"
#include "print/print_modes.h"
#include "print/print_path.h"
#include "print/receive_ring.h"
#include "reference_converter.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "swathe_sink.h"

namespace print {
namespace {

// Keeps only the code and the first sub-code of each error, which is what the refusal test
// compares. The lock lets one thread raise an error while another reads the list.
class ErrorCapture final : public ErrorFilter {
 public:
  bool FilterError(ErrorRecord* r) override {
    std::lock_guard lock(mu);
    raised.emplace_back(r->code, r->sub1);
    return false;
  }
  // Returns a copy made under the lock, so the caller can index it while further errors arrive.
  std::vector<std::pair<int, int>> Raised() {
    std::lock_guard lock(mu);
    return raised;
  }
  std::mutex mu;
  std::vector<std::pair<int, int>> raised;
};

enum Color {
  kNone = 0,
  kBlack = kInkBlack,
  kCyan = kInkCyan,
  kMagenta = kInkMagenta,
  kYellow = kInkYellow
};

// One job configuration for the tests below. Designated initialisers name only what a case
// changes; the defaults are mode C, 96 pixels wide, one bank, 40 nozzles and no shading.
struct Case {
  const char* what = "";
  int model = 0;
  const char* code = "C";
  const char* want_code = nullptr;  // the code the job start selects, when it substitutes
  int direction = 1;
  int heads_per_color = 1;
  // Zero makes each head of a colour a bank of its own, so the expected bank count is
  // heads_per_color; another value makes it 1.
  int active_heads_rows = 0;
  // Kept small so that swathes are short. Settings turns it into a count of disabled bottom
  // nozzles: with 2558 nozzles per head, 40 used means 2518 disabled.
  int nozzles_used = 40;
  int shaded = 0;
  int smart_offset = 0;
  int empty_rows = 0;
  bool dual = false;
  bool virtual_hc = false;
  // The channel whose ink is switched off, or -1 for none. Its swathes are still expected, at full
  // size but blank.
  int disabled_channel = -1;
  int width = 96;
  int swathes_of_lines = 3;  // raster height in swathe heights
};

// The job's geometry by the written rules, for the reference.
struct RefGeometry {
  int nozzles_per_head, native_y, margin;
};
// Models not named here, among them 0 and 9, take the last line. The native resolution yields the
// interlace: 600 dpi on a 300 dpi head is interlace 2.
RefGeometry RefHeads(int model) {
  if (model == 8) return {664, 150, 688};
  if (model == 4 || model == 7 || model == 10 || model == 14) return {1328, 300, 624};
  return {2558, 600, 432};
}

// Owns the sink and the error filter for the length of one test. The engine holds plain pointers
// to both, so TearDown has to unhook them before the members are destroyed.
class JobEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the prefix keeps test processes that run side by side from meeting each
    // other's swathe mappings under the same name.
    platform::SetMappingNamePrefix("plxtest" + std::to_string(getpid()) + "_");
    GetErrorRegistry().SetApplicationFilter(&errors_);
    SetHeadClient(&sink_);
  }
  void TearDown() override {
    // A failed ASSERT leaves its test with the job still open. The job is ended first, while the
    // sink, hooks and settings sources are still installed, and only then are they taken away.
    if (JobState.load() != kJobIdle) {
      AbortJob(0, 0, 0);
      EndJob(true);
    }
    SetHeadClient(nullptr);
    SetJobSettingsSource(nullptr);
    SetPrintModeSettingsSource(nullptr);
    SetJobHooks({});
    GetErrorRegistry().RemoveFilter(&errors_);
    ClearJobRecord();
    CurrentJob().abort_code.store(0);
    // Comes after the settings source has been removed, so the next test does not start from modes
    // adapted to this one's model.
    InitPrintModes();
  }

  // Translates a case into the engine's settings. Printing and printable width are both 3000 mm,
  // so neither limits a job unless a test lowers it.
  JobSettings Settings(const Case& c) {
    JobSettings s;
    s.model_id = c.model;
    s.printing_width_mm = 3000;
    s.printable_width_mm = 3000;
    s.encoder_resolution = 1200;
    s.colors = c.dual ? 8 : 4;
    s.heads_per_color = c.heads_per_color;
    s.dual_cmyk = c.dual;
    s.active_heads_rows = c.active_heads_rows;
    s.disable_nozzles_bottom = RefHeads(c.model).nozzles_per_head - c.nozzles_used;
    s.shaded_pass_size = c.shaded;
    s.smart_bidi_offset = c.smart_offset;
    s.empty_block_rows = c.empty_rows;
    s.virtual_head_controllers = c.virtual_hc;
    // Rows 4 to 7 mirror rows 0 to 3, so with dual CMYK row 7 carries the same colour as row 0 and
    // row 4 the same as row 3. The reference's source channels below follow the same mirror.
    s.color_of_row = {kCyan, kMagenta, kYellow, kBlack, kBlack, kYellow, kMagenta, kCyan};
    if (c.disabled_channel >= 0)
      s.ink_disabled[static_cast<std::size_t>(c.disabled_channel)] = true;
    return s;
  }

  // Adapts the print modes and fills the job record as DataPort would for a row of the code.
  const PrintModeRow* Prepare(const Case& c, const JobSettings& s) {
    PrintModeSettings pm;
    pm.model_id = c.model;
    pm.dual_cmyk = c.dual;
    pm.heads_per_color = c.heads_per_color;
    // Both sources capture copies, because they are called after this method has returned. They
    // have to be in place before InitPrintModes, which adapts the table that Find searches next; a
    // code absent from it gives null.
    SetPrintModeSettingsSource([pm] { return pm; });
    SetJobSettingsSource([s] { return s; });
    InitPrintModes();
    const PrintModeRow* row = PrintModeTableInstance().Find(ModeCode(c.code));
    if (row == nullptr) return nullptr;
    ClearJobRecord();
    JobParameters& p = Job().p;
    std::snprintf(p.job_name, sizeof p.job_name, "%s", c.what);
    p.width = c.width;
    p.height = 10;
    p.x_resolution = row->x_resolution;
    p.y_resolution = row->y_resolution;
    p.passes = row->passes;
    p.direction = c.direction;
    p.high_quality = row->high_quality;
    p.drops_per_dot = row->drops_per_dot;
    // Two bits hold levels 0 to 3 and four bits hold up to 15, so a 7-drop mode needs 4 bits per
    // pixel and a 3-drop mode only 2.
    p.bits_per_pixel = row->drops_per_dot < 4 ? 2 : 4;
    p.head_bits_per_pixel = 2;
    p.grey_level_codes[1] = 2;
    p.grey_level_codes[2] = 3;
    p.grey_level_codes[3] = 4;
    // Set last, once the record is filled. StartJob is called in this state, and a refused start
    // leaves it unchanged.
    JobState.store(kJobStarting);
    return row;
  }

  ErrorCapture errors_;
  testing_support::SwatheSink sink_;
};

// Each case runs a complete job with random pixels, then rebuilds each delivered swathe with the
// reference converter and compares them byte by byte. The cases vary mode, model, banks, shading,
// direction, reversed layout and dual CMYK, and one job is long enough to make the ring reuse its
// lines.
TEST_F(JobEngineTest, SwathesEqualTheNaiveReferenceConverter) {
  const Case cases[] = {
      {.what = "A becomes B with drop code 4: copy", .code = "A", .want_code = "B"},
      {.what = "2@ noise only", .code = "2@"},
      {.what = "2A as 2B, even/odd split", .code = "2A", .want_code = "2B"},
      {.what = "4A as 4B, split with noise and shaded edges",
       .code = "4A",
       .want_code = "4B",
       .shaded = 6},
      {.what = "C smart bidirectional", .code = "C", .direction = 2, .smart_offset = 6},
      {.what = "2C pair, 2 banks", .code = "2C", .heads_per_color = 2},
      {.what = "4C pair with noise, 3 banks", .code = "4C", .heads_per_color = 3},
      {.what = "QH4C two-phase with noise", .code = "QH4C"},
      {.what = "E three positions clipped to the row", .code = "E", .width = 32},
      {.what = "2E three-position pairs clipped", .code = "2E", .width = 32},
      {.what = "F, channel 1 disabled, id 1328 = 3",
       .code = "F",
       .empty_rows = 3,
       .disabled_channel = 1},
      {.what = "H 16 levels, reversed layout", .code = "H", .virtual_hc = true},
      {.what = "D reversed with shading", .code = "D", .shaded = 4, .virtual_hc = true},
      {.what = "CQ2 dual CMYK", .code = "CQ2", .dual = true},
      {.what = "2CQ2 dual CMYK", .code = "2CQ2", .dual = true},
      {.what = "4DQ2 dual CMYK", .code = "4DQ2", .dual = true},
      {.what = "model 4: 2AQ2 as 2BQ2 dual CMYK, interlace 2",
       .model = 4,
       .code = "2AQ2",
       .want_code = "2BQ2",
       .dual = true},
      {.what = "model 4: sAQ2 at 300 dpi",
       .model = 4,
       .code = "sAQ2",
       .want_code = "sBQ2",
       .dual = true},
      {.what = "model 8: 3C interlace 4, three-phase noise",
       .model = 8,
       .code = "3C",
       .nozzles_used = 48},
      {.what = "model 8: D, 2 banks",
       .model = 8,
       .code = "D",
       .heads_per_color = 2,
       .nozzles_used = 32},
      {.what = "2 banks, a job longer than the ring",
       .code = "2C",
       .heads_per_color = 2,
       .width = 32,
       .swathes_of_lines = 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sink_.swathes.clear();
    const JobSettings s = Settings(c);
    const PrintModeRow* row = Prepare(c, s);
    ASSERT_NE(row, nullptr);
    const RefGeometry heads = RefHeads(c.model);
    // Below the native resolution the division gives 0, so the interlace is held at 1 or more.
    const int interlace = std::max(1, row->y_resolution / heads.native_y);
    const int banks = c.active_heads_rows == 0 ? c.heads_per_color : 1;
    const int P = row->passes;
    // The swathe height is rounded down to a whole number of rows per pass. The multiplication
    // comes first: 40 nozzles on one bank in 6 passes give 40 / 6 * 6 = 36, and on two banks 80 /
    // 6 * 6 = 78.
    const int sh = c.nozzles_used * banks / P * P;
    const int height = c.swathes_of_lines * sh * interlace;
    Job().p.height = height;
    sink_.channels = s.colors;
    sink_.banks = banks;
    ASSERT_TRUE(StartJob());
    EXPECT_EQ(JobState.load(), kJobReceiving);
    // The start may replace the requested code, as when A becomes B. The reference is given the
    // code read back here, so it converts by the mode that really ran.
    const std::string code = ModeCodeText(Job().p.print_mode_code);
    EXPECT_EQ(code, c.want_code ? c.want_code : c.code);

    reference::Job rj;
    rj.code = code;
    rj.model = c.model;
    rj.passes = P;
    rj.y_resolution = row->y_resolution;
    rj.drops_per_dot = row->drops_per_dot;
    rj.bits = Job().p.bits_per_pixel;
    rj.width = c.width;
    rj.banks = banks;
    rj.nozzles_per_head = heads.nozzles_per_head;
    rj.nozzles_used = c.nozzles_used;
    rj.native_y = heads.native_y;
    rj.direction = c.direction;
    rj.smart_offset = c.smart_offset;
    rj.shaded = c.shaded;
    rj.empty_rows = c.empty_rows;
    rj.reversed = c.virtual_hc;
    rj.margin = heads.margin;
    if (c.dual) {
      // With dual CMYK eight rows print four source channels: row 5 reads channel 2, row 7 reads
      // channel 0. Rows 4 to 7 also use the second conversion table, so the two rows of a colour
      // get different dots from the same pixels.
      const int src[8] = {0, 1, 2, 3, 3, 2, 1, 0};
      for (int k = 0; k < 8; ++k) {
        rj.source_channel[k] = src[k];
        rj.table_number[k] = k >= 4 ? 1 : 0;
      }
    }
    const reference::Converter ref(rj);
    reference::SwatheSource source;
    source.swathe_height = sh;
    source.interlace = interlace;
    source.preload = reference::Preload(rj, sh, interlace);
    source.height = height;
    source.steps = reference::Steps(sh, c.shaded, interlace, P, c.direction, c.smart_offset,
                                    c.nozzles_used * banks);
    const int preload = source.preload;
    // The ring already counts the preload lines when the start returns, so raster line n is ring
    // line preload + n from here on.
    ASSERT_EQ(static_cast<int>(TheReceiveRing().ReceivedLines()), preload);

    // The raster, committed line by line; the noise row of each line is kept as drawn.
    const int channels = s.colors;
    const int line_bytes = (c.width * rj.bits + 7) / 8;
    // A fixed seed, renewed for each case, draws the same raster on each run, so a reported
    // difference can be reproduced.
    std::mt19937 random(7);
    std::vector<std::vector<std::vector<std::uint8_t>>> raster(static_cast<std::size_t>(channels));
    std::map<int, std::vector<std::uint8_t>> noise;
    for (int n = 0; n < height; ++n) {
      for (int ch = 0; ch < channels; ++ch) {
        std::vector<std::uint8_t> line(static_cast<std::size_t>(line_bytes));
        for (auto& b : line) b = static_cast<std::uint8_t>(random());
        // The slot is asked for again on each line, since a commit moves the ring on. The line is
        // copied into it before being moved into the raster kept for the reference.
        auto slot = TheReceiveRing().LineSlot(ch);
        std::copy(line.begin(), line.end(), slot.begin());
        raster[static_cast<std::size_t>(ch)].push_back(std::move(line));
      }
      // One commit takes the line of all channels together, so the slots have to be filled first.
      CommitJobLine();
      // Read straight after the commit, before the ring can reuse the line. The pointer is null in
      // modes without noise, and the map then stays empty. The key is the ring line number,
      // preload included.
      if (const std::uint8_t* nr = TheReceiveRing().NoiseRow(preload + n))
        noise[preload + n].assign(nr, nr + TheReceiveRing().NoiseRowSize());
    }
    // The swathe count and both shading masks are copied while the job is still open, as the
    // comparison runs after EndJob.
    const int total = Job().p.total_swathes;
    const auto mask_a = Geometry().mask_a;
    const auto mask_b = Geometry().mask_b;
    EXPECT_TRUE(EndJob(false));
    EXPECT_EQ(JobState.load(), kJobIdle);
    // The count covers disabled channels too: a swathe is expected for each channel, bank and
    // swathe number.
    ASSERT_EQ(sink_.swathes.size(), static_cast<std::size_t>(total * banks * channels));
    EXPECT_EQ(platform::RemoveStaleMappings("PLXSW:"), 0) << "no mapping outlives its swathe";

    const int row_size = ref.RowSize();
    int mismatches = 0;
    int with_drops = 0;
    for (const auto& [key, got] : sink_.swathes) {
      const auto [ch, b, sw] = key;
      char name[32];
      std::snprintf(name, sizeof name, "PLXSW:%d-%d-%d", ch, b, sw);
      EXPECT_EQ(got.name, name);
      EXPECT_TRUE(got.opened_by_name) << name;
      // Starts as a blank swathe of the full head height, and stays so for the disabled channel.
      std::vector<std::uint8_t> want(static_cast<std::size_t>(heads.nozzles_per_head * row_size),
                                     0);
      const bool last = b == banks - 1;
      if (!(ch == c.disabled_channel)) {
        int f = 0;
        // The two callbacks number lines differently: the first indexes the raster from 0, the
        // second looks up noise by ring line with the preload counted in. The reference also
        // returns a row count in f, which places the shaded edge below.
        want = reference::Swathe(
            rj, ref, source, ch, b, sw,
            [&](int src, std::int64_t n) {
              return raster[static_cast<std::size_t>(src)][static_cast<std::size_t>(n)].data();
            },
            [&](std::int64_t line) {
              reference::Row in;
              if (auto it = noise.find(static_cast<int>(line)); it != noise.end()) {
                in.noise = it->second.data();
                in.noise_bytes = static_cast<int>(it->second.size());
              }
              return in;
            },
            &f);
        if (c.shaded > 0) {
          const int words = row_size / 4;
          // Clears dots in one head row by ANDing row i of a mask onto it. Masks are stored as
          // consecutive rows of 32-bit words, so row i begins at word i * words. Rows outside the
          // head are skipped.
          auto apply = [&](int mrow, const std::vector<std::uint32_t>& m, int i) {
            if (mrow < 0 || mrow >= heads.nozzles_per_head) return;
            for (int w = 0; w < words; ++w) {
              std::uint8_t* at = want.data() + static_cast<std::size_t>(mrow) * row_size + 4 * w;
              platform::StoreLe32(
                  at, platform::LoadLe32(at) & m[static_cast<std::size_t>(i * words + w)]);
            }
          };
          // Shading thins the two outer edges of the whole stack of banks: the start of the first
          // bank, from swathe P on, and the end of the last. With f = 40 and 6 shaded rows the far
          // edge is rows 34 to 39. In the reversed layout rows count from the other end of the
          // head and the masks change places: for 4 shaded rows of 2558, mask_a falls on rows 2554
          // to 2557.
          for (int i = 0; i < c.shaded; ++i) {
            if (!c.virtual_hc) {
              if (b == 0 && sw >= P) apply(i, mask_b, i);
              if (last) apply(f - c.shaded + i, mask_a, i);
            } else {
              if (last) apply(heads.nozzles_per_head - f + i, mask_b, i);
              if (b == 0 && sw >= P) apply(heads.nozzles_per_head - c.shaded + i, mask_a, i);
            }
          }
        }
      }
      // Counts swathes with at least one dot, so that a run in which both sides are blank cannot
      // pass as a match.
      with_drops += std::any_of(want.begin(), want.end(), [](std::uint8_t v) { return v != 0; });
      // Only the first three differences of a case are reported, which is enough to fail it
      // without flooding the log.
      if (got.data != want && ++mismatches <= 3) {
        std::size_t at = 0;
        while (at < want.size() && at < got.data.size() && got.data[at] == want[at]) ++at;
        ADD_FAILURE() << name << ": size " << got.data.size() << " want " << want.size()
                      << ", first difference at byte " << at << " (row " << at / row_size << ")";
      }
    }
    EXPECT_GT(with_drops, total * banks) << "most swathes carry drops";
  }
}

// The steps of one cycle add up to the usable height times the interlace: 501 + 499 + 501 + 499 =
// 2000 for 1000 rows at interlace 2. Each interlaced step leaves remainder 1 when divided by the
// interlace (1001 and 997 by 4), so successive passes land on different lines. Shading and the
// smart offset shorten the cycle: 450 + 450 = 1000 - 100, and 30 + 940 = 1000 - 30.
TEST(StepPlanTest, WorkedExamples) {
  const struct {
    const char* what;
    int h, s, i, passes, direction, offset;
    std::vector<int> steps;
    int first_feed;
  } cases[] = {
      {"2 passes, interlace 1", 1000, 0, 1, 2, 0, 0, {500, 500}, 500},
      {"4 passes, interlace 2", 1000, 0, 2, 4, 0, 0, {501, 499, 501, 499}, 500},
      {"4 passes, interlace 4", 1000, 0, 4, 4, 0, 0, {1001, 1001, 1001, 997}, 1000},
      {"shaded 100, 2 passes", 1000, 100, 1, 2, 0, 0, {450, 450}, 550},
      {"smart bidirectional", 1000, 0, 1, 2, 2, 30, {30, 940}, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const StepPlan plan = PlanSteps(c.h, c.s, c.i, c.passes, c.direction, c.offset, c.h, 2.0, 0, 0);
    for (std::size_t p = 0; p < c.steps.size(); ++p) {
      EXPECT_EQ(plan.steps[p], c.steps[p]) << "step " << p;
      // The plan is made with a scale of 2.0, so each feed is twice its step in lines.
      EXPECT_EQ(plan.pass_feeds[p], 2 * c.steps[p]);
    }
    EXPECT_EQ(plan.first_feed_lines, c.first_feed);
  }
}

// An override of 0 leaves the prepared value alone. Each refusal has to raise exactly one error
// 249 with its own sub-code, leave the ring without lines and leave the job state at starting.
TEST_F(JobEngineTest, RefusedJobsRaiseTheirErrorAndAllocateNothing) {
  const struct {
    const char* what;
    Case c;
    int passes_override, width_override, dpd_override;
    bool uv_code;
    int want_sub;
  } cases[] = {
      {"no mode has the parameters", {.code = "C"}, 0, 0, 6, false, 0},
      {"a UV mode on a textile machine", {.code = "C"}, 0, 0, 0, true, 5},
      {"wider than the printing width + 200 mm", {.code = "C"}, 0, 90000, 0, false, 1},
      {"fewer usable nozzles than passes", {.code = "C", .nozzles_used = 1}, 0, 0, 0, false, 5},
      {"no nozzle left", {.code = "C", .nozzles_used = 0}, 0, 0, 0, false, 5},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    errors_.raised.clear();
    JobSettings s = Settings(t.c);
    s.printing_width_mm = 1800;
    ASSERT_NE(Prepare(t.c, s), nullptr);
    if (t.dpd_override) Job().p.drops_per_dot = t.dpd_override;
    // 90000 pixels at 600 dpi are 150 inches or 3810 mm, far over the limit of 1800 + 200 mm.
    if (t.width_override) Job().p.width = t.width_override;
    if (t.uv_code) {
      Job().p.drops_per_dot = 5;  // V: 600 x 600, 2 passes, 5 drops, UV machines only
    }
    EXPECT_FALSE(StartJob());
    EXPECT_EQ(JobState.load(), kJobStarting);
    EXPECT_EQ(TheReceiveRing().RingLines(), 0);
    ASSERT_EQ(errors_.Raised().size(), 1u);
    EXPECT_EQ(errors_.Raised()[0], std::make_pair(249, t.want_sub));
  }
}

TEST_F(JobEngineTest, WidthHeightAndModelRules) {
  {
    SCOPED_TRACE("a job wider than the printable width is cut to it");
    Case c{.code = "C", .width = 2000};
    JobSettings s = Settings(c);
    s.printable_width_mm = 50.8;  // 1200 pixels at 600 dpi
    Prepare(c, s);
    ASSERT_TRUE(StartJob());
    EXPECT_EQ(Job().p.usable_width, 1200);
    // 1216 is the next multiple of 64 above the 1200 usable pixels. The line size still follows
    // the 2000 pixels sent, (2000 + 64) * 4 / 8 = 1032 bytes, because the incoming lines keep
    // their length.
    EXPECT_EQ(Job().p.width, 1216);
    EXPECT_EQ(Job().p.line_size, (2000 + 64) * 4 / 8);
    EXPECT_TRUE(EndJob(false));
  }
  {
    SCOPED_TRACE("\"Y\" with fewer lines than printed changes nothing");
    Case c{.code = "C"};
    Prepare(c, Settings(c));
    Job().p.height = 400;
    ASSERT_TRUE(StartJob());
    const int total = Job().p.total_swathes;
    UpdateJobHeight(800);
    EXPECT_GT(Job().p.total_swathes, total);
    EXPECT_EQ(Job().p.height, 800);
    // Pretends that far more swathes are printed than 40 lines would need, so the shorter height
    // has to be ignored. A negative height is ignored as well.
    Job().printed_swathes.store(1000);
    UpdateJobHeight(40);
    EXPECT_EQ(Job().p.height, 800);
    UpdateJobHeight(-5);
    EXPECT_EQ(Job().p.height, 800);
    AbortJob(0, 0, 0);
    EXPECT_FALSE(EndJob(true));
  }
  {
    SCOPED_TRACE("model 9 prints a 1-pass DataPort job in 2 passes");
    Case c{.model = 9, .code = "A"};
    Prepare(c, Settings(c));
    // Set by hand after Prepare, so that the start meets a 1-pass job whatever the adapted row
    // holds.
    Job().p.passes = 1;
    ASSERT_TRUE(StartJob());
    EXPECT_EQ(ModeCodeText(Job().p.print_mode_code), "2B");
    AbortJob(0, 0, 0);
    EndJob(true);
  }
}

// Each case ends a 300-line job in its own way and reads the stored record by byte offset: status
// at 704, abort reason at 716, mode code at 160, first ink name at 224 and uuid at 752. A job
// aborted with code 0 gets status 3, one with a reason gets 4.
TEST_F(JobEngineTest, EndStatusesAndThePrintedJobRecord) {
  std::vector<std::vector<std::uint8_t>> stored;
  std::vector<int> events;
  JobHooks hooks;
  hooks.add_printed_job = [&](const std::uint8_t* r, int flag) {
    if (flag == 0) stored.emplace_back(r, r + kPrintedJobRecordBytes);
  };
  hooks.record_operator_event = [&](int kind) { events.push_back(kind); };
  SetJobHooks(hooks);
  const struct {
    const char* what;
    int lines;       // committed
    int abort_code;  // -1: no abort
    bool want_ok;
    int want_status;
  } cases[] = {
      {"all lines received", 300, -1, true, 1},
      {"data ended early", 100, -1, false, 2},
      {"aborted", 100, 0, false, 3},
      {"aborted with a reason", 100, 77, false, 4},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    stored.clear();
    events.clear();
    Case c{.what = "C", .code = "C"};
    JobSettings s = Settings(c);
    s.ink_names[0] = "Cyan ink";
    Prepare(c, s);
    Job().p.height = 300;
    std::snprintf(Job().p.uuid, sizeof Job().p.uuid, "uuid-1");
    ASSERT_TRUE(StartJob());
    for (int n = 0; n < t.lines; ++n) {
      // One byte on one channel is enough, since the end status depends on how many lines were
      // committed: 100 of 300 is a job cut short.
      TheReceiveRing().LineSlot(0)[0] = 0x77;
      CommitJobLine();
    }
    if (t.abort_code >= 0) AbortJob(t.abort_code, 2, 3);
    EXPECT_EQ(EndJob(t.abort_code >= 0), t.want_ok);
    EXPECT_EQ(JobState.load(), kJobIdle);
    ASSERT_EQ(stored.size(), 1u);
    const std::uint8_t* r = stored[0].data();
    EXPECT_STREQ(reinterpret_cast<const char*>(r), "C");
    EXPECT_EQ(r[704], t.want_status);
    EXPECT_EQ(platform::LoadLe32(r + 160), ModeCode("C"));
    EXPECT_STREQ(reinterpret_cast<const char*>(r + 224), "Cyan ink");
    EXPECT_STREQ(reinterpret_cast<const char*>(r + 752), "uuid-1");
    EXPECT_EQ(r[705], 4);
    EXPECT_NE(platform::LoadLe64(r + 184), 0u);
    if (t.abort_code > 0) {
      EXPECT_EQ(platform::LoadLe32(r + 716), 77u);
    }
    // Event 34 is recorded during the start and 35 after it, once each, also for jobs that fail.
    EXPECT_EQ(events, (std::vector<int>{34, 35}));
    // Cleared by hand so that the reason of an aborted case does not reach the next one.
    CurrentJob().abort_code.store(0);
    PrintedRecord().fill(0);
  }
  {
    SCOPED_TRACE("a connection that never started a job only clears the record");
    stored.clear();
    ClearJobRecord();
    JobState.store(kJobStarting);
    EXPECT_FALSE(EndJob(true));
    EXPECT_TRUE(stored.empty());
    EXPECT_EQ(JobState.load(), kJobIdle);
  }
  {
    SCOPED_TRACE("AbortJob between jobs keeps the reason, the state stays idle");
    AbortJob(12, 3, 4);
    EXPECT_EQ(JobState.load(), kJobIdle);
    EXPECT_EQ(platform::LoadLe32(PrintedRecord().data() + 720), 3u);
  }
}

// An abort asked for while the job starts (an error raised on the automation loop or another
// thread): the job ends aborted with its reason, whichever step of the start it met.
TEST_F(JobEngineTest, AbortDuringTheStartKeepsItsReason) {
  std::vector<std::vector<std::uint8_t>> stored;
  std::function<void()> on_start_event;
  JobHooks hooks;
  hooks.add_printed_job = [&](const std::uint8_t* r, int flag) {
    if (flag == 0) stored.emplace_back(r, r + kPrintedJobRecordBytes);
  };
  // Runs inside StartJob, which lets the second case call AbortJob from within the start itself.
  hooks.record_operator_event = [&](int kind) {
    if (kind == 34 && on_start_event) on_start_event();
  };
  SetJobHooks(hooks);
  enum When { kSettingsRead, kStartRecorded, kOtherThread };
  const struct {
    const char* what;
    When when;
  } cases[] = {
      {"while the settings are read, before the record is cleared", kSettingsRead},
      {"while the start is recorded", kStartRecorded},
      {"from another thread during the start", kOtherThread},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stored.clear();
    // Without this the abort of the previous case would fire again in the third one. Prepare
    // likewise replaces a settings source that aborts.
    on_start_event = nullptr;
    Case job{.what = "C", .code = "C"};
    const JobSettings s = Settings(job);
    Prepare(job, s);
    Job().p.height = 300;
    std::atomic<bool> starting{false};
    std::thread aborter;
    if (c.when == kSettingsRead) {
      SetJobSettingsSource([s] {
        AbortJob(77, 2, 3);
        return s;
      });
    } else if (c.when == kStartRecorded) {
      on_start_event = [] { AbortJob(77, 2, 3); };
    } else {
      // The flag goes up when the start reads its settings, and the other thread spins until then.
      // Its abort therefore cannot come before the start, though the step it meets varies from run
      // to run.
      SetJobSettingsSource([s, &starting] {
        starting = true;
        return s;
      });
      aborter = std::thread([&] {
        while (!starting.load()) std::this_thread::yield();
        AbortJob(77, 2, 3);
      });
    }
    // The start still succeeds; the abort shows in the job state instead. The thread is joined
    // before that state is read, so its abort has been made by then.
    ASSERT_TRUE(StartJob());
    if (aborter.joinable()) aborter.join();
    EXPECT_EQ(JobState.load(), kJobAborting);
    EXPECT_FALSE(EndJob(true));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][704], 4) << "aborted with a reason";
    EXPECT_EQ(platform::LoadLe32(stored[0].data() + 716), 77u);
    EXPECT_EQ(platform::LoadLe32(stored[0].data() + 720), 2u);
    EXPECT_EQ(platform::LoadLe32(stored[0].data() + 724), 3u);
  }
}

// With the sink held, swathes stay undelivered, the ring fills and CommitJobLine blocks. The test
// shows both ways out: the sink taking swathes again, and an abort.
TEST_F(JobEngineTest, BackPressureBlocksCommitsUntilTheSinkTakesSwathesOrTheJobAborts) {
  Case c{.code = "C", .width = 32};
  Prepare(c, Settings(c));
  Job().p.height = 20000;
  sink_.channels = 4;
  sink_.Hold(true);
  automation_test::LogCapture log;
  ASSERT_TRUE(StartJob());
  std::atomic<int> committed{0};
  std::thread receiver([&] {
    for (int n = 0; n < 20000 && JobState.load() != kJobAborting; ++n) {
      CommitJobLine();
      committed.fetch_add(1);
    }
  });
  // The ring fills up while the held sink takes nothing; the receiving thread says when a commit
  // found no free line.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return GetReceiveBufferFill() >= 95; }, 20000));
  // The message is expected exactly once, although the receiving thread stays blocked for a while.
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return log.Count("receiving buffer full") == 1; }, 20000));
  const int stalled = committed.load();
  EXPECT_LT(stalled, 20000) << "the receiving thread waits for free lines";
  sink_.Hold(false);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return committed.load() > stalled + 2000; }, 20000));
  // Holding the sink again before the abort lets the abort meet stalled deliveries. The sink is
  // let go before the join and EndJob, so that nothing waits on it for good.
  sink_.Hold(true);
  AbortJob(0, 0, 0);
  sink_.Hold(false);
  receiver.join();
  EXPECT_FALSE(EndJob(true));
  EXPECT_EQ(platform::RemoveStaleMappings("PLXSW:"), 0);
}

// A table is indexed by four 4-bit pixels and gives four 2-bit drop codes in a byte. At level 2
// the tables place code 2 on alternate pixels, 0b00100010 and 0b10001000, so together they cover
// all four.
TEST(ConversionTest, TablesOfTheWrittenExamples) {
  Conversion conversion;
  ConversionJob job;
  job.code = ModeCode("C");
  job.passes = 2;
  job.drops_per_dot = 7;
  conversion.Build(job);
  // Four pixels at level 7: all codes 3; at level 2: 0,2,0,2 in table 0 and 2,0,2,0 in table 1.
  EXPECT_EQ(conversion.Table(0)[0x7777], 0xFF);
  EXPECT_EQ(conversion.Table(0)[0x2222], 0b00100010);
  EXPECT_EQ(conversion.Table(1)[0x2222], 0b10001000);
  // Levels above the drops per dot give no drop.
  EXPECT_EQ(conversion.Table(0)[0x8888], 0);
  EXPECT_EQ(conversion.Table(1)[0xFFFF], 0);

  job.code = ModeCode("2@");
  const ConversionSetup setup = conversion.Build(job);
  ASSERT_EQ(setup.noise_mode, 2);
  // The two noise patterns are complements for each of the 256 values: a bit set in one is clear
  // in the other, so the two passes share the dots without overlap or gap.
  for (int v = 0; v < 256; ++v)
    ASSERT_EQ(conversion.NoisePattern(0)[v] ^ conversion.NoisePattern(1)[v], 0xFF) << v;
}

TEST(ConversionTest, ThreePositionKernelsStayInsideTheRow) {
  for (const char* code : {"E", "2E"}) {
    SCOPED_TRACE(code);
    Conversion conversion;
    ConversionJob job;
    job.code = ModeCode(code);
    job.passes = code[0] == '2' ? 6 : 3;
    job.drops_per_dot = 9;
    const ConversionSetup setup = conversion.Build(job);
    const int data_width = setup.halves ? 16 : 32;
    // The row holds data_width / 4 bytes at 2 bits per pixel, 8 for 32 pixels or 4 for a half row,
    // plus 4 guard bytes of 0xAA. The source is level 9 throughout, the full drop count, so a
    // kernel that ran past the end would change the guard.
    std::vector<std::uint8_t> src(64, 0x99), row(data_width / 4 + 4, 0xAA);
    conversion.ConvertRow(src.data(), src.size(), nullptr, 0, row.data(), data_width / 4, 0, 0, 32,
                          data_width, 2);
    for (std::size_t k = static_cast<std::size_t>(data_width / 4); k < row.size(); ++k)
      EXPECT_EQ(row[k], 0xAA) << "byte " << k << " past the row";
  }
}

}  // namespace
}  // namespace print

namespace print {
namespace {

// The ink used by a row, in ml, stands 52 bytes into its 60-byte block, and the blocks start at
// 224; channel 1 is therefore at 336. The bits are copied with memcpy because the field is a
// little-endian float in a byte array.
float InkField(int channel) {
  float ml;
  const std::uint32_t bits = platform::LoadLe32(PrintedRecord().data() + 276 + 60 * channel);
  std::memcpy(&ml, &bits, 4);
  return ml;
}

// Ink sent on channel 1 of a dual CMYK job is booked half to row 1 and half to its mirror row 6.
// The fields are read before EndJob, so the totals have to grow as lines are committed.
TEST_F(JobEngineTest, InkCountingSplitsDualCmykChannelsAndSkipsBlankLines) {
  Case c{.what = "ink", .code = "CQ2", .dual = true, .width = 32};
  JobSettings s = Settings(c);
  s.ink_counting = true;
  Prepare(c, s);
  Job().p.height = 100;
  ASSERT_TRUE(StartJob());
  for (int n = 0; n < 50; ++n) {
    auto slot = TheReceiveRing().LineSlot(1);
    std::fill(slot.begin(), slot.begin() + 16, std::uint8_t{0x77});  // 32 pixels at level 7
    CommitJobLine();
  }
  for (int n = 0; n < 50; ++n) CommitJobLine();  // blank lines add nothing
  // 8 words of 4 pixels x 24 pl per line, 50 lines: 38,400 pl, half on channel 1, half on 6.
  EXPECT_FLOAT_EQ(InkField(1), 38400e-9f / 2);
  EXPECT_FLOAT_EQ(InkField(6), 38400e-9f / 2);
  EXPECT_EQ(InkField(0), 0.0f);
  EXPECT_TRUE(EndJob(false));
}

TEST_F(JobEngineTest, TheJobCarriesTheInkSetAndTheMediaIntoItsRecordAndItsInkBooking) {
  // The printer's parameters: four installed inks, the current media and its head gap, ink
  // counting on.
  testing_support::TempWorkDir dir;
  ParmRegistry registry{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry{registry};
  // A deque keeps its strings in place as it grows, so the pointers handed out by the lambda below
  // stay valid. Declared before the parameters, it also outlives them.
  std::deque<std::string> names;
  std::vector<std::unique_ptr<QELparm>> defined;
  const auto name = [&](const char* format, int c) {
    char text[64];
    std::snprintf(text, sizeof text, format, c + 1);
    return names.emplace_back(text).c_str();
  };
  const char* const inks[] = {"[R] Cyan ink", "[R] Magenta ink", "[R] Yellow ink", "[R] Black ink"};
  const char* const parts[] = {"PN-100", "PN-200", "PN-300", "PN-400"};
  const int colours[] = {kInkCyan, kInkMagenta, kInkYellow, kInkBlack};
  for (int c = 0; c < 4; ++c) {
    defined.push_back(std::make_unique<QELparm>(name("InkSet.Color%d.InkWaveform", c), inks[c],
                                                nullptr, 237 + c, "%s", nullptr));
    defined.push_back(std::make_unique<QELparm>(name("InkSet.Color%d.InkPartNumber", c), parts[c],
                                                nullptr, 262 + c, "%s", nullptr));
    defined.push_back(
        std::make_unique<QELparm>(name("InkSet.Color%d.ColorIndex", c), std::uint8_t{0},
                                  static_cast<std::uint8_t>(colours[c]), std::uint8_t{24}, nullptr,
                                  245 + c, nullptr, "%.0lf"));
  }
  defined.push_back(
      std::make_unique<QELparm>("Status.CurrentMediaName", "Silk 90", nullptr, 172, "%s", nullptr));
  defined.push_back(
      std::make_unique<QELparm>("Media.HeadGap", 0.0F, 2.3F, 50.0F, nullptr, 181, "%.2lf"));
  defined.push_back(std::make_unique<QELparm>("Settings.InkCounting", std::uint8_t{0},
                                              std::uint8_t{1}, std::uint8_t{1}, nullptr, 216,
                                              nullptr, "%.0lf"));
  registry.Load();  // no files in the folder: the defaults above stand
  const JobSettings from = JobSettingsFromParameters();
  for (int c = 0; c < 4; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(from.ink_names[c], inks[c]);
    EXPECT_EQ(from.ink_parts[c], parts[c]);
    EXPECT_EQ(from.color_of_row[c], colours[c]);
  }
  EXPECT_EQ(from.media_name, "Silk 90");
  // The head gap parameter of 2.3 is carried as a whole number of tenths, 23.
  EXPECT_EQ(from.head_gap_tenths, 23);
  EXPECT_TRUE(from.ink_counting);

  std::vector<std::uint8_t> stored;
  std::vector<std::tuple<std::string, int, double>> booked;
  JobHooks hooks;
  hooks.add_printed_job = [&](const std::uint8_t* r, int flag) {
    if (flag == 0) stored.assign(r, r + kPrintedJobRecordBytes);
  };
  hooks.book_ink = [&](const std::string& ink, int colour, double ml) {
    booked.emplace_back(ink, colour, ml);
  };
  SetJobHooks(hooks);
  Case c{.what = "inks", .code = "C", .width = 32};
  // Geometry comes from the fixture, and only the ink set, the media and the counting switch come
  // from the parameters, so the job stays as small as in the other tests.
  JobSettings s = Settings(c);
  s.ink_names = from.ink_names;
  s.ink_parts = from.ink_parts;
  s.color_of_row = from.color_of_row;
  s.media_name = from.media_name;
  s.head_gap_tenths = from.head_gap_tenths;
  s.ink_counting = from.ink_counting;
  Prepare(c, s);
  Job().p.height = 100;
  ASSERT_TRUE(StartJob());
  for (int n = 0; n < 100; ++n) {
    for (int ch = 0; ch < 4; ++ch) {
      auto slot = TheReceiveRing().LineSlot(ch);
      // Channel ch gets 8 * (ch + 1) pixels at level 1, from 8 on the first to all 32 on the last,
      // which makes the booked amounts rise from row to row.
      std::fill(slot.begin(), slot.begin() + 4 * (ch + 1), std::uint8_t{0x11});
    }
    CommitJobLine();
  }
  ASSERT_TRUE(EndJob(false));
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kPrintedJobRecordBytes));
  // Media name and head gap, then per row: ink name, part number, colour index, the ink used.
  std::vector<std::uint8_t> want(stored.begin() + 192, stored.begin() + 704);
  std::fill(want.begin(), want.end(), std::uint8_t{0});
  std::memcpy(want.data(), "Silk 90", 7);
  want[222 - 192] = 23;
  for (int row = 0; row < 4; ++row) {
    std::uint8_t* r = want.data() + 224 - 192 + 60 * row;
    std::memcpy(r, inks[row], std::strlen(inks[row]));
    std::memcpy(r + 32, parts[row], std::strlen(parts[row]));
    r[48] = static_cast<std::uint8_t>(colours[row]);
    // The amount is taken from the record itself, so this comparison does not test it; the booking
    // check below does.
    std::memcpy(r + 52, stored.data() + 276 + 60 * row, 4);
  }
  EXPECT_EQ(std::vector<std::uint8_t>(stored.begin() + 192, stored.begin() + 704), want);
  ASSERT_EQ(booked.size(), 4u);
  for (int row = 0; row < 4; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(std::get<0>(booked[row]), inks[row]);
    EXPECT_EQ(std::get<1>(booked[row]), colours[row]);
    EXPECT_GT(std::get<2>(booked[row]), 0.0);
    EXPECT_FLOAT_EQ(static_cast<float>(std::get<2>(booked[row])), InkField(row));
  }
  // More ink printed on each row than on the one before it.
  EXPECT_LT(std::get<2>(booked[0]), std::get<2>(booked[3]));
}

// Stands in for the printer-control thread: the processor reaches its wait for printing to end
// only after leaving its work loop.
class RecordingControl final : public PrintControl {
 public:
  void PlanJob() override {}
  // The call itself is the signal the test waits for. It arrives on an engine thread, hence the
  // atomic.
  bool WaitPrintingComplete() override {
    reached.store(true);
    return false;
  }
  std::atomic<bool> reached{false};
};

TEST_F(JobEngineTest, AnAbortEndsTheWaitForAComputeWorker) {
  // One worker for four channels, held in its swathe dump (a stalled disk): the processor waits
  // for it to hand out the next channel, and the job's abort must end that wait.
  platform::Event release(true);
  std::atomic<bool> entered{false};
  JobHooks hooks;
  // Blocks the only compute worker inside its dump until the test releases it. The dump is
  // switched on by dump_swathe_channel below.
  hooks.write_swathe_tiff = [&](const std::string&, const std::uint8_t*, int, int, int) {
    entered.store(true);
    release.Wait(platform::kInfinite);
  };
  SetJobHooks(hooks);
  RecordingControl control;
  SetPrintControl(&control);
  Case c{.what = "held worker", .code = "C", .width = 32};
  JobSettings s = Settings(c);
  s.dump_swathe_channel = 1;
  Prepare(c, s);
  SetComputeWorkerCount(1);
  Job().p.height = 2000;
  ASSERT_TRUE(StartJob());
  std::thread receiver([] {
    for (int n = 0; n < 2000 && JobState.load() != kJobAborting; ++n) CommitJobLine();
  });
  // The abort has to wait until the worker is really held, or the job could end without ever
  // meeting the wait under test.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return entered.load(); }, 20000));
  AbortJob(0, 0, 0);
  receiver.join();
  std::atomic<bool> ended{false};
  // EndJob runs on its own thread because it may not return while the worker is held, and this
  // thread still has to release the worker.
  std::thread ender([&] {
    EndJob(true);
    ended.store(true);
  });
  EXPECT_TRUE(testing_support::WaitUntil([&] { return control.reached.load(); }, 20000))
      << "the processor left its loop while the worker is still held";
  // Released only after the check above, which proves that the processor left its loop because of
  // the abort and not because a worker came free.
  release.Set();
  ender.join();
  EXPECT_TRUE(ended.load());
  // The control is a local object, so it is unhooked once the job has ended and before it goes out
  // of scope.
  SetPrintControl(nullptr);
}

}  // namespace
}  // namespace print
