#pragma once
// A RIP job's road to the printer-control thread: DataPort, the job engine and head-controller
// stand-ins that count delivered swathes as the link does and start the thread as it does.

#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/named_mapping.h"
#include "print/dataport_host.h"
#include "print/job_engine.h"
#include "print/job_record.h"
#include "print/network.h"
#include "print/print_control.h"
#include "print/print_modes.h"
#include "print/print_path.h"
#include "print_path_reset.h"
#include "printed_jobs.h"
#include "rip_client/rip_client.h"
#include "support/wait_until.h"

namespace print_test {

// The job engine's view of the machine: always in remote mode.
class RemotePrintMachine : public print::PrintMachine {
 public:
  bool IsRemoteMode() override { return true; }
  void EnterLocalMode(bool) override {}
};

// The link's swathe counts: a swathe delivered on every channel is one more in flight and ready
// to print; the printer-control thread starts once the job has buffered two of them.
class DeliveringHeads final : public print::HeadClient {
 public:
  explicit DeliveringHeads(print::PrintJobControl& control) : control_(control) {}
  void StartJob() override {
    print::Job().p.printed_semaphore_count = 3;
    print::Job().p.swathes_to_buffer = 2;
    std::lock_guard lock(mu_);
    delivered_.clear();
  }
  void SendSwathe(int channel, int, int swathe, const std::uint8_t*, std::size_t,
                  const char*) override {
    std::lock_guard lock(mu_);
    std::vector<int>& got = delivered_[swathe];
    got.push_back(channel);
    if (static_cast<int>(got.size()) != channels) return;
    print::Job().swathes_in_flight.fetch_add(1);
    control_.SwatheReady();
    if (JobState.load() == kJobReceiving && --print::Job().p.swathes_to_buffer == 0)
      control_.StartThread();
  }
  void StopPrinting() override {}
  bool ReadInkUsage() override { return false; }

  int channels = 4;

 private:
  print::PrintJobControl& control_;
  std::mutex mu_;
  std::map<int, std::vector<int>> delivered_;
};

// The RIP job's road to the printer-control thread: DataPort, the job engine and the stand-in
// controllers, for the life of the object.
class RipJobRoad {
 public:
  RipJobRoad(print::PrintJobControl& control, int encoder_resolution) : heads_(control) {
    platform::SetMappingNamePrefix("plxpc" + std::to_string(getpid()) + "_");
    print::SetPrintMachine(&remote_);
    print::SetPrintModeSettingsSource([] { return print::PrintModeSettings{}; });
    print::SetJobSettingsSource([encoder_resolution] {
      print::JobSettings s;
      s.printing_width_mm = 3000;
      s.printable_width_mm = 3000;
      s.encoder_resolution = encoder_resolution;
      s.colors = 4;
      s.disable_nozzles_bottom = 2558 - 40;
      return s;
    });
    print::SetJobHooks(printed_.Hooks());
    InitPrintModes();
    print::SetHeadClient(&heads_);
    print::SetPrintControl(&control);
    started_ = service_.Start(0, host_);
  }
  ~RipJobRoad() {
    service_.Stop();
    print_test::ResetPrintPathHooks();
  }

  // Sends the job and waits for its printed-job record and the idle engine; the job's end
  // statuses.
  std::vector<int> Print(const rip::JobSpec& spec) {
    printed_.Clear();
    EXPECT_TRUE(started_);
    EXPECT_TRUE(rip::SendToPrinter(service_.Port(), rip::BuildJob(spec).stream));
    EXPECT_TRUE(testing_support::WaitUntil([&] { return !printed_.All().empty(); }, 120000));
    EXPECT_TRUE(testing_support::WaitUntil([] { return JobState.load() == kJobIdle; }, 60000));
    return printed_.All();
  }

 private:
  RemotePrintMachine remote_;
  DeliveringHeads heads_;
  print::ProgramDataPortHost host_;
  print::DataPortService service_;
  bool started_ = false;
  PrintedJobStatuses printed_;
};

}  // namespace print_test
