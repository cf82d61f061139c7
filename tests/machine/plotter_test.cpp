/*
 * Checks a PLOTTER at rest, the text its status line builds, how it answers the fold error, and
 * the entries of the application error table. The fold tests build a real LXM32 device object on a
 * drive model: RaiseError requests the Z move, RunCycle carries it out step by step, and the
 * model's position shows where the heads ended. The parameters are defined before the drive, and
 * the drive must be powered and referenced before the first move. ModelId and the list of posted
 * errors belong to the whole process, so the fixture clears them around each test.
 */
#include "machine/plotter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/core/plx_startup.h"
#include "fieldbus/devices/lxm32.h"
#include "fieldbus/drives/drive_harness.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/machine_errors.h"
#include "support/temp_dir.h"

namespace {

using drive_test::ModelAccessor;

TEST(PlotterTest, StartsWithAnEmptyMachine) {
  PLOTTER plotter;
  // Constructing the object is enough to make it the instance that the rest of the program finds;
  // no start call comes first.
  EXPECT_EQ(QELauto::Instance(), &plotter);
  EXPECT_FALSE(plotter.QueryFlag());
  ASSERT_NE(plotter.WiperDoneEvent.load(), nullptr);
  EXPECT_TRUE(plotter.WiperDoneEvent.load()->IsSet());
  EXPECT_STREQ(plotter.PmuPid.Name(), "PMU");
  // A sample across the object's arrays and single points. Offset 0 with gain 1 passes a raw count
  // through unchanged, and bound_module must be -1, which merely zeroing the memory would not
  // give.
  const ScaledPoint* points[] = {&plotter.CarriageAnalog[0],        &plotter.CarriageAnalog[1],
                                 &plotter.Rolls[0].diameter_sensor, &plotter.Rolls[5].speed,
                                 &plotter.PlcOutputs.analog[1],     &plotter.FoldAbortInput,
                                 &plotter.FoldPauseInput,           &plotter.InkSupply.meniscus};
  for (const ScaledPoint* p : points) {
    EXPECT_EQ(p->offset, 0.0);
    EXPECT_EQ(p->gain, 1.0);
    EXPECT_EQ(p->raw, 0);
    EXPECT_EQ(p->bound_module, -1);
  }
  for (const ExternalUnitRecord& unit : plotter.ExternalUnitRecords) EXPECT_EQ(unit.status, 0);
  EXPECT_EQ(plotter.XAxisDevice, nullptr);
  EXPECT_EQ(plotter.ZAxisDevice, nullptr);
  EXPECT_EQ(plotter.StatusLine.Text(), "");
}

TEST(PlotterTest, StatusLineShowsDotsAndPercentageAndFits) {
  const std::string long_text(200, 'k');
  // Chosen to be cut inside the percentage: 86 letters, three dots, a space and the first digit of
  // 100 make 91 characters, the longest text the line keeps.
  const std::string text86(86, 'a');
  const struct {
    const char* text;
    bool dots;
    int percentage;
    std::string want;
    // Tells a percentage of 0 from none at all. Both print no number, but only -1 sets the flag,
    // even when the text is empty or null.
    int no_percentage;
  } cases[] = {
      {"<Homing Z axis>", true, -1, "<Homing Z axis>...", 1},
      {"<Homing Z axis>", false, 0, "<Homing Z axis>", 0},
      {"<Homing Z axis>", true, 45, "<Homing Z axis>... 45%", 0},
      {"<Homing Z axis>", false, 1, "<Homing Z axis> 1%", 0},
      {"", true, 45, "", 0},
      {nullptr, false, -1, "", 1},
      {long_text.c_str(), true, 99, std::string(91, 'k'), 0},
      {text86.c_str(), true, 100, text86 + "... 1", 0},
  };
  PLOTTER plotter;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.text ? c.text : "(null)") << " " << c.percentage);
    // Leaves a text and a cleared flag behind, so a case that wants an empty line or a flag of 1
    // passes only if the next Set really writes them.
    plotter.StatusLine.Set("previous", false, 0);
    EXPECT_EQ(plotter.StatusLine.Set(c.text, c.dots, c.percentage),
              static_cast<int>(c.want.size()));
    EXPECT_EQ(plotter.StatusLine.Text(), c.want);
    EXPECT_EQ(plotter.StatusLine.no_percentage, c.no_percentage);
  }
  // The last case left the flag at 0, so the 1 expected below has to come from OnProgress. The
  // dots are part of the text passed in; none are added.
  plotter.OnProgress("<Initializing Xaxis>...");
  EXPECT_EQ(plotter.StatusLine.Text(), "<Initializing Xaxis>...");
  EXPECT_EQ(plotter.StatusLine.no_percentage, 1);
}

