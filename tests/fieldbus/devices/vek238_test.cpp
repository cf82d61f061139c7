/*
 * Checks how a VEK238 keypad turns contact changes into commands posted to the main window queue.
 * Most tests use a keypad without a bus: they change variables registered through AddInput, let
 * Cycles run the keypad and compare the commands it collects. The last two use a simulated node,
 * for contacts held at startup and for the identity check. Leftovers in the queue are drained
 * before commands are counted.
 */
#include "fieldbus/devices/vek238.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "frameworklib/errors.h"
#include "io_fixture.h"
#include "platform/window_messages.h"

namespace io_test {
namespace {

using Command = std::pair<int, int>;

// Empties the whole queue and drops messages of other kinds. A pair is the command number and its
// value, 1 for closing and 0 for opening in the tests below.
std::vector<Command> TakeCommands() {
  std::vector<Command> out;
  while (auto m = platform::MainWindowQueue().Get(0))
    if (m->message == kWmPanelCommand)
      out.emplace_back(static_cast<int>(m->wparam), static_cast<int>(m->lparam));
  return out;
}

// The contact's address travels to SetConfig as an integer. The keypad reads through it in later
// cycles, so the variable must outlive them.
std::int64_t AsArg(const std::uint8_t* variable) {
  return reinterpret_cast<std::intptr_t>(variable);
}

class Vek238Test : public IoFixture {
 protected:
  // A keypad without a bus: its contacts are the extra inputs.
  VEK238& Keypad() {
    VEK238& k = Own(VEK238::Create("Keys", 3, nullptr, manager_));
    TakeCommands();
    return k;
  }
  std::vector<Command> Cycles(VEK238& k, int n, int step_ms = 1) {
    // The clock moves after Execute, so n cycles cover n * step_ms: 160 cycles of 10 ms make the
    // 1.6 s hold.
    for (int i = 0; i < n; ++i) {
      k.CopyCommands();
      k.Execute();
      Clock().AdvanceMs(step_ms);
    }
    return TakeCommands();
  }
};

TEST_F(Vek238Test, PressReleaseAndChangeCommands) {
  VEK238& k = Keypad();
  std::uint8_t c91 = 0, c92 = 0, c11 = 0, state91 = 0;
  // Without a contact number the command covers both contacts of button 9, and the name is matched
  // without regard to case.
  k.SetConfig("onchange:9", 16, {}, {});
  k.SetConfig("OnPress:1.1", 20, {}, {});
  k.SetConfig("AddInput:9.1", AsArg(&c91), {}, {});
  k.SetConfig("AddInput:9.2", AsArg(&c92), {}, {});
  k.SetConfig("AddInput:1.1", AsArg(&c11), {}, {});
  k.SetConfig("OnPress:13.1", 99, {}, {});  // outside the tables: ignored
  k.BindInput(0, "Button:9.1", &state91);
  const struct {
    std::uint8_t* contact;
    std::uint8_t value;
    std::vector<Command> posted;
  } steps[] = {
      {&c91, 1, {{16, 1}}}, {&c91, 0, {{16, 0}}}, {&c92, 1, {{16, 1}}},
      {&c92, 0, {{16, 0}}}, {&c11, 1, {{20, 1}}}, {&c11, 0, {}},
  };
  for (const auto& s : steps) {
    *s.contact = s.value;
    EXPECT_EQ(Cycles(k, 3), s.posted);
  }
  c91 = 1;
  Cycles(k, 1);
  k.CopyInputs();
  EXPECT_EQ(state91, 1);
}

TEST_F(Vek238Test, LongPressHeldOrShort) {
  const struct {
    const char* what;
    int held_ms;
    std::vector<Command> while_held, on_release;
  } cases[] = {
      {"held 1.6 s", 1600, {{30, 1}}, {{31, 0}}},
      {"held 1.0 s", 1000, {}, {{32, 1}, {31, 0}}},
  };
  // With a long press configured, the short-press command has to wait for the release: after 1.0 s
  // it posts 32 and then 31. After 1.6 s command 30 has already gone out, and the release posts 31
  // alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VEK238& k = Keypad();
    std::uint8_t contact = 0;
    k.SetConfig("OnLongPress:2.1", 30, {}, {});
    k.SetConfig("OnRelease:2.1", 31, {}, {});
    k.SetConfig("OnPress:2.1", 32, {}, {});
    k.SetConfig("AddInput:2.1", AsArg(&contact), {}, {});
    contact = 1;
    EXPECT_EQ(Cycles(k, c.held_ms / 10, 10), c.while_held);
    contact = 0;
    EXPECT_EQ(Cycles(k, 2), c.on_release);
  }
}

TEST_F(Vek238Test, ExtraInputAndBoardContactCloseOnce) {
  VEK238& k = Keypad();
  std::uint8_t a = 0, b = 0;
  k.SetConfig("OnChange:4.2", 7, {}, {});
  k.SetConfig("AddInput:4.2", AsArg(&a), {}, {});
  k.SetConfig("AddInput:4.2", AsArg(&b), {}, {});
  // Inputs on one contact are combined by or: the first to close posts 1, the last to open posts
  // 0, and changes in between are silent.
  a = 1;
  EXPECT_EQ(Cycles(k, 2), (std::vector<Command>{{7, 1}}));
  b = 1;
  EXPECT_EQ(Cycles(k, 2), std::vector<Command>{});
  a = 0;
  EXPECT_EQ(Cycles(k, 2), std::vector<Command>{});
  b = 0;
  EXPECT_EQ(Cycles(k, 2), (std::vector<Command>{{7, 0}}));
}

TEST_F(Vek238Test, LedWordTakesTwoBitsPerLed) {
  VEK238& k = Keypad();
  std::uint8_t led3 = 5, led12 = 2, led13 = 3;
  k.BindOutput(0, "Led:3", &led3);
  k.BindOutput(0, "led:12", &led12);
  k.BindOutput(0, "Led:13", &led13);  // no such LED
  k.BindOutput(0, "Lamp:1", &led13);
  EXPECT_EQ(k.Bindings().Count().commands, 2);
  Cycles(k, 1);
  // LED n sits at bit 2 * (n - 1): LED 3 at bit 4, LED 12 at bit 22. The value 5 comes out as its
  // low two bits, 1.
  EXPECT_EQ(k.LedWord(), (1u << 4) | (2u << 22));
}

TEST_F(Vek238Test, ContactClosedAtStartupPostsOnlyAfterReopening) {
  auto& node =
      Net().AddNode(50, {Text(0x1008, "VK238 keypad"), Text(0x100A, "0102"), Number(0x2011, 1, 4),
                         Number(0x2011, 40, 1), Number(0x2011, 41, 1)});
  node.WriteValue(0x2011, 1, 1u << 4);  // contact 3.1 held
  VEK238& k = Own(VEK238::Create("Keys", 3, Address(50).c_str(), manager_));
  EXPECT_EQ(k.accessor()->node_config[0], 11);
  EXPECT_STREQ(k.accessor()->FirmwareName(), "VEK243");
  k.SetConfig("OnChange:3.1", 40, {}, {});
  ASSERT_TRUE(Start()) << First().code;
  EXPECT_EQ(k.VersionText(), "VEK238 V0102");
  EXPECT_EQ(node.ReadValue(0x2011, 40), 5u);
  EXPECT_EQ(node.ReadValue(0x2011, 41), 2u);
  TakeCommands();
  const auto cycle_until = [&](auto pred) {
    return testing_support::WaitUntil(
        [&] {
          LatchRxPDOs(&manager_);
          k.Execute();
          return pred();
        },
        5000);
  };
  // The board reports its contacts: the gate opens on agreement, nothing is posted.
  node.WriteValue(0x2000, 0, 1u << 4);
  ASSERT_TRUE(cycle_until([&] { return k.GateOpen(); }));
  EXPECT_TRUE(TakeCommands().empty());
  node.WriteValue(0x2000, 0, 0);
  // The predicate drains the queue itself, so the command for the opening is consumed here and
  // does not turn up in posted.
  ASSERT_TRUE(cycle_until([&] { return !TakeCommands().empty(); }));
  node.WriteValue(0x2000, 0, 1u << 4);
  std::vector<Command> posted;
  ASSERT_TRUE(cycle_until([&] {
    for (const auto& c : TakeCommands()) posted.push_back(c);
    return !posted.empty();
  }));
  EXPECT_EQ(posted, (std::vector<Command>{{40, 1}}));
}

TEST_F(Vek238Test, IdentityChoosesTheModel) {
  const struct {
    const char* identity;
    const char* version;
    bool started;
  } cases[] = {{"VK243", "VEK243 V0999", true}, {"VK239", "", false}};
  int node_id = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity);
    auto& node = Net().AddNode(
        node_id, {Text(0x1008, c.identity), Text(0x100A, "0999"), Number(0x2011, 1, 4)});
    VEK238& k = Own(VEK238::Create("Keys", 3, Address(node_id).c_str(), manager_));
    EXPECT_EQ(Start(), c.started);
    EXPECT_EQ(k.VersionText(), c.version);
    // Both cases share one manager, so the bus is stopped, the error cleared and the old node and
    // device switched off before the next start.
    StopFieldBus(&manager_);
    manager_.ClearFirstError();
    node.SetSilent(true);
    k.accessor()->SetEnabled(false);
    ++node_id;
  }
}

}  // namespace
}  // namespace io_test
