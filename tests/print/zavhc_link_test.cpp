/*
 * Checks the link layer that connects to the head controllers, watches them and updates them,
 * using simulated controllers that can refuse, fall silent or hang up. BringUp opens the command,
 * log and data connections and sends the version request, the clock and the channel mask; the
 * tests then look at both ends, the shared link state and what the controller recorded. Records on
 * the log connection flow the other way, into the tables and the head state. Tests with long waits
 * swap in a fake clock, while those that depend on a controller's own threads poll with WaitUntil.
 */
#include "print/zavhc_link.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "head_test_support.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "print/print_path.h"
#include "print/zavhc_commands.h"
#include "rip_client/sha256.h"
#include "support/temp_dir.h"

namespace {

using head_test::HeadRig;
using testing_support::WaitUntil;

TEST(ZavHcLinkTest, AddressesPortsAndInterfaces) {
  // Virtual controllers share the loopback host and are told apart by port, a thousand per
  // controller: controller 3's command port is 50000 + 2 * 1000 = 52000. Physical ones keep the
  // port and carry the controller and interface numbers in the host. Data channel 4 still uses the
  // first interface, and channel 5 the second.
  const struct {
    int n, i, port;
    bool virt;
    const char* host;
    int want_port;
  } cases[] = {
      {3, 1, print::kCommandPort, true, "127.0.0.1", 52000},
      {3, 2, print::kFirstDataPort + 5, true, "127.0.0.1", 52006},
      {1, 1, print::kLogPort, true, "127.0.0.1", 50100},
      {8, 1, print::kCommandPort, false, "1.8.1.1", 50000},
      {2, print::DataInterface(4), print::kFirstDataPort + 4, false, "1.2.1.1", 50005},
      {2, print::DataInterface(5), print::kFirstDataPort + 5, false, "1.2.2.1", 50006},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const print::HeadAddress a = print::ControllerAddress(c.n, c.i, c.port, c.virt);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.want_port);
  }
}

// Only the digits 1 to 8 name a controller or a channel: 91-99 and x9 index no table.
TEST(ZavHcLinkTest, DecodesEveryLayoutCodeWithinTheTables) {
  for (int code = 0; code <= 100; ++code) {
    SCOPED_TRACE(code);
    // Values outside both tables; the outputs are compared only for an accepted code.
    int k = -1, c = -1;
    const bool head = print::DecodeHeadCode(code, &k, &c);
    const bool want =
        code / 10 >= 1 && code / 10 <= 8 && code % 10 >= 1 && code % 10 <= 8 && code < 100;
    EXPECT_EQ(head, want);
    if (head) {
      EXPECT_EQ(k, code / 10 - 1);
      EXPECT_EQ(c, code % 10 - 1);
    }
  }
  int k, c;
  ASSERT_TRUE(print::DecodeHeadCode(35, &k, &c));
  EXPECT_EQ(k, 2);
  EXPECT_EQ(c, 4);
}

