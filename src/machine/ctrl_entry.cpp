#include "machine/ctrl_entry.h"

#include "machine/plotter.h"


