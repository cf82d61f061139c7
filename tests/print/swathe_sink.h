#pragma once
// Stands in for the head-controller link at the swathe hand-over: records every swathe handed to
// it (copying the mapping, which it also opens by name as a local head-controller program
// would), can hold the senders (back-pressure), and per swathe that every controller and channel
// has delivered does what the pass loop does: ReleasePrintedSwathe and one printed swathe more.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/named_mapping.h"
#include "print/job_engine.h"
#include "print/job_record.h"

namespace testing_support {

class SwatheSink final : public print::HeadClient {
 public:
  struct Swathe {
    std::string name;
    std::vector<std::uint8_t> data;
    bool opened_by_name = false;
  };

  void StartJob() override {
    print::Job().p.printed_semaphore_count = printed_semaphore_count;
    std::lock_guard lock(mu_);
    delivered_.clear();
    ++starts;
  }
  void SendSwathe(int channel, int controller, int swathe, const std::uint8_t* view,
                  std::size_t size, const char* name) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !hold_; });
    Swathe& s = swathes[{channel, controller, swathe}];
    s.name = name;
    if (view != nullptr) s.data.assign(view, view + size);
    platform::NamedMapping by_name;
    int error = 0;
    if (by_name.Open(std::string("/") + name, false, &error) && by_name.Map(&error) != nullptr)
      s.opened_by_name = by_name.Size() == size;
    auto& got = delivered_[swathe];
    got.insert({channel, controller});
    if (static_cast<int>(got.size()) == channels * banks) {
      lock.unlock();
      print::ReleasePrintedSwathe();
      print::CountPrintedSwathe();
    }
  }
  void StopPrinting() override {
    std::lock_guard lock(mu_);
    ++stops;
  }
  bool ReadInkUsage() override { return false; }

  void Hold(bool on) {
    {
      std::lock_guard lock(mu_);
      hold_ = on;
    }
    cv_.notify_all();
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return swathes.size();
  }

  int channels = 1;
  int banks = 1;
  int printed_semaphore_count = 2;
  int starts = 0;
  int stops = 0;
  std::map<std::tuple<int, int, int>, Swathe> swathes;  // by channel, controller, swathe

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::map<int, std::set<std::pair<int, int>>> delivered_;
};

}  // namespace testing_support
