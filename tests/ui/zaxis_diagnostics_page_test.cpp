// The dual Z axis's service page: its rows and buttons by status, the action keys reaching the Z
// device on the worker, the jogs under the service key, and the page without a Z device.

#include "ui/zaxis_diagnostics_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fieldbus/devices/dual_zaxis.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/automation/test_support.h"
#include "machine/ctrl_control.h"
#include "machine/model12_record.h"
#include "machine/plotter.h"
#include "support/dual_z_wiring.h"
#include "support/panel_driver.h"

namespace {

using testing_support::DualZNodes;
using testing_support::DualZWiring;
using testing_support::PanelDriver;
using testing_support::PanelDriverOptions;

// Returns a pointer into the given list, or null when the id is absent. It is valid only while
// that list lives unchanged, so callers keep the layout in a named variable.
const StatusControl* Find(const std::vector<StatusControl>& l, int id) {
  const auto it =
      std::find_if(l.begin(), l.end(), [&](const StatusControl& c) { return c.id == id; });
  return it == l.end() ? nullptr : &*it;
}

TEST(ZDiagLayoutTest, RowsAndButtonsByStatus) {
  // Left at their defaults, the rows count as offline; the second argument of ZDiagLayout is the
  // simulation switch.
  ZDiagRowState offline[kZDiagRows];
  const auto none = ZDiagLayout(offline, false);
  std::vector<double> frame_y;
  for (const auto& c : none)
    if (c.style >= 0x10001400) frame_y.push_back(c.y);
  // Frames sit at 1 + 1.2 * n for n = 0, 2, 3, 5 and 6, so a blank line follows the Z axis and
  // another separates the two motor and encoder pairs. The vectors compare doubles exactly, hence
  // the written-out sums instead of rounded literals such as 3.4.
  EXPECT_EQ(frame_y, (std::vector<double>{1.0, 1 + 1.2 * 2, 1 + 1.2 * 3, 1 + 1.2 * 5, 1 + 1.2 * 6}));
  // The position fields and the encoder rows' copy keys stay even when a row is offline; the keys
  // in the next loop appear only for a ready axis.
  for (int id : {1713, 1723, 1733, 1743, 1753, 1734, 1735, 1754, 1755, 1470})
    EXPECT_NE(Find(none, id), nullptr) << id;
  for (int id : {1714, 1715, 1724, 1727, 1744, 1748}) EXPECT_EQ(Find(none, id), nullptr) << id;
  EXPECT_EQ(none.front().caption, "Linked motor control");

  ZDiagRowState rows[kZDiagRows];
  // Rows 2 and 4 are left untouched on purpose, so both encoders must read Offline among rows that
  // have a status.
  rows[0] = {-3, false, "Error: E1"};
  rows[1] = {1, true, "Ready"};
  rows[3] = {-2, true, "Warning: lag"};
  const auto l = ZDiagLayout(rows, false);
  EXPECT_EQ(Find(l, 1714), nullptr) << "Z axis not ready";
  std::vector<std::string> captions;
  for (const auto& c : l)
    if (c.style >= 0x10001400) captions.push_back(c.caption + "/" + std::to_string(c.style & 7));
  // The number after the slash is the low three bits of the frame style, which follow the status:
  // -3 gives 2, 1 gives 1, -2 gives 3 and an offline row gives 0.
  EXPECT_EQ(captions, (std::vector<std::string>{"Z axis - Error: E1/2", "Motor 1 - Ready/1",
                                                "Encoder 1 - Offline/0",
                                                "Motor 2 - Warning: lag/3",
                                                "Encoder 2 - Offline/0"}));
  // Keys stand edge to edge: 2.25 + 1.3125 = 3.5625 for the second, and two more widths lead to
  // 6.1875, where the narrower jog keys begin. Key 1734 belongs to an encoder row that is offline
  // here and still has its place.
  const struct {
    int id;
    double x, w;
    int style;
    const char* image;
  } buttons[] = {{1724, 2.25, 1.3125, 0x800404, ""},
                 {1725, 3.5625, 1.3125, 0x800400, ""},
                 {1727, 6.1875, 0.7, 0x900400, "Icon_Heads_up"},
                 {1728, 6.8875, 0.7, 0x900400, "Icon_Heads_down"},
                 {1734, 2.25, 1.3125, 0xC800400, ""}};
  for (const auto& b : buttons) {
    SCOPED_TRACE(b.id);
    const StatusControl* c = Find(l, b.id);
    ASSERT_NE(c, nullptr);
    EXPECT_DOUBLE_EQ(c->x, b.x);
    EXPECT_DOUBLE_EQ(c->w, b.w);
    EXPECT_EQ(c->style, b.style);
    EXPECT_EQ(c->image, b.image);
  }
  // Simulated: every row ready and green.
  const auto sim = ZDiagLayout(offline, true);
  // The same offline rows as in the first layout, which had no 1748: the simulation switch alone
  // brings the keys back.
  EXPECT_NE(Find(sim, 1717), nullptr);
  EXPECT_NE(Find(sim, 1748), nullptr);
}

TEST(ZDiagLayoutTest, ActionKeysByIdAndNothingOutsideTheRows) {
  // The tens of an id select the row and the last digit the action within it. Null is expected for
  // a position field (1713), a jog key (1727), an action the row lacks (1736), a row past the
  // fifth (1762), and ids below the first row, zero and negative ones included.
  const struct {
    int id;
    const char* key;
  } cases[] = {{1714, "HomePosition"}, {1715, "Initialize"},   {1717, "HomeFromE2"},
               {1726, "M1_MoveToM2"},  {1735, "E1_CopyFromE2"}, {1746, "M2_MoveToM1"},
               {1755, "E2_CopyFromE1"}, {1713, nullptr},        {1727, nullptr},
               {1718, nullptr},        {1736, nullptr},         {1762, nullptr},
               {1711, nullptr},        {0, nullptr},            {-40, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const char* key = ZDiagActionKey(c.id);
    if (c.key == nullptr) {
      EXPECT_EQ(key, nullptr);
    } else {
      ASSERT_NE(key, nullptr);
      EXPECT_STREQ(key, c.key);
    }
  }
}

// The dual Z axis as the page sees it: five axes, the action keys and jogs recorded with the
// thread that sent them.
class StandInZ final : public QELdrv {
 public:
  StandInZ() : QELdrv("DualZ", 130) {}
  // Called on the worker while the test reads from its own thread, so the lock is needed. The key
  // is copied into a string, which makes the record independent of the caller's buffer.
  int SetConfig(const char* key, ConfigArg, ConfigArg, ConfigArg) override {
    std::lock_guard lock(mu);
    keys.emplace_back(key);
    threads.push_back(std::this_thread::get_id());
    return 0;
  }
  // Keeps only axis, on and direction; the remaining arguments are not part of what these tests
  // check.
  void Jog(int axis, int on, int direction, int, int, int) override {
    std::lock_guard lock(mu);
    jogs.push_back({axis, on, direction});
  }
  // Guards the three vectors below; tests take it too before they read them.
  std::mutex mu;
  std::vector<std::string> keys;
  std::vector<std::thread::id> threads;
  std::vector<std::vector<int>> jogs;
};

class ZDiagPageTest : public ::testing::Test {
 protected:
  ZDiagPageTest() : d(Options()) {}
  // The device pointer refers to an object local to the test body, which is gone by now. It is
  // cleared here, before the member d is destroyed, so the panel does not outlive a valid pointer.
  ~ZDiagPageTest() override {
    Plotter().ZAxisDevice = nullptr;
    Model12().ServiceButton = 0;
  }
  static PanelDriverOptions Options() {
    PanelDriverOptions o;
    o.model = 12;
    return o;
  }
  // A test that wants a Z device installs it before calling this, so that the first layout is
  // already built from its status.
  void Show() {
    ASSERT_TRUE(d.panel().ShowPage("AdvancedZdiag"));
    d.Pump();
  }
  PanelDriver d;
};

TEST_F(ZDiagPageTest, ActionsReachTheDeviceOnTheWorkerAndJogsNeedTheServiceKey) {
  StandInZ z;
  // Device axes and page rows are numbered differently: axes 0, 1 and 2 are Z, motor 1 and motor
  // 2, and axis 3 is encoder 1, while the page lists each encoder right after its motor. Row 3
  // with its keys 174x therefore belongs to axis 2.
  for (int axis : {0, 1, 2}) z.Axis(axis)->ready = 1;
  Plotter().ZAxisDevice = &z;
  Show();
  ASSERT_TRUE(d.Tap(1716));
  ASSERT_TRUE(d.Tap(1715)) << "held keys do nothing on a tap";
  // Key 1715 acts only when held, so of the two attempts just this one, 3200 ms long, may add
  // Initialize to the record.
  ASSERT_TRUE(d.Hold(1715, 3200));
  ASSERT_TRUE(d.Tap(1733)) << "a position field reaches the worker and does nothing";
  {
    std::lock_guard lock(z.mu);
    EXPECT_EQ(z.keys, (std::vector<std::string>{"HomeFromE1", "Initialize"}));
    // No action may run on the thread that drives the panel.
    for (const auto& t : z.threads) EXPECT_NE(t, std::this_thread::get_id());
  }
  // Outside the five rows: taken, logged and ignored.
  automation_test::LogCapture log;
  EXPECT_TRUE(QELpage::Find("AdvancedZdiag")->OnControl(1790, true));
  // The log names row 7, while the page has rows 0 to 4 only.
  EXPECT_EQ(log.Count("l=7, b=8"), 1);
  {
    std::lock_guard lock(z.mu);
    EXPECT_EQ(z.keys.size(), 2u);
  }

  d.Tick();
  EXPECT_FALSE(d.Widget(1727)->enabled) << "the service key is off";
  // The page picks up the service key on its next tick, so a tick has to come between this change
  // and the check.
  Model12().ServiceButton = 1;
  d.Tick();
  for (int id : {1727, 1728, 1747, 1748}) EXPECT_TRUE(d.Widget(id)->enabled) << id;
  ASSERT_TRUE(d.Press(1747));
  ASSERT_TRUE(d.Release(1747));
  {
    std::lock_guard lock(z.mu);
    // Motor 2 is axis 2: the press starts the jog with on = 1, and the release stops it with on =
    // 0 in the same direction.
    EXPECT_EQ(z.jogs, (std::vector<std::vector<int>>{{2, 1, 1}, {2, 0, 1}}));
  }
  EXPECT_EQ(log.Count("ID_M2_UP=1"), 1);

  // Readouts and RefDone lamps; a status change rebuilds the page.
  z.Axis(3)->actual_value = 1234;
  // Only the Z axis is marked as referenced, so its key 1714 lights while motor 1's key 1724 stays
  // at 0.
  z.Axis(0)->ref_done = 1;
  d.Tick();
  EXPECT_EQ(d.Widget(1733)->value_text, "1234") << d.Widget(1733)->text;
  EXPECT_EQ(d.Widget(1714)->value, 1);
  EXPECT_EQ(d.Widget(1724)->value, 0);
  // Motor 1 loses its keys, and motor 2, still ready, keeps its own through the rebuild.
  z.Axis(1)->ready = 0;
  d.Tick();
  EXPECT_FALSE(d.Widget(1724));
  EXPECT_TRUE(d.Widget(1744));
  ASSERT_TRUE(d.Tap(UI_PAGE_AdvancedZdiag::ID_BACK));
  EXPECT_EQ(d.Page(), "Diagnostics");
}

// The real dual Z axis, its drives and sensors on accessors without a bus (not cycled): a key
// is seen as the home requests it leaves on each motor, a jog as the motor jogging.
TEST_F(ZDiagPageTest, ActionKeysReachTheDualZAxisOnTheWorker) {
  // Declared in order of dependence: the automation holds the manager and the Z axis is wired to
  // both, so destruction in reverse order takes the Z axis down first.
  FieldBusManager manager;
  QELauto automation(&manager);
  auto z = std::make_unique<DualZaxis>("Z Axis", 13,
                                       DualZWiring(automation, manager, DualZNodes::kNoBus));
  for (int i = 0; i < 2; ++i) {
    z->Motor(i)->Axis(0)->ready = 1;
    z->Encoder(i)->Axis(0)->ready = 1;
  }
  // With no bus cycle running, this one call carries the readiness set by hand on motors and
  // encoders into the combined axis; the page needs it to lay out the action keys.
  z->Execute();
  Plotter().ZAxisDevice = z.get();
  Show();
  // Keys of the Z row must reach both motors, keys of a motor row only that motor. The held keys
  // 1715 and 1734 must leave no home request at all.
  const struct {
    int id;
    bool hold;
    bool m1, m2;  // a home request left on the motor
  } cases[] = {{1714, false, true, true},  {1716, false, true, true}, {1717, false, true, true},
               {1724, false, true, false}, {1725, false, true, false},
               {1744, false, false, true}, {1745, false, false, true},
               {1715, true, false, false}, {1734, true, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Nothing cycles the motors, so a request would stay pending. Without this, the one left on
    // motor 2 by 1714 would still be there when 1724 is checked.
    for (int i = 0; i < 2; ++i) z->Motor(i)->ClearRequest(0, QELdrv::kHomeRequest);
    ASSERT_TRUE(c.hold ? d.Hold(c.id, 3200) : d.Tap(c.id));
    EXPECT_EQ(z->Motor(0)->RequestPending(0, QELdrv::kHomeRequest), c.m1);
    EXPECT_EQ(z->Motor(1)->RequestPending(0, QELdrv::kHomeRequest), c.m2);
  }
  Model12().ServiceButton = 1;
  d.Tick();
  ASSERT_TRUE(d.Press(1747));
  EXPECT_TRUE(z->Motor(1)->IsJogging(0));
  EXPECT_FALSE(z->Motor(0)->IsJogging(0));
  ASSERT_TRUE(d.Release(1747));
  EXPECT_FALSE(z->Motor(1)->IsJogging(0));
  // The plotter and the automation let go of the devices while these are still alive.
  Plotter().ZAxisDevice = nullptr;
  automation.ClearDevices();
}

TEST_F(ZDiagPageTest, WithoutAZDeviceTheLayoutStandsAndUpdateChangesNothing) {
  Show();
  for (int id : {1713, 1723, 1734, 1754, 1470}) EXPECT_TRUE(d.Widget(id)) << id;
  for (int id : {1714, 1724, 1744}) EXPECT_FALSE(d.Widget(id)) << id;
  const auto before = d.Widgets();
  // Ticks run the page's update with no device to read; texts and values must come out as they
  // were.
  d.Tick(2);
  const auto after = d.Widgets();
  // The loop indexes both lists with one counter, so differing sizes have to end the test first.
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(before[i].text, after[i].text) << before[i].id;
    EXPECT_EQ(before[i].value, after[i].value) << before[i].id;
  }
}

}  // namespace
