#include "app/plx_printer_ports.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "app/plx_app.h"
#include "frameworklib/http/panel_link.h"
#include "machine/ink_channels.h"
#include "print/printer_ports.h"

namespace plx_app {

namespace {

class ProgramPortsHost final : public print::PrinterPortsHost {
 public:
  print::InkChannelInfo InkChannel(int channel) override {
    char key[48];
    std::snprintf(key, sizeof key, "InkSet.Color%d.ColorIndex", channel + 1);
    print::InkChannelInfo info;
    info.colour_code = static_cast<int>(ParmValue(key));
    std::snprintf(key, sizeof key, "InkSet.Color%d.InkWaveform", channel + 1);
    info.name = ParmText(key);
    if (PlxApp* app = GetPlxApp())
      info.installed = channel >= 0 && channel < InkSetState::kChannels &&
                       app->InkSet().installed[static_cast<std::size_t>(channel)] != 0;
    return info;
  }
  // The level states the ink side keeps (CTRL_UpdateInkStatus).
  int InkLevelState(int channel) override {
    if (channel < 0 || channel >= InkRecord::kInks) return 0;
    return Ink().InkLevelState[channel];
  }
  std::string ModelName() override {
    PlxApp* app = GetPlxApp();
    return app != nullptr ? std::string(app->ModelName) : std::string();
  }
  // Found once at start-up by the boot.
  std::uint32_t DataPortAdapterId() override {
    PlxApp* app = GetPlxApp();
    return app != nullptr ? app->SystemId.load() : 0;
  }
  print::MachineInfoTexts MachineInfo() override {
    print::MachineInfoTexts texts;
    PlxApp* app = GetPlxApp();
    if (app == nullptr) return texts;
    const ::MachineInfo info = app->MachineData().Info();
    auto text = [](const auto& field) {
      std::size_t n = 0;
      while (n < field.size() && field[n] != 0) ++n;
      return std::string(reinterpret_cast<const char*>(field.data()), n);
    };
    texts.serial = text(info.manufacturing_id);
    texts.order_number = text(info.serial);
    texts.installation_date = info.installation_date;
    return texts;
  }
  // StatusPort serves anyone on the printer's network: its backup leaves the account files out.
  std::vector<std::uint8_t> MakeBackup() override {
    PlxApp* app = GetPlxApp();
    return app != nullptr ? app->MakeBackupWithoutAccounts() : std::vector<std::uint8_t>{};
  }
  void EndPanelLoop(int code) override {
    if (HttpPanelLink* panel = GetHttpPanelLink()) panel->EndModalLoop(code);
  }
  // Replacing the account files from the network is off unless the program is started with it.
  bool AccountFileCopyAllowed() override {
    PlxApp* app = GetPlxApp();
    return app != nullptr && app->HasOption("-allow_account_copy");
  }
  // "-port_clients=N", "-copyfile_limit_mb=N" and "-fw_update_limit_mb=N" move the limits. Every
  // connection asks; the line is read again only when it changed, so a refused option is logged once.
  print::PortLimits Limits() override {
    PlxApp* app = GetPlxApp();
    if (app == nullptr) return {};
    const std::string& line = app->CommandLine();
    std::lock_guard lock(limits_mu_);
    if (!limits_read_ || line != limits_line_) {
      limits_ = {};
      if (const auto n = OptionValue(line, kPortClientsOption)) limits_.clients = static_cast<int>(*n);
      if (const auto n = OptionValue(line, kCopyFileLimitOption))
        limits_.copy_bytes = static_cast<std::uint32_t>(*n) << 20;
      if (const auto n = OptionValue(line, kFwUpdateLimitOption))
        limits_.update_bytes = static_cast<std::uint32_t>(*n) << 20;
      limits_line_ = line;
      limits_read_ = true;
    }
    return limits_;
  }

 private:
  std::mutex limits_mu_;  // port threads ask at once
  bool limits_read_ = false;
  std::string limits_line_;
  print::PortLimits limits_;
};

}  // namespace

void InstallPrinterPortsHost() {
  static ProgramPortsHost host;
  print::SetPrinterPortsHost(&host);
}

}  // namespace plx_app
