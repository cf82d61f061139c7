// libFuzzer target: the CAN boot loader's side of a VantelFlash run. A board on the card's line
// announces itself every 2 s until the tool answers, then answers every frame the tool sends
// with the frames the input gives (per tool frame one byte: how many answers, 0 to 2, then each
// answer's length byte, 0x10 for a remote frame, and eight data bytes). With the first input
// byte odd the tool first resets the node by SDO, answered the same way. A run that reports
// success must have put exactly the firmware's record stream and the end byte on the line.
//
// The card's driver is this file's own, in memory, on the one thread: a frame the tool sends
// reaches the board at once and the board's answers are in the tool's receive queue before the
// send returns; a wait on an empty queue moves the fake clock to the board's next announcement,
// or by its time-out (at least 100 ms) and returns. So no answer is ever on its way while a
// time-out runs out, and a case never waits for real time. The linker takes these definitions
// of the driver's calls before the platform library's, whose driver object is then never linked.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include "canflash/flash_tool.h"
#include "platform/can_bus.h"
#include "platform/clock.h"
#include "platform/vci2.h"
#include "temp_workdir.h"

namespace {

constexpr int kNode = 9;
constexpr std::int64_t kAnnounceMs = 2000;
constexpr std::int64_t kWakeUpMs = 100;
constexpr int kBoardType = 7;  // the one board present: type 7, index 0

// Four records of 16 data bytes at 16-bit addresses (more than one 80-byte block with their
// count and address bytes), between a header and an end record.
const char kFirmware[] =
    "S00600004844521B\r\n"
    "S1131000000102030405060708090A0B0C0D0E0F64\r\n"
    "S1131010101112131415161718191A1B1C1D1E1F54\r\n"
    "S1131020202122232425262728292A2B2C2D2E2F44\r\n"
    "S1131030303132333435363738393A3B3C3D3E3F34\r\n"
    "S9030000FC\r\n";

// The bytes the board must receive for kFirmware: count, address and data of every data record
// and of the end record, then the end byte.
std::vector<std::uint8_t> ExpectedStream() {
  std::vector<std::uint8_t> out;
  for (int r = 0; r < 4; ++r) {
    out.push_back(0x13);
    out.push_back(0x10);
    out.push_back(static_cast<std::uint8_t>(0x10 * r));
    for (int i = 0; i < 16; ++i) out.push_back(static_cast<std::uint8_t>(0x10 * r + i));
  }
  out.insert(out.end(), {0x03, 0x00, 0x00, 0x04});
  return out;
}

// The scripted boot loader.
class Board {
 public:
  explicit Board(std::span<const std::uint8_t> script) : script_(script) {}

  // The answers to one frame of the tool.
  std::vector<platform::CanFrame> OnFrame(const platform::CanFrame& f) {
    std::uint16_t answer_id = 0;
    if (f.id == 0x600 + kNode) {
      answer_id = 0x580 + kNode;
    } else if (f.id == 0x640 + kNode) {
      answer_id = 0x5C0 + kNode;
      if (!heard_) {
        heard_ = true;
      } else {
        stream_.insert(stream_.end(), f.data.begin(), f.data.begin() + f.dlc);
      }
    } else {
      return {};
    }
    std::vector<platform::CanFrame> answers;
    const int n = Byte() % 3;
    for (int i = 0; i < n && at_ < script_.size(); ++i) {
      platform::CanFrame a;
      a.id = answer_id;
      const std::uint8_t length = Byte();
      a.dlc = static_cast<std::uint8_t>(std::min(length & 0x0F, 8));
      a.rtr = (length & 0x10) != 0;
      for (auto& b : a.data) b = Byte();
      answers.push_back(a);
    }
    return answers;
  }
  // Announces until the tool's first frame of the stream came.
  bool Announcing() const { return !heard_; }
  static platform::CanFrame Announcement() {
    platform::CanFrame k;
    k.id = 0x5C0 + kNode;
    k.dlc = 1;
    k.data[0] = 'k';
    return k;
  }
  const std::vector<std::uint8_t>& Stream() const { return stream_; }

