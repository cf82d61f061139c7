/*
 * Sends swathes of print data to simulated head controllers and checks what arrives and how the
 * acknowledgement bytes coming back move the delivered and printed counters. The first test works
 * out start positions alone; the fixture's tests bring up two controllers, start a job and put it
 * in the receiving state before they send. Row r goes to channel r % 2 of controller r / 2, and
 * its bytes can be rebuilt from row and swathe number, so digests and drop counts are compared
 * without keeping the data. Acknowledgements arrive later than the send returns, so most counter
 * checks first wait for a condition.
 */
#include "print/zavhc_swathe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>

#include "head_test_support.h"
#include "platform/byte_order.h"
#include "print/head_setup.h"
#include "print/job_record.h"
#include "print/print_modes.h"
#include "print/print_path.h"
#include "print/zavhc_commands.h"
#include "rip_client/sha256.h"
#include "support/temp_dir.h"

namespace {

using head_test::HeadRig;
using testing_support::WaitUntil;

// A forward pass adds the delay and the forward offset, a reverse pass subtracts the delay from
// the reverse offset. The encoder offset then shifts the start along the direction of travel: 1200
// + 300 + 2 = 1502 forward, 5000 - 1200 - 2 = 3798 in reverse.
TEST(SwatheAnnouncementTest, WorkedExamples) {
  print::ClearJobRecord();
  print::JobParameters& p = print::Job().p;
  p.passes = 2;
  p.interlace = 1;
  p.direction = 1;
  p.conversion_flags[0] = 1;
  p.conversion_flags[1] = 1;
  print::HeadJobSetup& s = print::JobSetup();
  s.delay_forward[2][3].store(1200);
  s.delay_reverse[2][3].store(1200);
  s.pd_forward.store(300);
  s.pd_reverse.store(5000);
  s.encoder_pass_offset.store(2);
  // Starts out true, so the forward case proves that the call writes the flag and does not merely
  // leave it alone.
  bool reverse = true;
  std::int32_t start = print::SwatheStartPosition(0, 2, 3, 0, &reverse);
  EXPECT_FALSE(reverse);
  EXPECT_EQ(print::SwatheAnnouncement(start, reverse), 1502u);
  start = print::SwatheStartPosition(0, 2, 3, 1, &reverse);
  EXPECT_TRUE(reverse);
  // The direction travels in bit 31, above the position.
  EXPECT_EQ(print::SwatheAnnouncement(start, reverse), 3798u | 0x80000000u);
  // The position is cut to its low 24 bits, so a negative start cannot set the direction bit by
  // its sign.
  EXPECT_EQ(print::SwatheAnnouncement(-1, false), 0x00FFFFFFu);
  p.print_mode_code = print::ModeCode("CQ2");  // no shift
  start = print::SwatheStartPosition(0, 2, 3, 0, &reverse);
  EXPECT_EQ(start, 1500);
  p.print_mode_code = print::ModeCode("3AQ2");  // the row's table number
  // The shift is now the row's table number times the encoder offset: 1500 + 3 * 2 = 1506.
  p.table_number[5] = 3;
  start = print::SwatheStartPosition(5, 2, 3, 0, &reverse);
  EXPECT_EQ(start, 1506);
}

int Delivered(int k, int c) {
  // The per-channel counts are read under the lock because acknowledgements change them while the
  // test runs; k and c count from 0.
  std::lock_guard lock(print::Counters().lock);
  return print::Counters().delivered[k][c];
}

// Drops of levels 1 to 3 in 2-bit pixels, pixel by pixel.
std::array<std::int64_t, 3> Levels(const std::vector<std::uint8_t>& bytes) {
  // Each byte holds four pixels, lowest bits first, and level 0 is no drop. 0xE4 is 11 10 01 00 in
  // bits, so it adds one drop to each of the three levels.
  std::array<std::int64_t, 3> n{};
  for (std::uint8_t b : bytes)
    for (int shift = 0; shift < 8; shift += 2)
      if (const int level = (b >> shift) & 3; level != 0) ++n[level - 1];
  return n;
}

// The drop counters controller k reports for channel c (command 31).
std::array<std::int64_t, 3> ReportedLevels(int k, int c) {
  // One call fills a block of 384 bytes per controller, with 48 bytes per channel in it. The three
  // 64-bit counts follow the channel's first 8 bytes: for k = 1, c = 1 they start at 384 + 48 + 8
  // = 440.
  std::vector<std::uint8_t> counters(print::kHeadControllers * 384);
  EXPECT_EQ(ZavHC_ReadDropCounters(counters.data()), 1);
  std::array<std::int64_t, 3> n{};
  for (int i = 0; i < 3; ++i)
    n[i] = static_cast<std::int64_t>(
        platform::LoadLe64(counters.data() + 384 * k + 48 * c + 8 + 8 * i));
  return n;
}

std::string Sha(const std::vector<std::uint8_t>& bytes) {
  rip::Sha256 h;
  h.Update(bytes);
  return h.HexFinal();
}

// Two controllers, rows 0-1 on controller 1 and rows 2-3 on controller 2; a small job format.
class SwatheTransferTest : public ::testing::Test {
 protected:
  SwatheTransferTest() : rig_(2, 4, 2, [](hc_sim::SimOptions& o) { o.nozzles = 64; }) {}
  void SetUp() override {
    ASSERT_TRUE(rig_.BringUp());
    print::ClearJobRecord();
    print::JobParameters& p = print::Job().p;
    p.data_width = 96;
    p.data_x_resolution = 600;
    p.head_bits_per_pixel = 2;
    p.total_swathes = 4;
    p.passes = 1;
    p.interlace = 1;
    // 64 nozzles by 96 columns at 2 bits make 1536 bytes. The 64 is the nozzle count given to the
    // simulators in the constructor, so change both together.
    p.swathe_size = 64 * 96 * 2 / 8;
    // The job parameters have to be filled in before the job starts.
    ASSERT_TRUE(HEAD_StartJob());
    JobState.store(kJobReceiving);
  }
  // The job state is shared by the whole process; left at receiving or aborting it would leak into
  // the next test.
  void TearDown() override { JobState.store(kJobIdle); }
  // The same row and swathe number give the same bytes on every call, so the expected data can be
  // made again at check time. Row 1, swathe 2, byte 3 is 31 + 14 + 9 = 54, whose pixels are 2, 1,
  // 3, 0.
  std::vector<std::uint8_t> Swathe(int row, int s) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(print::Job().p.swathe_size));
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<std::uint8_t>(row * 31 + s * 7 + i * i);  // levels unevenly
    return data;
  }

  // Declared before the rig, so the folder is made first and removed after the rig is gone.
  testing_support::TempWorkDir dir_;
  HeadRig rig_;
};

