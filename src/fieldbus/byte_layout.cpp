#include "fieldbus/byte_layout.h"

namespace fieldbus {

std::size_t ApplyLayout(const char* layout, const std::uint8_t* in, std::size_t in_size,
                        std::uint8_t* out, std::size_t out_size) {
  std::size_t pos = 0;
  if (layout == nullptr) return 0;
  for (const char* c = layout; *c != '\0'; ++c) {
    std::size_t width = 0;
    if (*c == '1')
      width = 1;
    else if (*c == '2')
      width = 2;
    else if (*c == '4')
      width = 4;
    else
      continue;
    if (pos + width > in_size || pos + width > out_size) break;
    for (std::size_t i = 0; i < width; ++i) out[pos + i] = in[pos + width - 1 - i];
    pos += width;
  }
  return pos;
}

}  // namespace fieldbus
