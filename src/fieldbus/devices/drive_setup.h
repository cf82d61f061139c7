#pragma once
// What the CANopen drives (ATV312, M200, MKT) set up alike: their process images as 64-bit PDO
// buffers viewed as bytes, and the configuration file that "ConfigFile" names for the start-up
// to download. What each drive maps into its PDOs and how it downloads the file stays its own.
//
// Threads: the images belong to the loop thread (the accessor fills and sends them); the
// configuration file is set from callers' threads and read by the start-up thread.

#include <cstdint>
#include <mutex>
#include <string>

template <int kRxPdos, int kTxPdos>
class PdoImages {
 protected:
  std::uint8_t* Rx(int pdo) { return reinterpret_cast<std::uint8_t*>(&rx_[pdo]); }
  std::uint8_t* Tx(int pdo) { return reinterpret_cast<std::uint8_t*>(&tx_[pdo]); }
  const std::uint8_t* Rx(int pdo) const { return reinterpret_cast<const std::uint8_t*>(&rx_[pdo]); }
  const std::uint8_t* Tx(int pdo) const { return reinterpret_cast<const std::uint8_t*>(&tx_[pdo]); }

  alignas(8) std::uint64_t rx_[kRxPdos] = {};
  alignas(8) std::uint64_t tx_[kTxPdos] = {};
};

class ConfigFilePath {
 public:
  // Kept up to 259 characters, the longest path the drives' file names allow.
  void Set(const char* path) {
    std::lock_guard lock(mu_);
    path_ = std::string(path != nullptr ? path : "").substr(0, 259);
  }
  // Empty when none was set.
  std::string Get() const {
    std::lock_guard lock(mu_);
    return path_;
  }

 private:
  mutable std::mutex mu_;
  std::string path_;
};
