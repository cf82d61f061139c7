/*
 * Plays the board's end of the host's TCP connections. One listener takes command connections,
 * where a request frame usually gets a reply frame; the other takes process connections, where the
 * host sends PDO records and receives packets of sub-messages. Commands and records change the
 * tables behind mu_, and the stream thread steps the function blocks over them each cycle, queues
 * what is to be reported and sends it to the newest process connection. An attached CAN line
 * answers SDO requests from its nodes in place of the stored objects. As a boot loader, the
 * simulator opens the process port alone and takes firmware text there.
 */
#include "vek204_sim/board_sim.h"

#include <chrono>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/clock.h"

namespace vek_sim {
namespace {

// Little-endian. The bytes are widened before the shift, since a byte above 127 shifted by 24
// would not fit a signed int.
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void Put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A process data sub-message without its time stamp; m holds size bytes, zeroed.
constexpr std::size_t kPdoMessageSize = 16;
// Byte 1 carries the length by which Stream and TracePacket step to the next sub-message. The
// value fills bytes 8 to 15, so size must be at least 16.
void WritePdoMessage(std::uint8_t* m, std::size_t size, int line, int node, int pdo, int direction,
                     std::uint64_t value) {
  m[0] = 97;
  m[1] = static_cast<std::uint8_t>(size);
  m[3] = static_cast<std::uint8_t>(line);
  m[4] = static_cast<std::uint8_t>(node);
  m[5] = static_cast<std::uint8_t>(pdo);
  m[6] = static_cast<std::uint8_t>(direction);
  Put64(&m[8], value);
}

// TCP may deliver a frame in pieces, hence the loop. False means that the peer closed, the socket
// was shut down or an error came; the buffer may then be partly filled.
bool ReadExactly(platform::Socket& s, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    auto r = s.Receive(std::as_writable_bytes(std::span(p, n)));
    if (r.bytes <= 0) return false;
    p += r.bytes;
    n -= static_cast<std::size_t>(r.bytes);
  }
  return true;
}
bool WriteAll(platform::Socket& s, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    auto r = s.Send(std::as_bytes(std::span(p, n)));
    if (r.bytes <= 0) return false;
    p += r.bytes;
    n -= static_cast<std::size_t>(r.bytes);
  }
  return true;
}

constexpr std::uint32_t kReadSdo = 3, kWriteSdo = 2, kGetVersion = 0, kGetStatus = 7,
                        kErrorDetails = 8, kWatchdog = 13, kNodeConfig = 1, kOperational = 4,
                        kReinitAll = 5, kConfMappedIn = 10, kFbNew = 18, kStopConnection = 25,
                        kPdoToPdo = 26;
// The line number that addresses the function blocks in records, SDO writes and mapped entries;
// the CAN lines are 0 and 1.
constexpr int kBlockLine = 5;
// Counts the sub-messages without the two length bytes in front of them.
constexpr std::size_t kLargestBody = 1400;

// Times the block reports and the board's heartbeat. Node supervision uses platform::MonotonicMs
// instead, so the two readings must not be mixed.
std::int64_t RealMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::vector<std::uint8_t> LineStateMessage(int line, std::uint8_t general) {
  std::vector<std::uint8_t> m(40);
  m[0] = 94;
  m[1] = 40;
  m[8] = general;
  Put32(&m[line == 0 ? 12 : 20], 0x20);
  return m;
}

}  // namespace

// If a listener cannot be opened, the constructor returns with listening_ still unset and no
// thread started. The threads come last because they use the listeners at once.
BoardSim::BoardSim(BoardOptions options) : options_(options) {
  auto open = [&](platform::Socket& l, std::uint16_t port, std::uint16_t& bound) {
    if (l.Open(platform::SocketKind::Tcp) != 0) return false;
    l.SetReuseAddress(true);
    if (l.Bind({options_.ip, port}) != 0 || l.Listen(8) != 0) return false;
    // Read back from the socket, because binding to port 0 lets the system choose the port.
    bound = l.LocalAddress().value_or(platform::SocketAddress{}).port;
    return true;
  };
  if (!open(process_listener_, options_.process_port, process_port_)) return;
  if (!options_.boot_loader && !open(command_listener_, options_.command_port, command_port_))
    return;
  listening_ = true;
  process_accept_ = platform::Thread("vek sim accept", platform::ThreadPriority::Normal,
                                     [this] { AcceptLoop(process_listener_, true); });
  if (!options_.boot_loader) {
    command_accept_ = platform::Thread("vek sim accept", platform::ThreadPriority::Normal,
                                       [this] { AcceptLoop(command_listener_, false); });
    streamer_ = platform::Thread("vek sim stream", options_.priority, [this] { Stream(); });
  }
}

