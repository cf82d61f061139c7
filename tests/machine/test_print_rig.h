#pragma once
// The internal test prints on a whole simulated machine through the program's own test-print
// host: a job engine with no heads that holds each pattern's job start until the test has looked
// at the machine, and the set-up that installs it with the host.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/plx_test_print_link.h"
#include "frameworklib/parm.h"
#include "platform/image_codec.h"
#include "print/print_modes.h"
#include "print/test_draw_control.h"
#include "print/test_patterns.h"
#include "support/no_heads_job_engine.h"

namespace machine_e2e {

// The job engine as the test prints see it, with no heads behind it: a pattern's job start is
// held, with the job's name, until the test has looked at the machine, and then refused, which
// ends the pattern. Its direct jobs find one active print mode.
class HeldJobStart final : public testing_support::NoHeadsJobEngine {
 public:
  bool StartInternalJob(const char* name, int, int, int, int, int, int, int) override {
    return Hold(name);
  }
  bool StartDirectJob(const print::DirectJob& job, bool) override { return Hold(job.name); }
  std::optional<print::PrintModeRow> ActiveMode(int index) override {
    if (index != 0) return std::nullopt;
    print::PrintModeRow row;
    row.label = "B600";
    row.x_resolution = 600, row.y_resolution = 600, row.passes = 1, row.drops_per_dot = 3;
    row.grey_level_codes[0] = 1, row.grey_level_codes[1] = 2, row.grey_level_codes[2] = 3;
    return row;
  }

  // The name of the job whose start waits, once one does.
  std::optional<std::string> Held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  bool Hold(std::string name) {
    std::unique_lock lock(mu_);
    held_ = std::move(name);
    released_ = false;
    // Bounded: a test that failed before its release must not leave the pattern thread behind.
    cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
    held_.reset();
    return false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> held_;
  bool released_ = false;
};


// The program's test-print host over the machine and its panel, with the held job engine; the
// patterns' canvases at their smallest, and a small image for the bitmap print.
struct TestPrintSetUp {
  TestPrintSetUp() {
    QELparm::ById(1323).Set(50, false);
    QELparm::ById(1324).Set(50, false);
    print::SetTestPrintHost(host.get());
    print::SetTestJobEngine(&engine);
    print::SetTestImageSource([](const std::string&) {
      platform::DecodedImage image;
      image.width = 8;
      image.height = 4;
      image.bgra.assign(8 * 4 * 4, 0);
      return std::optional<platform::DecodedImage>(image);
    });
  }
  ~TestPrintSetUp() {
    engine.Release();
    print::JoinTestPrintThread();
    print::SetTestImageSource({});
    print::SetTestJobEngine(nullptr);
    print::SetTestPrintHost(nullptr);
  }
  TestPrintSetUp(const TestPrintSetUp&) = delete;
  TestPrintSetUp& operator=(const TestPrintSetUp&) = delete;
  HeldJobStart engine;
  const std::unique_ptr<print::TestPrintHost> host = MakeTestPrintHost();
};

}  // namespace machine_e2e
