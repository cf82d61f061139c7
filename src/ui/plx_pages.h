#pragma once
// The operator pages of the main panel, registered under their names by one explicit call
// before the panel shows its first page (the panel's constructor makes it).
//
// Threads: RegisterPlxPages on the user-interface thread, before the panel's loop runs.

// Registers every page once; later calls change nothing.
void RegisterPlxPages();
