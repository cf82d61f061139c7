/*
 * Checks how the dual axis joins two motors and two encoders into one axis, with its Execute
 * called by hand and no bus or loop running. Side puts positions and ready states into the
 * components, and the next Execute takes them up. Move, Jog and Home on axis 0 leave requests on
 * both motors; Finish or SignalDone then plays the driver that ends them, and a further Execute
 * reports the pair as done. Axes 1 and 2 stand for the motors, 3 and 4 for the encoders. Posted
 * errors gather in one shared list, so they are drained between checks.
 */
#include "fieldbus/devices/dual_zaxis.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fieldbus/acc_dev.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "platform/clock.h"
#include "support/dual_z_wiring.h"
#include "support/temp_dir.h"

namespace {

using testing_support::DualZNodes;
using testing_support::DualZWiring;

// The dual axis's own cycle against components whose states the test sets: the components sit
// on accessors without a bus and are not cycled.
class DualZaxisTest : public ::testing::Test {
 protected:
  // Errors left by an earlier test are dropped first. The closing Execute takes up four ready
  // components at position 0, so a test starts with axis 0 ready and no mismatch.
  void SetUp() override {
    QELauto::RegisterDriveErrors();
    automation_test::TakePostedErrors();
    z_ = std::make_unique<DualZaxis>("Z Axis", 13,
                                     DualZWiring(automation_, manager_, DualZNodes::kNoBus));
    for (int i = 0; i < 2; ++i) Side(i, 0, 0);
    z_->Execute();
  }
  // The order matters: the automation lets go of the components before z_ destroys them, and the
  // accessors go last because the components sit on them.
  void TearDown() override {
    automation_.ClearDevices();
    z_.reset();
    manager_.DeleteAccessors();
    automation_test::TakePostedErrors();
  }
  // Writes straight into the component axes, as their own cycles would. Nothing changes on the
  // dual axis until the next Execute.
  void Side(int i, int motor, int encoder, bool motor_ready = true, bool encoder_ready = true) {
    QELaxis& m = *z_->Motor(i)->Axis(0);
    m.actual_value = motor;
    m.ready = motor_ready ? 1 : 0;
    QELaxis& e = *z_->Encoder(i)->Axis(0);
    e.actual_value = encoder;
    e.ready = encoder_ready ? 1 : 0;
  }
  // The motor ends its request as its driver would.
  void Finish(int i, QELdrv::RequestKind kind) {
    z_->Motor(i)->ClearRequest(0, kind);
    z_->Motor(i)->SignalDone(0);
  }
  std::vector<automation_test::PostedError> Errors() { return automation_test::TakePostedErrors(); }

