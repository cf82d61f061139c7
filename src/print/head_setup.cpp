/*
 * Turns a job's parameters and the heads layout into controller settings, then starts and stops
 * printing. HEAD_StartJob runs first: it works out the encoder ratio, head delays, buffer counts
 * and print-start positions, sends the controllers their share and leaves the results in the
 * shared HeadJobSetup atomics. StartPrinting then holds the job until the heads are warm and sets
 * the printing state. StopPrinting arms two countdowns in the same shared setup, and repeated
 * HEAD_CountdownTick calls run them down until driver and heater go off.
 */
#include "print/head_setup.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "platform/clock.h"
#include "print/head_control.h"
#include "print/job_record.h"
#include "print/print_path.h"
#include "print/zavhc_commands.h"
#include "print/zavhc_link.h"
#include "print/zavhc_log.h"
#include "print/zavhc_swathe.h"

namespace print {
namespace {

// Row 0 is a template whose middle number XtRowFor replaces according to speed; rows 1 to 9 are
// used as they stand.
constexpr XtRow kXtRows[10] = {
    {"6262", 10, 0},   {"4444", 40, 448}, {"4444", 20, 448}, {"6262", 40, 112}, {"6262", 20, 112},
    {"6262", 10, 112}, {"7373", 40, 336}, {"7373", 20, 336}, {"7373", 10, 336}, {"5151", 40, 336}};

// Rounds toward zero, so alignments of equal size and opposite sign stay symmetrical: 2.7 gives 2
// and -2.7 gives -2.
int Trunc(double v) { return static_cast<int>(std::trunc(v)); }

// Refuses the job being set up: the reason is logged and the job aborts.
bool RefuseJob(const char* why, double value) {
  HeadLog("HEAD_StartJob: job refused, %s (%.3f)", why, value);
  AbortJob(224, 0, 0);
  JobState.store(kJobAborting);
  return false;
}

}  // namespace

// Never deleted, so threads still running while the process exits can go on using it.
HeadJobSetup& JobSetup() {
  static HeadJobSetup* setup = new HeadJobSetup;
  return *setup;
}

// A row outside 1 to 9 falls back to row 0, with 40 for an odd speed class and 10 for an even one.
XtRow XtRowFor(int row, int speed_class) {
  if (row >= 1 && row <= 9) return kXtRows[row];
  XtRow r = kXtRows[0];
  r.first = (speed_class & 1) != 0 ? 40 : 10;
  return r;
}

// Finds whole numbers whose quotient divide/multiply approximates e/x. With e 3600 and x 600,
// multiply is 1, divide is 6 and the job speed is exactly 600. With e 1000 and x 600, multiply is
// 613, divide is 1022 and the speed about 599.8. Scaling by 1023 keeps divide at 1023 or below in
// that second case. On false the outputs are untouched.
bool EncoderRatio(double e, int x, std::int32_t* multiply, std::int32_t* divide,
                  double* job_speed) {
  // Written as a negated comparison so that a NaN is rejected too.
  if (!(e > 0) || x <= 0) return false;
  std::int64_t m = static_cast<std::int64_t>(std::trunc(1023.0 / e * x));
  if (e == std::floor(e) && std::fmod(e, 600.0) == 0) m = 1;
  if (m <= 0) return false;
  const std::int64_t d =
      static_cast<std::int64_t>(std::trunc(e * static_cast<double>(m) / x + 0.5));
  if (d <= 0 || m > INT32_MAX || d > INT32_MAX) return false;
  *multiply = static_cast<std::int32_t>(m);
  *divide = static_cast<std::int32_t>(d);
  *job_speed = e * static_cast<double>(m) / static_cast<double>(d);
  return true;
}

// StopPrinting arms the counters at ten ticks per second, so this must be called every 100 ms for
// the timeouts to hold. 0 means idle, and the switch-off happens only on the step from 1 to 0. The
// compare-exchange keeps a tick from overwriting a countdown re-armed at the same moment; the tick
// is simply lost.
void HEAD_CountdownTick() {
  HeadJobSetup& s = JobSetup();
  std::int32_t driver = s.driver_countdown.load();
  if (driver > 0 && s.driver_countdown.compare_exchange_strong(driver, driver - 1) && driver == 1) {
    ZavHC_SetHeadDriverAndHeater(0, 1);
    HeadLog("Head driver 26V off!");
  }
  std::int32_t heater = s.heater_countdown.load();
  if (heater > 0 && s.heater_countdown.compare_exchange_strong(heater, heater - 1) && heater == 1) {
    HEAD_SetHeadTemperatures(0);
    HeadLog("Head heater 24V off!");
  }
}

}  // namespace print

