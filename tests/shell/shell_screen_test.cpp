// The shell's window on a real X server: what the screen shows equals the shell's surface, for
// the screens an operator meets. The pictures are also written as PNG files to the folder that
// PLX_SHELL_SCREENS names (to look at them), when it is set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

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
    window().UpdateWindow();  // what the loop paints once no input waits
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

// A box drawn over the window blocks the shell's loop: the target poll, the status line's blink
// and expiry and the buttons' long-press ticks wait until it is answered, then each timer that
// fell due ticks once. The button held when the box opened loses its press, and its release
// answers nothing; a box button answers when pressed and released over it.
TEST_F(ShellScreenTest, TimersWaitWhileAYesNoBoxIsOpen) {
  dir_.Write("targets/1 Other/cmdline.txt", "other_program");
  dir_.Write("targets/1 Other/background.jpg", "not a picture");
  StartShell("-no_start -size=800x600", false);
  window().SetPrompter(nullptr);  // the box the window draws
  const auto tick = [&](int ms) {
    clock_.AdvanceMs(ms);
    window().RunDueTimers();
  };
  const auto hold = [&](int id) {
    const shell::ShellButton* b = window().Button(id);
    window().OnLButtonDown(b->left() + 2, b->top() + 2);
  };
  const shell::ShellWindow::Rect box = window().PromptBox();
  const auto box_shown = [&] {
    std::vector<std::uint32_t> pixels(800 * 600);
    window().display()->ReadShown(pixels.data(), 800, 800, 600);
    return (pixels[static_cast<std::size_t>(box.top + 4) * 800 + box.left + 4] & 0xFFFFFF) ==
           0xF0F0F0;
  };
  const auto post = [&](platform::WindowMessage msg) {
    ASSERT_FALSE(window().queue().Post(std::move(msg)));
  };
  const auto centre = [](const shell::ShellWindow::Rect& r) {
    return std::pair{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  };

  // The list opens on a long press of the change-target button; a target held for five ticks
  // opens the box on the shell's thread, while a status 15 s old would go at 20 s.
  hold(shell::kChangeTargetId);
  for (int i = 0; i < 5; ++i) tick(1000);
  window().OnLButtonUp(0, 0);
  ASSERT_TRUE(window().target_list_shown());
  window().SetStatus("note", false, 0);
  tick(15000);
  const bool phase = window().blink_phase();
  const shell::ShellButton* target = window().Button(shell::kFirstTargetId + 1);
  hold(target->id());
  for (int i = 0; i < 4; ++i) tick(1000);
  ASSERT_TRUE(target->pressed());
  std::thread shell_thread([&] { tick(1000); });
  ASSERT_TRUE(testing_support::WaitUntil(box_shown));
  clock_.AdvanceMs(30000);
  // The held target button let go over the Yes button: no answer; then No by its key.
  const auto [yes_x, yes_y] = centre(window().PromptButton(true, 0));
  post(platform::PointerMessage(platform::kWmLButtonUp, yes_x, yes_y, 0));
  post(platform::KeyMessage(platform::kWmChar, 'n'));
  shell_thread.join();
  EXPECT_FALSE(window().closed());
  EXPECT_FALSE(platform::FileExists("target.cmd"));
  EXPECT_FALSE(target->pressed());
  // Nothing ticked while the box was open: the status is still shown, its blink unchanged.
  EXPECT_TRUE(window().status_visible());
  EXPECT_EQ(window().blink_phase(), phase);
  // One tick for all that fell due, then the period again.
  window().RunDueTimers();
  EXPECT_FALSE(window().status_visible());
  EXPECT_NE(window().blink_phase(), phase);
  window().RunDueTimers();
  tick(1999);
  EXPECT_NE(window().blink_phase(), phase);
  tick(1);
  EXPECT_EQ(window().blink_phase(), phase);
  ExpectShown("box_answered");

  // Yes by a click on its button: the target changes and the shell ends.
  shell_thread = std::thread([&] { window().OnTargetSelect(shell::kFirstTargetId + 1); });
  ASSERT_TRUE(testing_support::WaitUntil(box_shown));
  post(platform::PointerMessage(platform::kWmLButtonDown, yes_x, yes_y, platform::kMkLButton));
  post(platform::PointerMessage(platform::kWmLButtonUp, yes_x, yes_y, 0));
  shell_thread.join();
  EXPECT_TRUE(window().closed());
  EXPECT_EQ(dir_.Read("target.cmd"), "other_program");
}

}  // namespace
