/*
 * Checks the remote panel from its byte format up to live connections over a local socket. The
 * wire tests call the static helpers directly; the fixture starts a panel that listens on a free
 * port, and a real client connects, receives pictures and sends input. Pictures flow from the
 * panel's presents to the client, while input ends up in the process-wide main window queue, where
 * a test must fetch it itself. Connections progress in the background, so results are awaited with
 * WaitUntil, and the published picture is shared state that needs clearing.
 */
#include "frameworklib/ui/rpanel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/published_picture.h"
#include "frameworklib/ui/page.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/widget.h"
#include "platform/display_window.h"
#include "rpanel_client/rpanel_client.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using testing_support::WaitUntil;

// Clipping moves the origin and shrinks the size together: x -10 with width 50 becomes x 0 with
// width 40. A rectangle that ends left of the screen, starts at column 800 or has no width is
// refused, and its values are then not looked at.
TEST(RemotePanelWire, ClipsHeadersAndInput) {
  const struct {
    int x, y, w, h;
    bool kept;
    int cx, cy, cw, ch;
  } clips[] = {
      {-10, 0, 50, 20, true, 0, 0, 40, 20},       {0, -10, 20, 50, true, 0, 0, 20, 40},
      {790, 590, 50, 50, true, 790, 590, 10, 10}, {-60, 0, 50, 10, false, 0, 0, 0, 0},
      {800, 0, 10, 10, false, 0, 0, 0, 0},        {0, 0, 0, 10, false, 0, 0, 0, 0},
  };
  for (const auto& c : clips) {
    int x = c.x, y = c.y, w = c.w, h = c.h;
    EXPECT_EQ(QELrpanel::ClipRect(800, 600, &x, &y, &w, &h), c.kept) << c.x << "," << c.y;
    if (c.kept) {
      EXPECT_EQ((std::vector<int>{x, y, w, h}), (std::vector<int>{c.cx, c.cy, c.cw, c.ch}));
    }
  }
  // A header is the kind in one byte, a 24-bit number and four 16-bit numbers, all low byte first:
  // 0x012345 becomes 45 23 01, and 800, which is 0x0320, becomes 20 03.
  std::uint8_t h[12];
  QELrpanel::EncodeHeader(h, QELrpanel::kKindPicture, 0x012345, 3, 4, 5, 6);
  EXPECT_EQ((std::vector<int>(h, h + 12)),
            (std::vector<int>{0x32, 0x45, 0x23, 0x01, 3, 0, 4, 0, 5, 0, 6, 0}));
  QELrpanel::EncodeHeader(h, QELrpanel::kKindScreenSize, 0, 0, 0, 800, 600);
  EXPECT_EQ((std::vector<int>(h, h + 12)),
            (std::vector<int>{0x01, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x03, 0x58, 0x02}));
  // Input is 8 bytes, low byte first. 01 02 is 0x0201 = 513, the second pair does not show in the
  // result, and the coordinates are signed, so FF FF is -1.
  const std::uint8_t in[8] = {0x01, 0x02, 0xAA, 0xBB, 0xFF, 0xFF, 200, 0};
  const QELrpanel::Input input = QELrpanel::DecodeInput(in);
  EXPECT_EQ(input.message, 513);
  EXPECT_EQ(input.x, -1);
  EXPECT_EQ(input.y, 200);
}

