#include "platform/named_mapping.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

namespace platform {
namespace {

class NamedMappingTest : public ::testing::Test {
 protected:
  void SetUp() override { SetMappingNamePrefix("plxtest" + std::to_string(getpid()) + "_"); }
};

TEST_F(NamedMappingTest, OpenedByNameSeesTheCreatorsBytesUntilItCloses) {
  NamedMapping created;
  int error = 0;
  ASSERT_TRUE(created.Create("/PLXSW:1-0-3", 8192, &error)) << error;
  std::uint8_t* view = created.Map(&error);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view[8191], 0) << "a new mapping reads as zeroes";
  std::memcpy(view, "swathe", 6);

  NamedMapping opened;
  ASSERT_TRUE(opened.Open("/PLXSW:1-0-3", false, &error)) << error;
  EXPECT_EQ(opened.Size(), 8192u);
  ASSERT_NE(opened.Map(&error), nullptr);
  EXPECT_EQ(std::memcmp(opened.View(), "swathe", 6), 0);

  created.Close();
  EXPECT_EQ(opened.View()[0], 's') << "an open view outlives the name";
  NamedMapping late;
  EXPECT_FALSE(late.Open("/PLXSW:1-0-3", false, &error));
}

TEST_F(NamedMappingTest, RenamedMappingKeepsItsBytesUnderTheNewNameOnly) {
  NamedMapping created;
  int error = 0;
  ASSERT_TRUE(created.Create("/PLXSW:0-0-1", 4096, &error)) << error;
  ASSERT_NE(created.Map(&error), nullptr);
  std::memcpy(created.View(), "kept", 4);
  ASSERT_TRUE(created.Rename("/PLXSW:free-1", &error)) << error;
  EXPECT_EQ(std::memcmp(created.View(), "kept", 4), 0) << "the view stays";
  NamedMapping probe;
  EXPECT_FALSE(probe.Open("/PLXSW:0-0-1", false, &error)) << "the old name is gone";
  ASSERT_TRUE(probe.Open("/PLXSW:free-1", false, &error));
  ASSERT_NE(probe.Map(&error), nullptr);
  EXPECT_EQ(std::memcmp(probe.View(), "kept", 4), 0);
  EXPECT_FALSE(probe.Rename("/PLXSW:0-0-2", &error)) << "only the creator moves it";
  created.Close();
  NamedMapping late;
  EXPECT_FALSE(late.Open("/PLXSW:free-1", false, &error)) << "closing removes the new name";
}

TEST_F(NamedMappingTest, ASizeTheSystemCannotHoldFailsAtCreation) {
  NamedMapping m;
  int error = 0;
  EXPECT_FALSE(m.Create("/PLXSW:0-0-0", std::size_t{1} << 50, &error));
  EXPECT_NE(error, 0);
  NamedMapping probe;
  EXPECT_FALSE(probe.Open("/PLXSW:0-0-0", false, &error)) << "nothing is left behind";
}

TEST_F(NamedMappingTest, StaleMappingsAreSweptByTheirNamesStart) {
  auto* a = new NamedMapping;
  auto* b = new NamedMapping;
  int error = 0;
  ASSERT_TRUE(a->Create("/PLXSW:0-0-1", 4096, &error));
  ASSERT_TRUE(b->Create("/OTHER:1", 4096, &error));
  EXPECT_EQ(RemoveStaleMappings("PLXSW:"), 1);
  NamedMapping probe;
  EXPECT_FALSE(probe.Open("/PLXSW:0-0-1", false, &error));
  EXPECT_TRUE(probe.Open("/OTHER:1", false, &error));
  delete a;
  delete b;
}

TEST(ItemPipeTest, WholeItemsFromSeveralWritersAndTheEndOfTheWriteEnd) {
  ItemPipe pipe;
  ASSERT_TRUE(pipe.Create());
  constexpr int kPerWriter = 200;
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&pipe, w] {
      std::uint8_t item[ItemPipe::kItemBytes];
      std::memset(item, w + 1, sizeof item);
      for (int n = 0; n < kPerWriter; ++n) ASSERT_TRUE(pipe.Write(item));
    });
  std::uint8_t item[ItemPipe::kItemBytes];
  for (int n = 0; n < 3 * kPerWriter; ++n) {
    ASSERT_TRUE(pipe.Read(item));
    for (std::uint8_t v : item) ASSERT_EQ(v, item[0]) << "items never interleave";
  }
  for (auto& t : writers) t.join();
}

}  // namespace
}  // namespace platform
