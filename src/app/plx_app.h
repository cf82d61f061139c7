#pragma once
// The printer program's application object: the one QELapp of the program, constructed as a
// static object by main's translation unit. Until the application core exists, its Run hook
// registers the program's log categories, creates and runs the main panel and turns the
// panel's loop code into the process exit code.

#include <memory>

#include "app/plx_config.h"
#include "frameworklib/qelapp.h"

class QELpanel;

class PlxApp : public QELapp {
 public:
  static constexpr const char* kEngineName = "Print engine";
  static constexpr const char* kEngineVersion = "7.68.3";

  PlxApp();
  ~PlxApp() override;

  int Run() override;
  // The boot work: for now loads the parameters (the framework's "QEL." set).
  void BootThread() override;
  // Defines every parameter of the printer with its default, then applies the model's defaults.
  void CreateParameters() override;

  // The exit code for the main panel's loop code: 0 -> 2 (power off), 2 -> -1 in the simulator
  // (start again) and 0 otherwise, 3 and 7 -> 3 (start again), 5 -> 1 (install the update),
  // anything else -> 0.
  static int ExitCodeForLoopCode(int loop_code, bool simulator);

 protected:
  // Builds the main panel (tests give their own).
  virtual std::unique_ptr<QELpanel> CreatePanel();

 public:
  // The variables bound to the printer's parameters.
  PlxMachineConfig config;

 private:
  std::unique_ptr<QELpanel> panel_;
};
