#pragma once
// The host machine tests install in place of the program's panel: it records the pages shown,
// the redraws, the busy byte and the operator events, and says no panel message waits.

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "machine/machine_host.h"

namespace machine_testing {

class RecordingHost final : public MachineHost {
 public:
  RecordingHost() { CTRL_SetHost(this); }
  ~RecordingHost() override { CTRL_SetHost(nullptr); }
  RecordingHost(const RecordingHost&) = delete;
  RecordingHost& operator=(const RecordingHost&) = delete;

  void ShowPage(const char* page) override {
    std::lock_guard<std::mutex> lock(mutex_);
    pages_.push_back(page != nullptr ? page : "");
  }
  void UpdatePages(bool) override { updates.fetch_add(1); }
  void SetBusy(bool on) override { busy.store(on); }
  bool Busy() override { return busy.load(); }
  bool RecordOperatorEvent(int kind, int row) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(kind, row);
    return true;
  }
  bool PanelMessageWaiting() override { return false; }

  // The pages shown since the last call ("" for the main page).
  std::vector<std::string> TakePages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(pages_, {});
  }
  // The operator events (kind, row) since the last call.
  std::vector<std::pair<int, int>> TakeEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
  }

  std::atomic<int> updates{0};
  std::atomic<bool> busy{false};

 private:
  std::mutex mutex_;
  std::vector<std::string> pages_;
  std::vector<std::pair<int, int>> events_;
};

}  // namespace machine_testing
