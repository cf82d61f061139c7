/*
 * Carries CAN frames between the ports of a bus and, through CanLink, between processes over
 * loopback UDP. A send is checked and queued without a lock by Claim, then Wake rouses the bus's
 * one delivery thread. Run takes the queue in batches and calls the port handlers with the mutex
 * released, using a routing table from identifier to ports. The port list is replaced, not edited,
 * on each change, so a batch works on one list, and Detach waits for the running batch to end. A
 * link is itself a port: it sends local frames out as datagrams and puts received ones on the bus.
 */
#include "platform/can_bus.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <utility>

#include "platform/byte_order.h"
#include "platform/clock.h"

namespace platform {
namespace {

// The buses this thread's sends under a CanWakeHold left unwoken.
struct HeldWakes {
  // Holds may nest; the wake-ups go out when the outermost one ends.
  int depth = 0;
  int count = 0;
  std::array<CanBus*, 8> buses{};
};

// Per thread, so a hold on one thread does not delay the frames of another. A hold therefore has
// to end on the thread that began it.
thread_local HeldWakes held_wakes;

// Takes a bus off this thread's list; true when it was on it.
bool ForgetHeldWake(const CanBus* bus) {
  HeldWakes& h = held_wakes;
  const auto end = h.buses.begin() + h.count;
  const auto kept = std::remove(h.buses.begin(), end, bus);
  h.count = static_cast<int>(kept - h.buses.begin());
  return kept != end;
}

}  // namespace

// Deliver uses the identifier as an index without a check of its own, so each frame has to pass
// here before it is queued.
bool IsValidCanFrame(const CanFrame& frame) {
  return frame.id <= kCanMaxId && frame.dlc <= kCanMaxDlc;
}

// Shared by the port, the bus's list and a running batch, so it outlives a CanPort destroyed while
// a batch still refers to it.
struct CanPort::State {
  std::uint64_t id = 0;
  std::string name;
  FrameHandler on_frame;
  std::function<void(const CanFrame&, std::uint32_t)> on_frame_rated;
  EventHandler on_event;
  std::atomic<bool> attached{true};
  // 0 matches every rate, both for what the port sends and for what it receives.
  std::atomic<std::uint32_t> bitrate_kbit{0};
  // How many of the next sends are answered with QueueFull although there may be room.
  std::atomic<int> refuse{0};
  // The filter's identifiers in order; null: every identifier. Guarded by the bus's mu_.
  std::shared_ptr<const std::vector<std::uint16_t>> acceptance;
};

CanPort::CanPort(CanBus& bus, std::shared_ptr<State> state) : bus_(bus), state_(std::move(state)) {}

CanPort::~CanPort() { bus_.Detach(state_); }

CanSendResult CanPort::Send(const CanFrame& frame) {
  return bus_.Enqueue(*state_, frame, state_->bitrate_kbit.load(std::memory_order_relaxed));
}

// Stops at the first frame not taken, so the result is also that frame's index: if the third of
// five is refused, 2 is returned and the first two are delivered after a single wake-up. failure
// receives Sent when nothing was refused.
std::size_t CanPort::SendBatch(std::span<const CanFrame> frames, CanSendResult* failure) {
  const std::uint32_t rate = state_->bitrate_kbit.load(std::memory_order_relaxed);
  CanSendResult result = CanSendResult::Sent;
  std::size_t taken = 0;
  for (; taken < frames.size(); ++taken) {
    result = bus_.Claim(*state_, frames[taken], rate);
    if (result != CanSendResult::Sent) break;
  }
  if (taken > 0) bus_.Wake();
  if (failure) *failure = result;
  return taken;
}

void CanPort::SendEach(std::span<const CanFrame> frames) {
  const std::uint32_t rate = state_->bitrate_kbit.load(std::memory_order_relaxed);
  bool taken = false;
  // Goes on past refused frames. Claim stands left of the || on purpose: the other way round, the
  // first success would skip the remaining sends.
  for (const CanFrame& f : frames)
    taken = bus_.Claim(*state_, f, rate) == CanSendResult::Sent || taken;
  if (taken) bus_.Wake();
}

// Queues without a wake-up: the frame may lie there until Release or until something else wakes
// the bus.
CanSendResult CanPort::SendHeld(const CanFrame& frame) {
  return bus_.Claim(*state_, frame, state_->bitrate_kbit.load(std::memory_order_relaxed));
}

void CanPort::Release() { bus_.Wake(); }

// Ignores the port's own rate; CanLink uses it to repeat a frame at the rate it was first sent
// with.
CanSendResult CanPort::SendAt(const CanFrame& frame, std::uint32_t bitrate_kbit) {
  return bus_.Enqueue(*state_, frame, bitrate_kbit);
}

void CanPort::SetBitRate(std::uint32_t kbit) {
  state_->bitrate_kbit.store(kbit, std::memory_order_relaxed);
}

// An empty set gives an empty list, which accepts nothing; a null list, as AcceptAll sets it,
// accepts every identifier.
void CanPort::SetAcceptance(const CanIdSet& ids) {
  auto list = std::make_shared<std::vector<std::uint16_t>>();
  list->reserve(ids.count());
  for (std::uint16_t id = 0; id <= kCanMaxId; ++id)
    if (ids.test(id)) list->push_back(id);
  bus_.SetAcceptance(*state_, std::move(list));
}

void CanPort::AcceptAll() { bus_.SetAcceptance(*state_, nullptr); }

void CanPort::RefuseSends(int n) { state_->refuse.store(n, std::memory_order_relaxed); }

const std::string& CanPort::Name() const { return state_->name; }

CanWakeHold::CanWakeHold() { ++held_wakes.depth; }

CanWakeHold::~CanWakeHold() {
  HeldWakes& h = held_wakes;
  if (--h.depth > 0) return;
  // Cleared before the wake-ups: a wake-up does not come back here.
  const int count = std::exchange(h.count, 0);
  for (int i = 0; i < count; ++i) h.buses[i]->WakeNow();
}

CanBus::CanBus(std::size_t queue_capacity)
    : queue_(queue_capacity), ports_(std::make_shared<const PortList>()) {}

CanBus::~CanBus() {
  // Reaches only the list of the destroying thread. A hold on another thread that sent on this bus
  // has to end before the bus is destroyed.
  ForgetHeldWake(this);
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.Joinable()) thread_.Join();
}

