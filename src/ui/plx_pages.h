#pragma once
// The forty-one operator pages of the main panel, registered under their names by one explicit
// call before the panel shows its first page (the panel's constructor makes it), in the order
// of the page list.
//
// Threads: RegisterPlxPages on the user-interface thread, before the panel's loop runs.

#include <atomic>

// Registers every page once; later calls change nothing.
void RegisterPlxPages();
inline constexpr int kPlxPageCount = 41;
// The name of the page at that place of the registration order; null outside 0 .. 40.
const char* PlxPageName(int index);

// The id the logs page was opened with: 1436 shows it under the information menu, 1437 under
// the parameters menu. Set by the main panel before it shows the page.
inline constexpr int kLogsFromInfo = 1436;
inline constexpr int kLogsFromParms = 1437;
extern std::atomic<int> LogsPageOrigin;
