/*
 * Checks three parts of the print path: how AbortJob moves the job state and stores its reason,
 * the wiping group size per model, and the life of the status semaphore between NetworkStart and
 * NetworkStop. The tests work on process-wide state, so JobState, the call record and the ports
 * host are set before use, and the host is taken away again.
 */
#include "print/print_path.h"

#include <gtest/gtest.h>

#include "platform/sync.h"
#include "print/printer_ports.h"

namespace {

TEST(PrintPathTest, AbortJobEndsAJobInProgressAndKeepsTheReason) {
  const struct {
    std::int32_t before, after;
  } cases[] = {
      {kJobIdle, kJobIdle},          {kJobStarting, kJobAborting},
      {kJobReceiving, kJobAborting}, {kJobHeatingHeads, kJobAborting},
      {kJobPrinting, kJobAborting},  {kJobAborting, kJobAborting},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    JobState.store(c.before);
    // An idle job stays idle, yet the codes are stored all the same; the rising n shows that each
    // call stored its own.
    AbortJob(64, 31, ++n);
    EXPECT_EQ(JobState.load(), c.after);
    EXPECT_EQ(CurrentJob().abort_code.load(), 64);
    EXPECT_EQ(CurrentJob().abort_sub1.load(), 31);
    EXPECT_EQ(CurrentJob().abort_sub2.load(), n);
  }
  JobState.store(kJobIdle);
}

TEST(PrintPathTest, WipingGroupPerModel) {
  const int want[] = {1, 1, 1, 1, 2, 1, 1, 2, 4, 1, 2, 1, 1, 1, 2};
  for (int model = 0; model < 15; ++model) {
    SCOPED_TRACE(model);
    EXPECT_EQ(WipingGroupSize(model), want[model]);
  }
}

// The status semaphore exists only behind the Brontil link unit.
class BrontilHost : public print::PrinterPortsHost {
 public:
  std::string ParmText(const char* name) override {
    return std::string(name) == "Devices.Enable.Brontil" ? "Brontil" : "";
  }
};

TEST(PrintPathTest, NetworkServicesOwnTheStatusSemaphore) {
  SetDataPortListenPort(0);  // free ports
  SetServiceListenPorts(0, 0, 0);
  BrontilHost host;
  print::SetPrinterPortsHost(&host);
  ClearCalls();
  EXPECT_EQ(StatusSemaphore(), nullptr);
  NetworkStart();
  EXPECT_NE(DataPortBoundPort(), 0);
  platform::Semaphore* status = StatusSemaphore();
  ASSERT_NE(status, nullptr);
  // The count starts at 0 and nobody waits on it here, so exactly 100 releases fit and the next
  // one is refused.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(status->Release(1));
  EXPECT_FALSE(status->Release(1)) << "at most 100";
  NetworkStop();
  EXPECT_EQ(StatusSemaphore(), nullptr);
  EXPECT_EQ(DataPortBoundPort(), 0);
  print::SetPrinterPortsHost(nullptr);
  NetworkStart();
  EXPECT_EQ(StatusSemaphore(), nullptr) << "no link unit";
  NetworkStop();
  ClearCalls();
  HEAD_Control(5);
  EXPECT_TRUE(ZavHC_Spit(2, 0));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"HEAD_Control(5)", "ZavHC_Spit(2,0)"}));
}

}  // namespace
