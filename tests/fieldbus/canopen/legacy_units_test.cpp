// The simulated units of the older machine generation through the CANopen master: process data
// both ways, the handshakes on the fake clock (start delay, duration, never), the encoder
// handshake, drive faults, capping and wiper flags, errors with their reset handshake, parameter
// objects as received and the objects failing by request.

#include "canopen_sim/legacy_units.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frameworklib/automation/test_support.h"
#include "platform/canopen/master.h"
#include "platform/clock.h"

namespace canopen_sim {
namespace {

namespace co = platform::canopen;

class LegacyUnitsTest : public ::testing::Test {
 protected:
  LegacyUnitsTest() {
    platform::SetClock(&clock_);
    bus_name_ = std::string("legacy-units-") +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
    co::SetVirtualBoard({bus_name_, true, 0});
  }
  ~LegacyUnitsTest() override {
    units_.reset();
    net_.reset();
    if (board_ != 0) co::CloseBoard(board_);
    co::SetVirtualBoard({});
    platform::SetClock(nullptr);
  }
  void SetUp() override {
    ASSERT_EQ(co::OpenBoard(&board_), co::kOk);
    ASSERT_EQ(co::InitCan(board_, 0, 2, 127, 0), co::kOk);
    ASSERT_EQ(co::SetSdoTimeout(board_, 100), co::kOk);
    net_ = std::make_unique<SimNetwork>(platform::CanBusNamed(bus_name_));
    units_ = std::make_unique<LegacyUnits>(*net_);
    for (int node : {kLegacyMotionNode, kLegacyInkSupplyNode}) {
      const auto n = static_cast<std::uint8_t>(node);
      for (std::uint16_t k = 1; k <= 4; ++k) {
        ASSERT_EQ(co::DefinePdo(board_, n, k, 0, 1, 8,
                                static_cast<std::uint16_t>(0x080 + 0x100 * k + node)),
                  co::kOk);
        ASSERT_EQ(co::DefinePdo(board_, n, k, 1, 1, 8,
                                static_cast<std::uint16_t>(0x100 + 0x100 * k + node)),
                  co::kOk);
      }
    }
    ASSERT_EQ(co::StartNode(board_, 0), co::kOk);
    Flush();
  }
  void Flush() { ASSERT_TRUE(platform::CanBusNamed(bus_name_).Flush()); }
  // Sets or clears a command bit of the program's transmit PDOs and sends the PDO.
  void Command(int node, int bit, bool on) {
    std::uint64_t& word = commands_[node == kLegacyMotionNode ? 0 : 1][bit / 64];
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    word = on ? word | mask : word & ~mask;
    SendWord(node, bit / 64);
  }
  void SendWord(int node, int pdo) {
    std::uint8_t data[8];
    std::memcpy(data, &commands_[node == kLegacyMotionNode ? 0 : 1][pdo], 8);
    ASSERT_EQ(co::WritePdo(board_, static_cast<std::uint8_t>(node),
                           static_cast<std::uint16_t>(pdo + 1), data),
              co::kOk);
    Flush();
  }
  void Targets(std::int32_t x, std::int32_t y) {
    commands_[0][1] = std::uint64_t{static_cast<std::uint32_t>(y)} << 32 | static_cast<std::uint32_t>(x);
    SendWord(kLegacyMotionNode, 1);
  }
  // Moves the fake clock in 1-ms ticks of the network.
  void Run(int ms) {
    for (int i = 0; i < ms; ++i) {
      clock_.AdvanceMs(1);
      net_->Tick();
    }
    Flush();
  }
  // Bit n of what the unit sends (its transmit PDO n / 64).
  bool Status(int node, int bit) {
    return ((net_->Node(node)->ReadValue(static_cast<std::uint16_t>(0x2100 + bit / 64), 0) >>
             (bit % 64)) & 1) != 0;
  }
  std::uint64_t StatusWord(int node, int pdo) {
    return net_->Node(node)->ReadValue(static_cast<std::uint16_t>(0x2100 + pdo), 0);
  }
  std::int16_t ReadObject(int node, std::vector<std::uint8_t>& out, std::uint32_t* abort_code) {
    std::uint8_t buf[64] = {};
    std::uint16_t len = sizeof buf;
    const std::int16_t r = co::ReadSdo(board_, static_cast<std::uint8_t>(node), 1, 0,
                                       kLegacyStatusObject, 0, &len, buf, abort_code);
    out.assign(buf, buf + (r == co::kOk ? len : 0));
    return r;
  }
  std::int16_t WriteObject(int node, const std::vector<std::uint8_t>& bytes,
                           std::uint32_t* abort_code) {
    return co::WriteSdo(board_, static_cast<std::uint8_t>(node), 1, 0, kLegacyParameterObject, 0,
                        static_cast<std::uint16_t>(bytes.size()), bytes.data(), abort_code);
  }

