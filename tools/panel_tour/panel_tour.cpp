/*
 * Takes a printer program's panel through its pages and saves each page twice, as the X11 window
 * shows it and as a browser shows it remotely. Start attaches to a running program or sets up and
 * launches one, then waits for its web server, starts the browser script and connects the panel
 * client. Tap and Key send presses through that client and judge the effect by the pictures it
 * receives, so they need a successful Start. Capture writes the two images and notes them in the
 * index, which Stop saves after it has ended the processes.
 */
#include "panel_tour/panel_tour.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/address_map.h"
#include "platform/image_codec.h"
#include "platform/socket.h"
#include "support/panel_cells.h"
#include "support/port_shift.h"
#include "support/wait_until.h"

namespace panel_tour {

namespace fs = std::filesystem;

namespace {

// The panel's default layout: 800 x 600 in 8 x 10 cells.
using testing_support::kPanelCellH;
using testing_support::kPanelCellW;
using testing_support::kPanelMarginX;
using testing_support::kPanelMarginY;

// A picture counts as settled when none came for this long, or after the bound.
constexpr int kQuietMs = 700, kSettleBoundMs = 6000;
// The longest a tap may take to change the picture.
constexpr int kPageChangeMs = 30'000;

// Marks a working folder as the tour's own, so that a later tour may clear it.
constexpr char kMarker[] = ".panel_tour";

// Digits only, so that the tour can type it on the panel's keyboard.
std::string RandomPassword() {
  // The digits are joined as text, so leading zeros survive and the length is always ten.
  std::random_device random;
  std::string out;
  for (int i = 0; i < 10; ++i) out += static_cast<char>('0' + random() % 10);
  return out;
}

// The optional units' switches: off for "fewest", on for "most" (the widener with its grip).
constexpr const char* kUnitOptions[] = {
    "Options.EnableWidener",    "Options.EnableStaticBars", "Options.StaticDischargeBar",
    "Options.PressureRoll",     "Options.EnableMovingRoll", "Options.MovingRollHeater",
    "Options.EnableExtraction", "Options.EnableDryer",      "Options.EnableIRlamps",
    "Options.EnableBeltHeater", "Options.ExternalFeeder",   "Options.WasherMovingBlade",
    "Options.BeltAirBlade"};

// A preset file of 104 bytes and a CRC that does not match them.
std::string DamagedPreset() {
  // Bytes not set here stay zero. The explicit length 4 takes the last bytes as they are, giving
  // 108 bytes in all.
  std::string record(104, '\0');
  const float head_gap = 1.0f;
  std::memcpy(&record[4], &head_gap, sizeof head_gap);  // little-endian like the files
  record[40] = 50;                                      // tension
  return record + std::string("\x01\x02\x03\x04", 4);
}

// The first viewable window below w whose size is width x height (the program's window; without
// a window manager a child of the root, with one inside its frame).
Window FindWindow(Display* d, Window w, int width, int height) {
  // Tests w itself before its children, depth first. The root is excluded, so a screen of exactly
  // the panel's size is not taken for the window. Returns 0 when nothing matches.
  XWindowAttributes a;
  if (XGetWindowAttributes(d, w, &a) != 0 && a.map_state == IsViewable && a.width == width &&
      a.height == height && w != DefaultRootWindow(d))
    return w;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n) == 0) return 0;
  Window found = 0;
  // XQueryTree lists children from bottom to top, so walking backwards finds the topmost match
  // first.
  for (unsigned i = n; i-- > 0 && found == 0;) found = FindWindow(d, children[i], width, height);
  // Xlib allocates the list and the caller must free it; it is null for a window without children.
  if (children != nullptr) XFree(children);
  return found;
}

// Xlib's default handler ends the process, which would leave the program and Xvfb running: an
// error makes the capture fail instead.
std::atomic<bool> g_x_error{false};
// Xlib ignores the value returned. Returning at all is what lets the process go on, with the
// failed request reported to its caller.
int NoteXError(Display*, XErrorEvent*) {
  g_x_error = true;
  return 0;
}

}  // namespace

Point CellCentre(double x, double y, double w, double h) {
  const testing_support::PanelPoint p = testing_support::CellCentre(x, y, w, h);
  return {p.x, p.y};
}

