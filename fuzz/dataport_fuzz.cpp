// The DataPort command reader on arbitrary connection bytes: every command, length and split.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "print/dataport_session.h"
#include "print/job_record.h"
#include "print/print_path.h"

namespace {

class Reader : public print::DataPortReader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void Reset() override {}
  int Read(void* destination, int n) override {
    if (size_ - pos_ < static_cast<std::size_t>(n)) return -1;
    std::memcpy(destination, data_ + pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

class Host : public print::DataPortHost {
 public:
  void Log(const char*) override {}
  void RaiseError(int, int) override {}
  bool StartJob() override {
    if (print::Job().p.width <= 0 || print::Job().p.width > 4096) return false;
    print::Job().p.line_size = (print::Job().p.width + 64) / 4;
    JobState.store(kJobReceiving);
    slot_.assign(static_cast<std::size_t>(print::Job().p.line_size), 0);
    return true;
  }
  void UpdateJobHeight(std::uint32_t) override {}
  std::span<std::uint8_t> LineSlot(int colour) override {
    return colour < 8 ? std::span(slot_) : std::span(scratch_);
  }
  void CommitLine() override {}
  void EndJob(bool) override { print::ClearJobRecord(); }
  bool OrderNumberRequired() override { return true; }
  void EnterLocalMode() override {}

 private:
  std::vector<std::uint8_t> slot_;
  std::uint8_t scratch_[64] = {};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader reader(data, size);
  Host host;
  print::ServeDataPortConnection(reader, host);
  return 0;
}