  // Declared first so that the test clock is in place before the members below are built and stays
  // until they are gone.
  platform::ScopedClock clock_{automation_test::TestClock()};
  FieldBusManager manager_;
  QELauto automation_{&manager_};
  std::unique_ptr<DualZaxis> z_;
};

TEST_F(DualZaxisTest, BuildsItsFourComponents) {
  EXPECT_EQ(automation_.DeviceCount(), 4);
  EXPECT_STREQ(z_->Motor(1)->Name(), "Z2 Motor");
  EXPECT_EQ(z_->Motor(1)->UnitId(), 213);
  EXPECT_STREQ(z_->Encoder(0)->Name(), "Z1 Encoder");
  EXPECT_EQ(z_->Encoder(1)->UnitId(), 205);
  EXPECT_TRUE(z_->Encoder(0)->BusTerminator());
  EXPECT_EQ(z_->Motor(0)->Axis(0)->settings[QELaxis::kMotionTimeoutMs], 20000);
  EXPECT_EQ(z_->Motor(0)->Axis(0)->settings[QELaxis::kPositionRefreshMs], 250);
  EXPECT_EQ(z_->Encoder(1)->Axis(0)->settings[QELaxis::kPositionRefreshMs], 10);
  EXPECT_EQ(z_->MaxEncodersDelta(), DualZaxis::kDefaultMaxEncodersDelta);
  EXPECT_EQ(z_->Axis(0)->ready, 1);
}

TEST_F(DualZaxisTest, DifferenceOfTheLimitIsAcceptedOneMoreHaltsBothMotors) {
  // The default limit is 80 in either direction: 80 and -80 pass, 81 and -81 do not.
  const struct {
    int delta;
    bool mismatch;
  } cases[] = {{80, false}, {-80, false}, {81, true}, {-81, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delta);
    Side(0, 1000, 1000);
    Side(1, 1000, 1000);
    z_->Execute();
    ASSERT_TRUE(z_->Move(0, 0, 2000, DualZaxis::kKeep, DualZaxis::kKeep, DualZaxis::kKeep, 0));
    // During a move the motors' positions are refreshed every 10 ms instead of 250.
    EXPECT_EQ(z_->Motor(0)->Axis(0)->settings[QELaxis::kPositionRefreshMs], 10);
    // Just the second encoder shifts while both motors stay at 1000, so the result can come from
    // nothing but the encoders' difference.
    Side(1, 1000, 1000 + c.delta);
    // The second cycle sees the same mismatch again; the single error expected below shows that it
    // is posted when it begins, not in every cycle.
    z_->Execute();
    z_->Execute();
    EXPECT_EQ(z_->Mismatch(), c.mismatch);
    EXPECT_EQ(z_->Axis(0)->ready, c.mismatch ? 0 : 1);
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(z_->Motor(i)->Axis(0)->fault_reset_request, c.mismatch ? 1 : 0);
    const auto errors = Errors();
    EXPECT_EQ(errors.size(), c.mismatch ? 1u : 0u);
    if (c.mismatch) {
      EXPECT_EQ(errors[0].code, 500);
      EXPECT_EQ(errors[0].sub1, 1);
    }
    // The motors are not cycled, so nothing else takes back the halt request or ends the move.
    // Left standing, they would spoil the next case.
    for (int i = 0; i < 2; ++i) {
      z_->Motor(i)->Axis(0)->fault_reset_request = 0;
      Finish(i, QELdrv::kMoveRequest);
    }
    // Back within the limit: the flag clears and the refresh period slows down again.
    Side(1, 1000, 1000);
    z_->Execute();
    EXPECT_FALSE(z_->Mismatch());
    EXPECT_TRUE(z_->Axis(0)->done.IsSet());
    EXPECT_EQ(z_->Motor(0)->Axis(0)->settings[QELaxis::kPositionRefreshMs], 250);
  }
}

// The limit as the machine sets it: the cycle works with a copy that the machine's settings
// refresh takes off the loop, so the cycle never waits for the parameter's lock.
class DualZaxisLimitTest : public DualZaxisTest {
 protected:
  // The parameter has to exist and be loaded before the base class builds the dual axis, which
  // takes its first copy of the limit then: 100, without a call to RefreshSettings.
  void SetUp() override {
    limit_ = std::make_unique<QELparm>("Motion.CarriageHeight.MaxEncodersDelta", std::int32_t{20},
                                       std::int32_t{100}, std::int32_t{300},
                                       static_cast<std::int32_t*>(nullptr), 0, "%.0lf");
    QELparm::Load();
    DualZaxisTest::SetUp();
  }
  testing_support::TempWorkDir dir_;
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  // Has to be in force before SetUp creates the parameter. As limit_ is declared last, it is
  // destroyed while its registry still exists.
  ScopedParmRegistry use_registry_{registry_};
  std::unique_ptr<QELparm> limit_;
};

TEST_F(DualZaxisLimitTest, CycleWorksWithACopyRefreshedOffTheLoop) {
  EXPECT_EQ(z_->MaxEncodersDelta(), 100);
  Side(0, 1000, 1000);
  // The difference of 150 lies between the old limit of 100 and the new one of 200, so the
  // mismatch flag tells which of the two the cycle used.
  Side(1, 1000, 1150);
  limit_->Set(200, false);
  z_->Execute();
  EXPECT_TRUE(z_->Mismatch()) << "the cycle read the parameter itself";
  EXPECT_EQ(Errors().size(), 1u);
  z_->RefreshSettings();
  EXPECT_EQ(z_->MaxEncodersDelta(), 200);
  z_->Execute();
  EXPECT_FALSE(z_->Mismatch());
  EXPECT_TRUE(Errors().empty());
}

TEST_F(DualZaxisTest, SingleMotorMoveRunsWithoutTheCrossCheck) {
  Side(0, 0, 0);
  Side(1, 300, 300);
  z_->Execute();
  EXPECT_TRUE(z_->Mismatch());  // the check is on from construction
  EXPECT_EQ(Errors().size(), 1u);
  // Axis 1 is the first motor alone. It has to travel 300 to catch up with the second, which would
  // be impossible with the cross-check on, so the move turns the check off.
  ASSERT_TRUE(z_->Move(1, 0, 300, DualZaxis::kKeep, DualZaxis::kKeep, DualZaxis::kKeep, 0));
  EXPECT_FALSE(z_->CrossCheck());
  EXPECT_TRUE(z_->Motor(0)->IsMoving(0));
  EXPECT_FALSE(z_->Motor(1)->IsMoving(0));
  EXPECT_EQ(z_->Motor(0)->Axis(0)->move_target, 300);
  // The encoders are still 300 apart here; the flag clears because the check is off, not because
  // the sides agree.
  z_->Execute();
  EXPECT_FALSE(z_->Mismatch());
  Finish(0, QELdrv::kMoveRequest);
  z_->Execute();
  EXPECT_TRUE(z_->Axis(0)->done.IsSet());
  EXPECT_TRUE(Errors().empty());
}

// With the second motor not ready, axis 2 and the pair on axis 0 are refused, and axis 3 is an
// encoder that cannot move. A refused move leaves done set, so a caller waiting on it does not
// hang. Axis 1 can still move.
TEST_F(DualZaxisTest, MoveOfAnAxisNotReadyOrAnEncoderStartsNothing) {
  Side(1, 0, 0, false);
  z_->Execute();
  EXPECT_FALSE(z_->Move(2, 0, 10, 0, 0, 0, 0));
  EXPECT_FALSE(z_->Move(0, 0, 10, 0, 0, 0, 0));
  EXPECT_FALSE(z_->Move(3, 0, 10, 0, 0, 0, 0));
  EXPECT_TRUE(z_->Axis(0)->done.IsSet());
  EXPECT_FALSE(z_->Motor(0)->IsMoving(0));
  EXPECT_TRUE(z_->Move(1, 0, 10, 0, 0, 0, 0));
}

TEST_F(DualZaxisTest, StoppingAZJogSendsBothMotorsToOneHeight) {
  // The stop height is the first motor's position plus or minus 8 by direction, then held within
  // the soft limits: 1000 + 8 = 1008, cut to 1005 by the maximum; 1000 - 8 = 992, raised to 1000
  // by the minimum. Limits of 0 and 0 mean none.
  const struct {
    int direction, minimum, maximum, stop;
  } cases[] = {
      {1, 0, 0, 1008},  // no limits
      {0, 0, 0, 992},
      {1, -100, 1005, 1005},  // limited to the maximum
      {0, 1000, 2000, 1000},  // raised to the minimum
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop);
    z_->Axis(0)->settings[QELaxis::kSoftLimitMin] = c.minimum;
    z_->Axis(0)->settings[QELaxis::kSoftLimitMax] = c.maximum;
    Side(0, 1000, 1000);
    // The second motor stands 3 higher, which shows that the common height is taken from the first
    // motor.
    Side(1, 1003, 1003);
    z_->Execute();
    z_->Jog(0, 1, c.direction, 0, 0, 0);
    EXPECT_TRUE(z_->Motor(0)->IsJogging(0));
    EXPECT_TRUE(z_->Motor(1)->IsJogging(0));
    EXPECT_TRUE(z_->IsJogging(0)) << "the pair jogs while its motors do";
    EXPECT_EQ(z_->GetAxisState(0), 3);
    EXPECT_EQ(z_->Motor(1)->Axis(0)->settings[QELaxis::kSoftLimitMax], c.maximum);
    EXPECT_FALSE(z_->Axis(0)->done.IsSet());
    z_->Jog(0, 0, c.direction, 0, 0, 0);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(z_->Motor(i)->Axis(0)->abort_kind, 2);
      // For this kind of abort the field named abort_error_code carries the height to stop at.
      EXPECT_EQ(z_->Motor(i)->Axis(0)->abort_error_code, c.stop);
      EXPECT_FALSE(z_->Motor(i)->IsJogging(0));
    }
    EXPECT_FALSE(z_->IsJogging(0));
    z_->Execute();
    EXPECT_FALSE(z_->Axis(0)->done.IsSet());  // until both motors have stopped
    // The motors end one after the other, and the pair is done only after the second.
    z_->Motor(0)->SignalDone(0);
    z_->Execute();
    EXPECT_FALSE(z_->Axis(0)->done.IsSet());
    z_->Motor(1)->SignalDone(0);
    z_->Execute();
    EXPECT_TRUE(z_->Axis(0)->done.IsSet());
    // No driver runs to consume the abort, so it is taken back by hand before the next case.
    for (int i = 0; i < 2; ++i) z_->Motor(i)->Axis(0)->abort_kind = 0;
  }
  // Stopping a Z jog that does not run has nothing to wait for.
  z_->Axis(0)->done.Reset();
  z_->Jog(0, 0, 1, 0, 0, 0);
  EXPECT_TRUE(z_->Axis(0)->done.IsSet());
}

