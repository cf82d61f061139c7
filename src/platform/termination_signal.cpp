#include "platform/termination_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {
namespace {

// The handler's only state: where to write. Lock-free, so reading it in a handler is safe.
std::atomic<int> g_signal_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// One pipe for the life of the process: a handler still running on another thread when the
// handlers are removed must never write into a descriptor that was closed and reused.
struct SignalPipe {
  int read_fd = -1;
  int write_fd = -1;
  SignalPipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      read_fd = fds[0];
      write_fd = fds[1];
    }
  }
};
SignalPipe& Pipe() {
  static SignalPipe pipe;
  return pipe;
}

struct SavedActions {
  struct sigaction interrupt {};
  struct sigaction terminate {};
};
SavedActions& Saved() {
  static SavedActions saved;
  return saved;
}

extern "C" void OnTerminationSignal(int) {
  const int saved_errno = errno;
  const int fd = g_signal_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);  // a full pipe already wakes
  }
  errno = saved_errno;
}

}  // namespace

TerminationSignal::TerminationSignal() {
  SignalPipe& pipe = Pipe();
  if (pipe.read_fd < 0) return;
  int expected = -1;
  if (!g_signal_fd.compare_exchange_strong(expected, pipe.write_fd)) return;
  char stale[64];
  while (::read(pipe.read_fd, stale, sizeof stale) > 0) {
  }
  read_fd_ = pipe.read_fd;
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &Saved().interrupt);
  sigaction(SIGTERM, &action, &Saved().terminate);
  installed_ = true;
}

TerminationSignal::~TerminationSignal() {
  if (!installed_) return;
  sigaction(SIGINT, &Saved().interrupt, nullptr);
  sigaction(SIGTERM, &Saved().terminate, nullptr);
  g_signal_fd.store(-1);
}

bool TerminationSignal::TryAcquire() {
  if (read_fd_ < 0) return false;
  char byte = 0;
  return ::read(read_fd_, &byte, 1) == 1;
}

}  // namespace platform
