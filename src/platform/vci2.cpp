/*
 * Emulates a CAN card driver's calls on top of virtual lines. Boards live in one process-wide
 * table keyed by handle, and a lock guards that table. A set-up call changes the board's record
 * and then pushes the whole record to its line through Apply. Calls must come in order: prepare,
 * set the bit rate, configure queues, start; queue set-up and start fail while the bit rate is
 * still 0. Reading, waiting and sending copy the line's shared pointer under the lock and use the
 * line after releasing it, so a long wait does not block other calls.
 */
#include "platform/vci2.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "platform/files.h"
#include "platform/vci_line.h"

namespace platform::vci2 {
namespace {

struct Config {
  std::vector<RegisteredBoard> registered;
  std::vector<std::pair<int, int>> present;  // board type, index
};

// Reads the file afresh on every call, so an edit takes effect at the next RegisteredBoards or
// VCI2_PrepareBoard. An empty variable counts as unset, and a file that cannot be read gives no
// registered boards and the one default board.
Config ReadConfig() {
  Config config;
  const char* env = std::getenv("PLX_IXXAT_HW");
  const auto text = ReadTextFile(env != nullptr && *env != '\0' ? env : "ixxat_hw.txt");
  bool any_board = false;
  if (text) {
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string kind;
      words >> kind;
      if (kind == "hw") {
        RegisteredBoard b;
        // Read as decimal, so leading zeros do not matter: "hw 0010 1" gives number 10, enabled 1.
        // A line without a number is skipped; one without the second value keeps enabled at 0.
        if (words >> b.number) {
          long long enabled = 0;
          if (words >> enabled) b.enabled = static_cast<std::uint32_t>(enabled);
          config.registered.push_back(b);
        }
      } else if (kind == "board") {
        int type = 0, index = 0;
        if (words >> type >> index) config.present.emplace_back(type, index);
        // Set even when the two numbers did not parse: the default board below stands in only for
        // a file with no board line at all.
        any_board = true;
      }
    }
  }
  if (!any_board) config.present.emplace_back(7, 0);
  return config;
}

struct Board {
  int type = 0;
  int index = 0;
  std::uint32_t bitrate_kbit = 0;
  bool started = false;
  bool has_tx = false;
  bool has_rx = false;
  std::optional<std::uint16_t> filter;
  std::shared_ptr<vci::VirtualLine> line;

  // Brings the line in step with this record; call it with the driver's lock held and line set.
  // The line receives only when the board is started and has a receive queue. Start and Stop both
  // clear a bus-off state, so any call that ends here clears it too.
  void Apply() {
    line->SetBitRate(bitrate_kbit);
    line->SetFilter(filter);
    if (started && has_rx) {
      line->Start();
    } else {
      line->Stop();
    }
  }
};

// Queue numbers handed to the caller by VCI_ConfigQueue. They differ from the queue types passed
// in: type 0 yields queue 1, and type 1 yields queue 2.
constexpr std::uint16_t kTxQueue = 1;
constexpr std::uint16_t kRxQueue = 2;

struct Driver {
  std::mutex mu;
  std::map<int, Board> boards;  // by handle
  int next_handle = 0;
};

Driver& TheDriver() {
  // Never deleted, so calls made during static destruction still find a valid table and mutex.
  static Driver& driver = *new Driver;
  return driver;
}

// The board of a handle, with the driver's lock held by the caller.
Board* Find(Driver& d, int board) {
  // The pointer is good only while the lock stays held, because VCI_CancelBoard erases the entry.
  auto it = d.boards.find(board);
  return it == d.boards.end() ? nullptr : &it->second;
}

}  // namespace

std::vector<RegisteredBoard> RegisteredBoards() { return ReadConfig().registered; }

