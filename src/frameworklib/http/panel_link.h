#pragma once
// What the web resources need of the main panel, declared here so that the server stays below
// the user interface: the panel (or a test) installs an implementation at start-up. Every
// member may be called from any connection thread; the panel hands the work to its own thread.

class HttpPanelLink {
 public:
  virtual ~HttpPanelLink() = default;
  // Ends the panel's modal loop with code (7: restart after a restore).
  virtual void EndModalLoop(int code) = 0;
  // Parameters changed from outside: refresh the shown values.
  virtual void OnValuesChanged() = 0;
  // A left-button press (down) or release at panel coordinates, posted to the front window.
  virtual void PostMouse(int x, int y, bool down) = 0;
  // The panel's layout size in pixels.
  virtual int LayoutWidth() const = 0;
  virtual int LayoutHeight() const = 0;
};

// Null until the panel installs itself; the resources then do without it.
void SetHttpPanelLink(HttpPanelLink* link);
HttpPanelLink* GetHttpPanelLink();
