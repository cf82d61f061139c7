#pragma once
// The machine control's entry points that the application calls: the lifecycle, local mode and
// the unit-error hook (declared with the rest of the control).

#include "machine/ctrl_control.h"