// Threads are stopped from the outside in: first the flag and the shut sockets, then the stream
// and accept threads, then the connections' threads, and the CAN lines at the end.
BoardSim::~BoardSim() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Under the same lock as the flag: AcceptLoop has either listed its connection, which is shut
    // here, or will see stopping_ and drop it.
    for (auto& c : connections_) c->socket.Shutdown();
    changed_.notify_all();
    stream_cv_.notify_all();
  }
  command_listener_.Shutdown();
  process_listener_.Shutdown();
  if (streamer_.Joinable()) streamer_.Join();
  command_accept_.Join();
  process_accept_.Join();
  std::list<std::unique_ptr<Connection>> all;
  {
    std::lock_guard lock(mu_);
    // With the accept threads gone nothing is added any more. The list is moved out so that the
    // joins run without mu_, which the connections' threads still need in order to finish.
    all.swap(connections_);
  }
  for (auto& c : all) c->thread.Join();
  // Last: the connections' threads use the lines; once a line is gone its handlers are quiet.
  for (auto& line : lines_) line.reset();
}

void BoardSim::AcceptLoop(platform::Socket& listener, bool process) {
  for (;;) {
    auto c = std::make_unique<Connection>();
    if (listener.Accept(c->socket, nullptr) != 0) return;
    c->socket.SetNoDelay(true);
    c->process = process;
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // The list holds pointers, so this reference stays good for the thread while other connections
    // are added.
    Connection& ref = *c;
    connections_.push_back(std::move(c));
    if (process) {
      ++process_connections_;
      // The newest process connection receives the stream; an older one is still read for records.
      process_conn_ = &ref;
      ref.thread =
          platform::Thread("vek sim proc", options_.priority, [this, &ref] { ServeProcess(ref); });
    } else {
      ++command_connections_;
      ref.thread = platform::Thread("vek sim cmd", options_.priority,
                                    [this, &ref] { ServeCommands(ref); });
    }
    changed_.notify_all();
  }
}

// Handles one request at a time, in order, until the socket closes. The request is recorded before
// anything else, so a test sees it even when no reply follows.
void BoardSim::ServeCommands(Connection& c) {
  for (;;) {
    Frame request;
    if (!ReadExactly(c.socket, request.data(), request.size())) return;
    const std::uint32_t code = Get32(request.data());
    int delay_ms = 0;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      if (requests_.size() > kKeptFrames) requests_.pop_front();
      changed_.notify_all();
      // A delay serves one request and is then removed. A negative one drops the request
      // altogether: it is neither carried out nor answered.
      if (auto it = delays_.find(code); it != delays_.end()) {
        delay_ms = it->second;
        delays_.erase(it);
      }
    }
    if (code == kWatchdog || delay_ms < 0) continue;
    Frame reply;
    // The command takes effect before the delay; only its reply is late.
    if (!AnswerOnLine(request, &reply)) reply = Answer(request);
    if (delay_ms > 0) {
      std::unique_lock lock(mu_);
      // Waiting on changed_ lets the destructor cut the delay short. Other notifications wake it
      // too, and the condition sends it back to waiting.
      changed_.wait_for(lock, std::chrono::milliseconds(delay_ms), [&] { return stopping_; });
      if (stopping_) return;
    }
    if (!WriteAll(c.socket, reply.data(), reply.size())) return;
  }
}

