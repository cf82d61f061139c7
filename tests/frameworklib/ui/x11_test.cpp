// The panel's window on a real X server: Xvfb, started by the test (it must be installed; the
// test fails without it).

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "frameworklib/ui/hudwnd.h"
#include "frameworklib/ui/panel.h"
#include "platform/display_window.h"
#include "platform/overlay_window.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/xvfb_server.h"

extern char** environ;

namespace {
void PaintPattern(QELdc& dc, int w, int h) {
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      dc.FillSolid(x, y, 1, 1, ui::Pixel(x & 0xFF, y, (x * y) & 0xFF, 255));
  }
}

class ProbeOverlay : public HUDwnd {
 public:
  int body_x = -1, body_y = -1;
  void OnBodyClick(int, int x, int y) override {
    body_x = x;
    body_y = y;
    if (QELpanel* panel = MainPanel()) panel->EndLoop(6);
  }
};

}  // namespace

// Last: Xlib's macros (FillSolid, None, ...) would otherwise reach the code above.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace {

using testing_support::XvfbServer;

class ClickPanel : public QELpanel {
 public:
  using QELpanel::RunModalLoop;
  int press_x = -1, press_y = -1;
  void OnPress(bool free, int x, int y) override {
    press_x = x;
    press_y = y;
    if (free) EndLoop(5);
  }
};

// Each test's panel shows on an Xvfb server of its own, named by DISPLAY until the test ends.
class X11Window : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.display().empty()) << "Xvfb (Debian's xvfb) must be installed";
    if (const char* old = std::getenv("DISPLAY")) saved_ = old;
    setenv("DISPLAY", server_.display().c_str(), 1);
    display_set_ = true;
  }
  void TearDown() override {
    if (!display_set_) return;
    if (saved_)
      setenv("DISPLAY", saved_->c_str(), 1);
    else
      unsetenv("DISPLAY");
  }
  const std::string& display() const { return server_.display(); }
  // The panel's window: 320 x 200 at (100, 100) of the screen.
  static void OpenPanel(ClickPanel& panel) {
    panel.SetLayout(320, 200, 8, 10);
    platform::WindowSpec spec;
    spec.x = 100;
    spec.y = 100;
    spec.width = 320;
    spec.height = 200;
    spec.title = "panel";
    panel.CreateMainWindow(spec);
  }

 private:
  XvfbServer server_;
  testing_support::TempWorkDir dir_;
  std::optional<std::string> saved_;
  bool display_set_ = false;
};

// Whether (x, y) of window w lies inside its bounding shape.
bool InShape(Display* display, Window w, int x, int y) {
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display, w, ShapeBounding, &count, &ordering);
  bool inside = false;
  for (int i = 0; i < count && !inside; ++i)
    inside = x >= rects[i].x && x < rects[i].x + rects[i].width && y >= rects[i].y &&
             y < rects[i].y + rects[i].height;
  if (rects != nullptr) XFree(rects);
  return inside;
}

// Runs a program and returns its exit status (-1 when it cannot start).
int RunProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(X11Window, ShowsTheSurfaceAndTakesClicks) {
  ClickPanel panel;
  OpenPanel(panel);
  ASSERT_NE(panel.display(), nullptr);
  ASSERT_TRUE(panel.display()->IsX11());
  PaintPattern(panel.compose(), 320, 200);
  panel.Present(0, 0, 0, 0);

  Display* probe = XOpenDisplay(display().c_str());
  ASSERT_NE(probe, nullptr);
  const Window window = panel.display()->NativeId();
  bool same = false;
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        panel.Present(0, 0, 0, 0);  // again, in case the window was mapped after the first
        XImage* image = XGetImage(probe, window, 0, 0, 320, 200, AllPlanes, ZPixmap);
        if (image == nullptr) return false;
        same = true;
        for (int y = 0; y < 200 && same; ++y) {
          for (int x = 0; x < 320 && same; ++x) {
            same =
                (XGetPixel(image, x, y) & 0xFFFFFF) == (panel.compose_bitmap().At(x, y) & 0xFFFFFF);
          }
        }
        XDestroyImage(image);
        return same;
      },
      10'000));
  XCloseDisplay(probe);

  // A click at (150, 130) on the screen is (50, 30) in the window at (100, 100).
  ASSERT_EQ(RunProgram({"xdotool", "mousemove", "150", "130", "click", "1"}), 0)
      << "xdotool must be installed";
  EXPECT_EQ(panel.RunModalLoop(), 5);
  EXPECT_EQ(panel.press_x, 50);
  EXPECT_EQ(panel.press_y, 30);
}

