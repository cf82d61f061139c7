#include "frameworklib/startup_steps.h"

#include "frameworklib/writefilter.h"

namespace startup {

bool InitWriteFilter() { return WriteFilterInit(); }
void ShutdownWriteFilter() { WriteFilterShutdown(); }
void SetLocalizationCheck(bool) {}
void LoadUsers() {}
void LoadLanguages() {}
void RegisterFrameworkErrors() {}
void RegisterDriveErrors() {}
void SaveChangedParameters() {}
void CreateFrameworkParameters() {}

}  // namespace startup
