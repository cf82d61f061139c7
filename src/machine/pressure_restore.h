#pragma once
// The pressure-restore thread of a heads cleaning cycle: it vents the tanks (after a normal or
// strong purge), brings them back to the working vacuum, then reopens the ink channel of each
// ink once the cycle has wiped its heads. Its progress is the phase "Restore Pres." of the
// cleaning object.
//
// Threads: started and joined by the cleaning cycle on the cycle's thread. The thread only sets
// outputs and waits; every wait is bounded at 40 s with a warning, and the abort byte ends it at
// the next look.

class HeadsCleaning;

// Clears the abort, sets the phase to the start state (1 ATMOSPHERIC or 2 NEGATIVE; 3 OPEN INLET
// runs only that step, any other state ends at once) and starts the thread. False when the thread
// could not be started (the phase is then DONE).
bool CTRL_StartPressureRestore(HeadsCleaning& cleaning, int start_state);
// Stores the abort, waits for the thread and returns its exit code (4; 0 when none ran).
int CTRL_JoinPressureRestore(HeadsCleaning& cleaning, bool abort);

// The bound of each wait of the thread and of the cycle's wait for the negative pressure.
constexpr int kPressureWaitLimitMs = 40000;
