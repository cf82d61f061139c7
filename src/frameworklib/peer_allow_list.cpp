/*
 * Turns the text of an allow-list into address and mask pairs and checks peers against them.
 * Parsing stores each address already masked, so PeerAllowed needs one AND and one comparison per
 * entry; an empty list admits nobody. The text itself comes from a parameter or a fallback, looked
 * up anew at each call.
 */
#include "frameworklib/peer_allow_list.h"

#include <algorithm>

#include "frameworklib/parm.h"
#include "platform/socket.h"

std::vector<PeerAllowEntry> ParsePeerAllowList(std::string_view text, std::string* bad) {
  std::vector<PeerAllowEntry> list;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find_first_of(", \t;", at);
    const std::string_view item = text.substr(at, end == std::string_view::npos ? end : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (item.empty()) continue;
    const std::size_t slash = item.find('/');
    const std::optional<std::uint32_t> ip = platform::ParseIpv4(item.substr(0, slash));
    int prefix = 32;
    bool ok = ip.has_value();
    if (ok && slash != std::string_view::npos) {
      const std::string_view digits = item.substr(slash + 1);
      // At most two digits keep std::stoi within range, and signs are refused.
      ok = !digits.empty() && digits.size() <= 2 &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (ok) prefix = std::stoi(std::string(digits));
      ok = ok && prefix <= 32;
    }
    if (!ok) {
      if (bad != nullptr) {
        if (!bad->empty()) *bad += ' ';
        bad->append(item);
      }
      continue;
    }
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask directly and matches
    // any address. Prefix 8 gives ~0u << 24, which is 0xFF000000.
    const std::uint32_t mask = prefix == 0 ? 0u : ~0u << (32 - prefix);
    list.push_back({*ip & mask, mask});
  }
  return list;
}

bool PeerAllowed(const std::vector<PeerAllowEntry>& list, std::uint32_t ip) {
  return std::any_of(list.begin(), list.end(),
                     [ip](const PeerAllowEntry& e) { return (ip & e.mask) == e.ip; });
}

std::string PeerAllowListSetting(const char* parameter, const char* fallback) {
  const QELparm* parm = QELparm::FindExisting(parameter);
  return parm != nullptr ? parm->Text() : std::string(fallback);
}
