#include "machine/ctrl_entry.h"

#include "machine/plotter.h"

void CTRL_Control(int) {}
void CTRL_EnterLocalMode(int) {}

bool VZK_OnError(ErrorRecord*) { return true; }
