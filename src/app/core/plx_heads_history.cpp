/*
 * Keeps the print head table in memory and moves it to and from its file as fixed-size records.
 * The accessors read and write fields straight in the raw bytes, so bytes that have no accessor go
 * back to the file as they came. Load repairs the records before it puts the new table in place,
 * and Save copies the table out before it writes. Callers get an index from Find or Add and hand
 * it to Update or MarkMounted.
 */
#include "app/core/plx_heads_history.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "app/core/plx_data_file.h"
#include "app/core/plx_ink_names.h"
#include "frameworklib/bounded_file.h"
#include "platform/byte_order.h"
#include "platform/files.h"

namespace {

constexpr const char* kHeadsFile = "heads.dat";
// Byte offsets in a record. Waveform A ends at byte 43, directly before the serial at 44 to 53,
// and the mounted byte follows at 54, so none of these fields can grow in place.
constexpr std::size_t kWaveformA = 12;
constexpr std::size_t kWaveformB = 92;
constexpr std::size_t kWaveformSize = 32;
constexpr std::size_t kSerial = 44;
constexpr std::size_t kSerialSize = 10;

// "[...]name12" -> "[...]name#12", then the '#' moves right until its suffix is one or two
// characters without a leading zero.
std::string FixWaveformSuffix(std::string text) {
  // Only a text that begins with '[' and has no '#' yet gets one. Leading zeros of the number are
  // dropped, so "[A] X007" becomes "[A] X#7"; a text without trailing digits is left alone.
  if (!text.empty() && text[0] == '[' && text.find('#') == std::string::npos) {
    std::size_t start = text.size();
    while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1]))) --start;
    if (start < text.size()) {
      std::string digits = text.substr(start);
      const std::size_t first = digits.find_first_not_of('0');
      digits = first == std::string::npos ? "0" : digits.substr(first);
      text = text.substr(0, start) + "#" + digits;
    }
  }
  // A '#' that was already in the text is moved too. "X#300" becomes "X3#00", then "X30#0", where
  // the loop stops. A suffix of one character or none ends it, so hash + 1 stays inside the text.
  std::size_t hash = text.find('#');
  while (hash != std::string::npos) {
    const std::size_t suffix = text.size() - hash - 1;
    if (!(suffix > 2 || (suffix == 2 && text[hash + 1] == '0'))) break;
    std::swap(text[hash], text[hash + 1]);
    ++hash;
  }
  return text;
}

void StoreIfChanged(HeadRecord& r, std::size_t at, std::size_t size, const std::string& old_text,
                    const std::string& text) {
  // A field whose text needs no repair keeps exactly the bytes that were read.
  if (text != old_text) plx_data::PutText(&r.bytes[at], size, text);
}

}  // namespace

std::int32_t HeadRecord::id() const {
  return static_cast<std::int32_t>(platform::LoadLe32(&bytes[0]));
}
void HeadRecord::set_id(std::int32_t v) {
  platform::StoreLe32(&bytes[0], static_cast<std::uint32_t>(v));
}
std::int32_t HeadRecord::installed() const {
  return static_cast<std::int32_t>(platform::LoadLe32(&bytes[4]));
}
void HeadRecord::set_installed(std::int32_t v) {
  platform::StoreLe32(&bytes[4], static_cast<std::uint32_t>(v));
}
std::int32_t HeadRecord::last_seen() const {
  return static_cast<std::int32_t>(platform::LoadLe32(&bytes[8]));
}
void HeadRecord::set_last_seen(std::int32_t v) {
  platform::StoreLe32(&bytes[8], static_cast<std::uint32_t>(v));
}
std::string HeadRecord::waveform_a() const {
  return plx_data::GetText(&bytes[kWaveformA], kWaveformSize);
}
void HeadRecord::set_waveform_a(const std::string& t) {
  plx_data::PutText(&bytes[kWaveformA], kWaveformSize, t);
}
std::string HeadRecord::waveform_b() const {
  return plx_data::GetText(&bytes[kWaveformB], kWaveformSize);
}
void HeadRecord::set_waveform_b(const std::string& t) {
  plx_data::PutText(&bytes[kWaveformB], kWaveformSize, t);
}
std::string HeadRecord::serial() const { return plx_data::GetText(&bytes[kSerial], kSerialSize); }
void HeadRecord::set_serial(const std::string& t) {
  plx_data::PutText(&bytes[kSerial], kSerialSize, t);
}

