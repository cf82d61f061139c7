#pragma once
// Every print head ever mounted ("heads.dat", 496-byte records): looked up by the head-controller
// link by the serial each controller reports, added to and updated by it, and shown by the web
// resources and the information page. The table grows as heads are added; callers keep indices
// into it, never pointers. All access goes through one mutex, so readers get consistent copies.

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

struct HeadRecord {
  static constexpr std::size_t kSize = 496;
  std::array<std::uint8_t, kSize> bytes{};

  std::int32_t id() const;
  void set_id(std::int32_t id);
  std::int32_t installed() const;
  void set_installed(std::int32_t t);
  std::int32_t last_seen() const;
  void set_last_seen(std::int32_t t);
  std::string waveform_a() const;
  void set_waveform_a(const std::string& text);
  std::string waveform_b() const;
  void set_waveform_b(const std::string& text);
  std::string serial() const;
  void set_serial(const std::string& text);
  bool mounted() const { return bytes[54] != 0; }
  void set_mounted(bool on) { bytes[54] = on ? 1 : 0; }
  std::uint8_t reported_flag() const { return bytes[55]; }
  void set_reported_flag(std::uint8_t v) { bytes[55] = v; }
};

// The repairs of one record read from the file (serial form, ink renames, the '#' of the
// waveform codes); the mounted-now byte is cleared.
void RepairHeadRecord(HeadRecord& record);

class PlxHeadsHistory {
 public:
  // Empties the table and reads "heads.dat" (a short last record is dropped), repairing each
  // record. Boot thread, and after a restore.
  void Load();
  // Writes every record whose id is above 9999, in table order, and commits the file.
  bool Save();

  std::size_t Count() const;
  std::vector<HeadRecord> Records() const;
  // Index of the record with that head id; -1 when none.
  int Find(std::int32_t head_id) const;
  // Appends a record and marks the table changed; returns its index.
  int Add(const HeadRecord& record);
  // Sets the shown-as-installed mark of the record at an index (the web resources and the heads
  // page mark the heads they list as installed); false when there is none.
  bool MarkMounted(int index);
  // Replaces the record at an index; false when there is none.
  bool Update(int index, const HeadRecord& record);
  bool changed() const;
  void set_changed(bool changed);

 private:
  mutable std::mutex lock_;
  std::vector<HeadRecord> records_;
  bool changed_ = false;
};
