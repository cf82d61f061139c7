#pragma once
// The firmware update of one CAN node through its boot loader, over the CAN interface card's
// native channel: the SDO request that starts the boot loader (object 4800h), the handshake, the
// S-record file sent line by line with a running byte sum acknowledged per line, the line count,
// and the restart. The update runs on the caller's thread (device start-up during the fieldbus
// start) and blocks it for at least 10 s; one update runs at a time in the process.

#include <cstdint>

namespace fieldbus::canopen {

// name: the device's name (progress texts); sdo_request: first ask the node's application to
// start its boot loader. 0 done, 1 the node answered the request wrongly, -1 any other failure
// (file missing, no channel, time-out, wrong answer, checksum mismatch).
using CanBootloaderUpdateFn = int (*)(const char* name, int node, const char* file,
                                      bool sdo_request);

// Replaces the dialogue (tests of the accessor; null: the dialogue over the native channel).
void SetCanBootloaderUpdate(CanBootloaderUpdateFn update);

// The channel of the native library: open on line 0 of the first device at 500 kbit/s, close,
// one receive identifier, send and receive data messages. Each returns 0 or the library's code
// (after formatting it into the process-wide error text).
int VciOpenChannel();
int VciCloseChannel();
int VciSetFilter(std::uint32_t id);
// Posts one data message; a full transmit queue is retried for at most 2 s. 0 posted, 1 not.
int VciSendMessage(std::uint32_t id, const void* data, int length);
// Waits up to timeout_ms for a data message and copies its bytes (at most 8) to data: 0, or 1 on
// time-out or a message that is no plain data frame, or the library's code of a failed read.
int VCI3_RecvMessage(std::uint8_t* data, int timeout_ms);

}  // namespace fieldbus::canopen

int CanBootloaderUpdate(const char* name, int node, const char* file, bool sdo_request);
