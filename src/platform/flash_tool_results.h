#pragma once
// The CAN flashing tool's results: its exit code is the index of its text. The tool writes them,
// the units' firmware update reads them.

namespace platform {

inline constexpr const char* kFlashToolResultTexts[] = {
    "Update done!",
    "Board not found",
    "Can't open file",
    "File corrupted",
    "Pipe Setup Phase error",
    "VCI_PrepareBoard failed",
    "VCI_InitCan failed",
    "VCI_ConfigQueue_Tx failed",
    "VCI_ConfigQueue_Rx failed",
    "VCI_StartCan failed",
    "VCI_ReadQueObj failed",
    "CAN Reset SDO failed (Send Phase)",
    "CAN Reset SDO failed (Receive Phase)",
    "CAN Reset SDO failed (Check Phase)",
    "CAN Set Rx Filter failed",
    "CAN Recv timeout",
    "CAN Recv error",
    "CAN Send error",
    "Echo/Checksum error",
    "Node number missing",
};

}  // namespace platform
