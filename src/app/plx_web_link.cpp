#include "app/plx_web_link.h"

#include "web/web_host.h"

namespace plx_app {
namespace {

// The operator pages' power-off flag and the machine's "Power off" output join here when the
// pages and the machine builders offer them; until then the default host's answers hold (no
// power off from the web).
class AppWebHost final : public web::PrinterWebHost {};

}  // namespace

void InstallWebHost() {
  static AppWebHost host;
  web::SetPrinterWebHost(&host);
}

}  // namespace plx_app
