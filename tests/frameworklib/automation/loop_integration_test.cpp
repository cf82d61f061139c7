// The real loop on its real 1 ms timer with the fieldbus manager and virtual devices: the order
// of one cycle, the warm-up, the bound copies both ways, a receive thread feeding the queue and
// a motion request that a device completes. Assertions are on counts and order, not on time.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fieldbus/acc_dev.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/qelauto.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "support/temp_dir.h"
#include "test_support.h"

namespace {

using automation_test::LogCapture;
using automation_test::MotionDevice;
using automation_test::Trace;

constexpr int kCycles = 300;

// An I/O device on a virtual accessor: one receive and one transmit PDO of 8 bytes.
class VirtualIo : public QELdrv {
 public:
  VirtualIo(FieldBusManager& manager, const char* name, Trace& trace)
      : QELdrv(name, 10), trace_(trace) {
    ACC_DEV* acc = CreateAccessor(&manager, name, "virtual_can:", this);
    acc->AddRxPDO(in_, 0, 0);
    acc->AddTxPDO(out_, 0);
  }
  void BindDigitalInput(int, int point, std::uint8_t* variable) override {
    MutableBindings().AddDigitalInput(variable, &in_[0], point);
  }
  void BindDigitalOutput(int, int point, std::uint8_t* variable) override {
    MutableBindings().AddDigitalOutput(&out_[0], variable, point);
  }
  void ReadInputs() override { trace_.Add(std::string("R") + Name()); }
  void Execute() override { trace_.Add(std::string("E") + Name()); }
  void WriteOutputs() override { trace_.Add(std::string("W") + Name()); }
  void Unload() override { ++unloads; }
  int unloads = 0;

