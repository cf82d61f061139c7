#pragma once
// A shell started headless in a temporary working folder, on the fake clock, with the stand-in
// write filter (or none), a scripted answer to its boxes and every status text recorded.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/system.h"
#include "shell/shell_app.h"
#include "shell/shell_window.h"
#include "support/temp_dir.h"
#include "writefilterlib/fakes/fake_fbwf.h"
#include "writefilterlib/writefilterlib.h"

class ScriptedPrompter final : public shell::Prompter {
 public:
  bool AskYesNo(const std::string& text) override {
    asked.push_back(text);
    return answer_yes;
  }
  int ShowMessage(const std::string& text) override {
    messages.push_back(text);
    return 1;
  }
  bool answer_yes = false;
  std::vector<std::string> asked;
  std::vector<std::string> messages;
};

struct Status {
  std::string text;
  bool error;
};

class ShellFixture : public ::testing::Test {
 protected:
  ShellFixture() {
    platform::RecordingSystem().SetActing(false);
    platform::RecordingSystem().SetSimulatedResult(true);
    platform::RecordingSystem().ClearRequests();
    // One target, so that the shell stays in this folder instead of moving to its program's.
    platform::CreateDirectories("targets/0 Main");
  }
  ~ShellFixture() override {
    if (app_) app_->ExitInstance();
    app_.reset();
    WriteFilterCleanup();
  }

  // The shell as it stands after its window's creation and start decision.
  shell::Application& StartShell(const std::string& command_line = "", bool headless = true) {
    app_ = std::make_unique<shell::Application>(command_line);
    app_->CreateWindowObject();
    app_->window()->SetPrompter(&prompter_);
    app_->window()->SetStatusObserver(
        [this](const std::string& text, bool error) { statuses_.push_back({text, error}); });
    app_->SetEndProcess([this](int code) { ended_with_ = code; });
    app_->Start(headless);
    return *app_;
  }
  shell::ShellWindow& window() { return *app_->window(); }

  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    for (const auto& r : platform::RecordingSystem().Requests()) out.push_back(r.what);
    return out;
  }
  std::vector<std::string> StatusTexts() const {
    std::vector<std::string> out;
    for (const auto& s : statuses_) out.push_back(s.text);
    return out;
  }

  testing_support::TempWorkDir dir_;
  platform::FakeClock clock_;
  platform::ScopedClock scoped_clock_{clock_};
  ScriptedPrompter prompter_;
  std::vector<Status> statuses_;
  int ended_with_ = -1;
  std::unique_ptr<shell::Application> app_;
};
