// libFuzzer target: the statements of a VEK204 compute block, compiled into board words.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fieldbus/vek/compute_expression.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::array<std::uint32_t, 64> words{};
  bool overflow = false;
  // A block that already holds some words: the compiler must stop at the end of the room.
  const std::size_t held = size % 65;
  const std::size_t count = vek::CompileExpressionWords(text.c_str(), words, held, &overflow);
  if (count < held || count > words.size()) __builtin_trap();
  for (std::size_t i = held; i < count; ++i)
    if (words[i] >> 30 != 0) __builtin_trap();  // bits 30-31 stay 0
  return 0;
}
