/*
 * Gives PlxApp::CreateParameters an empty body, so calling it defines nothing.
 */
#include "app/plx_app.h"

void PlxApp::CreateParameters() {}
