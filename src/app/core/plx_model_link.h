#pragma once
// The application's calls into the printer's parameter definitions, kept in one place.

// Before the definitions run: the selected model and the model display names, by id.
void HandOverModelToParameters();

// Panel command 935 on models 10, 11 and 14: the model's defaults written over every parameter,
// then the print window limited to the printing width ("Status.PrintStart" 0 .. width,
// "Status.PrintWidth" 10 .. width).
void ApplyPanelModelDefaults();
