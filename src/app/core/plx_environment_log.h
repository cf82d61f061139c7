#pragma once
// The environment log ("envlog.dat"): one 8-byte sample of room temperature and humidity per
// quarter hour, appended for the life of the machine, and turned into one record per calendar
// day (UTC) with 96 quarter-hour slots for the environment page and the web resources.

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

struct EnvironmentDay {
  std::int32_t day = 0;                   // days since 1970-01-01 (time / 86400)
  std::array<std::uint8_t, 192> slots{};  // 96 slots of (temperature, humidity); empty = (0, 0)
};

class PlxEnvironmentLog {
 public:
  static constexpr std::size_t kSampleSize = 8;
  explicit PlxEnvironmentLog(bool simulation = false) : simulation_(simulation) {}
  void set_simulation(bool on) { simulation_ = on; }

  // Appends one sample (the low bytes of the values) and commits the file; nothing in the
  // simulator (`CtrlSimulation`). The machine control's thread, once per quarter hour.
  bool AppendSample(std::int64_t time, int temperature, int humidity);
  // The days from the first sample's day to the last's; empty when the file is missing or
  // shorter than one sample. A sample whose day lies before the current one (the clock went
  // back) goes into the current day.
  std::vector<EnvironmentDay> LoadHistory() const;

 private:
  std::atomic<bool> simulation_;
};

// The history of samples already in memory (the file's bytes).
std::vector<EnvironmentDay> BuildEnvironmentHistory(const std::uint8_t* data, std::size_t size);
