#include "writefilterlib/writefilterlib.h"

#include <atomic>
#include <memory>
#include <new>

#include "platform/os_version.h"
#include "writefilterlib/fbwf_filter.h"
#include "writefilterlib/uwf_filter.h"
#include "writefilterlib/write_filter.h"

namespace {

// The library-wide state. Startup and cleanup do not overlap other calls; the fields are atomic
// all the same so that the threads that commit see them published.
struct LibraryState {
  std::atomic<std::uint32_t> flags{0};
  std::atomic<WriteFilterLogCallback*> callback{nullptr};
  std::atomic<WriteFilterApp*> app{nullptr};
};

LibraryState& State() {
  static LibraryState state;
  return state;
}

void Send(const char* text, int level) {
  if (WriteFilterLogCallback* cb = State().callback.load(std::memory_order_acquire)) cb(text, level);
}

// Runs one interface call and turns whatever it throws into a result and a text.
template <typename Body>
int Guarded(Body&& body) noexcept {
  try {
    body();
    return WF_OK;
  } catch (const WriteFilterException& e) {
    Send(e.what(), 1);
    return e.code();
  } catch (const std::exception& e) {
    Send(e.what(), 1);
    return WF_ERROR;
  } catch (...) {
    return WF_ERROR;
  }
}

WriteFilterApp& Initialized() {
  WriteFilterApp* app = State().app.load(std::memory_order_acquire);
  if (!app) throw WriteFilterException("bad api call (library not initialized)", WF_ERROR);
  return *app;
}

}  // namespace

void WriteFilterApp::init(const WriteFilterSettings& settings) {
  const auto send = [&](const char* text) {
    if (settings.logCallback) settings.logCallback(text, 0);
  };
  // A system that cannot say its version counts as 0.0 and gets the File-Based filter.
  const platform::OsVersion version = platform::GetOsVersion().value_or(platform::OsVersion{});
  if (version.major == 10 && version.minor == 0) {
    send("Windows 10 version detected");
    backend_ = std::make_unique<UWFFilter>();
  } else {
    send("Windows 7 version detected");
    backend_ = std::make_unique<FBWFFilter>();
  }
  try {
    backend_->Init(settings);
  } catch (...) {
    try {
      cleanup();
    } catch (...) {
      // The Init failure is the one to report.
    }
    throw;
  }
}

void WriteFilterApp::cleanup() {
  if (!backend_) throw WriteFilterException("bad api call (no implementation instance)", WF_ERROR);
  // Deleted also when Shutdown throws; the failure is still reported.
  const std::unique_ptr<IWriteFilter> backend = std::move(backend_);
  backend->Shutdown();
}

IWriteFilter& WriteFilterApp::Backend() {
  if (!backend_) throw WriteFilterException("bad api call (no implementation instance)", WF_ERROR);
  return *backend_;
}

void WriteFilterApp::enable() { Backend().Enable(); }
void WriteFilterApp::disable() { Backend().Disable(); }
void WriteFilterApp::getState(bool (&state)[2]) { Backend().GetState(state); }
void WriteFilterApp::commitFile(const char* path) { Backend().CommitFile(path); }

int WriteFilterStartup(const WriteFilterSettings* settings) {
  LibraryState& state = State();
  return Guarded([&] {
    if (state.app.load(std::memory_order_acquire)) {
      // Reported through the settings already in force: the new ones are not taken.
      throw WriteFilterException("bad api call (called init function more than once)", WF_ERROR);
    }
    const WriteFilterSettings copy = settings ? *settings : WriteFilterSettings{};
    state.flags.store(copy.flags, std::memory_order_relaxed);
    state.callback.store(copy.logCallback, std::memory_order_release);
    auto app = std::make_unique<WriteFilterApp>();
    app->init(copy);
    state.app.store(app.release(), std::memory_order_release);
  });
}

int WriteFilterCleanup() {
  LibraryState& state = State();
  // Detached first: from here on the library counts as uninitialised, whatever follows.
  const std::unique_ptr<WriteFilterApp> app(state.app.exchange(nullptr, std::memory_order_acq_rel));
  if (!app) return WF_OK;
  return Guarded([&] { app->cleanup(); });
}

int WriteFilterEnable() {
  return Guarded([] { Initialized().enable(); });
}

int WriteFilterDisable() {
  return Guarded([] { Initialized().disable(); });
}

int WriteFilterGetState(int* current, int* next) {
  return Guarded([&] {
    bool state[2] = {false, false};
    Initialized().getState(state);
    *current = state[0] ? 1 : 0;
    *next = state[1] ? 1 : 0;
  });
}

int WriteFilterCommitFile(const char* path) {
  return Guarded([&] {
    WriteFilterApp& app = Initialized();
    if (!path) throw WriteFilterException("invalid filename", WF_ERROR);
    app.commitFile(path);
  });
}

const char* WriteFilterVersion() { return "1.7.7"; }
