#pragma once
// The application's boot thread, which QELapp::CreateParmsAndBoot starts: owned, so that the
// program's exit path waits for it instead of ending the process beneath it.

// Waits until the boot thread has ended; at once when none was started. The application asks
// the boot's work to end first. Not from the boot thread itself.
void JoinBootThread();
