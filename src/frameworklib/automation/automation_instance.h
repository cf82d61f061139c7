#pragma once
// Makes an automation object the process-wide one again (QELauto::Instance, its OnError taking
// the registry's device and automation errors). Constructing an automation object makes it the
// process-wide one and its end leaves none: where an object of its own ran beside the machine's
// and ended (tests), the machine's is put back with this. Not for a loop's thread.

class QELauto;

void ReinstateAutomation(QELauto& automation);