// The thread is moved out under the lock, so of two callers only one joins it, and joined after
// the lock is released, because Run needs the mutex to finish its batch.
void CanBus::Stop() {
  Thread ended;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // A handler cannot join its own thread: the destructor does.
    if (delivery_thread_id_.load() != std::this_thread::get_id()) ended = std::move(thread_);
  }
  wake_.notify_all();
  if (ended.Joinable()) ended.Join();
}

// Called with mu_ held. The first port starts the thread and later ones find it running; once
// stop_ is set it is not started, so a port attached then gets no frames.
void CanBus::StartLocked() {
  if (stop_ || thread_.Joinable()) return;
  thread_ = Thread("can-bus", ThreadPriority::TimeCritical, [this] { Run(); });
}

std::unique_ptr<CanPort> CanBus::Attach(std::string name, CanPort::FrameHandler on_frame,
                                        std::uint32_t bitrate_kbit,
                                        CanPort::EventHandler on_event) {
  auto state = std::make_shared<CanPort::State>();
  state->name = std::move(name);
  state->on_frame = std::move(on_frame);
  state->on_event = std::move(on_event);
  state->bitrate_kbit.store(bitrate_kbit, std::memory_order_relaxed);
  return AttachState(std::move(state));
}

std::unique_ptr<CanPort> CanBus::AttachRated(
    std::string name, std::function<void(const CanFrame&, std::uint32_t)> on_frame) {
  auto state = std::make_shared<CanPort::State>();
  state->name = std::move(name);
  state->on_frame_rated = std::move(on_frame);
  return AttachState(std::move(state));
}

std::unique_ptr<CanPort> CanBus::AttachState(std::shared_ptr<CanPort::State> state) {
  std::lock_guard lock(mu_);
  state->id = next_port_id_++;
  // A batch under way keeps the old list, so the new port hears frames from the next batch on. The
  // change count makes Run rebuild its routes.
  auto list = std::make_shared<PortList>(*ports_);
  list->push_back(state);
  ports_ = std::move(list);
  ++ports_changes_;
  StartLocked();
  return std::unique_ptr<CanPort>(new CanPort(*this, std::move(state)));
}

