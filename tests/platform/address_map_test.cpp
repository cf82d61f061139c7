/*
 * Checks how the address map turns the machine addresses the program uses into the endpoints it
 * really connects to, and how it moves the program's own service ports. Resolve takes an explicit
 * entry first, then the loopback rule if it is on, and otherwise returns the address unchanged.
 * ServicePort adds the offset to ports below 1024 and then the shift to every port. All tests work
 * on the one shared instance, so each clears or restores what it changed.
 */
#include "platform/address_map.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(AddressMapTest, LoopbackKeepsMachineAddressesDistinct) {
  AddressMap& map = AddressMap::Instance();
  map.Clear();
  map.SetLoopback(true);
  // The first two numbers are packed into one: 1 x 16 + 1 = 17 and 2 x 16 + 1 = 33, so the two
  // machines stay apart. Loopback addresses and names pass unchanged.
  EXPECT_EQ(map.Resolve("1.1.1.1", 50000), (Endpoint{"127.17.1.1", 50000}));
  EXPECT_EQ(map.Resolve("2.1.1.1", 50000), (Endpoint{"127.33.1.1", 50000}));
  EXPECT_EQ(map.Resolve("127.0.0.1", 8082), (Endpoint{"127.0.0.1", 8082}));
  EXPECT_EQ(map.Resolve("example", 1), (Endpoint{"example", 1}));

  map.Add({"2.1.1.1", 50000}, {"127.0.0.1", 41234});
  // Port 0 makes the entry stand for every port of that host.
  map.Add({"2.1.2.3", 0}, {"127.0.0.9", 0});
  EXPECT_EQ(map.Resolve("2.1.1.1", 50000), (Endpoint{"127.0.0.1", 41234})) << "explicit entry wins";
  EXPECT_EQ(map.Resolve("2.1.2.3", 502), (Endpoint{"127.0.0.9", 502})) << "host entry keeps port";
  map.Clear();
  map.SetLoopback(false);
  EXPECT_EQ(map.Resolve("2.1.1.1", 50000), (Endpoint{"2.1.1.1", 50000}));
}

// A machine's port below 1024 (a PLC's 502) moves with the loopback rule as a service port does,
// so that a simulator without the privilege serves it where the program looks; explicit entries
// and real addresses keep theirs.
TEST(AddressMapTest, LoopbackMovesMachinePortsBelow1024ByTheOffset) {
  AddressMap& map = AddressMap::Instance();
  const auto saved = map.ServicePortOffset();
  map.Clear();
  const struct {
    bool loopback;
    std::uint16_t offset, port;
    Endpoint want;
  } cases[] = {
      {true, 8000, 502, {"127.33.1.55", 8502}},  {true, 8000, 50000, {"127.33.1.55", 50000}},
      {true, 0, 502, {"127.33.1.55", 502}},      {true, 65000, 1000, {"127.33.1.55", 1000}},
      {false, 8000, 502, {"2.1.1.55", 502}},
  };
  // 502 + 8000 gives 8502. 1000 + 65000 would pass 65535, so that port stays as it is.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.port));
    map.SetLoopback(c.loopback);
    map.SetServicePortOffset(c.offset);
    EXPECT_EQ(map.Resolve("2.1.1.55", c.port), c.want);
  }
  map.SetLoopback(true);
  map.SetServicePortOffset(8000);
  map.Add({"2.1.1.54", 502}, {"127.0.0.1", 41000});
  EXPECT_EQ(map.Resolve("2.1.1.54", 502), (Endpoint{"127.0.0.1", 41000})) << "explicit entry wins";
  map.Clear();
  map.SetLoopback(false);
  map.SetServicePortOffset(saved);
}

TEST(AddressMapTest, ServicePortsMoveOnlyBelow1024) {
  AddressMap& map = AddressMap::Instance();
  const auto saved = map.ServicePortOffset();
  const int saved_shift = map.ServicePortShift();
  // With the shift at 0, only the offset can move a port.
  ASSERT_TRUE(map.SetServicePortShift(0));
  map.SetServicePortOffset(8000);
  EXPECT_EQ(map.ServicePort(80), 8080);
  EXPECT_EQ(map.ServicePort(9100), 9100);
  map.SetServicePortOffset(0);
  EXPECT_EQ(map.ServicePort(80), 80);
  map.SetServicePortOffset(saved);
  map.SetServicePortShift(saved_shift);
}

// The shift moves every service port after the offset, so that two copies of the program keep
// apart; one that would pass the last port is refused.
TEST(AddressMapTest, TheShiftMovesEveryServicePort) {
  AddressMap& map = AddressMap::Instance();
  const auto saved = map.ServicePortOffset();
  const int saved_shift = map.ServicePortShift();
  const struct {
    int offset, shift;
    std::uint16_t port, want;
  } cases[] = {
      {8000, 10, 80, 8090},    {8000, 10, 9100, 9110}, {0, 10, 80, 90},         {0, 0, 9101, 9101},
      {0, 10000, 9102, 19102}, {0, 10000, 60000, 0},   {8000, 3, 51667, 51670},
  };
  // Port 80 becomes 80 + 8000 + 10 = 8090, while 9100 gets only the shift. 60000 + 10000 is beyond
  // 65535 and gives 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.shift) + " " +
                 std::to_string(c.port));
    map.SetServicePortOffset(static_cast<std::uint16_t>(c.offset));
    ASSERT_TRUE(map.SetServicePortShift(c.shift));
    EXPECT_EQ(map.ServicePort(c.port), c.want);
  }
  EXPECT_FALSE(map.SetServicePortShift(-1));
  EXPECT_FALSE(map.SetServicePortShift(AddressMap::kMaxPortShift + 1));
  EXPECT_EQ(map.ServicePortShift(), 3) << "kept";
  map.SetServicePortOffset(saved);
  map.SetServicePortShift(saved_shift);
}

}  // namespace
}  // namespace platform
