#pragma once
// The DataPort host of the running program: log lines under "Network", errors
// through the error registry, local mode through the plugged-in machine
// control; the job start, the receive ring and the job end of the job engine.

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
  std::span<std::uint8_t> LineSlotToFill(int colour, std::size_t overwritten) override;
  void CommitLine() override;
  void EndJob(bool aborted) override;
  // "Options.Fennaro.OrderNumberRequired": the order number is taken from the job's name.
  bool OrderNumberRequired() override;
  void EnterLocalMode() override;
};

}  // namespace print
