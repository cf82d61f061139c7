#include "platform/address_map.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(AddressMapTest, LoopbackKeepsMachineAddressesDistinct) {
  AddressMap& map = AddressMap::Instance();
  map.Clear();
  map.SetLoopback(true);
  EXPECT_EQ(map.Resolve("1.1.1.1", 50000), (Endpoint{"127.17.1.1", 50000}));
  EXPECT_EQ(map.Resolve("2.1.1.1", 50000), (Endpoint{"127.33.1.1", 50000}));
  EXPECT_EQ(map.Resolve("127.0.0.1", 8082), (Endpoint{"127.0.0.1", 8082}));
  EXPECT_EQ(map.Resolve("example", 1), (Endpoint{"example", 1}));

  map.Add({"2.1.1.1", 50000}, {"127.0.0.1", 41234});
  map.Add({"2.1.2.3", 0}, {"127.0.0.9", 0});
  EXPECT_EQ(map.Resolve("2.1.1.1", 50000), (Endpoint{"127.0.0.1", 41234})) << "explicit entry wins";
  EXPECT_EQ(map.Resolve("2.1.2.3", 502), (Endpoint{"127.0.0.9", 502})) << "host entry keeps port";
  map.Clear();
  map.SetLoopback(false);
  EXPECT_EQ(map.Resolve("2.1.1.1", 50000), (Endpoint{"2.1.1.1", 50000}));
}

TEST(AddressMapTest, ServicePortsMoveOnlyBelow1024) {
  AddressMap& map = AddressMap::Instance();
  const auto saved = map.ServicePortOffset();
  map.SetServicePortOffset(8000);
  EXPECT_EQ(map.ServicePort(80), 8080);
  EXPECT_EQ(map.ServicePort(9100), 9100);
  map.SetServicePortOffset(0);
  EXPECT_EQ(map.ServicePort(80), 80);
  map.SetServicePortOffset(saved);
}

}  // namespace
}  // namespace platform