 private:
  Trace& trace_;
  std::uint8_t in_[8] = {};
  std::uint8_t out_[8] = {};
};

struct Machine {
  Trace* trace = nullptr;
  std::uint8_t lamp = 0;  // bound output of device "A", bit 2
  std::uint8_t door = 0;  // bound input of device "A", bit 3
  int callback_runs = 0;
  int door_seen_at = -1;
  platform::Event enough{true, false};
};

void MachineCallback(void* p) {
  auto* m = static_cast<Machine*>(p);
  m->trace->Add("cb");
  ++m->callback_runs;
  m->lamp ^= 1;
  if (m->door && m->door_seen_at < 0) m->door_seen_at = m->callback_runs;
}

// Machine code that (wrongly) waits for a motion on the loop's own thread.
struct Impatient {
  QELauto* automation;
  QELdrv* drive;
  int result = 99;
  bool wait_done = true;
};

void ImpatientCallback(void* p) {
  auto* i = static_cast<Impatient*>(p);
  if (i->result != 99) return;
  i->result = i->automation->Move(-1, i->drive, 1, 0, 5, 1, 1, 1, 0);
  i->wait_done = i->drive->WaitDone(1);
}

void EnoughCallback(void* p) {
  auto* m = static_cast<Machine*>(p);
  if (m->callback_runs + QELauto::kWarmUpCycles >= kCycles) m->enough.Set();
}

TEST(LoopIntegration, RealLoopRunsTheCycleInOrder) {
  testing_support::TempWorkDir dir;
  platform::FakeClock& clock =
      automation_test::TestClock();  // pauses pass at once; the timer stays real
  platform::ScopedClock scoped(clock);
  FieldBusManager manager;
  QELauto automation(&manager);
  Trace trace;
  Machine machine;
  machine.trace = &trace;

  auto a = std::make_unique<VirtualIo>(manager, "A", trace);
  auto b = std::make_unique<VirtualIo>(manager, "B", trace);
  MotionDevice drive("Drive");
  a->BindDigitalOutput(0, 2, &machine.lamp);
  a->BindDigitalInput(0, 3, &machine.door);
  automation.AddDevice(a.get());
  automation.AddDevice(b.get());
  automation.AddDevice(&drive);
  automation.AddCycleCallback(MachineCallback, &machine);
  automation.AddCycleCallback(EnoughCallback, &machine);
  Impatient impatient{&automation, &drive};
  automation.AddCycleCallback(ImpatientCallback, &impatient);
  ACC_DEV* a_acc = manager.Accessor(0);

  LogCapture log;
  ASSERT_TRUE(automation.Start());
  ASSERT_TRUE(automation.Running());

  // A caller's move, completed by the device on the loop thread.
  EXPECT_EQ(automation.Move(10'000, &drive, 0, 0, 4321, 100, 10, 10, 0), 1);
  EXPECT_EQ(drive.Axis(0)->actual_value, 4321);

  // A receive thread delivers the door input and wakes the loop by the cycle event.
  platform::Thread receiver("receiver", platform::ThreadPriority::Normal, [&] {
    a_acc->DeliverRxPDO(0, 1u << 3, manager.RxPdoTotal());
    manager.CountRxPdo();
    manager.SignalCycleEvent();
  });
  receiver.Join();

  ASSERT_TRUE(machine.enough.Wait(20'000));
  automation.Stop();
  EXPECT_FALSE(automation.Running());

  const LoopStatistics& stats = automation.Statistics();
  const int cycles = static_cast<int>(stats.cycles);
  EXPECT_GE(cycles, kCycles);
  EXPECT_EQ(machine.callback_runs, cycles - QELauto::kWarmUpCycles);
  EXPECT_GE(machine.door_seen_at, 1);
  EXPECT_GE(stats.event_wakeups, 1u);
  EXPECT_EQ(drive.moves_done, 1);
  EXPECT_EQ(impatient.result, 0);  // not waited: a wait there would stop the machine
  EXPECT_FALSE(impatient.wait_done);

  // Every cycle: reads, executes, callbacks (after the warm-up), writes.
  const std::vector<std::string> events = trace.Take();
  std::vector<std::vector<std::string>> per_cycle;
  for (const std::string& e : events) {
    if (e == "RA") per_cycle.emplace_back();
    ASSERT_FALSE(per_cycle.empty());
    per_cycle.back().push_back(e);
  }
  ASSERT_EQ(static_cast<int>(per_cycle.size()), cycles);
  const std::vector<std::string> quiet = {"RA", "RB", "EA", "EB", "WA", "WB"};
  const std::vector<std::string> full = {"RA", "RB", "EA", "EB", "cb", "WA", "WB"};
  for (int i = 0; i < cycles; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(per_cycle[i], i < QELauto::kWarmUpCycles ? quiet : full);
  }

  // The lamp toggled in every callback reached the transmit PDO in the same cycle: one change
  // per callback, after the first cycle's send of everything.
  EXPECT_EQ(manager.TxPdoTotal(), 2u + static_cast<std::uint32_t>(machine.callback_runs));
  EXPECT_EQ(a->unloads, 1);
  EXPECT_EQ(b->unloads, 1);
  EXPECT_EQ(automation.DeviceCount(), 0);
  EXPECT_EQ(a->accessor(), nullptr);  // the accessors went with the stop
  EXPECT_EQ(manager.AccessorCount(), 0);
  EXPECT_EQ(log.Count("Starting automation loop"), 1);
  EXPECT_EQ(log.Count("Automation loop exit OK"), 1);
}

}  // namespace

namespace {

// The transport records an SDO read failure and, a cycle later, a node-guarding failure: the
// first is shown and the loop goes on, the second ends the loop by itself. Stop still stops the
// fieldbus and deletes the accessors.
struct Failures {
  FieldBusManager* manager;
  int runs = 0;
};

void FailingTransport(void* p) {
  auto* f = static_cast<Failures*>(p);
  ++f->runs;
  if (f->runs == 1) f->manager->RaiseError(0, 413, 7, 5, 0, nullptr);
  if (f->runs == 2) f->manager->RaiseError(0, 419, 0, 5, 0, nullptr);
}

TEST(LoopIntegration, NodeGuardingEndsTheLoopAnSdoFailureDoesNot) {
  testing_support::TempWorkDir dir;
  platform::ScopedClock scoped(automation_test::TestClock());
  automation_test::TakePostedErrors();
  FieldBusManager manager;
  QELauto automation(&manager);
  Trace trace;
  platform::Event unloaded(true, false);
  struct Watched final : VirtualIo {
    Watched(FieldBusManager& m, Trace& t, platform::Event& e) : VirtualIo(m, "A", t), event(e) {}
    void Unload() override {
      VirtualIo::Unload();
      event.Set();
    }
    platform::Event& event;
  } a(manager, trace, unloaded);
  Failures failures{&manager};
  automation.AddDevice(&a);
  automation.AddCycleCallback(FailingTransport, &failures);
  LogCapture log;
  ASSERT_TRUE(automation.Start());
  ASSERT_TRUE(unloaded.Wait(20'000));
  const auto posted = automation_test::TakePostedErrors();  // raised before the devices unload
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].code, 413);
  EXPECT_EQ(posted[0].sub2, 5);
  EXPECT_EQ(posted[1].code, 419);
  automation.Stop();  // joins the ended thread
  EXPECT_FALSE(automation.Running());
  EXPECT_EQ(failures.runs, 2);
  EXPECT_EQ(a.unloads, 1);
  EXPECT_EQ(log.Count("Automation loop exit OK"), 1);
  EXPECT_EQ(manager.AccessorCount(), 0);
  EXPECT_EQ(a.accessor(), nullptr);
}

}  // namespace
