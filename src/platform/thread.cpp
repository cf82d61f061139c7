#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
namespace {

// Room for the crash handler's capture of the stack, with a guard page below it so that an
// overflow of the signal stack itself faults instead of writing over other memory.
constexpr std::size_t kSignalStackBytes = 64 * 1024;

class SignalStack {
 public:
  bool Install() {
    if (base_) return true;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const long minimum = sysconf(_SC_MINSIGSTKSZ);
    std::size_t size = kSignalStackBytes;
    if (minimum > 0) size += static_cast<std::size_t>(minimum);
    size = (size + page - 1) / page * page;
    void* base =
        mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return false;
    if (mprotect(base, page, PROT_NONE) != 0) {
      munmap(base, size + page);
      return false;
    }
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(base) + page;
    stack.ss_size = size;
    // The one in place before (a sanitizer's) comes back when the thread ends, for its owner.
    if (sigaltstack(&stack, &previous_) != 0) {
      munmap(base, size + page);
      return false;
    }
    base_ = base;
    bytes_ = size + page;
    stack_ = stack.ss_sp;
    return true;
  }
  ~SignalStack() {
    if (!base_) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || current.ss_sp != stack_)
      return;  // another stack replaced ours: it may still be in use, so ours stays mapped
    if (sigaltstack(&previous_, nullptr) == 0) munmap(base_, bytes_);
  }

 private:
  void* base_ = nullptr;
  std::size_t bytes_ = 0;
  void* stack_ = nullptr;
  stack_t previous_{};
};

}  // namespace

bool EnsureSignalStack() {
  thread_local SignalStack stack;
  return stack.Install();
}

bool SetCurrentThreadPriority(ThreadPriority priority) {
  int fifo = 0;
  int nice_value = 0;
  switch (priority) {
    case ThreadPriority::Idle: nice_value = 19; break;
    case ThreadPriority::Lowest: nice_value = 10; break;
    case ThreadPriority::BelowNormal: nice_value = 5; break;
    case ThreadPriority::Normal: nice_value = 0; break;
    case ThreadPriority::AboveNormal: nice_value = -5; break;
    case ThreadPriority::Highest: fifo = 50; break;
    case ThreadPriority::TimeCritical: fifo = 80; break;
  }
  if (fifo > 0) {
    sched_param param{};
    param.sched_priority = fifo;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return true;
    nice_value = -10;  // not permitted: the best a normal process may ask for
  }
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_value) == 0;
}

void SetCurrentThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

Thread::Thread(std::string name, ThreadPriority priority, std::function<void()> body)
    : thread_([name = std::move(name), priority, body = std::move(body)] {
        SetCurrentThreadName(name);
        SetCurrentThreadPriority(priority);
        EnsureSignalStack();
        body();
      }) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Thread::~Thread() { Join(); }

void Thread::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Thread::Detach() {
  if (thread_.joinable()) thread_.detach();
}

void StartDetached(std::string name, ThreadPriority priority, std::function<void()> body) {
  Thread(std::move(name), priority, std::move(body)).Detach();
}

}  // namespace platform