TEST(PlotterTest, FoldLiftIsFourMillimetresAboveTheWipingHeight) {
  // The lift is 4 mm turned into counts per inch: 4 x 2540 / 25.4 = 400, so 1000 becomes 1400. At
  // 5000 counts it is 787.4 and the fraction is dropped. A negative height still moves upwards,
  // -200 + 20 = -180, and a resolution of 0 adds nothing.
  const struct {
    int wiping;
    double resolution;
    int want;
  } cases[] = {{1000, 2540.0, 1400}, {1000, 5000.0, 1787}, {-200, 127.0, -180}, {0, 0.0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolution);
    EXPECT_EQ(PLOTTER::FoldLiftTarget(c.wiping, c.resolution), c.want);
  }
}

// Error 71 goes through the real error chain: the machine's filter lifts a simulated Z drive
// (a Lexium 32 on the drive model) and still lets the error reach the panel.
class FoldLiftTest : public ::testing::Test {
 protected:
  static constexpr int kWipingZ = 1000;
  static constexpr double kResolution = 5000.0;  // counts per inch
  static constexpr int kTarget = 1787;           // 1000 + trunc(4 x 5000 / 25.4)

  // The factory has to be registered before BuildZ, because the drive's address starts with the
  // same prefix and its accessor is then made on the model. Errors left by earlier tests are
  // thrown away.
  FoldLiftTest() {
    QELauto::RegisterDriveErrors();
    automation_test::TakePostedErrors();
    manager_.RegisterAccessorFactory("ixxat_can:", drive_test::MakeModelAccessor);
    manager_.RegisterTransport(ACC_DEV::kTransportCanOpen, &transport_);
  }
  // The order matters: the plotter forgets the drive before the drive is deleted, and the
  // accessors go after the drive that uses them. Left to member destruction, z_ would go first
  // while plotter_ still listed it.
  ~FoldLiftTest() override {
    plotter_.ClearDevices();
    z_.reset();
    manager_.DeleteAccessors();
    automation_test::TakePostedErrors();
    ModelId = 0;
  }

  void DefineParameters() {
    wiping_ = std::make_unique<QELparm>("Motion.Carriage.WipingPositionZ", -100000, kWipingZ,
                                        100000, static_cast<std::int32_t*>(nullptr), 0, "%.0lf");
    resolution_ =
        std::make_unique<QELparm>("Motion.CarriageHeight.EncoderResolution", 1.0, kResolution,
                                  100000.0, static_cast<double*>(nullptr), 0, "%.0lf");
    QELparm::Load();
  }

  void BuildZ() {
    // A shared hook that the accessor factory reads while the LXM32 constructor runs. It is
    // cleared straight afterwards so that no later accessor is tied to this fixture's model.
    drive_test::ModelForNextAccessor() = &model_;
    z_.reset(new LXM32("Z Axis", 9, "ixxat_can:5", LXM32::kLXM32i, "", manager_));
    drive_test::ModelForNextAccessor() = nullptr;
    accessor_ = static_cast<ModelAccessor*>(z_->accessor());
    plotter_.AddDevice(z_.get());
    plotter_.ZAxisDevice = z_.get();
    ASSERT_TRUE(manager_.Start(nullptr));
    plotter_.BeginLoop();
    z_->Axis(0)->power = 1;
    // In a CiA 402 status word the low three bits are ready to switch on, switched on and
    // operation enabled, so 7 means the drive is powered. The limit counts cycles, not
    // milliseconds.
    ASSERT_TRUE(CycleUntil([&] { return (z_->StatusWord() & 7) == 7; }, 200));
    // The model is referenced at once, but the device object learns of it through the status word,
    // so cycles run until the bit has arrived.
    model_.SetReferenced(true);
    model_.ForceStatus(0, 0);
    ASSERT_TRUE(
        CycleUntil([&] { return (z_->StatusWord() & LXM32::kStatusReferenced) != 0; }, 200));
    // The motion values the machine's start gives the Z axis; the lift keeps them.
    QELaxis& z = *z_->Axis(0);
    z.move_speed = 20000;
    z.move_acc = 100000;
    z.move_dec = 100000;
    z.settings[QELaxis::kMotionTimeoutMs] = 3000;
    // Anything posted while the drive started would otherwise turn up in the first PostedCodes
    // comparison.
    automation_test::TakePostedErrors();
  }

  // Back to 0 between cases, as another command would move it.
  void ReturnToZero() {
    // Without this move the second and third model would begin at 1787 already, and the position
    // check would pass even if no lift had been requested.
    ASSERT_EQ(plotter_.Move(0, z_.get(), 0, 0, 0, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep,
                            QELdrv::kKeep),
              2);
    ASSERT_TRUE(CycleUntil([&] { return z_->Axis(0)->done.IsSet() && !z_->IsBusy(0); }, 20000));
    ASSERT_DOUBLE_EQ(model_.Position(), 0);
  }

  // The condition is tested before each cycle and once more after the last, so a condition already
  // true costs no cycle and one met by the final cycle still counts.
  bool CycleUntil(const std::function<bool()>& done, int max_cycles) {
    for (int i = 0; i < max_cycles; ++i) {
      if (done()) return true;
      plotter_.RunCycle(wait_);
    }
    return done();
  }

  // Taking the errors empties the list, so each call returns only what was posted since the one
  // before.
  std::vector<int> PostedCodes() {
    std::vector<int> codes;
    for (const auto& e : automation_test::TakePostedErrors()) codes.push_back(e.code);
    return codes;
  }

