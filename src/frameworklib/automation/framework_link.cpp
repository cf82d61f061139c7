#include "frameworklib/automation/framework_link.h"

#include "frameworklib/log.h"
#include "frameworklib/qelapp.h"

namespace framework_link {

bool NoAutomation() {
  const QELapp* app = GetApp();
  return app != nullptr && app->noAutomation.load(std::memory_order_acquire);
}

bool DebugAutomation() {
  const QELapp* app = GetApp();
  return app != nullptr && app->debugAutomation.load(std::memory_order_acquire);
}

void SetVersion(const char* name, const char* version) {
  if (QELapp* app = GetApp()) app->SetVersion(name, version);
}

void RegisterGlobalError(int, int, const char*, int) {}
void RegisterAnyDeviceError(int, int, const char*, int) {}
void RegisterAnyAxisError(int, int, const char*, int) {}

void PostAutomationError(const ErrorKey& key) {
  LogPrint(GetLog(), 0, "SetError: #%d,%d,%d,%d %s", key.code, key.sub1, key.sub2, key.sub3,
           key.text ? key.text : "");
}

}  // namespace framework_link