using namespace print;

// False comes only through RefuseJob, so by then the job has already been aborted and the caller
// need not do it again.
bool HEAD_StartJob() {
  ZavHC_SetHeadDriverAndHeater(1, 1);
  HEAD_SetHeadTemperatures(1);
  static const int control = RegisterLogCategory(GetLog(), "Control");
  LogPrint(GetLog(), control, "Head driver and heater on");
  // One snapshot serves the whole setup, so a parameter edited meanwhile cannot mix two layouts;
  // the shared pointer keeps it alive for its other holders.
  auto settings = std::make_shared<const HeadSettings>(Host().Settings());
  const HeadSettings& s = *settings;
  SetJobHeadSettings(settings);
  ClearSwatheCounters();
  ZavHC_MarkInkUsageStart();

  JobRecord& job = Job();
  JobParameters& p = job.p;
  HeadJobSetup& setup = JobSetup();
  const double e = s.encoder_resolution;
  const int x = p.data_x_resolution;
  std::int32_t multiply = 0, divide = 0;
  double speed = 0;
  // An encoder ratio of 0 would make the job speed 0/0, and both print starts divide by it.
  if (!EncoderRatio(e, x, &multiply, &divide, &speed))
    return RefuseJob("no encoder ratio for this resolution", e);
  setup.encoder_multiply.store(multiply);
  setup.encoder_divide.store(divide);
  setup.job_speed.store(speed);

  job.swathes_in_flight.store(0);
  if (JobState.load() == kJobPrinting) StopPrinting();
  HeadLog("StartJob %dx%d @ %dx%d (realszx:%d @ realresx:%d)", p.width, p.height, p.x_resolution,
          p.y_resolution, p.data_width, x);

  HeadLog("StartJob: ZavHC_EnablePrint()");
  // The clamps and the b + first test in the loops keep indices inside the 8 by 8 tables: with 8
  // banks starting at 2, b stops at 5.
  const int rows = std::clamp(Link().colour_rows.load(), 0, kHeadRows);
  const int banks = std::clamp(Heads().bank_count.load(), 0, kHeadPositions);
  const int first = std::clamp(Heads().first_bank.load(), 0, kHeadPositions - 1);
  std::int16_t masks[kHeadControllers] = {};
  // Later loops take -1 as no head here. Without this reset, a job using fewer banks would inherit
  // heads from the previous one.
  for (int r = 0; r < kHeadRows; ++r) {
    for (int b = 0; b < kHeadPositions; ++b) {
      setup.bank_controller[r][b].store(-1);
      setup.bank_channel[r][b].store(-1);
    }
  }
  int head_pairs = 0;
  for (int r = 0; r < rows; ++r) {
    for (int b = 0; b < banks && b + first < kHeadPositions; ++b) {
      int k, c;
      if (!DecodeHeadCode(s.layout[r][b + first].port, &k, &c)) continue;
      setup.bank_controller[r][b].store(static_cast<std::int16_t>(k));
      setup.bank_channel[r][b].store(static_cast<std::int16_t>(c));
      // Counts each decoded head, whether or not it has ink, because the buffer total below is per
      // head.
      ++head_pairs;
      const bool prints = s.ink_installed[r] ||
                          ((p.job_flags & 0x2000) != 0 && Link().channel_state[k][c].load() >= 2);
      // One bit per channel: channels 0 and 3 of a controller give mask 9.
      if (prints) masks[k] = static_cast<std::int16_t>(masks[k] | (1 << c));
    }
  }
  for (int k = 0; k < kHeadControllers; ++k) setup.enable_mask[k].store(masks[k]);
  ZavHC_PrintEnable(masks);
  HeadLog("StartJob: ZavHC_EnablePrint() done");

  // Encoder counts per 600-dpi pixel, 6 at 3600 counts per inch.
  const int pixel = Trunc(e / 600);
  setup.encoder_pass_offset.store(x == 300 ? pixel : 0);
  HeadLog("EncoderPassOffset=%d", setup.encoder_pass_offset.load());
  HeadLog("EncoderDivide=%d EncoderMultiply=%d (%.2f)", divide, multiply, speed);

  // Millimetres to encoder counts: 10 mm at 3600 counts per inch gives 1417.
  auto off = [&](int r, int b) { return Trunc(s.layout[r][b].offset_mm * e / 25.4); };
  int m_off = 0;
  for (int r = 0; r < rows; ++r)
    for (int b = 0; b < banks && b + first < kHeadPositions; ++b)
      m_off = std::max(m_off, off(r, b + first));
  for (auto& row : setup.delay_forward)
    for (auto& d : row) d.store(0);
  for (auto& row : setup.delay_reverse)
    for (auto& d : row) d.store(0);
  for (int r = 0; r < rows; ++r) {
    for (int b = 0; b < banks && b + first < kHeadPositions; ++b) {
      if (s.layout[r][b].port == 0) continue;  // the head test looks at the position itself
      const int k = setup.bank_controller[r][b].load(), c = setup.bank_channel[r][b].load();
      if (k < 0 || c < 0) continue;
      const HeadLayoutEntry& entry = s.layout[r][b + first];
      const int o = off(r, b + first);
      // Alignments are tenths of a 600-dpi pixel: 25 at 3600 counts per inch gives 15 counts.
      const int fa = Trunc(entry.forward_alignment * (e / 600) / 10);
      const int ra = Trunc(entry.reverse_alignment * (e / 600) / 10);
      int forward = o + fa, reverse;
      if (s.enable_reverse_alignment) {
        // The reverse pass mirrors the offsets around the largest one: offsets 0 and 1417 become
        // 1417 and 0. This branch applies the head's own reverse alignment; the other mirrors the
        // forward delay, alignment included. Either result can be negative.
        reverse = m_off - o - ra;
        if (p.even_odd_split != 0 && p.table_number[r] != 0) {
          forward += pixel;
          reverse -= pixel;
        }
      } else {
        reverse = m_off - forward;
      }
      setup.delay_forward[k][c].store(forward);
      setup.delay_reverse[k][c].store(reverse);
    }
  }

  // A starting cap for the minimum taken over the controllers in use; it stands if there are none.
  int printed_count = 1000;
  HeadLog("StartJob: ZavHC_StartJob()");
  const bool high_speed = (p.speed_class & 1) != 0;
  for (int r = 0; r < rows; ++r) {
    for (int b = 0; b < banks && b + first < kHeadPositions; ++b) {
      if (s.layout[r][b].port == 0) continue;
      const int k = setup.bank_controller[r][b].load(), c = setup.bank_channel[r][b].load();
      if (k < 0 || c < 0) continue;
      const XtRow xt =
          XtRowFor(high_speed ? s.layout[r][b].xt_hi : s.layout[r][b].xt_std, p.speed_class);
      ZavHC_SetHeadXT(k, c, xt.code, xt.first, xt.second);
    }
  }
  bool no_memory = false;
  for (int k = 0; k < kHeadControllers; ++k) {
    if (!ControllerInUse(k)) continue;
    ZavHC_SetEncoderRatio(k, multiply, divide);
    ZavHC_SetGreyLevels(k, p.grey_level_codes[1], p.grey_level_codes[2], p.grey_level_codes[3]);
    ZavHC_SetJobFormat(k, p.total_swathes, p.data_width, p.head_bits_per_pixel, x, p.direction);
    ZavHC_Command22(k, high_speed ? 30000 : 20000);
    // Density option 0 sends 100, and each further step takes off 25.
    ZavHC_SetFire6(k, s.fire6_interval, s.fire6_duration, 100 - 25 * s.fire6_density);
    const std::int32_t memory = ZavHC_GetSwatheMemory(k);
    if (memory <= 0) no_memory = true;
    printed_count = std::min(printed_count, memory);
  }
  HeadLog("StartJob: ZavHC_StartJob() done");
  // A job of 2 swathes waits for 2, as a third would never arrive.
  int to_buffer = std::min(p.total_swathes, 3);
  // A controller with no room, or less room than the swathes buffered before printing starts,
  // would never let the pass loop begin.
  if (printed_count <= 0 || no_memory ||
      ((p.job_flags & 0x40) == 0 && printed_count - 1 < to_buffer)) {
    GetErrorRegistry().RaiseError(224, 0, 0, 0, nullptr);
    return RefuseJob("swathe memory too small", printed_count);
  }
  // One place is held back, so a job of three or more swathes needs memory for at least 4 unless
  // flag 0x40 is set.
  --printed_count;
  if ((p.job_flags & 0x40) != 0) to_buffer = printed_count = 10000;
  std::atomic_ref<std::int32_t>(p.swathes_to_buffer).store(to_buffer);
  p.printed_semaphore_count = printed_count;
  // Four heads with three swathes each give 12.
  p.head_swathes_to_buffer = head_pairs * to_buffer;
  HeadLog("headswathememory=%d", printed_count);

  int g = 0;
  for (int r = 0; r < rows; ++r)
    for (int b = 0; b < banks && b + first < kHeadPositions; ++b)
      g = std::max(g, s.layout[r][b + first].offset_mm + 1);
  const int correction = s.bidir_correction[p.speed_class & 3];
  // The correction is in tenths of a pixel at the data resolution: 5 at 600 dpi and 3600 counts
  // per inch gives 3 counts.
  int bidir = Trunc(e * correction / x / 10);
  HeadLog("HEAD_StartJob: bidir_alignment=%d (correction value=%d jobspeed=%d)", bidir, correction,
          p.speed_class);
  if ((p.job_flags & 4) != 0) bidir = 0;
  const int margin = CurrentHeadGeometry().margin;
  // The print start in encoder counts, moved back by margin + 528 columns at the job speed. With
  // margin 432 that is 960 columns, 1.6 inches at 600 dpi, or about 5760 counts at 3600 per inch.
  // The printing position and x_offset are added unconverted, so they must already be counts.
  const int pd_forward = Trunc(s.print_start_mm * e / 25.4) + s.printing_position + p.x_offset -
                         Trunc((margin + 528) * 25.4 / speed * e / 25.4);
  // Built on pd_forward, so a shift of the forward start moves the reverse start equally; the data
  // width, the widest head offset and the bidirectional correction come on top.
  const int pd_reverse = Trunc(g * e / 25.4) +
                         Trunc((margin + p.data_width + 1056) * 25.4 / speed * e / 25.4) +
                         pd_forward + bidir;
  setup.pd_forward.store(pd_forward);
  setup.pd_reverse.store(pd_reverse);
  HeadLog("HEAD_StartJob: bidir_align=%d PDfwd=%d PDrev=%d", bidir, pd_forward, pd_reverse);
  return true;
}

