#pragma once
// The application's answers to the printer's service ports (StatusPort, ControlPort): ink set,
// model, machine information and the main panel.

#include "frameworklib/command_options.h"

namespace plx_app {

// The options that move the ports' limits: clients at once, and the megabytes of one copied file
// and of one firmware update.
inline constexpr NumberOption kPortClientsOption{"-port_clients", 1, 256};
inline constexpr NumberOption kCopyFileLimitOption{"-copyfile_limit_mb", 1, 4095};
inline constexpr NumberOption kFwUpdateLimitOption{"-fw_update_limit_mb", 1, 4095};

// Installs the program's host once; later calls do nothing.
void InstallPrinterPortsHost();

}  // namespace plx_app
