/*
 * Checks the arithmetic and the block sequence that prepare the heads for a job, from the encoder
 * ratio up to the delays and start positions. The fixture brings two simulated controllers up,
 * fills the shared job record and notes how many blocks have arrived, so that a test sees just its
 * own traffic. HEAD_StartJob reads that record and the host settings, sends the set-up and leaves
 * its results in JobSetup and the job record. StartPrinting and StopPrinting then work with the
 * global JobState and the countdowns, which is why tests put the state back to idle.
 */
#include "print/head_setup.h"

#include <gtest/gtest.h>

#include <cmath>

#include "head_test_support.h"
#include "platform/clock.h"
#include "print/job_record.h"
#include "print/print_path.h"
#include "print/zavhc_link.h"
#include "support/temp_dir.h"

namespace {

using head_test::HeadRig;
using testing_support::WaitUntil;

TEST(HeadSetupTest, EncoderRatio) {
  // The ratio approximates x / e and the speed is e times multiply / divide. For 1200 and 600 that
  // is 1 / 2 and 600, while 613 / 1022 brings 1000 only to about 599.8, so the speed is checked
  // against the rounded ratio.
  const struct {
    double e;
    int x;
    bool ok;
    int multiply, divide;
    double speed;
  } cases[] = {
      {1200, 600, true, 1, 2, 600},  {1000, 600, true, 613, 1022, 1000.0 * 613 / 1022},
      {3600, 300, true, 1, 12, 300}, {0, 600, false, 0, 0, 0},
      {1e9, 600, false, 0, 0, 0},  // the multiply truncates to 0
      {1200, 0, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e);
    std::int32_t m = 0, d = 0;
    double speed = 0;
    EXPECT_EQ(print::EncoderRatio(c.e, c.x, &m, &d, &speed), c.ok);
    // After a refusal the outputs are not looked at, so callers must not rely on them.
    if (!c.ok) continue;
    EXPECT_EQ(m, c.multiply);
    EXPECT_EQ(d, c.divide);
    EXPECT_NEAR(speed, c.speed, 1e-9);
  }
}

TEST(HeadSetupTest, XtRows) {
  EXPECT_STREQ(print::XtRowFor(1, 0).code, "4444");
  EXPECT_EQ(print::XtRowFor(9, 0).second, 336);
  // With 0 as the first argument the second one matters: first is 40 for 1 and 10 for 0. The pair
  // 0, 0 gives the code 6262 and the 10 that the set-up test finds for a channel without a setting
  // of its own.
  EXPECT_EQ(print::XtRowFor(0, 1).first, 40);
  EXPECT_EQ(print::XtRowFor(0, 0).first, 10);
  EXPECT_STREQ(print::XtRowFor(0, 0).code, "6262");
}

// Two controllers, two colour rows each on channels 1 and 2.
class HeadStartJobTest : public ::testing::Test {
 protected:
  HeadStartJobTest() : rig_(2, 4, 2) {
    // The later expected numbers derive from these values. At 1200 counts per inch 5 mm is 236
    // counts and 20 mm is 944, both truncated, and an alignment of 30 is 30 x 1200 / 6000 = 6
    // counts.
    rig_.host.Edit([](print::HeadSettings& s) {
      s.heads_driver_timeout = 30;
      s.encoder_resolution = 1200;
      s.print_start_mm = 10;
      s.printing_position = 500;
      s.layout[0][0].offset_mm = 5;
      s.layout[1][0].offset_mm = 20;
      s.layout[1][0].forward_alignment = 30;
      s.layout[1][0].xt_std = 6;
      s.bidir_correction[0] = 50;
      s.fire6_density = 1;
    });
  }
  void SetUp() override {
    ASSERT_TRUE(rig_.BringUp());
    print::ClearJobRecord();
    print::JobParameters& p = print::Job().p;
    p.width = 4800;
    p.height = 1000;
    p.x_resolution = 600;
    p.y_resolution = 600;
    p.data_width = 4800;
    p.data_x_resolution = 600;
    p.total_swathes = 7;
    p.head_bits_per_pixel = 2;
    p.direction = 1;
    p.x_offset = 40;
    p.grey_level_codes[1] = 11;
    p.grey_level_codes[2] = 12;
    p.grey_level_codes[3] = 13;
    // Taken after the start, so the blocks of the initialisation stay out of the comparisons.
    // Controllers count from 1, which leaves element 0 unused.
    for (int n = 1; n <= 2; ++n) mark_[n] = rig_.Sim(n).Blocks().size();
  }
  std::vector<std::int32_t> CodesSince(int n) {
    const auto all = rig_.Sim(n).Codes();
    return {all.begin() + static_cast<long>(mark_[n]), all.end()};
  }

