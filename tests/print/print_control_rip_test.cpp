// A RIP job over DataPort through the job engine and the print processor to a head-controller
// stand-in that counts delivered swathes as the link does, and the printer-control thread in
// simulation ("-no_ctrl") printing it pass by pass.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/named_mapping.h"
#include "print/dataport_host.h"
#include "print/job_engine.h"
#include "print/job_record.h"
#include "print/network.h"
#include "print/print_control.h"
#include "print/print_modes.h"
#include "print/print_path.h"
#include "rip_client/rip_client.h"
#include "support/wait_until.h"

namespace print {
namespace {

class Remote : public PrintMachine {
 public:
  bool IsRemoteMode() override { return true; }
  void EnterLocalMode(bool) override {}
};

// The simulation's machine: no motion, remote mode, the swathe-ready semaphore and the waits
// real; sleeps only counted.
class SimulatedMachine : public PrintControlMachine {
 public:
  int ExecuteCommand(int, std::initializer_list<std::int32_t>) override { return 1; }
  int WaitPending(int, int) override { return 1; }
  std::int32_t GetStatus(int) override { return 0; }
  void SetOutput(int, int) override {}
  void ClearCommandError() override {}
  void UpdateEncoders() override {}
  void Sleep(int ms) override {
    std::lock_guard lock(mu);
    sleeps.push_back(ms);
  }
  bool NoControl() override { return true; }
  int ModelId() override { return 10; }
  double Parm(const char* name) override {
    return std::string(name) == "Motion.Belt.EncoderResolution" ? 1200 : 0;
  }
  void SetParm(const char*, double) override {}
  ControlSettings Settings() override { return {}; }
  void Log(const std::string& line) override {
    std::lock_guard lock(mu);
    log.push_back(line);
  }
  bool ReleaseSwatheReady() override { return ready.Release(); }
  bool WaitReadyAndRemote(int ms) override { return ready.Wait(ms); }
  bool WaitRemote(int) override { return true; }
  void SetRemoteEvent(bool) override {}
  int HeadState() override { return 9; }
  bool HeadsDisabled() override { return false; }
  void ReleaseSwathePrinted() override {}
  bool WaitSwathePrinted(int) override { return true; }
  void Command32() override {}
  void ReadInkUsage() override {}
  int PollStatus() override { return 0; }
  bool Spit(int, int) override { return true; }
  bool HeadSpitReady() override { return true; }
  void SetSpittingInProgress(bool) override {}
  bool StartPrinting() override {
    std::int32_t state = JobState.load();
    while (state != kJobAborting && !JobState.compare_exchange_weak(state, kJobPrinting)) {
    }
    return JobState.load() != kJobAborting;
  }
  void SuspendHeadPrinting() override {}
  void ReleasePrintedSwathe() override { print::ReleasePrintedSwathe(); }
  void RaiseError(int, int) override {}
  std::int32_t Position(char) override { return 0; }
  bool Input(ControlInput) override { return false; }
  bool MediaRestart() override { return false; }
  void SetMediaRestart(bool) override {}
  bool RaisedZ() override { return false; }
  void SetRaisedZ(bool) override {}
  bool BeltBackMoveSkip() override { return false; }
  void ClearBeltBackMove() override {}
  void SetLamps(int, int, int) override {}
  void SetAverageSpeed(float) override {}
  void SetInkDustExhauster(bool) override {}
  void SetAsyncBusy(bool) override {}
  bool HasZDrive() override { return false; }
  bool HasMediaDrive() override { return false; }
  bool MediaJogging() override { return false; }
  void InvalidateMediaPosition() override {}
  int MediaAcceleration() override { return 0; }
  int MediaDeceleration() override { return 0; }
  void SetMediaRamps(int, int) override {}
  bool MediaMoving() override { return false; }
  void ExternalSpeedControl(ExternalRoll, int) override {}
  double ExternalSpeedFigure(ExternalRoll) override { return 0; }
  double RollDiameter(ExternalRoll) override { return 100; }
  void RequestMovingRoll() override {}
  bool PressureRollEnabled() override { return false; }
  bool PressureRollDown() override { return true; }
  bool PressureRollLowerPending() override { return false; }
  void RequestPressureRollLower() override {}
  int PressureRollMode() override { return 0; }
  bool PressureRollMoving() override { return false; }
  void MovePressureRollDrive() override {}
  void SetPressureRollSlow(bool) override {}
  void RequestWasherRun(int) override {}
  bool HasBlade() override { return false; }
  bool BladeMoving() override { return false; }
  void MoveBlade(int) override {}
  bool BladeCleaningRequested() override { return false; }
  void ClearBladeCleaningRequest() override {}
  void HeadsCleaning(int) override {}
  void SelectAutoCleanInks() override {}
  void AddCounters(int, double, double media_m, double) override {
    std::lock_guard lock(mu);
    media_metres += media_m;
  }