// An overlay over the panel's X window is an override-redirect window of its own: translucent
// (alpha 240) with an ARGB visual, else cut by a shape mask; black is the transparent key; its
// clicks reach the overlay through the panel's queue.
TEST_F(X11Window, OverlaysAreOverrideRedirectWindowsWithTheColourKey) {
  ClickPanel panel;
  OpenPanel(panel);
  ASSERT_TRUE(panel.display() != nullptr && panel.display()->IsX11());
  ProbeOverlay overlay;
  overlay.Open(10, 20, 120, 60, "Probe");
  ASSERT_NE(overlay.native(), nullptr);
  Display* probe = XOpenDisplay(display().c_str());
  ASSERT_NE(probe, nullptr);
  const Window w = overlay.native()->NativeId();
  XWindowAttributes attrs{};
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return XGetWindowAttributes(probe, w, &attrs) != 0 && attrs.map_state == IsViewable; },
      10'000));
  EXPECT_TRUE(attrs.override_redirect);
  EXPECT_EQ(attrs.x, 110);
  EXPECT_EQ(attrs.y, 120);
  const int corner_x = 0, corner_y = 59;  // outside the rounded body: the key colour
  const int body_x = 60, body_y = 40;
  if (overlay.native()->HasAlpha()) {
    EXPECT_EQ(attrs.depth, 32);
    XImage* image = XGetImage(probe, w, 0, 0, 120, 60, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(XGetPixel(image, corner_x, corner_y), 0u);
    const unsigned long body = XGetPixel(image, body_x, body_y);
    EXPECT_EQ(body >> 24, 240u);
    EXPECT_EQ(body & 0xFF, 0x80u * 240 / 255);  // grey 0x80, premultiplied
    XDestroyImage(image);
  } else {
    EXPECT_FALSE(InShape(probe, w, corner_x, corner_y));
    EXPECT_TRUE(InShape(probe, w, body_x, body_y));
  }
  XCloseDisplay(probe);
  // A click on the overlay's body: (10 + 30, 20 + 35) in the panel, so (140, 155) on screen.
  ASSERT_EQ(RunProgram({"xdotool", "mousemove", "140", "155", "click", "1"}), 0)
      << "xdotool must be installed";
  EXPECT_EQ(panel.RunModalLoop(), 6);
  EXPECT_EQ(overlay.body_x, 30);
  EXPECT_EQ(overlay.body_y, 35);
  EXPECT_EQ(panel.press_x, -1) << "the panel below got nothing";
  overlay.Close();
  EXPECT_EQ(overlay.native(), nullptr);
}

