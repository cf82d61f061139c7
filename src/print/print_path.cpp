#include "print/print_path.h"

#include <mutex>

#include "frameworklib/errors.h"
#include "platform/address_map.h"
#include "platform/sync.h"
#include "print/dataport_host.h"
#include "print/network.h"
#include "print/print_modes.h"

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
  job.abort_code.store(code);
  job.abort_sub1.store(sub1);
  job.abort_sub2.store(sub2);
  std::int32_t state = JobState.load();
  while (state != kJobIdle && !JobState.compare_exchange_weak(state, kJobAborting)) {
  }
}

namespace {

std::mutex network_mu;
std::atomic<int> dataport_port{-1};

print::DataPortService& TheDataPort() {
  static auto* service = new print::DataPortService;
  return *service;
}

void StopNetworkLocked() {
  TheDataPort().Stop();
  status_semaphore.store(nullptr, std::memory_order_release);
}

}  // namespace

void NetworkStart() {
  std::lock_guard lock(network_mu);
  Record("NetworkStart()");
  StopNetworkLocked();
  status_semaphore.store(&TheStatusSemaphore(), std::memory_order_release);
  static auto* host = new print::ProgramDataPortHost;
  if (!TheDataPort().Start(DataPortListenPort(), *host))
    GetErrorRegistry().RaiseError(243, 0, 0, 0, nullptr);
}

void NetworkStop() {
  std::lock_guard lock(network_mu);
  Record("NetworkStop()");
  StopNetworkLocked();
}

void SetDataPortListenPort(int port) { dataport_port.store(port); }

int DataPortListenPort() {
  const int port = dataport_port.load();
  return port >= 0 ? port : platform::AddressMap::Instance().ServicePort(9100);
}

std::uint16_t DataPortBoundPort() { return TheDataPort().Port(); }

platform::Semaphore* StatusSemaphore() { return status_semaphore.load(std::memory_order_acquire); }

int InitPrintModes() {
  print::ResetJobEngineForModes();
  print::PrintModeTableInstance().Init(print::CurrentPrintModeSettings());
  return HEAD_SelectBanks();
}

void RecordCall(std::string call) { Record(std::move(call)); }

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
