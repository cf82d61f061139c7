#include "canflash/flash_tool.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <string_view>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/flash_tool_results.h"
#include "platform/srecord.h"
#include "platform/vci2.h"

namespace canflash {
namespace {

using platform::ParseSRecord;
using platform::SRecord;
using platform::SRecordError;

namespace vci = platform::vci2;

constexpr int kBoardTypeRegistered = 7;
constexpr int kSearchTypes[] = {7, 10, 100, 0};
constexpr int kSearchIndexes = 10;
constexpr int kResetAttempts = 6;
constexpr std::uint8_t kEndByte = 0x04;
// A frame the driver does not take is offered again; a line that stays off the bus (bus off)
// ends the run after this long.
constexpr std::int64_t kSendRetryMs = 2000;
// A line is at most 127 characters; one more for the terminator.
constexpr int kLineBuffer = 128;
// Frames that are no announcement restart the 10 s wait for it, within this overall bound.
constexpr std::int64_t kAnnounceLimitMs = 60000;


}  // namespace

const char* ResultText(int code) {
  const auto& texts = platform::kFlashToolResultTexts;
  if (code < 0 || code >= static_cast<int>(std::size(texts))) return "Unknown error";
  return texts[code];
}

Arguments ParseArguments(int argc, const char* const* argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.find("-reset") != std::string_view::npos) a.reset = true;
    if (arg.find("-log") != std::string_view::npos) a.log = true;
    if (arg.find("-node=") != std::string_view::npos) {
      // The option begins its argument: the number follows "-node=" or "-node=0x".
      const bool hex = arg.find("0x") != std::string_view::npos;
      // "-node=" has 6 characters and "-node=0x" has 8: for "-node=0x1F" the number starts at "1F"
      // and gives 31.
      const std::size_t at = hex ? 8 : 6;
      unsigned value = 0;
      int used = 0;
      // %n tells how many characters the number took, which must be all that is left: "-node=12a"
      // takes 2 of 3 and leaves node unchanged. The upper bound is 127, the highest CANopen node
      // number.
      if (arg.size() > at &&
          std::sscanf(argv[i] + at, hex ? "%X%n" : "%u%n", &value, &used) == 1 &&
          static_cast<std::size_t>(used) == arg.size() - at && value <= 0x7F) {
        a.node = static_cast<int>(value);
      }
    }
  }
  if (argc > 1) a.file = argv[argc - 1];
  return a;
}

FlashTool::FlashTool(int node, bool log, std::FILE* out, std::FILE* err)
    : node_(node), log_(log), out_(out), err_(err) {}