// Takes a start frame, answers it with a status, echoes each block of text lines, and closes with
// a verdict on the checksum. Whatever arrived before a break is kept in uploads_.
void BoardSim::ServeUpload(Connection& c) {
  Frame start;
  if (!ReadExactly(c.socket, start.data(), start.size())) return;
  Upload u;
  u.kind = Get32(start.data());
  u.lines = Get32(&start[4]);
  u.target = {start[8], start[9], start[10]};
  Frame answer{};
  std::size_t index;  // this upload's entry: a retry on a new connection may start meanwhile
  {
    std::lock_guard lock(mu_);
    // A status set by RejectUploadStart holds for one upload and then returns to 1, the only value
    // with which the upload goes on.
    answer[0] = upload_start_status_;
    upload_start_status_ = 1;
    index = uploads_.size();
    uploads_.push_back(u);
  }
  if (!WriteAll(c.socket, answer.data(), answer.size()) || answer[0] != 1) return;
  std::uint32_t checksum = 0;
  std::uint32_t received = 0;
  auto save = [&] {
    std::lock_guard lock(mu_);
    uploads_[index] = u;
  };
  while (received < u.lines) {
    std::uint8_t count;
    if (!ReadExactly(c.socket, &count, 1)) return save();
    // The checksum covers the count byte and every character, line feeds included.
    std::vector<std::uint8_t> block{count};
    checksum += count;
    for (int i = 0; i < count; ++i) {
      std::string text;
      std::uint8_t ch = 0;
      while (ch != '\n') {
        // A line may have up to 601 characters with its line feed; one more ends the upload.
        if (!ReadExactly(c.socket, &ch, 1) || text.size() > 600) return save();
        text.push_back(static_cast<char>(ch));
        block.push_back(ch);
        // Characters count as signed: 0xE4 adds -28, modulo 2 to the 32nd.
        checksum += static_cast<std::uint32_t>(static_cast<std::int8_t>(ch));
      }
      u.text.push_back(text);
    }
    u.blocks.push_back(count);
    received += count;
    save();  // before the echo: the host may give up on this upload once it has it
    // The echo repeats the block, but its first byte turns to 0xFE once all lines are in. Ten
    // lines in blocks of 4, 4 and 2 are echoed with 4, 4 and 0xFE.
    block[0] = received >= u.lines ? 0xFE : count;
    if (!WriteAll(c.socket, block.data(), block.size())) return save();
  }
  Frame final_frame;
  if (!ReadExactly(c.socket, final_frame.data(), final_frame.size())) return save();
  u.final_frame = true;
  u.final_word = Get32(final_frame.data());
  u.checksum_ok = Get32(&final_frame[4]) == checksum;
  save();
  Frame verdict{};
  verdict[0] = u.checksum_ok ? 1 : 0;
  WriteAll(c.socket, verdict.data(), verdict.size());
}

std::vector<BoardSim::Upload> BoardSim::Uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

void BoardSim::RejectUploadStart(std::uint8_t status) {
  std::lock_guard lock(mu_);
  upload_start_status_ = status;
}

// Stores the host's values for blocks and nodes and passes those for attached lines on to the bus.
void BoardSim::ServeProcess(Connection& c) {
  if (options_.boot_loader) return ServeUpload(c);
  // The host writes a cycle's records in one go: take them as they come, whole records only,
  // and hand each line's receive PDOs of a chunk to its bus in one batch.
  std::array<std::uint8_t, 4096> buffer;
  std::size_t fill = 0;
  std::array<std::vector<platform::CanFrame>, 2> out;
  for (auto& o : out) o.reserve(buffer.size() / sizeof(Record));
  for (;;) {
    auto got = c.socket.Receive(std::as_writable_bytes(std::span(buffer).subspan(fill)));
    if (got.bytes <= 0) break;
    fill += static_cast<std::size_t>(got.bytes);
    // With two and a half records in the buffer, two are taken and the half waits for the next
    // read. Less than one record is ever carried over, so there is room to receive.
    const std::size_t whole = fill - fill % sizeof(Record);
    for (auto& o : out) o.clear();
    {
      std::lock_guard lock(mu_);
      for (std::size_t at = 0; at < whole; at += sizeof(Record)) {
        Record r;
        std::memcpy(r.data(), buffer.data() + at, r.size());
        records_.push_back(r);
        if (records_.size() > kKeptFrames) records_.pop_front();
        const int line = r[2], node = r[3], number = r[4];
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(r[8 + i]) << (8 * i);
        if (line == kBlockLine) {
          if (SimBlock* b = blocks_.Block(node); b && number >= 1 && number <= 4)
            b->inputs[static_cast<std::size_t>(number - 1)] = value;
        } else if (line < 2 && node < 128 && number >= 1 && number <= 8 && !cut_[line][node]) {
          // The trace runs with mu_ held, so a slow one holds up the other threads.
          if (options_.trace)
            options_.trace(BoardOptions::Stage::RecordTaken, line, node, number, value);
          to_nodes_[line][node][number - 1] = value;
          // Numbers 5 to 8 are stored for the blocks to read but not sent on the bus.
          if (lines_[line] != nullptr && number <= 4)
            out[static_cast<std::size_t>(line)].push_back(CanLine::PdoFrame(node, number, value));
        }
      }
      changed_.notify_all();
    }
    // Sent after mu_ is released, since the handlers of the lines take it themselves.
    for (std::size_t line = 0; line < out.size(); ++line)
      if (!out[line].empty()) lines_[line]->SendFrames(out[line]);
    std::memmove(buffer.data(), buffer.data() + whole, fill - whole);
    fill -= whole;
  }
  std::lock_guard lock(mu_);
  // A newer connection may have taken over meanwhile, and its pointer must stay.
  if (process_conn_ == &c) process_conn_ = nullptr;
}

