#include "frameworklib/automation/points.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using points::Direction;

// Receive PDO 0: a 1-bit input, a 7-bit filler, a 16-bit word; row; transmit PDO 1: two
// 8-bit outputs.
const ACC_POINT kTable[] = {
    {101, nullptr}, {1, "D.IN:1"},  {7, nullptr},   {16, "Encoder"}, {100, nullptr},
    {112, nullptr}, {8, "D.OUT:1"}, {8, "D.OUT:2"}, {0, nullptr},
};

TEST(AccPointAddr, EncodesEveryFieldInItsBits) {
  const points::Address a{
      .transmit = true, .line = 3, .node = 42, .pdo = 5, .offset = 100, .width = 33};
  const ACC_POINT_ADDR v = points::Encode(a);
  EXPECT_EQ(v & 1u, 1u);
  EXPECT_EQ((v >> 1) & 7u, 3u);
  EXPECT_EQ((v >> 4) & 0x3Fu, 42u);
  EXPECT_EQ((v >> 10) & 0xFu, 5u);
  EXPECT_EQ((v >> 14) & 0x7Fu, 100u);
  EXPECT_EQ((v >> 21) & 0x3Fu, 33u);
  const points::Address back = points::Decode(v);
  EXPECT_EQ(back.node, 42);
  EXPECT_EQ(back.offset, 100);
  // A node beyond six bits keeps only its low bits (the address has no room for more).
  EXPECT_EQ(points::Decode(points::Encode({.node = 70})).node, 70 & 0x3F);
}

TEST(PointTable, FindsPointsByNameDirectionAndOffset) {
  points::PointTable table;
  table.Set(kTable);
  const struct {
    const char* name;
    Direction direction;
    bool found;
    bool transmit;
    int pdo;
    int offset;
    int width;
  } cases[] = {
      {"encoder", Direction::Any, true, false, 0, 8, 16},  // case-insensitive, after filler
      {"D.IN:1", Direction::Receive, true, false, 0, 0, 1},
      {"D.IN:1", Direction::Transmit, false, false, 0, 0, 0},
      {"D.OUT:2", Direction::Receive, false, false, 0, 0, 0},  // marker 112: transmit PDO 1
      {"D.OUT:2", Direction::Transmit, true, true, 1, 8, 8},
      {"D.OUT:2", Direction::Any, true, true, 1, 8, 8},
      {"nothing", Direction::Any, false, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(static_cast<int>(c.direction)));
    const ACC_POINT_ADDR v = table.Find(c.name, c.direction, 1, 9);
    if (!c.found) {
      EXPECT_EQ(v, 0u);
      continue;
    }
    const points::Address a = points::Decode(v);
    EXPECT_EQ(a.transmit, c.transmit);
    EXPECT_EQ(a.pdo, c.pdo);
    EXPECT_EQ(a.offset, c.offset);
    EXPECT_EQ(a.width, c.width);
    EXPECT_EQ(a.line, 1);
    EXPECT_EQ(a.node, 9);
  }
}

TEST(PointTable, LayoutCountsRowsAndNamedEntries) {
  points::PointTable table;
  int rows = -1, width = -1;
  table.Layout(&rows, &width);
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(table.Data(), nullptr);

  table.Set(kTable);
  table.Layout(&rows, &width);
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(width, 3);  // the row marker and two named outputs
}

TEST(PointTable, RenameAndAppendKeepTheirOwnCopies) {
  points::PointTable table;
  table.Set(kTable);
  {
    std::string label = "Pump running";
    EXPECT_TRUE(table.Rename("D.IN:1", label.c_str()));
    label.assign("overwritten by the caller");
  }
  EXPECT_STREQ(table.Data()[1].name, "Pump running");
  EXPECT_FALSE(table.Rename("d.in:1", "x"));  // exact names only
  EXPECT_NE(table.Find("Pump running", Direction::Receive, 0, 0), 0u);

  const ACC_POINT more[] = {{103, nullptr}, {32, "Counter"}, {0, nullptr}};
  table.Append(more);
  EXPECT_EQ(table.ReceivePdoOf("Counter"), 2);
  EXPECT_EQ(table.ReceivePdoOf("D.OUT:1"), -1);  // a transmit point
  int n = 0;
  while (table.Data()[n].kind != 0) ++n;
  EXPECT_EQ(n, 10);
}

TEST(PointTable, PointNames) {
  EXPECT_EQ(points::PointName("D.IN", 0, 3), "D.IN:3");
  EXPECT_EQ(points::PointName("A.OUT", 2, 1), "A.OUT:2:1");
}

}  // namespace
