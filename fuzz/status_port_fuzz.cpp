// libFuzzer target: a StatusPort conversation from the input's bytes, each a request. Every
// request must get exactly one answer of its framing: the backup (3) a 4-byte length and the
// blob, every other a 2-byte length and the record of that request's size (0 for an unknown
// request), and nothing after the answers.
#include <cstddef>
#include <cstdint>

#include "platform/byte_order.h"
#include "print/printer_ports.h"
#include "socket_peer_fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> answers =
      fuzz_support::Converse({data, size}, [](platform::Socket& s) { print::StatusPortClient(s); });
  std::size_t at = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t request = data[i];
    const std::size_t width = request == 3 ? 4 : 2;
    if (answers.size() - at < width) __builtin_trap();
    const std::size_t length =
        width == 4 ? platform::LoadLe32(&answers[at]) : platform::LoadLe16(&answers[at]);
    at += width;
    std::size_t want = length;
    switch (request) {
      case 1: want = print::kPrinterStatusRecordSize; break;
      case 2: want = print::kInkConfigRecordSize; break;
      case 4: want = print::kPrinterInfoRecordSize; break;
      case 5: want = length - length % print::kPrintModeEntrySize; break;
      case 6: want = 3; break;
      case 7: want = print::kSettingsRecordSize; break;
      case 3: break;
      default: want = 0; break;
    }
    if (length != want || answers.size() - at < length) __builtin_trap();
    at += length;
  }
  if (at != answers.size()) __builtin_trap();
  return 0;
}
