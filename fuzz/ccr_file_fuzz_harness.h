#pragma once
// Loads any bytes as a device configuration file (".ccr") into a device whose accessor keeps
// every object written. Every write carries 1 to 16 bytes to a real index. A file that loads is
// dumped back from the node in the same line format (DumpDictionaries over the objects
// written); the dump loads into a fresh node giving the same objects, and compared against the
// first node it finds nothing changed. Shared by the fuzz target and the regression test.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fieldbus/acc_dev.h"
#include "fieldbus/device_config.h"
#include "frameworklib/automation/qeldrv.h"

namespace ccr_fuzz {

using Objects = std::map<std::pair<std::uint16_t, std::uint8_t>, std::vector<std::uint8_t>>;

class MemoryAccessor final : public ACC_DEV {
 public:
  MemoryAccessor() : ACC_DEV(kTransportCanOpen) {}
  bool SendSDO(std::uint16_t index, std::uint8_t sub, int length, const void* data) override {
    if (length < 1 || length > kConfigDataMax || index == 0) bad_write = true;
    const auto* b = static_cast<const std::uint8_t*>(data);
    objects[{index, sub}].assign(b, b + std::max(length, 0));
    return true;
  }
  int ReadSDO(std::uint16_t index, std::uint8_t sub, int length, void* buffer, bool) override {
    const auto it = objects.find({index, sub});
    if (it == objects.end()) return 0;
    const int n = std::min<int>(length, static_cast<int>(it->second.size()));
    std::memcpy(buffer, it->second.data(), static_cast<std::size_t>(n));
    return n;
  }
  Objects objects;
  bool bad_write = false;
};

struct Node {
  explicit Node(const char* name) : device(name, 1) { device.AttachAccessor(&accessor, &accessor); }
  ~Node() { device.AttachAccessor(nullptr, nullptr); }
  QELdrv device;
  MemoryAccessor accessor;
};

inline std::string CheckConfigFile(std::string_view bytes) {
  {
    std::ofstream out("fuzz.ccr", std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  Node first("Fuzz");
  bool changed = true;
  const int result = LoadConfigFile(first.device, "fuzz.ccr", false, &changed);
  if (result != 0 && result != 5) return "LoadConfigFile gave " + std::to_string(result);
  if (changed) return "changed reported without compare";
  if (first.accessor.bad_write) return "an object written with a bad index or length";
  if (result != 0) return "";

  std::vector<DictionaryEntry> table;
  for (const auto& [key, data] : first.accessor.objects) table.push_back({key.first, key.second, "o"});
  table.push_back({0, 0, nullptr});
  first.device.AddDictionary(table.data(), "dump");
  DumpDictionaries(first.device);

  Node second("Second");
  if (LoadConfigFile(second.device, "Fuzz.dump", false, nullptr) != 0) return "the dump does not load";
  if (second.accessor.objects != first.accessor.objects) return "the dump loads other objects";
  if (LoadConfigFile(first.device, "Fuzz.dump", true, &changed) != 0) return "the dump does not compare";
  if (changed) return "the dump differs from the node it came from";
  return "";
}

}  // namespace ccr_fuzz
