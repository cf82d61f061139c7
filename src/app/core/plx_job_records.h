#pragma once
// The printed-job records ("printjobs5.dat", 1024-byte records): appended at job start, the last
// one rewritten at job end and by heads cleaning, repaired at load, and converted once from the
// older forms "printjobs4.dat", "printjobs3.dat" and "printjobs2.dat". Every access to the list
// and to the file goes through one mutex.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/byte_order.h"

// Texts are read up to their NUL or the end of their field, whichever comes first; numbers are
// little-endian. Ink-row accessors take a row 0 to kInkRows - 1.
struct PrintedJobRecord {
  static constexpr std::size_t kSize = 1024;
  static constexpr int kInkRows = 8;
  static constexpr std::size_t kInkRowOffset = 224;
  static constexpr std::size_t kInkRowSize = 60;
  std::array<std::uint8_t, kSize> bytes{};

  std::string name() const;
  void set_name(const std::string& text);  // at most 127 characters
  std::string user() const;                // offsets 128 to 158
  // 0 one-way, 1 two-way, 2 smart two-way.
  std::int8_t direction() const { return static_cast<std::int8_t>(bytes[159]); }
  // 0 for an entry without print mode (an idle-time entry).
  std::uint32_t print_mode() const { return U32(160); }
  std::uint32_t width_mm() const { return U32(164); }
  std::int32_t requested_length_mm() const { return static_cast<std::int32_t>(U32(168)); }
  std::int32_t printed_length_mm() const { return static_cast<std::int32_t>(U32(172)); }
  std::int64_t start_time() const;
  void set_start_time(std::int64_t t);
  std::int64_t end_time() const;
  void set_end_time(std::int64_t t);
  std::string media() const;  // 30 bytes
  // Tenths of a millimetre.
  std::int16_t head_gap_offset() const { return static_cast<std::int16_t>(U16(222)); }

  std::string ink_name(int row) const;
  void set_ink_name(int row, const std::string& text);  // at most 31 characters
  std::string part_number(int row) const;                // 16 bytes
  std::uint8_t colour_index(int row) const { return bytes[kInkRowOffset + row * kInkRowSize + 48]; }
  // Soft, normal and strong cleanings (kind 0..2).
  std::uint8_t cleanings(int row, int kind) const {
    return bytes[kInkRowOffset + row * kInkRowSize + 49 + kind];
  }
  float ml_to_print(int row) const;
  void set_ml_to_print(int row, float ml);
  float ml_to_clean(int row) const;

  // 0 in progress, 1 completed, 2 terminated from the RIP, 3 terminated from the printer,
  // 4 error, 5 incomplete.
  std::uint8_t status() const { return bytes[704]; }
  void set_status(std::uint8_t s) { bytes[704] = s; }
  std::uint8_t rows_in_use() const { return bytes[705]; }
  std::uint8_t active_rows() const { return bytes[707]; }
  std::uint16_t fold_count() const { return U16(708); }
  std::uint16_t pause_count() const { return U16(710); }
  std::int32_t pause_time_s() const { return static_cast<std::int32_t>(U32(712)); }
  std::uint32_t error_code() const { return U32(716); }
  std::uint32_t error_sub_code() const { return U32(720); }
  std::uint32_t error_value() const { return U32(724); }
  // The event-log index of the event before the job's first event, and the job's event count.
  std::uint32_t event_before() const { return U32(728); }
  std::uint16_t event_count() const { return U16(732); }
  std::string order_number() const;  // 16 bytes
  std::string uuid() const;          // 40 bytes
  std::uint8_t fire_settings() const { return bytes[792]; }
  // 0 100 %, 1 75 %, 2 50 %, 3 25 %.
  std::uint8_t fire_density_code() const { return bytes[793]; }
  std::uint8_t fire_pulses() const { return bytes[794]; }
  std::uint16_t shaded_size() const { return U16(795); }
  std::uint16_t fire_count() const { return U16(797); }
  std::uint16_t fire_distance() const { return U16(799); }

 private:
  std::uint16_t U16(std::size_t at) const { return platform::LoadLe16(&bytes[at]); }
  std::uint32_t U32(std::size_t at) const { return platform::LoadLe32(&bytes[at]); }
};

class PlxPrintedJobs {
 public:
  // Converts an older file when "printjobs5.dat" is missing. Names of form-2 ink rows are renamed
  // and then completed from `available_inks` (the first entry beginning with the name).
  void Migrate(const std::vector<std::string>& available_inks);
  // Migrate, then load and repair: no end time gives status 5; a start time of 0 or 2^32 or
  // more drops the record; a millilitre value below 0 or above 100000 becomes 0. The file is
  // rewritten only when a record was dropped or a value cleared. Boot thread, after a restore.
  void Load(const std::vector<std::string>& available_inks);
  // A copy of the list; with `filter` only records that started and whose name does not begin
  // with '#'. *saved (when given, unfiltered only) is SavedCount taken with it.
  std::vector<PrintedJobRecord> Get(bool filter, std::size_t* saved = nullptr) const;
  // Under the lock: `reserve` with the list's count (the most visits that follow), then `visit`
  // on each record, first to last (with `filter` as Get). For a reader that keeps a little of
  // each record rather than a copy of all of them, sized once for the list it visits.
  void ForEach(bool filter, const std::function<void(std::size_t count)>& reserve,
               const std::function<void(const PrintedJobRecord&)>& visit) const;
  std::size_t Count() const;
  // A copy of records first to last - 1 (cut to the list) and the list's count, both taken under
  // the lock so they belong together.
  std::vector<PrintedJobRecord> Range(std::size_t first, std::size_t last,
                                      std::size_t* count) const;
  // Appends the record or replaces the last one (a replace on an empty list appends), in memory
  // and in the file. False when the file write failed (the list is changed all the same). A
  // record whose write failed is written with the next Add, at its own place in the file.
  bool Add(const PrintedJobRecord& record, bool append);
  // How many records, from the first, the file holds; the records past them are not saved.
  std::size_t SavedCount() const;

 private:
  mutable std::mutex lock_;
  std::vector<PrintedJobRecord> records_;
  std::size_t saved_ = 0;
};
