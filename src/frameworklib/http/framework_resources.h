#pragma once
// The framework's web resources: parameters and backups, logs, access control, the monitor
// pages, the root and machine pages, the version list and the remote display.
//
// RegisterFrameworkResources enters them into the route tables: the version list and the
// remote display at the end of table 0 (call it after the printer's resources are registered),
// everything else into table 1, in the order the tables must keep. Call it once at start-up,
// before the server starts; tests may register into tables of their own.

#include "frameworklib/http/route_table.h"

void RegisterFrameworkResources(HttpRouteTable& routes);

class QELhttp;
// The boot's web start: registers the framework's resources into the process-wide tables (once)
// and starts the server with the prefix "/" on port (80; the address map moves it when the
// program may not bind it). With forward_dryer the requests under "/torvix/" go to the dryer's
// own web service on 127.0.0.1:8082.
QELhttp* StartFrameworkWebServer(int port, bool forward_dryer);

// The folder of uploaded backups waiting for their restore (relative to the working directory).
inline constexpr const char* kRestoreUploadFolder = "RestoreUploads";
