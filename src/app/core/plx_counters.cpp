/*
 * Converts the machine information and the life counters between memory and fixed little-endian
 * records, and keeps them in step with their files. LoadInfoAndCounters fills memory, puts the
 * serial number in order, sets a missing installation date and falls back to the older counters
 * file; SaveInfo and SaveCounters encode a snapshot and hand it to plx_data::SaveWhole. Power-on
 * time runs from run_start_, which loading and saving both move, so a reload without a save before
 * it drops the time since the last save. info_lock_ guards the information, save_lock_ orders the
 * counter saves, and the counters themselves are separate atomics.
 */
#include "app/core/plx_counters.h"

#include <bit>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "app/core/plx_data_file.h"
#include "frameworklib/bounded_file.h"
#include "frameworklib/log.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/file_time.h"
#include "platform/files.h"

namespace {

constexpr const char* kInfoFile = "info.dat";
constexpr const char* kCountersFile = "counters2.dat";
constexpr const char* kOldCountersFile = "counters.dat";
constexpr std::size_t kOldCountersSize = 64;

std::int64_t Now() { return platform::Clock().Now().seconds; }

// The value is assembled from little-endian bytes whatever the host's byte order; the
// floating-point helpers then reinterpret the same bits without converting them.
std::int32_t I32(const std::uint8_t* p) { return static_cast<std::int32_t>(platform::LoadLe32(p)); }
double F64(const std::uint8_t* p) { return std::bit_cast<double>(platform::LoadLe64(p)); }
float F32(const std::uint8_t* p) { return std::bit_cast<float>(platform::LoadLe32(p)); }
void PutI32(std::uint8_t* p, std::int32_t v) {
  platform::StoreLe32(p, static_cast<std::uint32_t>(v));
}
void PutF64(std::uint8_t* p, double v) { platform::StoreLe64(p, std::bit_cast<std::uint64_t>(v)); }
void PutF32(std::uint8_t* p, float v) { platform::StoreLe32(p, std::bit_cast<std::uint32_t>(v)); }

// The next run of digits at or after `pos`; false when there is none. A run too long for an
// int saturates, which no range below accepts.
bool NextNumber(const std::string& text, std::size_t& pos, long long& value) {
  while (pos < text.size() && !std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
  if (pos >= text.size()) return false;
  value = 0;
  int digits = 0;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
    // Once the value reaches 1,000,000,000 further digits are dropped, but pos still moves past
    // them, so an overlong run counts as one number and is not split into two.
    if (digits < 63 && value < 1'000'000'000) value = value * 10 + (text[pos] - '0');
    ++digits;
    ++pos;
  }
  return true;
}

}  // namespace

std::array<std::uint8_t, MachineInfo::kSize> MachineInfo::Encode() const {
  std::array<std::uint8_t, kSize> b{};
  std::memcpy(&b[0], manufacturing_id.data(), 16);
  PutI32(&b[16], installation_date);
  std::memcpy(&b[20], serial.data(), 16);
  return b;
}

MachineInfo MachineInfo::Decode(std::span<const std::uint8_t> in) {
  std::array<std::uint8_t, kSize> b{};
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!in.empty()) std::memcpy(b.data(), in.data(), in.size() < kSize ? in.size() : kSize);
  MachineInfo info;
  std::memcpy(info.manufacturing_id.data(), &b[0], 16);
  info.installation_date = I32(&b[16]);
  std::memcpy(info.serial.data(), &b[20], 16);
  return info;
}

std::array<std::uint8_t, MachineCounters::kSize> MachineCounters::Encode() const {
  std::array<std::uint8_t, kSize> b{};
  {
    std::lock_guard lock(reserved_lock_);
    // The uninterpreted bytes form the base and the known fields are laid over them, so a load
    // followed by a save keeps what the program does not understand.
    b = reserved_;
  }
  // Each atomic is read on its own: a counter advanced during the encoding may be new while its
  // neighbour is still old.
  PutI32(&b[0], power_cycles);
  PutI32(&b[4], power_on_s);
  PutI32(&b[8], carriage_scans);
  PutF64(&b[16], carriage_travel_mm);
  PutI32(&b[24], capping_motions);
  PutF64(&b[32], printed_linear_m);
  PutF64(&b[40], printed_square_m);
  PutF32(&b[2096], meter_counter_m);
  PutI32(&b[2100], pump_seconds);
  PutI32(&b[2104], pump_starts);
  PutI32(&b[2108], vacuum_tank_cycles);
  PutI32(&b[2112], pressure_tank_cycles);
  return b;
}

void MachineCounters::Decode(std::span<const std::uint8_t> in) {
  std::array<std::uint8_t, kSize> b{};
  if (!in.empty()) std::memcpy(b.data(), in.data(), in.size() < kSize ? in.size() : kSize);
  power_cycles = I32(&b[0]);
  power_on_s = I32(&b[4]);
  carriage_scans = I32(&b[8]);
  carriage_travel_mm = F64(&b[16]);
  capping_motions = I32(&b[24]);
  printed_linear_m = F64(&b[32]);
  printed_square_m = F64(&b[40]);
  meter_counter_m = F32(&b[2096]);
  pump_seconds = I32(&b[2100]);
  pump_starts = I32(&b[2104]);
  vacuum_tank_cycles = I32(&b[2108]);
  pressure_tank_cycles = I32(&b[2112]);
  // Keep only the bytes no field covers.
  std::memset(&b[0], 0, 12);
  // Twelve bytes cover the double at 16 and the integer at 24; the gap at 28 stays, since the
  // double at 32 starts on a multiple of eight.
  std::memset(&b[16], 0, 12);
  std::memset(&b[32], 0, 16);
  std::memset(&b[2096], 0, 20);
  std::lock_guard lock(reserved_lock_);
  reserved_ = b;
}

