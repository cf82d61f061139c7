#pragma once
// The internal test prints on the program's panel and machine control: installs the host through
// which TestDrawControl reaches them, and the panel's image loader for the "Print bitmap" print.
// Boot thread, once, with the print path.

#include <atomic>
#include <cstdint>

void InstallTestPrints();

// Machine fields that the test-print stop reads and writes and that the machine record does not
// keep yet: the "ServiceButton" input, the request that drops "ServiceMode" for 500 ms, and the
// panel's flag for a panel shown on request of the dryer program.
struct TestPrintMachineFields {
  std::atomic<std::uint8_t> service_button{0};
  std::atomic<std::uint8_t> service_mode_request{0};
  std::atomic<std::uint8_t> dryer_panel_shown{0};
};
TestPrintMachineFields& TestPrintFields();
