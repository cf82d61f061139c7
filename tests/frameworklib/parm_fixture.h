#pragma once
// A fresh parameter registry per test: its own working folder, fake clock, manual logger and
// no saver thread (tests turn the saver by hand with RunSaverOnce).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "platform/clock.h"
#include "support/temp_dir.h"

class ParmFixture : public ::testing::Test {
 protected:
  template <class... Args>
  QELparm& Make(Args&&... args) {
    parms_.push_back(std::make_unique<QELparm>(std::forward<Args>(args)...));
    return *parms_.back();
  }

  // Messages logged since the fixture began, oldest first.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    for (std::uint64_t n = 0; n < log_.Produced(); ++n) {
      LogEntry entry{};
      if (log_.ReadEntry(n, entry)) lines.emplace_back(entry.text);
    }
    return lines;
  }
  int CountLogLines(const std::string& text) const {
    int count = 0;
    for (const auto& line : LogLines()) count += line == text;
    return count;
  }

  std::string Read(const std::string& file) const { return dir_.Read(file); }
  void Write(const std::string& file, const std::string& text) const { dir_.Write(file, text); }

  testing_support::TempWorkDir dir_;
  platform::FakeClock clock_;
  platform::ScopedClock scoped_clock_{clock_};
  QELlog log_{QELlog::Writer::Manual};
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false, .log = &log_}};
  ScopedParmRegistry scoped_registry_{registry_};
  std::vector<std::unique_ptr<QELparm>> parms_;
};
