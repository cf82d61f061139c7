#include <gtest/gtest.h>

#include <string>

#include "frameworklib/timing.h"

namespace {

bool Listed(const QELphase& phase) {
  bool found = false;
  ForEachPhase([&](QELphase& p) { found = found || &p == &phase; });
  return found;
}

TEST(QELphaseDefinitions, NamesFromArgumentsAndLists) {
  QELphase phase;
  phase.Init("Jog", {"Idle", "Run", "Stop"});
  EXPECT_STREQ(phase.label, "Jog:");
  EXPECT_EQ(phase.stateCount, 3);
  phase.Set(2);
  EXPECT_EQ(phase.StateName(), "Stop");

  phase.DefineFromList("Home", "Idle, Searching,\tLatched,,Done");
  EXPECT_EQ(phase.stateCount, 5);
  EXPECT_EQ(phase.StateName(), "Idle");
  const char* expected[] = {"Idle", "Searching", "Latched", "", "Done"};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    phase.Set(i);
    EXPECT_EQ(phase.StateName(), expected[i]);
  }
  phase.Set(9);
  EXPECT_EQ(phase.StateName(), "9");

  std::string many;
  for (int i = 0; i < 70; ++i) many.append("S").append(std::to_string(i)).append(",");
  phase.DefineFromList("Many", many.c_str());
  EXPECT_EQ(phase.stateCount, 64);
  phase.Define("Again", {"A"});
  EXPECT_EQ(phase.stateCount, 1);
  EXPECT_STREQ(phase.label, "Again:");
}

TEST(QELphaseDefinitions, SameNameReplacesTheListEntry) {
  const int before = PhaseCount();
  QELphase first, second;
  first.Define("Washer", {"Off", "On"});
  second.DefineFromList("Washer", "Off,On,Fault");
  EXPECT_FALSE(Listed(first));
  EXPECT_TRUE(Listed(second));
  EXPECT_EQ(PhaseCount(), before + 1);
}

}  // namespace
