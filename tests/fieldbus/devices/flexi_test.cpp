/*
 * Feeds a simulated safety controller's four status values through the bus and checks the list of
 * messages the device makes of them. A test creates the controller, binds and configures it, calls
 * Start and then uses Report, which returns once a cycle has seen the new values. StatusList and
 * the bound bytes can be read after that. The list names failed modules and chains with their
 * details, and the texts configured for inputs that are off.
 */
#include "fieldbus/devices/flexi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io_fixture.h"

namespace io_test {
namespace {

using Lines = std::vector<std::string>;

class FlexiTest : public IoFixture {
 protected:
  // Adds the node and creates the device but does not start the bus, so that a test can still bind
  // and configure before it calls Start.
  FLEXI& StartController(int node_id) {
    node_ = &Net().AddNode(node_id, {Text(0x1008, "FX3-CPU0 CANopen"), Text(0x100A, "V2.01")});
    FLEXI& f = Own(FLEXI::Create("Safety", 2, Address(node_id).c_str(), manager_));
    return f;
  }
  // One cycle once the controller's four status PDOs hold these values. The version byte (last
  // byte of the last PDO sent) changes with every report, so its arrival tells that the
  // earlier PDOs arrived too.
  void Report(FLEXI& f, std::uint64_t inputs, std::uint64_t network, std::uint64_t modules,
              std::uint64_t chains) {
    node_->WriteValue(0x2000, 0, inputs);
    node_->WriteValue(0x2001, 0, network);
    node_->WriteValue(0x2002, 0, modules);
    ++version_;
    // The caller's top byte is replaced by the counter; the first report sends 0x21.
    chains = (chains & 0x00FFFFFFFFFFFFFFull) | std::uint64_t{version_} << 56;
    node_->WriteValue(0x2003, 0, chains);
    ASSERT_TRUE(LatchUntil(f, [&] {
      f.Execute();
      return f.GetText("Version", {}, 0) == version_;
    }));
  }
  canopen_sim::SimNode* node_ = nullptr;
  std::uint8_t version_ = 0x20;
};

// Every chain online.
constexpr std::uint64_t kChainsOnline = 0x0001010101010101ull;

TEST_F(FlexiTest, StatusListOfModulesChainsAndInputMessages) {
  FLEXI& f = StartController(90);
  std::uint8_t dev5 = 0, global = 0, operational = 0, chain2 = 0;
  f.BindInput(0, "dev5", &dev5);
  f.BindInput(0, "Global EMCY", &global);
  f.BindInput(0, "operational", &operational);
  f.BindInput(0, "FlexiLoop 2", &chain2);
  f.BindInput(0, "Dev9", &dev5);  // outside the network bytes
  f.SetConfig("Input message", 10, "Door 10 open", {});
  ASSERT_TRUE(Start()) << First().code;
  EXPECT_EQ(f.VersionText(), "FX3-CPU0 CANopen V2.01");
  Lines lines;
  EXPECT_EQ(f.StatusList(&lines), 0);  // the loop has not run yet
  EXPECT_TRUE(lines.empty());

  // Input 10 is bit 9. Module 3 is the third byte, 0x05, whose two set bits give two detail lines.
  // Chain 2 becomes 0x08 without its online bit and is listed; chain 4 becomes 0xF1, still online,
  // so its other bits are ignored. An input message alone leaves the result at 1.
  const struct {
    const char* what;
    std::uint64_t inputs, modules, chains;
    int result;
    Lines lines;
  } cases[] = {
      {"healthy, input 10 on", 1u << 9, 0, kChainsOnline, 1, {}},
      {"input 10 off", 0, 0, kChainsOnline, 1, {"Door 10 open"}},
      {"module 3",
       1u << 9,
       0x050000,
       kChainsOnline,
       0,
       {"Module 3 failure", "  > Missing power supply", "  > Output error"}},
      {"chain 2 and an online chain 4 with bits",
       1u << 9,
       0,
       (kChainsOnline & ~0xFF00ull & ~0xFF000000ull) | 0x0800 | 0xF1000000ull,
       0,
       {"FlexiLoop 2 chain failure", "  > Node 2 not found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Report(f, c.inputs, 0x81'01'00'00'A0'00'00'00ull, c.modules, c.chains);
    EXPECT_EQ(f.StatusList(&lines), c.result);
    EXPECT_EQ(lines, c.lines);
  }
  // Byte 3 of the network value, counted from 0. Dev9 was bound to the same variable and has not
  // overwritten it.
  EXPECT_EQ(dev5, 0xA0);
  EXPECT_EQ(global, 1);
  EXPECT_EQ(operational, 1);
  EXPECT_EQ(chain2, 0x08);
  char text[128];
  EXPECT_EQ(f.GetText("Status", text, 0), 0);
  EXPECT_STREQ(text, "FlexiLoop 2 chain failure\n  > Node 2 not found\n");
}

TEST_F(FlexiTest, EverythingFailingStaysInsideTheList) {
  FLEXI& f = StartController(91);
  // Static, so the text outlives the device however the settings keep it.
  static const std::string message = "Guard open";
  for (int n = 1; n <= FLEXI::kInputs; ++n) f.SetConfig("Input message", n, message.c_str(), {});
  ASSERT_TRUE(Start()) << First().code;
  // Inputs at 0 make every configured message due, and 0xFE clears the online bit of each chain
  // while setting the others. The top byte is left to Report.
  Report(f, 0, 0, ~0ull, 0xFEFEFEFEFEFEFEFEull & 0x00FFFFFFFFFFFFFFull);
  Lines lines;
  EXPECT_EQ(f.StatusList(&lines), 0);
  // One place of the room stays free and the surplus lines are dropped.
  EXPECT_EQ(static_cast<int>(lines.size()), FLEXI::kStatusRoom - 1);
  EXPECT_EQ(lines.front(), "Module 1 failure");
}

}  // namespace
}  // namespace io_test
