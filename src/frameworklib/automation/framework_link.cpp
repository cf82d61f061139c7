#include "frameworklib/automation/framework_link.h"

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

void RegisterGlobalError(int code, int sub1, const char* message, int flags) {
  RegisterError(code, sub1, message, flags);
}

void RegisterAnyDeviceError(int code, int sub1, const char* message, int flags) {
  RegisterError(AnyDevice(), code, sub1, 0, message, flags);
}

void RegisterAnyAxisError(int code, int sub1, const char* message, int flags) {
  RegisterError(AnyDevice(), ErrorAxis{-2}, code, sub1, message, flags);
}

void PostAutomationError(const ErrorEntry& key) {
  ErrorRegistry& registry = GetErrorRegistry();
  registry.Deliver(registry.FormatError(key, false), true);
}

}  // namespace framework_link
