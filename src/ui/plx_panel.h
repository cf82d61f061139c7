#pragma once
// PlxPanel, the printer program's main panel, built on the framework's QELpanel: its creation
// hook, the 500-ms refresh (emergency input, job labels, motion keys), the reaction to parameter
// changes, the drop of backup files, the boxes, the direction keypad, the status images, the ink
// tanks and the head map; the command table (plx_panel_commands.cpp), the error dialog
// (plx_error_dialog.cpp) and the operator events (plx_operator_events.cpp).
//
// Threads: everything runs on the user-interface thread, except the second pass of the
// asynchronous commands (the panel's worker), RecordOperatorEvent (the caller's thread) and
// DrawHeadMap and OnValuesChanged from other threads, which post their request to the
// user-interface thread. The busy byte and the counters are read from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frameworklib/http/panel_link.h"
#include "frameworklib/ui/panel.h"

namespace ui {
class Bitmap;
}

class PlxPanel : public QELpanel {
 public:
  static constexpr const char* kDefaultSkin = "Default";
  // Panel commands the machine relies on.
  static constexpr int kCommandPause = 9;
  static constexpr int kCommandPauseAndPark = 32;
  // Forward and reverse toggle the media feed in local mode once the machine is operational;
  // the stop stops it (also posted by the machine's supervision).
  static constexpr int ID_MEDIA_FEED_FWD = 103;
  static constexpr int ID_MEDIA_FEED_REV = 104;
  static constexpr int kCommandMediaFeedStop = 105;
  static constexpr int kCommandDryerExit = 235;
  static constexpr int kCommandModelDefaults = 935;
  // Requests other threads post to the panel through its command message; outside the ids of
  // controls, so that no control raises them.
  static constexpr int kRequestValuesChanged = 0x10000;
  static constexpr int kRequestHeadMap = 0x10001;  // param: 1 with the heads' states

  // The head map's rectangle at the bottom right of the 800 x 600 layout.
  static constexpr int kHeadMapX = 640, kHeadMapY = 450, kHeadMapW = 160, kHeadMapH = 150;

  PlxPanel();
  ~PlxPanel() override;

  // Selects the skin folder of that name under "Skins"; null or empty selects the default skin,
  // and so does a name without a folder (logged).
  void SetSkin(const char* name);
  std::string Skin() const { return skin().name(); }
  // The image shown while the printer boots; empty for none.
  void SetBootBackground(const char* name);
  std::string BootBackground() const;

  // Pages are shown through the framework's ShowPage; this is the name of the page shown (empty
  // when none).
  std::string CurrentPage();
  // Redraws the shown pages at once.
  void UpdatePages(bool tick) override;
  int PageUpdates() const { return page_updates_.load(); }
  // Invalidates, erases and redraws the panel window now.
  void RedrawNow();

  // Records an operator event in the event log (kinds 20 and 33 to 39); false only when the
  // operator cancelled a prompt of kind 20 or entered an invalid order number. Runs on the
  // calling thread; kind 20 opens its prompts on the user-interface thread.
  static bool RecordOperatorEvent(int kind, int row);

  // The list of pause reasons under the remote key; the chosen line from 1, 0 for none.
  int PauseReasonList(const char* title, const std::vector<std::string>& lines);
  // A question with the buttons No and Yes; true for Yes.
  bool YesNoBox(const char* text);
  // An information box with the single button "Ok"; the box's result.
  int OkBox(const char* text);
  // The direction keypad in a page's layout at (x, y) in cells, keys cell wide.
  static void AddKeypad(QELpage* page, double x, double y, double cell, bool with_speed);
  // (Re)loads the emergency image, the boot background and the six LED images.
  void LoadStatusImages();
  const ui::Bitmap* emergency_image() const { return emergency_image_.get(); }
  const ui::Bitmap* boot_image() const { return boot_image_.get(); }
  // Redraws the ink tanks (widgets 111 + k) that changed; a non-tick call redraws every tank.
  void UpdateInkIcons(bool tick);
  // The names of the ink-drop images of a colour index (0 .. 24) in size 0 "[20,28]", 1
  // "[40,35]" or 2 (the image's own); "" outside.
  const char* InkDropIconName(int colour, int size) const;
  // Draws the head map (user-interface thread); from another thread it posts the request.
  void DrawHeadMap(bool colour);
  // Every parameter change leaves pigment handling, spitting on idle and on print, idle cleaning
  // and recirculation off.
  static void DisablePigmentMaintenance();
  // Dropped files (the first one only): a backup file (".vzx" or ".vzbk" anywhere in the path)
  // is restored after the operator confirmed it at administrator level; the rest is ignored.
  void OnDropFiles(const std::vector<std::string>& paths);
  // Values changed from outside the page code; from another thread the call is posted.
  void OnValuesChanged() override;

