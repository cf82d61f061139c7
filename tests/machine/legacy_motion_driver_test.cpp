// The motion unit's driver through the CANopen accessor and the real loop against the simulated
// unit: buttons, the unit's error report and its reset handshake, parameter pages posted from the
// cycle with their retries.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "canopen_sim/legacy_units.h"
#include "fieldbus/acc_sdo.h"
#include "fieldbus/canopen/xat_fixture.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/errors.h"
#include "machine/legacy_motion_unit.h"

namespace {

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

struct Posted {
  std::vector<std::pair<int, int>> commands;  // panel command, parameter
  std::vector<std::pair<int, int>> errors;    // code, first sub-code
};

Posted Drain() {
  Posted out;
  while (auto m = platform::MainWindowQueue().Get(0)) {
    if (m->message == kWmPanelCommand)
      out.commands.emplace_back(static_cast<int>(m->wparam), static_cast<int>(m->lparam));
    else if (const auto* r = dynamic_cast<const ErrorRecord*>(m->payload.get()))
      out.errors.emplace_back(r->code, r->sub1);
  }
  return out;
}

class LegacyMotionDriverTest : public xat_test::XatFixture {
 protected:
  void SetUp() override {
    XatFixture::SetUp();
    Install(XatBindingV5());
    platform::SetClock(&clock_);
    units_ = std::make_unique<canopen_sim::LegacyUnits>(Net());
    units_->motion.SetFirmwareVersion(216);
    Net().StartTicking();
    unit_ = Legacy_Motion_PLC::Create("Motion3", "Motion", 103, "ixxat_can:103", manager_);
    automation_ = std::make_unique<QELauto>(&manager_);
    automation_->AddDevice(unit_);
  }
  void TearDown() override {
    if (automation_) automation_->Stop();
    StopFieldBus(&manager_);
    automation_.reset();
    delete unit_;
    units_.reset();
    platform::SetClock(&Clock());
    XatFixture::TearDown();
  }
  canopen_sim::LegacyMotionNode& Sim() { return units_->motion; }
  void Start() {
    const int refused = ACC_SDO::RefusedInCycle();
    ASSERT_TRUE(automation_->Start()) << First().code;
    refused_at_start_ = refused;
  }

  // Lets the unit's timers run while a test waits for an outcome.
  bool Advance() {
    Clock().AdvanceMs(20);
    return false;
  }

  PollingClock clock_{Clock()};
  std::unique_ptr<canopen_sim::LegacyUnits> units_;
  Legacy_Motion_PLC* unit_ = nullptr;
  std::unique_ptr<QELauto> automation_;
  int refused_at_start_ = 0;
};

TEST_F(LegacyMotionDriverTest, StartupReadsTheVersionAndSendsBothPages) {
  Start();
  EXPECT_EQ(unit_->VersionText(), "VEK801 V2.16");
  const auto pages = Sim().Parameters();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0][99], 0);
  EXPECT_EQ(pages[1][99], 1);
}

TEST_F(LegacyMotionDriverTest, ButtonsPostOneCommandPerRisingEdge) {
  Start();
  Drain();
  const std::pair<int, int> kButtons[] = {{17, 8}, {16, 103}, {15, 104}, {11, 9}};
  for (const auto& [bit, command] : kButtons) {
    SCOPED_TRACE(bit);
    Sim().SetInput(bit, true);
    std::vector<std::pair<int, int>> seen;
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      for (auto& c : Drain().commands) seen.push_back(c);
      return !seen.empty();
    }));
    // Held: nothing more while the unit keeps sending it.
    const std::uint32_t cycles = automation_->Statistics().cycles.Load();
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      for (auto& c : Drain().commands) seen.push_back(c);
      return automation_->Statistics().cycles.Load() > cycles + 10;
    }));
    for (auto& c : Drain().commands) seen.push_back(c);
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{command, 1}}));
    Sim().SetInput(bit, false);
  }
}

TEST_F(LegacyMotionDriverTest, AnErrorIsRaisedOnceAndResetByTheHandshake) {
  Start();
  Drain();
  Sim().ReportError(1234);
  std::vector<std::pair<int, int>> errors;
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    for (auto& e : Drain().errors) errors.push_back(e);
    return !Sim().ErrorFlag() || Advance();
  }));
  for (auto& e : Drain().errors) errors.push_back(e);
  EXPECT_EQ(errors, (std::vector<std::pair<int, int>>{{500, 1234}}));
  EXPECT_EQ(Sim().ResetPulses(), 1);
}

TEST_F(LegacyMotionDriverTest, AnUnansweredResetIsAnAcknowledgeTimeout) {
  Start();
  Drain();
  Sim().answer_reset = false;
  Sim().ReportError(30);  // raises nothing itself
  std::vector<std::pair<int, int>> errors;
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    for (auto& e : Drain().errors) errors.push_back(e);
    return !errors.empty() || Advance();
  }));
  EXPECT_EQ(errors.front(), (std::pair<int, int>{500, 100}));
}

TEST_F(LegacyMotionDriverTest, APageIsSentOnlyWhenChangedAndRetriedWhenTheUnitAbortsIt) {
  Start();
  Sim().ClearParameters();
  EXPECT_TRUE(unit_->UpdateParameters());  // nothing changed since the start
  EXPECT_TRUE(Sim().Parameters().empty());

  // Refused three times by the unit, taken the fourth.
  Sim().FailParameterWrites(0x08000020, 3);
  unit_->SetConfig("Approach", 0, 77, 0);
  EXPECT_TRUE(unit_->UpdateParameters());
  ASSERT_EQ(Sim().Parameters().size(), 1u);
  EXPECT_EQ(Sim().Parameters()[0][41], 77);  // big-endian i16 at 40-41
  EXPECT_EQ(Sim().Parameters()[0][99], 0);
  EXPECT_TRUE(Drain().errors.empty());
  EXPECT_EQ(ACC_SDO::RefusedInCycle(), refused_at_start_);

  // Four refusals: 414, once.
  Sim().ClearParameters();
  Sim().FailParameterWrites(0x08000020, 4);
  unit_->SetConfig("Approach", 1, 12, 0);
  unit_->UpdateParameters();
  std::vector<std::pair<int, int>> errors;
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    for (auto& e : Drain().errors) errors.push_back(e);
    return !errors.empty();
  }));
  EXPECT_EQ(errors, (std::vector<std::pair<int, int>>{{414, 0}}));
  EXPECT_TRUE(Sim().Parameters().empty());
}

TEST_F(LegacyMotionDriverTest, StatusIsReadThroughTheCycleAtMostOnceIn50Ms) {
  Start();
  EXPECT_TRUE(unit_->ReadStatus());
  EXPECT_EQ(unit_->StatusValue(), Sim().StatusValue());
  EXPECT_TRUE(unit_->ReadStatus());
  EXPECT_EQ(ACC_SDO::RefusedInCycle(), refused_at_start_);
}

}  // namespace
