#pragma once
// The DataPort host of the running program: log lines under "Network", errors through the error
// registry, local mode through the plugged-in machine control. The job start, the receive ring and
// the job end are not part of the print path yet: until they are, a raster line's job start fails
// (recorded as "StartJob()") and the job end clears the record.

#include <atomic>
#include <cstdint>
#include <vector>

#include "print/dataport_session.h"

namespace print {

class ProgramDataPortHost final : public DataPortHost {
 public:
  ProgramDataPortHost();
  void Log(const char* text) override;
  void RaiseError(int code, int sub_code) override;
  bool StartJob() override;
  void UpdateJobHeight(std::uint32_t lines) override;
  std::span<std::uint8_t> LineSlot(int colour) override;
  void CommitLine() override;
  void EndJob(bool aborted) override;
  bool OrderNumberRequired() override;
  void EnterLocalMode() override;

 private:
  std::vector<std::uint8_t> scratch_;  // the 128 KiB slot of colours beyond the channels
};

// "Options.Fennaro.OrderNumberRequired", set by the application from its parameter.
void SetOrderNumberRequired(bool on);

}  // namespace print
