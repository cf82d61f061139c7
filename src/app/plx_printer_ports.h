#pragma once
// The application's answers to the printer's service ports (StatusPort, ControlPort): ink set,
// model, machine information and the main panel.

namespace plx_app {

// Installs the program's host once; later calls do nothing.
void InstallPrinterPortsHost();

}  // namespace plx_app
