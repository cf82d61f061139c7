/*
 * Checks how accessors carry out SDO transfers: PDO configuration, object reads and writes with
 * byte layouts, bound SDO objects, posted transfers and startup errors. A scripted accessor stands
 * in for the bus; it answers reads from its objects map, records writes in order and fails
 * transfers while sdo_ok is false. Posted transfers run on a worker, so those tests hold them with
 * an event, wait for the state Done and then take the result, which frees the channel for the next
 * post. The manager's cycle counters and first error show what each transfer left behind.
 */
#include "fieldbus/acc_dev.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "fieldbus/acc_sdo.h"
#include "fieldbus/byte_layout.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/errors.h"
#include "frameworklib/qelapp.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/window_messages.h"
#include "support/wait_until.h"
#include "test_accessor.h"

namespace {

using fieldbus_test::ScriptedAccessor;
using fieldbus_test::SdoWrite;
using Bytes = std::vector<std::uint8_t>;

class SdoTest : public ::testing::Test {
 protected:
  SdoTest() {
    manager_.RegisterAccessorFactory("ixxat_can:", fieldbus_test::MakeXat);
    // The factory has to be registered first, since the address prefix selects it. It makes the
    // cast valid as well, because MakeXat supplies the scripted type. The 5 after the prefix is
    // the node number seen later in COB-IDs and error records.
    a_ = static_cast<ScriptedAccessor*>(CreateAccessor(&manager_, "Drive", "ixxat_can:5", nullptr));
    // Without this, transfers on an enabled accessor are refused with error 426.
    a_->SetOperational(true);
  }
  FieldBusManager manager_;
  ScriptedAccessor* a_;
};

TEST(ByteLayout, ReversesTheFieldsItNames) {
  const std::uint8_t in[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::uint8_t out[9] = {};
  // The digits 4 and 2 reverse fields of that size and 1 copies a byte, while the x adds nothing.
  // So 4 + 2 + 1 = 7 bytes are produced and the last two stay 0.
  EXPECT_EQ(fieldbus::ApplyLayout("42x1", in, 9, out, 9), 7u);
  EXPECT_EQ(Bytes(out, out + 9), (Bytes{4, 3, 2, 1, 6, 5, 7, 0, 0}));
  std::uint8_t small[3] = {};
  // The 2-byte field fits into three bytes, but the 4-byte field after it would end at 6, so the
  // conversion stops at 2.
  EXPECT_EQ(fieldbus::ApplyLayout("24", in, 9, small, 3), 2u);  // never past the buffer
  EXPECT_EQ(fieldbus::ApplyLayout(nullptr, in, 9, out, 9), 0u);
}

TEST_F(SdoTest, DownloadPdoConfigWritesTheObjects) {
  a_->objects[{0x1801, 0}] = {5};  // the node's highest sub-index
  // The fields are direction, PDO number, COB-ID, transmission type and the values for sub-indexes
  // 3 and 5. A value of -1 is not written, and an all-zero record ends the list.
  const PdoCommRecord comm[] = {
      {2, 2, 0x280, 255, 100, 50},  // a PDO the node transmits
      {2, 3, 0, 0, 0, 0},           // disabled
      {1, 1, 0x200, 1, -1, -1},     // a PDO the node receives
      {2, 4, -1, -1, 10, 20},       // highest sub-index unknown (read fails): 3 and 5 skipped
      {0, 0, 0, 0, 0, 0},
  };
  // A zero entry ends a mapping, so 0x99 is never written.
  const PdoMapRecord maps[] = {
      {2, 1, {0x60410010, 0x60640020, 0, 0x99}},
      {1, 2, {0}},
      {0, 0, {}},
  };
  EXPECT_TRUE(a_->DownloadPDOConfig(comm, maps));
  // PDO 2 goes to object 0x1801, one below its number, and its COB-ID gains the node: 0x280 + 5 =
  // 0x285, low byte first. A COB-ID of 0 sets bit 31 to disable the PDO, giving 0x80000005. A
  // mapping's count is set to 0 before its entries are written and to the real number afterwards,
  // because a CANopen node accepts new entries only while the mapping is off.
  const std::vector<SdoWrite> want = {
      {0x1801, 1, {0x85, 0x02, 0, 0}},
      {0x1801, 2, {255}},
      {0x1801, 3, {100, 0}},
      {0x1801, 5, {50, 0}},
      {0x1802, 1, {5, 0, 0, 0x80}},
      {0x1400, 1, {0x05, 0x02, 0, 0}},
      {0x1400, 2, {1}},
      {0x1A00, 0, {0}},
      {0x1A00, 1, {0x10, 0, 0x41, 0x60}},
      {0x1A00, 2, {0x20, 0, 0x64, 0x60}},
      {0x1A00, 0, {2}},
      {0x1601, 0, {0}},
      {0x1601, 0, {0}},
  };
  EXPECT_EQ(a_->writes, want);
  // Sub-index 0 is read only for the two transmit PDOs that carry values for 3 or 5. The failed
  // read counts in rx_count too.
  EXPECT_EQ(a_->reads, 2);
  EXPECT_EQ(manager_.CycleCounters().tx_count, want.size());
  EXPECT_EQ(manager_.CycleCounters().rx_count, 2u);

  a_->writes.clear();
  a_->sdo_ok = false;
  const PdoCommRecord one[] = {{1, 1, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}};
  EXPECT_FALSE(a_->DownloadPDOConfig(one, nullptr));
  // PDO numbers start at 1, so number 0 fails even though the transfers themselves would succeed.
  const PdoCommRecord bad[] = {{2, 0, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}};
  a_->sdo_ok = true;
  EXPECT_FALSE(a_->DownloadPDOConfig(bad, nullptr));
}

TEST_F(SdoTest, ObjectsWithLayouts) {
  const std::uint8_t program[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  EXPECT_TRUE(a_->WriteObject(0x2000, 1, 6, program, "42"));
  EXPECT_EQ(a_->writes.back(), (SdoWrite{0x2000, 1, {0x44, 0x33, 0x22, 0x11, 0x66, 0x55}}));
  EXPECT_TRUE(a_->WriteValue(0x2001, 0, 2, 0x1234, nullptr));
  EXPECT_EQ(a_->writes.back(), (SdoWrite{0x2001, 0, {0x34, 0x12}}));
  // A value holds at most 8 bytes, so a length of 9 is refused.
  EXPECT_FALSE(a_->WriteValue(0x2001, 0, 9, 0, nullptr));

  a_->objects[{0x2002, 0}] = {1, 2, 3, 4};
  std::uint8_t out[4] = {};
  EXPECT_EQ(a_->ReadObject(0x2002, 0, 4, out, "22"), 4);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{2, 1, 4, 3}));
  EXPECT_EQ(a_->ReadObject(0x2003, 0, 4, out, nullptr), 0);
  // Both reads are counted, but only the successful one adds its 4 bytes.
  EXPECT_EQ(manager_.CycleCounters().rx_count, 2u);
  EXPECT_EQ(manager_.CycleCounters().rx_bytes, 4u);

  const std::uint8_t data[] = {9, 8};
  // A record sends its data pointer's bytes, or its value when the pointer is null. 0x01020304 is
  // stored as 4, 3, 2, 1, and layout "4" turns that into 1, 2, 3, 4. The all-zero record ends the
  // table.
  const ObjectRecord table[] = {{0x3000, 1, 2, data, 0, nullptr},
                                {0x3001, 2, 4, nullptr, 0x01020304, "4"},
                                {0, 0, 0, nullptr, 0, nullptr}};
  a_->sdo_ok = false;
  // A refused write neither stops the table nor changes the result: the second record is still
  // sent.
  EXPECT_TRUE(a_->WriteObjects(table));
  EXPECT_EQ(a_->writes.back(), (SdoWrite{0x3001, 2, {1, 2, 3, 4}}));
}

TEST_F(SdoTest, SdoObjects) {
  std::uint8_t variable[8] = {};
  auto rx = ACC_SDO::CreateRx(a_, 0x2100, 3, 6, variable, 6);
  a_->objects[{0x2100, 3}] = {1, 2, 3, 4, 5, 6};
  // A null argument selects the bound variable. Passing a buffer, as further down, fills that one
  // and leaves the variable as it was.
  EXPECT_TRUE(rx->Read(nullptr));
  EXPECT_EQ(Bytes(variable, variable + 6), (Bytes{1, 2, 3, 4, 5, 6}));
  rx->SetLayout("42");
  std::uint8_t other[8] = {};
  EXPECT_TRUE(rx->Read(other));
  EXPECT_EQ(Bytes(other, other + 6), (Bytes{4, 3, 2, 1, 6, 5}));

  // The object has 4 bytes on the wire but the variable only 2, so the rest is sent as zeros.
  auto tx = ACC_SDO::CreateTx(a_, 0x2101, 0, 4, variable, 2);
  EXPECT_TRUE(tx->Write(nullptr));
  EXPECT_EQ(a_->writes.back(), (SdoWrite{0x2101, 0, {1, 2, 0, 0}}));
  EXPECT_EQ(tx->kind(), ACC_SDO::kWrite);

  a_->SetOperational(false);
  EXPECT_FALSE(tx->Write(nullptr));
  EXPECT_EQ(manager_.FirstError().code, 426);
  EXPECT_EQ(manager_.FirstError().node, 5);

  // Disabled takes precedence over not operational: transfers report success and nothing reaches
  // the bus.
  a_->SetEnabled(false);
  const std::size_t writes = a_->writes.size();
  EXPECT_TRUE(tx->Write(nullptr));
  EXPECT_TRUE(rx->Read(nullptr));
  EXPECT_EQ(a_->writes.size(), writes);

  auto huge = ACC_SDO::CreateRx(a_, 1, 0, 255, nullptr, 255);  // cut to the wire buffer
  a_->SetEnabled(true);
  a_->SetOperational(true);
  a_->objects[{1, 0}] = Bytes(200, 7);
  EXPECT_TRUE(huge->Read(nullptr));
  EXPECT_EQ(huge->Wire()[127], 7);
}

TEST_F(SdoTest, AsynchronousTransfersRunOnTheWorkerOneAtATime) {
  using State = ACC_DEV::SdoState;
  platform::Event release(true, false);
  // The held transfer cannot finish until release is set, which makes the Busy state and the
  // refused second post certain rather than a matter of timing.
  a_->hold = &release;
  a_->objects[{0x6098, 0}] = {35};
  ASSERT_TRUE(a_->PostSdoRead(0x6098, 0, 1));
  SdoResult r;
  EXPECT_EQ(a_->TakeSdoResult(&r), State::Busy);
  EXPECT_FALSE(a_->PostSdoWrite(0x6060, 0, 1, 6));  // one transfer in flight
  release.Set();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return a_->SdoChannelState() == State::Done; }));
  ASSERT_EQ(a_->TakeSdoResult(&r), State::Done);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.Value(), 35u);
  // Taking a finished result returns the channel to Idle, so the same result cannot be taken
  // twice.
  EXPECT_EQ(a_->TakeSdoResult(&r), State::Idle);  // taken once
  EXPECT_EQ(manager_.CycleCounters().rx_count, 1u);

  // A refused write: failed, no bytes, counted as transmitted.
  a_->sdo_ok = false;
  ASSERT_TRUE(a_->PostSdoWrite(0x6060, 0, 1, 6));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return a_->SdoChannelState() == State::Done; }));
  ASSERT_EQ(a_->TakeSdoResult(&r), State::Done);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.bytes, 0);
  ASSERT_FALSE(a_->writes.empty());
  EXPECT_EQ(a_->writes.back(), (fieldbus_test::SdoWrite{0x6060, 0, {6}}));
  EXPECT_EQ(manager_.CycleCounters().tx_count, 1u);

  // Bad lengths are refused; a disabled accessor answers at once without a transfer.
  EXPECT_FALSE(a_->PostSdoRead(0x1000, 0, 0));
  EXPECT_FALSE(a_->PostSdoWrite(0x1000, 0, 9, 0));
  a_->SetEnabled(false);
  const int reads = a_->reads;
  ASSERT_TRUE(a_->PostSdoRead(0x1000, 0, 4));
  // No wait is needed here: a disabled accessor has its result ready as soon as the post returns.
  ASSERT_EQ(a_->TakeSdoResult(&r), State::Done);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(a_->reads, reads);
}

