// libFuzzer target: the version record of a program file (ReadFileVersion). A version found must
// be the one of the first record at a four-byte boundary whose signature and structure version
// match, read from its bytes; without such a record none is found.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>

#include "platform/system.h"
#include "temp_workdir.h"

namespace {

std::optional<std::array<std::uint16_t, 4>> Model(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t kRecordStart[8] = {0xBD, 0x04, 0xEF, 0xFE, 0x00, 0x00, 0x01, 0x00};
  for (std::size_t i = 0; i + 16 <= size; i += 4) {
    if (std::memcmp(data + i, kRecordStart, sizeof kRecordStart) != 0) continue;
    auto word = [&](std::size_t at) {
      return static_cast<std::uint16_t>(data[i + at] | data[i + at + 1] << 8);
    };
    return std::array<std::uint16_t, 4>{word(10), word(8), word(14), word(12)};
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_support::EnterTempWorkDir(argc, argv, "file-version");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out("program.exe", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  if (platform::ReadFileVersion("program.exe") != Model(data, size)) __builtin_trap();
  return 0;
}
