#pragma once
// The head-controller client's host in the program: its settings are the printer's parameters
// with the start-up choices (model, virtual controllers, switch mode, "-no_heads", "-no_ctrl"),
// the ink set the application computed; its machine is the machine control; its heads history,
// versions and package folder are the application's; the job's ink rows are the printed-job
// record's. Installed with the print path, before the heads start.

namespace print {
class HeadHost;
}

// The program's host (one per process).
print::HeadHost& ProgramHeadHost();
// Installs it as the client's host.
void InstallHeadHost();