int VCI2_PrepareBoard(int board_type, int board_index) {
  const Config config = ReadConfig();
  bool present = false;
  for (const auto& [type, index] : config.present) {
    if (type == board_type && index == board_index) present = true;
  }
  if (!present) return -1;
  // The configuration is read and the hub joined before the lock is taken, so neither holds up
  // calls on other boards.
  vci::JoinHubFromEnvironment();
  Driver& d = TheDriver();
  std::lock_guard lock(d.mu);
  for (const auto& [handle, b] : d.boards) {
    if (b.type == board_type && b.index == board_index) return -2;  // already prepared
  }
  // Handles count up from 0 and are not reused: after board 0 is cancelled the next one is 1, and
  // the old handle finds nothing.
  const int handle = d.next_handle++;
  Board& b = d.boards[handle];
  b.type = board_type;
  b.index = board_index;
  // This line serves for sending from the start. Its capacity of 50 frames matters only until
  // VCI_ConfigQueue puts a line of the requested size in its place.
  b.line = std::make_shared<vci::VirtualLine>(vci::CardBus(), "vci2", 50);
  b.Apply();
  return handle;
}

int VCI_InitCan(int board, int line, std::uint8_t btr0, std::uint8_t btr1, int mode) {
  Driver& d = TheDriver();
  std::lock_guard lock(d.mu);
  Board* b = Find(d, board);
  const std::uint32_t kbit = vci::BitRateOfTiming(btr0, btr1);
  if (b == nullptr || line != 0 || kbit == 0 || mode != 0) return -1;
  b->bitrate_kbit = kbit;
  // A new bit rate leaves the line stopped, so VCI_StartCan must follow even if the board was
  // running before.
  b->started = false;
  b->Apply();
  return 1;
}

int VCI_ConfigQueue(int board, int line, int queue_type, int size, int /*limit*/, int /*time*/,
                    int /*time_stamp_resolution*/, std::uint16_t* queue) {
  Driver& d = TheDriver();
  std::lock_guard lock(d.mu);
  Board* b = Find(d, board);
  if (b == nullptr || line != 0 || size <= 0 || queue == nullptr || b->bitrate_kbit == 0) {
    return -1;
  }
  if (queue_type == kQueueTransmit) {
    b->has_tx = true;
    *queue = kTxQueue;
  } else if (queue_type == kQueueReceive) {
    b->has_rx = true;
    // Capacity is fixed when a line is built, so a new size needs a new line. Frames still unread
    // in the old queue are lost with it.
    b->line = std::make_shared<vci::VirtualLine>(vci::CardBus(), "vci2",
                                                 static_cast<std::size_t>(size));
    *queue = kRxQueue;
  } else {
    return -1;
  }
  // A fresh line knows no bit rate or filter and is stopped; this gives it the board's current
  // settings.
  b->Apply();
  return 1;
}

int VCI_StartCan(int board, int line) {
  Driver& d = TheDriver();
  std::lock_guard lock(d.mu);
  Board* b = Find(d, board);
  if (b == nullptr || line != 0 || b->bitrate_kbit == 0) return -1;
  b->started = true;
  b->Apply();
  return 1;
}

int VCI_ResetCan(int board, int line) {
  Driver& d = TheDriver();
  std::lock_guard lock(d.mu);
  Board* b = Find(d, board);
  if (b == nullptr || line != 0) return -1;
  b->line->ReleaseSends();  // frames taken before the stop still go out
  b->started = false;
  b->Apply();
  return 1;
}

int VCI_SetRxFilter(int board, int queue, int mode, std::uint32_t id, std::uint32_t mask) {
  Driver& d = TheDriver();
  std::lock_guard lock(d.mu);
  Board* b = Find(d, board);
  if (b == nullptr || queue != kRxQueue || !b->has_rx) return -1;
  if (b->started) return -1;  // the line must be stopped to change the filter
  if (mode == 0) {
    b->filter.reset();
  } else if (mode == 1 && mask == 0xFFFFFFFF && id <= kCanMaxId) {
    b->filter = static_cast<std::uint16_t>(id);
  } else {
    return -1;
  }
  b->Apply();
  return 1;
}

