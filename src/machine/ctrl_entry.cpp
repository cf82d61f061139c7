#include "machine/ctrl_entry.h"

#include "machine/plotter.h"

bool VZK_OnError(ErrorRecord*) { return true; }
