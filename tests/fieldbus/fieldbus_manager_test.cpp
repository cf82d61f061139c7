/*
 * Covers the fieldbus manager and its accessors: choosing an accessor from an address text, lookup
 * by board, line and node, keeping the first error, starting and stopping transports, and moving
 * process data. Scripted accessors and transports note calls in the shared Events list, so their
 * order can be checked, and a fake clock lets waits be measured. In a cycle LatchRxPDOs takes
 * delivered samples into the bound buffers and SendTxPDOs offers the output buffers;
 * ProcessDataTest sets up one accessor for both.
 */
#include "fieldbus/fieldbus_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fieldbus/virtual_accessor.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/log.h"
#include "frameworklib/qelapp.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "support/temp_dir.h"
#include "test_accessor.h"

namespace {

using fieldbus_test::Events;
using fieldbus_test::ScriptedAccessor;
using fieldbus_test::ScriptedTransport;

// Member order matters: clock_ must be bound before scoped_ takes it, and manager_ is last, so it
// is destroyed first, while the clock and the work folder are still there. log_start_ is read
// before manager_ is built, so lines logged by its constructor count as well.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() : scoped_(clock_) {
    // The event list is shared between tests, so whatever an earlier one left is thrown away here.
    Events().Take();
    manager_.RegisterAccessorFactory("ixxat_can:", fieldbus_test::MakeXat);
    manager_.RegisterAccessorFactory("vantel_vek:", fieldbus_test::MakeVek);
    manager_.RegisterAccessorFactory("modbus:", fieldbus_test::MakeModbus);
  }
  ScriptedAccessor* Scripted(const char* address, QELdrv* owner = nullptr) {
    // The cast holds only for the prefixes registered in the constructor; a virtual_can: address
    // does not go through those factories.
    return static_cast<ScriptedAccessor*>(CreateAccessor(&manager_, "Dev", address, owner));
  }
  // Lines logged since the test began.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    for (std::uint64_t n = log_start_; n < GetLog()->Produced(); ++n) {
      LogEntry e{};
      if (GetLog()->ReadEntry(n, e)) lines.emplace_back(e.text);
    }
    return lines;
  }

  testing_support::TempWorkDir dir_;
  platform::FakeClock& clock_ = fieldbus_test::TestClock();
  platform::ScopedClock scoped_;
  std::uint64_t log_start_ = GetLog()->Produced();
  FieldBusManager manager_;
};

