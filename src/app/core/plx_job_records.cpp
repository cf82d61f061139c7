#include "app/core/plx_job_records.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "app/core/plx_data_file.h"
#include "app/core/plx_ink_names.h"
#include "frameworklib/bounded_file.h"
#include "frameworklib/log.h"
#include "frameworklib/writefilter.h"
#include "platform/byte_order.h"
#include "platform/files.h"

namespace {

constexpr const char* kJobsFile = "printjobs5.dat";
constexpr std::size_t kForm43Size = 632;
constexpr std::size_t kForm2Size = 512;

using Bytes = const std::uint8_t*;

void Copy(PrintedJobRecord& r, std::size_t to, Bytes from, std::size_t size) {
  std::memcpy(&r.bytes[to], from, size);
}
void PutU16(PrintedJobRecord& r, std::size_t at, std::uint16_t v) {
  platform::StoreLe16(&r.bytes[at], v);
}
void PutI32(PrintedJobRecord& r, std::size_t at, std::int32_t v) {
  platform::StoreLe32(&r.bytes[at], static_cast<std::uint32_t>(v));
}

PrintedJobRecord FromForm43(Bytes p, bool form4) {
  PrintedJobRecord r;
  Copy(r, 0, p, 192);
  for (int i = 0; i < PrintedJobRecord::kInkRows; ++i) {
    Bytes row = p + 192 + i * 44;
    const std::size_t to = PrintedJobRecord::kInkRowOffset + i * PrintedJobRecord::kInkRowSize;
    Copy(r, to, row, 32);
    Copy(r, to + 48, row + 32, 4);  // colour index and the three cleaning counts
    Copy(r, to + 52, row + 36, 8);  // millilitres to print and to clean
  }
  Copy(r, 704, p + 544, 4);  // status, rows in use, heads per colour, active rows
  PutU16(r, 708, p[548]);
  if (form4) {
    PutU16(r, 710, p[549]);
    Copy(r, 712, p + 552, 4);
  }
  Copy(r, 716, p + 556, 12);
  return r;
}

PrintedJobRecord FromForm2(Bytes p, const std::vector<std::string>& available_inks) {
  PrintedJobRecord r;
  Copy(r, 0, p, 82);
  Copy(r, 128, p + 82, 23);
  r.bytes[159] = p[105];
  Copy(r, 160, p + 108, 16);  // print mode, width, requested and printed length
  Copy(r, 176, p + 128, 16);  // start and end time
  for (int i = 0; i < PrintedJobRecord::kInkRows; ++i) {
    Bytes row = p + 144 + i * 32;
    const std::size_t to = PrintedJobRecord::kInkRowOffset + i * PrintedJobRecord::kInkRowSize;
    Copy(r, to, row, 20);
    Copy(r, to + 48, row + 20, 4);
    Copy(r, to + 52, row + 24, 8);
    std::string name = r.ink_name(i);
    const std::string old_name = name;
    if (const std::string_view* renamed = FirstInkNameMigration(name)) name = std::string(*renamed);
    for (const auto& ink : available_inks) {
      if (ink.compare(0, name.size(), name) == 0) {
        name = ink;
        break;
      }
    }
    if (name != old_name) r.set_ink_name(i, name);
  }
  PutU16(r, 708, p[400]);
  r.bytes[704] = p[401];
  PutI32(r, 716, static_cast<std::int16_t>(platform::LoadLe16(p + 402)));
  PutI32(r, 720, static_cast<std::int16_t>(platform::LoadLe16(p + 404)));
  PutI32(r, 724, static_cast<std::int16_t>(platform::LoadLe16(p + 406)));
  r.bytes[705] = p[440];
  r.bytes[706] = p[441];
  r.bytes[707] = p[442];
  return r;
}

std::string Join(const std::vector<PrintedJobRecord>& records) {
  std::string out;
  out.reserve(records.size() * PrintedJobRecord::kSize);
  for (const auto& r : records)
    out.append(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
  return out;
}

}  // namespace

std::string PrintedJobRecord::name() const { return plx_data::GetText(&bytes[0], 128); }
void PrintedJobRecord::set_name(const std::string& t) { plx_data::PutText(&bytes[0], 128, t); }
std::int64_t PrintedJobRecord::start_time() const {
  return static_cast<std::int64_t>(platform::LoadLe64(&bytes[176]));
}
void PrintedJobRecord::set_start_time(std::int64_t t) {
  platform::StoreLe64(&bytes[176], static_cast<std::uint64_t>(t));
}
std::int64_t PrintedJobRecord::end_time() const {
  return static_cast<std::int64_t>(platform::LoadLe64(&bytes[184]));
}
void PrintedJobRecord::set_end_time(std::int64_t t) {
  platform::StoreLe64(&bytes[184], static_cast<std::uint64_t>(t));
}
std::string PrintedJobRecord::ink_name(int row) const {
  return plx_data::GetText(&bytes[kInkRowOffset + row * kInkRowSize], 32);
}
void PrintedJobRecord::set_ink_name(int row, const std::string& t) {
  plx_data::PutText(&bytes[kInkRowOffset + row * kInkRowSize], 32, t);
}
std::string PrintedJobRecord::user() const { return plx_data::GetText(&bytes[128], 31); }
std::string PrintedJobRecord::media() const { return plx_data::GetText(&bytes[192], 30); }
std::string PrintedJobRecord::part_number(int row) const {
  return plx_data::GetText(&bytes[kInkRowOffset + row * kInkRowSize + 32], 16);
}
std::string PrintedJobRecord::order_number() const { return plx_data::GetText(&bytes[736], 16); }
std::string PrintedJobRecord::uuid() const { return plx_data::GetText(&bytes[752], 40); }
float PrintedJobRecord::ml_to_clean(int row) const {
  return std::bit_cast<float>(U32(kInkRowOffset + row * kInkRowSize + 56));
}
float PrintedJobRecord::ml_to_print(int row) const {
  return std::bit_cast<float>(platform::LoadLe32(&bytes[kInkRowOffset + row * kInkRowSize + 52]));
}
void PrintedJobRecord::set_ml_to_print(int row, float ml) {
  platform::StoreLe32(&bytes[kInkRowOffset + row * kInkRowSize + 52],
                      std::bit_cast<std::uint32_t>(ml));
}

void PlxPrintedJobs::Migrate(const std::vector<std::string>& available_inks) {
  for (;;) {
    if (platform::FileExists(kJobsFile)) return;
    int form = 0;
    std::string path;
    for (int f : {4, 3, 2}) {
      path = "printjobs" + std::to_string(f) + ".dat";
      if (platform::FileExists(path)) {
        form = f;
        break;
      }
    }
    if (form == 0) return;
    const auto bytes = ReadBoundedFile(path, file_limits::kDataFile);
    const std::size_t size = bytes ? bytes->size() : 0;
    const std::size_t record = form == 2 ? kForm2Size : kForm43Size;
    const std::size_t count = size / record;
    if (count == 0) {
      if (form == 2) return;
      // An older form without a whole record is removed so that the next older one is tried.
      if (!platform::RemoveFile(path)) {
        LogPrint(GetLog(), plx_data::MainAppCategory(), "cannot remove %s", path.c_str());
        return;
      }
      continue;
    }
    std::vector<PrintedJobRecord> converted;
    converted.reserve(count);
    const auto* p = reinterpret_cast<Bytes>(bytes->data());
    for (std::size_t i = 0; i < count; ++i) {
      converted.push_back(form == 2 ? FromForm2(p + i * record, available_inks)
                                    : FromForm43(p + i * record, form == 4));
    }
    plx_data::SaveWhole(kJobsFile, Join(converted));
    return;
  }
}

void PlxPrintedJobs::Load(const std::vector<std::string>& available_inks) {
  Migrate(available_inks);
  std::lock_guard lock(lock_);
  records_.clear();
  saved_ = 0;
  // A record cut short by a power cut would shift every later one off its place.
  plx_data::CutPartialRecord(kJobsFile, PrintedJobRecord::kSize);
  const auto size = platform::FileSize(kJobsFile);
  platform::File f;
  if (!size || !f.Open(kJobsFile, platform::File::Mode::Read, false)) return;
  // Read straight into the list: a record is its bytes.
  static_assert(sizeof(PrintedJobRecord) == PrintedJobRecord::kSize);
  std::size_t count = static_cast<std::size_t>(*size) / PrintedJobRecord::kSize;
  records_.reserve(count + 128);
  records_.resize(count);
  count = f.Read(records_.data(), count * PrintedJobRecord::kSize) / PrintedJobRecord::kSize;
  f.Close();
  records_.resize(count);
  bool changed = false;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    PrintedJobRecord& r = records_[i];
    if (r.end_time() == 0) r.set_status(5);
    const auto start = static_cast<std::uint64_t>(r.start_time());
    if (start == 0 || start >= (std::uint64_t{1} << 32)) {
      changed = true;
      continue;
    }
    for (int row = 0; row < PrintedJobRecord::kInkRows; ++row) {
      const float ml = r.ml_to_print(row);
      if (ml < 0.0f || ml > 100000.0f) {
        r.set_ml_to_print(row, 0.0f);
        changed = true;
      }
    }
    if (kept != i) records_[kept] = r;
    ++kept;
  }
  records_.resize(kept);
  // What the file holds from here on: the list as loaded, or only its first whole records when a
  // repair cannot be written (the records past them are written again by the next Add).
  saved_ = count;
  if (changed) saved_ = plx_data::SaveWhole(kJobsFile, Join(records_)) ? kept : 0;
}