TEST(ZavHcLinkTest, ConnectsEveryControllerInUseAndDisconnectEndsItsThreads) {
  testing_support::TempWorkDir dir;
  HeadRig rig(2, 6, 3);  // rows 0-2 on controller 1, rows 3-5 on controller 2
  // Differs from controller 1's 412, so the reported "4.12" below shows that the second controller
  // does not replace the first one's version.
  rig.Sim(2).SetVersion(1507);
  ASSERT_TRUE(rig.BringUp());
  EXPECT_EQ(print::HeadState(), print::kHeadReady);
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    hc_sim::HeadControllerSim& sim = rig.Sim(n);
    EXPECT_TRUE(sim.CommandConnected());
    // The host's connect completes before the controller's accept thread has taken the
    // connection: its side is waited for.
    EXPECT_TRUE(WaitUntil([&] { return sim.LogConnected(); }));
    for (int c = 0; c < 3; ++c) EXPECT_TRUE(WaitUntil([&] { return sim.DataConnected(c); })) << c;
    for (int c = 3; c < 8; ++c) EXPECT_FALSE(sim.DataConnected(c)) << c;
    const auto codes = sim.Codes();
    // Needed before the indexing below; on failure it ends the whole test, not just this round.
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(codes[0], 0);   // version first
    EXPECT_EQ(codes[1], 33);  // then the clock
    const auto clock = sim.BlocksOf(33).at(0);
    // The year is the first field after the four-byte code, 16 bits with the low byte first, and
    // the clock is sent in UTC.
    const std::uint16_t year = platform::LoadLe16(clock.bytes.data() + 4);
    std::time_t now = static_cast<std::time_t>(platform::Clock().Now().seconds);
    std::tm tm{};
    gmtime_r(&now, &tm);
    EXPECT_EQ(year, tm.tm_year + 1900);
    EXPECT_EQ(sim.ChannelMask(), 0b111);  // command 19 with the controller's mask
  }
  EXPECT_EQ(print::Link().channel_mask[0].load(), 0b111);
  EXPECT_EQ(rig.host.versions["Printheads controller"], "4.12");
  EXPECT_EQ(rig.host.versions["Printheads boards "], "FW:2.5 FPGA:1.3");
  EXPECT_GT(print::Link().threads.load(), 0);

  ZavHC_Disconnect();
  // Checked without waiting: the disconnect returns only after the link's threads have ended.
  EXPECT_EQ(print::Link().threads.load(), 0);
  EXPECT_EQ(print::HeadState(), print::kHeadNotInitialised);
  EXPECT_FALSE(print::CommandSocket(0));
  EXPECT_EQ(print::Link().channel_state[0][0].load(), 0);
  EXPECT_TRUE(WaitUntil(
      [&] { return !rig.Sim(1).CommandConnected() || rig.Sim(1).CommandConnections() == 1; }));
}

