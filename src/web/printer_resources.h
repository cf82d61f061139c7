#pragma once
// The printer's web resources: job documents and pages, printer information, usage, status and
// menu, the operator event log, heads and inks, the waveform editor, the web commands and the
// environment data.
//
// RegisterPrinterResources enters them into the route tables: table 0's printer rows first,
// then the environment data at the head of table 1. Call it once at start-up before the
// framework's resources are registered and before the server starts (the tables' order decides
// which resource a URL reaches); tests may register into tables of their own.

#include "frameworklib/http/route_table.h"

void RegisterPrinterResources(HttpRouteTable& routes);
