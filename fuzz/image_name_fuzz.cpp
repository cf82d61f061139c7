// libFuzzer target: image names (name part, box, colour and position suffixes, composites) and
// the cache's handling of the names it is given.
#include <cstdint>
#include <memory>
#include <string_view>

#include "frameworklib/ui/images.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  static ui::ImageCache cache;
  std::size_t at = 0;
  while (true) {
    const std::size_t plus = name.find('+', at);
    const ui::ImageName parsed =
        ui::ParseImageName(name.substr(at, plus == std::string_view::npos ? plus : plus - at));
    if (parsed.part.size() > ui::kMaxNamePart) __builtin_trap();
    if (parsed.box && !ui::BitmapSizeAllowed(parsed.box->first, parsed.box->second))
      __builtin_trap();
    if (plus == std::string_view::npos) break;
    at = plus + 1;
  }
  auto bitmap = std::make_unique<ui::Bitmap>(1, 1);
  cache.Insert(name, bitmap);
  if (cache.size() > ui::kImageCacheEntries) __builtin_trap();
  if (cache.size() == ui::kImageCacheEntries) cache.Clear();
  return 0;
}
