// libFuzzer target: lines of "Fonts.txt".
#include <cstdint>
#include <string_view>

#include "frameworklib/ui/fonts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    if (const auto line = ParseFontLine(text.substr(at, end - at))) {
      if (line->slot < 0 || line->slot >= kFontSlots || line->height < 1 || line->height > 1000) {
        __builtin_trap();
      }
    }
    at = end + 1;
  }
  return 0;
}
