/*
 * Keeps the installed host in an atomic pointer and hands out a do-nothing object while there is
 * none, so callers on any thread get a usable reference without testing for null.
 */
#include "machine/machine_host.h"

#include <atomic>

namespace {

// Machine control without a panel.
class NoHost final : public MachineHost {
 public:
  void ShowPage(const char*) override {}
  void UpdatePages(bool) override {}
  void SetBusy(bool) override {}
  bool Busy() override { return false; }
  bool RecordOperatorEvent(int, int) override { return true; }
  bool PanelMessageWaiting() override { return false; }
};

NoHost no_host;
std::atomic<MachineHost*> installed{nullptr};

}  // namespace

// The pointer is not owned, so the host must outlive its installation.
void CTRL_SetHost(MachineHost* host) { installed.store(host, std::memory_order_release); }

MachineHost& CTRL_Host() {
  MachineHost* host = installed.load(std::memory_order_acquire);
  return host != nullptr ? *host : no_host;
}
