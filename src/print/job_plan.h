#pragma once
// The motion plan of a print job: carriage print and return speeds, the X and Y
// anticipations, the carriage start and end positions of a pass, the UV windows
// or the carriage-lamp position registers, the overrun limits and, on the newer
// models, the time between passes and the average production speed. Worked out
// once per job on the job-start path (and per backward pass for the speed
// ramp); it reads the machine only through PlanMachine, so that the same plan
// runs on the printer and on a test bench.
//
// Units: carriage positions in carriage encoder counts
// ("Motion.Carriage.EncoderResolution", counts per inch), media lengths in
// media encoder counts ("Motion.Belt.EncoderResolution"); mm to counts
// truncates toward zero. Drive speeds are in the drive's unit (rpm).

#include <cstdint>
#include <initializer_list>
#include <string>

namespace print {

enum class PlanDrive { Carriage, Media, PressureRoll };

// What the plan reads from and sets on the machine.
class PlanMachine {
 public:
  virtual ~PlanMachine() = default;
  // A numeric parameter by name (0 when it does not exist) and the one the plan
  // writes
  // ("Motion.Carriage.MaxSpeedRange").
  virtual double Parm(const char* name) = 0;
  virtual void SetParm(const char* name, double value) = 0;
  virtual int ModelId() = 0;
  virtual bool IsUv() = 0;
  virtual bool NoControl() = 0;  // "-no_ctrl"
  virtual bool HasDrive(PlanDrive drive) = 0;
  // A drive's configuration value ("EncoderResolution", "JerkLimitation") and
  // settings.
  virtual double DriveText(PlanDrive drive, const char* key) = 0;
  virtual void DriveConfig(PlanDrive drive, const char* key,
                           std::initializer_list<double> values) = 0;
  // The drive's current acceleration and deceleration (drive units).
  virtual int DriveAcceleration(PlanDrive drive) = 0;
  virtual int DriveDeceleration(PlanDrive drive) = 0;
  // The carriage controller of the older machines: ramp length in counts, or -1
  // without one.
  virtual int LegacyRamp(int speed, double ramp, double approach, double minimum) = 0;
  virtual void MediaFeedOff() = 0;
  virtual void ApplyAxisSettings() = 0;
  virtual void ApplyInkSettings() = 0;
  virtual bool MediaPresent() = 0;  // "Intr. media present"
  // Head layout: banks in use, the largest head offset (mm) over the rows in
  // use, and the head span of the geometry in 1/600 inch.
  virtual int HeadBanksInUse() = 0;
  virtual double LargestHeadOffsetMm() = 0;
  virtual int HeadSpan600() = 0;
  virtual void SetUvState(int power, const std::int32_t windows[4]) = 0;
  virtual void RaiseError(int code) = 0;
  virtual void Log(const std::string& line) = 0;
};

// What the plan takes from the job record.
struct PlanJobInput {
  std::int32_t width_pixels = 0;
  std::int32_t x_resolution = 0;  // dpi
  std::int32_t passes = 0;
  std::int32_t direction = 0;  // 0 unidirectional
  std::int32_t speed_class = 0;
  std::int32_t job_flags = 0;
  std::int32_t x_offset_mm = 0;
  std::int32_t pass_feeds[32] = {};  // counts per pass, cycle of the job's passes
  double job_speed = 0;              // pulses per inch after the encoder ratio
};

struct JobPlan {
  bool accepted = false;  // false: the job is refused (state 6)
  std::int32_t print_speed = 0;
  std::int32_t return_speed = 0;
  std::int32_t x_anticipation = 0;
  std::int32_t y_anticipation = 0;
  std::int32_t start_position = 0;
  std::int32_t end_position = 0;
  double time_between_passes = 0;
  bool average_speed_set = false;
  float average_speed = 0;  // m/s
  std::uint8_t media_present = 0;
};

double AccelerationDistance(double v, double a, double j);
double ComputeMoveTime(PlanMachine& m, double distance, double speed, double acceleration,
                       double deceleration, double jerk);
// The distance the media still covers during the last T seconds of a feed of
// length L.
double YAnticipationLength(double T, double L, double speed, double acceleration,
                           double deceleration, double jerk);

struct CarriageModelFigures {
  double top_speed = 1.9;            // m/s
  double millimeters_per_round = 0;  // 0: not set on this model
  int max_speed_range = 0;           // 0: not written on this model
};
CarriageModelFigures CarriageFiguresFor(int model_id, double printing_width_mm);

// Sets the plan's print and return speeds for the class and returns the
// carriage acceleration ramp in counts.
std::int32_t SetupCarriageSpeed(PlanMachine& m, const PlanJobInput& job, int speed_class,
                                JobPlan& plan);
// "Motion.Carriage.Width" in counts, or the largest head offset when that is 0.
std::int32_t CarriageWidth(PlanMachine& m);

// Plans the job. With "-no_ctrl" nothing is planned (accepted, all zero).
JobPlan PlanJob(PlanMachine& m, const PlanJobInput& job);

}  // namespace print
