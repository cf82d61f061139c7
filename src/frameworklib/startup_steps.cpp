#include "frameworklib/startup_steps.h"

#include <atomic>

#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/writefilter.h"

namespace startup {

bool InitWriteFilter() { return WriteFilterInit(); }
void ShutdownWriteFilter() { WriteFilterShutdown(); }
void SetLocalizationCheck(QELapp& app, bool on) { app.Languages().SetCheckLocalization(on); }
void LoadUsers(QELapp& app) { app.LoadUsers(); }
void LoadLanguages(QELapp& app) { app.Languages().LoadLanguages(LanguageTable::kFileName); }
void RegisterFrameworkErrors() { RegisterFrameworkErrorTexts(GetErrorRegistry()); }
namespace {
std::atomic<void (*)()>& DriveErrorRegistrar() {
  static std::atomic<void (*)()> registrar{nullptr};
  return registrar;
}
}  // namespace

void SetDriveErrorRegistrar(void (*registrar)()) { DriveErrorRegistrar().store(registrar); }

void RegisterDriveErrors() {
  if (auto* registrar = DriveErrorRegistrar().load()) registrar();
}
void SaveChangedParameters() { QELparm::SaveChanged(true); }

}  // namespace startup
