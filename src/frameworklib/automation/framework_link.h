#pragma once
// The application services that the automation loop, the device base and the fieldbus use: the
// automation switches of the command line, the version list, the error registry and the error
// path to the main panel. Bound to the application object in one place.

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

struct ErrorKey {
  int unit = 0;                   // 0: not tied to a device
  const char* unit_name = nullptr;
  int axis = -1;                  // -1: no axis
  const char* axis_name = nullptr;
  int code = 0;
  int sub1 = 0;
  int sub2 = 0;
  int sub3 = 0;
  const char* text = nullptr;
};

// Formats the record, lets the automation object's filter and then the application's filter
// decide, and posts it to the main panel (which frees it) or frees it.
void PostAutomationError(const ErrorKey& key);

}  // namespace framework_link