TEST(ZavHcLinkTest, RefusedConnectsBackOffAndGiveUpAtTheTimeOut) {
  HeadRig rig(1);
  rig.Sim(1).RefuseConnects(true);
  // The two minutes pass in fake time. The clock is declared after the rig, so the real one is
  // back in place before the rig is taken down.
  platform::FakeClock clock;
  platform::ScopedClock use(clock);
  const std::int64_t before = platform::MonotonicMs();
  EXPECT_FALSE(ZavHC_Connect(1, 1, print::kCommandPort, 120));
  const std::int64_t waited = platform::MonotonicMs() - before;
  EXPECT_GE(waited, 120'000);
  // The pauses between attempts may carry the wait past the limit, but by less than five seconds.
  EXPECT_LT(waited, 125'000);
}

TEST(ZavHcLinkTest, ASlowControllerIsConnectedOnceItListens) {
  HeadRig rig(1);
  rig.Sim(1).RefuseConnects(true);
  std::thread allow([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    rig.Sim(1).RefuseConnects(false);
  });
  const print::SocketPtr s = ZavHC_Connect(1, 1, print::kCommandPort, 60);
  // The thread uses the rig by reference and must end before the rig does; a thread still joinable
  // when destroyed would also end the program.
  allow.join();
  EXPECT_TRUE(s);
}

// A controller that stops answering cannot hold its lock, a broadcast or the disconnect: the
// exchange times out and its command socket, now out of step, is closed.
TEST(ZavHcLinkTest, ASilentControllerTimesOutAndLosesItsCommandSocket) {
  testing_support::TempWorkDir dir;
  HeadRig rig(2, 8, 4);
  ASSERT_TRUE(rig.BringUp());
  // Set after bring-up, so the short limit applies to the exchanges below and not to connecting.
  print::Link().command_timeout_ms.store(300);
  rig.Sim(1).SilentOn(29);
  EXPECT_EQ(ZavHC_RequestStatus(0), 0);
  // A zero from code 29 is also its normal answer, so the closed socket is what shows the
  // time-out. Keeping it open would let a late reply be taken for the answer to the next command.
  EXPECT_FALSE(print::CommandSocket(0));
  EXPECT_EQ(ZavHC_GetBootStatus(0), 0);  // fails at once from now on
  ZavHC_Command42(3000);                 // the broadcast goes on to controller 2
  EXPECT_TRUE(WaitUntil([&] { return !rig.Sim(2).BlocksOf(42).empty(); }));
  EXPECT_EQ(ZavHC_RequestStatus(1), 0);  // the sim's answer to 29 is 0, but the exchange works
  EXPECT_TRUE(print::CommandSocket(1));
}

TEST(ZavHcLinkTest, AControllerClosingMidExchangeFailsOnlyThatExchange) {
  testing_support::TempWorkDir dir;
  HeadRig rig(1);
  ASSERT_TRUE(rig.BringUp());
  rig.Sim(1).CloseOn(45);
  // Left uninitialised on purpose of the check below: the ten zero bytes must have been written by
  // the failed call.
  char text[10];
  EXPECT_EQ(ZavHC_ReadHeadSerial(0, 0, text), 0);
  EXPECT_EQ(std::string(text, 10), std::string(10, '\0'));
}

// The version stands only in the file name, as the contents are arbitrary bytes. Returns their
// digest for comparison with the payload received.
std::string WritePackage(testing_support::TempWorkDir& dir, int version, const std::string& bytes) {
  dir.Write("Updates/Stravolin-" + std::to_string(version) + ".pkg", bytes);
  rip::Sha256 h;
  h.Update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return h.HexFinal();
}

TEST(ZavHcLinkTest, APhysicalControllerOfAnotherVersionGetsTheNewestPackage) {
  testing_support::TempWorkDir dir;
  HeadRig rig(1);
  rig.host.Edit([](print::HeadSettings& s) {
    s.virtual_heads = false;
    s.updates_folder = "Updates";
  });
  WritePackage(dir, 412, "old package");
  const std::string sha = WritePackage(dir, 415, std::string(100'000, 'p'));
  // After the package the controller reports 415, the version on offer, so the check after
  // reconnecting is satisfied and the package goes out once. The 412 package is there to show that
  // the higher number is chosen.
  rig.Sim(1).SetVersionAfterPackage(415);
  platform::FakeClock clock;
  platform::ScopedClock use(clock);
  ASSERT_TRUE(rig.BringUp());
  const auto packages = rig.Sim(1).BlocksOf(25);
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(packages[0].Word(1), 100'000);
  EXPECT_EQ(packages[0].payload_sha256, sha);
  EXPECT_EQ(rig.Sim(1).CommandConnections(), 2);  // dropped and connected again
  EXPECT_EQ(print::HeadState(), print::kHeadReady);
}

TEST(ZavHcLinkTest, APackageThatNeverTakesIsSentALimitedNumberOfTimes) {
  testing_support::TempWorkDir dir;
  HeadRig rig(1);
  rig.host.Edit([](print::HeadSettings& s) {
    s.virtual_heads = false;
    s.updates_folder = "Updates";
  });
  WritePackage(dir, 415, "package");
  platform::FakeClock clock;
  platform::ScopedClock use(clock);
  ASSERT_TRUE(rig.BringUp());
  // The controller keeps reporting its old version, so every check finds a difference; after three
  // sends the bring-up stops trying.
  EXPECT_EQ(rig.Sim(1).BlocksOf(25).size(), 3u);
  EXPECT_EQ(print::HeadState(), print::kHeadReady);  // it goes on with the version it has
}

TEST(ZavHcLinkTest, AVirtualControllerOrOneOfTheSameVersionGetsNoPackage) {
  // Each case leaves one reason to hold back: the first controller has another version but is
  // virtual, the second is physical but already at 415.
  const struct {
    bool virt;
    int version;
  } cases[] = {{true, 412}, {false, 415}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.virt);
    testing_support::TempWorkDir dir;
    HeadRig rig(1);
    rig.host.Edit([&](print::HeadSettings& s) {
      s.virtual_heads = c.virt;
      s.updates_folder = "Updates";
    });
    rig.Sim(1).SetVersion(c.version);
    WritePackage(dir, 415, "package");
    ASSERT_TRUE(rig.BringUp());
    EXPECT_TRUE(rig.Sim(1).BlocksOf(25).empty());
  }
}

// Lays out a data record: the type at byte 12, eight 32-bit values from byte 16 and eight single
// bytes, 0xA0 to 0xA7, from byte 48. The first word stays 0, where a text record has 1.
std::array<std::uint8_t, 128> DataRecord(int type, std::array<std::int32_t, 8> values) {
  std::array<std::uint8_t, 128> r{};
  platform::StoreLe32(r.data() + 12, static_cast<std::uint32_t>(type));
  for (int i = 0; i < 8; ++i)
    platform::StoreLe32(r.data() + 16 + 4 * i, static_cast<std::uint32_t>(values[i]));
  for (int i = 0; i < 8; ++i) r[48 + i] = static_cast<std::uint8_t>(0xA0 + i);
  return r;
}

TEST(ZavHcLinkTest, LogRecordsDriveTheReportsAndHeadFailures) {
  HeadRig rig(1);  // four colours
  head_test::ErrorCatcher errors;
  // With four colours, values from index 4 on are beyond them, so the 9 in the second case raises
  // nothing.
  print::Link().number_of_colors.store(4);
  const struct {
    const char* what;
    int state_before;
    int type;
    std::array<std::int32_t, 8> values;
    int state_after;
    std::vector<std::array<int, 3>> raised;
  } cases[] = {
      {"status words, ready", 3, 1, {0, 0, 5, 0, 0, 0, 0, 0}, 7, {{226, 1, 33}}},
      {"status beyond the colours", 3, 1, {0, 0, 0, 0, 9, 0, 0, 0}, 3, {}},
      {"error flags, not ready", 2, 2, {0, 4, 0, 0, 0, 0, 0, 0}, 2, {}},
      {"error flags, ready", 3, 2, {0, 0, 0, 0, 0, 0, 0, 0}, 7, {{226, 2, 32}}},  // bit kept from
                                                                                  // before
      {"temperatures", 3, 4, {3100, 3200, 0, 0, 0, 0, 0, 0}, 3, {}},
      {"report 3", 3, 3, {1, 2, 3, 4, 5, 6, 7, 8}, 3, {}},
      {"report 5", 3, 5, {8, 7, 6, 5, 4, 3, 2, 1}, 3, {}},
      {"unknown type", 3, 77, {1, 1, 1, 1, 1, 1, 1, 1}, 3, {}},
  };
  // The catcher keeps errors from earlier cases, so each case compares only what was added since
  // this index. The order of cases matters: the 4 stored while not ready is what makes the
  // all-zero record fail the head once it is ready.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    print::SetHeadState(c.state_before);
    ZavHC_HandleLogRecord(2, DataRecord(c.type, c.values));
    EXPECT_EQ(print::HeadState(), c.state_after);
    const auto raised = errors.Raised();
    using Raised = std::vector<std::array<int, 3>>;
    EXPECT_EQ(Raised(raised.begin() + seen, raised.end()), c.raised);
    seen = raised.size();
  }
  EXPECT_EQ(print::Link().error_flags[2][1].load(), 4);
  EXPECT_EQ(print::Link().temperature[2][1].load(), 3200);
  EXPECT_EQ(print::Link().report3[2][7].load(), 8);
  EXPECT_EQ(print::Link().report5_bytes[2][3].load(), 0xA3);
  // The head state is 3 again after the last case, yet the text still tells of the failure, so it
  // does not follow from that state alone.
  EXPECT_EQ(print::HeadStatusText(), "<Head failure!>");

  // A text record changes nothing, and one without its NUL is cut within its field.
  std::array<std::uint8_t, 128> text{};
  // Fills the record with no NUL anywhere, so reading the text must stop at the end of its field.
  text.fill('x');
  platform::StoreLe32(text.data(), 1);
  print::SetHeadState(3);
  ZavHC_HandleLogRecord(2, text);
  EXPECT_EQ(print::HeadState(), 3);
  ZavHC_HandleLogRecord(9, text);                                            // no such controller
  ZavHC_HandleLogRecord(0, std::span<const std::uint8_t>(text.data(), 20));  // short
}

TEST(ZavHcLinkTest, TemperaturesArriveThroughTheLogChannel) {
  testing_support::TempWorkDir dir;
  HeadRig rig(1);
  ASSERT_TRUE(rig.BringUp());
  EXPECT_EQ(HEAD_SetHeadTemperature(0, 0, 33.5f), 1);
  // The set call's reply comes over the command connection, while the temperature arrives on the
  // log connection in its own time, hence the wait. 33.5 degrees is held as 3350 hundredths.
  EXPECT_TRUE(WaitUntil([] { return print::Link().temperature[0][0].load() == 3350; }));
  rig.Sim(1).SendLogData(4, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_TRUE(WaitUntil([] { return print::Link().temperature[0][7].load() == 8; }));
}

}  // namespace