// Commas, blanks and semicolons all separate entries. A word that is no address and a prefix
// length over 32 are left out of the list and collected in bad, separated by a blank. An entry
// without a prefix matches that one address only.
TEST(RemotePanelWire, AllowListTakesAddressesAndPrefixes) {
  std::string bad;
  const auto list = ParsePeerAllowList("127.0.0.0/8, 10.1.2.3 bogus 1.2.3.4/40;;", &bad);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(bad, "bogus 1.2.3.4/40");
  const struct {
    const char* ip;
    bool allowed;
  } cases[] = {{"127.0.0.1", true},
               {"127.200.1.1", true},
               {"10.1.2.3", true},
               {"10.1.2.4", false},
               {"192.168.1.1", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(PeerAllowed(list, *platform::ParseIpv4(c.ip)), c.allowed) << c.ip;
  }
  // An empty list admits nobody, not even the local machine.
  EXPECT_FALSE(PeerAllowed(ParsePeerAllowList("", nullptr), 0x7F000001));
}

class ButtonPage : public QELpage {
 public:
  using QELpage::QELpage;
  std::atomic<int> commands{0};
  void Build(QELpage*) override {
    ClearControls();
    // The button's centre is 100 + 120 / 2 = 160 and 180 + 50 / 2 = 205, the point the client
    // presses below.
    AddControls(1, 0, 0, 4096 + 100, 4096 + 180, 4096 + 120, 4096 + 50, nullptr, UI_BUTTON, 7,
                "ID_GO", "Go", nullptr);
  }
  bool OnControl(int id, bool) override {
    if (id == 7) ++commands;
    return true;
  }
};

class TestPanel : public QELpanel {
 public:
  using QELpanel::Dispatch;
};

// The page is registered and shown before the remote panel starts, so there is a picture for the
// first client.
class RemotePanelTest : public ::testing::Test {
 protected:
  RemotePanelTest() {
    QELpage::ClearRegistry();
    PublishedPicture::Front().Clear();
    panel_.SetLayout(800, 600, 8, 10);
    screen_ = platform::DisplayWindow::CreateHeadless(platform::WindowSpec{}, nullptr);
    EXPECT_TRUE(panel_.CreateSystemWindow(screen_.get()));
    panel_.SetPresenting(true);
    QELpage::Register(&page_, "Remote");
    EXPECT_TRUE(panel_.ShowPage("Remote"));
    // Port 9200 + n with n = -9200 binds a free port.
    EXPECT_TRUE(panel_.StartRemotePanel(-QELrpanel::kBasePort));
    port_ = panel_.remote_panel()->LocalPort();
    while (platform::MainWindowQueue().Get(0)) {
    }
  }
  // Runs before the members are destroyed, so the registry never holds a pointer to a page_ that
  // is gone.
  ~RemotePanelTest() override { QELpage::ClearRegistry(); }

  // The user-interface thread's part: hands queued input to the front window until pred holds.
  template <class Pred>
  bool PumpUntil(Pred pred) {
    // No message loop runs in these tests, so remote input would stay in the queue. Each round
    // empties the queue before it asks pred, which therefore sees the effect of all input received
    // so far.
    return WaitUntil([&] {
      while (auto msg = platform::MainWindowQueue().Get(0)) panel_.Dispatch(*msg);
      return pred();
    });
  }

  // Mean and largest channel difference between the client's picture and the panel's.
  void Compare(const std::vector<std::uint32_t>& got, double* mean, int* worst) {
    const ui::Bitmap& want = panel_.compose_bitmap();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(want.width()) * want.height());
    std::int64_t sum = 0;
    *worst = 0;
    for (int y = 0; y < want.height(); ++y) {
      for (int x = 0; x < want.width(); ++x) {
        const std::uint32_t a = got[static_cast<std::size_t>(y) * want.width() + x];
        const std::uint32_t b = want.Row(y)[x];
        // Shifts 0, 8 and 16 cover three colour channels; the top byte is not compared. The mean
        // is therefore taken over 3 values per pixel.
        for (int s = 0; s < 24; s += 8) {
          const int d =
              std::abs(static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF));
          sum += d;
          *worst = std::max(*worst, d);
        }
      }
    }
    *mean = static_cast<double>(sum) / (3.0 * want.width() * want.height());
  }

  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  TestPanel panel_;
  std::unique_ptr<platform::DisplayWindow> screen_;
  ButtonPage page_;
  std::uint16_t port_ = 0;
};

TEST_F(RemotePanelTest, ClientKeepsThePanelsPictureAndPressesItsButton) {
  rpanel::Client client;
  ASSERT_TRUE(client.Connect(port_, 5000));
  ASSERT_TRUE(WaitUntil([&] { return client.pictures() >= 1; }));
  EXPECT_EQ(client.width(), 800);
  EXPECT_EQ(client.height(), 600);
  double mean = 0;
  int worst = 0;
  Compare(client.Picture(), &mean, &worst);
  // The client's picture need not match exactly: small differences are accepted on average and
  // somewhat larger ones in a single channel.
  EXPECT_LT(mean, 2.0);
  EXPECT_LT(worst, 96);

  // A press and release on the button run its command as a touch would.
  ASSERT_TRUE(client.Press(160, 205));
  ASSERT_TRUE(client.Release(160, 205));
  EXPECT_TRUE(PumpUntil([&] { return page_.commands.load() == 1; }));
  // Presents reach the client as rectangles of their own.
  const int before = client.pictures();
  panel_.GetWidget(7)->Printf("Went");
  ASSERT_TRUE(WaitUntil([&] { return client.pictures() > before; }));
  const rpanel::Client::Rect r = client.last_rect();
  EXPECT_EQ(r.x, 100);
  EXPECT_EQ(r.y, 180);
  EXPECT_TRUE(QELrpanel::HasActive());
}

