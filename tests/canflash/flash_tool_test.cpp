/*
 * Runs the flashing tool in-process against a simulated boot loader on a virtual CAN bus and
 * checks its result codes, its output and the bytes the board received. A flashing test builds
 * S-record text with Record, Data and Firmware, has the tool read it from a temporary file and can
 * compare the board's image with ExpectedStream, a separate reading of the same text. The fixture
 * supplies the driver configuration through an environment variable and a fake clock, which it
 * moves only after FastClock. The simulated board is created before the tool runs so that it can
 * answer. The last tests cover the command line.
 */
#include "canflash/flash_tool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "canboot_sim/boot_loader.h"
#include "canopen_sim/legacy_units.h"
#include "platform/clock.h"
#include "platform/vci_line.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace canflash {
namespace {

constexpr int kNode = 5;

// A record line of a type with an address and data, its count and checksum computed.
std::string Record(char type, std::vector<std::uint8_t> bytes) {
  // The count covers the bytes and the checksum, and the checksum is the inverted low byte of
  // count plus bytes. Record('9', {0x10, 0x00}) has count 3 and sum 0x13, so the line is
  // S9031000EC. With no bytes the count is 1, and type '1' gives S101FE.
  const auto count = static_cast<std::uint8_t>(bytes.size() + 1);
  unsigned sum = count;
  std::string line = std::string("S") + type;
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", count);
  line += hex;
  for (std::uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, "%02X", b);
    line += hex;
    sum += b;
  }
  std::snprintf(hex, sizeof hex, "%02X", (~sum) & 0xFF);
  return line + hex + "\r\n";
}

// A data record of 16 bytes at a 16-bit address.
std::string Data(std::uint16_t address, std::uint8_t seed) {
  // Two address bytes and 16 data bytes make a count of 19. In the stream such a record also takes
  // 19 bytes, the count byte and 18 of content, and the sizes 19 and 38 expected for bad files
  // rest on that.
  std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(address >> 8),
                                     static_cast<std::uint8_t>(address)};
  for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<std::uint8_t>(seed + 7 * i));
  return Record('1', bytes);
}

// The record stream a board must receive for a file: count byte, address and data of every
// record that is sent, up to the first end record.
std::vector<std::uint8_t> ExpectedStream(const std::string& text) {
  std::vector<std::uint8_t> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    // On a last line without a line feed, end is npos and the length reaches far past the text;
    // substr then stops at the text's end.
    const std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    const char type = line[1];
    const int count = std::stoi(line.substr(2, 2), nullptr, 16);
    // The count test holds for every type, so an S9 with three bytes of content would be left out
    // as well.
    if (type != '0' && type != '3' && type != '8' && count != 4) {
      out.push_back(static_cast<std::uint8_t>(count));
      for (int i = 0; i < count - 1; ++i) {
        // Pairs start at column 4, after the S, the type and two count digits. Taking count - 1 of
        // them leaves out the checksum.
        out.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(4 + 2 * i, 2), nullptr, 16)));
      }
    }
    // Tested after the bytes are stored, so S7 and S9 are part of the stream they end, while S8
    // ends it without adding anything.
    if (type >= '7') break;
  }
  return out;
}

class FlashToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The driver's configuration: no registered keys, one board of type 7 index 0.
    config_ = dir_.path() + "/ixxat_hw.txt";
    WriteFile(config_, "board 7 0\n");
    setenv("PLX_IXXAT_HW", config_.c_str(), 1);
  }
  void TearDown() override {
    // The clock thread uses stop_ and clock_, so it has to be joined before the members are
    // destroyed; destroying a std::thread that is still joinable ends the program. Tests that
    // never call FastClock have nothing to join.
    stop_.store(true);
    if (advancer_.joinable()) advancer_.join();
    unsetenv("PLX_IXXAT_HW");
  }

  void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // Time-outs run on a fake clock that moves 10 ms per real millisecond. The simulated board
  // answers in real time: at 100 ms per millisecond a 20 ms stall of its thread on a loaded
  // machine already ran out the tool's two-second wait for an answer.
  void FastClock() {
    advancer_ = std::thread([this] {
      while (!stop_.load()) {
        clock_.AdvanceMs(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  int Flash(const std::string& text, bool reset, std::string* out = nullptr) {
    const std::string file = dir_.path() + "/fw.s19";
    WriteFile(file, text);
    std::FILE* sink = std::tmpfile();
    FlashTool tool(kNode, true, sink, sink);
    const int result = tool.FlashBoard(file, reset);
    if (out != nullptr) {
      // The tool's writes leave the file position at the end, so it goes back to the start before
      // reading. Output past 4096 bytes is not returned.
      std::rewind(sink);
      char buffer[4096];
      const std::size_t n = std::fread(buffer, 1, sizeof buffer, sink);
      out->assign(buffer, n);
    }
    std::fclose(sink);
    return result;
  }

  canboot_sim::Options Sim(canboot_sim::Fault fault = canboot_sim::Fault::None,
                           bool in_boot_loader = false) {
    canboot_sim::Options o;
    o.node = kNode;
    o.dialogue = canboot_sim::Dialogue::Blocks;
    o.bitrate_kbit = 125;
    o.fault = fault;
    o.start_in_boot_loader = in_boot_loader;
    return o;
  }

  testing_support::TempWorkDir dir_;
  std::string config_;
  platform::FakeClock clock_;
  // Declared after clock_, so it is destroyed first and never refers to a clock that is gone.
  platform::ScopedClock scoped_{clock_};
  std::atomic<bool> stop_{false};
  std::thread advancer_;
};

// Gives 19 stream bytes for each data record and 3 for the S9 record; the S0 header is not sent.
// Firmware(7) is thus 7 * 19 + 3 = 136 bytes. The 16-bit address holds up to 3840 records before
// it wraps, and the data seed repeats after 256.
std::string Firmware(int records) {
  std::string text = Record('0', {0, 0, 'f', 'w'});
  for (int i = 0; i < records; ++i) text += Data(static_cast<std::uint16_t>(0x1000 + 16 * i), static_cast<std::uint8_t>(i));
  return text + Record('9', {0x10, 0x00});
}

TEST_F(FlashToolTest, FlashesTheRecordStreamInCheckedBlocks) {
  // 7 data records of 19 stream bytes plus the end record cross several 80-byte blocks.
  const std::string text = Firmware(7);
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "with the SDO reset" : "already in the boot loader");
    // A run without the reset request needs a board that is already in its boot loader, hence the
    // negation.
    canboot_sim::BootLoader board(platform::vci::CardBus(), Sim(canboot_sim::Fault::None, !reset));
    std::string output;
    ASSERT_EQ(Flash(text, reset, &output), kUpdateDone);
    EXPECT_TRUE(board.Finished());
    EXPECT_EQ(board.Image(), ExpectedStream(text));
    EXPECT_NE(output.find("...."), std::string::npos);
  }
}

// The older units carry the boot loader on their own node: the tool's reset request reaches it,
// not the unit, the image arrives whole and the unit then reports its new version; the unit's
// own objects are still the unit's.
TEST_F(FlashToolTest, TheOlderUnitsCarryTheBootLoader) {
  canopen_sim::SimNetwork net(platform::vci::CardBus(), 125);
  canopen_sim::LegacyUnits units(net);
  for (canopen_sim::LegacyUnitNode* unit :
       std::initializer_list<canopen_sim::LegacyUnitNode*>{&units.motion, &units.ink_supply}) {
    const int node = unit->Node().Id();
    SCOPED_TRACE(node);
    // The version's place in the status object depends on the unit: byte 18 for the motion unit,
    // byte 26 for the ink supply.
    const std::size_t version_at = node == canopen_sim::kLegacyMotionNode ? 18 : 26;
    // Starting at 215 makes the 216 read at the end proof that the version changed with the
    // flashing.
    unit->SetFirmwareVersion(215);
    canboot_sim::BootLoader& loader = unit->CarryBootLoader(216);
    const std::string text = Firmware(9);
    const std::string file = dir_.path() + "/fw-216.mhx";
    WriteFile(file, text);
    std::FILE* sink = std::tmpfile();
    ASSERT_EQ(FlashTool(node, false, sink, sink).FlashBoard(file, true), kUpdateDone);
    std::fclose(sink);
    EXPECT_EQ(loader.Image(), ExpectedStream(text));
    net.Tick();
    const auto status = unit->Node().Read(canopen_sim::kLegacyStatusObject, 0);
    ASSERT_TRUE(status);
    // The version is stored high byte first, so 216 is the bytes 0x00 and 0xD8.
    EXPECT_EQ((*status)[version_at] << 8 | (*status)[version_at + 1], 216);
  }
}

TEST_F(FlashToolTest, RecordsThatAreNotSentAndHowTheRecordsEnd) {
  const struct {
    const char* what;
    std::string text;
    int want;
  } cases[] = {
      {"S8 ends without being sent", Data(0, 1) + Record('8', {0, 0, 0}) + Data(16, 2), kUpdateDone},
      {"S7 is sent and ends", Data(0, 1) + Record('7', {0, 0, 0, 0}) + Data(16, 2), kUpdateDone},
      {"count 4 and S3 are not sent", Record('1', {1, 2, 3}) + Record('3', {0, 0, 0, 1, 9}) +
                                          Data(0, 3) + Record('9', {0, 0}),
       kUpdateDone},
      {"count 1 sends its count byte alone", Record('1', {}) + Data(0, 4) + Record('9', {0, 0}),
       kUpdateDone},
      {"an end byte that completes a block", Data(0, 1) + Data(16, 2) + Data(32, 3) +
                                                 Data(48, 4) + Record('9', {0x00}),
       kUpdateDone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    canboot_sim::BootLoader board(platform::vci::CardBus(), Sim(canboot_sim::Fault::None, true));
    ASSERT_EQ(Flash(c.text, false), c.want);
    // The expected streams are 19 bytes for S8, 19 + 5 = 24 for S7, 19 + 3 = 22 for the skipped
    // records, 1 + 19 + 3 = 23 for the lone count byte and 4 * 19 + 2 = 78 for the short S9. The
    // record after S7 or S8 must not appear.
    EXPECT_EQ(board.Image(), ExpectedStream(c.text));
  }
}

TEST_F(FlashToolTest, BadFilesSendNothingOfTheBadRecord) {
  std::string bad_checksum = Data(16, 2);
  // Third from the end, before CR and LF, is the checksum's last digit. The checksum of Data(16,
  // 2) is 0x74 and becomes 0x75, so the digits stay valid hex and only the sum is wrong.
  bad_checksum[bad_checksum.size() - 3] ^= 1;
  // With S1 and 130 zeros the line has 132 characters before its CR and LF, over the limit of 127.
  std::string long_line = "S1" + std::string(130, '0') + "\r\n";
  const struct {
    const char* what;
    std::string text;
    int want;
    std::size_t stream_bytes;  // what reached the board before the run ended
  } cases[] = {
      {"empty file", "", kFileCorrupted, 0},
      {"binary", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10), kFileCorrupted, 0},
      {"wrong checksum in the second record", Data(0, 1) + bad_checksum + Record('9', {0, 0}),
       kFileCorrupted, 19},
      {"bad digit", Data(0, 1) + "S1130010ZZ5F245F2212226A000424290008237C2A\r\n",
       kFileCorrupted, 19},
      {"line over 127 characters", Data(0, 1) + long_line, kFileCorrupted, 19},
      {"no end record: everything sent, then corrupted", Data(0, 1) + Data(16, 2),
       kFileCorrupted, 38},
      {"unknown record type", Data(0, 1) + "SZ030000FC\r\n", kFileCorrupted, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    canboot_sim::BootLoader board(platform::vci::CardBus(), Sim(canboot_sim::Fault::None, true));
    EXPECT_EQ(Flash(c.text, false), c.want);
    // Flushed before the image is measured, so that frames still queued on the bus are counted.
    platform::vci::CardBus().Flush();
    EXPECT_EQ(board.Image().size(), c.stream_bytes);
  }
  canboot_sim::BootLoader board(platform::vci::CardBus(), Sim(canboot_sim::Fault::None, true));
  EXPECT_EQ(FlashTool(kNode, false, stdout, stderr).FlashBoard(dir_.path() + "/none.s19", false),
            kCantOpenFile);
}

TEST_F(FlashToolTest, BoardFaultsGiveTheirResults) {
  FastClock();
  const struct {
    const char* what;
    canboot_sim::Fault fault;
    bool reset;
    int want;
  } cases[] = {
      {"no announcement", canboot_sim::Fault::NoAnnounce, false, kRecvTimeout},
      {"no 'h'", canboot_sim::Fault::NoH, false, kBoardNotFound},
      {"wrong block sum", canboot_sim::Fault::WrongSum, false, kEchoChecksumError},
      {"a frame lost", canboot_sim::Fault::DropFrame, false, kEchoChecksumError},
      {"a late SDO answer still queued", canboot_sim::Fault::StaleFrame, true, kRecvError},
      {"SDO abort, six attempts", canboot_sim::Fault::WrongSdoAnswer, true, kResetSdoCheck},
      {"chatter before the announcement", canboot_sim::Fault::Chatter, false, kUpdateDone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Faults in the SDO reset need a board outside its boot loader, the others one already in it.
    // Firmware(6) is 6 * 19 + 3 = 117 stream bytes, more than one 80-byte block.
    canboot_sim::BootLoader board(platform::vci::CardBus(), Sim(c.fault, !c.reset));
    EXPECT_EQ(Flash(Firmware(6), c.reset), c.want);
  }
}

TEST_F(FlashToolTest, ALineOffTheBusEndsWithASendError) {
  FastClock();
  canboot_sim::BootLoader board(platform::vci::CardBus(), Sim(canboot_sim::Fault::None, true));
  // Waiting for more than 20 received frames puts the event in the middle of the transfer. The
  // 2000 records make 38003 stream bytes, which at 8 bytes a CAN frame is over 4700 frames.
  std::thread bus_off([&board] {
    testing_support::WaitUntil([&] { return board.FramesReceived() > 20; });
    platform::vci::CardBus().InjectControllerEvent(platform::CanControllerEvent::BusOff);
  });
  // Enough records that the transfer is still running when the line goes off the bus.
  const int result = Flash(Firmware(2000), false);
  // The thread holds a reference to board, so it must end before board leaves scope.
  bus_off.join();
  EXPECT_EQ(result, kSendError);
}

// An enabled key decides the board index, and if that board cannot be prepared the tool reports so
// instead of searching. In the second case key 1 is missing, so the enabled key 2 is not reached
// and the search finds type 10 index 3.
TEST_F(FlashToolTest, FindsTheBoardByItsRegistrationOrBySearching) {
  const struct {
    const char* what;
    const char* config;
    int want;
  } cases[] = {
      {"the first enabled key names index 1", "hw 0 0\nhw 1 1\nboard 7 1\n", kUpdateDone},
      {"a gap in the keys ends the list: search", "hw 0 0\nhw 2 1\nboard 10 3\n", kUpdateDone},
      {"registered board that cannot be prepared", "hw 0 1\nboard 7 4\n", kPrepareBoardFailed},
      {"nothing found", "board 55 0\n", kBoardNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the file written by SetUp under the same path, so the environment variable still
    // names the right one.
    WriteFile(config_, c.config);
    canboot_sim::BootLoader board(platform::vci::CardBus(), Sim(canboot_sim::Fault::None, true));
    EXPECT_EQ(Flash(Firmware(2), false), c.want);
  }
}

TEST(VantelFlashArgumentsTest, OptionsAreFoundInsideArguments) {
  const char* hex[] = {"VantelFlash", "-node=0x1F", "fw.s19"};
  const char* dec[] = {"VantelFlash", "-node=31", "fw.s19"};
  EXPECT_EQ(ParseArguments(3, hex).node, 31);
  EXPECT_EQ(ParseArguments(3, dec).node, 31);
  // The file name itself contains -log and -reset: it switches both options on and is still taken
  // as the file.
  const char* inside[] = {"VantelFlash", "-node=2", "C:\\fw-log-reset.s19"};
  const Arguments a = ParseArguments(3, inside);
  EXPECT_TRUE(a.log);
  EXPECT_TRUE(a.reset);
  EXPECT_EQ(a.file, "C:\\fw-log-reset.s19");
  const char* none[] = {"VantelFlash", "fw.s19"};
  const char* junk[] = {"VantelFlash", "-node=abc", "fw.s19"};
  EXPECT_FALSE(ParseArguments(2, none).node);
  EXPECT_FALSE(ParseArguments(3, junk).node);
}

TEST(VantelFlashArgumentsTest, AMissingNodeIsRefusedWithItsText) {
  const char* argv[] = {"VantelFlash", "-log", "fw.s19"};
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(RunVantelFlash(3, argv, in, out, err), kNodeMissing);
  std::rewind(err);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, err), nullptr);
  // fgets keeps the line feed, so the comparison covers the whole first line including its end.
  EXPECT_STREQ(line, "Error code 19: Node number missing\n");
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace canflash
