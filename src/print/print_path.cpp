/*
 * Starts and stops the printer's network services and keeps the process-wide state that other
 * threads share: the job record, the head-link values, the job state and the log of recorded
 * calls. NetworkStart and NetworkStop hold one mutex, and a start first stops whatever ran before.
 * AbortJob records a reason and moves a job in progress to aborting. The shared objects built
 * inside functions are allocated once and not destroyed, so a thread still running at exit finds
 * them intact. InitPrintModes resets the job engine, adapts the mode table and then selects the
 * banks.
 */
#include "print/print_path.h"

#include <mutex>

#include "frameworklib/errors.h"
#include "frameworklib/sysutils.h"
#include "frameworklib/writefilter.h"
#include "platform/address_map.h"
#include "platform/byte_order.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "print/dataport_host.h"
#include "print/job_engine.h"
#include "print/network.h"
#include "print/print_modes.h"
#include "print/printer_ports.h"

std::atomic<std::int32_t> JobState{kJobIdle};

namespace {

struct CallLog {
  std::mutex mu;
  std::vector<std::string> calls;
};

CallLog& TheCallLog() {
  static CallLog* log = new CallLog;  // outlives every thread that may still record
  return *log;
}

void Record(std::string call) {
  CallLog& log = TheCallLog();
  std::lock_guard lock(log.mu);
  log.calls.push_back(std::move(call));
}

// Created once and never destroyed: a thread that read its address may still release it after
// the services closed.
platform::Semaphore& TheStatusSemaphore() {
  static platform::Semaphore* semaphore = new platform::Semaphore(0, 100);
  return *semaphore;
}
// Null while the services are closed or the link unit is not enabled. It only publishes the
// address of the one lasting semaphore, so withdrawing it destroys nothing.
std::atomic<platform::Semaphore*> status_semaphore{nullptr};

}  // namespace

PrintJob& CurrentJob() {
  static PrintJob* job = new PrintJob;
  return *job;
}

HeadLink& Heads() {
  static HeadLink* link = new HeadLink;
  return *link;
}

int WipingGroupSize(int model_id) {
  switch (model_id) {
    case 8:
      return 4;
    case 4:
    case 7:
    case 10:
    case 14:
      return 2;
    default:
      return 1;
  }
}

void AbortJob(int code, int sub1, int sub2) {
  PrintJob& job = CurrentJob();
  // The reason and the state change together, so a job start in progress keeps both.
  std::lock_guard lock(print::PrintedRecordMutex());
  job.abort_code.store(code);
  job.abort_sub1.store(sub1);
  job.abort_sub2.store(sub2);
  // The same reason goes into the printed record as little-endian words, four bytes apart from
  // offset 716.
  auto& record = print::PrintedRecord();
  platform::StoreLe32(record.data() + 716, static_cast<std::uint32_t>(code));
  platform::StoreLe32(record.data() + 720, static_cast<std::uint32_t>(sub1));
  platform::StoreLe32(record.data() + 724, static_cast<std::uint32_t>(sub2));
  // A failed exchange reloads the state, so a job that ends meanwhile stays idle: 5 becomes 6,
  // while 0 stays 0 and only the reason is kept.
  std::int32_t state = JobState.load();
  while (state != kJobIdle && !JobState.compare_exchange_weak(state, kJobAborting)) {
  }
}

namespace {

std::mutex network_mu;
std::atomic<int> dataport_port{-1};
std::atomic<int> status_port{-1};
std::atomic<int> control_port{-1};
std::atomic<int> discovery_port{-1};

// Zero counts as a set port, meaning a free one; a negative value selects the standard port
// through the address map.
int ServicePort(const std::atomic<int>& set, int standard) {
  const int port = set.load();
  return port >= 0
             ? port
             : platform::AddressMap::Instance().ServicePort(static_cast<std::uint16_t>(standard));
}

// The DataPort adapter takes the printer's address (the link unit's fixed one
// when the printer sits behind it); only on the embedded system, where the
// program owns the network settings.
void ConfigureDataPortAdapter(print::PrinterPortsHost& host, bool brontil) {
  if (!EmbeddedEditionFlag.load()) return;
  const std::string address = host.ParmText("Settings.Network.Address");
  const std::string mask = host.ParmText("Settings.Network.SubNetMask");
  if (address.empty() || mask.empty()) return;
  char adapter[kAdapterNameSize] = {};
  if (FindAdapterByName("DataPort*", adapter) == 0) return;
  if (brontil)
    SetAdapterAddress(adapter, "4.1.1.1", "255.255.255.0", "none");
  else
    SetAdapterAddress(adapter, address.c_str(), mask.c_str(),
                      host.ParmText("Settings.Network.Gateway").c_str());
}

print::DataPortService& TheDataPort() {
  static auto* service = new print::DataPortService;
  return *service;
}

// The caller holds network_mu. The discovery responder is not stopped here.
void StopNetworkLocked() {
  print::ControlPortService().Stop();
  print::StatusPortService().Stop();
  TheDataPort().Stop();
  status_semaphore.store(nullptr, std::memory_order_release);
}

}  // namespace

