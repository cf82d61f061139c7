#pragma once
// The start-up and exit steps of the application object that belong to other parts of the
// framework, one function each, so that InitInstance reads as its list of steps and each step
// is completed where its part lives.

class QELapp;

namespace startup {

// Initialises the write-filter library and the embedded-edition flag; false on failure.
bool InitWriteFilter();
// Shuts the write-filter library down.
void ShutdownWriteFilter();
// Sets the language table's localisation-check flag ("-check_localization").
void SetLocalizationCheck(QELapp& app, bool on);
// Loads the account lists from "admins.dat" and "users.dat".
void LoadUsers(QELapp& app);
// Loads the language table from "Languages.csv".
void LoadLanguages(QELapp& app);
// Registers the framework's error texts 900 to 905.
void RegisterFrameworkErrors();
// Registers the automation object's drive errors 501 to 515 through the registrar the program
// installed (the automation library sits above the framework, so it is handed down).
void RegisterDriveErrors();
void SetDriveErrorRegistrar(void (*registrar)());
// Saves every changed parameter, first picking up changes made in bound variables.
void SaveChangedParameters();

}  // namespace startup
