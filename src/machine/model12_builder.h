#pragma once
// The machine builder of models 12 and 13 (safety controller, Z axis of its own, belt heater,
// belt washer, moving roll, operator keypad; model 12 with two carriages and two ink-supply
// boards) and their error hook VZK_OnError (declared with the machine object).
//
// Threads: the builder runs while the machine control starts (the loop is not running);
// VZK_OnError on the thread that raised the error, as a rule the loop.

#include "machine/plotter.h"

// Builds the machine (always true: a device the factory could not make leaves its slot empty).
bool CTRL_BuildModel12Machine(PLOTTER& machine);
