// libFuzzer target: the file in which a target leaves its wide exit code ("target.exitcode"),
// as the shell reads it. A code is read exactly when the text starts, after white space, with a
// sign or a digit followed by digits, and a code that fits an int is read as written.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "platform/process.h"
#include "temp_workdir.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_support::EnterTempWorkDir(argc, argv, "exit-code-file");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out("target.exitcode", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::optional<int> code = platform::ReadExitCodeFile("target.exitcode");
  // What the text holds up to its first NUL, as a C reader sees it.
  const std::string text(reinterpret_cast<const char*>(data),
                         std::find(data, data + size, std::uint8_t{0}) - data);
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  std::size_t digits = at + (at < text.size() && (text[at] == '+' || text[at] == '-') ? 1 : 0);
  const bool number = digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]));
  if (code.has_value() != number) __builtin_trap();
  if (number) {
    errno = 0;
    const long long written = std::strtoll(text.c_str() + at, nullptr, 10);
    if (errno == 0 && written >= INT32_MIN && written <= INT32_MAX && *code != written)
      __builtin_trap();
  }
  return 0;
}
