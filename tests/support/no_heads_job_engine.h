#pragma once
// The test prints' job engine with no heads behind it: every job start is refused and every
// line and feed goes nowhere. Tests derive from it and change only the calls they look at.

#include <cstdint>
#include <optional>
#include <span>

#include "print/test_patterns.h"

namespace testing_support {

class NoHeadsJobEngine : public print::TestJobEngine {
 public:
  bool StartInternalJob(const char*, int, int, int, int, int, int, int) override { return false; }
  bool StartJob() override { return false; }
  std::span<std::uint8_t> LineSlot(int) override { return {}; }
  bool CommitLine() override { return false; }
  bool EndJob(bool) override { return true; }
  std::int32_t JobState() override { return 0; }
  void SetFirstFeed(double) override {}
  void SetPassFeed(int, double) override {}
  void SetPassFeedCounts(int, int) override {}
  void SetParkAtEnd(int) override {}
  int JobWidth() override { return 0; }
  std::optional<print::PrintModeRow> ActiveMode(int) override { return std::nullopt; }
  bool StartDirectJob(const print::DirectJob&, bool) override { return false; }
};

}  // namespace testing_support
