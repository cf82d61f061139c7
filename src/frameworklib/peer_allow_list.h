#pragma once
// Allow-lists of peer addresses for the services that only some computers may use (the remote
// panel, the ControlPort's account, access-setting and firmware commands): IPv4 addresses with an
// optional "/prefix", separated by commas, semicolons or blanks.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct PeerAllowEntry {
  std::uint32_t ip, mask;
};

// The entries of text; bad entries are skipped and, when bad is not null, appended to it
// (blank-separated) for the caller's log line.
std::vector<PeerAllowEntry> ParsePeerAllowList(std::string_view text, std::string* bad);
bool PeerAllowed(const std::vector<PeerAllowEntry>& list, std::uint32_t ip);

// The allow-list held by the parameter, or fallback while no parameter of that name exists (the
// parameters are created and loaded after some services start, so callers read it per peer).
std::string PeerAllowListSetting(const char* parameter, const char* fallback);
