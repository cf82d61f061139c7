#pragma once
// The printer-control thread and the job motion plan on the program's machine control: builds the
// adapter over the machine control, the machine record and the units, and installs the print-job
// motion control as the job engine's printer control. Boot thread, once, after the print path.

#include <memory>

namespace print {
class PlanMachine;
class PrintControlMachine;
class PrintJobControl;
}  // namespace print

void InstallPrintControl();
// The adapter alone, over the running machine control; for tests.
std::unique_ptr<print::PrintControlMachine> MakeControlLink(bool always_remote);
// The motion plan over the running machine control, as the installed control plans; for tests.
std::unique_ptr<print::PlanMachine> MakePlanLink();
