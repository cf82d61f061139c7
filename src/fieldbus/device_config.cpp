#include "fieldbus/device_config.h"

#include <cstdio>
#include <cstring>

#include "fieldbus/acc_dev.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/bounded_file.h"
#include "frameworklib/log.h"
#include "platform/byte_order.h"
#include "platform/files.h"

namespace {

constexpr std::size_t kMaxLine = kConfigLineMax;
constexpr int kMaxData = kConfigDataMax;

const DictionaryEntry* FindInDictionaries(const QELdrv& device, std::uint16_t index,
                                          std::uint8_t sub) {
  for (int d = 0; d < QELdrv::kDictionaries; ++d) {
    const QELdrv::Dictionary dict = device.GetDictionary(d);
    if (dict.table == nullptr) break;
    for (const DictionaryEntry* e = dict.table; e->index != 0; ++e)
      if (e->index == index && e->sub == sub) return e;
  }
  return nullptr;
}

// Reads one line of at most kMaxLine characters; an over-long line is read to its end and
// reported by *too_long. False at the end of the file.
bool ReadConfigLine(platform::File& file, std::string& line, bool* too_long) {
  *too_long = false;
  if (!file.ReadLine(line, kMaxLine + 1)) return false;
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
    return true;
  }
  if (line.size() <= kMaxLine) return true;  // the last line, without a line end
  *too_long = true;
  std::string rest;
  while (file.ReadLine(rest, 4096) && rest.back() != '\n') {
  }
  return true;
}

}  // namespace

bool WriteObject(QELdrv& device, std::uint16_t index, std::uint8_t sub, int length,
                 const void* data, const char* layout) {
  ACC_DEV* accessor = device.accessor();
  if (accessor == nullptr) return false;
  if (accessor->WriteObject(index, sub, length, data, layout)) return true;
  const DictionaryEntry* entry = FindInDictionaries(device, index, sub);
  if (entry == nullptr) return false;  // the accessor has recorded its fieldbus error
  // The operator learns which parameter was refused; the loop must not also raise the SDO error.
  if (FieldBusManager* manager = accessor->Manager()) manager->ClearFirstError();
  QELdrv::PostError(&device, 434, index, sub, 0, entry->name);
  return false;
}

bool WriteValue(QELdrv& device, std::uint16_t index, std::uint8_t sub, int length,
                std::uint64_t value, const char* layout) {
  if (length < 0 || length > 8) return false;
  std::uint8_t bytes[8];
  platform::StoreLeBytes(bytes, value, length);
  return WriteObject(device, index, sub, length, bytes, layout);
}

int LoadConfigFile(QELdrv& device, const char* path, bool compare, bool* changed) {
  if (changed) *changed = false;
  platform::File file;
  if (path == nullptr || !file.Open(path, platform::File::Mode::Read, true)) return 2;
  // A file longer than any configuration is refused before a single object is written.
  if (const auto size = platform::FileSize(path);
      size && *size > static_cast<std::int64_t>(file_limits::kDeviceConfig)) {
    LogFileTooLarge(path, file_limits::kDeviceConfig);
    return 5;
  }
  file.SetReadLimit(file_limits::kDeviceConfig);
  ACC_DEV* accessor = device.accessor();
  bool failed = accessor == nullptr;
  bool differed = false;
  std::string line;
  int line_number = 0;
  bool too_long = false;
  while (!failed && ReadConfigLine(file, line, &too_long)) {
    ++line_number;
    ConfigLine object;
    std::string why;
    const ConfigLineKind kind =
        too_long ? ConfigLineKind::Bad : ParseConfigLine(line, &object, &why);
    if (too_long) why = "longer than 259 characters";
    if (kind == ConfigLineKind::Skip) continue;
    if (kind == ConfigLineKind::Bad) {
      // A configuration that cannot be read whole is not loaded as if it were complete.
      LogPrint(GetLog(), device.LogCategory(), "LoadConfigFile: %s line %d rejected: %s", path,
               line_number, why.c_str());
      failed = true;
      break;
    }
    if (object.length == 0) continue;  // no data to write
    if (compare) {
      std::uint8_t present[kMaxData] = {};
      const int n = accessor->ReadSDO(object.index, object.sub, object.length, present, true);
      if (n <= 0) {
        failed = true;
        break;
      }
      if (n == object.length && std::memcmp(present, object.data.data(), static_cast<std::size_t>(n)) == 0)
        continue;
      differed = true;
    }
    if (!WriteObject(device, object.index, object.sub, object.length, object.data.data(), nullptr))
      failed = true;
  }
  if (file.OverReadLimit()) {
    LogFileTooLarge(path, file_limits::kDeviceConfig);
    failed = true;
  }
  file.Close();
  if (changed && compare) *changed = differed;
  return failed ? 5 : 0;
}

void DumpDictionaries(QELdrv& device) {
  ACC_DEV* accessor = device.accessor();
  platform::File file;
  const char* open_name = nullptr;
  for (int d = 0; d < QELdrv::kDictionaries; ++d) {
    const QELdrv::Dictionary dict = device.GetDictionary(d);
    if (dict.table == nullptr) break;
    const char* name = dict.name ? dict.name : "";
    if (open_name == nullptr || std::strcmp(open_name, name) != 0) {
      file.Close();
      char path[128];
      std::snprintf(path, sizeof path, "%s.%s", device.Name(), name);
      if (!file.Open(path, platform::File::Mode::Write, true)) return;
      open_name = name;
    }
    for (const DictionaryEntry* e = dict.table; e->index != 0; ++e) {
      std::uint8_t bytes[kMaxData] = {};
      int n = accessor ? accessor->ReadSDO(e->index, e->sub, kMaxData, bytes, true) : 0;
      if (n < 0 || n > kMaxData) n = 0;
      std::string text = FormatConfigLine(e->index, e->sub, bytes, n);
      for (int t = (34 - 3 * n) / 8; t > 0; --t) text += '\t';
      const char* entry_name = e->name ? e->name : "";
      char tail[160];
      switch (n) {
        case 0: std::snprintf(tail, sizeof tail, " Read Error!\n"); break;
        case 1: std::snprintf(tail, sizeof tail, " %s = %d\n", entry_name, bytes[0]); break;
        case 2:
          std::snprintf(tail, sizeof tail, " %s = %d\n", entry_name,
                        static_cast<std::int16_t>(bytes[0] | bytes[1] << 8));
          break;
        case 4:
          std::snprintf(tail, sizeof tail, " %s = %d\n", entry_name,
                        static_cast<std::int32_t>(static_cast<std::uint32_t>(bytes[0]) |
                                                  static_cast<std::uint32_t>(bytes[1]) << 8 |
                                                  static_cast<std::uint32_t>(bytes[2]) << 16 |
                                                  static_cast<std::uint32_t>(bytes[3]) << 24));
          break;
        default: std::snprintf(tail, sizeof tail, " %s\n", entry_name); break;
      }
      text += tail;
      file.Write(text);
    }
  }
}
