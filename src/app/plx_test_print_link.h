#pragma once
// The internal test prints on the program's panel and machine control: installs the host through
// which TestDrawControl reaches them, and the panel's image loader for the "Print bitmap" print.
// Boot thread, once, with the print path.

#include <memory>

namespace print {
class TestPrintHost;
}

void InstallTestPrints();
// The host alone, over the running program; for tests.
std::unique_ptr<print::TestPrintHost> MakeTestPrintHost();
