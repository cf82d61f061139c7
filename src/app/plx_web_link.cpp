#include "app/plx_web_link.h"

#include "web/web_host.h"

namespace plx_app {
namespace {

// The machine's "Power off" output joins here when the machine builders offer it; until then the
// default host's answers hold (the pages' flag is read, no output is switched).
class AppWebHost final : public web::PrinterWebHost {};

}  // namespace

void InstallWebHost() {
  static AppWebHost host;
  web::SetPrinterWebHost(&host);
}

}  // namespace plx_app
