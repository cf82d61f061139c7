#pragma once
// The one record of the print job in progress. The job engine owns it; the printer-control thread,
// the head-controller client, the web resources, StatusPort, the panel and the machine control read
// it without a lock. Each field has one writer at a time; the fields that several threads change or
// that readers poll while the job runs are atomics. The job state itself is the process-wide
// `JobState` (print_path.h), cleared with the record.
//
// The record is cleared as a whole when a DataPort client starts to be served, when an internal job
// starts, at the end of every job and when the DataPort thread fails.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace print {

inline constexpr int kColorRows = 8;
inline constexpr int kBanks = 8;
inline constexpr int kCycleEntries = 32;

// Per colour row and bank: where its head data goes and how it is delayed.
struct HeadSetup {
  std::int32_t controller = 0;
  std::int32_t channel = 0;
  std::int32_t delay_forward = 0;
  std::int32_t delay_reverse = 0;
  std::int32_t first_nozzle = 0;
  std::int32_t nozzles = 0;
};

// Everything set once per job, before other threads read it: by DataPort commands and the job
// start. Plain data so that clearing it is one assignment.
struct JobParameters {
  char job_name[128] = {};
  char uuid[40] = {};
  std::int32_t x_offset = 0;
  std::int32_t y_offset = 0;
  std::int32_t width = 0;   // pixels; the job start replaces it by the usable
                            // width rounded up to 32
  std::int32_t height = 0;  // raster lines
  std::int32_t x_resolution = 0;
  std::int32_t y_resolution = 0;
  std::int32_t passes = 0;
  std::int32_t direction = 0;  // 0 unidirectional, 1 bidirectional, 2 smart bidirectional
  std::int32_t spare = 0;
  std::int32_t high_quality = 0;
  std::uint8_t channel_bytes[8] = {};
  char order_number[16] = {};
  char mode_text[64] = {};
  std::uint32_t print_mode_code = 0;
  std::int32_t speed_class = 0;
  // 0 for DataPort jobs; internal jobs have bit 0 set. The web's abort reads it from its own
  // thread: written and cleared through std::atomic_ref.
  std::int32_t job_flags = 0;
  std::int32_t test_print_word = 0;
  std::int32_t park_at_end = 0;
  std::int32_t machine_words[2] = {};
  std::int32_t passes_per_interlace = 0;
  std::int32_t interlace = 0;
  std::int32_t line_size = 0;  // bytes of one ring line of one channel
  std::int32_t swathes_to_buffer = 0;
  std::int32_t slot_semaphore_count = 0;
  std::int32_t printed_semaphore_count = 0;
  std::int32_t total_swathes = 0;
  std::int32_t head_swathes_to_buffer = 0;
  std::int32_t start_position = 0;
  std::int32_t end_position = 0;
  std::int32_t usable_width = 0;
  double counts_per_line = 0;
  std::int32_t swathe_feed = 0;
  std::int32_t first_feed = 0;
  std::int32_t pass_feeds[kCycleEntries] = {};
  std::int32_t step_table[kCycleEntries] = {};
  std::int32_t cycle_length = 0;
  std::int32_t data_height = 0;
  std::int32_t bits_per_pixel = 0;
  std::int32_t head_bits_per_pixel = 0;
  std::int32_t drops_per_dot = 0;
  std::int32_t grey_level_codes[4] = {};
  std::int32_t head_setup_words[2] = {};
  std::int32_t data_width = 0;
  std::int32_t data_x_resolution = 0;
  HeadSetup head_setup[kColorRows][kBanks] = {};
  std::int32_t plan_results[6] = {};
  std::int16_t conversion_flags[32] = {};
  std::int16_t shaded_pass_size = 0;
  const std::uint8_t* edge_mask_b = nullptr;
  const std::uint8_t* edge_mask_a = nullptr;
  std::int32_t noise_mode = 0;  // 0, 2, 3 or 4 noise phases
  std::int32_t noise_row_size = 0;
  std::uint8_t* noise_buffer = nullptr;
  std::uint8_t noise_patterns[4][256] = {};
  std::int32_t source_channel[kColorRows] = {};
  std::int32_t table_number[kColorRows] = {};
  std::uint8_t even_odd_split = 0;
  std::uint8_t reversed_rows = 0;
  std::int32_t stagger = 0;
  std::int32_t row_size = 0;
  std::int32_t swathe_size = 0;
};

struct JobRecord {
  JobParameters p;
  // Written by the job's threads while others read them.
  std::atomic<std::uint8_t> control_flags[4]{};  // interrupted, media-end pause, ..., media present
  std::atomic<std::int32_t> printed_swathes{0};
  std::atomic<std::int32_t> swathes_in_flight{0};
  std::atomic<std::int32_t> processed_passes{0};
  std::atomic<std::int32_t> head_swathes_delivered{0};
  std::atomic<float> printed_length_m{0};
  std::atomic<float> ink_rate_ml_h{0};
  std::atomic<std::int32_t> ink_rate_copy{0};
  std::atomic<std::int32_t> auto_clean_interval{0};
  std::atomic<std::int32_t> spit_interval{0};
  // The RIP's raster lines: those the job's height announces ("S", re-sized by "Y"; 0 until
  // known) and those committed so far. DataPort writes both; the pages read them.
  std::atomic<std::uint32_t> expected_lines{0};
  std::atomic<std::uint32_t> received_lines{0};
  // Only for noise mode 3; large, so kept out of the plain part.
  std::int16_t three_phase_noise[65536] = {};
};

// The process-wide record.
JobRecord& Job();

// Clears the record to all zeroes, the job state included (0, idle).
void ClearJobRecord();

// The job's texts (name, print-mode text, order number) are written by DataPort, the job start and
// the operator's order-number prompt while the panel and the job thread read them: every access,
// and the record's clearing, holds this lock.
std::mutex& JobTextsMutex();

// A copy of one of the job's texts, taken under the lock.
template <std::size_t N>
std::string CopyJobText(const char (&field)[N]) {
  std::lock_guard lock(JobTextsMutex());
  return std::string(field, strnlen(field, N));
}

// Writes one of the job's texts under the lock, cut to the field.
template <std::size_t N>
void SetJobText(char (&field)[N], const char* text) {
  std::lock_guard lock(JobTextsMutex());
  std::snprintf(field, N, "%s", text);
}

}  // namespace print
