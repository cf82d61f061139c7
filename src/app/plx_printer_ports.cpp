#include "app/plx_printer_ports.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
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
  // "-port_clients=N", "-copyfile_limit_mb=N" and "-fw_update_limit_mb=N" move the limits.
  print::PortLimits Limits() override {
    print::PortLimits limits;
    PlxApp* app = GetPlxApp();
    if (app == nullptr) return limits;
    const std::string line = app->CommandLine();
    const auto number = [&line](const char* option, long low, long high) -> std::optional<long> {
      const std::size_t at = line.find(option);
      if (at == std::string::npos) return std::nullopt;
      char* end = nullptr;
      const long value = std::strtol(line.c_str() + at + std::strlen(option), &end, 10);
      if (value < low || value > high) return std::nullopt;
      return value;
    };
    if (const auto n = number("-port_clients=", 1, 256)) limits.clients = static_cast<int>(*n);
    if (const auto n = number("-copyfile_limit_mb=", 1, 4095))
      limits.copy_bytes = static_cast<std::uint32_t>(*n) << 20;
    if (const auto n = number("-fw_update_limit_mb=", 1, 4095))
      limits.update_bytes = static_cast<std::uint32_t>(*n) << 20;
    return limits;
  }
};

}  // namespace

void InstallPrinterPortsHost() {
  static ProgramPortsHost host;
  print::SetPrinterPortsHost(&host);
}

}  // namespace plx_app