void CanBus::Detach(const std::shared_ptr<CanPort::State>& state) {
  std::unique_lock lock(mu_);
  // Cleared first, so that further sends through the port are answered with Detached.
  state->attached.store(false, std::memory_order_release);
  auto list = std::make_shared<PortList>(*ports_);
  std::erase(*list, state);
  ports_ = std::move(list);
  ++ports_changes_;
  // A batch that began before the removal may still call the port: wait for its end, unless
  // this is the delivery thread itself (then no batch runs concurrently).
  if (delivery_thread_id_.load() == std::this_thread::get_id()) return;
  // The wait gives mu_ back to the delivery thread. The caller must not hold a lock that a handler
  // needs, or the batch and this wait block each other.
  done_.wait(lock, [this] { return !delivering_; });
}

void CanBus::SetAcceptance(CanPort::State& state,
                           std::shared_ptr<const std::vector<std::uint16_t>> ids) {
  std::lock_guard lock(mu_);
  state.acceptance = std::move(ids);
  // Run compares this version before each frame, so a new filter takes effect even in the middle
  // of a batch.
  filters_version_.fetch_add(1, std::memory_order_release);
}

CanSendResult CanBus::Enqueue(CanPort::State& sender, const CanFrame& frame,
                              std::uint32_t bitrate_kbit) {
  const CanSendResult r = Claim(sender, frame, bitrate_kbit);
  if (r == CanSendResult::Sent) Wake();
  return r;
}

// Checks and queues one frame but leaves the wake-up to the caller, which lets SendBatch and
// SendEach pay for one wake-up per call. Invalid and refused frames are counted; those of a
// detached port are not.
CanSendResult CanBus::Claim(CanPort::State& sender, const CanFrame& frame,
                            std::uint32_t bitrate_kbit) {
  if (!IsValidCanFrame(frame)) {
    invalid_.fetch_add(1, std::memory_order_relaxed);
    return CanSendResult::Invalid;
  }
  if (!sender.attached.load(std::memory_order_acquire)) return CanSendResult::Detached;
  // A failed exchange reloads refuse, so concurrent senders each use up one refusal: after
  // RefuseSends(2) exactly two valid sends are refused, whichever threads make them.
  for (int refuse = sender.refuse.load(std::memory_order_relaxed); refuse > 0;) {
    if (sender.refuse.compare_exchange_weak(refuse, refuse - 1, std::memory_order_relaxed)) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return CanSendResult::QueueFull;
    }
  }
  if (!queue_.Push({frame, sender.id, bitrate_kbit, 0})) {
    // Held or not, a full queue drains only while the delivery thread runs.
    WakeNow();
    refused_.fetch_add(1, std::memory_order_relaxed);
    return CanSendResult::QueueFull;
  }
  queued_.fetch_add(1, std::memory_order_relaxed);
  return CanSendResult::Sent;
}

// Under a hold the bus is noted once, however many frames are sent. When the list already has
// eight other buses, this one is woken at once instead.
void CanBus::Wake() {
  HeldWakes& h = held_wakes;
  if (h.depth > 0) {
    const auto end = h.buses.begin() + h.count;
    if (std::find(h.buses.begin(), end, this) != end) return;
    if (h.count < static_cast<int>(h.buses.size())) {
      h.buses[h.count++] = this;
      return;
    }
  }
  WakeNow();
}

void CanBus::WakeNow() {
  // Only the first sender after the delivery thread took its batch pays for the wake-up, and
  // only when the thread sleeps: awake, it sees the flag when it looks again. Pairs with the
  // thread's announcement of its sleep (one of the two sees the other's store).
  if (wake_pending_.exchange(true, std::memory_order_seq_cst)) return;
  if (!asleep_.load(std::memory_order_seq_cst)) return;
  { std::lock_guard lock(mu_); }  // a delivery thread between its check and its sleep sees it
  // One is enough: only the delivery thread waits on wake_.
  wake_.notify_one();
}

// The event travels through the same queue as the frames and so keeps its place among them. Only
// the delivery thread makes room, so a handler that calls this on a full queue would wait for
// itself.
void CanBus::InjectControllerEvent(CanControllerEvent event) {
  // An event is not refused: wait for room as a controller's status register would.
  while (!queue_.Push({CanFrame{}, 0, 0, static_cast<std::uint8_t>(event)}))
    std::this_thread::yield();
  Wake();
}

