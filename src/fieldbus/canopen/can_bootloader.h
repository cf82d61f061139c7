#pragma once
// The firmware update of one CAN node through its boot loader, over the CAN interface's native
// channel. The dialogue itself is installed by the program that has it; until then an update
// fails as with no channel.

namespace fieldbus::canopen {

// name: the device's name (progress texts); sdo_request: first ask the node's application to
// start its boot loader. 0 done, 1 the node answered the request wrongly, -1 any other failure
// (file missing, no channel, time-out).
using CanBootloaderUpdateFn = int (*)(const char* name, int node, const char* file,
                                      bool sdo_request);

// Installs the update (null: none).
void SetCanBootloaderUpdate(CanBootloaderUpdateFn update);

}  // namespace fieldbus::canopen

int CanBootloaderUpdate(const char* name, int node, const char* file, bool sdo_request);
