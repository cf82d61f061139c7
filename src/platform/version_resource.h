#pragma once
// Stands in for a program's version resource: the fixed version record (VS_FIXEDFILEINFO,
// signature 0xFEEF04BD) that ReadFileVersion finds in a program file. A program defines one
// record as a used constant in its own translation unit, so that the linker keeps it.

#include <bit>
#include <cstdint>

namespace platform {

struct alignas(4) FixedFileInfo {
  static constexpr std::uint32_t kSignature = 0xFEEF04BD;
  static constexpr std::uint32_t kStructVersion = 0x00010000;

  constexpr FixedFileInfo(std::uint16_t major, std::uint16_t minor, std::uint16_t build,
                          std::uint16_t revision)
      : file_version_ms(static_cast<std::uint32_t>(major) << 16 | minor),
        file_version_ls(static_cast<std::uint32_t>(build) << 16 | revision),
        product_version_ms(file_version_ms),
        product_version_ls(file_version_ls) {}

  std::uint32_t signature = kSignature;
  std::uint32_t struct_version = kStructVersion;
  std::uint32_t file_version_ms;
  std::uint32_t file_version_ls;
  std::uint32_t product_version_ms;
  std::uint32_t product_version_ls;
  std::uint32_t file_flags_mask = 0x3F;
  std::uint32_t file_flags = 0;
  std::uint32_t file_os = 0x00040004;  // VOS_NT_WINDOWS32
  std::uint32_t file_type = 1;         // VFT_APP
  std::uint32_t file_subtype = 0;
  std::uint32_t file_date_ms = 0;
  std::uint32_t file_date_ls = 0;
};
static_assert(sizeof(FixedFileInfo) == 52, "the record's layout is fixed");
static_assert(std::endian::native == std::endian::little, "the record is stored little-endian");

}  // namespace platform