// Carries out a command on the simulator's own tables. The reply starts zeroed and status 0 means
// success, so a code without a case succeeds with an empty reply. A rejected command changes
// nothing.
Frame BoardSim::Answer(const Frame& q) {
  Frame a{};
  const std::uint32_t code = Get32(q.data());
  std::lock_guard lock(mu_);
  if (auto it = rejects_.find(code); it != rejects_.end() && it->second != 0) {
    a[0] = it->second;
    return a;
  }
  switch (code) {
    case kFbNew: {
      const int id = blocks_.Create(Get32(&q[4]));
      if (id == 0) a[0] = 1;
      a[1] = static_cast<std::uint8_t>(id);
      if (reported_.size() < entries_.size()) reported_.resize(entries_.size());
      break;
    }
    case kPdoToPdo:
      if (!blocks_.MapOutput(Get32(&q[12]), Get32(&q[16]))) a[0] = 1;
      break;
    case kConfMappedIn: {
      const std::size_t entry = q[4];
      if (entry == 0) {
        a[0] = 1;
        break;
      }
      if (entries_.size() <= entry) entries_.resize(entry + 1);
      // Clearing the entry's report makes Stream send its value in the next cycle, even if it is
      // unchanged.
      if (reported_.size() <= entry) reported_.resize(entry + 1);
      entries_[entry] = {q[5] != 0, q[6], q[7], q[8], q[9], Get16(&q[12])};
      reported_[entry] = {};
      break;
    }
    case kReinitAll:
      // The mapped entries stay; Stream passes over those whose block no longer exists.
      blocks_.Clear();
      break;
    case kOperational:
      for (auto& line : lines_)
        if (line) line->Nmt(0x01, 0);
      break;
    case kStopConnection:
      for (auto& line : lines_)
        if (line) line->Nmt(0x80, 0);
      break;
    case kNodeConfig:
      if (q[4] < 2 && q[5] < 128) {
        // Bit 1 of byte 15 switches supervision on and the word at 24 is the time allowed between
        // heartbeats. The last heartbeat starts at 0, so a node can be lost only after it has been
        // heard once.
        supervised_[q[4]][q[5]] = {(q[15] & 0x02) != 0, Get16(&q[24]), 0, false};
      }
      break;
    case kGetVersion:
      Put32(&a[4], options_.cpu_version);
      Put32(&a[12], options_.can_version);
      break;
    case kReadSdo: {
      if (q[4] < 2 && q[5] < 128 && cut_[q[4]][q[5]]) {
        a[0] = 1;
        break;
      }
      auto it = objects_.find({q[4], q[5], q[6] | q[7] << 8, q[8]});
      if (it == objects_.end()) {
        a[0] = 1;
        break;
      }
      // The first four bytes of the reply are taken by the status and length, so longer objects
      // are cut to 60 bytes.
      const std::size_t n = std::min<std::size_t>(it->second.size(), 60);
      a[1] = static_cast<std::uint8_t>(n);
      std::memcpy(&a[4], it->second.data(), n);
      break;
    }
    case kWriteSdo: {
      if (q[4] == kBlockLine) {
        if (!blocks_.WriteObject(q[5], q[6] | q[7] << 8, q[8], Get32(&q[12]))) a[0] = 1;
        break;
      }
      if (q[4] < 2 && q[5] < 128 && cut_[q[4]][q[5]]) {
        a[0] = 1;
        break;
      }
      // The data starts at byte 12 of the request; the length byte is capped so that the copy ends
      // within the frame.
      const std::size_t n = std::min<std::size_t>(q[9], 52);
      objects_[{q[4], q[5], q[6] | q[7] << 8, q[8]}] =
          std::vector<std::uint8_t>(q.begin() + 12, q.begin() + 12 + static_cast<long>(n));
      break;
    }
    case kGetStatus:
      a[1] = fault_.general;
      Put32(&a[4], fault_.line0_status);
      Put32(&a[8], fault_.line1_status);
      break;
    case kErrorDetails:
      Put32(&a[4], fault_.level);
      Put32(&a[8], fault_.detail_flags);
      Put32(&a[12], fault_.node_flags);
      a[16] = fault_.node;
      a[17] = fault_.module;
      break;
    default:
      break;
  }
  return a;
}

