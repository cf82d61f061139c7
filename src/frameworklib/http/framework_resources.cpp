/*
 * Decides which URL patterns the framework answers and the access level each one needs, then
 * starts the web server on them. Registration fills two ordered tables once per process, and only
 * afterwards is the server started, so it does not run with half-filled tables. The link to the
 * panel is kept apart from this, as one process-wide atomic pointer that can be set or replaced at
 * any time.
 */
#include "frameworklib/http/framework_resources.h"

#include <atomic>
#include <mutex>

#include "frameworklib/http/panel_link.h"
#include "frameworklib/http/qelhttp.h"
#include "frameworklib/http/resource_set.h"
#include "frameworklib/qelapp.h"

namespace {

// A static inside a function is initialised on first use, so other static initialisers can call
// this too.
std::atomic<HttpPanelLink*>& PanelLink() {
  static std::atomic<HttpPanelLink*> link{nullptr};
  return link;
}

}  // namespace

// Release here pairs with acquire in the getter: a thread that sees the pointer also sees what was
// written to the object before it was set. Ownership stays with the caller.
void SetHttpPanelLink(HttpPanelLink* link) { PanelLink().store(link, std::memory_order_release); }
HttpPanelLink* GetHttpPanelLink() { return PanelLink().load(std::memory_order_acquire); }

// Gives an empty string, not null, while no application object exists.
const char* ProgramName() {
  QELapp* app = GetApp();
  return app != nullptr ? app->programName : "";
}

// The third argument is the lowest level admitted and the last one is the table.
void RegisterFrameworkResources(HttpRouteTable& routes) {
  routes.Register(&DevicesVersionsResource(), "/xml/devices;/json/devices", 0, 0);
  routes.Register(&RemoteDisplayResource(), "/remote*", 5, 0);

  routes.Register(&RootResource(), "/", 0, 1);
  routes.Register(&MachineInfoResource(), "/info.html", 0, 1);
  routes.Register(&LogActivityResource(), "/log.html*", 0, 1);
  routes.Register(&LogDebugResource(), "/json/logs/debug*", 0, 1);
  routes.Register(&LogDownloadResource(), "/Logs-*", 0, 1);
  routes.Register(&ParametersPageResource(), "/parameters", 0, 1);
  routes.Register(&ParametersListResource(), "/json/parms", 0, 1);
  routes.Register(&BackupNameResource(), "/json/backupname", 0, 1);
  // A backup: administrators; the account lists and "Passwords.par" only at the highest level.
  routes.Register(&BackupDownloadResource(), "/Backup-*", 3, 1);
  routes.Register(&SetParameterResource(), "/set_parm?*", 4, 1);
  // A restore rewrites the parameters: the level that may set them.
  routes.Register(&RestoreSelectionResource(), "/restore_selection", 4, 1);
  routes.Register(&RestoreResource(), "/restore", 4, 1);
  // The star brings in the sub-paths such as "/access_create_user"; level 1 only opens the page,
  // and the resource checks higher levels for each action.
  routes.Register(&AccessControlResource(), "/access*", 1, 1);
  routes.Register(&AutoMonitorPageResource(), "/auto_monitor", 4, 1);
  routes.Register(&AutoMonitorDataResource(), "/json/auto_monitor", 0, 1);
  routes.Register(&PidMonitorPageResource(), "/pid_monitor", 5, 1);
  routes.Register(&PidMonitorDataResource(), "/json/pid_monitor", 0, 1);
  routes.Register(&PhaseMonitorPageResource(), "/phase_monitor*", 4, 1);
  routes.Register(&PhaseMonitorDataResource(), "/json/phase_monitor", 0, 1);
  routes.Register(&PdoMonitorPageResource(), "/pdo_monitor?*", 4, 1);
  routes.Register(&PdoMonitorDataResource(), "/json/pdo_monitor?*", 0, 1);
  routes.Register(&ErrorsListResource(), "/errors", 0, 1);
}

QELhttp* StartFrameworkWebServer(int port, bool forward_dryer) {
  static std::once_flag registered;
  // A second call starts a server without entering the routes twice.
  std::call_once(registered, [] { RegisterFrameworkResources(HttpRouteTable::Instance()); });
  QELhttp* server = StartHttpServer("/", port);
  if (forward_dryer) AddHttpForward("/torvix/", "127.0.0.1", 8082);
  return server;
}
