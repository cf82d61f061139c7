#pragma once
// The application's calls into the per-model defaults, kept in one place.

// Panel command 935 on models 10, 11 and 14: the model's defaults written over every parameter,
// then the print window limited to the printing width ("Status.PrintStart" 0 .. width,
// "Status.PrintWidth" 10 .. width).
void ApplyPanelModelDefaults();
