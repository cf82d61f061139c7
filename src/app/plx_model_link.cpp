/*
 * Gives ApplyPanelModelDefaults an empty body, so calling it changes nothing.
 */
#include "app/plx_model_link.h"

void ApplyPanelModelDefaults() {}
