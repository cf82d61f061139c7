// libFuzzer target: the waveform editor's text reader over any bytes. Whatever it reads must
// come back unchanged through the text form, and a name it accepts must stay inside a folder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "web/waveform_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (const auto block = web::ReadWaveformText(input)) {
    const std::string text = web::WaveformText(*block);
    const auto again = web::ReadWaveformText(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!again || *again != *block) {
      std::fprintf(stderr, "waveform_text_fuzz: the text form does not read back\n");
      std::abort();
    }
  }
  const std::string name(reinterpret_cast<const char*>(data), size);
  if (web::IsBareFileName(name) &&
      (name.find('/') != std::string::npos || name.find("..") != std::string::npos ||
       name.find('\0') != std::string::npos || name.size() > 63)) {
    std::fprintf(stderr, "waveform_text_fuzz: a path passed as a bare name\n");
    std::abort();
  }
  if (size >= sizeof(double)) {
    double value;
    std::memcpy(&value, data, sizeof value);
    (void)web::EditedByte(value);
  }
  return 0;
}
