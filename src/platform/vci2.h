#pragma once
// Stand-in for the CAN interface card's older driver library, the one the flashing tool drives:
// boards prepared by type and index, CAN line 0 with classic bit timing, transmit and receive
// queues, one-identifier receive filter. Results follow that driver: 1 success for the set-up
// calls, a board handle (>= 0) from VCI2_PrepareBoard, the number of objects read from
// VCI_ReadQueObj, and for a transmit 1 taken, 0 not taken (try again) or kErrorTransmit.
//
// Boards and the registered-board list come from a small configuration file in place of the
// card's registry keys (see RegisteredBoards). The card's line is the virtual bus of
// vci_line.h; in a process of its own the tool joins the hub named by PLX_CAN_LINK. A frame
// taken for transmission is queued on the bus at once and delivered when the program next
// reads or waits on its receive queue, stops or resets the line (its user waits for an answer
// after every run of frames): a run costs the bus one wake-up instead of one per frame.
//
// Threads: one user at a time; frames arrive on the bus's thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::vci2 {

constexpr int kErrorTransmit = -6;

// Queue types of VCI_ConfigQueue.
constexpr int kQueueTransmit = 0;
constexpr int kQueueReceive = 1;

// One received CAN object.
struct ReceiveObject {
  std::uint32_t time_stamp = 0;
  std::uint32_t id = 0;
  std::uint8_t length_rtr = 0;  // data length in bits 0-3, remote request in bit 4
  std::uint8_t data[8] = {};
  std::uint8_t status = 0;      // kStatusOverrun: the queue lost frames
};
constexpr std::uint8_t kStatusOverrun = 0x80;

int VCI2_PrepareBoard(int board_type, int board_index);
int VCI_InitCan(int board, int line, std::uint8_t btr0, std::uint8_t btr1, int mode);
int VCI_ConfigQueue(int board, int line, int queue_type, int size, int limit, int time,
                    int time_stamp_resolution, std::uint16_t* queue);
int VCI_StartCan(int board, int line);
// Stops the line (needed before the receive filter changes) and empties nothing.
int VCI_ResetCan(int board, int line);
// mode 0 with mask 0 opens the filter; mode 1 admits only `id` under `mask`.
int VCI_SetRxFilter(int board, int queue, int mode, std::uint32_t id, std::uint32_t mask);
int VCI_ReadQueObj(int board, int queue, int count, ReceiveObject* objects);
int VCI_TransmitObj(int board, int queue, std::uint32_t id, int length, const std::uint8_t* data);
// Closing calls: reset the board, then release it.
int VCI_ResetBoard(int board);
int VCI_CancelBoard(int board);

// Waits up to timeout_ms of real time for an object in a receive queue; false when none came.
bool WaitReceive(int board, int queue, std::int64_t timeout_ms);

// The registered boards, as the card's registry keys "SOFTWARE\IXXAT\hw\NNNN" would list them:
// number and the value of "ENABLED" (absent: 0), in key order. Read from the file named by
// PLX_IXXAT_HW, else "ixxat_hw.txt" in the working folder; lines "hw NNNN ENABLED" and
// "board TYPE INDEX" (boards present; without any, one board of type 7 index 0).
struct RegisteredBoard {
  int number = 0;
  std::uint32_t enabled = 0;
};
std::vector<RegisteredBoard> RegisteredBoards();

}  // namespace platform::vci2
