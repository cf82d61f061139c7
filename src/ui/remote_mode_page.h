#pragma once
// The remote-mode page ("RemoteModePage"), watched while the printer takes jobs from the RIP:
// the job's progress, the current media and head gap, the job's name, mode, length and speed,
// and the status block of the unit controls. It returns to "LocalModePage" as soon as remote
// mode ends and forces local mode itself on a blocking warning. The test-print page
// ("TestPrintPage") is its twin for the internal test prints, with keys that pause and resume
// the test print. Both include "FeedCompAndWasher": the feeding compensation and the belt
// washer's anti-foam timing, which may be corrected while printing.
//
// Threads: user-interface thread only. The job figures, flags and warning words are written by
// the print path and machine control; the pages read each value once per update.

#include <cstdint>
#include <string>
#include <vector>

#include "frameworklib/ui/page.h"
#include "ui/status_controls_page.h"

// The layout of the remote-mode page (test = false) or the test-print page, without the
// included blocks.
std::vector<StatusControl> RemoteModeLayout(bool test, bool dryer_panel_shown);
// "FeedCompAndWasher"'s layout on a model.
std::vector<StatusControl> FeedCompLayout(int model);
// The anti-foam line (frame, labels, duration and frequency) with its frame at y; the media page
// shows it without the momentary button.
std::vector<StatusControl> AntifoamLine(double frame_y);
// Whether the model has a belt washer with anti-foam: models 0 to 6, 12 and 13.
bool AntifoamModel(int model);

// What the status line shows for a job; keep: it stays as it is.
struct JobLineText {
  std::string text;
  bool keep = false;
};
// What the status line reads from the job.
struct JobLineInput {
  int job_state = 0;
  bool cleaning = false, spitting = false;
  int ticks = 0;  // the page's tick count: even shows the blinking word, odd hides it
  std::uint32_t received = 0, expected = 0;
  std::int32_t printed_swathes = 0, total_swathes = 0;
};
JobLineText RemoteStatusText(const JobLineInput& in);
// The test print's line: the fold and the end of media first, then the job state without the
// cleaning and spitting texts.
JobLineText TestStatusText(const JobLineInput& in, bool fold, bool media_end);
// The media line: "<Media>: name - <Head gap>: gap " and the media code part when there is one.
std::string MediaLineText(const std::string& name, double gap_mm, const std::string& media_code);

class UI_PAGE_RemoteModePage final : public QELpage {
 public:
  static constexpr int ID_LOCAL = 18;
  static constexpr int ID_REMOTE = 20;
  static constexpr int ID_STATUS = 88;
  static constexpr int ID_MEDIAINFO = 95;

  void Build(QELpage* target) override;
  void Paint(QELwnd* window) override;
  void OnEnter() override;
  void OnLeave() override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;

 private:
  int seen_job_ = 0;
  int ticks_ = 0;
};

class UI_PAGE_TestPrintPage final : public QELpage {
 public:
  static constexpr int ID_TEST_LOCAL = 19;
  static constexpr int ID_TEST_REMOTE = 21;

  void Build(QELpage* target) override;
  void Paint(QELwnd* window) override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;
};

class UI_PAGE_FeedCompAndWasher final : public QELpage {
 public:
  static constexpr int ID_ANTIFOAM = 68;
  static constexpr int ID_ANTIFOAM_FREQUENCY = 203;
  static constexpr int ID_ANTIFOAM_DURATION = 204;

  void Build(QELpage* target) override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;
};