TEST_F(RemotePanelTest, BadInputIsIgnoredOrClampedAndClosingEndsTheConnection) {
  rpanel::Client client;
  ASSERT_TRUE(client.Connect(port_, 5000));
  ASSERT_TRUE(WaitUntil([&] { return client.pictures() >= 1; }));
  // Sent before the valid press on purpose of order: had it been let through, it would be the
  // first message taken from the queue, and the check for a button-down would fail.
  ASSERT_TRUE(client.SendInput(999, 160, 205));     // not a press: ignored
  ASSERT_TRUE(client.SendInput(513, 30000, -500));  // clamped into the screen
  std::optional<platform::WindowMessage> msg;
  ASSERT_TRUE(WaitUntil([&] { return (msg = platform::MainWindowQueue().Get(0)).has_value(); }));
  EXPECT_EQ(msg->message, platform::kWmLButtonDown);
  EXPECT_EQ(platform::PointerX(msg->lparam), 799);
  EXPECT_EQ(platform::PointerY(msg->lparam), 0);
  // A short message and then the end of the connection: the slot is free again.
  ASSERT_TRUE(client.SendRaw("\x01\x02\x03", 3));
  // Three bytes are less than one 8-byte input message, so the receiver is left in the middle of
  // one when the connection ends.
  client.Close();
  ASSERT_TRUE(WaitUntil([] { return !QELrpanel::HasActive(); }));
  rpanel::Client next;
  ASSERT_TRUE(next.Connect(port_, 5000));
  EXPECT_TRUE(WaitUntil([&] { return next.pictures() >= 1; }));
}

// The parameters are created and loaded after the panel starts its listener: the list they
// hold decides, and so does a later change of it.
TEST_F(RemotePanelTest, TheAllowListLoadedAfterTheStartHolds) {
  testing_support::TempWorkDir dir;
  dir.Write("QEL.par", "QEL.RemotePanelAllow=10.0.0.0/8\n");
  // The default would admit the local client, while the file's list does not, so a refusal proves
  // that the loaded value decides. The refused client connects at first, but is closed before it
  // gets the screen size.
  QELparm allow(QELrpanel::kAllowListParameter, "127.0.0.0/8", nullptr, 0, "%s", nullptr);
  ASSERT_TRUE(QELparm::Load());
  rpanel::Client refused;
  ASSERT_TRUE(refused.Connect(port_, 5000));
  EXPECT_TRUE(WaitUntil([&] { return refused.closed(); }));
  EXPECT_FALSE(refused.size_received());
  // Adds the local address while the listener keeps running; the next connection must already be
  // judged by the new list.
  allow.SetText("10.0.0.0/8, 127.0.0.1", false);
  rpanel::Client served;
  ASSERT_TRUE(served.Connect(port_, 5000));
  EXPECT_TRUE(WaitUntil([&] { return served.pictures() >= 1; }));
}

TEST_F(RemotePanelTest, AClientThatStopsReadingIsDroppedAndThePanelGoesOn) {
  rpanel::Client client;
  ASSERT_TRUE(client.Connect(port_, 5000));
  ASSERT_TRUE(WaitUntil([&] { return client.pictures() >= 1; }));
  client.PauseReading(true);
  // Presents keep coming; none of them waits for the client.
  ASSERT_TRUE(WaitUntil([&] {
    // Repeated until the client is dropped. The colour changes with i, so consecutive presents
    // carry different pictures.
    for (int i = 0; i < 4; ++i) {
      panel_.compose().FillSolid(0, 0, 800, 600, 0x00102030u + static_cast<std::uint32_t>(i));
      panel_.Present(0, 0, 0, 0);
    }
    return !QELrpanel::HasActive();
  }));
  // The client has to read again before it can notice that its connection was ended.
  client.PauseReading(false);
  EXPECT_TRUE(WaitUntil([&] { return client.closed(); }));
  // The next remote panel is served.
  rpanel::Client next;
  ASSERT_TRUE(next.Connect(port_, 5000));
  EXPECT_TRUE(WaitUntil([&] { return next.pictures() >= 1; }));
}

TEST(RemotePanelListener, RefusesPeersOffTheAllowList) {
  QELrpanel listener(800, 600, "10.0.0.0/8");
  // Port 0 lets the system choose a free port, which LocalPort then reports.
  ASSERT_TRUE(listener.Listen("Rpanel", 0, false, true));
  rpanel::Client client;
  ASSERT_TRUE(client.Connect(listener.LocalPort(), 5000));
  EXPECT_TRUE(WaitUntil([&] { return client.closed(); }));
  EXPECT_FALSE(client.size_received());
}

TEST(RemotePanelListener, EndsWhileAClientIsConnected) {
  // 32 bytes are 4 by 2 pixels of 4 bytes each. Publishing first gives the listener a picture to
  // send without any panel.
  PublishedPicture::Front().Publish(4, 2, std::vector<std::uint8_t>(32, 0x80).data());
  auto listener = std::make_unique<QELrpanel>(4, 2, "127.0.0.1");
  ASSERT_TRUE(listener->Listen("Rpanel", 0, false, true));
  rpanel::Client client;
  ASSERT_TRUE(client.Connect(listener->LocalPort(), 5000));
  ASSERT_TRUE(WaitUntil([&] { return client.pictures() >= 1; }));
  listener.reset();  // wakes the blocked receive; must not hang
  EXPECT_TRUE(WaitUntil([&] { return client.closed(); }));
  EXPECT_FALSE(QELrpanel::HasActive());
  // The front picture belongs to the whole process and would otherwise still be there for the next
  // test.
  PublishedPicture::Front().Clear();
}

}  // namespace
