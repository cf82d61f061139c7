/*
 * Estimates roll diameters from how far the belt moved and how far a roll turned meanwhile, and
 * works out fold sensor thresholds from the carriage height. A usable diameter sample enters a
 * ring of 16, the ring's average is stored in the roll's diameter point, and the feed-forward is
 * computed from the value read back. A raw value of 0 in that point tells the next update to drop
 * the old samples. The fold sensor part shares no state with the rings.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_units.h"
#include "machine/device_factory.h"
#include "machine/roll_control.h"

namespace {

constexpr int kRing = 16;
constexpr double kMinDiameterMm = 70.0;
constexpr double kMaxDiameterMm = 550.0;
constexpr double kMinTravelMm = 5.0;
constexpr std::int32_t kMaxCounts = 0x1FFFFFFF;

// The parameter must exist, as the result of Find is used unchecked.
double Parm(const char* name) { return QELparm::Find(name)->Value(); }

// Sample rings: the roll-control tasks and the diameter command call from one thread at a time.
struct Rings {
  // A 0 marks an empty slot here, which works because Sample returns 0 for an unusable measurement
  // and such a value is not stored.
  double unwinder[kRing] = {};
  int unwinder_index = 0;
  double winder[kRing] = {};
  // Running total of the winder slots. It has to change together with them, or the average drifts
  // from the samples.
  double winder_sum = 0.0;
  int winder_count = 0;
};
Rings& R() {
  static Rings rings;
  return rings;
}

// The sample of one roll: travel over its turns, or 0 (not usable).
double Sample(double travel_mm, std::int32_t counts, std::int32_t counts_per_rev) {
  if (counts_per_rev == 0) return 0.0;
  const double turns = static_cast<double>(counts) / counts_per_rev;
  const double d = travel_mm / turns / std::numbers::pi;
  return d > kMinDiameterMm && d < kMaxDiameterMm ? d : 0.0;
}

// Stores the average as the point's raw value and returns the diameter read back from it.
double Store(ScaledPoint& p, double average) {
  const double gain = p.gain;
  if (gain == 0.0) return 0.0;
  const double raw = std::trunc((average - p.offset) / gain);
  p.SetRaw(static_cast<std::int16_t>(std::fmax(-32768.0, std::fmin(32767.0, raw))));
  return p.Value();
}

// The feed-forward of a roll, 0 where a factor is missing.
double FeedForward(double roll_max_speed, double roll_gear, double diameter) {
  UnitsRecord& u = Units();
  const double belt = u.BeltGearRatio * diameter;
  if (roll_max_speed == 0.0 || belt == 0.0) return 0.0;
  return (u.BeltMotorMaxSpeed / roll_max_speed) * (roll_gear * u.BeltRollDiameter / belt);
}

}  // namespace

void CTRL_ResetRollDiameters() { R() = Rings{}; }

// A roll with 0 counts is left out, so one call can serve a single roll. Travel below 5 mm,
// backward travel and a NaN change nothing.
void CTRL_UpdateRollDiameters(double travel_mm, std::int32_t unwinder_counts,
                              std::int32_t winder_counts) {
  UnitsRecord& u = Units();
  Rings& r = R();
  const int category = AppLogCategories[kLogAutomat];
  // The roll tasks call this on the loop: the variant comes from the refreshed roll settings,
  // not from a parameter looked up by name.
  if (RollControl().settings.variant == 1 || !(travel_mm >= kMinTravelMm) ||
      unwinder_counts > kMaxCounts || winder_counts > kMaxCounts)
    return;
  if (unwinder_counts != 0) {
    // The index need not be reset, since the average skips empty slots wherever they lie.
    if (u.UnwinderDiameter.Raw() == 0)
      for (double& v : r.unwinder) v = 0.0;
    const double d = Sample(travel_mm, unwinder_counts, u.UnwinderCountsPerRev);
    if (d != 0.0) {
      r.unwinder[r.unwinder_index] = d;
      r.unwinder_index = (r.unwinder_index + 1) % kRing;
      double sum = 0.0;
      int n = 0;
      for (double v : r.unwinder)
        if (v != 0.0) sum += v, ++n;
      const double diameter = Store(u.UnwinderDiameter, sum / n);
      u.UnwinderKff = FeedForward(u.UnwinderMotorMaxSpeed, u.UnwinderGearRatio, diameter);
      LogPrint(GetLog(), category, "Diameters: Unwinder avg_d=%.2f, d=%.2f, Kff=%.2f delta=%d",
               diameter, d, static_cast<double>(u.UnwinderKff), unwinder_counts);
    }
  }
  if (winder_counts != 0) {
    if (u.WinderDiameter.Raw() == 0) {
      LogPrint(GetLog(), category, "Diameters: Winder reset!");
      for (double& v : r.winder) v = 0.0;
      r.winder_sum = 0.0;
      r.winder_count = 0;
    }
    const double d = Sample(travel_mm, winder_counts, u.WinderCountsPerRev);
    if (d != 0.0) {
      double& slot = r.winder[r.winder_count % kRing];
      // The slot holds 0 until the ring is full, so the same line adds a new sample or replaces
      // the oldest one.
      r.winder_sum += d - slot;
      slot = d;
      ++r.winder_count;
      const double diameter =
          Store(u.WinderDiameter, r.winder_sum / std::min(r.winder_count, kRing));
      // The winder's feed-forward has the opposite sign to the unwinder's.
      u.WinderKff = -FeedForward(u.WinderMotorMaxSpeed, u.WinderGearRatio, diameter);
      LogPrint(GetLog(), category, "Diameters: Winder avg_d=%.2f, d=%.2f, Kff=%.2f delta=%d",
               diameter, d, static_cast<double>(u.WinderKff), winder_counts);
      // A count of 32 becomes 16: both point to slot 0 and both divide by 16.
      if (r.winder_count >= 2 * kRing) r.winder_count -= kRing;  // no overflow, same slot order
    }
  }
}

void CTRL_UpdateFoldSensorThresholds() {
  const bool analog_board = ModelId == 12 || ModelId == 13;
  if (!((ModelId >= 3 && ModelId <= 6) || analog_board)) return;
  PLOTTER& m = Plotter();
  UnitsRecord& u = Units();
  u.FoldSensibility = Parm("Motion.Belt.FoldSensorSensibility");
  const double resolution = Parm("Motion.CarriageHeight.EncoderResolution");
  const double offset = std::trunc(Parm("Motion.CarriageHeight.Offset"));
  const QELaxis* z_axis = m.ZAxisDevice ? m.ZAxisDevice->Axis(m.ZAxis) : nullptr;
  const double z = z_axis ? static_cast<double>(z_axis->actual_value) : 0.0;
  std::int32_t pause = 0;
  std::int32_t abort = 0;
  // Below the offset by more than 0.1 mm, or without a resolution, both thresholds stay 0.
  if (resolution > 0 && z >= offset - std::trunc(0.1 * resolution / 25.4)) {
    const double h = (z - offset) * 25.4 / resolution + 1.5;
    const double res = Parm("Motion.Belt.FoldSensorRes");
    // Example: 100 counts above the offset at 2540 counts per inch is 1 mm, so h is 2.5. With an
    // extra of 0.5, a sensor resolution of 100 and a parameter of 2000 the threshold is 2000 - 300
    // = 1700. Results below 1 become 0.
    const auto threshold = [&](const char* name, double extra) {
      const double t = std::trunc(Parm(name)) - std::trunc((h + extra) * res);
      return t < 1 ? 0 : static_cast<std::int32_t>(std::fmin(t, 2147483647.0));
    };
    // The pause threshold takes the offset named AbortOffset and the abort threshold the other.
    pause = threshold("Motion.Belt.FoldSensorAbortOffset", 0.5);
    abort = threshold("Motion.Belt.FoldSensorPauseOffset", 0.8);
  }
  u.FoldPauseThreshold = pause;
  u.FoldAbortThreshold = abort;
  if (analog_board && m.FoldIoDevice != nullptr) {
    // The board gets a sixteenth of the threshold in whole numbers, so 1700 is sent as 106.
    CTRL_DeviceFactory().SetThresholdAction(m.FoldIoDevice, 1, 2, pause / 16, 3000, 0);
    CTRL_DeviceFactory().SetThresholdAction(m.FoldIoDevice, 2, 4, abort / 16, 3000, 1);
  }
  LogPrint(GetLog(), AppLogCategories[kLogControl], "Fold sensor pause=%d abort=%d", pause, abort);
}