 private:
  std::uint8_t Byte() { return at_ < script_.size() ? script_[at_++] : 0; }

  std::span<const std::uint8_t> script_;
  std::size_t at_ = 0;
  bool heard_ = false;
  std::vector<std::uint8_t> stream_;  // what came after the tool's "k": "M", the records, the end
};

// One prepared board of the driver: what the tool set up on line 0, and its receive queue.
struct Line {
  int type = 0;
  bool initialised = false;
  bool started = false;
  bool has_tx = false;
  bool has_rx = false;
  std::optional<std::uint16_t> filter;
  std::size_t capacity = 0;
  std::deque<platform::vci2::ReceiveObject> queue;
  bool overrun = false;
};

struct Driver {
  std::map<int, Line> lines;  // by handle
  int next_handle = 0;
  Board* board = nullptr;
  std::int64_t next_announce_ms = 0;

  Line* Find(int handle) {
    const auto it = lines.find(handle);
    return it == lines.end() ? nullptr : &it->second;
  }
  // A frame on the bus reaches every started line whose filter lets it through.
  void Deliver(const platform::CanFrame& f) {
    for (auto& [handle, line] : lines) {
      if (!line.started || !line.has_rx || (line.filter && (f.rtr || f.id != *line.filter)))
        continue;
      if (line.queue.size() >= line.capacity) {
        line.overrun = true;
        continue;
      }
      platform::vci2::ReceiveObject o;
      o.id = f.id;
      o.length_rtr = static_cast<std::uint8_t>((f.dlc & 0x0F) | (f.rtr ? 0x10 : 0));
      for (int i = 0; i < f.dlc && i < 8; ++i) o.data[i] = f.data[i];
      o.status = line.overrun ? platform::vci2::kStatusOverrun : 0;
      line.overrun = false;
      line.queue.push_back(o);
    }
  }
};

Driver& TheDriver() {
  static Driver driver;
  return driver;
}

platform::FakeClock& FuzzClock() {
  static platform::FakeClock clock;
  return clock;
}

struct Setup {
  std::filesystem::path dir;
  std::string file;
  std::FILE* sink = std::fopen("/dev/null", "w");
  Setup() {
    dir = fuzz_support::TempBase() / ("plx_canflash_fuzz_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    file = (dir / "fw.s19").string();
    std::ofstream(file, std::ios::binary) << kFirmware;
    platform::SetClock(&FuzzClock());
  }
  ~Setup() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::fclose(sink);
  }
};

}  // namespace