void CanBus::DropFrames(int n) {
  std::lock_guard lock(mu_);
  drop_ = n;
}

// Waits for what was claimed up to now, not for later sends: with 10 positions claimed and 7
// finished it returns once finished_ reaches 10. False on a time-out, and at once on the delivery
// thread, which would be waiting for itself.
bool CanBus::Flush(std::int64_t timeout_ms) {
  if (delivery_thread_id_.load() == std::this_thread::get_id()) return false;
  // Frames this thread sent under a hold are among those waited for.
  if (ForgetHeldWake(this)) WakeNow();
  const std::uint64_t target = queue_.Claimed();
  std::unique_lock lock(mu_);
  return done_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return finished_ >= target; });
}

bool CanBus::Idle() {
  const std::uint64_t claimed = queue_.Claimed();
  std::lock_guard lock(mu_);
  // Tested for equality: a finished_ beyond the count just read means that others have sent
  // meanwhile, and the answer is no.
  return finished_ == claimed;
}

CanBusStats CanBus::Stats() {
  CanBusStats s;
  s.queued = queued_.load(std::memory_order_relaxed);
  s.refused = refused_.load(std::memory_order_relaxed);
  s.invalid = invalid_.load(std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  // These two grow when a batch ends, so frames of a running batch are in queued but not yet here.
  s.delivered = delivered_;
  s.dropped = dropped_;
  return s;
}

std::size_t CanBus::PortCount() {
  std::lock_guard lock(mu_);
  return ports_->size();
}

void CanBus::BuildRoutes(const PortList& ports, Routes& routes) {
  // Filters are read under the lock; the table is the delivery thread's own.
  std::lock_guard lock(mu_);
  const auto each = [&](const CanPort::State& p, auto&& f) {
    if (!p.acceptance) {
      for (std::size_t id = 0; id <= kCanMaxId; ++id) f(id);
    } else {
      for (std::uint16_t id : *p.acceptance) f(id);
    }
  };
  // A counting sort. If port 0 accepts identifier 5 and port 1 accepts 5 and 7, the counts land in
  // begin[6] = 2 and begin[8] = 1; the running sum gives begin[5] = 0, begin[6] = 2, begin[7] = 2
  // and begin[8] = 3, and ports becomes {0, 1, 1}. The ports of identifier id then lie from
  // begin[id] up to begin[id + 1].
  routes.begin.fill(0);
  for (const auto& p : ports) each(*p, [&](std::size_t id) { ++routes.begin[id + 1]; });
  for (std::size_t id = 1; id < routes.begin.size(); ++id) routes.begin[id] += routes.begin[id - 1];
  routes.ports.resize(routes.begin.back());
  // Write positions that move on as ports are entered, while begin keeps the starts. Ports go in
  // by list order, so handlers of one identifier are called in the order of attachment.
  std::array<std::uint32_t, kCanMaxId + 1> fill;
  std::copy(routes.begin.begin(), routes.begin.end() - 1, fill.begin());
  for (std::size_t i = 0; i < ports.size(); ++i)
    each(*ports[i],
         [&](std::size_t id) { routes.ports[fill[id]++] = static_cast<std::uint16_t>(i); });
}

void CanBus::Deliver(const Queued& q, const PortList& ports, const Routes& routes, int& drop,
                     std::uint64_t& delivered, std::uint64_t& dropped) {
  // An event goes to every port with an event handler, whatever its filter or rate, and does not
  // use up a pending drop.
  if (q.event != 0) {
    for (const auto& p : ports)
      if (p->on_event) p->on_event(static_cast<CanControllerEvent>(q.event));
    return;
  }
  if (drop > 0) {
    --drop;
    ++dropped;
    return;
  }
  // Counted once per frame, even if no port takes it.
  ++delivered;
  for (std::uint32_t r = routes.begin[q.frame.id]; r < routes.begin[q.frame.id + 1u]; ++r) {
    const auto& p = ports[routes.ports[r]];
    if (p->id == q.sender) continue;
    const std::uint32_t rate = p->bitrate_kbit.load(std::memory_order_relaxed);
    // A port set to 500 misses a frame sent at 250; if either side is 0 the frame passes.
    if (rate != 0 && q.bitrate_kbit != 0 && rate != q.bitrate_kbit) continue;
    if (p->on_frame)
      p->on_frame(q.frame);
    else if (p->on_frame_rated)
      p->on_frame_rated(q.frame, q.bitrate_kbit);
  }
}

void CanBus::Run() {
  delivery_thread_id_.store(std::this_thread::get_id());
  std::shared_ptr<const PortList> ports;
  auto routes = std::make_unique<Routes>();
  std::uint64_t routed_list = 0;  // the port list and filters the routes were built for
  std::uint64_t routed_version = 0;
  std::unique_lock lock(mu_);
  while (true) {
    // Announced before the predicate reads wake_pending_. In the other order a sender could set
    // the flag just after that look, find the thread awake and skip the notification.
    asleep_.store(true, std::memory_order_seq_cst);
    wake_.wait(lock, [this] { return stop_ || wake_pending_.load(std::memory_order_seq_cst); });
    asleep_.store(false, std::memory_order_relaxed);
    if (stop_) break;
    // A batch: what was claimed before the wake-up was taken, to one unchanging port list.
    wake_pending_.store(false);
    // Read after the flag is cleared: a frame claimed later finds the flag down, and its sender
    // raises it for another batch.
    const std::uint64_t end = queue_.Claimed();
    ports = ports_;
    const std::uint64_t list = ports_changes_;
    int drop = drop_;
    delivering_ = true;
    const std::uint64_t begin = finished_;
    lock.unlock();

    std::uint64_t delivered = 0;
    std::uint64_t dropped = 0;
    Queued q;
    std::uint64_t pos = begin;
    for (; pos < end; ++pos) {
      // A frame claimed but still being written ends the batch: its sender wakes this thread
      // once it is written. Waiting for it here could wait without end for a sender that this
      // thread keeps off its processor.
      if (!queue_.Pop(q)) break;
      // Loaded before the filters are read: a change that slips in between causes one more
      // rebuild, not a stale table.
      const std::uint64_t version = filters_version_.load(std::memory_order_acquire);
      if (routed_list != list || version != routed_version) {
        BuildRoutes(*ports, *routes);
        routed_list = list;
        routed_version = version;
      }
      Deliver(q, *ports, *routes, drop, delivered, dropped);
    }

    lock.lock();
    // Subtracted instead of written back, so a DropFrames call during the batch is not
    // overwritten. The floor of 0 covers one that lowered the number meanwhile.
    drop_ = std::max(0, drop_ - static_cast<int>(dropped));
    delivered_ += delivered;
    dropped_ += dropped;
    // pos and not end: after a batch cut short, Flush keeps waiting for the rest.
    finished_ = pos;
    delivering_ = false;
    // Let go before sleeping, so that an idle thread does not keep detached ports and their
    // handlers alive.
    ports.reset();
    done_.notify_all();
  }
}

namespace {

struct NamedBuses {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<CanBus>, std::less<>> buses;  // guarded by mu
};

NamedBuses& Named() {
  // Buses live until the process ends: ports and links of static objects may outlive main.
  static NamedBuses& named = *new NamedBuses;
  return named;
}

}  // namespace

// The first call for a name makes the bus and later calls return the same one. StopCanBuses leaves
// stopped buses in the map, so a name looked up afterwards gives a stopped bus.
CanBus& CanBusNamed(std::string_view name) {
  NamedBuses& named = Named();
  std::lock_guard lock(named.mu);
  auto it = named.buses.find(name);
  if (it == named.buses.end())
    it = named.buses.emplace(std::string(name), std::make_unique<CanBus>()).first;
  return *it->second;
}

void StopCanBuses() {
  NamedBuses& named = Named();
  std::lock_guard lock(named.mu);
  // named.mu is held while the threads are joined, so a handler must not call CanBusNamed at that
  // time: it would wait for the lock while this waits for the handler.
  for (auto& [name, bus] : named.buses) bus->Stop();
}

namespace {

constexpr std::uint32_t kMagic = 0x4E414356;  // "VCAN"
constexpr std::uint8_t kVersion = 1;
constexpr std::int64_t kHelloPeriodMs = 1000;
// Five hello periods, so a few lost datagrams do not cost a peer its place.
constexpr std::int64_t kPeerTimeoutMs = 5000;

}  // namespace

// Layout: u32 magic, u8 version, u8 kind, u16 flags (bit 0 remote request), u16 identifier,
// u8 length, u8 reserved, u32 bit rate in kbit/s, 8 data bytes.
bool CanLink::Decode(std::span<const std::byte> in, std::uint8_t* kind, CanFrame* frame,
                     std::uint32_t* bitrate_kbit) {
  // The exact size is checked first, which keeps the fixed offsets below inside the datagram. A
  // hello sets only kind and leaves frame and rate alone.
  if (in.size() != kDatagramSize) return false;
  if (LoadLe32(&in[0]) != kMagic || std::to_integer<std::uint8_t>(in[4]) != kVersion) return false;
  const std::uint8_t k = std::to_integer<std::uint8_t>(in[5]);
  if (k != kKindHello && k != kKindFrame) return false;
  *kind = k;
  if (k == kKindHello) return true;
  const std::uint16_t flags = LoadLe16(&in[6]);
  const std::uint16_t id = LoadLe16(&in[8]);
  const std::uint8_t dlc = std::to_integer<std::uint8_t>(in[10]);
  // Checked before frame is written; flag bits other than bit 0 are refused too.
  if (id > kCanMaxId || dlc > kCanMaxDlc || (flags & ~1u) != 0) return false;
  frame->id = id;
  frame->dlc = dlc;
  frame->rtr = (flags & 1u) != 0;
  for (int i = 0; i < 8; ++i) frame->data[i] = std::to_integer<std::uint8_t>(in[16 + i]);
  *bitrate_kbit = LoadLe32(&in[12]);
  return true;
}

std::array<std::byte, CanLink::kDatagramSize> CanLink::Encode(std::uint8_t kind,
                                                              const CanFrame& frame,
                                                              std::uint32_t bitrate_kbit) {
  // Zeroed, so the reserved byte goes out as 0.
  std::array<std::byte, kDatagramSize> d{};
  StoreLe32(&d[0], kMagic);
  d[4] = std::byte(kVersion);
  d[5] = std::byte(kind);
  StoreLe16(&d[6], frame.rtr ? 1 : 0);
  StoreLe16(&d[8], frame.id);
  d[10] = std::byte(frame.dlc);
  StoreLe32(&d[12], bitrate_kbit);
  for (int i = 0; i < 8; ++i) d[16 + i] = std::byte(frame.data[i]);
  return d;
}

CanLink::CanLink(CanBus& bus, bool hub) : hub_(hub) {
  // Bit rate 0: the link carries every frame with the rate it was sent at.
  port_ = bus.AttachRated("link",
                          [this](const CanFrame& f, std::uint32_t rate) { OnLocalFrame(f, rate); });
}

int CanLink::Open(std::uint16_t port) {
  if (int e = socket_.Open(SocketKind::Udp); e != 0) return e;
  // The hub takes the agreed port; a joiner binds port 0 and gets a free one from the system, so
  // several can run on one host.
  if (int e = socket_.Bind({kLoopbackAddress, hub_ ? port : std::uint16_t{0}}); e != 0) return e;
  local_port_ = socket_.LocalAddress().value_or(SocketAddress{}).port;
  // 250 ms: the receiver wakes that often without traffic to look at stop_ and at the next hello.
  socket_.SetReceiveTimeout(static_cast<int>(kHelloPeriodMs / 4));
  if (!hub_) {
    std::lock_guard lock(mu_);
    // Entered after the bind: the link's port is already on the bus, and until now its frames
    // found no peer and were not sent.
    peers_.push_back({{kLoopbackAddress, port}, MonotonicMs()});
  }
  return 0;
}

std::unique_ptr<CanLink> CanLink::Listen(CanBus& bus, std::uint16_t port, int* error) {
  std::unique_ptr<CanLink> link(new CanLink(bus, true));
  const int e = link->Open(port);
  if (error) *error = e;
  if (e != 0) return nullptr;
  // Started last, since the thread uses the socket and the port. The raw pointer holds because the
  // destructor joins the thread.
  link->receiver_ =
      Thread("can-link", ThreadPriority::TimeCritical, [l = link.get()] { l->Receive(); });
  return link;
}

std::unique_ptr<CanLink> CanLink::Join(CanBus& bus, std::uint16_t port, int* error) {
  std::unique_ptr<CanLink> link(new CanLink(bus, false));
  const int e = link->Open(port);
  if (error) *error = e;
  if (e != 0) return nullptr;
  const auto hello = Encode(kKindHello, CanFrame{}, 0);
  // Tells the hub our address at once; it sends only to peers it has heard from.
  link->SendToPeers(hello, nullptr);
  link->receiver_ =
      Thread("can-link", ThreadPriority::TimeCritical, [l = link.get()] { l->Receive(); });
  return link;
}

CanLink::~CanLink() {
  stop_.store(true);
  socket_.Shutdown();  // wakes the receiver; local frames still arriving find it shut
  if (receiver_.Joinable()) receiver_.Join();
  // After the join, because the receiver sends through port_, and before the close, because a
  // handler may use the socket until the detach returns.
  port_.reset();
  socket_.Close();
}

CanLinkStats CanLink::Stats() {
  std::lock_guard lock(mu_);
  CanLinkStats s = stats_;
  s.peers = peers_.size();
  return s;
}

void CanLink::OnLocalFrame(const CanFrame& frame, std::uint32_t bitrate_kbit) {
  const auto d = Encode(kKindFrame, frame, bitrate_kbit);
  SendToPeers(d, nullptr);
}

void CanLink::SendToPeers(std::span<const std::byte> datagram, const SocketAddress* except) {
  // Peers are few; copy them so no lock is held across the sends.
  SocketAddress targets[16];
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    for (const Peer& p : peers_)
      if (n < std::size(targets) && (except == nullptr || !(p.address == *except)))
        targets[n++] = p.address;
  }
  std::uint64_t sent = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (socket_.SendTo(datagram, targets[i]).bytes == static_cast<long>(datagram.size())) ++sent;
  std::lock_guard lock(mu_);
  stats_.sent += sent;
}