int NormaliseOrderNumber(std::string& text) {
  std::size_t pos = 0;
  long long year = 0;
  // The year must be the first number in the text. On this return, as on the later one for a
  // missing order, the text has not been touched.
  if (!NextNumber(text, pos, year) || year < 1000 || year > 9999) return 2;
  long long part = 0;
  long long order = 0;
  // The two numbers are told apart by range, not position: 1 to 4 is the part, 8 to 29 the order.
  // Both "2015-3/12" and "2015 12 3" become "2015-03/12", and "2015/9" becomes "2015/09". If both
  // fall in one range the later one wins.
  for (int i = 0; i < 2; ++i) {
    long long n = 0;
    if (!NextNumber(text, pos, n)) break;
    if (n > 0 && n < 5) part = n;
    if (n > 7 && n < 30) order = n;
  }
  if (order == 0) return 2;
  char buffer[64];  // room for any three numbers, so no bound on them is needed here
  if (part != 0) {
    std::snprintf(buffer, sizeof buffer, "%lld-%02lld/%02lld", year, part, order);
  } else {
    std::snprintf(buffer, sizeof buffer, "%lld/%02lld", year, order);
  }
  if (text == buffer) return 0;
  text = buffer;
  return 1;
}

PlxMachineData::PlxMachineData() : run_start_(Now()) {}

void PlxMachineData::LoadInfoAndCounters() {
  // Set before a conversion saves, so that it adds no power-on time of its own.
  run_start_ = Now();
  // Taken before anything here can write the counters file, because the conversion below creates
  // it and would make its time the present.
  const auto counters_mtime = platform::FileModifiedTime(kCountersFile);

  if (auto bytes = ReadBoundedFile(kInfoFile, file_limits::kDataFile)) {
    MachineInfo info =
        MachineInfo::Decode({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
    std::string serial = plx_data::GetText(info.serial.data(), info.serial.size());
    // The tidied serial goes to memory only; the file receives it with the next SaveInfo.
    if (NormaliseOrderNumber(serial) == 1)
      plx_data::PutText(info.serial.data(), info.serial.size(), serial);
    SetInfo(info);
  } else {
    SetInfo(MachineInfo{});
  }
  bool save_info = false;
  {
    std::lock_guard lock(info_lock_);
    if (info_.installation_date == 0) {
      info_.installation_date = static_cast<std::int32_t>(Now());
      save_info = true;
    }
  }
  // Called after the block has released info_lock_, because SaveInfo takes that mutex again
  // through Info() and it is not recursive.
  if (save_info) SaveInfo();

  // Clears the counters and the reserved bytes first, so that a repeated load with neither file
  // present starts from zero and not from the earlier values.
  counters_.Decode({});
  if (auto bytes = ReadBoundedFile(kCountersFile, file_limits::kDataFile)) {
    counters_.Decode({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
  } else if (auto old = ReadBoundedFile(kOldCountersFile, file_limits::kDataFile)) {
    std::array<std::uint8_t, kOldCountersSize> b{};
    if (!old->empty())
      std::memcpy(b.data(), old->data(), old->size() < b.size() ? old->size() : b.size());
    counters_.power_cycles = I32(&b[0]);
    counters_.power_on_s = I32(&b[4]);
    counters_.carriage_scans = I32(&b[40]);
    // The travel is derived from the scan count at 1200 mm a scan: 10 scans give 12000 mm.
    counters_.carriage_travel_mm = static_cast<double>(I32(&b[40])) * 1200.0;
    counters_.capping_motions = I32(&b[48]);
    counters_.printed_linear_m = static_cast<double>(F32(&b[56]));
    counters_.printed_square_m = static_cast<double>(F32(&b[60]));
    SaveCounters();
  }
  if (counters_.power_on_s < 0) counters_.power_on_s = 0;
  // The new cycle is counted in memory and reaches the file with the next SaveCounters.
  counters_.power_cycles.fetch_add(1);
  run_start_ = Now();
  power_off_time_ = counters_mtime.value_or(0);
}

bool PlxMachineData::SaveCounters() {
  // Held across both encoding and writing, so that of two simultaneous saves the older snapshot
  // cannot land on top of the newer one.
  std::lock_guard lock(save_lock_);
  const std::int64_t now = Now();
  // The exchange reads the old start and sets the new one in a single step, so each second is
  // added once: with a start of 1000, a save at 1060 adds 60 and one at 1090 adds 30. This also
  // holds after a failed write, as the time is already in the counter.
  counters_.power_on_s.fetch_add(static_cast<std::int32_t>(now - run_start_.exchange(now)));
  const auto bytes = counters_.Encode();
  return plx_data::SaveWhole(
      kCountersFile, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool PlxMachineData::SaveInfo() {
  LogPrint(GetLog(), plx_data::MainAppCategory(), "saving info...");
  const auto bytes = Info().Encode();
  return plx_data::SaveWhole(
      kInfoFile, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

MachineInfo PlxMachineData::Info() const {
  std::lock_guard lock(info_lock_);
  return info_;
}

void PlxMachineData::SetInfo(const MachineInfo& info) {
  std::lock_guard lock(info_lock_);
  info_ = info;
}
