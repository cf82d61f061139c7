#pragma once
// What the panel's files share: small helpers over the machine, the application and the print
// path, and the pure decisions of the refresh, kept apart so that each can be checked case by
// case.

#include <cstdint>
#include <string>
#include <string_view>

class PlxPanel;

// The value of a named parameter; 0 when it is not defined.
double PanelParm(const char* name);
// The belt's and the carriage's jog speed: the jog speed setting in percent of the speed range.
int PanelBeltJogSpeed();
int PanelCarriageJogSpeed();
// The number of ink colours, 0 .. 8.
int PanelColourCount();
// Manual media and carriage motion is blocked: an alarm bit of the blocking mask is set.
bool MotionBlocked();
int PanelMachineState();
void PanelSetMachineState(int state);
// Starts (pattern id) or stops (0) an internal test print.
void PanelTestDrawControl(int pattern);

// The square metres per hour of a speed over a job width in whole inches.
double SquareMetresPerHour(double metres_per_hour, int inches);

struct CarriageKeys {
  bool left_right = false;
  bool home = false;
};
// The left, right and Home keys from the alarm word, the job state, the mode and whether the
// heads are at the capping height.
CarriageKeys CarriageKeyStates(std::uint32_t alarms, int job, bool remote, bool capped);

struct MediaKeys {
  bool down_and_forward = false;  // 1472 and 103
  bool reverse = false;           // 104
  bool up = false;                // 1471
};
MediaKeys MediaKeyStates(int feed, bool blocked, int job, int level, int model);

// A dropped path as text: well-formed UTF-8 without control characters.
bool ValidDropText(std::string_view path);

struct InkTankInputs {
  bool installed = false;
  int colour_index = 0;
  std::uint32_t alarm_bits = 0;
  int level_state = 2;
  bool blink_off = false;
  bool dual_cmyk = false;
  bool loading_disabled = false;
  bool channel_disabled = false;
  bool cleaning_type = false;
  bool cleaning_selected = false;
};
struct InkTankImage {
  std::uint8_t state = 0;  // 255: no ink
  std::string name;        // empty: no image
};
InkTankImage ComposeInkTank(const InkTankInputs& in, const PlxPanel& panel);
