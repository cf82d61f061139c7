#pragma once
// The local-mode page ("LocalModePage"), the operator's home screen while the printer is in local
// mode: the local and remote keys, the warning line, the current media preset's name, tension or
// UV power, head gap and media code, the print start and width, the keypad, the way into the
// information, settings, service, media and cleaning pages, and the status block of the unit
// controls included below. It hands over to "RemoteModePage" once remote mode is entered. The
// page "Standby" is a full-screen picture that leads back to it.
//
// Threads: user-interface thread; commands 29, 172 and 181 run their machine moves on the panel's
// worker (OnCommand with async). The warning word is shared with machine control: the page
// changes its bits only through single atomic bit operations.

#include <cstdint>
#include <string>
#include <vector>

#include "frameworklib/ui/page.h"
#include "ui/status_controls_page.h"

// What decides the local-mode layout, read when the page is built.
struct LocalModeLayoutInput {
  int model = 0;
  bool maintenance = false;  // machine state 5
  bool dryer_panel_shown = false;
  bool uv = false;
  int winder_type = 0;        // "Motion.Winder.Type"
  int builtin_winder = 0;     // "Options.BuiltinWinderUnwinder"
  bool power_control = false;  // "Devices.Enable.PowerControl"
  bool job = false;
  double belt_back_offset = 0;  // "Motion.Belt.MoveBackButtonOffset"
};
std::vector<StatusControl> LocalModeLayout(const LocalModeLayoutInput& in);

// The warning line's text for an empty warning set, by job state: the extra text (end of media,
// recirculation, cleaning, spitting) or the state's own; expected 0 hides the receive figure.
// nullopt-like empty with `keep` set when the line stays as it is.
struct WarningLineText {
  std::string text;
  bool keep = false;
};
WarningLineText IdleLineText(int job_state, const std::string& extra, std::uint32_t received,
                             std::uint32_t expected);
// The next warning shown: the lowest set bit when nothing was seen, then on every third tick the
// next set bit above the shown one, wrapping; -1 for an empty set.
int NextShownWarning(std::uint32_t set, int shown, bool first, bool advance);

class UI_PAGE_LocalModePage final : public QELpage {
 public:
  static constexpr int ID_STANDBY = 23;
  static constexpr int ID_POWEROFF = 24;
  static constexpr int ID_BELT_MOVE_BACK = 29;
  static constexpr int ID_STATUS = 88;
  static constexpr int ID_MEDIANAME = 172;
  static constexpr int ID_MEDIA_TENSION = 178;
  static constexpr int ID_UV_LAMPS_POWER = 179;
  static constexpr int ID_HEAD_HEIGHT = 181;

  void Build(QELpage* target) override;
  void Paint(QELwnd* window) override;
  void OnEnter() override;
  void OnLeave() override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;

  int shown_warning() const { return shown_; }

 private:
  void UpdateWarningLine();
  void MoveBeltBack();
  void HeadsToGap();
  void ChangedPreset(bool async);

  int seen_job_ = 0;
  int shown_ = -1;
  std::uint32_t seen_word_ = 0;
};

class UI_PAGE_Standby final : public QELpage {
 public:
  void Build(QELpage* target) override;
  bool OnCommand(int id, bool async) override;
};

// The operation pages' background: the skin's, with the tab separator while the dryer unit's
// panel is shown beside the page.
void PaintOperationPage(QELwnd* window);

// The head-gap position in Z counts: gap x resolution / 25.4, plus the offset.
int HeadGapCounts(double gap_mm);
