#include "frameworklib/startup_steps.h"

#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/writefilter.h"

namespace startup {

bool InitWriteFilter() { return WriteFilterInit(); }
void ShutdownWriteFilter() { WriteFilterShutdown(); }
void SetLocalizationCheck(QELapp& app, bool on) { app.Languages().SetCheckLocalization(on); }
void LoadUsers(QELapp& app) { app.Users().LoadUsers(UserAccounts::kAdminsFile, UserAccounts::kUsersFile); }
void LoadLanguages(QELapp& app) { app.Languages().LoadLanguages(LanguageTable::kFileName); }
void RegisterFrameworkErrors() { RegisterFrameworkErrorTexts(GetErrorRegistry()); }
void RegisterDriveErrors() {}
void SaveChangedParameters() { QELparm::SaveChanged(true); }

}  // namespace startup
