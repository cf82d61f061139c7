#include "print/job_record.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "print/print_path.h"

namespace print {

JobRecord& Job() {
  static JobRecord* record = new JobRecord;  // read by threads that may outlive static teardown
  return *record;
}

std::mutex& JobTextsMutex() {
  static std::mutex* mutex = new std::mutex;  // outlives the threads that may still print
  return *mutex;
}

void ClearJobRecord() {
  JobRecord& r = Job();
  {
    // The swathe total is read atomically by the panel and the web while the RIP's last line
    // count may change it, the job's flags by the web's abort, and the swathes still to buffer by
    // the head controllers' acknowledgements: those three are cleared atomically, every other
    // byte plainly.
    static_assert(std::is_trivially_copyable_v<JobParameters> &&
                  std::is_standard_layout_v<JobParameters>);
    static const JobParameters kEmpty{};
    constexpr std::size_t kAtomic[] = {offsetof(JobParameters, job_flags),
                                       offsetof(JobParameters, swathes_to_buffer),
                                       offsetof(JobParameters, total_swathes)};
    static_assert(kAtomic[0] < kAtomic[1] && kAtomic[1] < kAtomic[2]);
    auto* to = reinterpret_cast<unsigned char*>(&r.p);
    const auto* from = reinterpret_cast<const unsigned char*>(&kEmpty);
    std::lock_guard lock(JobTextsMutex());
    std::size_t plain = 0;
    for (const std::size_t at : kAtomic) {
      std::memcpy(to + plain, from + plain, at - plain);
      plain = at + sizeof(std::int32_t);
    }
    std::memcpy(to + plain, from + plain, sizeof(JobParameters) - plain);
    std::atomic_ref<std::int32_t>(r.p.job_flags).store(0);
    std::atomic_ref<std::int32_t>(r.p.swathes_to_buffer).store(0);
    std::atomic_ref<std::int32_t>(r.p.total_swathes).store(0);
  }
  for (auto& f : r.control_flags) f.store(0);
  r.printed_swathes.store(0);
  r.swathes_in_flight.store(0);
  r.processed_passes.store(0);
  r.head_swathes_delivered.store(0);
  r.printed_length_m.store(0);
  r.ink_rate_ml_h.store(0);
  r.ink_rate_copy.store(0);
  r.auto_clean_interval.store(0);
  r.spit_interval.store(0);
  r.expected_lines.store(0);
  r.received_lines.store(0);
  std::fill(std::begin(r.three_phase_noise), std::end(r.three_phase_noise), std::int16_t{0});
  // A reason asked for up to here belongs to no job that follows.
  PrintJob& job = CurrentJob();
  job.abort_code.store(0);
  job.abort_sub1.store(0);
  job.abort_sub2.store(0);
  JobState.store(kJobIdle);
}

}  // namespace print