void NetworkStart() {
  std::lock_guard lock(network_mu);
  Record("NetworkStart()");
  StopNetworkLocked();
  print::PrinterPortsHost& ports = print::CurrentPrinterPortsHost();
  platform::Semaphore& semaphore = TheStatusSemaphore();
  // The semaphore outlives a stop, so counts left from the previous run are drained before it is
  // published again.
  while (semaphore.Wait(0)) {
  }
  const bool brontil = ports.ParmText("Devices.Enable.Brontil") == "Brontil";
  if (brontil) status_semaphore.store(&semaphore, std::memory_order_release);
  ConfigureDataPortAdapter(ports, brontil);
  for (const platform::NetworkAdapter& adapter : platform::ListNetworkAdapters()) {
    const std::uint32_t ip = adapter.ipv4;
    // The address has its first part in the top byte: 0x0A000005 is logged as 10.0.0.5. Unset
    // addresses and those starting with 1 are left out.
    if (ip != 0 && (ip >> 24) != 1)
      print::NetworkLog("Active IP address %u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF,
                        (ip >> 8) & 0xFF, ip & 0xFF);
  }
  if (!print::ControlPortService().Start(ServicePort(control_port, 9102)))
    GetErrorRegistry().RaiseError(245, 0, 0, 0, nullptr);
  if (!print::StatusPortService().Start(ServicePort(status_port, 9101)))
    GetErrorRegistry().RaiseError(244, 0, 0, 0, nullptr);
  static auto* host = new print::ProgramDataPortHost;
  if (!TheDataPort().Start(DataPortListenPort(), *host))
    GetErrorRegistry().RaiseError(243, 0, 0, 0, nullptr);
  print::StartResponder(ServicePort(discovery_port, 9101));
}

void NetworkStop() {
  std::lock_guard lock(network_mu);
  Record("NetworkStop()");
  StopNetworkLocked();
}

void SetDataPortListenPort(int port) { dataport_port.store(port); }

void SetServiceListenPorts(int status, int control, int discovery) {
  status_port.store(status);
  control_port.store(control);
  discovery_port.store(discovery);
}

int DataPortListenPort() {
  const int port = dataport_port.load();
  return port >= 0 ? port : platform::AddressMap::Instance().ServicePort(9100);
}

std::uint16_t DataPortBoundPort() { return TheDataPort().Port(); }

platform::Semaphore* StatusSemaphore() { return status_semaphore.load(std::memory_order_acquire); }

// The settings are read after the engine reset and used for the whole call. The lists are passed
// on after Init has built them, and the bank selection comes last; its result is returned.
int InitPrintModes() {
  print::ResetJobEngineForModes();
  const print::PrintModeSettings settings = print::CurrentPrintModeSettings();
  print::PrintModeTable& table = print::PrintModeTableInstance();
  table.Init(settings);
  if (settings.set_lists) settings.set_lists(table);
  return HEAD_SelectBanks();
}

void RecordCall(std::string call) { Record(std::move(call)); }

// Returns a copy made under the lock, so the caller can read it while other threads go on
// recording.
std::vector<std::string> Calls() {
  CallLog& log = TheCallLog();
  std::lock_guard lock(log.mu);
  return log.calls;
}

void ClearCalls() {
  CallLog& log = TheCallLog();
  std::lock_guard lock(log.mu);
  log.calls.clear();
}