// A coordinate of 4096 or more is a pixel position plus 4096 and gets no margin; a smaller one
// counts cells and gets the margin. With x = 4100 and w = 10, left is 4, width is 10 * 8 = 80 and
// the centre lies at 44. A fraction of a pixel is cut off.
Point ControlCentre(double x, double y, double w, double h, Point own) {
  const auto pixels = [](double v, int cell, int margin) {
    return v >= 4096 ? static_cast<int>(v) - 4096 : static_cast<int>(cell * v) + margin;
  };
  const int left = pixels(x, kPanelCellW, kPanelMarginX), top = pixels(y, kPanelCellH, kPanelMarginY);
  // Zero means that the control has its own size on that axis; each axis is decided separately.
  // Sizes never take a margin.
  const int width = w == 0 ? own.x : pixels(w, kPanelCellW, 0);
  const int height = h == 0 ? own.y : pixels(h, kPanelCellH, 0);
  return {left + width / 2, top + height / 2};
}

Tour::Tour(TourOptions options) : options_(std::move(options)) {}

// Stop may already have been called: the browser, panel and Xvfb pointers are then empty, and the
// index is written again with the same lines.
Tour::~Tour() { Stop(); }

// On false, whatever was started stays up until Stop or the destructor. The browser's start is not
// part of the result, because CaptureRemote starts one when there is none.
bool Tour::Start() {
  std::error_code ec;
  fs::create_directories(options_.out_dir, ec);
  // The folder itself is checked rather than the error code, so one that already exists is
  // accepted.
  if (!fs::is_directory(options_.out_dir)) {
    std::fprintf(stderr, "panel_tour: cannot make %s\n", options_.out_dir.c_str());
    return false;
  }
  if (options_.attach) {
    display_ = options_.display;
    shift_ = options_.port_shift;
    account_ = options_.account;
  } else if (!StartProgram()) {
    return false;
  }
  web_port_ = 80 + platform::AddressMap::Instance().ServicePortOffset() + shift_;
  // The wait also ends as soon as the program does. The second Ended() tells that case from a real
  // answer.
  if (!testing_support::WaitUntil([&] { return !StatusText().empty() || Ended(); }, 120'000) ||
      Ended()) {
    std::fprintf(stderr, "panel_tour: the web server on port %d never answered\n", web_port_);
    return false;
  }
  // Chromium starts while the program boots.
  StartBrowser();
  return ConnectPanel();
}

// Settings and accounts are written before the launch, so the program finds them when it starts.
// Each failure prints its reason and returns false at once.
bool Tour::StartProgram() {
  run_dir_ = (fs::path(options_.out_dir) / "run").string();
  std::error_code ec;
  if (fs::exists(run_dir_)) {
    // Only a folder with the marker is ever deleted, which protects a user's own folder that
    // happens to be called run.
    if (!fs::exists(fs::path(run_dir_) / kMarker)) {
      std::fprintf(stderr, "panel_tour: %s exists and is not a tour's working folder\n",
                   run_dir_.c_str());
      return false;
    }
    // For a symbolic link remove_all deletes the link and not its target, so the site behind Http
    // survives.
    fs::remove_all(run_dir_, ec);
  }
  fs::create_directories(fs::path(run_dir_) / "Skins", ec);
  // Written before the steps that can fail, so that a half-made folder can be cleared by the next
  // tour.
  std::ofstream(fs::path(run_dir_) / kMarker).put('\n');
  // The copy creates only the last folder, Default; Skins must exist by now.
  fs::copy(options_.skin, fs::path(run_dir_) / "Skins" / "Default", fs::copy_options::recursive,
           ec);
  if (ec) {
    std::fprintf(stderr, "panel_tour: cannot copy the skin %s: %s\n", options_.skin.c_str(),
                 ec.message().c_str());
    return false;
  }
  fs::create_directory_symlink(options_.http_site, fs::path(run_dir_) / "Http", ec);
  if (!WriteSettings()) return false;
  // Accounts of levels 4 and 5 of this run only, for the panel's login and the remote display
  // (level 5); the panel tells them apart by the password alone.
  password4_ = RandomPassword();
  do password5_ = RandomPassword();
  while (password5_ == password4_);
  // One call makes both accounts, each given as name, password and level.
  platform::Process tool;
  if (!tool.Start({options_.account_tool, "tour4", password4_, "4", "tour5", password5_, "5"}, true,
                  run_dir_) ||
      tool.Wait(60'000) != 0) {
    std::fprintf(stderr, "panel_tour: %s could not make the accounts\n",
                 options_.account_tool.c_str());
    return false;
  }
  // The browser logs in with this pair; the level 5 account is the one for the remote display.
  account_ = "tour5:" + password5_;

  // An empty DISPLAY counts as unset. The private screen is larger than the panel's 800 x 600, and
  // its depth of 24 suits the pixel unpacking in CaptureWindow.
  if (const char* d = std::getenv("DISPLAY"); d != nullptr && *d != '\0') {
    display_ = d;
  } else {
    xvfb_ = std::make_unique<testing_support::XvfbServer>("1024x768x24");
    display_ = xvfb_->display();
    if (display_.empty()) {
      std::fprintf(stderr, "panel_tour: no DISPLAY and Xvfb did not start\n");
      return false;
    }
  }
  // The same shift is added to the web port and to the panel port; 0 means that none was found.
  shift_ = testing_support::FreePortShift();
  if (shift_ == 0) {
    std::fprintf(stderr, "panel_tour: no free port shift\n");
    return false;
  }
  // Going through env sets both variables for the child alone and leaves the tour's own
  // environment as it was.
  std::vector<std::string> argv = {"env",
                                   "DISPLAY=" + display_,
                                   "PLX_PORT_SHIFT=" + std::to_string(shift_),
                                   fs::absolute(options_.program).string(),
                                   "-simulator",
                                   "-window"};
  if (options_.uv) argv.push_back("-uv");
  if (!program_.Start(argv, true, run_dir_)) {
    std::fprintf(stderr, "panel_tour: cannot start %s\n", options_.program.c_str());
    return false;
  }
  std::printf("program in %s, display %s, port shift %d\n", run_dir_.c_str(), display_.c_str(),
              shift_);
  // Shows the display and shift at once even when stdout is a pipe, where the line would otherwise
  // wait in the buffer.
  std::fflush(stdout);
  return true;
}

// The status lines are collected and written once at the end, because each write replaces the
// whole file. Without units no Options.par is made, and without status lines no Status.par.
bool Tour::WriteSettings() {
  const fs::path run(run_dir_);
  bool written = true;
  const auto write = [&](const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
    written = written && out.good();
  };
  // Without machine control a warning would stay up and keep the remote-mode key disabled.
  write(run / "Devices.par", "Devices.Debug.IgnoreWarnings=1\r\n");
  write(run / "Settings.par",
        "Settings.Simulator.Model=" + std::to_string(options_.model) + "\r\n");
  std::string status;
  if (!options_.units.empty()) {
    const bool most = options_.units == "most";
    std::string options;
    for (const char* option : kUnitOptions) {
      // "most" gives the widener 2 and the other options 1; any other non-empty value gives 0
      // throughout.
      const bool widener = std::strcmp(option, "Options.EnableWidener") == 0;
      options += std::string(option) + "=" + (!most ? "0" : widener ? "2" : "1") + "\r\n";
    }
    write(run / "Options.par", options);
    status += std::string("Status.WidenerSelvedgesPresent=") + (most ? "1" : "0") + "\r\n";
  }
  if (options_.damaged_preset) {
    std::error_code ec;
    fs::create_directories(run / "Media", ec);
    write(run / "Media" / "Damaged", DamagedPreset());
    // Names the file just written into Media, so both must change together.
    status += "Status.CurrentMediaName=Damaged\r\n";
  }
  if (!status.empty()) write(run / "Status.par", status);
  if (!written)
    std::fprintf(stderr, "panel_tour: cannot write the settings into %s\n", run_dir_.c_str());
  return written;
}

// Also serves Tap and Key when the connection was closed. It succeeds only once a first picture
// has arrived, since both compare against what was shown before the press.
bool Tour::ConnectPanel() {
  const auto port = static_cast<std::uint16_t>(9201 + shift_);
  panel_ = std::make_unique<rpanel::Client>();
  if (!testing_support::WaitUntil(
          [&] {
            if (panel_->Connect(port, 1000)) return true;
            // Each attempt gets a fresh client; one whose Connect failed is not used again.
            panel_ = std::make_unique<rpanel::Client>();
            return Ended();
          },
          60'000) ||
      Ended()) {
    std::fprintf(stderr, "panel_tour: no remote panel on port %d\n", port);
    return false;
  }
  return testing_support::WaitUntil([&] { return panel_->pictures() > 0; }, 60'000);
}

// The order matters: the script's input is closed first, so it can wind down while the program
// handles SIGINT. Only then does the tour wait, up to 30 seconds for the script and 60 for the
// program, before killing either. An attached program was not started here and gets no signal.
void Tour::Stop() {
  // The browser and the program end side by side.
  if (browser_) browser_->EndInput();
  if (panel_) panel_->Close();
  panel_.reset();
  if (program_.Running()) ::kill(program_.pid(), SIGINT);
  browser_.reset();
  if (program_.Running() && !program_.Wait(60'000).has_value()) program_.Kill();
  // The display goes last, because the program draws on it until it has ended.
  xvfb_.reset();
  if (!index_.empty()) {
    std::ofstream index(fs::path(options_.out_dir) / "index.txt");
    for (const std::string& line : index_) index << line << '\n';
  }
}

// Wait(0) looks without blocking. An attached program is never reported as ended, so waits on it
// finish by success or timeout only.
bool Tour::Ended() {
  return !options_.attach && (!program_.Running() || program_.Wait(0).has_value());
}

// Returns the raw answer with its headers, or an empty string when connecting or sending fails.
// HTTP/1.0 without keep-alive has the server close the connection after the answer, which ends the
// reading loop; a receive timeout ends it too and keeps what came so far.
std::string Tour::HttpGet(const std::string& path) {
  platform::Socket s;
  if (s.Open(platform::SocketKind::Tcp) != 0 ||
      s.Connect({platform::kLoopbackAddress, static_cast<std::uint16_t>(web_port_)}, 2000) != 0)
    return "";
  s.SetReceiveTimeout(5000);
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Requested-With: panel_tour\r\n\r\n";
  if (s.Send(std::as_bytes(std::span(request))).bytes != static_cast<long>(request.size()))
    return "";
  std::string answer;
  std::byte buffer[4096];
  for (;;) {
    const platform::IoResult r = s.Receive(buffer);
    if (r.bytes < 1) break;
    answer.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(r.bytes));
  }
  return answer;
}

// 14 is the length of the opening tag. For "<StatusString>Ready</StatusString>" a is 0 and b is
// 19, so five characters from 14 are taken. Missing or reversed tags give an empty string, which
// Start reads as no answer yet.
std::string Tour::StatusText() {
  const std::string xml = HttpGet("/xml/status");
  const std::size_t a = xml.find("<StatusString>"), b = xml.find("</StatusString>");
  return a == std::string::npos || b == std::string::npos || b < a ? ""
                                                                   : xml.substr(a + 14, b - a - 14);
}

// The status must equal one of the texts exactly. A program that ends cuts the wait short and
// makes the result false.
bool Tour::WaitForStatus(const std::vector<std::string>& any_of, int timeout_ms) {
  return testing_support::WaitUntil(
             [&] {
               const std::string s = StatusText();
               for (const std::string& want : any_of)
                 if (s == want) return true;
               return Ended();
             },
             timeout_ms) &&
         !Ended();
}

namespace {

// Another page or a pop-up, rather than a value or a blink: more than a twentieth of the pixels.
bool OtherPicture(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  // Pictures of different sizes always count as different. At 800 x 600 there are 480000 pixels,
  // so at least 24001 must differ, by however little.
  if (a.size() != b.size()) return true;
  std::size_t differing = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differing += a[i] != b[i] ? 1 : 0;
  return differing > a.size() / 20;
}

}  // namespace

std::vector<std::uint32_t> Tour::Picture() const { return panel_->Picture(); }

// The match is as loose as OtherPicture, so a changed value or a blinking element does not hold up
// the return to an earlier page.
bool Tour::WaitForPicture(const std::vector<std::uint32_t>& earlier, int timeout_ms) {
  return testing_support::WaitUntil([&] { return !OtherPicture(panel_->Picture(), earlier); },
                                    timeout_ms);
}

// The result tells whether the press and release were sent; a picture that did not change is only
// reported on stderr.
bool Tour::Tap(Point p) {
  // The printer drops a panel whose picture it cannot deliver in time: a new one then.
  if (panel_->closed() && !ConnectPanel()) return false;
  // Taken after a possible reconnect and before the press, so that even a very quick change is
  // noticed.
  const std::vector<std::uint32_t> before = panel_->Picture();
  const bool sent = panel_->Press(p.x, p.y) && panel_->Release(p.x, p.y);
  // Every tap of the tour shows another page or closes a pop-up: a slow page build is waited
  // for, then its drawing.
  const auto changed = [&] { return OtherPicture(panel_->Picture(), before); };
  if (sent && !testing_support::WaitUntil(changed, kPageChangeMs))
    std::fprintf(stderr, "panel_tour: the tap at %d,%d changed nothing\n", p.x, p.y);
  Settle();
  return sent;
}

// Counts new pictures instead of comparing pixels, since one typed character may alter far less
// than the twentieth that Tap looks for. It also skips Settle, which keeps typing quick.
bool Tour::Key(Point p) {
  if (panel_->closed() && !ConnectPanel()) return false;
  const int before = panel_->pictures();
  const bool sent = panel_->Press(p.x, p.y) && panel_->Release(p.x, p.y);
  if (sent && !testing_support::WaitUntil([&] { return panel_->pictures() != before; }, 5'000))
    std::fprintf(stderr, "panel_tour: the key at %d,%d changed nothing\n", p.x, p.y);
  // The key's release is drawn after its press.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  return sent;
}

// Returns once no new picture has come for more than 700 ms: if the last was seen at 1000 ms, that
// is shortly after 1700 ms. A page that keeps repainting is left at the 6000 ms bound.
void Tour::Settle() {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Read before the first sleep, so that a picture arriving during it counts as a change.
  int seen = panel_->pictures();
  auto last_change = start;
  // A page is built and painted some time after the press; wait for its first picture too.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  while (Clock::now() - start < std::chrono::milliseconds(kSettleBoundMs)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int now = panel_->pictures();
    if (now != seen) {
      seen = now;
      last_change = Clock::now();
    } else if (Clock::now() - last_change > std::chrono::milliseconds(kQuietMs)) {
      break;
    }
  }
}

// Both captures are tried even when the first fails, and a page adds at most one failure. The
// index line holds the name and the two files, with "-" for a missing one, such as "home
// home-x11.png -".
bool Tour::Capture(const std::string& name) {
  const std::string window = name + "-x11.png", remote = name + "-remote.png";
  const bool have_window = CaptureWindow((fs::path(options_.out_dir) / window).string());
  const bool have_remote = CaptureRemote((fs::path(options_.out_dir) / remote).string());
  if (!have_window) std::fprintf(stderr, "panel_tour: %s: no window capture\n", name.c_str());
  if (!have_remote) std::fprintf(stderr, "panel_tour: %s: no remote screenshot\n", name.c_str());
  if (!have_window || !have_remote) ++failures_;
  index_.push_back(name + " " + (have_window ? window : "-") + " " + (have_remote ? remote : "-"));
  std::printf("%s\n", index_.back().c_str());
  std::fflush(stdout);
  return have_window && have_remote;
}

// Opens its own connection for each capture and finds the window by the size the panel client
// reports, so the client must be connected.
bool Tour::CaptureWindow(const std::string& path) {
  XSetErrorHandler(NoteXError);
  g_x_error = false;
  Display* d = XOpenDisplay(display_.c_str());
  if (d == nullptr) return false;
  const int w = panel_->width(), h = panel_->height();
  bool saved = false;
  if (const Window window = FindWindow(d, DefaultRootWindow(d), w, h); window != 0) {
    // From the screen, so that what covers the window shows as it would to the operator.
    int x = 0, y = 0;
    Window child = 0;
    // Turns the window's origin into screen coordinates; inside a window manager's frame its own
    // position would be relative to that frame.
    XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    if (XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w),
                                  static_cast<unsigned>(h), AllPlanes, ZPixmap)) {
      std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4);
      for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
          const unsigned long p = XGetPixel(image, col, row);
          std::uint8_t* o = &bgra[(static_cast<std::size_t>(row) * w + col) * 4];
          // Splits a pixel with red in the high byte into blue, green, red: 0x102030 becomes 0x30,
          // 0x20, 0x10. Alpha is fixed at opaque, as the screen supplies none.
          o[0] = static_cast<std::uint8_t>(p);
          o[1] = static_cast<std::uint8_t>(p >> 8);
          o[2] = static_cast<std::uint8_t>(p >> 16);
          o[3] = 255;
        }
      }
      XDestroyImage(image);
      saved = platform::WritePng(path, w, h, bgra.data());
    }
  }
  XCloseDisplay(d);
  return saved;
}

// True means only that the process was started. Whether the page loads shows in the first Shot.
bool Tour::StartBrowser() {
  const std::string url = "http://127.0.0.1:" + std::to_string(web_port_) + "/remote";
  browser_ = std::make_unique<RemoteBrowser>();
  if (browser_->Start({"python3", options_.cdp_script, options_.chromium, url, account_, "-1", "-1",
                       "120", "-"}))
    return true;
  std::fprintf(stderr, "panel_tour: cannot start %s\n", options_.cdp_script.c_str());
  browser_.reset();
  return false;
}

bool Tour::CaptureRemote(const std::string& path) {
  std::error_code ec;
  // An older picture of the same name must go first, or the existence check below could pass on
  // it.
  fs::remove(path, ec);
  if (!browser_ && !StartBrowser()) return false;
  // The path goes to another process, so it must not depend on the tour's working directory.
  const std::string file = fs::absolute(path).string();
  const bool saved = browser_->Shot(file, 120'000) && fs::exists(path);
  if (!saved) {
    std::fprintf(stderr, "%s", browser_->said().c_str());
    browser_.reset();  // a new browser for the next page
  }
  return saved;
}

// Called by Stop and again by the destructor. Setting -1 keeps the second call from closing a
// descriptor number that has since been reused.
void RemoteBrowser::EndInput() {
  if (to_ >= 0) close(to_);
  to_ = -1;
}

// Gives the script 300 waits of 100 ms, about 30 seconds, before SIGKILL. Each path collects the
// child with waitpid, so no zombie remains.
RemoteBrowser::~RemoteBrowser() {
  EndInput();  // lets the script close the browser and end
  if (pid_ > 0) {
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Kept open until the script has ended, so that its last output does not hit a closed pipe.
  if (from_ >= 0) close(from_);
}

// The child reads requests from in and sends both stdout and stderr to out, so error messages also
// land in said_. The pipe ends are close-on-exec, while the copies made by adddup2 are not: the
// child keeps just its three standard streams, and other children do not hold the pipe open.
bool RemoteBrowser::Start(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The tour must drop the child's ends: while it held out[1] itself, read would never report the
  // end of the script.
  close(in[0]);
  close(out[1]);
  to_ = in[1];
  from_ = out[0];
  // The tour's pipe ends stay in the members for the destructor to close; -1 tells it that there
  // is no child to wait for.
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

// One request is a path on a line of its own, and success is the line "saved" with the same path.
// False means a failed write, a timeout or the end of the script.
bool RemoteBrowser::Shot(const std::string& path, int timeout_ms) {
  const std::string line = path + "\n";
  if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  const std::string want = "saved " + path + "\n";
  // Only an answer to this request: a page taken twice (a second login's keyboard) finds the
  // first picture's answer in what was said before, while its file is not yet written again.
  const std::size_t from = said_.size();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The search runs over all text gathered since the request, so an answer split between two reads
  // is still found.
  while (said_.find(want, from) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{from_, POLLIN, 0};
    // A timeout or an interrupting signal goes back to the deadline check, which decides whether
    // to go on.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(from_, buffer, sizeof buffer);
    if (n <= 0) return false;  // the script ended
    said_.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Looks the name up in the skin folder with .png added. An image that cannot be decoded yields a
// default Point instead of an error.
Point Tour::ImageSize(const std::string& image) const {
  const fs::path file = fs::path(options_.skin) / (image + ".png");
  const auto decoded = platform::DecodeImageFile(file.string(), platform::ImageLimits{});
  return decoded ? Point{decoded->width, decoded->height} : Point{};
}

}  // namespace panel_tour