  // Set while an idle cleaning or spitting runs, so that the pages show the printer busy.
  std::atomic<std::uint8_t> busy{0};

  // The remote panel's number (port 9200 + n) that the creation hook starts; tests move it.
  void set_remote_panel_number(int n) { remote_panel_number_ = n; }

 protected:
  void OnCreatePanel() override;
  void OnRefresh(bool tick) override;
  bool OnChar(int, int, int) override { return false; }
  void ExecuteCommand(int id, int param, bool async) override;
  int ShowEvent(platform::MessagePayload& record) override;
  // The capping station's parking after a pause: capping pumps off, carriage over the capping
  // station, capping closed; the job marked interrupted for the return. Ends at a failed step.
  void MoveToHome(int id, bool async_pass);
  // The capping opened and the carriage moved to x, its drive powered meanwhile; false at a
  // failed step.
  bool MoveOffCapping(int x);
  // The media feed keys: `direction` when stopped, a stop when feeding.
  void ToggleMediaFeed(int direction);

 private:
  // What the web resources ask of the panel, handed to the user-interface thread.
  class WebLink final : public HttpPanelLink {
   public:
    explicit WebLink(PlxPanel& panel) : panel_(panel) {}
    void EndModalLoop(int code) override;
    void OnValuesChanged() override;
    void PostMouse(int x, int y, bool down) override;
    int LayoutWidth() const override { return panel_.layout_width(); }
    int LayoutHeight() const override { return panel_.layout_height(); }

   private:
    PlxPanel& panel_;
  };
  void PostRequest(int request, int param);
  // True when the emergency input engaged now (the refresh ends there).
  bool RefreshEmergency();
  void RefreshKeys(bool tick);
  void RemoteEntry(int param);
  void HeadsCleaning(int id, bool async);
  void AddUserAccount(int id);
  bool MachineCommand(int id, int param, bool async);
  bool OptionCommand(int id, int param);
  // The error dialog's answer of a flag bit.
  void CarryOutAnswer(int bit);
  // A fixed list under the control; the chosen line from 1, 0 when closed without a choice.
  int ListChoice(int anchor, const char* title, const std::vector<std::string>& lines,
                 int row_height);
  // The pressure-roll offer of the first media motion; true when it was due (and taken).
  bool PressureRollPromptTaken();
  void LeaveDryerPanel();
  WebLink web_link_{*this};

  mutable std::mutex mu_;
  std::string boot_background_;  // guarded by mu_
  std::atomic<int> page_updates_{0};
  int remote_panel_number_ = 1;
  // User-interface thread only.
  int last_emergency_ = -1;  // -1: not read yet
  std::int64_t home_update_ms_ = 0;
  bool home_updated_ = false;
  char ink_drop_names_[25][3][40] = {};
  std::unique_ptr<ui::Bitmap> emergency_image_, boot_image_;
  ui::Bitmap* led_images_[6] = {};
  int ink_blink_ = 0;
  std::uint8_t ink_shown_state_[8] = {};
  std::uint8_t ink_shown_selection_[8] = {};
  bool ink_arrays_made_ = false;
  std::atomic<bool> adding_user_{false};
};

// Set when the error dialog lifted the heads out of the way after an ink-supply error; read and
// cleared by the move to home, which then lowers them again before it caps.
extern std::atomic<bool> ZLiftedForError;
// While set, the error dialog shows nothing more (a dialog is open, or the program restarts).
extern std::atomic<bool> ShowEventBusy;
// The texts of warnings 0 and 1 (covers open, pressure-roll cover open) that the local-mode page
// shows; the machine's cover task replaces them.
extern std::atomic<const char*> CoverMessageTexts[2];
// The speed label shows nothing while set (command 92).
extern std::atomic<bool> SpeedHidden;
// The moment remote mode was entered (Unix seconds, 0: none): the remote-mode supervision times
// out from it. The same stamp as the machine's remote idle stamp.
std::int64_t RemoteModeStartTime();

// The ARGB text of an ink colour index 1 .. 24 ("" otherwise).
const char* InkColourArgb(int index);
// The head-map image of a head state (states above 5 use the image of 4).
const char* HeadMapImage(int state);

// The application's main panel as a PlxPanel; null before it exists.
PlxPanel* MainPlxPanel();

// True when a message waits for the user-interface thread; the message stays queued. The waits
// of the machine control call it between their steps.
bool PeekPanelMessage(PlxPanel* panel);
