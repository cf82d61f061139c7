#include "print/head_control.h"

#include <gtest/gtest.h>

#include "frameworklib/parm.h"
#include "head_test_support.h"
#include "platform/clock.h"
#include "print/head_setup.h"
#include "print/print_path.h"
#include "support/temp_dir.h"

namespace {

using head_test::HeadRig;
using testing_support::WaitUntil;

TEST(HeadLayoutTest, GeometryPerModel) {
  const struct {
    // The columns hang together in each row: rows_per_head times native_y is 600, and
    // rows_per_head times nozzles is the block. Model 8 has 4 x 150 = 600 and 4 x 664 = 2656,
    // model 0 has 1 x 600 and 1 x 2558.
    int model, rows_per_head, native_y, nozzles, block, margin;
  } cases[] = {{8, 4, 150, 664, 2656, 688},   {4, 2, 300, 1328, 2656, 624},
               {7, 2, 300, 1328, 2656, 624},  {10, 2, 300, 1328, 2656, 624},
               {14, 2, 300, 1328, 2656, 624}, {0, 1, 600, 2558, 2558, 432},
               {12, 1, 600, 2558, 2558, 432}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const print::HeadGeometry g = print::GeometryOfModel(c.model);
    EXPECT_EQ(g.rows_per_head, c.rows_per_head);
    EXPECT_EQ(g.native_x, 600);
    EXPECT_EQ(g.native_y, c.native_y);
    EXPECT_EQ(g.nozzles, c.nozzles);
    EXPECT_EQ(g.nozzle_block, c.block);
    EXPECT_EQ(g.margin, c.margin);
  }
}

// For four banks the index walks through the runs of neighbouring banks, longest first and then by
// rising offset. A run of n banks fits at 5 - n offsets, which makes 1 + 2 + 3 + 4 = 10 options,
// and index 4 is two banks from offset 1.
TEST(HeadLayoutTest, BankOptionsInOrder) {
  const int want[][2] = {{4, 0}, {3, 0}, {3, 1}, {2, 0}, {2, 1},
                         {2, 2}, {1, 0}, {1, 1}, {1, 2}, {1, 3}};
  for (int i = 0; i < 10; ++i) {
    int count, offset;
    EXPECT_TRUE(print::BankSelection(4, i, &count, &offset));
    EXPECT_EQ(count, want[i][0]) << i;
    EXPECT_EQ(offset, want[i][1]) << i;
  }
  int count, offset;
  // Index 10 is the first one past the list. The call reports false but must still write a count
  // of 1, because the variable has no value of its own before it.
  EXPECT_FALSE(print::BankSelection(4, 10, &count, &offset));
  EXPECT_EQ(count, 1);
}

TEST(HeadLayoutTest, StatusText) {
  // A percentage of 0 drops the number but keeps the dots, and an empty text stays empty whatever
  // the percentage.
  HEAD_SetStatusText("<Updating head boards>", true, 42);
  EXPECT_EQ(print::HeadStatusText(), "<Updating head boards>... 42%");
  HEAD_SetStatusText("<Initializing heads>", true, 0);
  EXPECT_EQ(print::HeadStatusText(), "<Initializing heads>...");
  HEAD_SetStatusText("", true, 5);
  EXPECT_EQ(print::HeadStatusText(), "");
}

// Without the printer's parameters the default host answers with its fallbacks, whatever a write
// to a missing name left in the registry's shared dummy.
TEST(HeadLayoutTest, DefaultHostFallsBackForMissingParameters) {
  // The value 7 differs from each fallback checked below, so a dummy value leaking into the
  // settings would show up.
  QELparm::Find("No.Such.Parameter")->Set(7.0, false);
  const print::HeadSettings s = print::MakeDefaultHeadHost()->Settings();
  EXPECT_EQ(s.encoder_resolution, 3600);
  EXPECT_EQ(s.fire6_interval, 256);
  EXPECT_EQ(s.heads_heater_timeout, 5);
  EXPECT_EQ(s.number_of_colors, 1);
  EXPECT_EQ(s.layout[0][0].port, 0);
  EXPECT_EQ(s.bidir_correction[0], 0);
  EXPECT_FALSE(s.ink_installed[0]);
}

// The initialisation against a scripted machine: it waits for the emergency reset, powers the
// heads, connects, boots, reads every head and waits for a homed, steady carriage.
TEST(HeadInitTest, ScriptedMachineEndsReady) {
  testing_support::TempWorkDir dir;
  // Two controllers with four rows each: rows 0 to 3 are on the first, rows 4 to 7 on the second.
  HeadRig rig(2, 8, 4);
  platform::FakeClock clock;
  platform::ScopedClock use(clock);
  // The units digit of a port is its channel, so 30 gives 0 and 19 gives 9, and neither counts as
  // a head. Rows 2 and 3 drop out, which leaves six heads and the mask 0b0011 on controller 1.
  rig.host.Edit([](print::HeadSettings& s) {
    s.no_ctrl = false;
    s.layout[2][0].port = 30;  // no head: channel digit 0
    s.layout[3][0].port = 19;  // no head: channel 9
  });
  // These three conditions hold the initialisation back, and the test releases them step by step
  // further down.
  rig.host.started.store(false);
  rig.host.status[1].store(1);   // emergency stop
  rig.host.status[25].store(0);  // not homed
  // Atomic because the initialisation thread calls the encoder function. The readings run 0, 50 up
  // to 250 and then stay at 777, so the carriage counts as steady only from the seventh reading
  // on.
  std::atomic<int> reads{0};
  rig.host.encoder = [&] {
    const int n = reads.fetch_add(1);
    return n < 6 ? n * 50 : 777;  // moving, then still
  };
  HEAD_Control(6);
  HEAD_Control(1);
  // In its wait for the machine: the state is set before the first question.
  ASSERT_TRUE(WaitUntil([&] { return rig.host.started_asked.load() > 0; }));
  EXPECT_TRUE(print::InitInProgress());
  EXPECT_EQ(print::HeadState(), print::kHeadNotInitialised);
  rig.host.started.store(true);
  rig.host.status[1].store(0);
  ASSERT_TRUE(WaitUntil([&] { return rig.host.status[68].load() == 1; }));
  // Block 45 at controller 1 while controller 2 has no block 7 yet places the thread at the
  // carriage wait. Block 7 carries the encoder reset, which must not go out before the carriage is
  // homed and still.
  ASSERT_TRUE(WaitUntil(
      [&] { return rig.Sim(2).BlocksOf(7).size() == 0 && !rig.Sim(1).BlocksOf(45).empty(); }));
  rig.host.status[25].store(1);
  ASSERT_TRUE(WaitUntil([] { return !print::InitInProgress(); }));
  EXPECT_EQ(print::HeadState(), print::kHeadReady);
  EXPECT_EQ(print::HeadStatusText(), "");
  EXPECT_EQ(rig.Sim(1).BlocksOf(7).back().Word(1), 777);  // the encoder reset to the last reading
  EXPECT_EQ(rig.Sim(1).ChannelMask(), 0b0011);
  EXPECT_EQ(rig.Sim(2).ChannelMask(), 0b1111);
  // Serials into the heads history, voltages read, 35 and 36 passed on, versions recorded.
  EXPECT_EQ(rig.host.HeadSerial(print::HeadRecordAt(5, 0)), 10001 + 200 + 1);
  // Row 2 has no head, so it gets no history record, and the counts below are 6 rather than 8.
  EXPECT_EQ(print::HeadRecordAt(2, 0), -1);
  EXPECT_EQ(rig.host.heads.size(), 6u);
  EXPECT_EQ(rig.host.saves, 1);
  EXPECT_EQ(rig.host.voltages.size(), 6u);
  EXPECT_EQ(rig.Sim(2).BlocksOf(36).size(), 4u);
  EXPECT_EQ(rig.Sim(2).BlocksOf(36).at(0).Word(2), 1);
  // Both indices start at 0: this is the first channel of controller 2, and 3 means ready.
  EXPECT_EQ(print::Link().channel_state[1][0].load(), 3);
  EXPECT_GE(rig.host.head_maps.load(), 1);
}

// A stop ends an initialisation that still waits for the machine, and a later start runs anew.
TEST(HeadInitTest, StopEndsTheInitialisationAndALaterStartRunsAgain) {
  testing_support::TempWorkDir dir;
  HeadRig rig(1);
  platform::FakeClock clock;
  platform::ScopedClock use(clock);
  rig.host.started.store(false);
  HEAD_Control(6);
  HEAD_Control(1);
  ASSERT_TRUE(WaitUntil([&] { return rig.host.started_asked.load() > 0; }));
  // The stop has to end the initialisation before it returns, since the next line checks without
  // waiting.
  HEAD_Control(0);
  EXPECT_FALSE(print::InitInProgress());
  rig.host.started.store(true);
  HEAD_Control(1);
  // The state turns ready before the thread has finished, so the end is awaited separately and the
  // rig does not go away under a running thread.
  ASSERT_TRUE(WaitUntil([] { return print::HeadState() == print::kHeadReady; }));
  ASSERT_TRUE(WaitUntil([] { return !print::InitInProgress(); }));
}

// Each script breaks a different step of the start, yet the state and the text must come out the
// same.
TEST(HeadInitTest, FailureScriptsEndFailed) {
  const struct {
    const char* what;
    std::function<void(HeadRig&)> script;
  } cases[] = {
      {"never ready", [](HeadRig& r) { r.Sim(1).SetBootStatus(0); }},
      {"boards updating for ever",
       [](HeadRig& r) {
         r.Sim(1).SetBootStatus(3);
         r.Sim(1).SetUpdateProgress(43);
       }},
      {"head in a failure state", [](HeadRig& r) { r.Sim(1).SetHeadStatus(1, 0); }},
      {"serial not above 10000", [](HeadRig& r) { r.Sim(1).SetSerial(2, 9999, "SN9999"); }},
      {"no serial", [](HeadRig& r) { r.Sim(1).SetSerial(3, 0, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempWorkDir dir;
    HeadRig rig(1);
    // The time limits run on this clock, so the 360 s of the updating case need not pass in real
    // time.
    platform::FakeClock clock;
    platform::ScopedClock use(clock);
    c.script(rig);
    // BringUp reports that the initialisation came to its end, not that the heads are ready: it is
    // true here although the state is failed.
    ASSERT_TRUE(rig.BringUp());
    EXPECT_EQ(print::HeadState(), print::kHeadFailed);
    EXPECT_EQ(print::HeadStatusText(), "<Heads initialization failed!>");
    if (std::string(c.what) == "boards updating for ever") {
      EXPECT_TRUE(print::BoardsUpdating());
      EXPECT_GE(rig.Sim(1).BlocksOf(1).size(), 720u);  // the limit doubled: 360 s of 500 ms
    }
  }
}

TEST(HeadInitTest, SimulatedHeadsSwitchedOffBoardsAndAnAbortedCarriageWait) {
  {
    testing_support::TempWorkDir dir;
    HeadRig rig(1);
    rig.host.Edit([](print::HeadSettings& s) { s.no_heads = true; });
    ASSERT_TRUE(rig.BringUp());
    EXPECT_EQ(print::HeadState(), print::kHeadReady) << "simulated heads come ready";
    EXPECT_EQ(print::Link().channel_state[0][3].load(), 3);
    // Simulated heads are marked ready in the channel state, but the mask stays 0 and no
    // connection is opened.
    EXPECT_EQ(print::Link().channel_mask[0].load(), 0);
    EXPECT_FALSE(rig.Sim(1).CommandConnected());
  }
  {
    HeadRig rig(1);
    rig.host.Edit([](print::HeadSettings& s) { s.boards_power = false; });
    HEAD_Control(6);
    HEAD_Control(1);
    // The thread sets the state before the text: wait for its end before reading the text.
    ASSERT_TRUE(WaitUntil([] { return !print::InitInProgress(); }));
    EXPECT_EQ(print::HeadState(), print::kHeadSwitchedOff);
    EXPECT_EQ(print::HeadStatusText(), "<Heads switched off!>");
  }
  {
    testing_support::TempWorkDir dir;
    HeadRig rig(1);
    platform::FakeClock clock;
    platform::ScopedClock use(clock);
    rig.host.Edit([](print::HeadSettings& s) { s.no_ctrl = false; });
    rig.host.status[25].store(0);
    HEAD_Control(6);
    HEAD_Control(1);
    // Block 45 goes out before the carriage wait, so the power is cut at the intended point and
    // not during an earlier step.
    ASSERT_TRUE(WaitUntil([&] { return !rig.Sim(1).BlocksOf(45).empty(); }));
    rig.host.status[68].store(0);  // head power off while waiting for the carriage
    ASSERT_TRUE(WaitUntil([] { return !print::InitInProgress(); }));
    // Lost power during the wait is no failure: the state falls back to not initialised and the
    // channel states are cleared, so a new start is possible.
    EXPECT_EQ(print::HeadState(), print::kHeadNotInitialised);
    EXPECT_EQ(print::Link().channel_state[0][0].load(), 0);
  }
}

TEST(HeadControlTest, Kinds) {
  testing_support::TempWorkDir dir;
  HeadRig rig(1);
  platform::FakeClock clock;
  platform::ScopedClock use(clock);
  rig.host.Edit([](print::HeadSettings& s) { s.heads_driver_timeout = 60; });
  ASSERT_TRUE(rig.BringUp());
  HEAD_Control(8);  // nothing
  HEAD_Control(5);
  // The controller may record the block a little after the call returns, hence the polling; the
  // socket and the thread count must be right as soon as it has arrived.
  EXPECT_TRUE(WaitUntil([&] { return !rig.Sim(1).BlocksOf(23).empty(); }));
  EXPECT_FALSE(print::CommandSocket(0));
  EXPECT_EQ(print::Link().threads.load(), 0);

  ASSERT_TRUE(rig.BringUp());
  HEAD_Control(2);  // in the simulator: nothing
  EXPECT_TRUE(print::CommandSocket(0));
  rig.host.Edit([](print::HeadSettings& s) { s.simulator = false; });
  // The count is taken before the call because a socket is already open and the state is already
  // ready. Only a higher count proves a new connection.
  const int connections = rig.Sim(1).CommandConnections();
  HEAD_Control(2);
  EXPECT_TRUE(WaitUntil(
      [&] { return rig.Sim(1).CommandConnections() > connections && print::HeadState() == 3; }));
  rig.host.Edit([](print::HeadSettings& s) { s.simulator = true; });
  ASSERT_TRUE(WaitUntil([] { return !print::InitInProgress(); }));

  HEAD_Control(0);
  // Word 1 of block 48 is the driver switch, so the drivers are turned off before the link closes.
  EXPECT_EQ(rig.Sim(1).BlocksOf(48).back().Word(1), 0);
  EXPECT_EQ(print::Link().channel_mask[0].load(), 0);
  EXPECT_EQ(print::HeadStatusText(), "<Heads switched off!>");
  EXPECT_FALSE(print::CommandSocket(0));
  // Each of these kinds closes the link, so each round needs a fresh start to have a socket to
  // lose.
  for (int kind : {3, 4, 7}) {
    ASSERT_TRUE(rig.BringUp());
    HEAD_Control(kind);
    EXPECT_FALSE(print::CommandSocket(0)) << kind;
  }
}

}  // namespace
