#pragma once
// The running job's pause figures that the operator events keep, and their checks.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

struct JobPauseFigures {
  std::atomic<std::uint16_t> pause_count{0};
  std::atomic<std::uint16_t> recorded_pauses{0};
  std::atomic<std::int32_t> pause_time{0};  // seconds
  std::atomic<std::int32_t> event_index{-1};  // the job's start record in "events.log"
};
JobPauseFigures& JobPauses();

// The pause notes hold at most 40 characters.
inline constexpr std::size_t kPauseNotesSize = 40;
// An order number of seven or more digits and nothing else.
bool ValidOrderNumber(const std::string& number);
