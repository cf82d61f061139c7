#include "frameworklib/ui/panel.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frameworklib/log.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/share.h"
#include "platform/clock.h"

namespace {

constexpr int kDefaultScreenWidth = 800;
constexpr int kDefaultScreenHeight = 600;

std::atomic<QELpanel*>& PanelPointer() {
  static std::atomic<QELpanel*> panel{nullptr};
  return panel;
}

// The decimal number right after option in the command-line text; nothing when the option is
// missing or no digits follow it.
bool ReadNumberOption(const std::string& command_line, const char* option, int* value) {
  const std::size_t at = command_line.find(option);
  if (at == std::string::npos) return false;
  const char* digits = command_line.c_str() + at + std::strlen(option);
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(digits, &end, 10);
  if (end == digits || errno == ERANGE || n < INT32_MIN || n > INT32_MAX) return false;
  *value = static_cast<int>(n);
  return true;
}

}  // namespace

QELpanel* MainPanel() { return PanelPointer().load(std::memory_order_acquire); }

QELpanel::QELpanel() { PanelPointer().store(this, std::memory_order_release); }

QELpanel::~QELpanel() {
  QELpanel* self = this;
  PanelPointer().compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

void QELpanel::SendCommandState(int id, bool state) { SendPanelCommandState(id, state); }

void QELpanel::SetLayout(std::int16_t width, std::int16_t height, std::int16_t columns,
                         std::int16_t rows) {
  layout_width_ = width;
  layout_height_ = height;
  window_width_ = width;
  window_height_ = height;
  columns_ = columns;
  rows_ = rows;
}

void QELpanel::SetWindowSize(std::int16_t width, std::int16_t height) {
  window_width_ = width;
  window_height_ = height;
}

int QELpanel::GetScreenWidth() {
  const QELpanel* panel = MainPanel();
  return panel ? panel->layout_width_.load() : kDefaultScreenWidth;
}

int QELpanel::GetScreenHeight() {
  const QELpanel* panel = MainPanel();
  return panel ? panel->layout_height_.load() : kDefaultScreenHeight;
}

void QELpanel::ReadOptions() {
  // From here on an interrupt ends the loop (at once when it comes before the loop runs).
  if (!termination_) termination_.emplace();
  QELlog* log = GetLog();
  CleanLog(log);
  StartErrorLogThread(log);
  const QELapp* app = GetApp();
  const auto has = [app](const char* option) { return app != nullptr && app->HasOption(option); };
  if (!has("-no_logs")) OpenLogFile(log, false);
  show_cursor_ = has("-showcursor");
  log_width_ = window_width_;
  if (app != nullptr) {
    const std::string& line = app->CommandLine();
    ReadNumberOption(line, "-xlog=", &log_width_);
    ReadNumberOption(line, "-xpos=", &x_position_);
    ReadNumberOption(line, "-ypos=", &y_position_);
  }
}

int QELpanel::RunWindowed(const char* title) {
  ReadOptions();
  std::snprintf(title_, sizeof title_, "%s", title ? title : "");
  return CreateAndRun();
}

int QELpanel::RunFullScreen() {
  ReadOptions();
  const QELapp* app = GetApp();
  std::snprintf(title_, sizeof title_, "%s", app ? app->programName : "");
  return CreateAndRun();
}

int QELpanel::CreateAndRun() {
  OnCreatePanel();
  if (!booted_) {
    booted_ = true;
    if (QELapp* app = GetApp()) app->CreateParmsAndBoot();
  }
  const int code = RunModalLoop();
  if (code == kLoopCodeDelayed) platform::SleepMs(kDelayedReturnMs);
  return code;
}

void QELpanel::EndLoop(int code) {
  bool expected = false;
  if (!end_claimed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  loop_code_.store(code, std::memory_order_relaxed);
  loop_ended_.store(true, std::memory_order_release);  // publishes the code
  end_event_.Set();
}

int QELpanel::RunModalLoop() {
  if (!termination_) termination_.emplace();
  platform::MessageQueue& queue = platform::MainWindowQueue();
  while (!loop_ended_.load(std::memory_order_acquire)) {
    const int woken =
        platform::WaitAny({&end_event_, &*termination_, &queue.Ready()}, platform::kInfinite);
    if (woken == 1) {
      EndLoop(kLoopCodeEscape);
    } else if (woken == 2 || woken < 0) {
      // On a failed wait, fall back to a bounded wait on the queue alone.
      auto msg = queue.Get(woken < 0 ? 100 : 0);
      if (msg) Dispatch(*msg);
    }
  }
  termination_.reset();  // a second interrupt during shut-down ends the process as usual
  return loop_code_.load(std::memory_order_relaxed);
}

void QELpanel::Dispatch(platform::WindowMessage& msg) {
  switch (msg.message) {
    case kCommandMessage:
      OnCommandMessage(msg.wparam, msg.lparam);
      break;
    case kErrorMessage:
      OnErrorMessage(msg.wparam, std::move(msg.payload));
      break;
    default:
      break;
  }
}

void QELpanel::OnCommandMessage(std::intptr_t wparam, std::intptr_t lparam) {
  if (wparam == kParameterChanged) {
    RefreshWidget(static_cast<int>(lparam));
    ExecuteCommand(static_cast<int>(lparam), 0, false);
  } else {
    ExecuteCommand(static_cast<int>(wparam), static_cast<int>(lparam), false);
  }
}

void QELpanel::OnErrorMessage(std::intptr_t wparam, std::unique_ptr<platform::MessagePayload> record) {
  // The record is owned by the message: it is dropped here whether it was shown or not.
  if (wparam == kErrorTag && record) ShowEvent(*record);
}

void QELpanel::ExecuteCommand(int, int, bool) {}
void QELpanel::RefreshWidget(int) {}
int QELpanel::ShowEvent(platform::MessagePayload&) { return 0; }
