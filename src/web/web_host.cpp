#include "web/web_host.h"

#include <atomic>

#include "app/core/plx_panel_flags.h"
#include "app/core/plx_parms.h"
#include "app/core/plx_startup.h"
#include "frameworklib/qelapp.h"
#include "machine/ctrl_control.h"
#include "machine/ink_channels.h"
#include "machine/model10_builder.h"
#include "print/head_control.h"
#include "print/waveform.h"

namespace web {
namespace {

std::atomic<PrinterWebHost*>& Installed() {
  static std::atomic<PrinterWebHost*> host{nullptr};
  return host;
}

}  // namespace

bool PrinterWebHost::PowerOffAllowed() { return ::PowerOffAllowed.load(); }

// Bound only on the models whose I/O module has the output; elsewhere the byte switches nothing.
void PrinterWebHost::SwitchPowerOff() { Model10().power_off = 1; }

void PrinterWebHost::EnterLocalMode() { CTRL_EnterLocalMode(1); }

void PrinterWebHost::PostPanelCommand(int command_id, int param) {
  if (QELapp* app = GetApp()) app->PostPanelCommand(command_id, param);
}

std::uint32_t PrinterWebHost::InkAlarmBits(int channel) {
  if (channel < 0 || channel >= InkRecord::kInks) return 0;
  return Ink().InkAlarmBits[channel];
}

int PrinterWebHost::HeadRecordAt(int channel, int row) { return print::HeadRecordAt(channel, row); }

int PrinterWebHost::DownloadWaveform(int channel, int row, const std::string& ink,
                                     int colour_index, bool force) {
  return HEAD_DownloadWaveform(channel, row, ink.c_str(), colour_index, force);
}

int PrinterWebHost::DryerKind() { return GetDryerKind(); }

int PrinterWebHost::ModelId() { return ::ModelId.load(); }

PrinterWebHost& WebHost() {
  static PrinterWebHost fallback;
  PrinterWebHost* host = Installed().load(std::memory_order_acquire);
  return host != nullptr ? *host : fallback;
}

void SetPrinterWebHost(PrinterWebHost* host) {
  Installed().store(host, std::memory_order_release);
}

}  // namespace web
