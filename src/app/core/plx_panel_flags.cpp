/*
 * Holds the storage of two process-wide atomic flags, both initially false.
 */
#include "app/core/plx_panel_flags.h"

std::atomic<bool> DryerPanelShown{false};
std::atomic<bool> PowerOffAllowed{false};