void FlashTool::Log(const char* format, ...) {
  if (!log_ || err_ == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(err_, format, args);
  va_end(args);
  std::fflush(err_);
}

int FlashTool::Prepare(int board_type, int board_index) {
  board_ = vci::VCI2_PrepareBoard(board_type, board_index);
  if (board_ < 0) {
    Log("VCI2_PrepareBoard failed\n");
    return kPrepareBoardFailed;
  }
  return kUpdateDone;
}

// The driver calls here return 1 for success, while this method returns 0. Each step has its own
// failure code; closing the card is left to FlashBoard.
int FlashTool::SetUp() {
  int r = vci::VCI_InitCan(board_, 0, 0x03, 0x1C, 0);  // 125 kbit/s
  if (r != 1) {
    Log("VCI_InitCan error code %d\n", r);
    return kInitCanFailed;
  }
  r = vci::VCI_ConfigQueue(board_, 0, vci::kQueueTransmit, 50, 0, 0, 100, &tx_queue_);
  if (r != 1) {
    Log("VCI_ConfigQueue(TX) error code %d\n", r);
    return kConfigQueueTxFailed;
  }
  r = vci::VCI_ConfigQueue(board_, 0, vci::kQueueReceive, 50, 0, 0, 100, &rx_queue_);
  if (r != 1) {
    Log("VCI_ConfigQueue(RX) error code %d\n", r);
    return kConfigQueueRxFailed;
  }
  r = vci::VCI_StartCan(board_, 0);
  if (r != 1) {
    Log("VCI_StartCan error code %d\n", r);
    return kStartCanFailed;
  }
  vci::ReceiveObject object;
  // Empties the receive queue until the driver reports 0 frames. A leftover frame would otherwise
  // reach CAN_Recv, which fails on a foreign identifier instead of skipping it.
  for (;;) {
    r = vci::VCI_ReadQueObj(board_, rx_queue_, 1, &object);
    if (r == 0) return kUpdateDone;
    if (r < 0) {
      Log("VCI_ReadQueObj error code %d\n", r);
      return kReadQueObjFailed;
    }
  }
}

// True with the index of the first enabled registered board (the card's keys are numbered from
// 0 without a gap); otherwise searches the board types and indexes and leaves the first board
// that could be prepared in board_ (none: -1).
bool FlashTool::FindBoard(int* index) {
  const auto registered = vci::RegisteredBoards();
  for (int number = 0;; ++number) {
    const auto key = std::find_if(registered.begin(), registered.end(),
                                  [number](const vci::RegisteredBoard& b) { return b.number == number; });
    if (key == registered.end()) break;
    if (key->enabled != 0) {
      *index = number;
      return true;
    }
  }
  for (int type : kSearchTypes) {
    for (int i = 0; i < kSearchIndexes; ++i) {
      Log("Trying board type %d index %d\n", type, i);
      board_ = vci::VCI2_PrepareBoard(type, i);
      if (board_ >= 0) {
        *index = i;
        // The board found here is already open, whereas a true result only names an index that
        // Prepare must still open. FlashBoard tells the cases apart by this result and board_.
        return false;
      }
    }
  }
  return false;
}

// Success means only that the driver took the frame; whether the node got it shows in its answer.
// A return of 0 from the driver is retried every millisecond, kErrorTransmit ends the call at
// once.
int FlashTool::SendFrame(std::uint32_t id, const std::uint8_t* data, int length) {
  const std::int64_t deadline = platform::MonotonicMs() + kSendRetryMs;
  for (;;) {
    const int r = vci::VCI_TransmitObj(board_, tx_queue_, id, length, data);
    if (r == vci::kErrorTransmit) return kSendError;
    if (r != 0) return 0;
    if (platform::MonotonicMs() >= deadline) return kSendError;
    platform::SleepMs(1);
  }
}

int FlashTool::CAN_SetRxFilter(std::uint32_t base) {
  expected_id_ = static_cast<std::uint32_t>(node_) + base;
  // The line is stopped while the filter changes and started again last. Node 5 with base 0x580
  // gives the identifier 0x585.
  if (vci::VCI_ResetCan(board_, 0) != 1) return kSetRxFilterFailed;
  vci::VCI_SetRxFilter(board_, rx_queue_, 0, 0xFFFF, 0);
  if (vci::VCI_SetRxFilter(board_, rx_queue_, 1, expected_id_, 0xFFFFFFFF) != 1) {
    return kSetRxFilterFailed;
  }
  return vci::VCI_StartCan(board_, 0) == 1 ? 0 : kSetRxFilterFailed;
}

// The queue is read before the clock is checked, so a frame already waiting is returned even at
// the deadline. An unexpected frame ends the call with kRecvError. data must hold 8 bytes.
int FlashTool::CAN_Recv(std::uint8_t* data, int timeout_100ms) {
  const std::int64_t deadline = platform::MonotonicMs() + std::int64_t{timeout_100ms} * 100;
  vci::ReceiveObject object;
  for (;;) {
    const int r = vci::VCI_ReadQueObj(board_, rx_queue_, 1, &object);
    if (r < 0) {
      Log("VCI_ReadQueObj error code %d\n", r);
      return kRecvError;
    }
    if (r > 0) break;
    const std::int64_t left = deadline - platform::MonotonicMs();
    if (left <= 0) {
      Log("CAN_Recv timeout\n");
      return kRecvTimeout;
    }
    // Wakes at once on a frame; the slice keeps the deadline on the platform clock.
    vci::WaitReceive(board_, rx_queue_, std::min<std::int64_t>(left, 5));
  }
  if (object.status == vci::kStatusOverrun) {
    Log("VCI_ReadQueObj Queue Overrun\n");
    return kRecvError;
  }
  if (object.id != expected_id_) {
    Log("VCI_ReadQueObj Unexpected ID\n");
    return kRecvError;
  }
  if ((object.length_rtr & 0x10) != 0) {
    Log("VCI_ReadQueObj Unexpected RTR\n");
    return kRecvError;
  }
  // Unused bytes are cleared, so a caller testing answer[0] to answer[3] of a short frame sees
  // zeros, not old data. The length field has four bits and can read up to 15, hence the limit of
  // 8.
  std::memset(data, 0, 8);
  std::memcpy(data, object.data, std::min(object.length_rtr & 0x0F, 8));
  return 0;
}

int FlashTool::CAN_SendCounted(const std::uint8_t* data, int length) {
  const auto id = static_cast<std::uint32_t>(0x640 + node_);
  auto add = [this](const std::uint8_t* bytes, int n) {
    for (int i = 0; i < n; ++i) block_sum_ = static_cast<std::uint8_t>(block_sum_ + bytes[i]);
  };
  // A piece that ends exactly on the boundary must take the path below, where the node's sum is
  // read: 76 + 4 is not below 80.
  if (block_count_ + length < block_size_) {
    add(data, length);
    block_count_ += length;
    return SendFrame(id, data, length);
  }
  // With 76 bytes counted and 8 to send, 4 complete the block, its sum is awaited, and the other 4
  // open the next one.
  const int first = block_size_ - block_count_;
  add(data, first);
  if (const int r = SendFrame(id, data, first); r != 0) return r;
  std::uint8_t answer[8];
  // The node answers with the block's byte sum modulo 256 within 2 s. A missing answer is reported
  // like a wrong one.
  if (CAN_Recv(answer, 20) != 0 || answer[0] != block_sum_) return kEchoChecksumError;
  block_sum_ = 0;
  block_count_ = 0;
  if (length > first) {
    add(data + first, length - first);
    block_count_ = length - first;
    return SendFrame(id, data + first, length - first);
  }
  return 0;
}

int FlashTool::SendSRecords(const std::string& file) {
  const auto size = platform::FileSize(file);
  std::FILE* f = std::fopen(platform::NativePath(file).c_str(), "rb");
  if (f == nullptr || !size) {
    if (f != nullptr) std::fclose(f);
    return kCantOpenFile;
  }
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  block_sum_ = 0;
  block_count_ = 0;
  std::int64_t characters = 0;
  std::int64_t dots = 0;
  char line[kLineBuffer];
  for (;;) {
    // Only a record of type 7 to 9 ends the loop, so a file that stops before one is incomplete.
    if (std::fgets(line, sizeof line, f) == nullptr) return kFileCorrupted;
    const std::size_t length = std::strlen(line);
    // A line that fills the buffer without its end is longer than any record the tool takes.
    if (length == sizeof line - 1 && line[length - 1] != '\n' && !std::feof(f)) {
      return kFileCorrupted;
    }
    SRecord record;
    if (ParseSRecord(std::string_view(line, length), &record) != SRecordError::None) {
      return kFileCorrupted;
    }
    const bool sent = record.type != '0' && record.type != '3' && record.type != '8' &&
                      record.count != 4;
    if (sent) {
      // The count byte goes first, then the bytes in pieces of up to 8: a length of 20 gives 8, 8
      // and 4. The type is not sent.
      if (const int r = CAN_SendCounted(&record.count, 1); r != 0) return r;
      for (int at = 0; at < record.length(); at += 8) {
        const int piece = std::min(8, record.length() - at);
        if (const int r = CAN_SendCounted(record.bytes.data() + at, piece); r != 0) return r;
      }
      // Estimates the line's characters, two per byte plus 8 for "S", type, count, checksum and CR
      // LF. A length of 18 gives 44, in a 4400-byte file 1 percent and so one dot.
      characters += 2 * record.length() + 8;
      const std::int64_t due = characters * 100 / std::max<std::int64_t>(*size, 1);
      if (dots < due) {
        for (; dots < due; ++dots) std::fputc('.', out_);
        std::fflush(out_);
      }
    }
    if (static_cast<unsigned char>(record.type) >= '7') break;
  }
  if (const int r = CAN_SendCounted(&kEndByte, 1); r != 0) return r;
  // A short last block reaches no boundary in CAN_SendCounted, so its sum is awaited here.
  std::uint8_t answer[8];
  if (CAN_Recv(answer, 20) != 0 || answer[0] != block_sum_) return kEchoChecksumError;
  std::fputc('.', out_);
  std::fflush(out_);
  Log("\n");
  return kUpdateDone;
}

int FlashTool::ResetNode() {
  if (CAN_SetRxFilter(0x580) != 0) return kSetRxFilterFailed;
  const std::uint8_t request[8] = {0x2F, 0x00, 0x48, 0x00, 0x28, 0x00, 0x00, 0x00};
  if (SendFrame(static_cast<std::uint32_t>(0x600 + node_), request, 8) != 0) return kResetSdoSend;
  std::uint8_t answer[8];
  if (CAN_Recv(answer, 30) != 0) return kResetSdoReceive;
  // 0x60 confirms an SDO write and the index must be the one written; a refusal begins with 0x80.
  // FlashBoard repeats the reset on the three kResetSdo codes only.
  if (answer[0] != 0x60 || answer[1] != 0x00 || answer[2] != 0x48 || answer[3] != 0x00) {
    return kResetSdoCheck;
  }
  return 0;
}

int FlashTool::Handshake() {
  if (CAN_SetRxFilter(0x5C0) != 0) return kSetRxFilterFailed;
  std::uint8_t answer[8];
  const std::int64_t limit = platform::MonotonicMs() + kAnnounceLimitMs;
  for (;;) {
    if (const int r = CAN_Recv(answer, 100); r != 0) return r;
    if (answer[0] == 'k') break;
    if (platform::MonotonicMs() >= limit) return kRecvTimeout;
  }
  block_size_ = 80;
  const auto id = static_cast<std::uint32_t>(0x640 + node_);
  const std::uint8_t k = 'k', m = 'M';
  // Sent directly, not through CAN_SendCounted, so that neither byte enters the first block's
  // count and sum.
  if (SendFrame(id, &k, 1) != 0 || SendFrame(id, &m, 1) != 0) return kSendError;
  if (CAN_Recv(answer, 20) != 0 || answer[0] != 'M') return kBoardNotFound;
  if (CAN_Recv(answer, 200) != 0 || answer[0] != 'h') return kBoardNotFound;
  return 0;
}

// May be called again: board_ becomes -1 and the next call does nothing.
void FlashTool::Close() {
  if (board_ < 0) return;
  vci::VCI_ResetCan(board_, 0);
  vci::VCI_ResetBoard(board_);
  vci::VCI_CancelBoard(board_);
  board_ = -1;
}

int FlashTool::FlashBoard(const std::string& file, bool reset) {
  Log("Searching board index...\n");
  int index = 0;
  if (!FindBoard(&index)) {
    if (board_ < 0) return kBoardNotFound;  // the search found nothing
  } else if (Prepare(kBoardTypeRegistered, index) != kUpdateDone) {
    return kPrepareBoardFailed;
  }
  int result = SetUp();
  // Without reset the loop is skipped and the node has to announce itself. A failed SetUp ends the
  // loop with its own result.
  for (int attempt = 1; result == kUpdateDone && reset; ++attempt) {
    result = ResetNode();
    const bool retry = result == kResetSdoSend || result == kResetSdoReceive ||
                       result == kResetSdoCheck;
    if (!retry || attempt >= kResetAttempts) break;
    Close();
    // Every repetition starts from a freshly prepared board of the registered type.
    if (Prepare(kBoardTypeRegistered, index) != kUpdateDone) return kPrepareBoardFailed;
    result = SetUp();
  }
  if (result == kUpdateDone) result = Handshake();
  if (result == kUpdateDone) result = SendSRecords(file);
  Close();
  return result;
}

int RunVantelFlash(int argc, const char* const* argv, std::FILE* in, std::FILE* out,
                   std::FILE* err) {
  const Arguments args = ParseArguments(argc, argv);
  int result;
  if (!args.node) {
    result = kNodeMissing;
  } else {
    FlashTool tool(*args.node, args.log, out, err);
    result = tool.FlashBoard(args.file, args.reset);
  }
  if (args.log) {
    std::fprintf(err, "Error code %d: %s\n", result, ResultText(result));
    std::fflush(err);
    std::fputs("Press a key to exit.\n", out);
    std::fflush(out);
    // Blocks until in yields a character or ends, so an unattended run should leave out "-log".
    std::fgetc(in);
  }
  return result;
}

}  // namespace canflash
