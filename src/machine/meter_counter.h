#pragma once
// The media meter counter: metres of media fed since the operator last reset it, from the belt
// (Y) encoder position across the wrap-around of the drive's position counter.
//
// Threads: Start on the initialisation thread, Update every 100 ms on the timed-events thread,
// Reset on the user-interface thread, without a lock; a reset during an update may lose that
// update. Every field is a relaxed atomic.

#include <cstdint>

#include "frameworklib/automation/relaxed.h"

class QELdrv;

// An unbounded position built from a wrapping raw counter.
class WrapCounter {
 public:
  // The raw counter's span until the drive tells its range.
  static constexpr std::int64_t kDefaultRange = 0xFFFFFFFF;

  // A jump larger than a quarter of the range is a wrap when the sign changes, else a reset of
  // the counter whose last value is kept in the offset.
  std::int64_t Update(std::int32_t raw);

  Relaxed<std::int32_t> wraps{0};
  Relaxed<std::int32_t> last_raw{0};
  Relaxed<std::int64_t> range{kDefaultRange};
  Relaxed<std::int64_t> threshold{kDefaultRange / 4};
  Relaxed<std::int64_t> value{0};
  Relaxed<std::int64_t> offset{0};
};

class MeterCounter {
 public:
  MeterCounter() = default;

  // Starts counting into metres (the media meter of the machine counters) from the raw Y
  // position; the range comes from the Y device's "EncoderRange" when the machine has one.
  void Start(float* metres, std::int32_t raw);
  void Start(float* metres, std::int32_t raw, QELdrv* y_device, int y_axis);
  // metres := base + fed counts x 25.4 / "Motion.Belt.EncoderResolution" / 1000; nothing before
  // the first Start.
  void Update(std::int32_t raw);
  void Update(std::int32_t raw, double belt_resolution_cpi);
  // The metre value and the base become 0 from the current position on.
  void Reset();

  bool Active() const { return active != 0; }
  const WrapCounter& Counter() const { return counter_; }

  Relaxed<std::int32_t> active{0};

 private:
  WrapCounter counter_;
  Relaxed<float> base_metres_{0.0f};
  Relaxed<float*> metres_{nullptr};
  Relaxed<std::int64_t> start_position_{0};
};

// The machine's media meter counter, started with the machine control.
MeterCounter& MediaMeterCounter();