Bytes Counting(int n, int first) {
  Bytes b(static_cast<std::size_t>(n));
  std::iota(b.begin(), b.end(), static_cast<std::uint8_t>(first));
  return b;
}

TEST_F(SdoTest, PostedTransfersCarryPagesAndDomainObjects) {
  using State = ACC_DEV::SdoState;
  SdoResult r;
  const auto done = [&] { return a_->SdoChannelState() == State::Done; };

  // An 88-byte domain object read whole; the first 8 bytes also in the result.
  const Bytes object = Counting(88, 1);
  a_->objects[{0x2400, 1}] = object;
  ASSERT_TRUE(a_->PostSdoRead(0x2400, 1, 88));
  ASSERT_TRUE(testing_support::WaitUntil(done));
  std::uint8_t got[ACC_DEV::kMaxPostedSdo] = {};
  ASSERT_EQ(a_->TakeSdoResult(&r, got, sizeof got), State::Done);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 88);
  EXPECT_EQ(r.received, 88);
  EXPECT_EQ(Bytes(got, got + 88), object);
  // Value is the first 8 bytes read low byte first, here 0x0807060504030201.
  EXPECT_EQ(r.Value(), platform::LoadLe64(object.data()));
  EXPECT_EQ(manager_.CycleCounters().rx_bytes, 88u);

  // A shorter object than asked for: the bytes it has, and how many.
  a_->objects[{0x2400, 2}] = Counting(12, 1);
  ASSERT_TRUE(a_->PostSdoRead(0x2400, 2, 20));
  ASSERT_TRUE(testing_support::WaitUntil(done));
  ASSERT_EQ(a_->TakeSdoResult(&r, got, sizeof got), State::Done);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.received, 12);
  // The buffer still held bytes 13 to 20 of the previous object. Zeros there show that Take fills
  // the whole requested length, not just the 12 bytes received.
  EXPECT_EQ(Bytes(got, got + 20), [] {
    Bytes b = Counting(12, 1);
    b.resize(20);
    return b;
  }());

  // A 100-byte page goes out as it was when posted, whatever the caller does to it afterwards.
  platform::Event release(true, false);
  a_->hold = &release;
  Bytes page = Counting(100, 0);
  const Bytes posted = page;
  ASSERT_TRUE(a_->PostSdoWriteBytes(0x2500, 0, 100, page.data()));
  // Changed while the transfer is still held, so an accessor that kept only the pointer would send
  // 0xEE.
  std::fill(page.begin(), page.end(), 0xEE);
  release.Set();
  ASSERT_TRUE(testing_support::WaitUntil(done));
  ASSERT_EQ(a_->TakeSdoResult(&r), State::Done);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(a_->writes.back(), (SdoWrite{0x2500, 0, posted}));

  // A failed read leaves the caller's bytes alone.
  a_->sdo_ok = false;
  std::fill(std::begin(got), std::end(got), 0x55);
  ASSERT_TRUE(a_->PostSdoRead(0x2400, 1, 88));
  ASSERT_TRUE(testing_support::WaitUntil(done));
  ASSERT_EQ(a_->TakeSdoResult(&r, got, sizeof got), State::Done);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(got[0], 0x55);

  EXPECT_FALSE(a_->PostSdoRead(0x2400, 1, ACC_DEV::kMaxPostedSdo + 1));
  EXPECT_FALSE(a_->PostSdoWriteBytes(0x2500, 0, ACC_DEV::kMaxPostedSdo + 1, page.data()));
  EXPECT_FALSE(a_->PostSdoWriteBytes(0x2500, 0, 0, page.data()));
  EXPECT_FALSE(a_->PostSdoWriteBytes(0x2500, 0, 4, nullptr));
  // A refused post must leave the channel free for the next one.
  EXPECT_EQ(a_->SdoChannelState(), State::Idle);
}

