// libFuzzer target: the Modbus TCP replies of a controller, as the receive thread reads them
// from its socket, as whole frames and as the reply to the start-up register read.
#include <cstddef>
#include <cstdint>

#include "modbus_reply_fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ModbusReplyFuzzHarness harness;
  harness.Feed(data, size);
  return 0;
}