// Returns true when the line has given the complete reply, and false when Answer is to handle the
// request, which includes rejected commands and cut nodes.
bool BoardSim::AnswerOnLine(const Frame& q, Frame* reply) {
  const std::uint32_t code = Get32(q.data());
  const int line = q[4], node = q[5];
  if (line > 1 || node < 1 || node > 127) return false;
  CanLine* line_master;
  {
    std::lock_guard lock(mu_);
    line_master = lines_[static_cast<std::size_t>(line)].get();
    if (!line_master) return false;
    if (auto it = rejects_.find(code); it != rejects_.end() && it->second != 0) return false;
    if (cut_[line][node]) return false;
  }
  // The transfer runs without mu_, because the line's handlers need it for whatever arrives
  // meanwhile.
  CanLine& can = *line_master;
  *reply = Frame{};
  Frame& a = *reply;
  const auto index = static_cast<int>(q[6] | q[7] << 8);
  if (code == kReadSdo) {
    std::vector<std::uint8_t> data;
    // A length byte of 0 asks for as much as a reply holds, 60 bytes.
    if (!can.SdoRead(node, index, q[8], std::min<std::size_t>(q[9] ? q[9] : 60, 60), &data)) {
      a[0] = 1;
      return true;
    }
    a[1] = static_cast<std::uint8_t>(data.size());
    std::memcpy(&a[4], data.data(), data.size());
    return true;
  }
  if (code == kWriteSdo) {
    const std::size_t n = std::min<std::size_t>(q[9], 52);
    std::vector<std::uint8_t> data(q.begin() + 12, q.begin() + 12 + static_cast<long>(n));
    if (!can.SdoWrite(node, index, q[8], data)) a[0] = 1;
    return true;
  }
  if (code == kNodeConfig && (q[15] & 0x02)) {
    // The board makes the node produce the heartbeat it then consumes.
    const std::uint16_t producer = Get16(&q[22]);
    // Object 0x1017 is the node's producer heartbeat time, low byte first: 500 goes out as F4 01.
    // The function still returns false, so that Answer sets up the supervision.
    can.SdoWrite(node, 0x1017, 0,
                 {static_cast<std::uint8_t>(producer), static_cast<std::uint8_t>(producer >> 8)});
  }
  return false;
}

void BoardSim::AttachLine(int line, platform::CanBus& bus, std::uint32_t bitrate_kbit) {
  if (line < 0 || line > 1) return;
  CanLine::Handlers h;
  // The handlers lock mu_ themselves, which is why the line is built before the lock below is
  // taken.
  h.pdo = [this, line](int node, int pdo, std::uint64_t value) {
    OnNodePdo(line, node, pdo, value);
  };
  h.emergency = [this, line](int node, std::uint16_t code, std::uint8_t reg,
                             const std::array<std::uint8_t, 5>& data) {
    std::vector<std::uint8_t> m(18);
    m[0] = 96;
    m[1] = 18;
    m[3] = static_cast<std::uint8_t>(line);
    m[4] = static_cast<std::uint8_t>(node);
    Put16(&m[10], code);
    m[12] = reg;
    std::memcpy(&m[13], data.data(), 5);
    std::lock_guard lock(mu_);
    if (!cut_[line][node]) QueueSub(std::move(m));
  };
  h.heartbeat = [this, line](int node) {
    std::lock_guard lock(mu_);
    if (cut_[line][node]) return;
    Supervised& s = supervised_[line][node];
    s.last_ms = platform::MonotonicMs();
    // A node that returns is watched afresh, so its next silence is reported again.
    s.lost = false;
  };
  auto can = std::make_unique<CanLine>(bus, bitrate_kbit, std::move(h));
  std::lock_guard lock(mu_);
  lines_[static_cast<std::size_t>(line)] = std::move(can);
}

// Keeps the value for the blocks and queues it for the host if an enabled entry with direction 0
// maps it; 255 in an entry stands for every PDO of the node. The first match ends the search, so
// overlapping entries do not report it twice.
void BoardSim::OnNodePdo(int line, int node, int pdo, std::uint64_t value) {
  std::lock_guard lock(mu_);
  if (cut_[line][node]) return;
  if (options_.trace) options_.trace(BoardOptions::Stage::NodePdoTaken, line, node, pdo, value);
  from_nodes_[line][node][pdo - 1] = value;
  for (const MappedEntry& e : entries_) {
    if (!e.enabled || e.direction != 0 || e.line != line || e.node != node) continue;
    if (e.pdo != pdo && e.pdo != 255) continue;
    QueuePdo(line, node, pdo, 0, value);
    ++pdo_messages_;
    break;
  }
}

