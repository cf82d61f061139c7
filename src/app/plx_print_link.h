#pragma once
// Plugs the print path into the program: where its print-mode and job settings come from, the
// machine control behind its machine seam, the swathe dumps; then builds the print modes and sweeps
// swathe mappings a previous run left behind. Boot thread, once the parameters are loaded.

#include "print/print_modes.h"

void InstallPrintPath();

// What the print modes are built from: the model, the options and the parameters; the lists
// built go back to the parameters that offer them (print mode 1321, direction 1322, dot size
// 1314, "Settings.ActiveHeadsRows").
print::PrintModeSettings ProgramPrintModeSettings();