TEST_F(SwatheTransferTest, SwathesArriveWholeAndAcknowledgementsDriveTheCounters) {
  rig_.Sim(1).SetPrintDelayMs(-1);  // printed only on command 32
  rig_.Sim(2).SetPrintDelayMs(-1);
  for (int s = 0; s < 3; ++s) {
    for (int row = 0; row < 4; ++row) {
      const auto data = Swathe(row, s);
      EXPECT_TRUE(ZavHC_SendSwathe(row, 0, s, data.data(), nullptr));
    }
    // Delivery of the first two swathes must not start the printer. Waiting for the total first
    // gives the zero its meaning, because right after the sends nothing may have been acknowledged
    // yet.
    if (s < 2) {
      EXPECT_TRUE(WaitUntil([&] { return print::Counters().delivered_total.load() == s + 1; }));
      EXPECT_EQ(rig_.host.printer_starts.load(), 0);
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return rig_.host.printer_starts.load() == 1; }));
  EXPECT_EQ(print::Counters().delivered_total.load(), 3);
  EXPECT_EQ(rig_.host.swathe_ready.load(), 3);
  EXPECT_EQ(print::Job().swathes_in_flight.load(), 3);
  // This counter goes by head, not by swathe: 3 swathes times 4 rows.
  EXPECT_EQ(print::Job().head_swathes_delivered.load(), 12);
  for (int row = 0; row < 4; ++row) {
    // Simulators are numbered from 1 but controllers in the print calls from 0: row 3 is channel 1
    // of Sim(2), and of controller 1 in ReportedLevels below.
    const auto got = rig_.Sim(row / 2 + 1).Swathes(row % 2);
    ASSERT_EQ(got.size(), 3u);
    for (int s = 0; s < 3; ++s) EXPECT_EQ(got[s].sha256, Sha(Swathe(row, s))) << row << " " << s;
  }
  for (int row = 0; row < 4; ++row) {
    // The controller's drop counters add up over swathes, so the expected value is the sum of all
    // three.
    std::array<std::int64_t, 3> sent{};
    for (int s = 0; s < 3; ++s)
      for (int i = 0; i < 3; ++i) sent[i] += Levels(Swathe(row, s))[i];
    EXPECT_EQ(ReportedLevels(row / 2, row % 2), sent) << row;
  }
  EXPECT_EQ(rig_.Sim(1).BlocksOf(14).size(), 1u);  // sent after the lock, once
  EXPECT_EQ(print::SwathePrintedSemaphore().Count(), 0);
  ZavHC_Command32();
  EXPECT_TRUE(WaitUntil([] { return print::Counters().printed_total.load() == 1; }));
  EXPECT_TRUE(print::SwathePrintedSemaphore().Wait(5000));
}

