/*
 * Puts key, close and pointer messages into the main window's queue and checks what a panel's
 * modal loop makes of them: the code it returns, whether the cursor is shown and which hooks ran.
 * The tests post all input first and call the loop afterwards, so the last message must be one
 * that ends it. KeyPanel turns its hook calls into text in one list, which lets a single
 * comparison cover both their order and their arguments.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frameworklib/ui/panel.h"
#include "platform/clock.h"
#include "platform/display_window.h"
#include "support/temp_dir.h"

namespace {

platform::FakeClock& TestClock() {
  static platform::FakeClock& clock = *new platform::FakeClock;
  return clock;
}

class KeyPanel : public QELpanel {
 public:
  using QELpanel::RunModalLoop;
  std::vector<std::string> events;

 protected:
  // The character is recorded before the answer is given, so a consumed 'x' still shows up as
  // "char 120". True tells the panel that the key is used up.
  bool OnChar(int key, int, int) override {
    events.push_back("char " + std::to_string(key));
    return key == 'x';
  }
  void ToggleMonitor(int vk) override { events.push_back("monitor " + std::to_string(vk)); }
  void OnPress(bool free, int x, int y) override {
    events.push_back(std::string("press ") + (free ? "free " : "") + std::to_string(x) + "," +
                     std::to_string(y));
  }
};

void Post(platform::WindowMessage m) {
  // A failing ASSERT leaves only this helper: the calling test runs on without the message, though
  // marked as failed.
  ASSERT_FALSE(platform::MainWindowQueue().Post(std::move(m)));
}

TEST(PanelKeys, KeysCursorAndLoopCodes) {
  platform::ScopedClock scoped(TestClock());
  testing_support::TempWorkDir dir;
  const struct {
    const char* what;
    std::vector<std::pair<std::uint32_t, int>> keys;  // message, key; the last one ends the loop
    int want_code;
    bool cursor_shown;
    std::vector<std::string> want_events;
  } cases[] = {
      {"Esc ends with 4", {{platform::kWmChar, 27}}, 4, true, {"char 27"}},
      {"h hides, s shows, H hides once more",
       {{platform::kWmChar, 'h'},
        {platform::kWmChar, 's'},
        {platform::kWmChar, 'H'},
        {platform::kWmChar, 27}},
       4,
       false,
       {"char 104", "char 115", "char 72", "char 27"}},
      {"a consumed character does nothing else",
       {{platform::kWmChar, 'x'}, {platform::kWmClose, 0}},
       4,
       true,
       {"char 120"}},
      {"F1 to F4 go to the monitors and the editor",
       {{platform::kWmKeyDown, platform::kVkF1},
        {platform::kWmKeyDown, platform::kVkF1 + 3},
        {platform::kWmKeyDown, platform::kVkF1 + 4},
        {platform::kWmChar, 27}},
       4,
       true,
       {"monitor 112", "monitor 115", "char 27"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KeyPanel panel;
    panel.SetLayout(200, 100, 8, 10);
    platform::WindowSpec spec;
    spec.width = 200;
    spec.height = 100;
    panel.CreateMainWindow(spec);
    for (const auto& [message, key] : c.keys) {
      // A close message carries no key, so it is built by hand with only its number set.
      if (message == platform::kWmClose) {
        platform::WindowMessage m;
        m.message = message;
        Post(std::move(m));
      } else {
        Post(platform::KeyMessage(message, key));
      }
    }
    EXPECT_EQ(panel.RunModalLoop(), c.want_code);
    EXPECT_EQ(panel.display()->CursorShown(), c.cursor_shown);
    // In the function key case kVkF1 is 112: F1 and F4 give "monitor 112" and "monitor 115", while
    // the next key, 116, must leave no event.
    EXPECT_EQ(panel.events, c.want_events);
  }
}

TEST(PanelKeys, PostedPointerMessagesReachTheFrontWindow) {
  platform::ScopedClock scoped(TestClock());
  testing_support::TempWorkDir dir;
  KeyPanel panel;
  panel.SetLayout(200, 100, 8, 10);
  platform::WindowSpec spec;
  spec.width = 200;
  spec.height = 100;
  panel.CreateMainWindow(spec);
  // The web's remote display posts presses and releases with key state 4.
  panel.PostMouseMessage(platform::kWmLButtonDown, 12, 34);
  // The release adds no event of its own; the expected list holds one press and then the Esc that
  // ends the loop.
  panel.PostMouseMessage(platform::kWmLButtonUp, 12, 34);
  Post(platform::KeyMessage(platform::kWmChar, 27));
  EXPECT_EQ(panel.RunModalLoop(), 4);
  EXPECT_EQ(panel.events, (std::vector<std::string>{"press free 12,34", "char 27"}));
}

}  // namespace
