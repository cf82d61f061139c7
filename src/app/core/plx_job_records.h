#pragma once
// The printed-job records ("printjobs5.dat", 1024-byte records): appended at job start, the last
// one rewritten at job end and by heads cleaning, repaired at load, and converted once from the
// older forms "printjobs4.dat", "printjobs3.dat" and "printjobs2.dat". Every access to the list
// and to the file goes through one mutex.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct PrintedJobRecord {
  static constexpr std::size_t kSize = 1024;
  static constexpr int kInkRows = 8;
  static constexpr std::size_t kInkRowOffset = 224;
  static constexpr std::size_t kInkRowSize = 60;
  std::array<std::uint8_t, kSize> bytes{};

  std::string name() const;
  void set_name(const std::string& text);  // at most 127 characters
  std::int64_t start_time() const;
  void set_start_time(std::int64_t t);
  std::int64_t end_time() const;
  void set_end_time(std::int64_t t);
  std::uint8_t status() const { return bytes[704]; }
  void set_status(std::uint8_t s) { bytes[704] = s; }
  std::uint8_t rows_in_use() const { return bytes[705]; }
  std::string ink_name(int row) const;
  void set_ink_name(int row, const std::string& text);  // at most 31 characters
  std::uint8_t colour_index(int row) const { return bytes[kInkRowOffset + row * kInkRowSize + 48]; }
  // Soft, normal and strong cleanings (kind 0..2).
  std::uint8_t cleanings(int row, int kind) const {
    return bytes[kInkRowOffset + row * kInkRowSize + 49 + kind];
  }
  float ml_to_print(int row) const;
  void set_ml_to_print(int row, float ml);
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
  // with '#'.
  std::vector<PrintedJobRecord> Get(bool filter) const;
  std::size_t Count() const;
  // Appends the record or replaces the last one (a replace on an empty list appends), in memory
  // and in the file. False when the file write failed (the list is changed all the same).
  bool Add(const PrintedJobRecord& record, bool append);

 private:
  mutable std::mutex lock_;
  std::vector<PrintedJobRecord> records_;
};
