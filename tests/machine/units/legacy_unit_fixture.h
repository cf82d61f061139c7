#pragma once
// One unit of the older machine generation under test: the simulated units on the virtual bus,
// the unit's driver through the real CANopen accessor and loop, on a fake clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "canopen_sim/legacy_units.h"
#include "fieldbus/acc_sdo.h"
#include "fieldbus/canopen/xat_bus.h"
#include "fieldbus/canopen/xat_fixture.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/errors.h"
#include "platform/canopen/master.h"
#include "platform/window_messages.h"
#include "support/wait_until.h"

namespace legacy_test {

// The fake clock whose sleeps also give the loop a real moment: a caller polling a request flag
// with sleeps sees the real loop serve it, while every interval is measured on the fake clock.
class PollingClock final : public platform::ClockSource {
 public:
  explicit PollingClock(platform::FakeClock& fake) : fake_(fake) {}
  std::int64_t MonotonicNs() override { return fake_.MonotonicNs(); }
  platform::WallTime Now() override { return fake_.Now(); }
  void SleepMs(std::int64_t ms) override {
    fake_.AdvanceMs(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  platform::FakeClock& fake_;
};

class LegacyUnitFixture : public xat_test::XatFixture {
 protected:
  // The simulated node of the unit under test.
  virtual canopen_sim::LegacyUnitNode& UnitNode() = 0;
  // The unit's driver on manager_, made once the machine record is reset.
  virtual QELdrv* MakeUnit() = 0;
  // The machine record's fields the unit reads and writes, back to their defaults.
  virtual void ResetRecord() = 0;

  void SetUp() override {
    XatFixture::SetUp();
    Install(XatBindingV5());
    platform::SetClock(&clock_);
    // The units talk at 125 kbit/s, as their drivers set the bus.
    net_ = std::make_unique<canopen_sim::SimNetwork>(Bus(), 125);
    units_ = std::make_unique<canopen_sim::LegacyUnits>(Net());
    UnitNode().SetFirmwareVersion(216);
    Net().StartTicking();
    // The machine record exists before the loop's automation object, which stays the current one.
    ResetRecord();
    device_.reset(MakeUnit());
    automation_ = std::make_unique<QELauto>(&manager_);
    automation_->AddDevice(device_.get());
  }
  void TearDown() override {
    // The cycle posts its transfers: it never asked for a blocking one.
    if (started_) {
      EXPECT_EQ(ACC_SDO::RefusedInCycle(), refused_at_start_);
    }
    if (automation_) automation_->Stop();
    StopFieldBus(&manager_);
    automation_.reset();
    device_.reset();
    units_.reset();
    ResetRecord();
    platform::SetClock(&Clock());
    XatFixture::TearDown();
  }

  void Start() {
    const int refused = ACC_SDO::RefusedInCycle();
    // A failed start raises its error into the queue and clears the manager's record of it.
    ASSERT_TRUE(automation_->Start()) << RaisedText();
    refused_at_start_ = refused;
    started_ = true;
  }

  // Moves the fake clock on by step_ms for a test waiting on the unit, as fast as the bus
  // follows: the node guarding runs on the same clock, so time moves only once every guarding
  // request has its answer, and never past the guard time without a new request, however slowly
  // the bus's threads run on a loaded machine. Paced, it also runs no faster than real time, so
  // a deadline leaves the loop, the transfers and the node the time a real machine would. False
  // when the clock was held back this time.
  bool AdvanceGuarded(int step_ms, bool paced) {
    const platform::canopen::MasterStats s = platform::canopen::Stats(XatBoard());
    if (s.guarding_replies < s.guarding_requests) return false;
    if (s.guarding_requests != guard_requests_) {
      guard_requests_ = s.guarding_requests;
      advanced_since_request_ms_ = 0;
    }
    // Steps of different waits need not divide the guard time: the last one before the next
    // request is shortened to reach it exactly.
    step_ms = std::min(step_ms, manager_.guard_time_ms - advanced_since_request_ms_);
    if (step_ms <= 0) return false;
    const auto now = std::chrono::steady_clock::now();
    if (paced && now - last_advance_ < std::chrono::milliseconds(step_ms)) return false;
    last_advance_ = now;
    Clock().AdvanceMs(step_ms);
    advanced_since_request_ms_ += step_ms;
    return true;
  }
  // A number of loop cycles pass (outcomes of a cycle, never a time).
  void Cycles(std::uint32_t n) {
    const std::uint32_t cycles = automation_->Statistics().cycles.Load();
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] { return automation_->Statistics().cycles.Load() > cycles + n; }));
  }

  PollingClock clock_{Clock()};
  std::unique_ptr<canopen_sim::LegacyUnits> units_;
  std::unique_ptr<QELdrv> device_;
  std::unique_ptr<QELauto> automation_;
  int refused_at_start_ = 0;
  bool started_ = false;

 private:
  // What was raised into the main window's queue, as "code/sub-code" items.
  static std::string RaisedText() {
    std::string text;
    while (auto m = platform::MainWindowQueue().Get(0))
      if (const auto* r = dynamic_cast<const ErrorRecord*>(m->payload.get()))
        text += " " + std::to_string(r->code) + "/" + std::to_string(r->sub1);
    return text.empty() ? " nothing raised" : text;
  }

  std::uint64_t guard_requests_ = 0;
  int advanced_since_request_ms_ = 0;
  std::chrono::steady_clock::time_point last_advance_{};
};

}  // namespace legacy_test
