#pragma once
// The block of controls the operation pages include ("StatusAndControls"): the information pane,
// the media counter, the speed-limit note, the ink drops, the fabric icons and, along the bottom
// edge, one button per installed unit with the small buttons for its set value and options; and
// the belt washer's floating options page ("WasherOptions").
//
// Threads: user-interface thread only. The unit states and measurements it shows are written by
// the automation loop and machine control; it reads them as single relaxed values.

#include <string>
#include <vector>

#include "frameworklib/ui/page.h"

// What decides the layout of "StatusAndControls", read from the options, the model and the
// machine when the page is built.
struct StatusLayoutInput {
  int model = 0;
  int screen_width = 800;
  int pane_kind = 0;  // "Settings.LeftInfoPane"
  bool environment_sensor = false;
  bool media_counter = false;
  int speed_limit = 100;
  int colors = 0;
  int widener = 0;
  bool static_bars = false, discharge_bar = false;
  bool pressure_roll = false, moving_roll = false, moving_roll_heater = false;
  bool extraction = false, ir_lamps = false, belt_heater = false, feeder = false;
  bool selvedges = false;
  int dryer_kind = 0;
  int vacuum_power_steps = 0;
  bool dryer_panel_shown = false;
};

// One control of the layout; positions in cells, or pixels written as 4096 + pixels.
struct StatusControl {
  int id = 0;
  std::string name;
  std::string image;
  std::string caption;
  double x = 0, y = 0, w = 0, h = 0;
  int style = 0;
};

// Adds one layout control to a page being built (an empty image or caption is none).
void AddStatusControl(QELpage* target, const StatusControl& c);
// Adds layout rows to a page being built, in order.
void AddLayout(QELpage* target, const std::vector<StatusControl>& rows);

// The whole layout for that input, in the order the controls are added.
std::vector<StatusControl> StatusLayout(const StatusLayoutInput& in);
// The unit buttons' main ids in slot order.
std::vector<int> StatusUnitIds(const StatusLayoutInput& in);

class UI_PAGE_StatusAndControls final : public QELpage {
 public:
  static constexpr int ID_CLOSE_REMOTE_PANEL = 30;
  static constexpr int ID_WASHER_OPTIONS = 67;
  static constexpr int ID_TORVIX_SHOW_PANEL = 234;

  void Build(QELpage* target) override;
  void OnEnter() override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;

  // The page's 500-ms tick counter (process-wide); its low bit is the blink phase.
  static int Ticks();

 private:
  int shown_temperature_ = -1000, shown_humidity_ = -1000;
};

class UI_PAGE_WasherOptions final : public QELpage {
 public:
  // Its own size as a floating page: the panel takes the width from here (the height follows the
  // options, Height()).
  UI_PAGE_WasherOptions() {
    floating_w = 2.05;
    floating_h = 4.6;
  }
  void Build(QELpage* target) override;
  bool OnCommand(int id, bool async) override;
  // The floating page's height in cells for the model and options.
  static double Height();
};
