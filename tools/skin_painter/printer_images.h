#pragma once
// The printer program's images of the Default skin: the start-up, standby and boot pictures,
// the menu and keypad icons, the LEDs and the head map, the ink drops and tank states, and the
// message boxes' icons.

#include <string>

namespace skin_painter {

// Writes them below root; the count of pictures that could not be written.
int PaintPrinterImages(const std::string& root);

}  // namespace skin_painter
