#pragma once
// Plugs the print path into the program: where its print-mode and job settings come from, the
// machine control behind its machine seam, the swathe dumps; then builds the print modes and sweeps
// swathe mappings a previous run left behind. Boot thread, once
// the parameters are loaded.

void InstallPrintPath();
