#include "print/dataport_host.h"

#include "frameworklib/errors.h"
#include "print/job_record.h"
#include "print/network.h"
#include "print/print_path.h"

namespace print {

namespace {
std::atomic<bool> order_number_required{false};
constexpr std::size_t kScratchSlotBytes = 128 * 1024;
}  // namespace

void SetOrderNumberRequired(bool on) { order_number_required.store(on); }

ProgramDataPortHost::ProgramDataPortHost() : scratch_(kScratchSlotBytes) {}

void ProgramDataPortHost::Log(const char* text) { NetworkLog("%s", text); }

void ProgramDataPortHost::RaiseError(int code, int sub_code) {
  GetErrorRegistry().RaiseError(code, sub_code, 0, 0, nullptr);
}

bool ProgramDataPortHost::StartJob() {
  RecordCall("StartJob()");
  return false;
}

void ProgramDataPortHost::UpdateJobHeight(std::uint32_t lines) {
  Job().p.height = static_cast<std::int32_t>(lines);
}

std::span<std::uint8_t> ProgramDataPortHost::LineSlot(int) { return scratch_; }

void ProgramDataPortHost::CommitLine() {}

void ProgramDataPortHost::EndJob(bool aborted) {
  RecordCall(aborted ? "EndJob(1)" : "EndJob(0)");
  ClearJobRecord();
}

bool ProgramDataPortHost::OrderNumberRequired() { return order_number_required.load(); }

void ProgramDataPortHost::EnterLocalMode() {
  if (PrintMachine* m = CurrentPrintMachine()) m->EnterLocalMode(true);
}

}  // namespace print
