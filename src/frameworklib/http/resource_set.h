#pragma once
// The framework's resource objects, one function-local object each, for the registration in
// framework_resources.cpp (which keeps the table order in one place).

#include "frameworklib/http_text.h"

QELhttpresource& RootResource();
QELhttpresource& MachineInfoResource();
QELhttpresource& DevicesVersionsResource();
QELhttpresource& RemoteDisplayResource();

QELhttpresource& ParametersPageResource();
QELhttpresource& ParametersListResource();
QELhttpresource& BackupNameResource();
QELhttpresource& BackupDownloadResource();
QELhttpresource& SetParameterResource();
QELhttpresource& RestoreSelectionResource();
QELhttpresource& RestoreResource();

QELhttpresource& LogActivityResource();
QELhttpresource& LogDebugResource();
QELhttpresource& LogDownloadResource();
QELhttpresource& ErrorsListResource();

QELhttpresource& AccessControlResource();

QELhttpresource& AutoMonitorPageResource();
QELhttpresource& AutoMonitorDataResource();
QELhttpresource& PidMonitorPageResource();
QELhttpresource& PidMonitorDataResource();
QELhttpresource& PhaseMonitorPageResource();
QELhttpresource& PhaseMonitorDataResource();
QELhttpresource& PdoMonitorPageResource();
QELhttpresource& PdoMonitorDataResource();

// The program's file name without folder and extension, for page titles.
const char* ProgramName();
