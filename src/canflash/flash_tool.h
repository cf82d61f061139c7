#pragma once
// The CAN flashing tool: rewrites the firmware of one board from a Motorola S-record file
// through the CAN interface card's driver. It finds and opens the card, sets CAN line 0 to
// 125 kbit/s, optionally resets the node into its boot loader by an SDO write (object 4800h),
// waits for the boot loader's announcement, shakes hands and streams the records in 80-byte
// blocks, each confirmed by the block's byte sum; the run's result is the process exit code.
//
// Threads: one; waits poll the driver's receive queue against the platform clock.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace canflash {

enum Result : int {
  kUpdateDone = 0,
  kBoardNotFound = 1,
  kCantOpenFile = 2,
  kFileCorrupted = 3,
  kPipeSetupError = 4,  // never by the tool: the caller's, when the tool cannot be started
  kPrepareBoardFailed = 5,
  kInitCanFailed = 6,
  kConfigQueueTxFailed = 7,
  kConfigQueueRxFailed = 8,
  kStartCanFailed = 9,
  kReadQueObjFailed = 10,
  kResetSdoSend = 11,
  kResetSdoReceive = 12,
  kResetSdoCheck = 13,
  kSetRxFilterFailed = 14,
  kRecvTimeout = 15,
  kRecvError = 16,
  kSendError = 17,
  kEchoChecksumError = 18,
  kNodeMissing = 19,
};

// The fixed text of a result code ("Unknown error" outside the table).
const char* ResultText(int code);

struct Arguments {
  bool reset = false;
  bool log = false;
  std::optional<int> node;  // from the last "-node=" argument that reads as a number
  std::string file;         // the last argument
};

// Each option is found as a substring of any argument.
Arguments ParseArguments(int argc, const char* const* argv);

class FlashTool {
 public:
  // out takes the progress dots, err the diagnostics (only with log).
  FlashTool(int node, bool log, std::FILE* out, std::FILE* err);

  int FlashBoard(const std::string& file, bool reset);

  // Sets the expected identifier to node + base and the receive filter to it: 0 or 14.
  int CAN_SetRxFilter(std::uint32_t base);
  // Waits up to timeout_100ms x 100 ms for a frame of the expected identifier: 0 (its bytes in
  // data), 15 or 16.
  int CAN_Recv(std::uint8_t* data, int timeout_100ms);
  // Sends 1 to 8 bytes of the firmware stream, split at the 80-byte block boundary and waiting
  // for the block's sum there: 0, 17 or 18.
  int CAN_SendCounted(const std::uint8_t* data, int length);
  // Streams the file's records and the end byte and checks the final sum: 0, 2, 3, 17 or 18.
  int SendSRecords(const std::string& file);

 private:
  int Prepare(int board_type, int board_index);
  // The CAN line at 125 kbit/s, both queues, start, and the receive queue emptied.
  int SetUp();
  bool FindBoard(int* index);
  int ResetNode();
  int Handshake();
  int SendFrame(std::uint32_t id, const std::uint8_t* data, int length);
  void Close();
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

  const int node_;
  const bool log_;
  std::FILE* out_;
  std::FILE* err_;
  int board_ = -1;
  std::uint16_t tx_queue_ = 0;
  std::uint16_t rx_queue_ = 0;
  std::uint32_t expected_id_ = 0;
  int block_size_ = 80;
  int block_count_ = 0;
  std::uint8_t block_sum_ = 0;
};

// The whole program: arguments, the flash, the closing lines with "-log"; returns the exit code.
int RunVantelFlash(int argc, const char* const* argv, std::FILE* in, std::FILE* out,
                   std::FILE* err);

}  // namespace canflash
