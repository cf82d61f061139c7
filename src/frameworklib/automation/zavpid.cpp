#include "frameworklib/automation/zavpid.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <vector>

#include "frameworklib/log.h"
#include "platform/clock.h"

namespace {

struct PidList {
  std::mutex mutex;
  std::vector<ZavPID*> pids;
};

PidList& ThePidList() {
  static PidList list;
  return list;
}

}  // namespace

int PidCount() {
  PidList& list = ThePidList();
  std::lock_guard lock(list.mutex);
  return static_cast<int>(list.pids.size());
}

void ForEachPid(const std::function<void(ZavPID&)>& visit) {
  PidList& list = ThePidList();
  std::lock_guard lock(list.mutex);
  for (ZavPID* pid : list.pids) visit(*pid);
}

ZavPID::ZavPID(const char* name) {
  if (name != nullptr) SetName(name);
}

ZavPID::~ZavPID() {
  if (!listed_) return;
  PidList& list = ThePidList();
  std::lock_guard lock(list.mutex);
  std::erase(list.pids, this);
}

void ZavPID::SetName(const char* name) {
  if (listed_ || name == nullptr) return;
  std::snprintf(name_, sizeof name_, "%s", name);
  char category[48];
  std::snprintf(category, sizeof category, "PID: %s", name_);
  log_category_ = RegisterLogCategory(GetLog(), category);
  PidList& list = ThePidList();
  std::lock_guard lock(list.mutex);
  if (static_cast<int>(list.pids.size()) >= kListSize) {
    LogPrint(GetLog(), log_category_, "PID list full: %s not listed", name_);
    return;
  }
  list.pids.push_back(this);
  listed_ = true;
}

void ZavPID::SetOutputLimits(double minimum, double maximum) {
  output_min = minimum;
  output_max = maximum;
}

void ZavPID::SetInputScaling(double u1, double p1, double u2, double p2) {
  if (u2 == u1) return;
  const double gain = (p2 - p1) / (u2 - u1);
  input_gain = gain;
  input_offset = p1 - gain * u1;
}

void ZavPID::SetFeedForwardScaling(double u1, double p1, double u2, double p2) {
  if (u2 == u1) return;
  const double gain = (p2 - p1) / (u2 - u1);
  ff_gain = gain;
  ff_offset = p1 - gain * u1;
}

void ZavPID::SetOutputScaling(double u1, double p1, double u2, double p2) {
  if (p2 == p1) return;
  const double gain = (u2 - u1) / (p2 - p1);
  output_gain = gain;
  output_offset = u1 - gain * p1;
}

double ZavPID::Update(double input, double feed_forward) {
  input_units = input;
  input_percent = input * input_gain + input_offset;
  ff_units = feed_forward;
  ff_percent = feed_forward * ff_gain + ff_offset;
  return Compute();
}

double ZavPID::UpdateInput(double input) {
  input_units = input;
  input_percent = input * input_gain + input_offset;
  ff_units = 0.0;
  ff_percent = 0.0;
  return Compute();
}

double ZavPID::Compute() {
  if (enabled) {
    const double ff = ff_percent * kff;
    double e = set_point_percent - input_percent;
    if (std::fabs(dead_band) > std::fabs(e)) e = 0.0;
    const double p = e * kp;
    double i = std::max<double>(integral_min, std::min<double>(integral_max, i_term + e * ki));
    const double previous = previous_error;
    if (reset_integral_on_sign_change &&
        ((previous <= 0.0 && e >= 0.0) || (previous >= 0.0 && e <= 0.0)))
      i = 0.0;
    const double d = (e - previous) * derivative_factor * kd;
    const double out = std::max<double>(output_min, std::min<double>(output_max, p + ff + i + d));
    error = e;
    ff_term = ff;
    p_term = p;
    i_term = i;
    d_term = d;
    output_percent = out;
    previous_error = e;
    output_units = out * output_gain + output_offset;
    const std::int64_t now = platform::PerfCounter();
    step_interval = now - last_step_time;
    last_step_time = now;
  }
  Sample();
  return output_units;
}

void ZavPID::Sample() {
  const int period = monitor_period_ms;
  if (period <= 0 || monitor_paused) return;
  const std::int64_t now = platform::PerfCounter();
  sample_now = now;
  if (last_sample_time == 0) {
    last_sample_time = now;
    return;
  }
  const std::int64_t elapsed_ms =
      (now - last_sample_time) / (platform::kPerfCounterFrequency / 1000);
  if (elapsed_ms < period) return;
  sample_elapsed = now - last_sample_time;
  last_sample_time = now;
  std::int64_t samples = std::max<std::int64_t>(1, elapsed_ms / period);
  int counter = sample_counter;
  if (samples > kRingSize) {
    // Older samples would be overwritten within this call anyway; skip them in one step.
    counter = static_cast<int>(std::min<std::int64_t>(counter + samples - kRingSize,
                                                      std::numeric_limits<int>::max() - kRingSize));
    samples = kRingSize;
  }
  const int per_second = std::max(1, 1000 / period);
  const double values[kValues] = {input_percent, ff_percent, error,  output_percent,
                                  p_term,        i_term,     d_term, ff_term};
  for (std::int64_t n = 0; n < samples; ++n, ++counter) {
    const int position = counter % kRingSize;
    for (int v = 0; v < kValues; ++v) ring_[position][v] = values[v];
    second_marks_[position] = counter % per_second == 0 ? 1 : 0;
  }
  sample_counter = counter;
}

double ZavPID::RingValue(int position, SampleValue value) const {
  if (position < 0 || position >= kRingSize || value < 0 || value >= kValues) return 0.0;
  return ring_[position][value];
}

bool ZavPID::SecondMark(int position) const {
  return position >= 0 && position < kRingSize && second_marks_[position] != 0;
}

void ZavPID::LogState() {
  LogPrint(GetLog(), log_category_,
           "IN: %5.2f, OUT: %5.2f, set: %5.2f, err: %5.2f(p=%5.2f,i=%5.2f,d=%5.2f,ff=%5.2f)",
           static_cast<double>(input_units), static_cast<double>(output_percent),
           static_cast<double>(set_point_units), static_cast<double>(error),
           static_cast<double>(p_term), static_cast<double>(i_term), static_cast<double>(d_term),
           static_cast<double>(ff_term));
}
