#pragma once
// The application services that the automation loop, the device base and the fieldbus use: the
// automation switches of the command line, the version list, the error registry and the error
// path to the main panel. Bound to the application object in one place.

#include "frameworklib/errors.h"

namespace framework_link {

// "-no_auto": the automation object does not start its loop.
bool NoAutomation();
// "-debug_auto": accessors are created disabled and the loop runs without the fieldbus.
bool DebugAutomation();
// Enters "name: version" in the application's version list.
void SetVersion(const char* name, const char* version);

// Registrations of the automation object's error texts: global, or for any device (unit name
// "$u"), or for any device and any axis ("$d").
void RegisterGlobalError(int code, int sub1, const char* message, int flags);
void RegisterAnyDeviceError(int code, int sub1, const char* message, int flags);
void RegisterAnyAxisError(int code, int sub1, const char* message, int flags);

// Formats the record of a key (ErrorRegistry::GlobalKey or DeviceKey), lets the automation
// object's filter and then the application's filter decide, and posts it to the main panel
// (which then owns it) or drops it.
void PostAutomationError(const ErrorEntry& key);

}  // namespace framework_link