  // Declared ahead of the rig so that the directory exists before it and is removed after it.
  testing_support::TempWorkDir dir_;
  HeadRig rig_;
  std::size_t mark_[3] = {};
};

TEST_F(HeadStartJobTest, SendsTheSetUpInOrderWithThePartsValues) {
  head_test::ErrorCatcher errors;
  ASSERT_TRUE(HEAD_StartJob());
  // Codes 12 and 44 appear twice because they go out once for each of the two channels; the others
  // go once to the controller.
  EXPECT_EQ(CodesSince(1), (std::vector<std::int32_t>{48, 12, 12, 4, 44, 44, 9, 6, 5, 22, 34, 13}));
  hc_sim::HeadControllerSim& sim = rig_.Sim(1);
  EXPECT_EQ(sim.BlocksOf(4).back().Word(1), -1);
  EXPECT_EQ(sim.BlocksOf(4).back().Word(2), 0b11);
  // Words 1 and 2 are the encoder ratio, 1 / 2 for 1200 counts and 600 dpi.
  EXPECT_EQ(sim.BlocksOf(9).back().Word(1), 1);
  EXPECT_EQ(sim.BlocksOf(9).back().Word(2), 2);
  const auto format = sim.BlocksOf(5).back();
  EXPECT_EQ(format.Word(1), 7);
  EXPECT_EQ(format.Word(2), 4800);
  EXPECT_EQ(format.Word(3), 2);
  EXPECT_EQ(format.Word(4), 600);
  EXPECT_EQ(format.Word(5), 1);
  EXPECT_EQ(sim.BlocksOf(6).back().Word(3), 11);
  EXPECT_EQ(sim.BlocksOf(22).back().Word(1), 20000);
  EXPECT_EQ(sim.BlocksOf(34).back().Word(3), 75);
  const auto xt = sim.BlocksOf(44);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(xt[1].bytes.data() + 8), 4),
            "7373");  // row 6
  EXPECT_EQ(xt[1].Word(3), 40);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(xt[0].bytes.data() + 8), 4),
            "6262");  // default
  EXPECT_EQ(xt[0].Word(3), 10);

  print::HeadJobSetup& s = print::JobSetup();
  // Rows and banks map to indices that start at 0: row 2 is on the second controller and row 3 on
  // its second channel. A bank without a head holds -1.
  EXPECT_EQ(s.bank_controller[2][0].load(), 1);
  EXPECT_EQ(s.bank_channel[3][0].load(), 1);
  EXPECT_EQ(s.bank_controller[0][1].load(), -1);
  EXPECT_EQ(s.encoder_pass_offset.load(), 0);
  // Delays: off = mm x 1200 / 25.4; M = off(20 mm) = 944; reverse alignment off.
  EXPECT_EQ(s.delay_forward[0][0].load(), 236);
  EXPECT_EQ(s.delay_forward[0][1].load(), 944 + 6);
  // With reverse alignment off the two delays mirror each other around the largest offset. The
  // second channel has 950 forward, so its reverse delay is 944 - 950 = -6.
  EXPECT_EQ(s.delay_forward[0][0].load() + s.delay_reverse[0][0].load(), 944);
  EXPECT_EQ(s.delay_forward[0][1].load() + s.delay_reverse[0][1].load(), 944);
  // PDfwd = 472 + 500 + 40 - trunc((432 + 528) x 25.4 / 600 x 1200 / 25.4) = 1012 - 1920.
  EXPECT_EQ(s.pd_forward.load(), -908);
  // PDrev = trunc(21 x 1200 / 25.4) + trunc((432 + 4800 + 1056) x 2) + PDfwd + 1200 x 50 / 600
  // / 10.
  EXPECT_EQ(s.pd_reverse.load(), 992 + 12576 - 908 + 10);
  const print::JobParameters& p = print::Job().p;
  EXPECT_EQ(p.swathes_to_buffer, 3);
  EXPECT_EQ(p.printed_semaphore_count, 7);
  // Four heads with three swathes each must be delivered before printing starts.
  EXPECT_EQ(p.head_swathes_to_buffer, 4 * 3);
  EXPECT_TRUE(errors.Raised().empty());
}