// A unit's SDO objects in the automation cycle: posted and taken there, carried by the SDO
// worker; the blocking forms are refused, so the cycle never waits on the bus.
TEST_F(SdoTest, TheCycleNeverRunsABlockingTransfer) {
  using State = ACC_DEV::SdoState;
  platform::ScopedClock clock(automation_test::TestClock());
  automation_test::FakeWait wait(automation_test::TestClock(), 5);
  automation_test::TraceDevice unit("Unit", nullptr);
  QELauto automation{&manager_};
  automation.AddDevice(&unit);
  automation.BeginLoop();
  // Runs the given code inside the device's execute step, so the accessor sees it as part of the
  // automation cycle. The hook is cleared afterwards so that it cannot run again with references
  // to finished locals.
  const auto cycle = [&](std::function<void()> execute) {
    unit.on_execute = std::move(execute);
    EXPECT_TRUE(automation.RunCycle(wait));
    unit.on_execute = nullptr;
  };
  const auto done = [&] { return a_->SdoChannelState() == State::Done; };
  SdoResult r;

  Bytes page = Counting(100, 0);
  auto page_sdo = ACC_SDO::CreateTx(a_, 0x2500, 0, 100, page.data(), 100);
  // The layout covers the whole page: one reversed pair and 98 single bytes make 100. The status
  // layout does the same with 4 + 16 = 20.
  page_sdo->SetLayout(("2" + std::string(98, '1')).c_str());
  std::uint8_t status[20] = {};
  auto status_sdo = ACC_SDO::CreateRx(a_, 0x2510, 0, 20, status, 20);
  status_sdo->SetLayout(("4" + std::string(16, '1')).c_str());
  a_->objects[{0x2510, 0}] = Counting(20, 1);

  // The page converted when posted; a later change of the buffer does not reach the wire.
  platform::Event release(true, false);
  a_->hold = &release;
  bool posted = false;
  cycle([&] { posted = page_sdo->Post(); });
  ASSERT_TRUE(posted);
  cycle([&] { posted = status_sdo->Post(); });
  EXPECT_FALSE(posted);  // one transfer at a time
  page[0] = 0xEE;
  release.Set();
  ASSERT_TRUE(testing_support::WaitUntil(done));
  State state = State::Idle;
  cycle([&] { state = page_sdo->Take(&r); });
  ASSERT_EQ(state, State::Done);
  EXPECT_TRUE(r.ok);
  Bytes want = Counting(100, 0);
  // Only the first pair differs from the original page. The 0xEE stored after the post must not
  // show up.
  std::swap(want[0], want[1]);
  EXPECT_EQ(a_->writes.back(), (SdoWrite{0x2500, 0, want}));

  // The status read lands in the bound buffer through the layout.
  cycle([&] { posted = status_sdo->Post(); });
  ASSERT_TRUE(posted);
  ASSERT_TRUE(testing_support::WaitUntil(done));
  cycle([&] { state = status_sdo->Take(&r); });
  ASSERT_EQ(state, State::Done);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(Bytes(status, status + 6), (Bytes{4, 3, 2, 1, 5, 6}));

  // The blocking forms in the cycle: refused and logged, nothing on the bus.
  automation_test::LogCapture log;
  // The count is shared by all SDO objects, so the test compares against its value beforehand
  // instead of a fixed number.
  const int refused = ACC_SDO::RefusedInCycle();
  const int reads = a_->reads;
  const std::size_t writes = a_->writes.size();
  bool read = true, written = true;
  cycle([&] {
    read = status_sdo->Read(nullptr);
    written = page_sdo->Write(nullptr);
  });
  EXPECT_FALSE(read);
  EXPECT_FALSE(written);
  EXPECT_EQ(ACC_SDO::RefusedInCycle(), refused + 2);
  EXPECT_EQ(a_->reads, reads);
  EXPECT_EQ(a_->writes.size(), writes);
  EXPECT_EQ(log.Count("Drive: blocking SDO read 0x2510/0 refused in the automation cycle"), 1);
  // Zero here means that no transfer ran inside the cycle; the posted ones were carried by the
  // worker.
  EXPECT_EQ(a_->in_cycle.load(), 0);

  // Outside the cycle the same objects block as before.
  EXPECT_TRUE(status_sdo->Read(nullptr));
  EXPECT_EQ(a_->reads, reads + 1);

  // A node that is not operational: nothing posted, 426 as the blocking form raises.
  a_->SetOperational(false);
  cycle([&] { posted = page_sdo->Post(); });
  EXPECT_FALSE(posted);
  EXPECT_EQ(manager_.FirstError().code, 426);
  EXPECT_EQ(a_->SdoChannelState(), State::Idle);
  automation.ClearDevices();
}

