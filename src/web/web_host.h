#pragma once
// What the printer's web resources ask of the machine and of the operator pages: the power-off
// permission and output, local mode, the panel's commands, the ink alarms, the head positions and
// the waveform download. The program installs its host at boot (the operator pages and the
// machine's outputs lie beside or above this layer); tests install a recording one. Without an
// installed host the default one acts on the print path and the machine control directly and
// reads the pages' power-off flag.
//
// Threads: the web server's connection threads call the host; an installed host lives until
// the process ends (or the test that installed it has stopped its server).

#include <cstdint>
#include <string>

namespace web {

class PrinterWebHost {
 public:
  virtual ~PrinterWebHost() = default;

  // The operator pages allow a power off now (their flag `PowerOffAllowed`).
  virtual bool PowerOffAllowed();
  // Sets the machine's "Power off" output variable to 1 (the automation loop switches the output
  // on the models that have one).
  virtual void SwitchPowerOff();
  // Leaves remote mode, waiting for the running moves while a job prints.
  virtual void EnterLocalMode();
  // Posts a command to the main panel's user-interface thread.
  virtual void PostPanelCommand(int command_id, int param);
  // The machine control's alarm bits of a colour channel (value 4: ink low or out).
  virtual std::uint32_t InkAlarmBits(int channel);
  // The heads-history index of the head at colour channel and head row; -1 for none.
  virtual int HeadRecordAt(int channel, int row);
  // Downloads the ink's waveform to the head at colour channel and head row; 1 when sent.
  virtual int DownloadWaveform(int channel, int row, const std::string& ink, int colour_index,
                               bool force);
  // The dryer kind (6: the dryer serves its own pages) and the printer model id.
  virtual int DryerKind();
  virtual int ModelId();
};

// The host in use (the default one until a host is installed); never null.
PrinterWebHost& WebHost();
// Installs a host (null: back to the default one).
void SetPrinterWebHost(PrinterWebHost* host);

}  // namespace web