TEST_F(ManagerTest, AddressChoosesTheAccessor) {
  // Board 32 stands for a virtual accessor, and a line and node after the prefix also claim
  // transport 2. Node 300 is out of range and comes out as 0; of "can3:9 can0:4" the first pair
  // counts.
  const struct {
    const char* address;
    bool made;
    std::uint16_t transport;
    int board, line, node;
  } cases[] = {
      {"virtual_can:anything", true, 0, 32, 0, 0},
      {"x virtual_can:", true, 0, 32, 0, 0},  // the prefix may stand anywhere
      {"virtual:virtual_can:can1:5", true, 2, 32, 1, 5},
      {"virtual:virtual_can:can3:9 can0:4", true, 2, 32, 3, 9},
      {"virtual:virtual_can:can0:300", true, 2, 32, 0, 0},
      {"virtual:can1:5", false, 0, 0, 0, 0},
      {"ixxat_can:17", true, 1, 0, 0, 17},
      {"vantel_vek:2->can1:10", true, 2, 2, 1, 10},
      {"ixxat_can:3 modbus:4", true, 1, 0, 0, 3},  // searched in the fixed order
      {"modbus:4", true, 4, 0, 0, 4},
      {"can0:5", false, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    QELdrv owner("Owner", 1);
    ACC_DEV* a = CreateAccessor(&manager_, "Owner", c.address, &owner);
    ASSERT_EQ(a != nullptr, c.made);
    if (!c.made) {
      EXPECT_EQ(owner.accessor(), nullptr);
      continue;
    }
    EXPECT_EQ(a->Transport(), c.transport);
    EXPECT_EQ(a->board, c.board);
    EXPECT_EQ(a->line, c.line);
    EXPECT_EQ(a->node, c.node);
    EXPECT_EQ(owner.accessor(), a);
    EXPECT_EQ(a->owner, &owner);
    EXPECT_STREQ(a->DeviceName(), "Owner");
    EXPECT_TRUE(a->Enabled());
    // The owner outlives its accessor here, so deletion has to clear the owner's pointer as well.
    manager_.DeleteAccessors();
    EXPECT_EQ(owner.accessor(), nullptr);
  }
  FieldBusManager bare;  // no factories registered: no CANopen accessor in this program
  EXPECT_EQ(CreateAccessor(&bare, "Drive", "ixxat_can:5", nullptr), nullptr);
  EXPECT_FALSE(manager_.RegisterAccessorFactory("virtual_can:", fieldbus_test::MakeXat));
}

TEST_F(ManagerTest, VirtualAccessorIdentity) {
  ACC_DEV* a = CreateAccessor(&manager_, "V", "virtual_can:", nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->node_config[0], 14);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(a->node_config[i], 0x80);
  // A receive PDO added turns the next node_config entry from 0x80 to 0x88, starting at entry 1.
  a->AddRxPDO(nullptr, 0, 0);
  a->AddRxPDO(nullptr, 0, 0);
  EXPECT_EQ(a->node_config[1], 0x88);
  EXPECT_EQ(a->node_config[2], 0x88);
  EXPECT_EQ(a->node_config[3], 0x80);
  std::uint8_t buffer[4] = {1, 2, 3, 4};
  EXPECT_EQ(a->ReadSDO(0x1000, 0, 4, buffer, true), 4);
  EXPECT_TRUE(a->SendSDO(0x1000, 0, 4, buffer));
  a->SetOperational(true);
  EXPECT_TRUE(a->GoOffline());
  EXPECT_FALSE(a->Operational());
  EXPECT_EQ(manager_.TransportBits(), 0);
  // Made without a manager, so the unique_ptr owns it and the manager's count stays at 1.
  std::unique_ptr<ACC_DEV_VIRTUAL> loose = CreateVirtualAccessor("virtual:virtual_can:can1:7");
  EXPECT_EQ(loose->node, 7);
  EXPECT_EQ(manager_.AccessorCount(), 1);
}

// The lookup used to be indexed board x 198 + line x 64 + node, which put line 3 and nodes of
// 64 and above on other devices' places.
TEST_F(ManagerTest, LookupKeepsLine3AndHighNodesApart) {
  // The addresses clash in pairs under board x 198 + line x 64 + node: the first two both give 198
  // (1 x 198 and 3 x 64 + 6), the next two both give 64. The last two share line and node and
  // differ in board.
  const char* addresses[] = {"vantel_vek:1->can0:0",  "vantel_vek:0->can3:6",
                             "vantel_vek:0->can1:0",  "vantel_vek:0->can0:64",
                             "vantel_vek:1->can0:70", "ixxat_can:70"};
  std::vector<ACC_DEV*> made;
  for (const char* a : addresses) made.push_back(Scripted(a));
  EXPECT_EQ(manager_.FindAccessor(1, 0, 0), made[0]);
  EXPECT_EQ(manager_.FindAccessor(0, 3, 6), made[1]);
  EXPECT_EQ(manager_.FindAccessor(0, 1, 0), made[2]);
  EXPECT_EQ(manager_.FindAccessor(0, 0, 64), made[3]);
  EXPECT_EQ(manager_.FindAccessor(1, 0, 70), made[4]);
  EXPECT_EQ(manager_.FindAccessor(0, 0, 70), made[5]);
  EXPECT_EQ(manager_.FindAccessor(0, 0, 1), nullptr);
  EXPECT_EQ(manager_.TransportBits(), 3);
  manager_.DeleteAccessors();
  EXPECT_EQ(manager_.FindAccessor(1, 0, 0), nullptr);
  EXPECT_EQ(manager_.TransportBits(), 0);
}

TEST_F(ManagerTest, AccessorListHasRoomForEveryDevice) {
  for (int i = 0; i < FieldBusManager::kMaxAccessors; ++i)
    ASSERT_NE(CreateAccessor(&manager_, "V", "virtual_can:", nullptr), nullptr);
  // A full list refuses the accessor and leaves the count alone.
  EXPECT_EQ(CreateAccessor(&manager_, "V", "virtual_can:", nullptr), nullptr);
  EXPECT_EQ(manager_.AccessorCount(), FieldBusManager::kMaxAccessors);
}

TEST_F(ManagerTest, DeviceAndAccessorForgetEachOther) {
  auto device = std::make_unique<QELdrv>("Drive", 1);
  ACC_DEV* a = CreateAccessor(&manager_, "Drive", "virtual_can:", device.get());
  ASSERT_EQ(device->accessor_core(), a);
  device.reset();  // the device goes first: the accessor no longer names it
  EXPECT_EQ(a->owner, nullptr);
  manager_.DeleteAccessors();

  QELdrv kept("Kept", 2);
  CreateAccessor(&manager_, "Kept", "virtual_can:", &kept);
  manager_.DeleteAccessors();  // the accessor goes first
  // Both pointers of the surviving device must be cleared, and FindPoint must then answer 0 rather
  // than reach through them.
  EXPECT_EQ(kept.accessor(), nullptr);
  EXPECT_EQ(kept.accessor_core(), nullptr);
  EXPECT_EQ(kept.FindPoint("x", 0), 0u);
}

TEST_F(ManagerTest, FirstErrorRules) {
  RaiseFieldBusError(&manager_, 0, 412, 3, 9, 1, "first");
  // Dropped, because an error already stands: the fields checked below are all from the first
  // call.
  RaiseFieldBusError(&manager_, 1, 419, 0, 5, 0, nullptr);
  FieldBusFirstError e = manager_.FirstError();
  EXPECT_EQ(e.code, 412);
  EXPECT_EQ(e.sub, 3);
  EXPECT_EQ(e.node, 9);
  EXPECT_EQ(e.extra, 1);
  EXPECT_STREQ(e.text, "first");
  EXPECT_FALSE(LatchRxPDOs(&manager_));
  EXPECT_TRUE(manager_.ClearFirstError());
  EXPECT_TRUE(LatchRxPDOs(&manager_));

  // Sub-code -38 turns 411 and 413 into 427, with the original code moved into the node field; 415
  // keeps its own code. The last column tells whether ClearFirstError may remove the error: 427
  // and 419 to 421 stay.
  const struct {
    int code, sub;
    int want_code, want_node;
    bool clears;
  } cases[] = {
      {413, -38, 427, 413, false}, {411, -38, 427, 411, false}, {415, -38, 415, 5, true},
      {422, 0, 422, 5, true},      {419, 0, 419, 5, false},     {420, 0, 420, 5, false},
      {421, 4, 421, 5, false},     {426, 0, 426, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // A fresh manager for each case, since an error that cannot be cleared would block the next
    // one.
    FieldBusManager manager;
    manager.RaiseError(0, c.code, c.sub, 5, 0, nullptr);
    e = manager.FirstError();
    EXPECT_EQ(e.code, c.want_code);
    EXPECT_EQ(e.node, c.want_node);
    EXPECT_EQ(manager.ClearFirstError(), c.clears);
    EXPECT_EQ(manager.FirstErrorSet(), !c.clears);
  }
}

TEST_F(ManagerTest, FatalErrorsStopTheBusOnlyInStoppingMode) {
  ScriptedTransport can("can");
  manager_.RegisterTransport(1, &can);
  ScriptedAccessor* a = Scripted("ixxat_can:3");
  a->SetOperational(true);
  // Raised with 0 as first argument and before any Start, even 419 is only recorded: no transport
  // event, and the accessor stays operational.
  manager_.RaiseError(0, 419, 0, 3, 0, nullptr);
  EXPECT_TRUE(Events().Take().empty());
  EXPECT_TRUE(a->Operational());
  manager_.Start(nullptr);
  Events().Take();
  // The stop runs in two rounds: the device is shut down before its bus stops, then goes offline
  // before the transport closes.
  manager_.RaiseError(1, 413, -38, 3, 0, nullptr);
  EXPECT_EQ(Events().Take(),
            (std::vector<std::string>{"shutdown 3", "stopbus can", "offline 3", "close can"}));
  EXPECT_FALSE(manager_.ClearFirstError());
  manager_.Start(nullptr);
  Events().Take();
  // That this error can be cleared below shows that Start dropped the earlier one, which could not
  // be.
  manager_.RaiseError(1, 422, 1, 3, 0, nullptr);  // fatal too: the bus stops, the error clears
  EXPECT_EQ(Events().Take().size(), 4u);
  EXPECT_TRUE(manager_.ClearFirstError());
}

TEST_F(ManagerTest, StartAndStopInTransportOrder) {
  ScriptedTransport can("can"), boards("boards"), modbus("modbus");
  // Registration order does not count: start and stop go by transport number, so can (1) comes
  // before modbus (4). No accessor uses boards (2), so it gets no call.
  manager_.RegisterTransport(4, &modbus);
  manager_.RegisterTransport(1, &can);
  manager_.RegisterTransport(2, &boards);
  ScriptedAccessor* m = Scripted("modbus:7");
  Scripted("ixxat_can:3");
  // Two receive PDOs give the two enable events for node 7; node 3 has none and gets none.
  m->AddRxPDO(nullptr, 0, 0);
  m->AddRxPDO(nullptr, 0, 0);
  EXPECT_EQ(manager_.TransportBits(), 5);

  const std::int64_t before = clock_.MonotonicNs();
  ASSERT_TRUE(StartFieldBus(&manager_, nullptr));
  EXPECT_EQ(clock_.MonotonicNs(), before);  // never stopped: no wait
  EXPECT_EQ(Events().Take(),
            (std::vector<std::string>{"start can", "start modbus", "enable 7 1", "enable 7 2"}));
  EXPECT_EQ(manager_.guard_time_ms, 500);
  EXPECT_EQ(manager_.lifetime_factor, 4);
  EXPECT_EQ(manager_.board_bitrate_code, 3);

  StopFieldBus(&manager_);
  EXPECT_EQ(Events().Take(),
            (std::vector<std::string>{"shutdown 7", "shutdown 3", "stopbus can", "stopbus modbus",
                                      "offline 7", "offline 3", "close can", "close modbus"}));
  // A new start waits until 3 s have passed since the stop; the flashing tool waits 2.
  const std::int64_t stopped = clock_.MonotonicNs();
  // This wait counts towards the next start, which then adds only what is missing to 3 s.
  manager_.WaitAfterStop();
  EXPECT_GE(clock_.MonotonicNs() - stopped, 2'000'000'000);
  modbus.start_ok = false;
  EXPECT_FALSE(StartFieldBus(&manager_, nullptr));
  EXPECT_GE(clock_.MonotonicNs() - stopped, 3'000'000'000);
  EXPECT_EQ(Events().Take()[0], "start can");
  EXPECT_EQ(manager_.FirstError().code, 402);

  // The spacing runs on the monotonic clock: a wall clock set back an hour after the stop
  // does not make the next start wait an hour.
  StopFieldBus(&manager_);
  Events().Take();
  const std::int64_t second_stop = clock_.MonotonicNs();
  clock_.SetWallSeconds(clock_.Now().seconds - 3600);
  modbus.start_ok = true;
  EXPECT_TRUE(StartFieldBus(&manager_, nullptr));
  // The wall clock was moved but not the monotonic one, so the difference is the wait itself:
  // within 2 to 4 s, not 3600.
  EXPECT_GE(clock_.MonotonicNs() - second_stop, 2'000'000'000);
  EXPECT_LT(clock_.MonotonicNs() - second_stop, 4'000'000'000);

  // A stop taken on a clock since replaced by one far behind it: the next start does not wait
  // until the new clock catches up.
  platform::FakeClock ahead;
  // Puts this clock an hour or more beyond clock_, so once clock_ is back the stop time lies in
  // the future.
  ahead.AdvanceNs(clock_.MonotonicNs() + 3'600'000'000'000);
  platform::SetClock(&ahead);
  StopFieldBus(&manager_);
  platform::SetClock(&clock_);
  Events().Take();
  const std::int64_t third_stop = clock_.MonotonicNs();
  EXPECT_TRUE(StartFieldBus(&manager_, nullptr));
  manager_.WaitAfterStop();
  EXPECT_EQ(clock_.MonotonicNs(), third_stop);
  StopFieldBus(&manager_);  // the transports end with this body, before the manager
}

TEST_F(ManagerTest, StartWithoutTransportsSucceedsAtOnce) {
  CreateAccessor(&manager_, "V", "virtual_can:", nullptr);
  EXPECT_TRUE(StartFieldBus(&manager_, nullptr));
  EXPECT_EQ(manager_.LogCategory(), 0);  // nothing started, nothing registered
  // A board line without the board transport in this program: skipped and logged.
  CreateAccessor(&manager_, "V", "virtual:virtual_can:can1:4", nullptr);
  EXPECT_TRUE(StartFieldBus(&manager_, nullptr));
  EXPECT_EQ(LogLines().back(), "StartFieldBus: transport 2 not in this program");
}

class ProcessDataTest : public ManagerTest {
 protected:
  ProcessDataTest() {
    // Receive index 0 writes to a bound buffer, 1 to its own storage and 2 directly; transmit
    // index 0 takes the default identifier and 1 a given one. Indexes start at 0, while PDO names
    // count from 1.
    a_ = Scripted("ixxat_can:5");
    a_->AddRxPDO(&in1_, 0, 0);
    a_->AddRxPDO(nullptr, 0, 0);  // into the entry's own storage
    a_->AddRxPDO(&in3_, 0, ACC_DEV::kRxDirect);
    a_->AddTxPDO(&out1_, 0);
    a_->AddTxPDO(nullptr, 0x250);
  }
  std::uint64_t In2() const { return platform::LoadLe64(a_->Rx(1).destination); }

  ScriptedAccessor* a_;
  std::uint8_t in1_[8] = {};
  std::uint64_t in3_ = 0;
  std::uint8_t out1_[8] = {};
};

TEST_F(ProcessDataTest, DefaultsOfThePdoEntries) {
  EXPECT_EQ(a_->Rx(0).cob_base, 0x180);
  EXPECT_EQ(a_->Rx(2).cob_base, 0x380);
  EXPECT_EQ(a_->Tx(0).cob_base, 0x200);
  EXPECT_EQ(a_->Tx(1).cob_base, 0x250);
  EXPECT_EQ(a_->Rx(1).destination, &a_->Rx(1).own_value);
  EXPECT_EQ(a_->RxFlags(), ACC_DEV::kRxDirect);
  // Eight more on top of two would be ten, but the list stops at 8. Entry 5 has no default
  // identifier: the CANopen predefined set ends at the fourth PDO.
  for (int i = 0; i < 8; ++i) a_->AddTxPDO(nullptr, 0);
  EXPECT_EQ(a_->TxPdoCount(), 8);
  EXPECT_EQ(a_->Tx(5).cob_base, 0);
}

TEST_F(ProcessDataTest, QueuedSamplesKeepEveryValue) {
  EXPECT_EQ(a_->DeliverRxPDO(0, 0x11, 1), ACC_DEV::Delivery::Queued);
  EXPECT_EQ(a_->DeliverRxPDO(1, 0x22, 2), ACC_DEV::Delivery::Queued);
  EXPECT_EQ(a_->DeliverRxPDO(0, 0x33, 3), ACC_DEV::Delivery::Queued);
  EXPECT_EQ(a_->DeliverRxPDO(7, 0x44, 4), ACC_DEV::Delivery::NoSuchPdo);
  // One latch takes at most one sample for each PDO, so 0x33 stays queued. Bit n of
  // ReceivedThisCycle stands for PDO index n: 0b011 means indexes 0 and 1.
  EXPECT_TRUE(LatchRxPDOs(&manager_));
  EXPECT_EQ(in1_[0], 0x11);
  EXPECT_EQ(In2(), 0x22u);
  EXPECT_EQ(a_->ReceivedThisCycle(), 0b011u);
  EXPECT_EQ(a_->Rx(1).stamp, 2u);
  LatchRxPDOs(&manager_);  // the second sample of PDO 1 comes a cycle later
  EXPECT_EQ(in1_[0], 0x33);
  EXPECT_EQ(a_->ReceivedThisCycle(), 0b001u);
  LatchRxPDOs(&manager_);
  EXPECT_EQ(a_->ReceivedThisCycle(), 0u);
}

TEST_F(ProcessDataTest, DirectModeTakesOnlyChanges) {
  EXPECT_EQ(a_->DeliverRxPDO(2, 0x0102030405060708, 9), ACC_DEV::Delivery::Direct);
  LatchRxPDOs(&manager_);
  EXPECT_EQ(in3_, 0x0102030405060708u);
  EXPECT_EQ(a_->ReceivedThisCycle(), 0b100u);
  // The same value with a newer stamp does not count as received: in direct mode only a changed
  // value sets the bit.
  a_->DeliverRxPDO(2, 0x0102030405060708, 10);
  LatchRxPDOs(&manager_);
  EXPECT_EQ(a_->ReceivedThisCycle(), 0u);
}

TEST_F(ProcessDataTest, ForcedBitsApplyToEveryPdo) {
  a_->Rx(0).mask = ~std::uint64_t{0xF0};
  a_->Rx(0).set = 0x0F;
  // One forced entry affects the whole accessor: index 0 gives (0xFF & ~0xF0) | 0x0F = 0x0F, and
  // all four PDOs count as received though only one was delivered.
  a_->AddRxPDO(nullptr, 0, ACC_DEV::kRxForced);
  a_->DeliverRxPDO(0, 0xFF, 1);
  LatchRxPDOs(&manager_);
  EXPECT_EQ(in1_[0], 0x0F);
  EXPECT_EQ(a_->ReceivedThisCycle(), 0b1111u);
}

TEST_F(ProcessDataTest, OverrunEmptiesTheQueueAndSaysSo) {
  // One slot stays free, so the queue holds kRxQueueSize - 1 samples, here numbered 0 to 126; the
  // next one overruns.
  for (int i = 0; i < ACC_DEV::kRxQueueSize - 1; ++i)
    ASSERT_EQ(a_->DeliverRxPDO(1, static_cast<std::uint64_t>(i), 0), ACC_DEV::Delivery::Queued);
  EXPECT_EQ(a_->DeliverRxPDO(1, 999, 0), ACC_DEV::Delivery::Overrun);
  std::uint64_t recent[8];
  // The history still shows the sample that overran, newest last, even though nothing is left to
  // latch.
  ASSERT_EQ(a_->RecentRxSamples(recent, 8), 8);
  EXPECT_EQ(recent[7], 999u);
  EXPECT_EQ(recent[6], 126u);
  LatchRxPDOs(&manager_);
  EXPECT_EQ(a_->ReceivedThisCycle(), 0u);
}

TEST_F(ProcessDataTest, TransmitOnlyChangesAndTheFirstCycleSendsAll) {
  CreateAccessor(&manager_, "Idle", "virtual_can:", nullptr);
  ACC_DEV* v = manager_.Accessor(1);
  std::uint8_t vout[8] = {};
  v->AddTxPDO(vout, 0);
  v->log_tx_pdos = true;
  a_->SetOperational(true);

  EXPECT_TRUE(SendTxPDOs(&manager_));
  EXPECT_EQ(a_->tx_count, 2u);
  EXPECT_EQ(v->tx_count, 1u);  // not operational: counted, nothing sent
  EXPECT_EQ(manager_.TxPdoTotal(), 3u);
  SendTxPDOs(&manager_);
  EXPECT_EQ(manager_.TxPdoTotal(), 3u);

  vout[1] = 0xAB;
  out1_[0] = 1;
  a_->Tx(0).set = 0x100;
  a_->send_ok = false;
  // The refused send makes the result false, but the other accessor is still served and both
  // changes are counted: 3 + 2 = 5.
  EXPECT_FALSE(SendTxPDOs(&manager_));
  EXPECT_EQ(a_->Tx(0).last_sent, 0x101u);
  EXPECT_EQ(manager_.TxPdoTotal(), 5u);
  EXPECT_EQ(LogLines().back(), "TxPDO1=0x000000000000AB00");
}

TEST_F(ProcessDataTest, DebugAutoDisablesTransfers) {
  // Accessors created while this object has debugAutomation on are disabled; a_ was made earlier
  // and stays enabled.
  QELapp app;
  app.debugAutomation = true;
  ACC_DEV* d = CreateAccessor(&manager_, "Sim", "ixxat_can:9", nullptr);
  ASSERT_FALSE(d->Enabled());
  std::uint64_t in = 0;
  d->AddRxPDO(&in, 0, 0);
  d->AddTxPDO(nullptr, 0);
  // The first argument is 1 for receive and 2 for transmit; the second is the PDO number, counted
  // from 1.
  d->SetSimulatedPDO(1, 1, 0x55);
  d->SetSimulatedPDO(2, 1, 0x77);
  d->SetSimulatedPDO(1, 2, 0x99);   // no such PDO
  a_->SetSimulatedPDO(1, 1, 0x66);  // enabled: ignored
  LatchRxPDOs(&manager_);
  EXPECT_EQ(in, 0x55u);
  EXPECT_EQ(d->ReceivedThisCycle(), 1u);
  EXPECT_EQ(d->Tx(0).last_sent, 0x77u);
  EXPECT_EQ(a_->Rx(0).value, 0u);
}

}  // namespace
