/*
 * Sends built RIP jobs to a running DataPort service and checks that each colour's data arrives
 * unchanged, by comparing SHA-256 sums. The fixture's host hands out line slots, hashes them as
 * each line is committed and stores eight sums when a job ends. A test sends a stream, waits for
 * the host's count of ended jobs to rise, and only then locks the host's mutex to read the
 * results.
 */
#include "rip_client/rip_client.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "print/job_record.h"
#include "print/network.h"
#include "print/print_modes.h"
#include "print/print_path.h"
#include "rip_client/sha256.h"
#include "support/wait_until.h"

namespace print {
namespace {

// The 1000-byte input fills fifteen 64-byte blocks and leaves 40 bytes over, so both whole blocks
// and a padded tail are hashed.
TEST(RipClientTest, Sha256KnownAnswers) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& c : cases) {
    rip::Sha256 sum;
    sum.Update({reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size()});
    EXPECT_EQ(sum.HexFinal(), c.want);
  }
}

class Remote : public PrintMachine {
 public:
  bool IsRemoteMode() override { return true; }
  void EnterLocalMode(bool) override {}
};

// Accepts the job, keeps every colour's committed lines and hashes them at the end.
class HashingHost : public DataPortHost {
 public:
  void Log(const char*) override {}
  void RaiseError(int code, int sub) override {
    std::lock_guard lock(mu);
    errors.emplace_back(code, sub);
  }
  bool StartJob() override {
    JobParameters& p = Job().p;
    // The slot is 64 pixels wider than the raster, but only the raster's own bytes are hashed.
    // With 300 pixels at 4 bits the slot is 182 bytes and line_bytes is 150.
    p.line_size = (p.width + 64) * p.bits_per_pixel / 8;
    for (auto& s : slots) s.assign(static_cast<std::size_t>(p.line_size), 0);
    line_bytes =
        (static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.bits_per_pixel) + 7) / 8;
    JobState.store(kJobReceiving);
    return true;
  }
  void UpdateJobHeight(std::uint32_t) override {}
  std::span<std::uint8_t> LineSlot(int colour) override {
    // Colours from 8 up share the scratch buffer, which is never hashed.
    return colour < 8 ? std::span(slots[colour]) : std::span(scratch);
  }
  void CommitLine() override {
    for (int c = 0; c < 8; ++c) {
      // All eight slots are hashed on each line and then zeroed, so a colour that gets no data for
      // a line counts as zeros there, not as the line before.
      sums[c].Update({slots[c].data(), line_bytes});
      std::fill(slots[c].begin(), slots[c].end(), std::uint8_t{0});
    }
  }
  void EndJob(bool aborted) override {
    // The lock is held to the end, so a test that sees the new count in Ends() also finds the sums
    // stored and the job record cleared. Aborted jobs add eight sums too, which keeps job n's sums
    // at n * 8.
    std::lock_guard lock(mu);
    for (auto& s : sums) hashes.push_back(s.HexFinal());
    ends.push_back(aborted);
    for (auto& s : sums) s = rip::Sha256();
    ClearJobRecord();
  }
  bool OrderNumberRequired() override { return true; }
  void EnterLocalMode() override {}

  std::size_t Ends() {
    std::lock_guard lock(mu);
    return ends.size();
  }
  std::mutex mu;
  std::vector<std::uint8_t> slots[8];
  std::vector<std::uint8_t> scratch = std::vector<std::uint8_t>(128 * 1024);
  std::size_t line_bytes = 0;
  rip::Sha256 sums[8];
  std::vector<std::string> hashes;
  std::vector<bool> ends;
  std::vector<std::pair<int, int>> errors;
};

class RipOverDataPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPrintMachine(&remote_);
    ASSERT_TRUE(service_.Start(0, host_));
  }
  void TearDown() override {
    // The service stops first, so its sessions do not outlive the machine pointer.
    service_.Stop();
    SetPrintMachine(nullptr);
  }
  Remote remote_;
  HashingHost host_;
  DataPortService service_;
};

TEST_F(RipOverDataPortTest, EveryColourArrivesIntactForPrintModeRows) {
  PrintModeTable modes;
  modes.Init({});
  const int rows[] = {6, 27, 36, 49};  // A, C (2 passes 8 levels), D, H (16 levels)
  std::size_t jobs = 0;
  for (int row : rows) {
    const PrintModeRow& m = modes.Rows()[row];
    SCOPED_TRACE(m.text);
    rip::JobSpec job;
    job.width = 300;
    job.height = 24;
    job.x_resolution = static_cast<std::uint16_t>(m.x_resolution);
    job.y_resolution = static_cast<std::uint16_t>(m.y_resolution);
    job.passes = m.passes;
    job.high_quality = m.high_quality;
    job.drops_per_dot = m.drops_per_dot;
    job.colors = 8;
    job.seed = static_cast<std::uint64_t>(row);
    job.blank_every = 5;
    const rip::BuiltJob built = rip::BuildJob(job);
    ASSERT_TRUE(rip::SendToPrinter(service_.Port(), built.stream,
                                   {.stall_after = built.stream.size() / 2, .stall_ms = 20}));
    ASSERT_TRUE(testing_support::WaitUntil([&] { return host_.Ends() == jobs + 1; }, 20000));
    // Taken only after the wait, because Ends() locks the same non-recursive mutex.
    std::lock_guard lock(host_.mu);
    EXPECT_FALSE(host_.ends[jobs]);
    // For the third job, jobs is 2, so the comparison runs from sum 16 to the end.
    EXPECT_EQ(std::vector<std::string>(host_.hashes.begin() + static_cast<long>(jobs * 8),
                                       host_.hashes.end()),
              built.color_sha256);
    ++jobs;
  }
  std::lock_guard lock(host_.mu);
  EXPECT_TRUE(host_.errors.empty());
}

TEST_F(RipOverDataPortTest, HostileSequencesLeaveTheNextClientServed) {
  std::size_t served = 0;
  for (const rip::HostileCase& c : rip::HostileSequences()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(rip::SendToPrinter(service_.Port(), c.stream, {.drop_after = c.stream.size()}));
    // Each hostile stream must end exactly one job, aborted or not.
    ASSERT_TRUE(testing_support::WaitUntil([&] { return host_.Ends() == served + 1; }, 20000));
    ++served;
  }
  rip::JobSpec job;
  job.colors = 2;
  const rip::BuiltJob built = rip::BuildJob(job);
  ASSERT_TRUE(rip::SendToPrinter(service_.Port(), built.stream));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return host_.Ends() == served + 1; }, 20000));
  std::lock_guard lock(host_.mu);
  EXPECT_FALSE(host_.ends.back());
  EXPECT_EQ(host_.hashes[served * 8], built.color_sha256[0]);
}

}  // namespace
}  // namespace print