void CanLink::Receive() {
  // Larger than a datagram of ours, so an overlong one shows its excess length and is rejected
  // instead of being cut to a valid size.
  std::array<std::byte, 64> buffer{};
  std::int64_t last_hello = MonotonicMs();
  const auto hello = Encode(kKindHello, CanFrame{}, 0);
  while (!stop_.load()) {
    SocketAddress from;
    const IoResult r = socket_.ReceiveFrom(buffer, &from);
    const std::int64_t now = MonotonicMs();
    if (!hub_ && now - last_hello >= kHelloPeriodMs) {
      SendToPeers(hello, nullptr);
      last_hello = now;
    }
    if (r.bytes < 0) {
      if (IsTimeoutError(r.error)) continue;
      if (stop_.load()) break;
      continue;  // a refused datagram of an earlier send (peer gone) shows up here
    }
    std::uint8_t kind = 0;
    CanFrame frame;
    std::uint32_t bitrate = 0;
    if (!Decode(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(r.bytes)), &kind,
                &frame, &bitrate)) {
      std::lock_guard lock(mu_);
      ++stats_.rejected;
      continue;
    }
    // Any valid datagram enters or refreshes its sender. With 16 peers known, a further one is not
    // entered and gets nothing back, but its frames are still passed on.
    if (hub_) {
      std::lock_guard lock(mu_);
      auto it = std::find_if(peers_.begin(), peers_.end(),
                             [&](const Peer& p) { return p.address == from; });
      if (it != peers_.end())
        it->last_seen_ms = now;
      else if (peers_.size() < 16)
        peers_.push_back({from, now});
      std::erase_if(peers_, [&](const Peer& p) { return now - p.last_seen_ms > kPeerTimeoutMs; });
    }
    if (kind != kKindFrame) continue;
    {
      std::lock_guard lock(mu_);
      ++stats_.received;
    }
    // Joiners know only the hub, so it repeats each frame to the others, leaving out the one it
    // came from.
    if (hub_) {
      const auto forward = Encode(kKindFrame, frame, bitrate);
      SendToPeers(forward, &from);
    }
    // Sent under the link's own port, which Deliver skips as the sender, so the frame does not go
    // back out as a local one. If the queue is full the frame is lost.
    port_->SendAt(frame, bitrate);
  }
}

}  // namespace platform
