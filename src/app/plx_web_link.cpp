#include "app/plx_web_link.h"

#include "web/web_host.h"

namespace plx_app {
namespace {

// The default host's answers hold for this program (the pages' flag, the machine's "Power off"
// output); what the program must do otherwise overrides them here.
class AppWebHost final : public web::PrinterWebHost {};

}  // namespace

void InstallWebHost() {
  static AppWebHost host;
  web::SetPrinterWebHost(&host);
}

}  // namespace plx_app
