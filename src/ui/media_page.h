#pragma once
// The media page ("MediaAndAlignments"), where the operator chooses, creates and deletes media
// presets and edits every value a preset holds, with the print start, the bidirectional
// alignment prints, the keypad and, for service users, the test sheet's load and eject; and the
// head-gap keyboard ("HeadGap_Keyboard"), the small page the on-screen keyboard shows beside its
// keys while the head gap is edited, to try the typed gap and move the carriage off its parking.
//
// Threads: user-interface thread; the media page's head moves of 172 and 181 on models 0 to 2
// run on the panel's worker (OnCommand with async). The head-gap keyboard's machine commands
// block the user-interface thread until each completes.

#include <string>
#include <vector>

#include "frameworklib/ui/page.h"
#include "ui/status_controls_page.h"

// What decides the media page's layout, read when the page is built.
struct MediaLayoutInput {
  int model = 0;
  bool uv = false;
  int winder_type = 0;     // "Motion.Winder.Type"
  int builtin_winder = 0;  // "Options.BuiltinWinderUnwinder"
  int level = 0;           // the logged-in access level
};
// The page's own controls in the order they are added (the keypad apart).
std::vector<StatusControl> MediaPageLayout(const MediaLayoutInput& in);
// The head-gap keyboard's controls: none on models 0 to 2.
std::vector<StatusControl> HeadGapKeyboardLayout(int model);

class UI_PAGE_MediaAndAlignments final : public QELpage {
 public:
  static constexpr int ID_MEDIANAME = 172;
  static constexpr int ID_ADDMEDIA = 174;
  static constexpr int ID_DELMEDIA = 175;
  static constexpr int ID_HEAD_HEIGHT = 181;
  static constexpr int ID_SAVEMEDIA = 205;
  static constexpr int ID_FEEDING_SHEET_FWD = 207;
  static constexpr int ID_FEEDING_SHEET_BCK = 208;

  void Build(QELpage* target) override;
  void OnEnter() override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;

  // The preset the record's values and edits belong to.
  const std::string& remembered() const { return remembered_; }

 private:
  void SwitchPreset();
  void Rebuild();

  std::string remembered_;
};

class UI_PAGE_HeadGap_Keyboard final : public QELpage {
 public:
  static constexpr int ID_HEAD_HEIGHT_CHECK = 206;
  static constexpr int ID_LEFT = 1473;
  static constexpr int ID_RIGHT = 1474;

  void Build(QELpage* target) override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;

 private:
  bool TypedValueValid();
};
