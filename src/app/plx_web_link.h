#pragma once
// Joins the printer's web resources to the operator pages and the machine's outputs: installs
// the host through which the web commands reach them. The boot calls it before the web server
// starts.

namespace plx_app {

void InstallWebHost();

}  // namespace plx_app
