#include "platform/sync.h"

#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace platform {
namespace {

// One eventfd per thread: every object the thread waits on writes to it when signalled.
class ThreadWaker {
 public:
  ThreadWaker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~ThreadWaker() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  void Drain() const {
    std::uint64_t v;
    while (read(fd_, &v, sizeof v) > 0) {
    }
  }

 private:
  int fd_;
};

ThreadWaker& Waker() {
  thread_local ThreadWaker waker;
  return waker;
}

std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// Sleeps while *word holds `expected` (returns at once otherwise, or on a spurious wake).
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
          nullptr, nullptr, 0);
}

void FutexWakeOne(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
}

void SleepUs(std::int64_t us) {
  timespec ts{static_cast<time_t>(us / 1'000'000), static_cast<long>((us % 1'000'000) * 1000)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

// No lost wake-up: the signaller stores the flag then loads `parked_`; the waiter stores
// `parked_` then loads the flag (and the futex compares it again in the kernel). All four are
// sequentially consistent, so at least one side sees the other's store: either the signaller
// sees the waiter parked and wakes it, or the waiter sees the signal and does not sleep.
void Wakeup::Signal() {
  // A signal still pending was given by a signaller that made this same check.
  if (flag_.exchange(1, std::memory_order_seq_cst) != 0) return;
  if (parked_.load(std::memory_order_seq_cst)) FutexWakeOne(flag_);
}

void Wakeup::Wait() {
  std::int64_t linger_until = linger_ns_ > 0 ? NowNs() + linger_ns_ : 0;
  for (;;) {
    // Read first: a poll that finds nothing leaves the signaller's cache line alone.
    if (flag_.load(std::memory_order_relaxed) != 0 &&
        flag_.exchange(0, std::memory_order_acquire) != 0)
      return;
    if (linger_until != 0) {
      if (NowNs() < linger_until) {
        SleepUs(poll_us_);
        continue;
      }
      linger_until = 0;
    }
    parked_.store(true, std::memory_order_seq_cst);
    if (flag_.load(std::memory_order_seq_cst) == 0) FutexWait(flag_, 0);
    parked_.store(false, std::memory_order_relaxed);
  }
}

struct WaiterRegistration {
  static void Add(Waitable* w, int fd) {
    std::lock_guard lock(w->mu_);
    w->waiter_fds_.push_back(fd);
  }
  static void Remove(Waitable* w, int fd) {
    std::lock_guard lock(w->mu_);
    auto& v = w->waiter_fds_;
    if (auto it = std::find(v.begin(), v.end(), fd); it != v.end()) v.erase(it);
  }
};

// Friend access to the protected operations for WaitAny.
class WaitSet {
 public:
  static bool TryAcquire(Waitable* w) { return w->TryAcquire(); }
  static int PollFd(const Waitable* w) { return w->PollFd(); }
};

Waitable::~Waitable() = default;

void Waitable::WakeWaiters() {
  const std::uint64_t one = 1;
  for (int fd : waiter_fds_) {
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
  }
}

void Event::Set() {
  std::lock_guard lock(mu_);
  set_.store(true, std::memory_order_release);
  WakeWaiters();
}

void Event::Reset() {
  // Already clear: a Set racing with this call lands after it either way.
  if (!set_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  set_.store(false, std::memory_order_relaxed);
}

bool Event::IsSet() {
  std::lock_guard lock(mu_);
  return set_.load(std::memory_order_relaxed);
}

bool Event::TryAcquire() {
  std::lock_guard lock(mu_);
  if (!set_.load(std::memory_order_relaxed)) return false;
  if (!manual_) set_.store(false, std::memory_order_relaxed);
  return true;
}

bool Event::Wait(std::int64_t timeout_ms) { return WaitAny({this}, timeout_ms) == 0; }

bool Semaphore::Release(std::int32_t count) {
  std::lock_guard lock(mu_);
  if (count <= 0 || count_ > max_ - count) return false;
  count_ += count;
  WakeWaiters();
  return true;
}

bool Semaphore::TryAcquire() {
  std::lock_guard lock(mu_);
  if (count_ <= 0) return false;
  --count_;
  return true;
}

bool Semaphore::Wait(std::int64_t timeout_ms) { return WaitAny({this}, timeout_ms) == 0; }

std::int32_t Semaphore::Count() {
  std::lock_guard lock(mu_);
  return count_;
}

PeriodicTimer::PeriodicTimer() : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}

PeriodicTimer::~PeriodicTimer() {
  if (fd_ >= 0) close(fd_);
}

bool PeriodicTimer::Start(std::int64_t period_us) {
  if (fd_ < 0 || period_us <= 0) return false;
  itimerspec spec{};
  spec.it_interval.tv_sec = static_cast<time_t>(period_us / 1'000'000);
  spec.it_interval.tv_nsec = static_cast<long>((period_us % 1'000'000) * 1000);
  spec.it_value = spec.it_interval;
  return timerfd_settime(fd_, 0, &spec, nullptr) == 0;
}

void PeriodicTimer::Stop() {
  if (fd_ < 0) return;
  itimerspec spec{};
  timerfd_settime(fd_, 0, &spec, nullptr);
}

bool PeriodicTimer::TryAcquire() {
  std::uint64_t expirations = 0;
  if (read(fd_, &expirations, sizeof expirations) != sizeof expirations) return false;
  last_expirations_ = expirations;
  return true;
}

bool PeriodicTimer::Wait(std::int64_t timeout_ms) { return WaitAny({this}, timeout_ms) == 0; }

int WaitAny(std::span<Waitable* const> objects, std::int64_t timeout_ms) {
  if (objects.empty() || objects.size() > 64) return -2;
  const std::int64_t deadline = timeout_ms < 0 ? -1 : NowNs() + timeout_ms * 1'000'000;
  ThreadWaker& waker = Waker();
  if (waker.fd() < 0) return -2;

  auto try_all = [&]() -> int {
    for (std::size_t i = 0; i < objects.size(); ++i)
      if (WaitSet::TryAcquire(objects[i])) return static_cast<int>(i);
    return -1;
  };
  if (int i = try_all(); i >= 0) return i;
  if (timeout_ms == 0) return -1;

  for (Waitable* w : objects)
    if (WaitSet::PollFd(w) < 0) WaiterRegistration::Add(w, waker.fd());
  pollfd fds[65];
  int nfds = 0;
  fds[nfds++] = {waker.fd(), POLLIN, 0};
  for (Waitable* w : objects)
    if (int fd = WaitSet::PollFd(w); fd >= 0) fds[nfds++] = {fd, POLLIN, 0};

  int result = -1;
  for (;;) {
    if (int i = try_all(); i >= 0) {
      result = i;
      break;
    }
    timespec ts{};
    timespec* tsp = nullptr;
    if (deadline >= 0) {
      const std::int64_t left = deadline - NowNs();
      if (left <= 0) break;
      ts.tv_sec = static_cast<time_t>(left / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(left % 1'000'000'000);
      tsp = &ts;
    }
    const int n = ppoll(fds, static_cast<nfds_t>(nfds), tsp, nullptr);
    if (n < 0 && errno != EINTR) {
      result = -2;
      break;
    }
    waker.Drain();
  }
  for (Waitable* w : objects)
    if (WaitSet::PollFd(w) < 0) WaiterRegistration::Remove(w, waker.fd());
  waker.Drain();
  return result;
}

}  // namespace platform