// The caller holds mu_, as with QueuePdo; the message leaves with the next cycle.
void BoardSim::QueueSub(std::vector<std::uint8_t> sub) {
  pending_.insert(pending_.end(), sub.begin(), sub.end());
}

void BoardSim::QueuePdo(int line, int node, int pdo, int direction, std::uint64_t value) {
  // The busiest sub-message (every node's transmit PDO) goes in without a buffer of its own.
  const std::size_t at = pending_.size();
  pending_.resize(at + kPdoMessageSize);
  WritePdoMessage(&pending_[at], kPdoMessageSize, line, node, pdo, direction, value);
}

// Each cycle gathers its results under mu_ and sends them after releasing it, first to the bus and
// then to the host.
void BoardSim::Stream() {
  // The cycle keeps its cadence to the microsecond: woken on whole milliseconds it would run
  // up to two apart.
  auto next = std::chrono::steady_clock::now();
  std::int64_t next_heartbeat = RealMs();
  std::uint16_t resets = 1;
  // Kept across cycles so that a steady stream allocates nothing.
  std::array<std::vector<platform::CanFrame>, 2> frames;
  std::vector<std::uint8_t> body;
  std::vector<std::uint8_t> packet;
  for (;;) {
    for (auto& f : frames) f.clear();
    body.clear();
    bool silent;
    {
      std::unique_lock lock(mu_);
      if (stream_cv_.wait_until(lock, next, [&] { return stopping_; })) return;
      const std::int64_t now = RealMs();
      // A cycle that overran is not made up by a burst. With 10 ms cycles, one due at 100 and
      // woken at 103 is followed at 110; woken at 135, it is followed at once and the count goes
      // on from there.
      next = std::max(next + std::chrono::milliseconds(options_.cycle_ms),
                      std::chrono::steady_clock::now());
      blocks_.Step(
          [&](int line, int node, int pdo, bool transmit) -> std::uint64_t {
            if (line > 1 || node < 0 || node > 127) return 0;
            return (transmit ? to_nodes_ : from_nodes_)[line][node][pdo & 7];
          },
          [&](int line, int node, int pdo, int offset, int width, std::uint32_t value) {
            if (line > 1 || node < 0 || node > 127 || offset >= 64) return;
            std::uint64_t& v = to_nodes_[line][node][pdo & 7];
            // Replaces only the bits of this output: width 8 at offset 16 gives the mask 0xFF0000,
            // so 0x12 is stored as 0x120000 and the rest of the PDO is kept. PDO numbers count
            // from 0 here and from 1 on the bus.
            const std::uint64_t mask = (width >= 32 ? 0xFFFF'FFFFull : (1ull << width) - 1)
                                       << offset;
            const std::uint64_t next_value =
                (v & ~mask) | (static_cast<std::uint64_t>(value) << offset & mask);
            if (next_value == v) return;
            v = next_value;
            if (lines_[line] && pdo < 4)
              frames[static_cast<std::size_t>(line)].push_back(CanLine::PdoFrame(node, pdo + 1, v));
          });
      for (std::size_t n = 1; n < entries_.size() && n < reported_.size(); ++n) {
        const MappedEntry& e = entries_[n];
        SimBlock* b = e.line == kBlockLine && e.enabled ? blocks_.Block(e.node) : nullptr;
        if (!b) continue;
        const auto& words = e.direction ? b->outputs : b->inputs;
        Reported& r = reported_[n];
        const bool due = e.period > 0 && now - r.last_ms >= e.period;
        // An entry is reported the first time, on a change, or when its period has run out; with
        // period 0 only the first two apply.
        if (r.sent && !due && words == r.words) continue;
        r = {words, true, now};
        // All four words go in one message, 8 bytes of head and 4 times 8 of data.
        if (e.pdo == 255) {
          std::vector<std::uint8_t> m(40);
          m[0] = 97;
          m[1] = 40;
          m[3] = kBlockLine;
          m[4] = static_cast<std::uint8_t>(e.node);
          m[5] = 255;
          m[6] = static_cast<std::uint8_t>(e.direction);
          for (std::size_t i = 0; i < 4; ++i) Put64(&m[8 + 8 * i], words[i]);
          QueueSub(std::move(m));
        } else if (e.pdo >= 1 && e.pdo <= 4) {
          QueuePdo(kBlockLine, e.node, e.pdo, e.direction,
                   words[static_cast<std::size_t>(e.pdo - 1)]);
        }
      }
      const std::int64_t clock_ms = platform::MonotonicMs();
      for (int line = 0; line < 2; ++line) {
        for (int node = 1; node < 128; ++node) {
          Supervised& s = supervised_[line][node];
          if (!s.heartbeat || s.last_ms == 0 || s.lost || s.consumer_ms == 0) continue;
          if (clock_ms - s.last_ms <= s.consumer_ms) continue;
          // Set so that one silence is reported once, not in every cycle.
          s.lost = true;
          // Replaces any earlier fault, so that kGetStatus and kErrorDetails describe this node
          // from now on.
          fault_ = {};
          fault_.general = 1;
          (line == 0 ? fault_.line0_status : fault_.line1_status) = 0x20;
          fault_.level = 1002;
          fault_.node_flags = 0x40;
          fault_.node = static_cast<std::uint8_t>(node);
          QueueSub(LineStateMessage(line, 1));
        }
      }
      if (options_.heartbeat_ms > 0 && now >= next_heartbeat) {
        next_heartbeat = now + options_.heartbeat_ms;
        QueueSub(Heartbeat(false, 4 * 35, resets));
      }
      // Takes the queue and leaves the emptied buffer in its place, so both keep their capacity
      // and the sending needs no lock.
      body.swap(pending_);
      silent = silent_;
    }
    for (std::size_t line = 0; line < frames.size(); ++line)
      if (!frames[line].empty()) lines_[line]->SendFrames(frames[line]);
    cycles_.fetch_add(1, std::memory_order_release);
    // While silent, whatever was queued in the cycle is dropped rather than kept for later.
    if (silent || body.empty()) continue;
    // Packets end on sub-message boundaries and stay below the host's oversize mark.
    std::size_t at = 0;
    while (at < body.size()) {
      std::size_t end = at;
      // Adds sub-messages while the body fits: of 100 PDO messages of 16 bytes, 87 go in the first
      // packet (1392 bytes) and 13 in the second.
      while (end + 1 < body.size() && body[end + 1] != 0 &&
             end + body[end + 1] - at <= kLargestBody)
        end += body[end + 1];
      // A sub-message with length 0 or above the limit cannot be passed, so the rest of the body
      // is dropped instead of looping forever.
      if (end == at) break;
      packet.assign(2, 0);
      Put16(packet.data(), static_cast<std::uint32_t>(end - at));
      packet.insert(packet.end(), body.begin() + static_cast<long>(at),
                    body.begin() + static_cast<long>(end));
      SendProcess(packet);
      if (options_.trace) TracePacket(packet);
      at = end;
    }
  }
}

void BoardSim::TracePacket(const std::vector<std::uint8_t>& packet) const {
  for (std::size_t at = 2; at + 16 <= packet.size() && packet[at + 1] != 0; at += packet[at + 1])
    if (packet[at] == 97 && packet[at + 3] < 2)
      options_.trace(BoardOptions::Stage::PdoSent, packet[at + 3], packet[at + 4], packet[at + 5],
                     platform::LoadLe64(&packet[at + 8]));
}

// Silences the whole process stream, not just the heartbeat; cycles and bus traffic go on.
void BoardSim::StopHeartbeat(bool stop) {
  std::lock_guard lock(mu_);
  silent_ = stop;
}

// While cut, the node's SDO requests fail and its records, PDOs and heartbeats are ignored, so a
// supervised node that was heard before is reported lost once its time runs out.
void BoardSim::CutCable(int line, int node, bool cut) {
  if (line < 0 || line > 1 || node < 0 || node > 127) return;
  std::lock_guard lock(mu_);
  cut_[line][node] = cut;
}

std::vector<SimBlock> BoardSim::Blocks() const {
  std::lock_guard lock(mu_);
  std::vector<SimBlock> out;
  for (int id = 1; id <= blocks_.Count(); ++id) out.push_back(*blocks_.Block(id));
  return out;
}

std::vector<BoardSim::MappedEntry> BoardSim::MappedEntries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

void BoardSim::SetObject(int line, int node, int index, int sub, std::vector<std::uint8_t> v) {
  std::lock_guard lock(mu_);
  objects_[{line, node, index, sub}] = std::move(v);
}
// Empty both for an unknown object and for one without data. Writes answered by an attached line
// are not stored here.
std::vector<std::uint8_t> BoardSim::Object(int line, int node, int index, int sub) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find({line, node, index, sub});
  return it == objects_.end() ? std::vector<std::uint8_t>{} : it->second;
}
// Holds for every request of the code until it is set back to status 0.
void BoardSim::RejectCommand(std::uint32_t code, std::uint8_t status) {
  std::lock_guard lock(mu_);
  rejects_[code] = status;
}
void BoardSim::DelayReply(std::uint32_t code, int delay_ms) {
  std::lock_guard lock(mu_);
  delays_[code] = delay_ms;
}
// Changes only what the status commands answer; no message is queued for the process connection.
void BoardSim::SetLineFault(const LineFault& fault) {
  std::lock_guard lock(mu_);
  fault_ = fault;
}
std::vector<Frame> BoardSim::Requests() const {
  std::lock_guard lock(mu_);
  return {requests_.begin(), requests_.end()};
}
// Looks through the kept requests only; the oldest are dropped beyond kKeptFrames.
std::vector<Frame> BoardSim::RequestsOf(std::uint32_t code) const {
  std::lock_guard lock(mu_);
  std::vector<Frame> out;
  for (const auto& f : requests_)
    if (Get32(f.data()) == code) out.push_back(f);
  return out;
}
std::vector<Record> BoardSim::Records() const {
  std::lock_guard lock(mu_);
  return {records_.begin(), records_.end()};
}
int BoardSim::CommandConnections() const {
  std::lock_guard lock(mu_);
  return command_connections_;
}
int BoardSim::ProcessConnections() const {
  std::lock_guard lock(mu_);
  return process_connections_;
}

