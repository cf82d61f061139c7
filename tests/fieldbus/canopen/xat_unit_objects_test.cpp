// An older unit's parameter and status objects through the CANopen accessor on the real
// automation loop: the cycle posts them and the accessor's SDO worker carries them (segmented
// transfers of 100, 88, 20 and 28 bytes); the blocking form is refused in the cycle.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "canopen_sim/legacy_units.h"
#include "fieldbus/acc_sdo.h"
#include "fieldbus/byte_layout.h"
#include "frameworklib/automation/qelauto.h"
#include "xat_fixture.h"

namespace xat_test {
namespace {

// Both units use this layout although their parameter objects differ in size, 100 and 88 bytes.
// The test computes the expected wire bytes from the same string.
constexpr const char* kPageLayout = "22111144444444222222222222222222111111111111111111111111";
constexpr const char* kStatusLayout = "442222112";

// Writes its parameter object, then reads its status object, all from the cycle.
class UnitObjectsDevice : public CanIoDevice {
 public:
  // The sizes must fit the arrays below, at most 100 for parameters and 28 for status. The base
  // constructor has already set acc when the two SDO objects are created on it.
  UnitObjectsDevice(FieldBusManager& manager, int node, int parameter_size, int status_size)
      : CanIoDevice(manager, "Unit" + std::to_string(node), node, ACC_DEV::kNodeGuarding) {
    parameters = ACC_SDO::CreateTx(acc, canopen_sim::kLegacyParameterObject, 0,
                                   static_cast<std::uint8_t>(parameter_size), page,
                                   static_cast<std::uint8_t>(parameter_size));
    parameters->SetLayout(kPageLayout);
    status_object = ACC_SDO::CreateRx(acc, canopen_sim::kLegacyStatusObject, 0,
                                      static_cast<std::uint8_t>(status_size), status,
                                      static_cast<std::uint8_t>(status_size));
    status_object->SetLayout(kStatusLayout);
  }
  // Moves at most one step per cycle and never waits: post the parameters, collect the result,
  // post the status read, collect that, then rest at step 4. A Post that returns false leaves the
  // step alone, so the next cycle tries again.
  void Execute() override {
    SdoResult r;
    switch (step.load(std::memory_order_relaxed)) {
      case 0:
        if (parameters->Post()) step.store(1, std::memory_order_relaxed);
        break;
      case 1:
        // Until the transfer is Done the step stays at 1 and the next cycle asks again. A finished
        // but failed transfer also moves on, with written left false for the test to see.
        if (parameters->Take(&r) != ACC_DEV::SdoState::Done) break;
        written = r.ok;
        step.store(2, std::memory_order_relaxed);
        break;
      case 2:
        if (status_object->Post()) step.store(3, std::memory_order_relaxed);
        break;
      case 3:
        if (status_object->Take(&r) != ACC_DEV::SdoState::Done) break;
        read = r.ok;
        // This runs inside the cycle, where the blocking form is refused. The flag starts as true,
        // so a false at the end proves that the call was made and turned down.
        blocking_read = status_object->Read(nullptr);
        // The release store pairs with the test's acquire load, so a test that sees 4 also sees
        // the flags and status bytes written before it. The earlier steps hand no data to another
        // thread and can be relaxed.
        step.store(4, std::memory_order_release);
        break;
      default:
        break;
    }
  }

  std::uint8_t page[100] = {};
  std::uint8_t status[28] = {};
  std::unique_ptr<ACC_SDO> parameters;
  std::unique_ptr<ACC_SDO> status_object;
  std::atomic<int> step{0};
  bool written = false, read = false, blocking_read = true;  // published by step 4
};

class XatUnitObjectsTest : public XatFixture {
 protected:
  void SetUp() override {
    XatFixture::SetUp();
    Install(XatBindingV5());
  }
  UnitObjectsDevice& AddUnit(int node, int parameter_size, int status_size) {
    auto d = std::make_unique<UnitObjectsDevice>(manager_, node, parameter_size, status_size);
    // The reference is taken before the move, which leaves d empty.
    UnitObjectsDevice& ref = *d;
    devices_.push_back(std::move(d));
    return ref;
  }
};

TEST_F(XatUnitObjectsTest, TheCyclePostsTheUnitsObjectsWhole) {
  canopen_sim::LegacyUnits units(Net());
  units.motion.SetFirmwareVersion(216);
  units.ink_supply.SetFirmwareVersion(105);
  Net().StartTicking();
  QELauto automation(&manager_);
  UnitObjectsDevice& motion = AddUnit(canopen_sim::kLegacyMotionNode, 100, 20);
  UnitObjectsDevice& ink = AddUnit(canopen_sim::kLegacyInkSupplyNode, 88, 28);
  // The pages are filled before Start because the first cycle may already post them. Motion gets 1
  // to 100 and ink 200 down to 113, so no value repeats within a page and a misplaced byte shows.
  for (int i = 0; i < 100; ++i) motion.page[i] = static_cast<std::uint8_t>(i + 1);
  for (int i = 0; i < 88; ++i) ink.page[i] = static_cast<std::uint8_t>(200 - i);
  automation.AddDevice(&motion);
  automation.AddDevice(&ink);
  // The count covers more than this test, so only its increase is compared: two devices with one
  // blocking read each give 2.
  const int refused = ACC_SDO::RefusedInCycle();

  ASSERT_TRUE(automation.Start()) << First().code;
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    return motion.step.load(std::memory_order_acquire) == 4 &&
           ink.step.load(std::memory_order_acquire) == 4;
  }));
  automation.Stop();

  for (UnitObjectsDevice* d : {&motion, &ink}) {
    SCOPED_TRACE(d->Name());
    EXPECT_TRUE(d->written);
    EXPECT_TRUE(d->read);
    EXPECT_FALSE(d->blocking_read);
  }
  EXPECT_EQ(ACC_SDO::RefusedInCycle(), refused + 2);

  // Builds the bytes a unit should have received by applying the layout to the device's page.
  // Exactly one stored parameter object per unit also shows that nothing was posted twice.
  const auto wire = [](const std::uint8_t* page, int size) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    fieldbus::ApplyLayout(kPageLayout, page, static_cast<std::size_t>(size), bytes.data(),
                          bytes.size());
    return bytes;
  };
  ASSERT_EQ(units.motion.Parameters().size(), 1u);
  EXPECT_EQ(units.motion.Parameters()[0], wire(motion.page, 100));
  ASSERT_EQ(units.ink_supply.Parameters().size(), 1u);
  EXPECT_EQ(units.ink_supply.Parameters()[0], wire(ink.page, 88));

  std::int16_t version = 0;
  // The version occupies the last two of motion's 20 status bytes, and 216 is the number given to
  // the simulated unit above.
  std::memcpy(&version, motion.status + 18, 2);
  EXPECT_EQ(version, 216);
}

}  // namespace
}  // namespace xat_test