// Where the server offers no ARGB visual the key colour is cut away by a shape mask: a point of
// the key is no part of the window, so a click there reaches the panel below, while the rest
// shows its pixels opaque and takes its own clicks.
TEST_F(X11Window, ShapeMaskedOverlayCutsTheKeyAway) {
  ClickPanel panel;
  OpenPanel(panel);
  ASSERT_TRUE(panel.display() != nullptr && panel.display()->IsX11());
  platform::MessageQueue queue;
  auto overlay =
      platform::OverlayWindow::Create(panel.display()->NativeId(), 10, 20, 120, 60, 240, &queue,
                                      platform::OverlayWindow::Keying::kShapeMask);
  ASSERT_NE(overlay, nullptr);
  EXPECT_FALSE(overlay->HasAlpha());
  // The key in the left half and a ring one pixel wide at the right half's edge; colour inside.
  std::vector<std::uint32_t> pixels(120 * 60, 0);
  for (int y = 1; y < 59; ++y)
    for (int x = 61; x < 119; ++x) pixels[static_cast<std::size_t>(y * 120 + x)] = 0x336699;
  overlay->Present(pixels.data(), 120);

  Display* probe = XOpenDisplay(display().c_str());
  ASSERT_NE(probe, nullptr);
  const Window w = overlay->NativeId();
  XWindowAttributes attrs{};
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return XGetWindowAttributes(probe, w, &attrs) != 0 && attrs.map_state == IsViewable; },
      10'000));
  EXPECT_TRUE(attrs.override_redirect);
  EXPECT_EQ(attrs.depth, 24);
  struct Point {
    int x, y;
    bool shown;
  };
  const Point points[] = {{0, 0, false},   {30, 30, false}, {60, 30, false},  {61, 1, true},
                          {90, 30, true},  {118, 58, true}, {119, 30, false}, {90, 0, false},
                          {90, 59, false}, {61, 0, false}};
  bool shaped = false;
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        shaped = true;
        for (const Point& p : points) shaped = shaped && InShape(probe, w, p.x, p.y) == p.shown;
        return shaped;
      },
      10'000));
  XImage* image = XGetImage(probe, w, 90, 30, 1, 1, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(XGetPixel(image, 0, 0) & 0xFFFFFF, 0x336699u) << "opaque: no alpha on this path";
  XDestroyImage(image);
  XCloseDisplay(probe);

  // The body at (90, 30) of the overlay: (100, 50) in the panel, (200, 150) on screen.
  ASSERT_EQ(RunProgram({"xdotool", "mousemove", "200", "150", "click", "1"}), 0)
      << "xdotool must be installed";
  std::optional<platform::WindowMessage> down;
  while ((down = queue.Get(10'000)) && down->message != platform::kWmLButtonDown) {
  }
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(platform::PointerX(down->lparam), 100);
  EXPECT_EQ(platform::PointerY(down->lparam), 50);
  // The key at (30, 30) of the overlay is cut away: the panel below gets (40, 50).
  ASSERT_EQ(RunProgram({"xdotool", "mousemove", "140", "150", "click", "1"}), 0);
  EXPECT_EQ(panel.RunModalLoop(), 5);
  EXPECT_EQ(panel.press_x, 40);
  EXPECT_EQ(panel.press_y, 50);
  overlay.reset();
}

// A mark on the root window of the display, which a reset of the server clears.
void SetResetMark(const std::string& name) {
  Display* d = nullptr;
  ASSERT_TRUE(testing_support::WaitUntil([&] { return (d = XOpenDisplay(name.c_str())) != nullptr; },
                                         10000));
  const Atom mark = XInternAtom(d, "PLX_RESET_MARK", False);
  const unsigned char value = 1;
  XChangeProperty(d, DefaultRootWindow(d), mark, XA_STRING, 8, PropModeReplace, &value, 1);
  XSync(d, False);
  XCloseDisplay(d);
}

bool HasResetMark(const std::string& name) {
  Display* d = nullptr;
  if (!testing_support::WaitUntil([&] { return (d = XOpenDisplay(name.c_str())) != nullptr; },
                                  10000))
    return false;
  bool marked = false;
  if (const Atom mark = XInternAtom(d, "PLX_RESET_MARK", True); mark != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, DefaultRootWindow(d), mark, 0, 1, False, AnyPropertyType, &type,
                       &format, &count, &after, &data);
    marked = type != None;
    if (data != nullptr) XFree(data);
  }
  XCloseDisplay(d);
  return marked;
}

// Xvfb started as it is by default resets whenever its last client leaves, and closes at once a
// connection opened during the reset: asking the screen's size just before opening the window (as
// the shell does) must not leave the server without a client.
TEST(X11ServerReset, TheWindowOpensOnAServerThatResetsWhenItsLastClientLeaves) {
  XvfbServer server{"800x600x24", true};
  ASSERT_FALSE(server.display().empty()) << "Xvfb (Debian's xvfb) must be installed";
  std::optional<std::string> saved;
  if (const char* old = std::getenv("DISPLAY")) saved = old;
  setenv("DISPLAY", server.display().c_str(), 1);
  platform::WindowSpec spec;
  spec.width = 64;
  spec.height = 48;
  spec.title = "reset";
  const platform::ScreenSize size = platform::GetScreenSize();
  EXPECT_EQ(size.width, 800);
  EXPECT_EQ(size.height, 600);
  SetResetMark(server.display());  // another client comes and goes meanwhile
  auto window = platform::DisplayWindow::Create(spec, nullptr);
  EXPECT_TRUE(window->IsX11());
  EXPECT_TRUE(HasResetMark(server.display())) << "the server reset between size and window";
  // A window that opens just as the last one closed (the server resets then) still shows.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    window.reset();
    window = platform::DisplayWindow::Create(spec, nullptr);
    EXPECT_TRUE(window->IsX11());
  }
  window.reset();
  if (saved)
    setenv("DISPLAY", saved->c_str(), 1);
  else
    unsetenv("DISPLAY");
}

}  // namespace
