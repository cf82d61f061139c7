/*
 * Runs one CAN line as CANopen master, turning object reads and writes into SDO transfers and
 * passing node traffic on to the handlers. Received frames enter through OnFrame, which either
 * calls a handler at once or stores an SDO answer. A transfer is a chain of Exchange calls, each
 * sending one request and sleeping until OnFrame signals the answer. sdo_mu_ is held for a whole
 * transfer, so one node is awaited at a time, while mu_ guards just the handover of the answer.
 */
#include "vek204_sim/can_line.h"

#include <algorithm>
#include <chrono>

namespace vek_sim {
namespace {

// Limits each request and answer pair, not the whole transfer, so a segmented transfer may take
// longer in total.
constexpr auto kSdoTimeout = std::chrono::milliseconds(500);

platform::CanFrame Frame(std::uint16_t id, std::initializer_list<std::uint8_t> bytes) {
  platform::CanFrame f;
  f.id = id;
  f.dlc = 8;
  std::size_t i = 0;
  for (std::uint8_t b : bytes) f.data[i++] = b;
  return f;
}

}  // namespace

CanLine::CanLine(platform::CanBus& bus, std::uint32_t bitrate_kbit, Handlers handlers)
    : handlers_(std::move(handlers)) {
  port_ = bus.Attach(
      "VEK204 sim", [this](const platform::CanFrame& f) { OnFrame(f); }, bitrate_kbit);
  // What the master takes from its nodes (OnFrame): emergencies, transmit PDOs 1-4, SDO answers
  // and error control; not the receive PDOs and requests the board and the nodes send.
  platform::CanIdSet ids;
  for (std::size_t node = 1; node < 0x80; ++node)
    for (std::size_t function : {0x080, 0x180, 0x280, 0x380, 0x480, 0x580, 0x700})
      ids.set(function + node);
  port_->SetAcceptance(ids);
}

// The port goes first, while the handlers, mutex and condition variable that OnFrame uses still
// exist.
CanLine::~CanLine() { port_.reset(); }

void CanLine::OnFrame(const platform::CanFrame& f) {
  // The low seven bits are the node and the rest the function: 0x285 is function 0x280 of node 5,
  // reported as PDO 2.
  const int node = f.id & 0x7F;
  const int function = f.id & 0x780;
  if (node == 0) return;
  // Little-endian; bytes beyond the frame's length stay zero.
  std::uint64_t value = 0;
  for (int i = 0; i < f.dlc && i < 8; ++i)
    value |= static_cast<std::uint64_t>(f.data[i]) << (8 * i);
  switch (function) {
    case 0x180:
    case 0x280:
    case 0x380:
    case 0x480:
      if (handlers_.pdo) handlers_.pdo(node, (function - 0x180) / 0x100 + 1, value);
      break;
    case 0x080:
      if (handlers_.emergency && f.dlc == 8)
        handlers_.emergency(node, static_cast<std::uint16_t>(f.data[0] | f.data[1] << 8), f.data[2],
                            {f.data[3], f.data[4], f.data[5], f.data[6], f.data[7]});
      break;
    case 0x700:
      if (handlers_.heartbeat) handlers_.heartbeat(node);
      break;
    case 0x580: {
      std::lock_guard lock(mu_);
      // Exchange sets waiting_node_ to -1 when its wait ends, which matches no node, so an answer
      // arriving after that is dropped.
      if (node != waiting_node_ || f.dlc != 8) return;
      reply_ = f;
      have_reply_ = true;
      answered_.notify_all();
      break;
    }
    default:
      break;
  }
}

bool CanLine::Exchange(int node, const platform::CanFrame& request, platform::CanFrame* reply) {
  {
    // Armed before sending, because the answer can arrive before the wait below starts;
    // have_reply_ then ends that wait at once.
    std::lock_guard lock(mu_);
    waiting_node_ = node;
    have_reply_ = false;
  }
  if (port_->Send(request) != platform::CanSendResult::Sent) return false;
  std::unique_lock lock(mu_);
  const bool got = answered_.wait_for(lock, kSdoTimeout, [&] { return have_reply_; });
  waiting_node_ = -1;
  if (!got) return false;
  *reply = reply_;
  return reply->data[0] != 0x80;  // abort
}

// Data beyond max_len is cut off and still counts as success. A failure midway through a segmented
// read can leave part of the data in out.
bool CanLine::SdoRead(int node, int index, int sub, std::size_t max_len,
                      std::vector<std::uint8_t>* out) {
  std::lock_guard transfer(sdo_mu_);
  const auto id = static_cast<std::uint16_t>(0x600 + node);
  const auto lo = static_cast<std::uint8_t>(index), hi = static_cast<std::uint8_t>(index >> 8);
  platform::CanFrame r;
  if (!Exchange(node, Frame(id, {0x40, lo, hi, static_cast<std::uint8_t>(sub)}), &r)) return false;
  out->clear();
  const std::uint8_t cs = r.data[0];
  if ((cs & 0xE0) != 0x40) return false;
  if (cs & 0x02) {  // expedited
    // Bits 2-3 count the unused bytes if bit 0 is set: 0x4B gives 4 - 2 = 2 bytes.
    const std::size_t n = (cs & 0x01) ? 4 - ((cs >> 2) & 3) : 4;
    out->assign(r.data.begin() + 4, r.data.begin() + 4 + static_cast<long>(n));
  } else {
    std::uint8_t toggle = 0;
    for (;;) {
      if (!Exchange(node, Frame(id, {static_cast<std::uint8_t>(0x60 | toggle << 4)}), &r))
        return false;
      // The toggle bit must alternate from segment to segment, starting at 0, which exposes a
      // repeated or skipped one.
      if ((r.data[0] & 0xE0) != 0x00 || ((r.data[0] >> 4) & 1) != toggle) return false;
      const std::size_t n = 7 - ((r.data[0] >> 1) & 7);
      out->insert(out->end(), r.data.begin() + 1, r.data.begin() + 1 + static_cast<long>(n));
      if (r.data[0] & 1) break;
      // Ends the transfer with a node that never marks a last segment.
      if (out->size() > 1024) return false;
      toggle ^= 1;
    }
  }
  if (out->size() > max_len) out->resize(max_len);
  return true;
}

bool CanLine::SdoWrite(int node, int index, int sub, const std::vector<std::uint8_t>& data) {
  std::lock_guard transfer(sdo_mu_);
  const auto id = static_cast<std::uint16_t>(0x600 + node);
  const auto lo = static_cast<std::uint8_t>(index), hi = static_cast<std::uint8_t>(index >> 8);
  const auto s = static_cast<std::uint8_t>(sub);
  platform::CanFrame r;
  if (data.size() <= 4) {
    // Two bytes give 0x23 | 2 << 2 = 0x2B.
    auto f = Frame(id, {static_cast<std::uint8_t>(0x23 | (4 - data.size()) << 2), lo, hi, s});
    for (std::size_t i = 0; i < data.size(); ++i) f.data[4 + i] = data[i];
    return Exchange(node, f, &r) && r.data[0] == 0x60;
  }
  const auto n = static_cast<std::uint32_t>(data.size());
  if (!Exchange(node,
                Frame(id, {0x21, lo, hi, s, static_cast<std::uint8_t>(n),
                           static_cast<std::uint8_t>(n >> 8), 0, 0}),
                &r) ||
      r.data[0] != 0x60)
    return false;
  std::uint8_t toggle = 0;
  for (std::size_t at = 0; at < data.size(); at += 7) {
    const std::size_t len = std::min<std::size_t>(7, data.size() - at);
    const bool last = at + len >= data.size();
    platform::CanFrame f = Frame(id, {});
    // Ten bytes go as 7 and 3; the second segment has toggle 1, four unused bytes and the last
    // mark: 0x10 | 0x08 | 0x01 = 0x19.
    f.data[0] = static_cast<std::uint8_t>(toggle << 4 | (7 - len) << 1 | (last ? 1 : 0));
    for (std::size_t i = 0; i < len; ++i) f.data[1 + i] = data[at + i];
    if (!Exchange(node, f, &r) || r.data[0] != (0x20 | toggle << 4)) return false;
    toggle ^= 1;
  }
  return true;
}

platform::CanFrame CanLine::PdoFrame(int node, int pdo, std::uint64_t value) {
  platform::CanFrame f;
  // pdo counts from 1 to 4: PDO 2 of node 5 gets 0x305, while a 5 would land on the SDO request
  // identifiers at 0x600.
  f.id = static_cast<std::uint16_t>(0x200 + 0x100 * (pdo - 1) + node);
  f.dlc = 8;
  for (int i = 0; i < 8; ++i)
    f.data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  return f;
}

void CanLine::SendFrames(std::span<const platform::CanFrame> frames) { port_->SendEach(frames); }

// Node 0 addresses all nodes. NMT commands are unconfirmed, so nothing is awaited here.
void CanLine::Nmt(std::uint8_t command, int node) {
  platform::CanFrame f;
  f.id = 0;
  f.dlc = 2;
  f.data[0] = command;
  f.data[1] = static_cast<std::uint8_t>(node);
  port_->Send(f);
}

}  // namespace vek_sim