int VCI_ReadQueObj(int board, int queue, int count, ReceiveObject* objects) {
  std::shared_ptr<vci::VirtualLine> line;
  {
    Driver& d = TheDriver();
    std::lock_guard lock(d.mu);
    Board* b = Find(d, board);
    if (b == nullptr || queue != kRxQueue || !b->has_rx || objects == nullptr || count <= 0) {
      return -1;
    }
    // Sharing ownership keeps the line alive through the reads below, even if the board is
    // cancelled meanwhile.
    line = b->line;
  }
  line->ReleaseSends();  // what was sent before the look goes out now
  int read = 0;
  while (read < count) {
    const auto got = line->Read();
    // An empty queue ends the loop without waiting, so the result may be less than count, or 0.
    if (!got) break;
    ReceiveObject& o = objects[read++];
    o = ReceiveObject{};
    o.time_stamp = got->time_us;
    o.id = got->frame.id;
    // Eight data bytes give 0x08, and a remote request with length 8 gives 0x18.
    o.length_rtr = static_cast<std::uint8_t>((got->frame.dlc & 0x0F) | (got->frame.rtr ? 0x10 : 0));
    for (int i = 0; i < got->frame.dlc && i < 8; ++i) o.data[i] = got->frame.data[i];
    o.status = got->overrun ? kStatusOverrun : 0;
  }
  return read;
}

int VCI_TransmitObj(int board, int queue, std::uint32_t id, int length,
                    const std::uint8_t* data) {
  std::shared_ptr<vci::VirtualLine> line;
  {
    Driver& d = TheDriver();
    std::lock_guard lock(d.mu);
    Board* b = Find(d, board);
    if (b == nullptr || queue != kTxQueue || !b->has_tx) return kErrorTransmit;
    // Checked before the started test, so a malformed frame is an error even on a stopped line,
    // where a good one gets 0.
    if (id > kCanMaxId || length < 0 || length > 8 || (length > 0 && data == nullptr)) {
      return kErrorTransmit;
    }
    if (!b->started) return 0;  // a stopped line takes nothing
    line = b->line;
  }
  CanFrame frame;
  frame.id = static_cast<std::uint16_t>(id);
  frame.dlc = static_cast<std::uint8_t>(length);
  for (int i = 0; i < length; ++i) frame.data[i] = data[i];
  // Held until the program next looks at its receive queue: the frames it sends before it
  // waits for an answer go out together.
  switch (line->PostHeld(frame)) {
    case CanSendResult::Sent: return 1;
    case CanSendResult::QueueFull: return 0;
    default: return kErrorTransmit;
  }
}

bool WaitReceive(int board, int queue, std::int64_t timeout_ms) {
  std::shared_ptr<vci::VirtualLine> line;
  {
    Driver& d = TheDriver();
    std::lock_guard lock(d.mu);
    Board* b = Find(d, board);
    if (b == nullptr || queue != kRxQueue) return false;
    line = b->line;
  }
  line->ReleaseSends();
  return line->WaitReadable(timeout_ms);
}

int VCI_ResetBoard(int board) {
  Driver& d = TheDriver();
  std::lock_guard lock(d.mu);
  Board* b = Find(d, board);
  if (b == nullptr) return -1;
  b->line->ReleaseSends();
  b->started = false;
  b->filter.reset();
  b->Apply();
  // Cleared after Apply has stopped the line; the other way round, a frame arriving in between
  // would stay in the queue.
  b->line->ClearQueue();
  return 1;
}

int VCI_CancelBoard(int board) {
  std::shared_ptr<vci::VirtualLine> line;
  {
    Driver& d = TheDriver();
    std::lock_guard lock(d.mu);
    auto it = d.boards.find(board);
    if (it == d.boards.end()) return -1;
    line = std::move(it->second.line);
    d.boards.erase(it);
  }
  line.reset();  // detaching waits for a delivery in progress: outside the driver's lock
  return 1;
}

}  // namespace platform::vci2
