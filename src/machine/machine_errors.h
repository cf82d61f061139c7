#pragma once
// The machine's error texts in the application's error registry.

// The application's own codes: parameters, head communication, network ports, RIP commands,
// carriage overrun. Called by the start-up hook before the panel runs.
void RegisterApplicationErrors();
