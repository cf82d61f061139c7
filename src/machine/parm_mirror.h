#pragma once
// A parameter's value as a loop task sees it. The cycle reads and writes the mirror only (a
// parameter is read and written under its lock, which the cycle never takes); Refresh, called
// off the loop, writes a value the loop changed back to the parameter and otherwise takes the
// parameter's value. When both changed between two refreshes the loop's value wins.
//
// Threads: Get and Set on any thread; Refresh and Reload off the loop, serialised by the
// mirror's own lock.

#include <atomic>
#include <mutex>

#include "frameworklib/parm.h"

class ParmMirror {
 public:
  explicit ParmMirror(const char* name) : name_(name) {}

  double Get() const { return value_.load(std::memory_order_relaxed); }
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }

  void Refresh() {
    std::lock_guard<std::mutex> lock(mutex_);
    QELparm* parm = QELparm::FindExisting(name_);
    double seen = value_.load(std::memory_order_relaxed);
    if (seen != published_) {
      if (parm != nullptr) parm->Set(seen, false);
      published_ = seen;
      return;
    }
    const double current = parm != nullptr ? parm->Value() : 0.0;
    // A loop write between the two loads keeps its value; the next refresh writes it back.
    if (current != published_ && value_.compare_exchange_strong(seen, current))
      published_ = current;
  }
  // Takes the parameter's value, dropping what the loop wrote (tests, machine start).
  void Reload() {
    std::lock_guard<std::mutex> lock(mutex_);
    QELparm* parm = QELparm::FindExisting(name_);
    published_ = parm != nullptr ? parm->Value() : 0.0;
    value_.store(published_, std::memory_order_relaxed);
  }

 private:
  const char* name_;
  std::atomic<double> value_{0.0};
  std::mutex mutex_;
  double published_ = 0.0;  // guarded by mutex_
};
