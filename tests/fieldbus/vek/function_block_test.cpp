/*
 * Checks function blocks from the host's side: expression texts compiled to the words a board
 * reads, the download at the manager's start, and the traffic of inputs and outputs afterwards.
 * The first tests use blocks alone; the others attach them to a simulated board. There the order
 * counts: an accessor on the board must exist before a block is attached, connections and
 * parameters are set before Start, and inputs leave with SendTxPDOs. A connected half of an input
 * word belongs to the board and a free half to the host.
 */
#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <string>

#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/vek/acc_dev_vek.h"
#include "fieldbus/vek/vek_fb.h"
#include "frameworklib/log.h"
#include "platform/address_map.h"
#include "platform/clock.h"
#include "support/wait_until.h"
#include "vek204_sim/board_sim.h"

namespace vek {
namespace {

using vek_sim::BoardSim;

std::vector<std::uint32_t> Compile(const char* text) {
  VEK_FB_COMPUTE block;
  // Compiling has to succeed even for a text that yields no words, such as one without a ';'.
  EXPECT_TRUE(CompileComputeExpression(&block, text)) << text;
  std::vector<std::uint32_t> words;
  for (int i = 0; i < block.ExpressionCount(); ++i) words.push_back(block.Expression(i));
  return words;
}

TEST(ComputeExpression, EncodesStatementsAsTheBoardReadsThem) {
  struct Case {
    const char* text;
    std::vector<std::uint32_t> words;
  };
  // '+' 0x2B; destination v1; left v2 (index 1 at 16); right p3 (kind 2 at 20, index 2 at 22).
  const std::uint32_t first = 0x2B | 1u << 16 | 2u << 20 | 2u << 22;
  // '*' 0x2A; destination v4 (index 3 at 10); left r1 (kind 1 at 14); right fp2 float (28), any
  // float (29).
  const std::uint32_t second =
      0x2A | 3u << 10 | 1u << 14 | 2u << 20 | 1u << 22 | 1u << 28 | 1u << 29;
  const Case cases[] = {
      {"v1=v2+p3;", {first}},
      {"v1 = v2 + p3 ;", {first}},
      {"v1=v2+p3;v4=r1*fp2;", {first, second}},
      // The float flag stays for every later statement; the operator and left operand carry
      // over to a statement without an operator.
      {"v4=r1*fp2;r2=v1;", {second, 0x2A | 1u << 8 | 1u << 10 | 1u << 14 | 1u << 29}},
      // Operands without kind or index are kind 3 and index 15; '0', '9' and other letters skip.
      {"=+;", {'+' | 3u << 8 | 15u << 10 | 3u << 14 | 15u << 16 | 3u << 20 | 15u << 22}},
      {"x9v0=(v2+v3);", {'+' | 15u << 10 | 1u << 16 | 2u << 22}},
      {"v1=v2+p3", {}},  // no ';': nothing appended
  };
  // Kind v is 0 and indices count from 0, so the destination v1 adds no bits. The first statement
  // becomes 0x00A1002B and the second 0x30604C2A.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Compile(c.text), c.words);
  }
}

TEST(ComputeExpression, RejectsMoreThanSixtyFourStatementsAndMissingInput) {
  VEK_FB_COMPUTE block;
  std::string text;
  for (int i = 0; i < 65; ++i) text += "r1=v1+p1;";
  EXPECT_FALSE(CompileComputeExpression(&block, text.c_str()));
  // The statements before the limit stay in the block although the call fails, so the return value
  // is the only sign that the text was cut.
  EXPECT_EQ(block.ExpressionCount(), 64);
  EXPECT_FALSE(CompileComputeExpression(&block, nullptr));
  EXPECT_FALSE(CompileComputeExpression(nullptr, "v1=v2+v3;"));
}

TEST(FunctionBlock, KindsCarryTheirTablesAndDefaults) {
  VEK_FB_DELTA delta;
  EXPECT_EQ(delta.Type(), 2u);
  EXPECT_EQ(delta.ParameterCount(), 11);
  EXPECT_EQ(delta.InputWordCount(), 3);
  // The low half holds the smallest 32-bit integer and the high half the largest.
  EXPECT_EQ(delta.InputWord(2), 0x7FFF'FFFF'8000'0000ull);       // clamps
  EXPECT_EQ(static_cast<std::int32_t>(delta.Parameter(7)), -1);  // BELOW_MIN
  VEK_FB_PID pid;
  EXPECT_EQ(pid.ParameterCount(), 15);
  EXPECT_EQ(pid.Parameter(14), 1u);
  EXPECT_TRUE(pid.ParameterIsFloat(1));
  pid.SetSetPointFloat(2.5f);
  EXPECT_EQ(static_cast<std::uint32_t>(pid.InputWord(1)), std::bit_cast<std::uint32_t>(2.5f));
  // This parameter decides how the set point is read. The same half of word 1 that held the bits
  // of 2.5f now takes -7 as an integer.
  pid.SetParameter(0, 1);  // setp_is_int
  pid.SetSetPointInt(-7);
  EXPECT_EQ(static_cast<std::int32_t>(pid.InputWord(1)), -7);
  // Packs two floats as one output word, the first in bits 0-31. The second is widened to 64 bits
  // before the shift, as shifting a 32-bit value by 32 is undefined.
  auto floats = [](float low, float high) {
    return std::bit_cast<std::uint32_t>(low) |
           static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(high)) << 32;
  };
  pid.StoreOutputWord(0, floats(0, 100.0f));  // "error" is not part of the sum
  pid.StoreOutputWord(1, floats(2.0f, 1.5f));
  pid.StoreOutputWord(2, floats(0.25f, 0.25f));
  // Works out the derived values from the stored words: 2.0 + 1.5 + 0.25 + 0.25 = 4.0. The 100.0
  // in word 0 stays out.
  pid.RefreshValues();
  EXPECT_FLOAT_EQ(pid.Derived(0), 4.0f);  // p + i + d + f
  EXPECT_FALSE(pid.ValueIsFloat(1, 0));   // set point shown as an integer now
}

TEST(FunctionBlock, ConnectedHalfBelongsToTheBoard) {
  VEK_FB_SELECTOR sel;
  sel.ConnectInput("VALUE[1]", 0x1234);
  ASSERT_EQ(sel.InputConnections().size(), 1u);
  // Offsets count bytes: the upper half of word 1 is at 1 x 8 + 4 = 12, which is also the half the
  // mask covers. The name is found whatever its case.
  EXPECT_EQ(sel.InputConnections()[0].offset, 12);
  EXPECT_EQ(sel.ConnectionMask(1), 0xFFFF'FFFF'0000'0000ull);
  sel.MergeInputWord(1, 0xAAAA'AAAA'BBBB'BBBBull);  // the board's report
  sel.SetInputWord(1, 0x1111'1111'2222'2222ull);    // the host's write
  // The upper half is from the board's report and the lower from the host's write, so neither side
  // overwrites the other.
  EXPECT_EQ(sel.InputWord(1), 0xAAAA'AAAA'2222'2222ull);
  sel.SetInputHalf(1, 1, 5);  // a connected half is not the host's to write
  EXPECT_EQ(sel.InputWord(1), 0xAAAA'AAAA'2222'2222ull);
}

class VekBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Listening());
    auto& map = platform::AddressMap::Instance();
    map.Add({"2.1.1.3", kCommandPort}, {"127.0.0.1", sim_.CommandPort()});
    map.Add({"2.1.1.3", kProcessPort}, {"127.0.0.1", sim_.ProcessPort()});
    SetBoardSettings({.reply_timeout_ms = 2000, .no_watchdog = true});
    InstallVek(manager_);
    // Creating the accessor is what makes board 3 known to the manager; without it no block could
    // be attached.
    node_ = dynamic_cast<ACC_DEV_VEK*>(manager_.Create("IO", "vantel_vek:3->can0:3", nullptr));
    ASSERT_NE(node_, nullptr);
  }
  void TearDown() override {
    // Blocks are locals of the test body, so they are destroyed before this runs. The address map
    // and the board settings are process-wide and must be put back for the next test.
    manager_.Stop();
    manager_.DeleteAccessors();
    platform::AddressMap::Instance().Clear();
    SetBoardSettings({});
  }
  std::vector<vek_sim::Record> BlockRecords() const {
    std::vector<vek_sim::Record> out;
    for (const auto& r : sim_.Records())
      if (r[2] == 5) out.push_back(r);
    return out;
  }

  platform::FakeClock clock_;
  // Declared after the clock and before the manager, so the fake clock is in place when the
  // manager is built and stays until the manager is gone.
  platform::ScopedClock scoped_{clock_};
  FieldBusManager manager_;
  BoardSim sim_;
  ACC_DEV_VEK* node_ = nullptr;
};

TEST_F(VekBlockTest, AttachingNeedsTheBoardAndGivesListPlaces) {
  VEK_FB_SELECTOR a, b, c;
  // No accessor was created on board 9, so the call gives 0 and leaves the block free; the next
  // line attaches the same block to board 3. Places count from 1.
  EXPECT_EQ(AddFunctionBlock(manager_, 9, &a, "nowhere"), 0);
  EXPECT_EQ(a.Board(), nullptr);
  EXPECT_EQ(AddFunctionBlock(manager_, 3, &a, "first"), 1);
  EXPECT_EQ(AddFunctionBlock(manager_, 3, &b, "second"), 2);
  EXPECT_EQ(AddFunctionBlock(manager_, 3, &c, "a name longer than thirty-one characters"), 3);
  EXPECT_EQ(std::string(c.Name()), "a name longer than thirty-one c");
  // The third block's "result": output (bit 0), line 5, block 3, word 0, offset 0, width 32.
  EXPECT_EQ(c.FindPoint("Result"), 1u | 5u << 1 | 3u << 4 | 32u << 21);
  // value[3] is half 5 of the inputs, counted from 0: word 2, bit offset 32. Bit 0 stays clear
  // because it is an input.
  EXPECT_EQ(c.FindPoint("value[3]"), 5u << 1 | 3u << 4 | 2u << 10 | 32u << 14 | 32u << 21);
  EXPECT_EQ(c.FindPoint("nothing"), 0u);
}

TEST_F(VekBlockTest, DownloadWiresTheBlockAndReadbackSwitchesItsReports) {
  VEK_FB_DELTA delta;
  VEK_FB_SELECTOR selector;
  ASSERT_EQ(AddFunctionBlock(manager_, 3, &delta, "delta"), 1);
  ASSERT_EQ(AddFunctionBlock(manager_, 3, &selector, "selector"), 2);
  // "value1" from node 3's second receive PDO, bits 16-31; "result" to its first transmit PDO,
  // bits 32-63; the selector's "index" from the delta's "result".
  const ACC_POINT_ADDR source = points::Encode({false, 0, 3, 1, 16, 16});
  const ACC_POINT_ADDR destination = points::Encode({true, 0, 3, 0, 32, 32});
  delta.ConnectInput("value1", source);
  delta.ConnectOutput(destination, "result");
  // The point carries the delta's place in the board's list, so the delta must be attached before
  // its result can be looked up.
  selector.ConnectInput("index", delta.FindPoint("result"));
  delta.SetParameter(0, 3);
  ASSERT_TRUE(manager_.Start(nullptr));

  const auto blocks = sim_.Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].type, 2u);
  EXPECT_EQ(blocks[0].parameters[0], 3u);
  EXPECT_EQ(static_cast<std::int32_t>(blocks[0].parameters[7]), -1);
  ASSERT_EQ(blocks[0].input_maps.size(), 1u);
  // Unit = bit offset / 32 + 2 x PDO index + 16 x (node - 1) = 34.
  EXPECT_EQ(blocks[0].input_maps[0].source, 0x8000'0000u | 16u << 16 | 16u << 11 | 34u);
  // The copy is as wide as its source, 16 bits, and goes to unit 0, the start of block 1.
  EXPECT_EQ(blocks[0].input_maps[0].destination, 0x8500'0000u | 16u << 16 | 0u);
  ASSERT_EQ(blocks[0].output_maps.size(), 1u);
  EXPECT_EQ(blocks[0].output_maps[0].first, 0xC500'0000u | 32u << 16 | 0u);
  // The unit follows the same rule as above: 32 / 32 + 2 x 0 + 16 x (3 - 1) = 33.
  EXPECT_EQ(blocks[0].output_maps[0].second, 0xC000'0000u | 32u << 16 | (1u + 32u));
  // A block source on line 5: the output bit, unit 8 x (block - 1); the destination is the
  // selector's first half: 8 x (2 - 1).
  EXPECT_EQ(blocks[1].input_maps[0].source, 0xC500'0000u | 32u << 16 | 0u);
  EXPECT_EQ(blocks[1].input_maps[0].destination, 0x8500'0000u | 32u << 16 | 8u);

  // Asks the simulator anew at each use, because SetReadback changes the entries while the bus
  // runs.
  auto entry = [&](int n) { return sim_.MappedEntries().at(static_cast<std::size_t>(n)); };
  // The delta reports only its alert word; the selector nothing.
  EXPECT_TRUE(entry(delta.OutputsEntry()).enabled);
  EXPECT_EQ(entry(delta.OutputsEntry()).pdo, 2);
  EXPECT_FALSE(entry(delta.InputsEntry()).enabled);
  EXPECT_FALSE(entry(selector.OutputsEntry()).enabled);
  EXPECT_EQ(entry(selector.OutputsEntry()).pdo, 255);
  // A period of 5 turns on both entries for all words, 255. Period 0, used for the delta below,
  // does not silence a block that has an alert word: that word is still reported.
  selector.SetReadback(5);
  for (int n : {selector.InputsEntry(), selector.OutputsEntry()}) {
    EXPECT_TRUE(entry(n).enabled);
    EXPECT_EQ(entry(n).pdo, 255);
    EXPECT_EQ(entry(n).period, 5);
  }
  delta.SetReadback(0);
  EXPECT_EQ(entry(delta.OutputsEntry()).pdo, 2);
  EXPECT_TRUE(entry(delta.OutputsEntry()).enabled);
  EXPECT_FALSE(entry(delta.InputsEntry()).enabled);
}

TEST_F(VekBlockTest, ComputeRunsOnTheBoardAndReportsBack) {
  VEK_FB_COMPUTE compute;
  ASSERT_EQ(AddFunctionBlock(manager_, 3, &compute, "sum"), 1);
  // The integer statement has to come first, as the float flag would stay set for every statement
  // after a float one. The first gives 7 + 5 = 12, the second 3.0 x 0.5 = 1.5.
  ASSERT_TRUE(CompileComputeExpression(&compute, "r1=v1+p1; fr2=v2*p2;"));
  compute.SetParameter(0, 5);
  compute.SetParameterFloat(1, 0.5f);
  ASSERT_TRUE(manager_.Start(nullptr));
  compute.SetReadback(5);
  compute.SetInputHalf(0, 0, 7);
  compute.SetInputFloat(0, 1, 3.0f);
  manager_.SendTxPDOs();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return compute.OutputHalf(0, 0) == 12; }));
  EXPECT_FLOAT_EQ(compute.OutputFloat(0, 1), 1.5f);
  // Only the low half is compared, since the upper one holds the bits of 3.0f.
  EXPECT_EQ(compute.InputWord(0) & 0xFFFF'FFFF, 7u);  // the readback of the inputs
}

TEST_F(VekBlockTest, EveryInputIsSentAgainAfterAnotherStart) {
  VEK_FB_SELECTOR selector;
  ASSERT_EQ(AddFunctionBlock(manager_, 3, &selector, "sel"), 1);
  selector.SetInputHalf(1, 0, 42);
  ASSERT_TRUE(manager_.Start(nullptr));
  manager_.SendTxPDOs();
  manager_.SendTxPDOs();  // nothing changed: nothing more
  // A selector has four input words, and the first send carries them all, zeros included. The
  // second send must add none.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return BlockRecords().size() == 4; }));
  // Word 1 travels as PDO 2, as PDO numbers start at 1. Byte 8 is the lowest byte of its value.
  EXPECT_EQ(BlockRecords()[1][4], 2);
  EXPECT_EQ(BlockRecords()[1][8], 42);
  manager_.Stop();
  ASSERT_TRUE(manager_.Start(nullptr));
  manager_.SendTxPDOs();
  // The board made the block anew: all four words again, the unchanged one included.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return BlockRecords().size() == 8; }));
  // The second start's records follow the first four, so word 1 is now record 4 + 1 = 5.
  EXPECT_EQ(BlockRecords()[5][8], 42);
}

TEST_F(VekBlockTest, BlockWordsOutsideTheListAreIgnored) {
  VEK_FB_SELECTOR selector;
  ASSERT_EQ(AddFunctionBlock(manager_, 3, &selector, "sel"), 1);
  VEK204Board* board = node_->Board();
  auto words = [](int block, int pdo, int direction, std::uint64_t v) {
    return BoardSim::PdoMessage(5, block, pdo, direction, v);
  };
  // In turn: a block past the end of the list, block 0, a PDO past the four words, and PDO 0. Each
  // must be dropped without touching the outputs.
  for (const auto& m : {words(2, 1, 1, 9), words(0, 1, 1, 9), words(1, 5, 1, 9), words(1, 0, 1, 9)})
    board->HandlePacket(std::span(m), false, 0);
  EXPECT_EQ(selector.OutputWord(0), 0u);
  const auto in_range = words(1, 1, 1, 9);
  board->HandlePacket(std::span(in_range), false, 0);
  EXPECT_EQ(selector.OutputWord(0), 9u);
  // One message with all words: 8 header bytes and 4 x 8 bytes of values make 40. PDO 255 in byte
  // 5 marks it, and word 3 starts at byte 8 + 3 x 8 = 32.
  std::vector<std::uint8_t> all(40);
  all[0] = 97;
  all[1] = 40;
  all[3] = 5;
  all[4] = 1;
  all[5] = 255;
  all[6] = 1;
  all[8 + 24] = 4;
  board->HandlePacket(std::span(all), false, 0);
  EXPECT_EQ(selector.OutputWord(3), 4u);
  EXPECT_EQ(manager_.RxPdoTotal(), 0u);  // block words count nothing
}

TEST_F(VekBlockTest, DestroyedBlockLeavesItsPlaceEmpty) {
  auto first = std::make_unique<VEK_FB_SELECTOR>();
  VEK_FB_SELECTOR second;
  ASSERT_EQ(AddFunctionBlock(manager_, 3, first.get(), "a"), 1);
  ASSERT_EQ(AddFunctionBlock(manager_, 3, &second, "b"), 2);
  first.reset();
  // The place becomes null and is not closed up: the second block's number is part of its point
  // addresses, so it must remain 2. The start then downloads only the block that is left.
  EXPECT_EQ(node_->Board()->Block(1), nullptr);
  EXPECT_EQ(node_->Board()->Block(2), &second);
  ASSERT_TRUE(manager_.Start(nullptr));
  EXPECT_EQ(sim_.Blocks().size(), 1u);
}

}  // namespace
}  // namespace vek