TEST_F(HeadStartJobTest, BuffersAtMostTheJobAndFlag40BuffersEverything) {
  // The usual three buffered swathes are cut to the length of the job, since a job of one swathe
  // would otherwise wait for two that never come.
  print::Job().p.total_swathes = 1;
  ASSERT_TRUE(HEAD_StartJob());
  EXPECT_EQ(print::Job().p.swathes_to_buffer, 1);
  // The flag overrides that limit: 10000 is used even though the job still has one swathe.
  print::Job().p.job_flags = 0x40;
  ASSERT_TRUE(HEAD_StartJob());
  EXPECT_EQ(print::Job().p.swathes_to_buffer, 10000);
  EXPECT_EQ(print::Job().p.printed_semaphore_count, 10000);
  EXPECT_EQ(rig_.Sim(2).BlocksOf(13).back().Word(1), 1);
}

TEST_F(HeadStartJobTest, ThreeHundredDpiDataHasAPassOffsetAndSplitDelays) {
  rig_.host.Edit([](print::HeadSettings& s) {
    s.enable_reverse_alignment = true;
    s.layout[1][0].reverse_alignment = -20;
  });
  print::Job().p.data_x_resolution = 300;
  print::Job().p.even_odd_split = 1;
  // Only the second row gets a table number, so only its delays take the pass offset; the first
  // row keeps 944 - 236 = 708 in reverse.
  print::Job().p.table_number[1] = 1;
  ASSERT_TRUE(HEAD_StartJob());
  print::HeadJobSetup& s = print::JobSetup();
  // At 1200 counts per inch, 2 counts are one dot at 600 dpi, or half a dot of the 300 dpi data.
  EXPECT_EQ(s.encoder_pass_offset.load(), 2);
  EXPECT_EQ(s.delay_forward[0][1].load(), 944 + 6 + 2);
  // With reverse alignment on, the forward 6 no longer enters here. The -20 gives 20 x 1200 / 6000
  // = 4 counts, and the pass offset is taken off instead of added, which leaves 2.
  EXPECT_EQ(s.delay_reverse[0][1].load(), 944 - 944 + 4 - 2);
  EXPECT_EQ(s.delay_reverse[0][0].load(), 944 - 236);
}

