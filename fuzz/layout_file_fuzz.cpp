// libFuzzer target: the layout-file reader, and the writer's text read back.
#include <cstdint>
#include <string_view>

#include "frameworklib/ui/layout_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = ParseLayout(text);
  int bad = 0;
  const auto again = ParseLayout(FormatLayout(entries), &bad);
  if (bad != 0 || again.size() != entries.size()) __builtin_trap();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (again[i].name != entries[i].name || again[i].style != entries[i].style) __builtin_trap();
  }
  return 0;
}
