#pragma once
// The command table's state and its pure decisions.

#include <atomic>
#include <functional>
#include <vector>

// The pressure roll's selected mode (0 stopped, 1 pendulum, 2 automatic) and the mode in force,
// copied when remote mode is entered.
extern std::atomic<int> PressureRollMode;
extern std::atomic<int> PressureRollAppliedMode;

// The page a command shows; null for a command that is no page switch.
const char* PageOfCommand(int id);
// The commands that start an internal test print of their own id.
bool TestPrintCommand(int id);
// The colours "clean all" selects: each cleanable colour below the colour count; on models 10,
// 11 and 14 with tanks, colours 0 to 3 and their pairs 7 to 4.
std::vector<int> CleanAllSelection(int model, int colours, int tanks,
                                   const std::function<bool(int)>& cleanable);
