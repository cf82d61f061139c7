#pragma once
// ZavPID, the software PID controller of the machine units (web tension, pressures,
// temperatures). The owner feeds it a process value (and optionally a feed-forward value) once
// per cycle from the automation loop and applies the returned output. Input, feed-forward and
// output are scaled linearly between engineering units and percent; the control law works in
// percent. Every named controller is listed for the PID monitor, which reads the values and a
// ring of 350 samples.
//
// Threads: the owner updates and sets the controller on the loop thread (set-up before the loop
// runs); the monitor reads the values and sets the monitor period and the paused flag on the
// user-interface thread. Every such value is a relaxed atomic.

#include <cstdint>
#include <functional>

#include "frameworklib/automation/relaxed.h"

class ZavPID {
 public:
  static constexpr int kRingSize = 350;
  static constexpr int kListSize = 128;
  // The values of one monitor sample, in this order.
  enum SampleValue : int {
    kInputPct,
    kFeedForwardPct,
    kError,
    kOutputPct,
    kP,
    kI,
    kD,
    kFF,
    kValues
  };

  explicit ZavPID(const char* name = nullptr);
  ~ZavPID();  // leaves the PID list
  ZavPID(const ZavPID&) = delete;
  ZavPID& operator=(const ZavPID&) = delete;

  // Names the controller and lists it; a listed controller keeps its name.
  void SetName(const char* name);
  const char* Name() const { return name_; }
  void Enable(bool on) { enabled = on; }
  void SetOutputLimits(double minimum, double maximum);
  // Units u1 give p1 percent, u2 give p2. Equal units leave the scaling unchanged.
  void SetInputScaling(double u1, double p1, double u2, double p2);
  void SetFeedForwardScaling(double u1, double p1, double u2, double p2);
  // p1 percent give u1 units, p2 give u2. Equal percents leave the scaling unchanged.
  void SetOutputScaling(double u1, double p1, double u2, double p2);
  // Stores and scales the input and feed-forward, computes; the output in units.
  double Update(double input, double feed_forward);
  double UpdateInput(double input);
  // One step of the control law (skipped while disabled, which keeps the last output), then
  // the monitor sampling; the output in units.
  double Compute();
  void LogState();
  int LogCategory() const { return log_category_; }

  // A sample of the monitor ring.
  double RingValue(int position, SampleValue value) const;
  bool SecondMark(int position) const;

  // Values; the owner writes the gains, limits and set points directly.
  Relaxed<bool> reset_integral_on_sign_change;
  Relaxed<double> kp, ki, kd, kff;
  Relaxed<double> dead_band;  // percent
  Relaxed<bool> enabled;
  Relaxed<double> output_min{0.0};
  Relaxed<double> output_max{100.0};
  Relaxed<double> set_point_units;
  Relaxed<double> set_point_percent;
  Relaxed<double> input_units, input_percent;
  Relaxed<double> input_gain{1.0}, input_offset;
  Relaxed<double> ff_units, ff_percent;
  Relaxed<double> ff_gain{1.0}, ff_offset;
  Relaxed<double> output_units;
  Relaxed<double> output_percent;
  Relaxed<double> output_gain{1.0}, output_offset;
  Relaxed<double> integral_min{-100.0};
  Relaxed<double> integral_max{100.0};
  Relaxed<double> error;
  Relaxed<double> previous_error;
  Relaxed<double> derivative_factor;  // 0 until the owner sets it
  Relaxed<double> p_term, i_term, d_term, ff_term;
  Relaxed<std::int64_t> last_step_time, step_interval;  // counter ticks
  // Monitor: period 0 takes no samples; the owner resets the sample counter.
  Relaxed<bool> monitor_paused;
  Relaxed<std::int64_t> last_sample_time, sample_now, sample_elapsed;
  Relaxed<int> monitor_period_ms;
  Relaxed<int> sample_counter;

 private:
  void Sample();

  char name_[35] = {};
  bool listed_ = false;
  int log_category_ = 0;
  Relaxed<double> ring_[kRingSize][kValues];
  Relaxed<std::uint8_t> second_marks_[kRingSize];
};

// The PID list for the monitor: its length, and each controller in registration order under
// the list's lock (the visitor must not create or destroy controllers).
int PidCount();
void ForEachPid(const std::function<void(ZavPID&)>& visit);
