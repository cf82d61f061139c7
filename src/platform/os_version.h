#pragma once
// The operating system's version record (RtlGetVersion, GetVersionEx and GetProductInfo). These
// Linux machines run no Windows, so there is no version unless a test installs one.

#include <cstdint>
#include <optional>

namespace platform {

struct OsVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  std::uint16_t service_pack_major = 0;
  std::uint16_t service_pack_minor = 0;
  std::uint16_t suite_mask = 0;                // VER_SUITE_* bits; 0x40 is the embedded suite
  std::optional<std::uint32_t> product_type;  // GetProductInfo's answer; nullopt when it fails
};

// The running system's version; nullopt when it cannot be read.
std::optional<OsVersion> GetOsVersion();

// Tests: the version that GetOsVersion reports from now on (nullopt: none again).
void SetOsVersion(std::optional<OsVersion> version);

}  // namespace platform
