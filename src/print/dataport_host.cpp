/*
 * Forwards each request of a DataPort session to the network log, the error registry, the receive
 * ring, the job engine or the plugged-in machine. It keeps no state of its own, so a line slot it
 * hands out is the ring's memory.
 */
#include "print/dataport_host.h"

#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "print/job_engine.h"
#include "print/job_record.h"
#include "print/network.h"
#include "print/print_path.h"
#include "print/receive_ring.h"

namespace print {

ProgramDataPortHost::ProgramDataPortHost() = default;

void ProgramDataPortHost::Log(const char* text) { NetworkLog("%s", text); }

void ProgramDataPortHost::RaiseError(int code, int sub_code) {
  GetErrorRegistry().RaiseError(code, sub_code, 0, 0, nullptr);
}

bool ProgramDataPortHost::StartJob() { return print::StartJob(); }

void ProgramDataPortHost::UpdateJobHeight(std::uint32_t lines) {
  // A wire value of 0x80000000 or more turns negative here.
  print::UpdateJobHeight(static_cast<std::int32_t>(lines));
}

std::span<std::uint8_t> ProgramDataPortHost::LineSlot(int colour) {
  return TheReceiveRing().LineSlot(colour);
}

std::span<std::uint8_t> ProgramDataPortHost::LineSlotToFill(int colour, std::size_t overwritten) {
  return TheReceiveRing().LineSlot(colour, overwritten);
}

void ProgramDataPortHost::CommitLine() { CommitJobLine(); }

void ProgramDataPortHost::EndJob(bool aborted) { print::EndJob(aborted); }

// Read at each job name, so that a change on the settings page holds from the next job on.
bool ProgramDataPortHost::OrderNumberRequired() {
  // An option that does not exist counts as off.
  const QELparm* option = QELparm::FindExisting("Options.Fennaro.OrderNumberRequired");
  return option != nullptr && option->Value() != 0;
}

void ProgramDataPortHost::EnterLocalMode() {
  // With no machine plugged in, the request is dropped without a message.
  if (PrintMachine* m = CurrentPrintMachine()) m->EnterLocalMode(true);
}

}  // namespace print
