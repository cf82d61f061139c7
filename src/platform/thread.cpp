#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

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
