#pragma once
// What machine control asks of the program around it: the panel's pages and busy byte, the
// operator events the panel records, and whether a panel message waits. The program installs
// its host at boot; without one (machine control on its own, as in its tests) every call does
// what it did without a panel: nothing, and the panel is never busy.
//
// Threads: the host is installed before machine control starts and removed after it stopped;
// its calls come from every thread of machine control.

class MachineHost {
 public:
  virtual ~MachineHost() = default;
  // Shows the page of that name; null shows the panel's main page.
  virtual void ShowPage(const char* page) = 0;
  // Redraws the shown pages.
  virtual void UpdatePages(bool tick) = 0;
  // The busy byte: set while an idle cleaning or spitting runs.
  virtual void SetBusy(bool on) = 0;
  virtual bool Busy() = 0;
  // Records an operator event of that kind (the panel's kinds); false only when the operator
  // cancelled a prompt.
  virtual bool RecordOperatorEvent(int kind, int row) = 0;
  // True when a message waits for the user-interface thread (it stays queued).
  virtual bool PanelMessageWaiting() = 0;
};

// The host machine control calls; null removes it.
void CTRL_SetHost(MachineHost* host);
// The installed host, or the stand-in that does nothing.
MachineHost& CTRL_Host();
