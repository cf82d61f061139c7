#pragma once
// The start-up and exit steps of the application object that belong to other parts of the
// framework, one function each, so that InitInstance reads as its list of steps and each step
// can be completed where its part lives.

namespace startup {

// Initialises the write-filter library and the embedded-edition flag; false on failure.
bool InitWriteFilter();
// Shuts the write-filter library down.
void ShutdownWriteFilter();
// Sets the language table's localisation-check flag ("-check_localization").
void SetLocalizationCheck(bool on);
// Loads the account lists from "admins.dat" and "users.dat".
void LoadUsers();
// Loads the language table from "Languages.csv".
void LoadLanguages();
// Registers the framework's error texts 900 to 905.
void RegisterFrameworkErrors();
// Registers the automation object's drive errors 501 to 515.
void RegisterDriveErrors();
// Saves every changed parameter, first picking up changes made in bound variables.
void SaveChangedParameters();
// Creates the four "QEL." framework parameters bound to the application object's fields.
void CreateFrameworkParameters();

}  // namespace startup