// Blocks until the heads are warm and has no timeout: only warm heads or an abort end the wait.
// With no_heads set it goes straight to printing.
bool StartPrinting() {
  HeadLog("StartPrinting");
  const HeadSettings& s = *JobHeadSettings();
  if (!s.no_heads) {
    std::int32_t receiving = kJobReceiving;
    // Moves on only from the receiving state, so an abort that has already been set is not
    // overwritten here.
    JobState.compare_exchange_strong(receiving, kJobHeatingHeads);
    ZavHC_Command42(2000);
    const int rows = std::clamp(Link().colour_rows.load(), 0, kHeadRows);
    const int banks = std::clamp(Heads().bank_count.load(), 0, kHeadPositions);
    const int first = Heads().first_bank.load();
    const int rows_per_head = std::max(CurrentHeadGeometry().rows_per_head, 1);
    for (;;) {
      bool all = true;
      for (int j = 0; j < rows && all; ++j) {
        for (int b = 0; b < banks && b + first < kHeadPositions; ++b) {
          int k, c;
          if (!DecodeHeadCode(s.layout[j][b + first].port, &k, &c)) continue;
          // Heads that are not in state 3 or have no ink cannot hold up the job. With two rows per
          // head only even rows are checked, as the others belong to the same head.
          if (Link().channel_state[k][c].load() != 3 || !s.ink_installed[j] ||
              j % rows_per_head != 0)
            continue;
          // Readings are hundredths of a degree and one degree below target is enough: for a
          // target of 32, 3100 passes and 3099 waits.
          if (Link().temperature[k][c].load() / 100 < s.target_temperature[j] - 1) {
            all = false;
            break;
          }
        }
      }
      // Tested before the warm result, so an abort wins even when both come in the same pass. Both
      // exits send 15000, ending the 2000 setting used while heating.
      if (JobState.load() == kJobAborting) {
        ZavHC_Command42(15000);
        return false;
      }
      if (all) break;
      platform::SleepMs(100);
    }
    ZavHC_Command42(15000);
  }
  JobState.store(kJobPrinting);
  return true;
}

int StopPrinting() {
  HeadLog("StopPrinting()");
  const HeadSettings s = Host().Settings();
  HeadJobSetup& setup = JobSetup();
  // Minutes become ticks, so 5 gives 3000. A timeout of 0 becomes 10 ticks, about a second,
  // because a stored 0 would mean no countdown and leave the heater on.
  setup.heater_countdown.store(s.heads_heater_timeout != 0 ? s.heads_heater_timeout * 600 : 10);
  // Seconds become ticks; zero or a negative timeout leaves the driver countdown as it was.
  if (s.heads_driver_timeout > 0) setup.driver_countdown.store(s.heads_driver_timeout * 10);
  ZavHC_StopPrinting(Job().p.job_flags == 0 ? 1 : 0);
  HeadLog("StopPrinting() done");
  return 1;
}
