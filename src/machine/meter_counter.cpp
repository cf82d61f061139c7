/*
 * Extends a position counter that wraps or restarts into an unbounded position and derives metres
 * of fed media from it. Start takes the range, the metres already counted and the raw position as
 * a baseline; Update then extends the raw value and writes base plus distance since the baseline
 * to the caller's float. Reset moves the baseline to the latest extended position. Without a metre
 * pointer from Start, Update and Reset do nothing.
 */
#include "machine/meter_counter.h"

#include <atomic>
#include <cstdlib>
#include <span>

#include "app/core/plx_startup.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "machine/plotter.h"

namespace {

float LoadMetres(float* metres) {
  return std::atomic_ref<float>(*metres).load(std::memory_order_relaxed);
}
void StoreMetres(float* metres, float value) {
  std::atomic_ref<float>(*metres).store(value, std::memory_order_relaxed);
}

}  // namespace

std::int64_t WrapCounter::Update(std::int32_t a) {
  const std::int32_t last = last_raw;
  // With EncoderRange 1000 the range is 2001 and the threshold 500: going from 990 to -995 jumps
  // 1985, so wraps becomes 1 and the value 2001 - 995 = 1006, 16 counts on. The difference is
  // taken in 64 bits because two int32 values can lie further apart than int32 holds.
  if (std::llabs(static_cast<std::int64_t>(a) - last) > threshold) {
    if (last > 0 && a < 0) {
      wraps = wraps + 1;
    } else if (last < 0 && a > 0) {
      wraps = wraps - 1;
    } else {
      offset = offset + last;
    }
  }
  last_raw = a;
  value = static_cast<std::int64_t>(wraps) * range + a + offset;
  return value;
}

void MeterCounter::Start(float* metres, std::int32_t raw) {
  PLOTTER& machine = Plotter();
  Start(metres, raw, machine.YAxisDevice, machine.YAxis);
}

void MeterCounter::Start(float* metres, std::int32_t raw, QELdrv* y_device, int y_axis) {
  if (y_device != nullptr) {
    const int encoder_range = y_device->GetText("EncoderRange", std::span<char>(), y_axis);
    if (encoder_range > 0) {
      const std::int64_t range = 2 * static_cast<std::int64_t>(encoder_range) + 1;
      counter_.range = range;
      counter_.threshold = range / 4;
    } else {
      // A range of 1 would count every step as a counter reset.
      LogPrint(GetLog(), AppLogCategories[kLogControl],
               "Meter counter: EncoderRange %d ignored, range %lld kept", encoder_range,
               static_cast<long long>(counter_.range.Load()));
    }
  }
  base_metres_ = metres != nullptr ? LoadMetres(metres) : 0.0f;
  metres_ = metres;
  const std::int64_t range = counter_.range;
  counter_.value = raw;
  // Quotient and remainder together rebuild raw exactly, also when it is negative.
  counter_.wraps = static_cast<std::int32_t>(raw / range);
  counter_.last_raw = static_cast<std::int32_t>(raw % range);
  start_position_ = raw;
  active = 1;
}

void MeterCounter::Update(std::int32_t raw) {
  if (metres_ == nullptr) return;
  Update(raw, QELparm::Find("Motion.Belt.EncoderResolution")->Value());
}

void MeterCounter::Update(std::int32_t raw, double belt_resolution_cpi) {
  float* metres = metres_;
  if (metres == nullptr) return;
  // Runs before the resolution check so that wraps are still counted while no metres can be
  // computed.
  const std::int64_t value = counter_.Update(raw);
  // A resolution of 0 (parameters not loaded) leaves the metre value as it is.
  if (belt_resolution_cpi <= 0) return;
  const double fed_m =
      static_cast<double>(value - start_position_) * 25.4 / belt_resolution_cpi / 1000.0;
  // Recomputed from the base, so float rounding does not build up over updates.
  StoreMetres(metres, static_cast<float>(base_metres_ + fed_m));
}

void MeterCounter::Reset() {
  float* metres = metres_;
  if (metres == nullptr) return;
  StoreMetres(metres, 0.0f);
  base_metres_ = 0.0f;
  start_position_ = counter_.value.Load();
}

MeterCounter& MediaMeterCounter() {
  static MeterCounter counter;
  return counter;
}
