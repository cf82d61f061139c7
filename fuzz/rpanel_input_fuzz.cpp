// libFuzzer target: the remote panel's input reader (8-byte messages, any bytes) and its
// allow-list parser.
#include <cstdint>
#include <string>
#include <string_view>

#include "frameworklib/peer_allow_list.h"
#include "frameworklib/ui/rpanel.h"
#include "platform/display_window.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A tail shorter than kInputSize is skipped, so InputMessage gets only whole messages.
  for (std::size_t at = 0; at + QELrpanel::kInputSize <= size; at += QELrpanel::kInputSize) {
    const auto msg = QELrpanel::InputMessage(data + at, 800, 600);
    if (!msg) continue;
    const int x = platform::PointerX(msg->lparam), y = platform::PointerY(msg->lparam);
    // Every accepted message must unpack to a point inside the 800 by 600 passed above: x 0 to
    // 799, y 0 to 599.
    if (x < 0 || x >= 800 || y < 0 || y >= 600) __builtin_trap();
  }
  std::string bad;
  const auto list =
      ParsePeerAllowList(std::string_view(reinterpret_cast<const char*>(data), size), &bad);
  for (const auto& e : list) {
    // No address bit may lie outside the mask: ip 0x0A05 with mask 0xFF00 leaves 5 and traps.
    if ((e.ip & ~e.mask) != 0) __builtin_trap();
  }
  return 0;
}
