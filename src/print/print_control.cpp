/*
 * Drives the carriage, media belt and heads through a print job, pass by pass, on one thread per
 * job. PlanJob fills the job record with speeds and positions, which must be there before
 * StartThread runs the passes; WaitPrintingComplete then watches the printed count and joins the
 * thread. Each pass waits for a swathe, prints it, feeds the media and fits in spitting, cleaning
 * and washer runs as their counters fall due. The shared state is the job record and JobState: an
 * abort is a state that the waits poll, while a failed move throws ControlStop, which Run turns
 * into the end of the job.
 */
#include "print/print_control.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/clock.h"
#include "print/job_record.h"
#include "print/print_path.h"

namespace print {

namespace {

// The longest a wait goes on before it looks at the job state again, so an abort is noticed within
// about half a second even if nothing signals.
constexpr int kSliceMs = 500;
constexpr int kPrintedTimeoutMs = 8000;

// The plan results are 32-bit integers, so the average speed travels as the bit pattern of a
// float. PlanJob writes it with the matching memcpy; an ordinary conversion on either side would
// give a wrong speed.
float AverageSpeed() {
  float v;
  std::memcpy(&v, &Job().p.plan_results[kPlanAverageSpeed], 4);
  return v;
}

// The RIP's final line count may re-size the job while it prints.
std::int32_t TotalSwathes() { return std::atomic_ref<std::int32_t>(Job().p.total_swathes).load(); }

bool Aborting() { return JobState.load() == kJobAborting; }

// Encoder counts to metres, with the resolution in counts per inch: 7200 counts at 720 are 10
// inches, so 0.254 m. A resolution of 0 gives 0 instead of a division by zero.
double MetresOf(std::int32_t counts, double resolution) {
  return resolution == 0 ? 0.0 : counts * 25.4 / resolution / 1000.0;
}

}  // namespace

namespace {
// Allocated once and never deleted, so the calls stay usable while other static objects are
// destroyed at exit.
ControlHeadCalls& HeadCalls() {
  static auto* calls = new ControlHeadCalls;
  return *calls;
}
std::atomic<PrintJobControl*> installed_control{nullptr};
}  // namespace

// Replaces the whole set without a lock, and the getter hands out a reference to it, so install
// the calls before a job is planned.
void SetControlHeadCalls(ControlHeadCalls calls) { HeadCalls() = std::move(calls); }
const ControlHeadCalls& CurrentControlHeadCalls() { return HeadCalls(); }

// Stores the bare pointer and takes no ownership: whoever installs a control has to install null
// or another one before destroying it.
void PrintJobControl::Install(PrintJobControl* control) { installed_control.store(control); }
PrintJobControl* PrintJobControl::Installed() { return installed_control.load(); }

PrintJobControl::PrintJobControl(PrintControlMachine& machine, PlanMachine* plan)
    : m_(machine), plan_(plan) {}

// Waits for the job to end but does not ask it to: a job still printing holds the destructor until
// it finishes or is aborted.
PrintJobControl::~PrintJobControl() {
  std::lock_guard lock(thread_mutex_);
  if (thread_.joinable()) thread_.join();
}

// Text beyond 255 characters is cut off.
void PrintJobControl::Logf(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  m_.Log(text);
}

// Has three answers: kJobAborting during an abort, 1 when the machine releases a swathe, 0 when it
// does not. Callers must not treat it as a plain yes or no.
int PrintJobControl::SwatheReady() {
  if (Aborting()) return kJobAborting;
  return m_.ReleaseSwatheReady() ? 1 : 0;
}

void PrintJobControl::StartThread() {
  std::lock_guard lock(thread_mutex_);
  if (thread_.joinable()) thread_.join();  // a thread of an earlier job that was never joined
  // Set before the thread exists, so ThreadRunning cannot answer false between this call and the
  // thread's first step.
  running_.store(true);
  thread_ = std::thread([this] {
    Run();
    running_.store(false);
    // Wakes a waiter in WaitPrintingComplete at once instead of leaving it to the end of its
    // slice.
    progress_.Set();
  });
}

bool PrintJobControl::ThreadRunning() { return running_.load(); }

// Returns only after the control thread is joined, so EndJob has finished by then. The result
// depends on the job state at the end, not on the count: an abort after the last swathe still
// gives false.
bool PrintJobControl::WaitPrintingComplete() {
  Logf("Waiting printing complete");
  JobRecord& job = Job();
  for (;;) {
    if (job.printed_swathes.load() == TotalSwathes()) break;
    if (Aborting()) {
      Logf("Printing aborted");
      break;
    }
    progress_.Wait(kSliceMs);
  }
  Logf("Waiting printer control thread end...");
  {
    // Held through the join, so a StartThread for the next job waits here until this thread is
    // gone.
    std::lock_guard lock(thread_mutex_);
    // An abort before the thread started leaves no thread to wait for.
    if (thread_.joinable()) thread_.join();
  }
  Logf("Printer control thread ended.");
  Logf("Printing complete");
  return !Aborting();
}

// Without a plan machine the plan results stay as they are. A refused plan aborts the job and
// returns before any result is written.
void PrintJobControl::PlanJob() {
  if (plan_ == nullptr) return;
  JobParameters& p = Job().p;
  PlanJobInput in;
  in.width_pixels = p.width;
  in.x_resolution = p.x_resolution;
  in.passes = p.passes;
  in.direction = p.direction;
  in.speed_class = p.speed_class;
  in.job_flags = p.job_flags;
  in.x_offset_mm = p.x_offset;
  std::copy(std::begin(p.pass_feeds), std::end(p.pass_feeds), std::begin(in.pass_feeds));
  const auto& job_speed = CurrentControlHeadCalls().job_speed;
  // With no job_speed call installed, the job's X resolution stands in for it.
  in.job_speed = job_speed ? job_speed() : p.x_resolution;
  const JobPlan plan = print::PlanJob(*plan_, in);
  if (!plan.accepted) {
    JobState.store(kJobAborting);
    return;
  }
  p.plan_results[kPlanPrintSpeed] = plan.print_speed;
  p.plan_results[kPlanReturnSpeed] = plan.return_speed;
  p.plan_results[kPlanXAnticipation] = plan.x_anticipation;
  p.plan_results[kPlanYAnticipation] = plan.y_anticipation;
  std::uint32_t bits;
  std::memcpy(&bits, &plan.average_speed, 4);
  p.plan_results[kPlanAverageSpeed] = static_cast<std::int32_t>(bits);
  p.start_position = plan.start_position;
  p.end_position = plan.end_position;
  Job().control_flags[3].store(plan.media_present);
}

// Replaces only the print speed; return speed, anticipation and positions keep the values from
// PlanJob. A class below 0 counts as 0.
void PrintJobControl::RecomputePrintSpeed(int speed_class) {
  if (plan_ == nullptr) return;
  JobParameters& p = Job().p;
  PlanJobInput in;
  in.direction = p.direction;
  in.x_resolution = p.x_resolution;
  JobPlan plan;
  SetupCarriageSpeed(*plan_, in, std::max(0, speed_class), plan);
  p.plan_results[kPlanPrintSpeed] = plan.print_speed;
}

// Body of the control thread. A ControlStop with a message is a failure, logged and passed to
// EndJob as true; one without a message is a plain abort and ends the job quietly. Loop can also
// return early on an abort, which takes the normal EndJob call.
int PrintJobControl::Run() {
  PassLoopState s;
  try {
    StartJob(s);
    Loop(s);
    EndJob(s, false);
  } catch (const ControlStop& stop) {
    if (!stop.message.empty()) Logf("PrintJobControl::Loop aborted - %s", stop.message.c_str());
    EndJob(s, !stop.message.empty());
  }
  return 1;
}

// The abort is looked at only after a slice has failed, so a machine in remote mode gives true
// even while the job aborts. Callers that care must check Aborting themselves.
bool PrintJobControl::WaitRemote() {
  for (;;) {
    if (m_.WaitRemote(kSliceMs)) return true;
    if (Aborting()) return false;
  }
}

bool PrintJobControl::WaitSwatheReady() {
  while (!m_.WaitReadyAndRemote(kSliceMs))
    if (Aborting()) return false;
  JobRecord& job = Job();
  // With more than two swathes to go, hold the pass until two are in flight. With 10 in total and
  // 7 printed, 3 remain and it waits; at 8 printed it does not, since the tail of the job may
  // never have two in flight again.
  if (TotalSwathes() - job.printed_swathes.load() > 2)
    while (job.swathes_in_flight.load() < 2 && !Aborting()) platform::SleepMs(100);
  return !Aborting();
}

bool PrintJobControl::WaitSwathePrinted() {
  const int head_state = m_.HeadState();
  // In these head states, or with the heads disabled, no swathe is waited for.
  if (head_state == -1 || head_state == 9 || m_.HeadsDisabled()) return true;
  if (m_.WaitSwathePrinted(kPrintedTimeoutMs)) return true;
  m_.RaiseError(225, m_.PollStatus() != 0 ? 0 : 1);
  m_.ClearCommandError();
  JobState.store(kJobAborting);
  return false;
}

std::int32_t PrintJobControl::Feed(int pass_counter) {
  const JobParameters& p = Job().p;
  // The clamp keeps the index inside pass_feeds whatever the job says. The feeds repeat per cycle:
  // with 4 passes, pass 6 uses entry 2.
  const int passes = std::clamp(p.passes, 1, kCycleEntries);
  return p.pass_feeds[pass_counter % passes];
}

std::int32_t PrintJobControl::CorrectedFeed(std::int32_t feed) {
  // The correction is in three-hundredths of the feed: 150 turns 1000 counts into 1500, a negative
  // value shortens the feed. The fraction is cut off.
  return static_cast<std::int32_t>(feed * (1.0 + m_.Settings().feed_correction / 300.0));
}

void PrintJobControl::MoveX(std::int32_t position, std::int32_t speed, bool wait_flag) {
  const JobParameters& p = Job().p;
  // The carriage ramps as the machine control derives them from the ramp settings.
  const auto ramp = [&](const char* name) {
    // A larger setting gives a smaller ramp figure: 250 becomes 400. The setting is cut to an
    // integer first, so anything below 1 counts as 0 and skips the division.
    const int r = static_cast<int>(m_.Parm(name));
    return r == 0 ? 0 : 100000 / r;
  };
  m_.ExecuteCommand(kCmdXPosition | (wait_flag ? kCmdWait : 0),
                    {position, 0, speed, ramp("Motion.Carriage.AccelerationRamp"),
                     ramp("Motion.Carriage.DecelerationRamp"), p.plan_results[kPlanXAnticipation]});
}

// Must run before pass_counter is advanced, because Feed picks this pass's entry by it. The length
// uses the feed without the correction.
void PrintJobControl::CountMetres(PassLoopState& s) {
  JobRecord& job = Job();
  const double d = MetresOf(Feed(s.pass_counter), m_.Parm("Motion.Belt.EncoderResolution"));
  const float length = job.printed_length_m.load() + static_cast<float>(d);
  job.printed_length_m.store(length);
  {
    std::lock_guard lock(PrintedRecordMutex());
    // The record holds whole millimetres: 1.5 m is stored as 1500.
    platform::StoreLe32(PrintedRecord().data() + 172,
                        static_cast<std::uint32_t>(static_cast<std::int32_t>(length * 1000)));
  }
  // Width in metres times the length fed: 7200 pixels at 720 per inch are 0.254 m, and with 0.5 m
  // fed that makes 0.127 square metres.
  const double area =
      job.p.x_resolution == 0 ? 0.0 : d * job.p.width / job.p.x_resolution * 25.4 / 1000.0;
  m_.AddCounters(0, 0, d, area);
}

void PrintJobControl::UpdateInkRate(PassLoopState& s, bool simulation) {
  JobRecord& job = Job();
  const int passes = std::max(1, job.p.passes);
  // Called after pass_counter was advanced, so this lets through only the end of a full set: with
  // 4 passes, at 4, 8, 12. At 6000 ms per set that is 600 sets an hour; with a swathe feed of 0.05
  // m the rate is 30 m an hour times Options.Trk.
  if (s.pass_counter % passes != 0) return;
  std::int64_t elapsed = platform::MonotonicMs() - s.pass_set_start_ms;
  if (simulation) elapsed = std::max<std::int64_t>(1, elapsed);
  if (elapsed <= 0) return;
  const double feed_m = MetresOf(job.p.swathe_feed, m_.Parm("Motion.Belt.EncoderResolution"));
  const float rate = static_cast<float>((3600000 / elapsed) * feed_m * m_.Parm("Options.Trk"));
  job.ink_rate_ml_h.store(rate);
  if (!simulation) job.ink_rate_copy.store(static_cast<std::int32_t>(rate));
}

// A break leaves the pass uncounted, because the counting stands at the foot of the loop. A
// ControlStop also skips the two roll commands after the loop, while a break reaches them.
void PrintJobControl::Loop(PassLoopState& s) {
  if (m_.NoControl()) {
    SimulationLoop(s);
    return;
  }
  Logf("PrintJobControl::Loop running");
  JobRecord& job = Job();
  JobParameters& p = job.p;
  const int passes = std::max(1, p.passes);
  const double x_resolution = m_.Parm("Motion.Carriage.EncoderResolution");
  // Takes 64 bits so that the difference of two 32-bit positions cannot overflow.
  const auto to_mm = [&](std::int64_t counts) {
    return x_resolution == 0 ? 0.0 : std::llabs(counts) * 25.4 / x_resolution;
  };
  const std::int32_t capping =
      static_cast<std::int32_t>(m_.Parm("Motion.Carriage.CappingPosition"));
  do {
    ++s.passes_since_spitting;
    ++s.passes_since_autoclean;
    ++s.passes_since_blade;
    // Starts the clock that UpdateInkRate reads when the set is complete.
    if (s.pass_counter % passes == 0) s.pass_set_start_ms = platform::MonotonicMs();
    if (!WaitSwatheReady()) break;
    CheckWasherRun(s);
    if (s.pass_counter == 0) {
      m_.ExternalSpeedControl(ExternalRoll::Unwinder, 1);
      m_.ExternalSpeedControl(ExternalRoll::Winder, 1);
      // The correction applies to the first feed only; y_offset is added as given. The feed is
      // waited for, so the media stands still when the first stroke starts.
      if (!FeedMedia(s, CorrectedFeed(p.first_feed) + p.y_offset, true)) break;
    }
    if (!WaitSwathePrinted()) break;
    // Taken once, before this pass is counted, so that the return target, feed and spitting
    // decisions of one pass agree.
    const bool last = job.printed_swathes.load() == TotalSwathes() - 1;
    const std::int32_t return_target =
        (Aborting() || (last && p.park_at_end == 1)) ? capping : p.start_position;
    const std::int32_t print_speed = p.plan_results[kPlanPrintSpeed];
    const std::int32_t return_speed = p.plan_results[kPlanReturnSpeed];
    const std::int32_t feed = CorrectedFeed(Feed(s.pass_counter));
    bool stop = false;
    // One-way printing: the swathe is printed on the way to the end position, and the carriage
    // returns while the media feeds.
    if (p.direction == 0) {
      m_.SetLamps(-1, 1, -1);
      MoveX(p.end_position, print_speed);
      m_.Command32();
      m_.ReadInkUsage();
      if (!m_.WaitPending(kCmdXPosition, 30))
        throw ControlStop{"Error while moving X axis to end position"};
      m_.SetLamps(-1, 0, -1);
      m_.ReleasePrintedSwathe();
      s.carriage_position = p.end_position;
      if (!last) {
        // Started without waiting, so feed and return stroke overlap.
        if (!FeedMedia(s, feed, false) || !WaitRemote()) break;
      }
      const bool spitting = !last && IsSpittingDue(s);
      std::int32_t target = return_target;
      if (spitting) {
        // The heads get the spit request before the carriage leaves for the capping position;
        // ExecuteSpittingOnPrint follows once it has arrived.
        PrepareSpittingOnPrint(capping);
        target = capping;
      }
      MoveX(target, return_speed);
      // Doubled because the stroke out and the stroke back are counted together: 254 mm each way
      // adds 508.
      m_.AddCounters(2, 2 * to_mm(std::int64_t{target} - p.end_position), 0, 0);
      // A distance of 0 moves nothing; it waits for the feed started before the return stroke, so
      // the next pass cannot print on moving media.
      if (!last && !FeedMedia(s, 0, true)) break;
      if (!m_.WaitPending(kCmdXPosition, 30))
        throw ControlStop{"Error while moving X axis to start position"};
      // A cleaning that ran takes the place of the spit.
      if (!last && !ExecuteAutocleaning(s) && spitting) ExecuteSpittingOnPrint(s);
      s.carriage_position = target;
      // Only noted here: the swathe is already printed, so it is still counted below before the
      // loop ends.
      if (Aborting()) stop = true;
    } else {
      const bool double_lamps = m_.Settings().uv_lamp_mode == 1;
      // Two-way printing: even passes run to the end position, odd ones back, and both print.
      // Spitting and cleaning are considered on the odd passes, where the stroke ends on the
      // return side.
      if (s.pass_counter % 2 == 0) {
        m_.SetLamps(-1, 1, double_lamps ? 1 : -1);
        MoveX(p.end_position, print_speed);
        m_.Command32();
        m_.ReadInkUsage();
        if (!m_.WaitPending(kCmdXPosition, 30))
          throw ControlStop{"Error while moving X axis to end position"};
        s.carriage_position = p.end_position;
      } else {
        m_.SetLamps(-1, double_lamps ? 1 : -1, 1);
        const bool spitting = !last && IsSpittingDue(s);
        std::int32_t target = return_target;
        if (spitting) {
          PrepareSpittingOnPrint(capping);
          target = capping;
        }
        MoveX(target, return_speed);
        m_.Command32();
        m_.ReadInkUsage();
        if (!m_.WaitPending(kCmdXPosition, 30))
          throw ControlStop{"Error while moving X axis to start position"};
        s.carriage_position = target;
        if (!last && !ExecuteAutocleaning(s) && spitting) ExecuteSpittingOnPrint(s);
        // Lowers the speed class by one after every second pass: class 3 gives 2 after pass 1, 1
        // after pass 3, 0 after pass 5, and stays at 0.
        if (p.job_flags & 0x8000) RecomputePrintSpeed(p.speed_class - (s.pass_counter + 1) / 2);
      }
      m_.ReleasePrintedSwathe();
      m_.AddCounters(1, to_mm(std::int64_t{return_target} - p.end_position), 0, 0);
      if (!WaitRemote()) break;
      // Both strokes print, so the feed starts after the carriage has stopped and is waited for
      // before the next stroke.
      if (!last && !FeedMedia(s, feed, true)) break;
    }
    CountMetres(s);
    ++s.pass_counter;
    CountPrintedSwathe();
    progress_.Set();
    UpdateInkRate(s, false);
    if (last) {
      job.ink_rate_ml_h.store(0);
      job.ink_rate_copy.store(0);
    }
    if (stop) break;
  } while (job.printed_swathes.load() < TotalSwathes());
  m_.ExternalSpeedControl(ExternalRoll::Unwinder, 2);
  m_.ExternalSpeedControl(ExternalRoll::Winder, 2);
}

// Runs the same counting and waits without the printing strokes and media feeds, so progress,
// length and ink rate still advance. An abort during a wait returns before the swathe is counted.
void PrintJobControl::SimulationLoop(PassLoopState& s) {
  Logf("PrintJobControl::SIMULATION");
  JobRecord& job = Job();
  const int passes = std::max(1, job.p.passes);
  s.pass_set_start_ms = platform::MonotonicMs();
  do {
    ++s.passes_since_spitting;
    ++s.passes_since_autoclean;
    if (!WaitSwatheReady() || !WaitRemote()) return;
    m_.ReleasePrintedSwathe();
    s.carriage_position = job.p.end_position;
    CountMetres(s);
    ++s.pass_counter;
    CountPrintedSwathe();
    progress_.Set();
    UpdateInkRate(s, true);
    if (!ExecuteAutocleaning(s) && IsSpittingDue(s)) ExecuteSpittingOnPrint(s);
    m_.Sleep(100);
    if (s.pass_counter % passes == 0) s.pass_set_start_ms = platform::MonotonicMs();
  } while (job.printed_swathes.load() < TotalSwathes());
}

// Waits up to 30 s. The condition is tested before the abort, so one already met gives true; an
// abort throws the empty ControlStop, a timeout gives false for the caller to report.
bool PrintJobControl::WaitBounded(const std::function<bool()>& done, int step_ms) {
  const std::int64_t until = platform::MonotonicMs() + 30000;
  while (!done()) {
    if (Aborting()) throw ControlStop{};
    if (platform::MonotonicMs() >= until) return false;
    platform::SleepMs(step_ms);
  }
  return true;
}

// Returns false only when the job aborts while waiting for remote mode; failed moves throw. With
// distance 0 it feeds nothing and at most waits for the feed under way.
bool PrintJobControl::FeedMedia(PassLoopState& s, std::int32_t distance, bool wait) {
  const int model = m_.ModelId();
  JobRecord& job = Job();
  const bool washer = m_.Parm("Status.Washer") != 0;
  // The media must not start while the blade moves; the cleaning at the end of this method keeps
  // the opposite order.
  if (model == 12 && m_.HasBlade() && m_.BladeMoving() &&
      !WaitBounded([&] { return !m_.BladeMoving(); }, 10))
    throw ControlStop{"Error while feeding media"};
  if (distance == 0) {
    if (wait && !m_.WaitPending(kCmdYPosition, 30))
      throw ControlStop{"Error while feeding media (wait)"};
    return true;
  }
  std::int32_t anticipation = job.p.plan_results[kPlanYAnticipation];
  // With this flag even passes get no normal feed, and that includes the first feed at pass 0.
  const bool skip = (job.p.job_flags & 0x10) != 0 && s.pass_counter % 2 == 0;
  if (model == 12 || model == 13) {
    const int limiter = static_cast<int>(m_.Parm("Motion.Belt.AccelerationLimiter"));
    // The limiter is a percentage: 400 at 50 gives 200. A restart with the washer present uses a
    // quarter of the unlimited acceleration instead.
    int acceleration = m_.MediaAcceleration() * limiter / 100;
    const int deceleration = m_.MediaDeceleration() * limiter / 100;
    if (m_.MediaRestart() && washer) {
      job.control_flags[0].store(0);
      anticipation = 0;
      acceleration = m_.MediaAcceleration() / 4;
    }
    m_.SetMediaRamps(acceleration, deceleration);
  } else if (model <= 6 && m_.MediaRestart()) {
    job.control_flags[0].store(0);
    if (washer) {
      if (!WaitRemote()) return false;
      m_.SetMediaRestart(false);
      // After a restart, at most 15 mm is fed slowly and the rest at normal speed. At 720 counts
      // per inch that is 425 counts: of 1000, 575 remain for the feed below.
      const std::int32_t slow = std::min<std::int32_t>(
          distance,
          static_cast<std::int32_t>(15 * m_.Parm("Motion.Belt.EncoderResolution") / 25.4));
      const bool mode2 = m_.PressureRollMode() == 2;
      if (mode2) m_.SetPressureRollSlow(true);
      const int speed = static_cast<int>(m_.Parm("Motion.Belt.SlowSpeed") *
                                         m_.Parm("Motion.Belt.MaxSpeedRange") / 100);
      const int ok = m_.ExecuteCommand(kCmdYPosition | kCmdWait, {slow, 1, speed, 0});
      // Put back before the result is checked, so a failed slow feed does not leave the roll slow.
      if (mode2) m_.SetPressureRollSlow(false);
      if (!ok) throw ControlStop{"Error while feeding media (slow)"};
      distance -= slow;
    }
  }
  if (!skip) {
    if (!WaitRemote()) return false;
    if (model == 12 || model == 13) {
      if (washer && !m_.Input(ControlInput::WasherUp)) RaiseWasher();
    }
    LowerPressureRoll();
    int speed = s.media_feed_speed;
    if ((model == 12 || model == 13) && s.pass_counter == 0 && m_.Input(ControlInput::Button121) &&
        (m_.Input(ControlInput::Button41) || m_.Input(ControlInput::Button42)))
      speed /= 4;
    // Also restores the average speed that SuspendForCleaning set to 0.
    if (model == 12 || model == 13) m_.SetAverageSpeed(AverageSpeed());
    if ((model == 12 || model == 13) && m_.Input(ControlInput::MediaPresent)) {
      if (m_.ExternalSpeedFigure(ExternalRoll::Unwinder) != 0)
        m_.ExternalSpeedControl(ExternalRoll::Unwinder, 5);
      if (m_.ExternalSpeedFigure(ExternalRoll::Winder) != 0)
        m_.ExternalSpeedControl(ExternalRoll::Winder, 5);
    }
    const bool newer = model == 12 || model == 13;
    const std::int32_t ant = newer && s.pass_counter == 0 ? 0 : anticipation;
    m_.ExecuteCommand(
        kCmdYPosition,
        {distance, 1, static_cast<std::int32_t>(speed * m_.Parm("Motion.Belt.MaxSpeedRange") / 100),
         ant});
    if (wait && !m_.WaitPending(kCmdYPosition, 30)) throw ControlStop{"Error while feeding media"};
    if (model == 12) {
      const std::int32_t feed0 = Feed(0);
      const double every = m_.Parm("Settings.Washer.BladeCleaningFrequency");
      // Turns metres between blade cleanings into passes: 2 m at 720 counts per inch are 56692
      // counts, and with a first cycle feed of 1000 that is every 56 passes. A feed of 0 gives 0,
      // which leaves only requested cleanings.
      s.blade_interval = feed0 == 0
                             ? 0
                             : static_cast<std::int32_t>(
                                   every * 1000 * m_.Parm("Motion.Belt.EncoderResolution") / 25.4) /
                                   feed0;
      if ((s.blade_interval != 0 && s.passes_since_blade >= s.blade_interval) ||
          m_.BladeCleaningRequested()) {
        s.passes_since_blade = 0;
        m_.ClearBladeCleaningRequest();
        // The feed may have been started without waiting, so the media has to stop before the
        // blade moves.
        if (!WaitBounded([&] { return !m_.MediaMoving(); }, 10))
          throw ControlStop{"Error while feeding media"};
        if (m_.HasBlade()) m_.MoveBlade(0);
      }
    }
  }
  return true;
}

bool PrintJobControl::IsSpittingDue(const PassLoopState& s) {
  const JobRecord& job = Job();
  const int clean = job.auto_clean_interval.load();
  // The same test as in ExecuteAutocleaning: when a cleaning is due it takes precedence, and no
  // spit is prepared.
  if (clean != 0 && s.pass_counter > 1 && s.passes_since_autoclean > clean) return false;
  if (m_.Parm("InkSupply.Spitting.OnPrintEnable") == 0) return false;
  const int spit = job.spit_interval.load();
  // Due on reaching the interval, whereas a cleaning needs the interval exceeded: with 10 for
  // both, the spit comes at 10 and the cleaning at 11.
  return spit != 0 && s.pass_counter > 1 && s.passes_since_spitting >= spit;
}

void PrintJobControl::PrepareSpittingOnPrint(std::int32_t position) {
  if (m_.Spit(6, position))
    Logf("PrintJobControl::PrepareSpittingOnPrint pos=%d", position);
  else
    Logf("PrintJobControl::PrepareSpittingOnPrint Error");
}

void PrintJobControl::ExecuteSpittingOnPrint(PassLoopState& s) {
  Logf("PrintJobControl::ExecuteSpittingOnPrint");
  m_.Sleep(500);
  m_.SetSpittingInProgress(true);
  bool ready = false;
  // Up to nine polls 200 ms apart; with the first half second the heads get about 2.3 s before the
  // spit is called off.
  for (int k = 0; k < 9 && !ready; ++k) {
    ready = m_.HeadSpitReady();
    if (!ready) m_.Sleep(200);
  }
  if (!ready) {
    if (m_.Spit(4, 0))
      Logf("PrintJobControl::AbortSpittingOnPrint");
    else
      Logf("PrintJobControl::AbortSpittingOnPrint error");
    m_.Sleep(1000);
  }
  m_.SetSpittingInProgress(false);
  // Reset after a failed spit too, so the next try comes a full interval later and not on the next
  // pass.
  s.passes_since_spitting = 0;
}

// Returns true only when a cleaning ran, which tells the caller to leave out the spit. The order
// matters: cap the carriage, suspend, clean, move back, and only then resume.
bool PrintJobControl::ExecuteAutocleaning(PassLoopState& s) {
  const int interval = Job().auto_clean_interval.load();
  if (interval == 0 || s.pass_counter <= 1 || s.passes_since_autoclean <= interval) return false;
  Logf("PrintJobControl::ExecuteAutocleaning");
  m_.Sleep(500);
  const double jog = m_.Parm("Motion.Carriage.JogSpeed");
  const double range = m_.Parm("Motion.Carriage.MaxSpeedRange");
  // Back to where the pass starts: the next printing pass starts from wherever the carriage stands.
  const std::int32_t back = Job().p.start_position;
  m_.ExecuteCommand(kCmdXPosition | kCmdWait,
                    {static_cast<std::int32_t>(m_.Parm("Motion.Carriage.CappingPosition")), 0,
                     static_cast<std::int32_t>(jog * range / 100)});
  m_.SetAsyncBusy(true);
  SuspendForCleaning(true);
  m_.SelectAutoCleanInks();
  m_.HeadsCleaning(std::max(0, m_.Settings().auto_clean - 1));
  m_.ExecuteCommand(kCmdXPosition | kCmdWait,
                    {back, 0, static_cast<std::int32_t>(static_cast<int>(jog) / 2 * range / 100)});
  SuspendForCleaning(false);
  m_.SetAsyncBusy(false);
  s.passes_since_autoclean = 0;
  return true;
}

void PrintJobControl::SuspendForCleaning(bool suspend) {
  JobRecord& job = Job();
  if (suspend) {
    m_.SetAverageSpeed(0);
    m_.SetRemoteEvent(false);
    if (JobState.load() == kJobPrinting) m_.WaitPending(kCmdXPosition, 30);
    job.control_flags[0].store(1);
    // Makes the next FeedMedia take its gentle restart path where the model and washer call for
    // it.
    m_.SetMediaRestart(true);
    m_.SetOutput(3, 0);
    m_.SetInkDustExhauster(false);
  } else {
    job.control_flags[1].store(0);
    m_.SetRemoteEvent(true);
    m_.SetOutput(3, 1);
    m_.SetInkDustExhauster(m_.Parm("Settings.Enable.InkDustExauster") != 0);
  }
}

// Called once per pass, before the media moves. The threshold advances from its old value and not
// from the printed length, so the spacing does not drift: reached at 10.2 m with a threshold of 10
// and an interval of 5, the next is 15.
void PrintJobControl::CheckWasherRun(PassLoopState& s) {
  const ControlSettings settings = m_.Settings();
  if (settings.washer_run_seconds == 0 || settings.washer_run_interval_m == 0) return;
  if (Job().printed_length_m.load() >= s.next_washer_threshold &&
      m_.Input(ControlInput::WasherUp) && Job().p.job_flags == 0) {
    m_.RequestWasherRun(settings.washer_run_seconds * 1000);
    s.next_washer_threshold += settings.washer_run_interval_m;
  }
}

}  // namespace print