  platform::FakeClock& clock_ = automation_test::TestClock();
  std::string bus_name_;
  std::uint16_t board_ = 0;
  std::unique_ptr<SimNetwork> net_;
  std::unique_ptr<LegacyUnits> units_;
  std::uint64_t commands_[2][4] = {};
};

constexpr int kMotion = kLegacyMotionNode;
constexpr int kInk = kLegacyInkSupplyNode;
using Motion = LegacyMotionNode;

TEST_F(LegacyUnitsTest, ProcessDataBothWays) {
  LegacyMotionNode& m = units_->motion;
  for (int bit : {0, 13, 47, 63}) {
    SCOPED_TRACE(bit);
    m.SetInput(bit, true);
    EXPECT_TRUE(Status(kMotion, bit));
    m.SetInput(bit, false);
    EXPECT_FALSE(Status(kMotion, bit));
  }
  for (int bit : {3, 42, 63, 87, 152, 154, 191}) {
    SCOPED_TRACE(bit);
    Command(kMotion, bit, true);
    EXPECT_TRUE(m.Output(bit));
    Command(kMotion, bit, false);
    EXPECT_FALSE(m.Output(bit));
  }
  m.SetEncoders(-5, 70000, 3, -40);
  EXPECT_EQ(StatusWord(kMotion, 1), 0x00011170FFFFFFFBull);
  EXPECT_EQ(static_cast<std::int32_t>(StatusWord(kMotion, 2) >> 32), -40);

  // Ink supply: ink 1 loading in bit 14, main tank n in bit 25 - n (set while it holds ink, every
  // tank full from the start), secondary tanks in 56 - n and 64 - n; "Neg. Press. 1" in byte 7
  // of the second PDO; temperature and humidity.
  LegacyInkSupplyNode& ink = units_->ink_supply;
  EXPECT_EQ(StatusWord(kInk, 0), 0xFFull << 17);
  ink.SetLoading(1, true);
  ink.SetMainTankLow(2, false);
  ink.SetSecondaryLow(8, true);
  ink.SetSecondaryFull(1, true);
  EXPECT_EQ(StatusWord(kInk, 0),
            (1ull << 14) | ((0xFFull << 17) & ~(1ull << 23)) | (1ull << 48) | (1ull << 63));
  ink.SetPressure(1, static_cast<std::int8_t>(0xF6));
  ink.SetPressure(8, 3);
  EXPECT_EQ(StatusWord(kInk, 1), 0xF600000000000003ull);
  ink.SetEnvironment(200, 55);
  EXPECT_EQ(StatusWord(kInk, 2) & 0xFFFF, 55u << 8 | 200u);
  Command(kInk, 87, true);
  EXPECT_TRUE(ink.Output(87));
}

TEST_F(LegacyUnitsTest, HandshakesWithDelayDurationOrNever) {
  LegacyMotionNode& m = units_->motion;
  m.SetTiming(Motion::kXMove, {20, 100});
  m.SetTiming(Motion::kZHome, {5, Motion::kNever});
  m.SetTiming(Motion::kYMove, {Motion::kNever, 0});

  // X absolute move to 12345: "X Moving" 20 ms after "X Abs. move", 100 ms long; the encoder
  // then stands at the target.
  Targets(12345, 0);
  Command(kMotion, 27, true);
  Run(19);
  EXPECT_FALSE(Status(kMotion, 29));
  Run(1);
  EXPECT_TRUE(Status(kMotion, 29));
  EXPECT_EQ(m.Started(Motion::kXMove), 1);
  Command(kMotion, 27, false);
  Run(99);
  EXPECT_TRUE(Status(kMotion, 29));
  Run(1);
  EXPECT_FALSE(Status(kMotion, 29));
  EXPECT_EQ(m.Encoder(0), 12345);
  // Relative: from there.
  Targets(-345, 0);
  Command(kMotion, 26, true);
  Run(200);
  EXPECT_EQ(m.Encoder(0), 12000);
  Command(kMotion, 26, false);

  // Z home starts but never ends; a Y move never starts.
  Command(kMotion, 0, true);
  Command(kMotion, 25, true);
  Run(1000);
  EXPECT_TRUE(Status(kMotion, 18));
  EXPECT_FALSE(Status(kMotion, 28));
  EXPECT_EQ(m.Started(Motion::kYMove), 0);

  // X home ends with "X Ref.Done" and the encoder at 0.
  Command(kMotion, 29, true);
  Run(10);
  EXPECT_TRUE(Status(kMotion, 27));
  Command(kMotion, 29, false);
  Run(50);
  EXPECT_FALSE(Status(kMotion, 27));
  EXPECT_TRUE(Status(kMotion, 9));
  EXPECT_EQ(m.Encoder(0), 0);

  // A jog is busy while its command is held; the encoder handshake likewise.
  for (int command : {15, 14, 23}) {
    SCOPED_TRACE(command);
    const int busy = command == 23 ? 14 : 24;
    Command(kMotion, command, true);
    Run(9);
    EXPECT_FALSE(Status(kMotion, busy));
    Run(1);
    EXPECT_TRUE(Status(kMotion, busy));
    Run(5000);
    EXPECT_TRUE(Status(kMotion, busy));
    Command(kMotion, command, false);
    EXPECT_FALSE(Status(kMotion, busy));
  }
  // A jog withdrawn before the unit answers never starts.
  Command(kMotion, 31, true);
  Run(5);
  Command(kMotion, 31, false);
  Run(50);
  EXPECT_EQ(m.Started(Motion::kYJog), 0);
}

TEST_F(LegacyUnitsTest, DriveFaultsCappingAndWiperFlags) {
  LegacyMotionNode& m = units_->motion;
  m.SetDriveFault(300);
  EXPECT_TRUE(Status(kMotion, 2));
  Run(1000);
  EXPECT_TRUE(Status(kMotion, 2)) << "X not enabled";
  Command(kMotion, 21, true);
  Run(299);
  EXPECT_TRUE(Status(kMotion, 2));
  Run(1);
  EXPECT_FALSE(Status(kMotion, 2));

  EXPECT_TRUE(Status(kMotion, 21)) << "the capping starts down";
  Command(kMotion, 5, true);
  EXPECT_TRUE(Status(kMotion, 21)) << "not enabled";
  Command(kMotion, 4, true);
  EXPECT_TRUE(Status(kMotion, 22));
  EXPECT_FALSE(Status(kMotion, 21));
  Command(kMotion, 5, false);
  EXPECT_FALSE(Status(kMotion, 22));
  EXPECT_TRUE(Status(kMotion, 21));

  // Wiper moves: the position flags follow the command that moved it; the handshake on
  // "Exec/X Homing".
  const struct {
    int command, flag;
  } wiper[] = {{37, 59}, {38, 55}, {39, 56}};
  for (const auto& w : wiper) {
    SCOPED_TRACE(w.command);
    Command(kMotion, w.command, true);
    Run(10);
    EXPECT_TRUE(Status(kMotion, 27));
    Command(kMotion, w.command, false);
    Run(50);
    EXPECT_FALSE(Status(kMotion, 27));
    for (int flag : {59, 55, 56}) EXPECT_EQ(Status(kMotion, flag), flag == w.flag) << flag;
    EXPECT_EQ(Status(kMotion, 39), w.flag != 59) << "wiper up";
  }
}

TEST_F(LegacyUnitsTest, ErrorsAndTheResetHandshake) {
  for (LegacyUnitNode* unit : std::initializer_list<LegacyUnitNode*>{&units_->motion, &units_->ink_supply}) {
    const int node = unit == &units_->motion ? kMotion : kInk;
    SCOPED_TRACE(node);
    const std::size_t error_at = node == kMotion ? 14 : 24;
    unit->ReportError(-12345, node == kMotion);
    EXPECT_TRUE(Status(node, 30));
    EXPECT_EQ(Status(node, 57), node == kMotion) << "warning";
    std::vector<std::uint8_t> status;
    ASSERT_EQ(ReadObject(node, status, nullptr), co::kOk);
    ASSERT_EQ(status.size(), node == kMotion ? 20u : 28u);
    EXPECT_EQ(static_cast<std::int16_t>(status[error_at] << 8 | status[error_at + 1]), -12345);
    EXPECT_EQ(static_cast<std::int16_t>(StatusWord(node, 3) & 0xFFFF), -12345);

    unit->answer_reset = false;
    Command(node, 16, true);
    Command(node, 16, false);
    EXPECT_TRUE(Status(node, 30)) << "unanswered";
    unit->answer_reset = true;
    Command(node, 16, true);
    EXPECT_FALSE(Status(node, 30));
    EXPECT_FALSE(Status(node, 57));
    Command(node, 16, false);
    EXPECT_EQ(unit->ResetPulses(), 2);
  }
}

TEST_F(LegacyUnitsTest, ParameterObjectsStatusAndFailures) {
  LegacyMotionNode& m = units_->motion;
  m.forward_gain = 1.5;
  m.reverse_gain = 0.5;
  m.SetFirmwareVersion(215);
  std::vector<std::uint8_t> page(100, 0);
  page[48] = 0x01;  // forward speed 300
  page[49] = 0x2C;
  page[68] = 0x00;  // backward speed 200
  page[69] = 0xC8;
  page[56] = 0x03;  // X jog speed 1000
  page[57] = 0xE8;
  page[16] = 0xFF;  // Z target -2
  page[17] = 0xFF;
  page[18] = 0xFF;
  page[19] = 0xFE;
  std::uint32_t abort_code = 0;
  ASSERT_EQ(WriteObject(kMotion, page, &abort_code), co::kOk) << std::hex << abort_code;
  std::vector<std::uint8_t> page1(100, 0);
  page1[99] = 1;
  ASSERT_EQ(WriteObject(kMotion, page1, &abort_code), co::kOk);
  EXPECT_EQ(m.Parameters(), (std::vector<std::vector<std::uint8_t>>{page, page1}));

  // The carriage speed follows the last X move's speed and direction.
  for (bool backward : {false, true}) {
    SCOPED_TRACE(backward);
    Command(kMotion, 6, backward);
    Command(kMotion, 27, true);
    Run(100);
    Command(kMotion, 27, false);
    std::vector<std::uint8_t> status;
    ASSERT_EQ(ReadObject(kMotion, status, nullptr), co::kOk);
    const std::int32_t value = status[4] << 24 | status[5] << 16 | status[6] << 8 | status[7];
    EXPECT_EQ(value, backward ? 100 : 450);
    EXPECT_EQ(m.StatusValue(), value);
    EXPECT_EQ(status[18] << 8 | status[19], 215);
  }
  // A Z move goes to the page's target.
  Command(kMotion, 63, true);
  Run(100);
  EXPECT_EQ(m.Encoder(3), -2);
  // The carriage jogs at the page's jog speed from its start (10 ms after the command) to the
  // command's release, forward up and reverse down.
  m.SetEncoders(5000, 0, 0, 0);
  Command(kMotion, 15, true);
  Run(510);
  Command(kMotion, 15, false);
  Run(100);
  EXPECT_EQ(m.Encoder(0), 5500);
  Command(kMotion, 14, true);
  Run(260);
  Command(kMotion, 14, false);
  Run(100);
  EXPECT_EQ(m.Encoder(0), 5250);

  // Failing by request: the next n transfers, then served again.
  m.FailParameterWrites(co::kAbortGeneral, 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(WriteObject(kMotion, page, &abort_code), co::kSdoAborted);
    EXPECT_EQ(abort_code, co::kAbortGeneral);
  }
  EXPECT_EQ(WriteObject(kMotion, page, &abort_code), co::kOk);
  EXPECT_EQ(m.Parameters().size(), 3u);

  // The ink supply: its 88-byte object, hardware code, version, failing reads.
  LegacyInkSupplyNode& ink = units_->ink_supply;
  std::vector<std::uint8_t> object(88, 0);
  object[58] = 0x06;
  object[59] = 0x40;
  object[85] = 1;
  ASSERT_EQ(WriteObject(kInk, object, &abort_code), co::kOk);
  EXPECT_EQ(ink.Parameters(), std::vector<std::vector<std::uint8_t>>{object});
  ink.SetHardwareCode(4);
  ink.SetFirmwareVersion(301);
  ink.FailStatusReads(co::kAbortGeneral, 1);
  std::vector<std::uint8_t> status;
  EXPECT_EQ(ReadObject(kInk, status, &abort_code), co::kSdoAborted);
  ASSERT_EQ(ReadObject(kInk, status, nullptr), co::kOk);
  ASSERT_EQ(status.size(), 28u);
  EXPECT_EQ(status[23], 4);
  EXPECT_EQ(status[26] << 8 | status[27], 301);
  // An object longer than the unit's is refused.
  EXPECT_EQ(WriteObject(kInk, std::vector<std::uint8_t>(101, 0), &abort_code), co::kSdoAborted);
}

}  // namespace
}  // namespace canopen_sim