TEST_F(SwatheTransferTest, SkippedHeadsCountAsDeliveredAndAreNotWaitedFor) {
  // Ink 3 belongs to row 3, which is channel 1 of the second controller; that channel must stay
  // empty below.
  rig_.host.Edit([](print::HeadSettings& s) { s.ink_installed[3] = false; });
  ASSERT_TRUE(HEAD_StartJob());  // takes the changed ink set
  for (int row = 0; row < 4; ++row) {
    const auto data = Swathe(row, 0);
    ZavHC_SendSwathe(row, 0, 0, data.data(), nullptr);
  }
  EXPECT_TRUE(WaitUntil([] { return print::Counters().printed_total.load() == 1; }));
  EXPECT_TRUE(rig_.Sim(2).Swathes(1).empty());
  EXPECT_EQ(print::Counters().delivered_total.load(), 1);

  rig_.host.Edit([](print::HeadSettings& s) { s.no_heads = true; });
  ASSERT_TRUE(HEAD_StartJob());
  JobState.store(kJobReceiving);
  // Without heads there are no bytes to send, so null data is accepted and the checks below need
  // no wait.
  for (int s = 0; s < 3; ++s)
    for (int row = 0; row < 4; ++row) ZavHC_SendSwathe(row, 0, s, nullptr, nullptr);
  EXPECT_EQ(print::Counters().delivered_total.load(), 3);  // at hand-over
  EXPECT_EQ(rig_.host.printer_starts.load(), 1);
  // Still the one swathe of the first job: the job without heads sent nothing.
  EXPECT_EQ(rig_.Sim(1).Swathes(0).size(), 1u);
}

TEST_F(SwatheTransferTest, SharedMemorySwathesAreReadByName) {
  print::Job().p.reversed_rows = 1;
  const std::string name = "PLXSW:" + std::to_string(::getpid()) + "-0-1";
  auto data = Swathe(1, 0);
  // The mapping grows from 1536 to 1573 bytes. Each 0xF9 holds levels 1, 2, 3 and 3, so a margin
  // left out would show in the drop counts as well as in the digest.
  data.resize(data.size() + 37, 0xF9);  // the whole mapping is taken, margins and all
  const int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_RDWR | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(data.size())), 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
  bool reverse;
  const std::int32_t start = print::SwatheStartPosition(1, 0, 1, 0, &reverse);
  EXPECT_TRUE(
      ZavHC_SendData(0, 1, print::SwatheAnnouncement(start, reverse), nullptr, name.c_str()));
  EXPECT_TRUE(WaitUntil([&] { return rig_.Sim(1).Swathes(1).size() == 1; }));
  const auto got = rig_.Sim(1).Swathes(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].by_name);
  EXPECT_EQ(got[0].sha256, Sha(data));
  EXPECT_TRUE(WaitUntil([] { return Delivered(0, 1) == 1; }));
  EXPECT_EQ(print::Counters().delivered_total.load(), 0);  // the other heads have none yet
  EXPECT_EQ(ReportedLevels(0, 1), Levels(data));

  rig_.Sim(1).WithholdAck(4);
  // Keeps the wait for the withheld acknowledgement short, 3 steps of 50 ms, before the send
  // reports failure.
  print::Counters().ack_wait_steps.store(3);
  print::Counters().ack_step_ms.store(50);
  EXPECT_FALSE(ZavHC_SendData(0, 1, 0, nullptr, name.c_str()));
  JobState.store(kJobAborting);  // an abort ends the wait with success
  EXPECT_TRUE(ZavHC_SendData(0, 1, 0, nullptr, name.c_str()));
  ::shm_unlink(("/" + name).c_str());
}

TEST_F(SwatheTransferTest, FailureBytesRaiseErrorsUnlessAborting) {
  head_test::ErrorCatcher errors;
  const struct {
    std::uint8_t byte;
    int job_state;
    std::vector<std::array<int, 3>> raised;
  } cases[] = {{3, kJobPrinting, {{224, 0, 0}}},
               {150, kJobPrinting, {{224, 2, 2}}},
               {255, kJobAborting, {}},
               {0, kJobPrinting, {}},
               {50, kJobPrinting, {}}};
  // The catcher keeps the errors of all cases, so the ones past this mark belong to the current
  // case.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    JobState.store(c.job_state);
    rig_.Sim(2).SendAckByte(1, c.byte);
    rig_.Sim(2).SendAckByte(1, 1);  // a delivered swathe marks that the byte was handled
    // Only the marker byte counts as a delivery, one per case, so the third case waits for 3.
    const int want = static_cast<int>(&c - cases) + 1;
    EXPECT_TRUE(WaitUntil([&] { return Delivered(1, 1) == want; }));
    const auto raised = errors.Raised();
    using Raised = std::vector<std::array<int, 3>>;
    EXPECT_EQ(Raised(raised.begin() + static_cast<long>(seen), raised.end()), c.raised);
    seen = raised.size();
  }
  // The error bit outlasts the later bytes that raised nothing.
  EXPECT_NE(print::Link().error_flags[1][1].load() & static_cast<std::int32_t>(0x80000000u), 0);
}

TEST_F(SwatheTransferTest, AControllerClosingMidSwatheSparesTheOthers) {
  // A send just after the close may still succeed, before the host notices the lost connection, so
  // the send below is repeated until one fails.
  rig_.Sim(2).CloseData(0);
  const auto data = Swathe(2, 0);
  // The swathe that was going out fails; the other controller's heads go on.
  EXPECT_TRUE(WaitUntil([&] { return !ZavHC_SendData(1, 0, 0, data.data(), nullptr); }));
  const auto other = Swathe(0, 0);
  EXPECT_TRUE(ZavHC_SendData(0, 0, 0, other.data(), nullptr));
  EXPECT_TRUE(WaitUntil([&] { return rig_.Sim(1).Swathes(0).size() == 1; }));
}

}  // namespace