TEST_F(SdoTest, StartupResultsBecomeDeviceErrors) {
  // The main window queue is shared by the whole process, so messages left by earlier tests are
  // removed before the order is checked.
  while (platform::MainWindowQueue().Get(0)) {
  }
  QELdrv owner("Inverter", 9);
  owner.AttachAccessor(a_, a_);
  // Results 2 to 8 map to these codes in turn, for example 2 to 431 and 8 to 435; the codes do not
  // rise with the results.
  const int want[] = {431, 432, 429, 433, 430, 428, 435};
  for (int result = 2; result <= 8; ++result) a_->ReportStartupResult(result);
  for (int code : want) {
    SCOPED_TRACE(code);
    auto m = platform::MainWindowQueue().Get(0);
    ASSERT_TRUE(m.has_value());
    const auto* r = dynamic_cast<const ErrorRecord*>(m->payload.get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->code, code);
    EXPECT_EQ(r->unit, 9);
    EXPECT_EQ(r->axis, -1);
  }
  // These errors go to the owning device through the queue and leave the manager's first error
  // unset.
  EXPECT_FALSE(manager_.FirstErrorSet());
  // The accessor outlives the local owner, so it is detached before owner is destroyed.
  owner.AttachAccessor(nullptr, nullptr);
}

TEST_F(SdoTest, StartupResultOneAsksForARestart) {
  // Unlike results 2 to 8, this one is raised on the manager with the node number. Results 0 and
  // 9, on either side of the known range, raise nothing there.
  a_->ReportStartupResult(1);
  EXPECT_EQ(manager_.FirstError().code, 400);
  EXPECT_EQ(manager_.FirstError().node, 5);
  EXPECT_TRUE(manager_.ClearFirstError());
  a_->ReportStartupResult(0);
  a_->ReportStartupResult(9);
  EXPECT_FALSE(manager_.FirstErrorSet());
}

}  // namespace
