#pragma once
// PlxPanel, the printer program's main panel, built on the framework's QELpanel: its pages, the
// skin, the boot background, the busy byte and the panel commands the machine relies on. Of the
// operator pages, the start-up and local-mode pages are registered (empty until the operator
// pages are drawn), so that the machine's page changes show.
//
// Threads: the page calls, the skin and the commands run on the user-interface thread; the busy
// byte and the counters are read from any thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "frameworklib/http/panel_link.h"
#include "frameworklib/ui/panel.h"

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

  // Records an operator event in the event log. Kind 36: "Power off" (code 100) at the time the
  // counters file was last written before this start, lasting until now, whenever that time is
  // known. The other kinds come with the operator pages. False only when the operator cancelled
  // a prompt. Any thread.
  static bool RecordOperatorEvent(int kind, int row);

  // Set while an idle cleaning or spitting runs, so that the pages show the printer busy.
  std::atomic<std::uint8_t> busy{0};

 protected:
  void ExecuteCommand(int id, int param, bool async) override;
  // The capping station's parking after a pause: capping pumps off, carriage over the capping
  // station, capping closed; the job marked interrupted for the return. Ends at a failed step.
  void MoveToHome(int id);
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
  WebLink web_link_{*this};

  mutable std::mutex mu_;
  std::string boot_background_;  // guarded by mu_
  std::atomic<int> page_updates_{0};
};

// Set when the error dialog lifted the heads out of the way after an ink-supply error; read and
// cleared by the move to home, which then lowers them again before it caps.
extern std::atomic<bool> ZLiftedForError;

// The application's main panel as a PlxPanel; null before it exists.
PlxPanel* MainPlxPanel();

// True when a message waits for the user-interface thread; the message stays queued. The waits
// of the machine control call it between their steps.
bool PeekPanelMessage(PlxPanel* panel);