void RepairHeadRecord(HeadRecord& r) {
  // Byte 48 is the fifth of the serial field, where the dash stands. Without a dash there the
  // serial is made again from the id: 12345678 gives "1234-5678".
  if (r.bytes[48] != '-') {
    const std::int32_t id = r.id();
    char serial[32];
    std::snprintf(serial, sizeof serial, "%04d-%04d", id / 10000, id % 10000);
    r.set_serial(serial);
  }
  r.set_mounted(false);

  const std::string a = r.waveform_a();
  std::string fixed = a;
  const std::size_t hash = a.find('#');
  const std::string ink = a.substr(0, hash);
  // The table holds bare ink names, so only the part before '#' is looked up: "Dupont A2500#12"
  // becomes "[A] Dupont A2500#12". With no '#' the new name ends in a bare one, which also keeps
  // FixWaveformSuffix from taking 2500 for a suffix.
  if (const std::string_view* new_name = FirstInkNameMigration(ink)) {
    const std::string rest = hash == std::string::npos ? std::string() : a.substr(hash + 1);
    fixed = std::string(*new_name) + "#" + rest;
  }
  fixed = FixWaveformSuffix(fixed);
  StoreIfChanged(r, kWaveformA, kWaveformSize, a, fixed);

  // This field gets only the '#' repair; its ink name is not looked up in the rename table.
  const std::string b = r.waveform_b();
  StoreIfChanged(r, kWaveformB, kWaveformSize, b, FixWaveformSuffix(b));
}

void PlxHeadsHistory::Load() {
  std::vector<HeadRecord> records;
  if (const auto bytes = ReadBoundedFile(kHeadsFile, file_limits::kDataFile)) {
    // Integer division drops a short last record: 1000 bytes give two records, and the last 8
    // bytes are ignored.
    const std::size_t count = bytes->size() / HeadRecord::kSize;
    records.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::memcpy(records[i].bytes.data(), bytes->data() + i * HeadRecord::kSize,
                  HeadRecord::kSize);
      RepairHeadRecord(records[i]);
    }
  }
  // Reading and repairing are done by now, so the lock is held only to replace the table. A file
  // that could not be read leaves it empty, and indices taken earlier no longer hold.
  std::lock_guard lock(lock_);
  records_ = std::move(records);
}

bool PlxHeadsHistory::Save() {
  std::string out;
  {
    std::lock_guard lock(lock_);
    out.reserve(records_.size() * HeadRecord::kSize);
    for (const auto& r : records_) {
      // Records left out here stay in memory, so after the next Load the records behind them have
      // lower indices.
      if (r.id() > 9999) out.append(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
    }
  }
  // Written after the lock is released, so readers do not wait for the disk. changed_ is left as
  // it was.
  return plx_data::SaveWhole(kHeadsFile, out);
}

std::size_t PlxHeadsHistory::Count() const {
  std::lock_guard lock(lock_);
  return records_.size();
}

std::vector<HeadRecord> PlxHeadsHistory::Records() const {
  std::lock_guard lock(lock_);
  return records_;
}

int PlxHeadsHistory::Find(std::int32_t head_id) const {
  std::lock_guard lock(lock_);
  for (std::size_t i = 0; i < records_.size(); ++i) {
    // With duplicate ids the first record wins.
    if (records_[i].id() == head_id) return static_cast<int>(i);
  }
  return -1;
}

int PlxHeadsHistory::Add(const HeadRecord& record) {
  std::lock_guard lock(lock_);
  // No check for an id already present: a second record with the same id would never be returned
  // by Find.
  records_.push_back(record);
  changed_ = true;
  return static_cast<int>(records_.size() - 1);
}

bool PlxHeadsHistory::MarkMounted(int index) {
  std::lock_guard lock(lock_);
  // The -1 of a failed Find may be passed in and gives false.
  if (index < 0 || static_cast<std::size_t>(index) >= records_.size()) return false;
  records_[static_cast<std::size_t>(index)].set_mounted(true);
  return true;
}

bool PlxHeadsHistory::Update(int index, const HeadRecord& record) {
  std::lock_guard lock(lock_);
  if (index < 0 || static_cast<std::size_t>(index) >= records_.size()) return false;
  // Replaces the whole record, the mounted byte included, and leaves changed_ alone.
  records_[index] = record;
  return true;
}

bool PlxHeadsHistory::changed() const {
  std::lock_guard lock(lock_);
  return changed_;
}

void PlxHeadsHistory::set_changed(bool changed) {
  std::lock_guard lock(lock_);
  changed_ = changed;
}
