#pragma once
// The panel tour: the printer program in its simulator configuration with its window on an X
// server, its pages walked by presses on the main panel's remote panel, and for each page the
// program's window as the X server shows it and "/remote" as headless Chromium shows it, saved
// side by side with an index.
//
// Threads: one (the remote-panel client reads on a thread of its own).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "rpanel_client/rpanel_client.h"
#include "support/xvfb_server.h"

namespace panel_tour {

struct TourOptions {
  std::string out_dir;       // pictures, "index.txt" and the program's working folder "run"
  std::string program;       // Plexafw64
  std::string account_tool;  // makes the level-4 and level-5 accounts (login, remote display)
  std::string http_site;     // the built site, linked as the working folder's "Http"
  std::string skin;          // the shipped skin, copied as "Skins/Default"
  std::string chromium = "chromium";
  std::string cdp_script;   // cdp_remote_display.py
  std::string rip_client;   // sends the job the remote-mode page is seen printing
  bool short_tour = false;  // start-up, model list, Initialize, local mode, maintenance
  // The stops of the full tour to walk (names of main.cpp's stop table); empty: all.
  std::vector<std::string> stops;
  // The simulated machine: its model ("Settings.Simulator.Model"), the UV build ("-uv"), the
  // optional units (empty: the model's own choice; "fewest": none but the vacuum or the belt
  // washer every model has; "most": every unit the model can have, with the washer's and the
  // rolls' options), and a damaged current media preset, whose error box the start-up shows.
  int model = 0;
  bool uv = false;
  std::string units;
  bool damaged_preset = false;
  // Attaching to a program already running: its display, port shift and a level-5 account.
  bool attach = false;
  std::string display;
  int port_shift = 0;
  std::string account;  // NAME:PASSWORD
};

// A point of the 800 x 600 layout.
struct Point {
  int x = 0, y = 0;
};

// The centre of a control at cell (x, y) of size (w, h) cells, placed as the panel's default grid
// (8 x 10 cells of 99 x 59 pixels with margins of 4 and 5) places it; a size of 0 takes one cell.
Point CellCentre(double x, double y, double w, double h);
// The centre of a control as a page's layout places it: each of its place and size in cells, or
// in pixels written as 4096 + pixels; without a size it takes its image's (own).
Point ControlCentre(double x, double y, double w, double h, Point own);

// The remote display in one headless Chromium for the whole tour (cdp_remote_display.py reading
// file names from its standard input).
class RemoteBrowser {
 public:
  RemoteBrowser() = default;
  ~RemoteBrowser();
  RemoteBrowser(const RemoteBrowser&) = delete;
  RemoteBrowser& operator=(const RemoteBrowser&) = delete;
  bool Start(const std::vector<std::string>& argv);
  // Asks for the page's picture in path; false when it did not come in time.
  bool Shot(const std::string& path, int timeout_ms);
  // Ends the script's input: it closes the browser and ends.
  void EndInput();
  // What the script said so far (for a failure's message).
  const std::string& said() const { return said_; }

 private:
  int pid_ = -1, to_ = -1, from_ = -1;
  std::string said_;
};

class Tour {
 public:
  explicit Tour(TourOptions options);
  ~Tour();
  Tour(const Tour&) = delete;
  Tour& operator=(const Tour&) = delete;

  // Starts (or attaches to) the program and connects the remote panel; false with a message on
  // standard error.
  bool Start();
  // Ends what the tour started.
  void Stop();

  // The one-line status of "/xml/status"; empty when the web server does not answer.
  std::string StatusText();
  bool WaitForStatus(const std::vector<std::string>& any_of, int timeout_ms);
  // A press and release on the remote panel, then waits until the picture settles.
  bool Tap(Point p);
  // A press and release that changes little (a key of the on-screen keyboard): waits for the
  // next picture only.
  bool Key(Point p);
  // Waits until no picture has come for a while (a page that blinks settles after a bound).
  void Settle();
  // The remote panel's picture now.
  std::vector<std::uint32_t> Picture() const;
  // Waits until the remote panel shows a picture like earlier (a page shown again); false when
  // none came within the time.
  bool WaitForPicture(const std::vector<std::uint32_t>& earlier, int timeout_ms);
  // Saves the window's and the remote display's pictures of the page shown now under name and
  // adds them to the index; false when either could not be taken.
  bool Capture(const std::string& name);
  // The skin image's size, for controls that take theirs (0 x 0 when it cannot be read).
  Point ImageSize(const std::string& image) const;

  // The password of the run's account of level 4 or 5, digits only (typed on the panel's
  // keyboard); empty when attached to a program already running.
  const std::string& Password(int level) const { return level == 4 ? password4_ : password5_; }
  // DataPort, where a RIP sends its jobs.
  int data_port() const { return 9100 + shift_; }

  int failures() const { return failures_; }
  bool Ended();

 private:
  bool StartProgram();
  bool WriteSettings();
  bool ConnectPanel();
  bool CaptureWindow(const std::string& path);
  bool StartBrowser();
  bool CaptureRemote(const std::string& path);
  std::string HttpGet(const std::string& path);

  TourOptions options_;
  std::unique_ptr<testing_support::XvfbServer> xvfb_;
  platform::Process program_;
  std::unique_ptr<rpanel::Client> panel_;
  std::unique_ptr<RemoteBrowser> browser_;
  std::string display_, run_dir_, account_, password4_, password5_;
  int shift_ = 0, web_port_ = 0, failures_ = 0;
  std::vector<std::string> index_;
};

}  // namespace panel_tour