  // Declared first so that the work directory, clock and registry are in place before the
  // parameters and the machine are built, and outlast them.
  testing_support::TempWorkDir dir_;
  platform::ScopedClock clock_{automation_test::TestClock()};
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  std::unique_ptr<QELparm> wiping_, resolution_;
  drive_test::DriveModel model_;
  FieldBusManager manager_;
  PLOTTER plotter_{&manager_};
  std::unique_ptr<LXM32> z_;
  // Not owned here: BuildZ fetches it from the drive, and the manager deletes it in the
  // destructor.
  ModelAccessor* accessor_ = nullptr;
  drive_test::ModelTransport transport_;
  drive_test::ModelWait wait_{accessor_};
};

TEST_F(FoldLiftTest, FoldLiftsTheHeadsAndTheErrorStillPasses) {
  DefineParameters();
  BuildZ();
  for (int model : {0, 12, 13}) {
    SCOPED_TRACE(model);
    ModelId = static_cast<std::int8_t>(model);
    ReturnToZero();
    // A true result together with the posted 71 shows that the filter did its work without
    // swallowing the error.
    EXPECT_TRUE(plotter_.RaiseError(PLOTTER::kFoldDetectedError, 0, 0, 0, nullptr));
    EXPECT_EQ(PostedCodes(), std::vector<int>{71});
    // Requested without waiting: the move runs in the following cycles.
    EXPECT_TRUE(z_->IsMoving(0));
    ASSERT_TRUE(CycleUntil([&] { return z_->Axis(0)->done.IsSet() && !z_->IsBusy(0); }, 20000));
    EXPECT_EQ(z_->Axis(0)->error_code, 0);
    EXPECT_DOUBLE_EQ(model_.Position(), kTarget);
  }

  // Another error moves nothing.
  EXPECT_TRUE(plotter_.RaiseError(72, 0, 0, 0, nullptr));
  EXPECT_EQ(PostedCodes(), std::vector<int>{72});
  EXPECT_FALSE(z_->IsBusy(0));
}

// ZAxisDevice is still null because BuildZ is not called. The filter has to cope with that,
// although both parameters of the lift exist.
TEST_F(FoldLiftTest, WithoutZDeviceNothingMovesAndTheErrorPasses) {
  DefineParameters();
  for (int model : {0, 12}) {
    SCOPED_TRACE(model);
    ModelId = static_cast<std::int8_t>(model);
    EXPECT_TRUE(plotter_.RaiseError(PLOTTER::kFoldDetectedError, 1, 0, 0, nullptr));
    EXPECT_EQ(PostedCodes(), std::vector<int>{71});
  }
}

TEST(MachineErrorsTest, ApplicationTableGivesTextsAndAnswers) {
  RegisterApplicationErrors();
  const struct {
    int code, sub1;
    const char* text;
    int flags;
  } cases[] = {
      {202, 0, "<Invalid parameter data>|", 32},
      {206, 0, "<Fatal error!>|<SafetyPLC need to be updated!>", 4},
      {224, 0, "<Head communication failure>", 2048},
      {225, 1, "<Head communication timeout>|<Trigger failure>", 2048},
      {225, 0, "<Head communication timeout>", 2048},
      {226, 0, "<Head failure!>", 2048},
      {241, 0, "<Network init failed>", 32},
      {243, 0, "<Can't open data port>", 32},
      {244, 0, "<Can't open status port>", 32},
      {245, 0, "<Can't open control port>", 32},
      {246, 0, "<Can't open HTTP port>", 32},
      {248, 2, "<RIP command error>|<Incomplete sequence>", 32},
      {248, 1, "<RIP command error>|<XG must be sent after XR and XP>", 32},
      {248, 0, "<RIP command error>", 32},
      {249, 6, "<RIP parameter error>|<Print mode not implemented in this firmware version>", 32},
      {249, 5, "<RIP parameter error>|<Print mode not available in this configuration>", 32},
      {249, 4, "<RIP parameter error>|<Invalid data line length>", 32},
      {249, 3, "<RIP parameter error>|<Invalid XG parms>", 32},
      {249, 1, "<RIP parameter error>|<Invalid image width>", 32},
      {249, 0, "<RIP parameter error>", 32},
      {260, 0, "<X start overrun out of range>", 32},
      {261, 0, "<X end overrun out of range>", 32},
  };
  const auto entries = GetErrorRegistry().Entries();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << "/" << c.sub1);
    bool found = false;
    // The search does not stop at the first match, so a second entry with the same codes but
    // another text or flags fails too. Sub-code 0 holds the general text, as 225/0 does beside
    // 225/1.
    for (const ErrorEntry& e : entries) {
      if (e.unit != 0 || e.code != c.code || e.sub1 != c.sub1 || e.sub2 != 0) continue;
      found = true;
      EXPECT_STREQ(e.message, c.text);
      EXPECT_EQ(e.flags, c.flags);
    }
    EXPECT_TRUE(found);
  }
}

}  // namespace
