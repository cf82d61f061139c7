#pragma once
// The machine information ("info.dat", 36 bytes) and the life counters ("counters2.dat", 2128
// bytes, converted once from the older 64-byte "counters.dat"). The counters are advanced by the
// automation loop, the printer-control thread and the user-interface thread and saved by the boot
// thread and the job end, so each field is atomic; fields the program does not interpret are
// written back as read.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

struct MachineInfo {
  static constexpr std::size_t kSize = 36;
  std::array<std::uint8_t, 16> manufacturing_id{};  // text
  std::int32_t installation_date = 0;               // seconds since 1970, 0 = not set
  std::array<std::uint8_t, 16> serial{};            // serial/order number, text

  std::array<std::uint8_t, kSize> Encode() const;
  // Up to kSize bytes; a short input leaves the rest zero.
  static MachineInfo Decode(std::span<const std::uint8_t> in);
};

struct MachineCounters {
  static constexpr std::size_t kSize = 2128;
  std::atomic<std::int32_t> power_cycles{0};
  std::atomic<std::int32_t> power_on_s{0};
  std::atomic<std::int32_t> carriage_scans{0};
  std::atomic<double> carriage_travel_mm{0};
  std::atomic<std::int32_t> capping_motions{0};
  std::atomic<double> printed_linear_m{0};
  std::atomic<double> printed_square_m{0};
  std::atomic<float> meter_counter_m{0};
  std::atomic<std::int32_t> pump_seconds{0};
  std::atomic<std::int32_t> pump_starts{0};
  std::atomic<std::int32_t> vacuum_tank_cycles{0};
  std::atomic<std::int32_t> pressure_tank_cycles{0};

  std::array<std::uint8_t, kSize> Encode() const;
  // Up to kSize bytes; a short input leaves the rest zero.
  void Decode(std::span<const std::uint8_t> in);

 private:
  // Reserved bytes (12, 28, 48..2095, 2116..2127), kept as read.
  mutable std::mutex reserved_lock_;
  std::array<std::uint8_t, kSize> reserved_{};
};

// Brings a serial/order number text to "year-part/order" or "year/order". 1 when the text
// changed, 0 when it was already in that form, 2 when it is left alone (no year, no order).
int NormaliseOrderNumber(std::string& text);

class PlxMachineData {
 public:
  // The run starts at construction, so a save before the first load adds only this run's time.
  PlxMachineData();
  // Loads both files; every call counts one more power cycle. Boot thread, after a restore, and
  // the ink-set page after SaveCounters.
  void LoadInfoAndCounters();
  // Adds the power-on time since the run start, then writes and commits "counters2.dat".
  bool SaveCounters();
  // Writes and commits "info.dat".
  bool SaveInfo();

  MachineInfo Info() const;
  void SetInfo(const MachineInfo& info);
  MachineCounters& counters() { return counters_; }
  // Last modification of "counters2.dat" when it was loaded; 0 when it did not exist.
  std::int64_t power_off_time() const { return power_off_time_.load(); }

 private:
  mutable std::mutex info_lock_;
  MachineInfo info_;
  MachineCounters counters_;
  std::atomic<std::int64_t> run_start_{0};
  std::atomic<std::int64_t> power_off_time_{0};
  std::mutex save_lock_;
};