// A controller without room (or with less than the swathes buffered before printing) would never
// let printing start; an encoder ratio of 0 would divide by zero: both refuse the job.
TEST_F(HeadStartJobTest, RefusesJobsThatCouldNeverPrint) {
  const struct {
    const char* what;
    int memory;
    double e;
    bool raises_224;
  } cases[] = {{"no swathe memory", 0, 1200, true},
               {"less memory than the buffered swathes", 3, 1200, true},
               {"encoder resolution 0", 8, 0, false},
               {"multiply truncated to 0", 8, 1e9, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    head_test::ErrorCatcher errors;
    // Just one of the two controllers is short of memory, and that is enough to refuse the whole
    // job.
    rig_.Sim(2).SetSwatheMemory(c.memory);
    rig_.host.Edit([&](print::HeadSettings& s) { s.encoder_resolution = c.e; });
    // Set anew in each round, so that the aborting state is known to come from this call and not
    // from the round before.
    JobState.store(kJobReceiving);
    EXPECT_FALSE(HEAD_StartJob());
    EXPECT_EQ(JobState.load(), kJobAborting);
    // The emptiness test comes first because indexing an empty list is undefined. Error 224
    // belongs to the memory cases; a bad encoder ratio refuses the job without raising it.
    EXPECT_EQ(!errors.Raised().empty() && errors.Raised()[0][0] == 224, c.raises_224);
  }
  JobState.store(kJobIdle);
  rig_.Sim(2).SetSwatheMemory(4);
  rig_.host.Edit([](print::HeadSettings& s) { s.encoder_resolution = 1200; });
  EXPECT_TRUE(HEAD_StartJob());
  // A memory of 4 allows 3, exactly the swathes buffered before printing, while the memory of 3 in
  // the table was refused.
  EXPECT_EQ(print::Job().p.printed_semaphore_count, 3);
}

TEST_F(HeadStartJobTest, StartPrintingWaitsForTheTemperaturesOrAnAbort) {
  ASSERT_TRUE(HEAD_StartJob());
  JobState.store(kJobReceiving);
  EXPECT_TRUE(WaitUntil([] { return print::Link().temperature[1][1].load() == 3200; }));
  EXPECT_TRUE(StartPrinting());
  EXPECT_EQ(JobState.load(), kJobPrinting);
  EXPECT_EQ(rig_.Sim(1).BlocksOf(42).back().Word(1), 15000);

  rig_.Sim(2).SetColdHeads(true);
  ASSERT_TRUE(HEAD_StartJob());
  // The link must have seen the cold reading first, or the warm 3200 from before could let
  // StartPrinting return at once.
  EXPECT_TRUE(WaitUntil([] { return print::Link().temperature[1][1].load() == 2000; }));
  JobState.store(kJobReceiving);
  bool result = true;
  // StartPrinting blocks while the heads are cold, so it runs on its own thread. The result starts
  // as true, which means a false can only come from the call, and it is read after the join.
  std::thread printer([&] { result = StartPrinting(); });
  EXPECT_TRUE(WaitUntil([] { return JobState.load() == kJobHeatingHeads; }));
  // The abort is what ends the wait, so it has to be stored before the join.
  JobState.store(kJobAborting);
  printer.join();
  EXPECT_FALSE(result);
  JobState.store(kJobIdle);
}

TEST_F(HeadStartJobTest, StopPrintingArmsTheCountdownsAndStopsTheControllers) {
  rig_.host.Edit([](print::HeadSettings& s) { s.heads_heater_timeout = 2; });
  EXPECT_EQ(StopPrinting(), 1);
  // The heater timeout of 2 becomes 2 x 600 = 1200 ticks and the fixture's driver timeout of 30
  // becomes 30 x 10 = 300.
  EXPECT_EQ(print::JobSetup().heater_countdown.load(), 1200);
  EXPECT_EQ(print::JobSetup().driver_countdown.load(), 300);
  EXPECT_EQ(CodesSince(2), (std::vector<std::int32_t>{4, 15}));
  EXPECT_EQ(rig_.Sim(2).BlocksOf(15).back().Word(1), 1);
  for (int i = 0; i < 300; ++i) print::HEAD_CountdownTick();
  EXPECT_EQ(rig_.Sim(1).BlocksOf(48).back().Word(1), 0);  // driver off, heater on
  EXPECT_EQ(rig_.Sim(1).BlocksOf(48).back().Word(2), 1);
  // Both countdowns run from the same stop, so 900 more ticks after the first 300 bring the heater
  // to its 1200.
  for (int i = 0; i < 900; ++i) print::HEAD_CountdownTick();
  EXPECT_EQ(rig_.Sim(1).BlocksOf(12).back().Word(2), 0);
  EXPECT_EQ(print::JobSetup().heater_countdown.load(), 0);
}

}  // namespace
