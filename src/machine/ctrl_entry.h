#pragma once
// Entry points of the machine control that the application calls before the machine control's
// own parts exist. Each does what its comment says until the machine control fills it.

struct ErrorRecord;

// The machine control's lifecycle; at shut-down the panel's loop code. Nothing yet.
void CTRL_Control(int kind);
// Local mode; the crash callback passes 0. Nothing yet.
void CTRL_EnterLocalMode(int wait);
