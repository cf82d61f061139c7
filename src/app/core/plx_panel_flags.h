#pragma once
// Process-wide flags of the operator pages that other layers read.
//
// Threads: each flag has one writing side (the user-interface thread) and is read from any
// thread; plain atomic loads and stores.

#include <atomic>

// True while the dryer unit's own panel is shown: the operation pages use their compact layout.
// Set by the status bar, cleared by the panel's commands and its error dialog.
extern std::atomic<bool> DryerPanelShown;

// True while the shown page lets the machine be switched off (start-up, local-mode and
// remote-mode pages keep it); the web power-off command acts only while it is set.
extern std::atomic<bool> PowerOffAllowed;
