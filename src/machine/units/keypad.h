#pragma once
// The operator keypad of models 12 and 13: which panel command each key posts, which key states
// reach the machine record, which other inputs act as keys and which variables light the lamps.
// The keypad device itself posts the commands from the automation loop.
//
// Threads: the builder runs while the automation loop is stopped.

// Makes the keypad ("Keypad", 202, line can1 node 2 of board 1), registers it, stores it in
// KeypadDevice and configures its keys and lamps.
void CTRL_AddKeypad();