namespace {
// The filtered lists hold the jobs that started and whose name does not begin with '#'.
bool ShownJob(const PrintedJobRecord& r) { return r.start_time() != 0 && r.bytes[0] != '#'; }
// A reader of a few fields per record touches two cache lines a kilobyte apart, a stride the
// hardware does not run ahead of: ask for the lines of a record a few ahead (its name and the
// lengths and times at 160 to 191).
constexpr std::size_t kPrefetchAhead = 8;
}  // namespace

std::vector<PrintedJobRecord> PlxPrintedJobs::Get(bool filter, std::size_t* saved) const {
  std::lock_guard lock(lock_);
  if (saved != nullptr) *saved = saved_;
  if (!filter) return records_;
  std::vector<PrintedJobRecord> out;
  out.reserve(records_.size());
  for (const auto& r : records_) {
    if (ShownJob(r)) out.push_back(r);
  }
  return out;
}

void PlxPrintedJobs::ForEach(bool filter, const std::function<void(std::size_t count)>& reserve,
                             const std::function<void(const PrintedJobRecord&)>& visit) const {
  std::lock_guard lock(lock_);
  reserve(records_.size());
  const std::size_t n = records_.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kPrefetchAhead < n) {
      const std::uint8_t* ahead = records_[i + kPrefetchAhead].bytes.data();
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + 176);
    }
    const PrintedJobRecord& r = records_[i];
    if (!filter || ShownJob(r)) visit(r);
  }
}