  platform::Semaphore ready{0, 1000};
  std::mutex mu;
  std::vector<int> sleeps;
  std::vector<std::string> log;
  double media_metres = 0;
};

// The link's swathe counts: a swathe delivered on every channel is one more in flight and ready
// to print; the printer-control thread starts once the job has buffered two of them.
class DeliveringHeads final : public HeadClient {
 public:
  explicit DeliveringHeads(PrintJobControl& control) : control_(control) {}
  void StartJob() override {
    Job().p.printed_semaphore_count = 3;
    Job().p.swathes_to_buffer = 2;
    std::lock_guard lock(mu_);
    delivered_.clear();
  }
  void SendSwathe(int channel, int, int swathe, const std::uint8_t*, std::size_t,
                  const char*) override {
    std::lock_guard lock(mu_);
    std::vector<int>& got = delivered_[swathe];
    got.push_back(channel);
    if (static_cast<int>(got.size()) != channels) return;
    Job().swathes_in_flight.fetch_add(1);
    control_.SwatheReady();
    if (JobState.load() == kJobReceiving && --Job().p.swathes_to_buffer == 0)
      control_.StartThread();
  }
  void StopPrinting() override {}
  bool ReadInkUsage() override { return false; }

  int channels = 4;

 private:
  PrintJobControl& control_;
  std::mutex mu_;
  std::map<int, std::vector<int>> delivered_;
};

TEST(PrintControlRipTest, ARipJobPrintsPassByPassInSimulation) {
  platform::SetMappingNamePrefix("plxpc" + std::to_string(getpid()) + "_");
  Remote remote;
  SimulatedMachine machine;
  PrintJobControl control(machine, nullptr);
  DeliveringHeads heads(control);
  SetPrintMachine(&remote);
  SetPrintModeSettingsSource([] { return PrintModeSettings{}; });
  SetJobSettingsSource([] {
    JobSettings s;
    s.printing_width_mm = 3000;
    s.printable_width_mm = 3000;
    s.encoder_resolution = 1200;
    s.colors = 4;
    s.disable_nozzles_bottom = 2558 - 40;
    return s;
  });
  std::mutex mu;
  std::vector<int> statuses;
  JobHooks hooks;
  hooks.add_printed_job = [&](const std::uint8_t* r, int flag) {
    if (flag != 0) return;
    std::lock_guard lock(mu);
    statuses.push_back(r[704]);
  };
  SetJobHooks(hooks);
  InitPrintModes();
  SetHeadClient(&heads);
  SetPrintControl(&control);
  ProgramDataPortHost host;
  DataPortService service;
  ASSERT_TRUE(service.Start(0, host));

  rip::JobSpec spec;
  spec.width = 300;
  spec.height = 200;
  spec.passes = 2;
  spec.drops_per_dot = 7;
  spec.colors = 4;
  ASSERT_TRUE(rip::SendToPrinter(service.Port(), rip::BuildJob(spec).stream));
  const auto done = [&] {
    std::lock_guard lock(mu);
    return !statuses.empty();
  };
  EXPECT_TRUE(testing_support::WaitUntil(done, 60000));
  EXPECT_TRUE(testing_support::WaitUntil([] { return JobState.load() == kJobIdle; }, 60000));

  service.Stop();
  SetPrintControl(nullptr);
  SetHeadClient(nullptr);
  SetPrintMachine(nullptr);
  SetJobSettingsSource(nullptr);
  SetPrintModeSettingsSource(nullptr);
  SetJobHooks({});
  InitPrintModes();

  {
    std::lock_guard lock(mu);
    EXPECT_EQ(statuses, std::vector<int>{1});
  }
  std::lock_guard lock(machine.mu);
  // 200 lines and the preload in steps of 20: 11 swathes, each one pass of 100 ms.
  EXPECT_EQ(std::count(machine.sleeps.begin(), machine.sleeps.end(), 100), 11);
  EXPECT_GT(machine.media_metres, 0);
  bool simulated = false, ended = false;
  for (const std::string& l : machine.log) {
    simulated = simulated || l == "PrintJobControl::SIMULATION";
    ended = ended || l == "Printer control thread ended.";
  }
  EXPECT_TRUE(simulated);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(control.ThreadRunning());
}

}  // namespace
}  // namespace print
