#pragma once
// The crash window over the panel: a dark-red picture of the crash screen's lines, shown in the
// panel's window; a double click on it ends the program with exit code 3.

#include <string>
#include <vector>

#include "frameworklib/ui/bitmap.h"

namespace ui {

// Red 160 over width x height; line i left-aligned in the band 18 i .. 18 i + 18 in white bold
// text of height 18, the footer right-aligned in the bottom band.
Bitmap DrawCrashScreen(const std::vector<std::string>& lines, int width, int height);

// Two presses within this time and distance make a double click.
inline constexpr long long kDoubleClickMs = 500;
inline constexpr int kDoubleClickSlackPx = 4;

// Shows the crash screen in the main panel's window and waits for the double click; does not
// return. Installed as the crash screen while the panel has an X11 window.
[[noreturn]] void ShowPanelCrashScreen(const std::vector<std::string>& lines);

}  // namespace ui