std::vector<PrintedJobRecord> PlxPrintedJobs::Range(std::size_t first, std::size_t last,
                                                    std::size_t* count) const {
  std::lock_guard lock(lock_);
  *count = records_.size();
  last = std::min(last, records_.size());
  if (first >= last) return {};
  return {records_.begin() + static_cast<std::ptrdiff_t>(first),
          records_.begin() + static_cast<std::ptrdiff_t>(last)};
}

std::size_t PlxPrintedJobs::Count() const {
  std::lock_guard lock(lock_);
  return records_.size();
}

bool PlxPrintedJobs::Add(const PrintedJobRecord& record, bool append) {
  std::lock_guard lock(lock_);
  if (append || records_.empty()) {
    records_.push_back(record);
  } else {
    records_.back() = record;
  }
  const std::size_t last = records_.size() - 1;
  if (!platform::FileExists(kJobsFile)) saved_ = 0;
  if (last < saved_) {
    // The record's start is in the file: it is rewritten in place. A whole-file rewrite would
    // cost a job end time in proportion to the machine's history.
    const std::string_view data(reinterpret_cast<const char*>(record.bytes.data()),
                                record.bytes.size());
    return plx_data::WriteAt(kJobsFile, static_cast<std::int64_t>(last * PrintedJobRecord::kSize),
                             data);
  }
  // Records the file does not hold yet (their writes failed, as on a full disk) go where they
  // belong, before this one: the file and the list stay record for record in step.
  if (saved_ == 0) {
    if (!plx_data::SaveWhole(kJobsFile, Join(records_))) return false;
  } else {
    std::string data;
    data.reserve((records_.size() - saved_) * PrintedJobRecord::kSize);
    for (std::size_t i = saved_; i < records_.size(); ++i)
      data.append(reinterpret_cast<const char*>(records_[i].bytes.data()), PrintedJobRecord::kSize);
    if (!plx_data::WriteAt(kJobsFile, static_cast<std::int64_t>(saved_ * PrintedJobRecord::kSize),
                           data))
      return false;
  }
  saved_ = records_.size();
  return true;
}

std::size_t PlxPrintedJobs::SavedCount() const {
  std::lock_guard lock(lock_);
  return saved_;
}
