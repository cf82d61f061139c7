#pragma once
// SHA-256 (FIPS 180-4): comparing transferred data, and the identity of a program the shell
// starts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace platform {

class Sha256 {
 public:
  Sha256();
  void Update(std::span<const std::uint8_t> data);
  std::array<std::uint8_t, 32> Final();
  // Final() as 64 lower-case hex digits.
  std::string HexFinal();

 private:
  void Block(const std::uint8_t* p);
  std::uint32_t h_[8];
  std::uint8_t buffer_[64];
  std::size_t used_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace platform
