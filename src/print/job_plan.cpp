/*
 * Plans the motion of one print job: carriage speeds, ramp, start and end positions, how far
 * carriage and media moves may overlap, and the expected average speed. PlanJob drives the work
 * and reaches the machine through PlanMachine, which supplies parameters and drive settings and
 * also takes new ones. SetupCarriageSpeed has to run before the rest, because the print and return
 * speeds and the ramp it yields feed the later positions and timings. Positions are kept in
 * encoder counts, while the move formulas work in metres and seconds. A refused job leaves
 * accepted false and sets the shared JobState to aborting.
 */
#include "print/job_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "print/print_path.h"

namespace print {

namespace {

// Indexed by the job's speed class after clamping to 0..3, so a class of 5 runs at the last speed,
// 2540 mm/s.
constexpr double kSpeedByClass[4] = {2540.0 / 3, 1270.0, 5080.0 / 3, 2540.0};  // mm/s
// Indexed by the pass count clamped to 0..8, so more than 8 passes use the last entry. Counts of 5
// and 7 give 0.
constexpr int kJerkByPasses[9] = {32, 32, 64, 64, 64, 0, 128, 0, 128};
// Full scale of the speed value on models outside IsNewerModel: the model's top speed corresponds
// to 511, and the percentages of ReturnSpeed are taken from it.
constexpr int kLegacySpeedRange = 511;

// The format attribute makes the compiler check the arguments against the format string; m is
// parameter 1, so the format is 2 and the values start at 3.
void Logf(PlanMachine& m, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Logf(PlanMachine& m, const char* format, ...) {
  // vsnprintf cuts longer messages at 255 characters plus the terminator, so a long line is
  // shortened and never overruns the buffer.
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  m.Log(text);
}

// Chooses between the two speed schemes: these models scale to Motion.Carriage.MaxSpeedRange and
// take their ramp from the drive, the others scale to 511 and use LegacyRamp. Model 9 is not in
// the set.
bool IsNewerModel(int model) { return model == 8 || (model >= 10 && model <= 14); }

// A length in counts at a resolution in counts per inch, truncated toward zero.
std::int32_t MmToCounts(double mm, double resolution) {
  return static_cast<std::int32_t>(mm * resolution / 25.4);
}

double CountsToMetres(double counts, double resolution) {
  // 600 counts at 600 counts per inch are 0.0254 m. A resolution of 0 yields 0 instead of a
  // division by zero.
  return resolution == 0 ? 0.0 : counts * 25.4 / resolution / 1000.0;
}

// A drive speed (or acceleration) in its unit to metres per second (squared):
// whole revolutions per second times the drive's counts per revolution over the
// axis's counts per metre.
double DriveToMetres(PlanMachine& m, PlanDrive drive, double value, double resolution) {
  // Truncated to whole counts: a resolution of 600 gives 23622 counts per metre. A resolution too
  // small to give one count returns 0 below, which the move formulas treat as not computable.
  const auto counts_per_metre = static_cast<std::int64_t>(resolution * 1000.0 / 25.4);
  if (counts_per_metre == 0) return 0.0;
  // The value is per minute and the division is integer, so only whole revolutions per second
  // count: 3000 gives 50, 119 gives 1, and anything under 60 gives 0.
  const auto revolutions = static_cast<std::int64_t>(value) / 60;
  return static_cast<double>(revolutions) * m.DriveText(drive, "EncoderResolution") /
         static_cast<double>(counts_per_metre);
}

}  // namespace

// Distance covered from rest to speed v, with half the jerk time j added to the acceleration time.
// For v = 1 m/s, a = 2 m/s2 and j = 0.2 s, t is 0.6 s and the distance 0.36 m.
double AccelerationDistance(double v, double a, double j) {
  if (a == 0) return 0.0;
  const double t = v / a + j / 2;
  return a / 2 * t * t;
}

double ComputeMoveTime(PlanMachine& m, double d, double v, double a, double b, double j) {
  if (v == 0 || a == 0 || b == 0) return 0.0;  // the caller reports it as not computable
  const double t_acc = v / a + j / 2;
  const double t_dec = v / b + j / 2;
  // A move shorter than its two ramps gets no constant part; its time is then the sum of both full
  // ramp times, whatever d is.
  const double constant = std::max(0.0, d - b / 2 * t_dec * t_dec - a / 2 * t_acc * t_acc);
  const double t_const = constant / v;
  Logf(m, "ComputeMoveTime acc_time=%.3fs dec_time=%.3f", t_acc, t_dec);
  Logf(m, "ComputeMoveTime trip=%.3fs const_len=%.3f const_time=%.3f", t_acc + t_const + t_dec,
       constant, t_const);
  return t_acc + t_const + t_dec;
}

// Distance the media covers in the last T seconds of a feed of length L, summed over the three
// phases. With T = 1, L = 2, v = 1, a = b = 2 and j = 0, the window holds the whole deceleration
// (0.25 m) and 0.5 s at constant speed (0.5 m), so the result is 0.75 m.
double YAnticipationLength(double T, double L, double v, double a, double b, double j) {
  if (v == 0 || a == 0 || b == 0) return 0.0;
  const double t_acc = v / a + j / 2;
  const double t_dec = v / b + j / 2;
  const double C = std::max(0.0, L - b / 2 * t_dec * t_dec - a / 2 * t_acc * t_acc) / v;
  // The part of the acceleration inside the last T seconds: from h to its end,
  // starting at rest.
  const double h = std::min(t_acc, std::max(0.0, t_acc - (T - t_dec - C)));
  const double accelerating = a / 2 * (t_acc * t_acc - h * h);
  const double constant = v * std::min(C, std::max(0.0, T - t_dec));
  // The part of the deceleration that lies before the window. It is above 0 only when T is shorter
  // than the deceleration, and then the other two phases contribute nothing.
  const double g = std::max(0.0, std::min(t_dec, t_dec - T));
  const double decelerating = (v * t_dec - b / 2 * t_dec * t_dec) - (v * g - b / 2 * g * g);
  const double y = accelerating + constant + decelerating;
  // The ramp formulas can add up to more than a short feed's length; the result is then held 3 mm
  // below L so that the anticipation stays shorter than the feed.
  return y > L ? L - 0.003 : y;
}

// Zero figures tell SetupCarriageSpeed to leave the machine's own MaxSpeedRange and
// MillimetersPerRound untouched. The top speed is in m/s, and unlisted models share the default.
CarriageModelFigures CarriageFiguresFor(int model, double width_mm) {
  switch (model) {
    case 0:
      return {1.4, 0, 0};
    case 2:
      return {1.8, 0, 0};
    case 8:
      return {2.2, 34.0, 3850};
    case 10:
    case 13:
    case 14:
      return {2.4, 24.0, 6000};
    case 11: {
      // The widths in (1800, 1900], (2000, 2100], ... (3200, 3300] run slower.
      for (int low = 1800; low <= 3200; low += 200)
        if (width_mm > low && width_mm <= low + 100) return {2.2, 24.0, 5500};
      // Reached by widths outside those bands: 1850 mm runs at 2.2 m/s, but 1800 mm and 1950 mm
      // run at 2.4.
      return {2.4, 24.0, 6000};
    }
    case 12:
      return {2.0, 24.0, 5000};
    default:
      return {1.9, 0, 0};
  }
}

// A width parameter of 0 counts as not set, and the largest head offset stands in for it.
std::int32_t CarriageWidth(PlanMachine& m) {
  const double resolution = m.Parm("Motion.Carriage.EncoderResolution");
  const double width = m.Parm("Motion.Carriage.Width");
  return MmToCounts(width != 0 ? width : m.LargestHeadOffsetMm(), resolution);
}

// Fills the print and return speeds of plan and returns the ramp in encoder counts. It also writes
// the model's figures to the machine, so it is more than a calculation.
std::int32_t SetupCarriageSpeed(PlanMachine& m, const PlanJobInput& job, int speed_class,
                                JobPlan& plan) {
  const int model = m.ModelId();
  const double v = kSpeedByClass[std::clamp(speed_class, 0, 3)];
  const CarriageModelFigures figures =
      CarriageFiguresFor(model, m.Parm("Motion.Carriage.PrintingWidth"));
  // Must come before the speeds are worked out, since the newer-model branch reads MaxSpeedRange
  // back as its full scale.
  if (figures.max_speed_range != 0)
    m.SetParm("Motion.Carriage.MaxSpeedRange", figures.max_speed_range);
  if (figures.millimeters_per_round != 0 && m.HasDrive(PlanDrive::Carriage))
    m.DriveConfig(PlanDrive::Carriage, "MillimetersPerRound", {figures.millimeters_per_round});
  const bool bidirectional = job.direction != 0;
  const double top = figures.top_speed;
  if (IsNewerModel(model)) {
    const double range = m.Parm("Motion.Carriage.MaxSpeedRange");
    // Scales mm/s to the drive's range and caps it there. With a top speed of 2.4 m/s and a range
    // of 6000, 1270 mm/s becomes 3175, while 2540 mm/s would be 6350 and is held at 6000.
    plan.print_speed = static_cast<std::int32_t>(std::min(range, v * range / (top * 1000)));
    plan.return_speed =
        bidirectional
            ? plan.print_speed
            : static_cast<std::int32_t>(m.Parm("Motion.Carriage.ReturnSpeed") * range / 100);
  } else {
    static const char* const kCalibrated[3][2] = {
        {"Motion.Carriage.CalibratedSpeed1Forward", "Motion.Carriage.CalibratedSpeed1Reverse"},
        {"Motion.Carriage.CalibratedSpeed2Forward", "Motion.Carriage.CalibratedSpeed2Reverse"},
        {"Motion.Carriage.CalibratedSpeed3Forward", "Motion.Carriage.CalibratedSpeed3Reverse"}};
    // Calibration exists for classes 0 to 2 only; any other class reads as 0 and takes the
    // computed speed below.
    const double forward =
        speed_class >= 0 && speed_class < 3 ? m.Parm(kCalibrated[speed_class][0]) : 0;
    const double reverse =
        speed_class >= 0 && speed_class < 3 ? m.Parm(kCalibrated[speed_class][1]) : 0;
    // Both directions have to be calibrated. With just one value set, the pair is ignored and both
    // speeds are computed.
    if (forward != 0 && reverse != 0) {
      plan.print_speed = static_cast<std::int32_t>(forward);
      plan.return_speed = bidirectional ? static_cast<std::int32_t>(reverse) : plan.print_speed;
    } else {
      // At a top speed of 1.9 m/s, class 0 gives 846.67 * 0.97 * 511 / 1900, truncated to 220.
      const auto speed = static_cast<std::int32_t>(v * 0.97 * kLegacySpeedRange / (top * 1000));
      plan.print_speed = plan.return_speed = std::min(speed, kLegacySpeedRange);
    }
    // A one-way job prints nothing on the way back, so its return speed comes from the ReturnSpeed
    // percentage and replaces whatever was set above: 50 gives 255.
    if (!bidirectional)
      plan.return_speed = static_cast<std::int32_t>(m.Parm("Motion.Carriage.ReturnSpeed") *
                                                    kLegacySpeedRange / 100);
  }
  // Percentages above 100 count as 100. The limit is applied last, to both speeds, in integer
  // arithmetic: 3175 at 50 percent becomes 1587.
  const int limit = std::min(100, static_cast<int>(m.Parm("Settings.Carriage.SpeedLimit")));
  plan.print_speed = plan.print_speed * limit / 100;
  plan.return_speed = plan.return_speed * limit / 100;

  const double resolution = m.Parm("Motion.Carriage.EncoderResolution");
  std::int32_t ramp = 0;
  if (IsNewerModel(model)) {
    if (m.HasDrive(PlanDrive::Carriage)) {
      // The ramp is based on the limited speed in m/s, not on the scaled drive value; 1270 mm/s at
      // 50 percent gives 0.635.
      const double vr = std::min(top, v * limit / 100 / 1000);
      const double a = DriveToMetres(m, PlanDrive::Carriage,
                                     m.DriveAcceleration(PlanDrive::Carriage), resolution);
      const double j = m.DriveText(PlanDrive::Carriage, "JerkLimitation") / 1000;
      ramp = static_cast<std::int32_t>(AccelerationDistance(vr, a, j) * 1000 * resolution / 25.4);
    }
  } else {
    const double acc = m.Parm("Motion.Carriage.AccelerationRamp");
    const double dec = m.Parm("Motion.Carriage.DecelerationRamp");
    const double approach = m.Parm("Motion.Carriage.Approach");
    const double minimum = m.Parm("Motion.Carriage.MinimumThreshold");
    // Takes the longer of acceleration and deceleration, as one ramp value serves both ends of the
    // travel. The approach distance counts for the acceleration only.
    auto ramps = [&](int speed) {
      return std::max(m.LegacyRamp(speed, acc, approach, minimum),
                      m.LegacyRamp(speed, dec, 0, minimum));
    };
    ramp = std::max(0, ramps(plan.print_speed));
    // The reverse passes of a bidirectional job also print, and their calibrated speed can differ,
    // so the ramp has to cover the faster need.
    if (bidirectional) ramp = std::max(ramp, ramps(plan.return_speed));
  }
  Logf(m, "X Acc/Dec Ramp: %.2f mm", resolution == 0 ? 0.0 : ramp * 25.4 / resolution);
  return ramp;
}

JobPlan PlanJob(PlanMachine& m, const PlanJobInput& job) {
  JobPlan plan;
  // Without machine control the job is accepted with the plan's default values, before any
  // parameter is read or drive configured.
  if (m.NoControl()) {
    plan.accepted = true;
    return plan;
  }
  const int model = m.ModelId();
  const double x_res = m.Parm("Motion.Carriage.EncoderResolution");
  const double y_res = m.Parm("Motion.Belt.EncoderResolution");
  // Every conversion divides by these: a job without them cannot be placed.
  if (job.x_resolution <= 0 || job.job_speed <= 0 || x_res <= 0 || y_res <= 0) {
    Logf(m,
         "PlanJob: job refused (x resolution %d, job speed %.3f, encoder "
         "resolutions %.0f/%.0f)",
         job.x_resolution, job.job_speed, x_res, y_res);
    // This refusal returns before the media feed is switched off or any drive is touched.
    JobState.store(kJobAborting);
    return plan;
  }
  m.MediaFeedOff();
  const std::int32_t width_mm =
      static_cast<std::int32_t>(static_cast<double>(job.width_pixels) * 25.4 / job.x_resolution);
  // Needs to precede the conversions below: x_speed and x_back are derived from the speeds it
  // stores in plan.
  const std::int32_t ramp = SetupCarriageSpeed(m, job, job.speed_class, plan);

  const bool media_drive = m.HasDrive(PlanDrive::Media);
  // Done before the media drive's JerkLimitation is read for y_jerk below.
  if ((model == 12 || model == 13) && media_drive) {
    const int jerk = kJerkByPasses[std::clamp(job.passes, 0, 8)];
    m.DriveConfig(PlanDrive::Media, "JerkLimitation", {static_cast<double>(jerk)});
    Logf(m, "PrintJobControl::StartJob Passes=%d => Jerk=%d ", job.passes, jerk);
  }
  const double y_speed =
      DriveToMetres(m, PlanDrive::Media,
                    static_cast<std::int32_t>(m.Parm("Motion.Belt.MaxSpeed") *
                                              m.Parm("Motion.Belt.MaxSpeedRange") / 100),
                    y_res);
  const double y_acc =
      DriveToMetres(m, PlanDrive::Media, m.DriveAcceleration(PlanDrive::Media), y_res);
  const double y_dec =
      DriveToMetres(m, PlanDrive::Media, m.DriveDeceleration(PlanDrive::Media), y_res);
  const double y_jerk = m.DriveText(PlanDrive::Media, "JerkLimitation") / 1000;

  const double x_speed = DriveToMetres(m, PlanDrive::Carriage, plan.print_speed, x_res);
  const double x_back = DriveToMetres(m, PlanDrive::Carriage, plan.return_speed, x_res);
  const double x_acc =
      DriveToMetres(m, PlanDrive::Carriage, m.DriveAcceleration(PlanDrive::Carriage), x_res);
  const double x_dec =
      DriveToMetres(m, PlanDrive::Carriage, m.DriveDeceleration(PlanDrive::Carriage), x_res);
  const double x_jerk = m.DriveText(PlanDrive::Carriage, "JerkLimitation") / 1000;
  // Time in seconds the carriage needs to get up to speed, here with the whole jerk time added. It
  // is the window in which the end of a media feed may overlap the carriage's start.
  const double T = (x_acc == 0 ? 0.0 : x_speed / x_acc) + x_jerk;
  Logf(m,
       "----->x_speed=%.3f[m/s] (fwd_speed=%d); x_acc=%.3f[m/s2], "
       "x_dec=%.3f[m/s2]",
       x_speed, plan.return_speed, x_acc, x_dec);
  Logf(m, "----->x_jerk_limitation=%.3f [s]", x_jerk);
  Logf(m, "----->y_speed=%.3f[m/s]; y_acc=%.3f[m/s2], y_dec=%.3f[m/s2]", y_speed, y_acc, y_dec);
  Logf(m, "----->y_jerk_limitation=%.3f [s]", y_jerk);

  const bool unidirectional = job.direction == 0;
  const bool plain_flags = job.job_flags == 0 || job.job_flags == 0x2000;
  const double L = CountsToMetres(job.pass_feeds[0], y_res);
  // Overlapping the moves is kept to bidirectional jobs whose flags are 0 or 0x2000; every other
  // job finishes one move before the next starts.
  if (unidirectional || !plain_flags) {
    plan.x_anticipation = plan.y_anticipation = 0;
  } else if (model >= 10 && model <= 14) {
    const double y = YAnticipationLength(T, L, y_speed, y_acc, y_dec, y_jerk);
    Logf(m, "----->    Y anticipation lenght: %.3f[m] (step requested %.3f [m])", y, L);
    Logf(m, "----->    x_acc_time+jerk=%.3f [s]", T);
    // The carriage may start one ramp early, while the media covers the distance of its last T
    // seconds. Model 8 is not in this range and uses the parameters below, although its speeds
    // follow the newer scheme.
    plan.x_anticipation = ramp;
    plan.y_anticipation = static_cast<std::int32_t>(y * 1000 * y_res / 25.4);
  } else {
    plan.x_anticipation = MmToCounts(m.Parm("Motion.Carriage.Anticipation"), x_res) + ramp;
    const int per_colour = std::max(1, static_cast<int>(m.Parm("HeadsLayout.HeadsPerColor")));
    // Multiplied before dividing so that integer division loses less: 1000 counts with 1 bank of 2
    // heads per colour give 500.
    std::int32_t y =
        MmToCounts(m.Parm("Motion.Belt.Anticipation"), y_res) * m.HeadBanksInUse() / per_colour;
    const int feeds = std::clamp(job.passes, 1, 32);
    const std::int32_t smallest = *std::min_element(job.pass_feeds, job.pass_feeds + feeds);
    // Limited to 90 percent of the shortest feed among the passes, so even that feed is mostly
    // anticipated but never entirely: a smallest feed of 1000 counts caps it at 900.
    plan.y_anticipation = std::min(y, smallest * 90 / 100);
  }
  Logf(m, "Anticipation: X=%.2f Y=%.2f [mm]", plan.x_anticipation * 25.4 / x_res,
       plan.y_anticipation * 25.4 / y_res);

  // Room beside the image in counts: at least the ramp, and more for a slower job. The check at
  // the top guarantees a job_speed above 0.
  const std::int32_t margin =
      std::max(ramp, static_cast<std::int32_t>((13411.2 / job.job_speed + 5) * x_res / 25.4));
  const std::int32_t base = MmToCounts(
      m.Parm("Motion.Carriage.PrintingPosition") + job.x_offset_mm + m.Parm("Status.PrintStart"),
      x_res);
  const std::int32_t W = MmToCounts(width_mm, x_res);
  // The head span is given in 600ths of an inch and is converted to carriage counts here.
  const std::int32_t S =
      static_cast<std::int32_t>(static_cast<double>(m.HeadSpan600()) * x_res / 600);
  // UV and lamp machines clear the anticipation worked out above; it survives only in the branch
  // without lamps.
  if (m.IsUv()) {
    plan.x_anticipation = plan.y_anticipation = 0;
    const std::int32_t margin_uv = std::max(margin, MmToCounts(230, x_res));
    plan.start_position = base - margin_uv - MmToCounts(50, x_res);
    // Built on the start position, so the end lies at base + W + 590 mm + margin_uv.
    plan.end_position = plan.start_position + W + MmToCounts(640, x_res) + 2 * margin_uv;
    // Start and end of the left window, then of the right one. With a 1000 mm image and the
    // minimum margin of 230 mm the travel is 2100 mm: the left window spans 5 to 1080 mm from the
    // start, the right one 1020 to 2095 mm.
    const std::int32_t windows[4] = {
        plan.start_position + MmToCounts(5, x_res), plan.end_position - MmToCounts(1020, x_res),
        plan.start_position + MmToCounts(1020, x_res), plan.end_position - MmToCounts(5, x_res)};
    m.SetUvState(static_cast<int>(m.Parm("Settings.UV.Power")), windows);
    Logf(m, "UV left: %d,%d - UV right: %d,%d", windows[0], windows[1], windows[2], windows[3]);
    m.ApplyInkSettings();
  } else if (m.Parm("Motion.CarriageLamps.Installed") == 0) {
    plan.end_position = base + CarriageWidth(m) + W + margin;
    plan.start_position = base - margin - S;
  } else {
    plan.x_anticipation = plan.y_anticipation = 0;
    const double box = std::trunc(m.Parm("Motion.CarriageLamps.HeadsBoundingBox"));
    const double offset = std::trunc(m.Parm("Motion.CarriageLamps.Offset"));
    const double size = std::trunc(m.Parm("Motion.CarriageLamps.Size"));
    // The margin also has to hold the lamp and its offset, so that they fit beside the image at
    // both ends.
    const std::int32_t margin_lamps = std::max(margin, MmToCounts(size + offset, x_res));
    plan.start_position = base - margin_lamps - S;
    plan.end_position = base + MmToCounts(box, x_res) + W + margin_lamps;
    if (m.HasDrive(PlanDrive::Carriage)) {
      // The two registers mirror each other: the side where a pass begins is inset by box +
      // offset, the side where it ends by 5 mm.
      m.DriveConfig(
          PlanDrive::Carriage, "ForwardPositionRegister",
          {1.0, static_cast<double>(plan.start_position + MmToCounts(box + offset, x_res)),
           static_cast<double>(plan.end_position - MmToCounts(5, x_res))});
      m.DriveConfig(PlanDrive::Carriage, "ReversePositionRegister",
                    {1.0, static_cast<double>(plan.start_position + MmToCounts(5, x_res)),
                     static_cast<double>(plan.end_position - MmToCounts(box + offset, x_res))});
    }
  }

  // Set before the overrun checks, which can withdraw it. Both checks run, so a job beyond both
  // limits raises 260 and 261.
  plan.accepted = true;
  if (const double over = m.Parm("Settings.Carriage.XOverRunMMstart"); over != 0) {
    const std::int32_t s = plan.start_position - MmToCounts(over, x_res);
    const auto limit = static_cast<std::int32_t>(m.Parm("Motion.Carriage.MinPulsesLimit"));
    if (s < limit) {
      Logf(m, "x_start out of range %d / %d (%.0fmm)", s, limit, (limit - s) * 25.4 / x_res);
      m.RaiseError(260);
      plan.accepted = false;
    } else {
      plan.start_position = s;
      Logf(m, "X start movement overrun x_start=%d", s);
    }
  }
  if (const double over = m.Parm("Settings.Carriage.XOverRunMMend"); over != 0) {
    const std::int32_t e = plan.end_position + MmToCounts(over, x_res);
    const auto limit = static_cast<std::int32_t>(m.Parm("Motion.Carriage.MaxPulsesLimit"));
    if (e > limit) {
      Logf(m, "x_end out of range %d / %d (%.0fmm)", e, limit, (e - limit) * 25.4 / x_res);
      m.RaiseError(261);
      plan.accepted = false;
    } else {
      plan.end_position = e;
      Logf(m, "X end movement overrun x_end=%d", e);
    }
  }

  // Unlike the early refusal, this one does not return: the timings, the media check and
  // ApplyAxisSettings below still run.
  if (!plan.accepted) JobState.store(kJobAborting);

  if (model >= 11 && model <= 13) {
    const double D = CountsToMetres(plan.end_position - plan.start_position, x_res);
    Logf(m, "-----> CarriageDistance=%.3f [m]", D);
    const double bare = ComputeMoveTime(m, D, x_speed, x_acc, x_dec, x_jerk);
    Logf(m, "-----> CarriageMoveTime without anticipation=%.3f [s]", bare);
    const double move = ComputeMoveTime(m, D - CountsToMetres(plan.x_anticipation, x_res), x_speed,
                                        x_acc, x_dec, x_jerk);
    Logf(m, "-----> CarriageMoveTime=%.3f [s]", move);
    Logf(m, "-----> MediaFeedingDistance=%.3f [m]", L);
    const double feed = ComputeMoveTime(m, L, y_speed, y_acc, y_dec, y_jerk);
    Logf(m, "-----> MediaFeedingTime without anticipation=%.3f [s]", feed);
    double between = 0;
    if (unidirectional) {
      m.Log("----->MONODIRECTIONAL >>>>>");
      const double back = ComputeMoveTime(m, D, x_back, x_acc, x_dec, x_jerk);
      Logf(m, "-----> CarriageBackTime=%.3f - CarriageBackSpeed=%.3f [m/s]", back, x_back);
      between = move + back;
      Logf(m,
           "-----> TimeBetweenPasses=%.3f [s] "
           "(CarriageMoveTime+CarriageBackTime)",
           between);
    } else {
      m.Log("----->BIDIRECTIONAL >>>>>");
      const double y_time_ant = ComputeMoveTime(m, L - CountsToMetres(plan.y_anticipation, y_res),
                                                y_speed, y_acc, y_dec, y_jerk);
      // The feed time saved by anticipation overlaps the carriage move and is taken off it. With
      // move 2.0 s, feed 0.8 s and y_time_ant 0.5 s, the result is 1.7 s, and feed + between is
      // 2.5 s, the same as move + y_time_ant.
      between = move - (feed - y_time_ant);
      Logf(m, "-----> MediaFeedingTime=%.3f [s] (y_time_ant=%.3f [s])", feed, y_time_ant);
      Logf(m,
           "-----> TimeBetweenPasses=%.3f [s] "
           "(CarriageMoveTime-(MediaFeedingTime-y_time_ant))",
           between);
    }
    plan.time_between_passes = between;
    // A zero speed or acceleration gives no time at all; so does a zero sum.
    const bool computable = between != 0 && feed != 0 && x_speed != 0 && x_acc != 0 && x_dec != 0 &&
                            y_speed != 0 && y_acc != 0 && y_dec != 0 && feed + between != 0;
    if (!computable) {
      m.Log("Not possible to calculate Plx.printjob.average_speed ");
    } else {
      // One feed length per full cycle, in m/s: 0.1 m with 0.5 s feed and 2.0 s between passes
      // gives 0.04, logged as 144 m/h.
      double average = L / (feed + between);
      if (model == 12 && unidirectional && job.passes == 1) average *= 1.2;
      plan.average_speed = static_cast<float>(average);
      // Tells a computed speed from the default that remains when the timing is not computable or
      // the model is outside 11 to 13.
      plan.average_speed_set = true;
      if (m.HasDrive(PlanDrive::PressureRoll))
        m.DriveConfig(PlanDrive::PressureRoll, "ComputeReturnSpeed", {average});
      Logf(m, "----->Plx.printjob.average_speed=%.3fm/s (%.3fm/h)", average, average * 3600);
    }
  }
  plan.media_present = m.MediaPresent() ? 1 : 0;
  m.ApplyAxisSettings();
  return plan;
}

}  // namespace print
