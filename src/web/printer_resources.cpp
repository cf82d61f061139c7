/*
 * Ties the printer's web resource objects to the URL patterns they answer, in the route tables
 * passed in. Each accessor hands out one function-local object, so the address stored by a
 * registration stays good while the program runs. The last argument of a row names its table: 0
 * for the printer's own rows, 1 for the environment data. Table order decides which resource a URL
 * reaches, so a new row's place matters as much as its pattern.
 */
#include "web/printer_resources.h"

#include "web/resources.h"

using namespace web;

void RegisterPrinterResources(HttpRouteTable& routes) {
  routes.Register(&MainMenuResource(), "/menu.html", 0, 0);
  routes.Register(&PrinterInfoPageResource(), "/info*", 0, 0);
  routes.Register(&PrinterInfoResource(), "/xml/info;/json/info", 0, 0);
  routes.Register(&PrinterUsageResource(), "/xml/usage;/json/usage", 0, 0);
  routes.Register(&PrinterStatusPageResource(), "/status", 1, 0);
  routes.Register(&PowerOffResource(), "/power_off", 3, 0);
  routes.Register(&AbortJobResource(), "/abort_job", 3, 0);
  routes.Register(&PauseJobResource(), "/pause_job", 3, 0);
  routes.Register(&InkConfigResource(), "/xml/inkconfig;/json/inkconfig", 0, 0);
  routes.Register(&InkUsagePageResource(), "/inkusage*", 1, 0);
  routes.Register(&HeadsPageResource(), "/heads*", 1, 0);
  routes.Register(&HeadsResource(), "/xml/heads;/json/heads", 0, 0);
  routes.Register(&JobListPageResource(), "/pjlist*;/PrintedJobs*", 1, 0);
  routes.Register(&JobDetailsPageResource(), "/json/job;/json/job?id=", 0, 0);
  routes.Register(&EventLogPageResource(), "/eventlog*", 1, 0);
  routes.Register(&EventLogSettingsResource(), "/setup_eventlog*", 3, 0);
  routes.Register(&WaveformEditorResource(), "/wfedit*", 5, 0);
  routes.Register(&WaveformListResource(), "/json/wf_list*", 0, 0);
  routes.Register(&WaveformLoadResource(), "/json/wf_load*", 0, 0);
  routes.Register(&StatusResource(), "/xml/status;/json/status", 0, 0);
  routes.Register(&JobDetailsResource(), "/xml/jobid*;/json/jobid*", 0, 0);
  routes.Register(&InkUsageResource(), "/xml/inkusage;/json/inkusage", 0, 0);
  routes.Register(&JobListResource(), "/xml/joblist*;/json/joblist*", 0, 0);
  routes.Register(&EventsResource(), "/xml/events*;/json/events*", 0, 0);

  routes.Register(&EnvironmentDataResource(), "/envlog.dat", 0, 1);
  // This resource also looks for "?" in the URL: without a query it adds the daily averages, with
  // one it sends only the chosen day's curves.
  routes.Register(&EnvironmentInfoResource(), "/json/envlog*;/xml/envlog*", 0, 1);
}