namespace platform::vci2 {

std::vector<RegisteredBoard> RegisteredBoards() { return {}; }

int VCI2_PrepareBoard(int board_type, int board_index) {
  Driver& d = TheDriver();
  if (board_type != kBoardType || board_index != 0) return -1;
  for (const auto& [handle, line] : d.lines)
    if (line.type == board_type) return -2;  // already prepared
  const int handle = d.next_handle++;
  d.lines[handle].type = board_type;
  return handle;
}

int VCI_InitCan(int board, int line, std::uint8_t btr0, std::uint8_t btr1, int mode) {
  Line* l = TheDriver().Find(board);
  // The board answers at the tool's 125 kbit/s only.
  if (l == nullptr || line != 0 || btr0 != 0x03 || btr1 != 0x1C || mode != 0) return -1;
  l->initialised = true;
  l->started = false;
  return 1;
}

int VCI_ConfigQueue(int board, int line, int queue_type, int size, int, int, int,
                    std::uint16_t* queue) {
  Line* l = TheDriver().Find(board);
  if (l == nullptr || line != 0 || size <= 0 || queue == nullptr || !l->initialised) return -1;
  if (queue_type == kQueueTransmit) {
    l->has_tx = true;
    *queue = 1;
  } else if (queue_type == kQueueReceive) {
    l->has_rx = true;
    l->capacity = static_cast<std::size_t>(size);
    l->queue.clear();
    l->overrun = false;
    *queue = 2;
  } else {
    return -1;
  }
  return 1;
}

int VCI_StartCan(int board, int line) {
  Line* l = TheDriver().Find(board);
  if (l == nullptr || line != 0 || !l->initialised) return -1;
  l->started = true;
  return 1;
}

int VCI_ResetCan(int board, int line) {
  Line* l = TheDriver().Find(board);
  if (l == nullptr || line != 0) return -1;
  l->started = false;
  return 1;
}

int VCI_SetRxFilter(int board, int queue, int mode, std::uint32_t id, std::uint32_t mask) {
  Line* l = TheDriver().Find(board);
  if (l == nullptr || queue != 2 || !l->has_rx || l->started) return -1;
  if (mode == 0) {
    l->filter.reset();
  } else if (mode == 1 && mask == 0xFFFFFFFF && id <= kCanMaxId) {
    l->filter = static_cast<std::uint16_t>(id);
  } else {
    return -1;
  }
  return 1;
}

int VCI_ReadQueObj(int board, int queue, int count, ReceiveObject* objects) {
  Line* l = TheDriver().Find(board);
  if (l == nullptr || queue != 2 || !l->has_rx || objects == nullptr || count <= 0) return -1;
  int read = 0;
  while (read < count && !l->queue.empty()) {
    objects[read++] = l->queue.front();
    l->queue.pop_front();
  }
  return read;
}

int VCI_TransmitObj(int board, int queue, std::uint32_t id, int length, const std::uint8_t* data) {
  Driver& d = TheDriver();
  Line* l = d.Find(board);
  if (l == nullptr || queue != 1 || !l->has_tx) return kErrorTransmit;
  if (id > kCanMaxId || length < 0 || length > 8 || (length > 0 && data == nullptr))
    return kErrorTransmit;
  if (!l->started) return 0;
  CanFrame f;
  f.id = static_cast<std::uint16_t>(id);
  f.dlc = static_cast<std::uint8_t>(length);
  for (int i = 0; i < length; ++i) f.data[i] = data[i];
  if (d.board != nullptr)
    for (const CanFrame& answer : d.board->OnFrame(f)) d.Deliver(answer);
  return 1;
}

bool WaitReceive(int board, int queue, std::int64_t timeout_ms) {
  Driver& d = TheDriver();
  Line* l = d.Find(board);
  if (l == nullptr || queue != 2) return false;
  if (!l->queue.empty()) return true;
  // Nothing is on its way but the board's announcement: the wait ends at it or times out.
  const std::int64_t now = platform::MonotonicMs();
  if (d.board != nullptr && d.board->Announcing() && d.next_announce_ms <= now + timeout_ms) {
    if (d.next_announce_ms > now) FuzzClock().AdvanceMs(d.next_announce_ms - now);
    d.next_announce_ms = platform::MonotonicMs() + kAnnounceMs;
    d.Deliver(Board::Announcement());
    return !l->queue.empty();
  }
  // A late wake-up (at most kWakeUpMs after the time-out) changes nothing here, and spares the
  // tool's waits in 5 ms slices a thousand turns each.
  FuzzClock().AdvanceMs(std::max(timeout_ms, kWakeUpMs));
  return false;
}

int VCI_ResetBoard(int board) {
  Line* l = TheDriver().Find(board);
  if (l == nullptr) return -1;
  l->started = false;
  l->filter.reset();
  l->queue.clear();
  l->overrun = false;
  return 1;
}

int VCI_CancelBoard(int board) { return TheDriver().lines.erase(board) == 1 ? 1 : -1; }

}  // namespace platform::vci2

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  if (size == 0) return 0;
  const bool reset = (data[0] & 1) != 0;
  Board board(std::span(data + 1, size - 1));
  Driver& driver = TheDriver();
  driver = Driver{};
  driver.board = &board;
  driver.next_announce_ms = platform::MonotonicMs();
  canflash::FlashTool tool(kNode, false, setup.sink, setup.sink);
  const int result = tool.FlashBoard(setup.file, reset);
  driver.board = nullptr;
  if (result == canflash::kUpdateDone) {
    std::vector<std::uint8_t> want = {'M'};
    const auto stream = ExpectedStream();
    want.insert(want.end(), stream.begin(), stream.end());
    if (board.Stream() != want) __builtin_trap();
  }
  return 0;
}
