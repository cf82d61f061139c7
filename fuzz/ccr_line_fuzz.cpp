// Parses any bytes as one line of a device configuration file. An object line must hold a
// length it can carry, and print back to a line that parses to the same object.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fieldbus/config_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  ConfigLine object;
  std::string why;
  const ConfigLineKind kind = ParseConfigLine(line, &object, &why);
  if (kind == ConfigLineKind::Bad) {
    if (why.empty()) std::abort();
    return 0;
  }
  if (kind == ConfigLineKind::Skip) return 0;
  if (object.length < 0 || object.length > kConfigDataMax || object.index == 0) std::abort();
  const std::string again = FormatConfigLine(object.index, object.sub, object.data.data(), object.length);
  ConfigLine reparsed;
  if (ParseConfigLine(again, &reparsed, &why) != ConfigLineKind::Object) std::abort();
  if (reparsed.index != object.index || reparsed.sub != object.sub ||
      reparsed.length != object.length || reparsed.data != object.data)
    std::abort();
  return 0;
}