TEST_F(DualZaxisTest, HomingReferencesEachMotorToItsEncoderAndAlignsThem) {
  Side(0, 10, 400);
  Side(1, 20, 410);
  z_->Execute();
  z_->Home(0, 0, 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(z_->Motor(i)->RequestPending(0, QELdrv::kHomeRequest));
    EXPECT_EQ(z_->Motor(i)->Axis(0)->abort_kind, 2);
    // Both motors get the first one's position plus 8, 10 + 8 = 18, whatever the second motor or
    // the encoders show. The encoders differ by 10, within the limit.
    EXPECT_EQ(z_->Motor(i)->Axis(0)->abort_error_code, 18);  // M1 + 8
  }
  EXPECT_TRUE(z_->CrossCheck());
  z_->Execute();
  EXPECT_FALSE(z_->Axis(0)->done.IsSet());
  for (int i = 0; i < 2; ++i) Finish(i, QELdrv::kHomeRequest);
  z_->Execute();
  EXPECT_TRUE(z_->Axis(0)->done.IsSet());
}

TEST_F(DualZaxisTest, ErrorTextNamesTheFirstComponentNotReady) {
  // E2 reports a tape error (and so drops Ready); M1 is not ready either.
  ACC_DEV* e2 = z_->Encoder(1)->accessor();
  ASSERT_NE(e2, nullptr);
  EmergencyMessage tape;
  tape.code = 0xFF10;
  e2->StoreEmergency(tape);
  // The stored emergency reaches the encoder's state through this call; Execute on the dual axis
  // does not cycle its components.
  z_->Encoder(1)->ReadInputs();
  Side(0, 0, 0, false);
  z_->Execute();
  char text[128] = "stale";
  z_->GetText("ErrorMessage", text, 0);
  // On axis 0 the text carries the component's name in front; on the encoder's own axis 4 the same
  // text stands alone. The old content "stale" shows that the buffer was really written.
  EXPECT_EQ(std::string(text), "Z2 Encoder: Magnetic tape error");
  z_->GetText("ErrorMessage", text, 4);
  EXPECT_EQ(std::string(text), "Magnetic tape error");
  EXPECT_EQ(z_->GetText("Version", text, 0), 0);

  // The encoders' mismatch comes first (the check is on from construction).
  Side(0, 0, 0);
  // Side marks the second encoder ready again, but its tape emergency is still stored. The
  // difference of 500 gives the mismatch text precedence over it.
  Side(1, 0, 500);
  z_->Execute();
  ASSERT_TRUE(z_->Mismatch());
  EXPECT_EQ(z_->GetText("ErrorMessage", text, 0), 1);
  EXPECT_EQ(std::string(text), "Encoders mismatch");
}

}  // namespace