bool BoardSim::SendProcess(const std::vector<std::uint8_t>& bytes) {
  // Held for the whole write so that packets of different threads do not mix on the socket, while
  // mu_ is held just long enough to fetch the connection.
  std::lock_guard send(send_mu_);
  Connection* c;
  {
    std::lock_guard lock(mu_);
    c = process_conn_;
  }
  // The connection object lives until the simulator ends, even after its peer closed.
  return c && WriteAll(c->socket, bytes.data(), bytes.size());
}

// Ends the present connections while the listeners stay open, so the host can connect again.
void BoardSim::DropConnections() {
  std::lock_guard lock(mu_);
  for (auto& c : connections_) c->socket.Shutdown();
}

std::vector<std::uint8_t> BoardSim::Packet(const std::vector<std::vector<std::uint8_t>>& subs) {
  std::vector<std::uint8_t> p(2);
  for (const auto& s : subs) p.insert(p.end(), s.begin(), s.end());
  // The length leaves out its own two bytes: sub-messages of 16 and 60 bytes give 76 in a packet
  // of 78.
  Put16(p.data(), static_cast<std::uint32_t>(p.size() - 2));
  return p;
}

std::vector<std::uint8_t> BoardSim::PdoMessage(int line, int node, int pdo, int direction,
                                               std::uint64_t value, bool stamped,
                                               std::uint32_t stamp_ms) {
  std::vector<std::uint8_t> m(kPdoMessageSize + (stamped ? 4 : 0));
  WritePdoMessage(m.data(), m.size(), line, node, pdo, direction, value);
  // The stamp follows the value, which makes the message 20 bytes long, in byte 1 too.
  if (stamped) Put32(&m[16], stamp_ms);
  return m;
}

std::vector<std::uint8_t> BoardSim::Heartbeat(bool failure, std::uint32_t temperature,
                                              std::uint16_t reset_counter) {
  std::vector<std::uint8_t> m(60);
  m[0] = 91;
  m[1] = static_cast<std::uint8_t>(m.size());
  // A failure heartbeat carries the error byte and leaves the temperature at zero.
  if (failure) {
    m[8] = 1;
  } else {
    Put32(&m[12], temperature);
  }
  Put16(&m[56], reset_counter);
  return m;
}

std::vector<std::uint8_t> BoardSim::BridgeState(std::uint8_t error, std::uint32_t status,
                                                std::uint32_t power_error) {
  std::vector<std::uint8_t> m(20);
  m[0] = 95;
  m[1] = 20;
  m[8] = error;
  Put32(&m[12], status);
  Put32(&m[16], power_error);
  return m;
}

}  // namespace vek_sim
