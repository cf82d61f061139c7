// The shell's window on a real X server: what the screen shows equals the shell's surface, for
// the screens an operator meets. The pictures are also written as PNG files to the folder that
// PLX_SHELL_SCREENS names (to look at them), when it is set.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/image_codec.h"
#include "shell_fixture.h"
#include "support/wait_until.h"
#include "support/xvfb_server.h"

// Last: Xlib's macros would otherwise reach the code above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

class ShellScreenTest : public ShellFixture {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.display().empty()) << "Xvfb (Debian's xvfb) must be installed";
    ::setenv("DISPLAY", server_.display().c_str(), 1);
  }
  void TearDown() override {
    // The window leaves before its X server does.
    if (app_) app_->ExitInstance();
    app_.reset();
    ::unsetenv("DISPLAY");
  }

  // The screen's top-left w x h as 0x00RRGGBB pixels.
  std::vector<std::uint32_t> Screen(int w, int h) {
    std::vector<std::uint32_t> out;
    Display* d = XOpenDisplay(server_.display().c_str());
    if (!d) return out;
    XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (img) {
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          out.push_back(static_cast<std::uint32_t>(XGetPixel(img, x, y)) & 0xFFFFFF);
      XDestroyImage(img);
    }
    XCloseDisplay(d);
    return out;
  }
  std::vector<std::uint32_t> Surface() {
    const ui::Bitmap& s = window().surface();
    std::vector<std::uint32_t> out;
    for (int y = 0; y < s.height(); ++y)
      for (int x = 0; x < s.width(); ++x) out.push_back(s.At(x, y) & 0xFFFFFF);
    return out;
  }
  // The screen shows the surface; the picture is kept when asked.
  void ExpectShown(const char* name) {
    SCOPED_TRACE(name);
    const int w = window().surface().width(), h = window().surface().height();
    EXPECT_TRUE(testing_support::WaitUntil([&] { return Screen(w, h) == Surface(); }));
    if (const char* folder = std::getenv("PLX_SHELL_SCREENS")) {
      std::vector<std::uint8_t> bgra;
      for (std::uint32_t p : Screen(w, h)) {
        bgra.push_back(p & 0xFF), bgra.push_back((p >> 8) & 0xFF), bgra.push_back((p >> 16) & 0xFF);
        bgra.push_back(255);
      }
      platform::WritePng(std::string(folder) + "/" + name + ".png", w, h, bgra.data());
    }
  }

  testing_support::XvfbServer server_{"800x600x24"};
  FakeFbwf fbwf_;
};

TEST_F(ShellScreenTest, TheScreensAnOperatorMeets) {
  platform::CreateDirectories("targets/1 Second target");
  platform::CreateDirectories("targets/2 Third");
  dir_.Write("version.txt", "Plexa 7.68.3");
  dir_.Write("target.cmd", "missing_program -simulator");
  dir_.Write("autostart", "ON");
  fbwf_.control().current = fbwf_.control().next = 1;

  // Automatic start: background (none here: the red text), the status line, no buttons.
  StartShell("-size=800x600", false);
  ASSERT_TRUE(window().display()->IsX11());
  window().SetStatus("Firmware updated", false, 0);
  ExpectShown("autostart");

  window().OnLButtonDown(400, 20);
  ExpectShown("buttons");

  window().OnTargetSelect(shell::kChangeTargetId);
  ExpectShown("target_list");

  window().ShowTargetList(false, false);
  window().ExecuteAction(6);
  ExpectShown("error");

  window().ExecuteAction(12);
  window().ExecuteAction(10);
  EXPECT_EQ(window().Button(12)->state(), 3);
  ExpectShown("write_filter_pending");
}

}  // namespace
