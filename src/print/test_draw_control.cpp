#include "print/test_draw_control.h"

#include <atomic>
#include <mutex>

#include "frameworklib/log.h"
#include "platform/thread.h"
#include "print/print_path.h"
#include "print/network.h"
#include "print/test_patterns.h"

namespace print {
namespace {

int Category() {
  static const int category = RegisterLogCategory(GetLog(), "PrintEngine");
  return category;
}

std::atomic<TestPrintHost*> host_ptr{nullptr};
std::atomic<bool> running{false};
std::atomic<bool> no_pressure_roll{false};

// The pattern thread. A stop only closes the handle (the pattern ends with its job); the thread
// is kept until it is joined, so that no second pattern thread can run beside it.
struct ThreadSlot {
  std::mutex mu;
  platform::Thread thread;
  bool handle = false;  // the handle the stop closes
  const void* remembered_page = nullptr;
};

ThreadSlot& Slot() {
  static ThreadSlot slot;
  return slot;
}

void ThreadFunction(int id) {
  LogPrint(GetLog(), Category(), "TestDrawDataThreadFunction %d begin", id);
  RunPattern(id);
  running.store(false);
  LogPrint(GetLog(), Category(), "TestDrawDataThreadFunction %d completed", id);
}

void Stop(TestPrintHost* host) {
  LogPrint(GetLog(), Category(), "TestDraw ended");
  if (host && host->ServiceButton()) {
    host->Sleep(1000);
    host->RequestServiceModeDrop();
  }
  if (host) host->EnterLocalMode(true);
  EnableDataPort(true);
  if (host && host->TakeDryerPanelFlag()) host->SendCommandState(30, true);
  const void* page = nullptr;
  {
    ThreadSlot& s = Slot();
    std::lock_guard lock(s.mu);
    s.handle = false;
    page = s.remembered_page;
    // A thread whose pattern is done is joined now; one still running is joined by the next
    // start or the shut-down.
    if (!running.load() && s.thread.Joinable()) s.thread.Join();
  }
  if (host && !host->EmergencyStop()) host->ShowPageObject(page);
  if (host) host->UpdatePages();
}

void Start(TestPrintHost* host, int id) {
  ThreadSlot& s = Slot();
  bool stale = false;
  {
    std::lock_guard lock(s.mu);
    if (running.load()) {
      // Whatever the handle says: one pattern thread at a time.
      LogPrint(GetLog(), Category(), "TestDrawThreadHandle gi\xe0 esistente!");
      return;
    }
    stale = s.handle;
  }
  if (stale) {
    LogPrint(GetLog(), Category(), "TestDrawThreadHandle inconsistente");
    Stop(host);
  }
  // A RIP job paused in local mode keeps its record and threads; a test job would clear the
  // record under them.
  const std::int32_t state = JobState.load();
  if (state != kJobIdle) {
    LogPrint(GetLog(), Category(), "TestDraw %d refused: a job is in progress (state %d)", id,
             state);
    return;
  }
  {
    std::lock_guard lock(s.mu);
    if (s.thread.Joinable()) s.thread.Join();  // its pattern is done: it only logs and returns
    running.store(true);
    s.remembered_page = host ? host->CurrentPage() : nullptr;
    if (host) host->ClearLastJobEndStamp();
    EnableDataPort(false);
    if (host) host->EnterRemoteMode();
    s.thread = platform::Thread("TestDraw", platform::ThreadPriority::Normal,
                                [id] { ThreadFunction(id); });
    s.handle = true;
  }
  // Outside the lock: the test-print page's update ends a pattern that is already done, which
  // stops the test print from within this showing.
  if (host) {
    host->ShowPage("TestPrintPage");
    host->UpdatePages();
  }
}

}  // namespace

void SetTestPrintHost(TestPrintHost* host) { host_ptr.store(host); }
TestPrintHost* CurrentTestPrintHost() { return host_ptr.load(); }

void TestDrawControl(int id) {
  TestPrintHost* host = host_ptr.load();
  if (id != 0) {
    Start(host, id);
  } else {
    Stop(host);
  }
}

bool TestPrintRunning() { return running.load(); }

void SetNoPressureRoll(bool on) { no_pressure_roll.store(on); }
bool NoPressureRoll() { return no_pressure_roll.load(); }

int ChooseReferenceChannel(std::span<const TestChannel> channels, int channel_count) {
  const int n = std::min<int>(channel_count, static_cast<int>(channels.size()));
  for (int c = 0; c < n; ++c) {
    if (channels[static_cast<std::size_t>(c)].installed &&
        channels[static_cast<std::size_t>(c)].colour_index == 1) {
      return c;
    }
  }
  return 0;
}

void JoinTestPrintThread() {
  ThreadSlot& s = Slot();
  platform::Thread thread;
  {
    std::lock_guard lock(s.mu);
    thread = std::move(s.thread);
  }
  if (thread.Joinable()) thread.Join();
}

}  // namespace print
