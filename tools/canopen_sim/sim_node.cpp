#include "canopen_sim/sim_node.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/clock.h"

namespace canopen_sim {

using platform::CanFrame;
using namespace platform::canopen;

namespace {

constexpr std::size_t kMaxText = 64;

// The objects whose change rebuilds the PDOs (and the heartbeat consumer that supervises them).
bool ShapesPdos(std::uint16_t index) {
  return (index >= k1400RpdoCommunication && index < kPdoObjectsEnd) ||
         index == k1016ConsumerHeartbeatTime;
}

std::uint64_t ToValue(const std::vector<std::uint8_t>& bytes) {
  const auto length = static_cast<int>(std::min<std::size_t>(bytes.size(), 8));
  return platform::LoadLeBytes(bytes.data(), length);
}

std::vector<std::uint8_t> FromValue(std::uint64_t v, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  platform::StoreLeBytes(bytes.data(), v, static_cast<int>(std::min<std::size_t>(size, 8)));
  return bytes;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> ParseNumber(std::string_view s) {
  s = Trim(s);
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return negative ? ~v + 1 : v;
}

}  // namespace

std::optional<std::vector<ObjectDef>> ParseObjectTable(std::string_view text, std::string* error) {
  std::vector<ObjectDef> defs;
  int line_number = 0;
  const auto fail = [&](const char* why) -> std::optional<std::vector<ObjectDef>> {
    if (error) *error = "line " + std::to_string(line_number) + ": " + why;
    return std::nullopt;
  };
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = Trim(text.substr(0, eol));
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    ++line_number;
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> fields;
    while (fields.size() < 5) {
      const std::size_t comma = line.find(',');
      if (comma == std::string_view::npos) break;
      fields.push_back(Trim(line.substr(0, comma)));
      line.remove_prefix(comma + 1);
    }
    fields.push_back(Trim(line));
    if (fields.size() < 5) return fail("expected index, sub-index, type, access, value");
    ObjectDef def;
    const auto index = ParseNumber(fields[0]);
    const auto sub = ParseNumber(fields[1]);
    if (!index || *index == 0 || *index > 0xFFFF) return fail("bad index");
    if (!sub || *sub > 0xFF) return fail("bad sub-index");
    def.index = static_cast<std::uint16_t>(*index);
    def.sub = static_cast<std::uint8_t>(*sub);
    const std::string_view type = fields[2];
    if (type == "str") def.size = 0;
    else if (type == "u8" || type == "i8") def.size = 1;
    else if (type == "u16" || type == "i16") def.size = 2;
    else if (type == "u32" || type == "i32") def.size = 4;
    else if (type == "u64" || type == "i64") def.size = 8;
    else return fail("unknown type");
    if (fields[3] == "ro") def.access = Access::ReadOnly;
    else if (fields[3] == "wo") def.access = Access::WriteOnly;
    else if (fields[3] == "rw") def.access = Access::ReadWrite;
    else return fail("unknown access");
    if (def.size == 0) {
      def.text = std::string(fields[4]);
      if (def.text.size() > kMaxText) return fail("text longer than 64 bytes");
    } else {
      const auto value = ParseNumber(fields[4]);
      if (!value) return fail("bad value");
      def.value = *value;
    }
    if (fields.size() > 5) def.name = std::string(fields[5]);
    defs.push_back(std::move(def));
  }
  return defs;
}

std::vector<ObjectDef> DefaultObjects(int node, std::string_view device_name) {
  const auto RO = Access::ReadOnly;
  const auto RW = Access::ReadWrite;
  std::vector<ObjectDef> od = {
      {k1000DeviceType, 0, 4, RO, 0x00000191, "", "Device type"},
      {k1001ErrorRegister, 0, 1, RO, 0, "", "Error register"},
      {k1008DeviceName, 0, 0, RO, 0, std::string(device_name), "Device name"},
      {k100ASoftwareVersion, 0, 0, RO, 0, "0107", "Software version"},
      {k100CGuardTime, 0, 2, RW, 0, "", "Guard time"},
      {k100DLifeTimeFactor, 0, 1, RW, 0, "", "Life time factor"},
      {k1016ConsumerHeartbeatTime, 0, 1, RO, 4, "", "Consumer heartbeat time"},
      {k1017ProducerHeartbeatTime, 0, 2, RW, 0, "", "Producer heartbeat time"},
      {k1018Identity, 0, 1, RO, 4, "", "Identity"},
      {k1018Identity, 1, 4, RO, 0x0000ABCD, "", "Vendor"},
      {k1018Identity, 2, 4, RO, 0x00000224, "", "Product"},
      {k1018Identity, 3, 4, RO, 0x00010007, "", "Revision"},
      {k1018Identity, 4, 4, RO, static_cast<std::uint64_t>(node), "", "Serial number"},
  };
  for (std::uint8_t s = 1; s <= 4; ++s)
    od.push_back({k1016ConsumerHeartbeatTime, s, 4, RW, 0, "", ""});
  for (std::uint16_t k = 0; k < 4; ++k) {
    const std::uint64_t object = std::uint64_t{0x2000u + k} << 16 | 64;
    od.push_back({static_cast<std::uint16_t>(k1400RpdoCommunication + k), 0, 1, RO, 2, "", ""});
    od.push_back({static_cast<std::uint16_t>(k1400RpdoCommunication + k), 1, 4, RW,
                  static_cast<std::uint64_t>(0x200 + 0x100 * k + node), "", ""});
    od.push_back({static_cast<std::uint16_t>(k1400RpdoCommunication + k), 2, 1, RW, 255, "", ""});
    od.push_back({static_cast<std::uint16_t>(k1600RpdoMapping + k), 0, 1, RW, 1, "", ""});
    od.push_back({static_cast<std::uint16_t>(k1600RpdoMapping + k), 1, 4, RW, object, "", ""});
    od.push_back({static_cast<std::uint16_t>(k1800TpdoCommunication + k), 0, 1, RO, 5, "", ""});
    od.push_back({static_cast<std::uint16_t>(k1800TpdoCommunication + k), 1, 4, RW,
                  static_cast<std::uint64_t>(0x180 + 0x100 * k + node), "", ""});
    od.push_back({static_cast<std::uint16_t>(k1800TpdoCommunication + k), 2, 1, RW, 255, "", ""});
    od.push_back({static_cast<std::uint16_t>(k1800TpdoCommunication + k), 3, 2, RW, 0, "", ""});
    od.push_back({static_cast<std::uint16_t>(k1800TpdoCommunication + k), 5, 2, RW, 0, "", ""});
    od.push_back({static_cast<std::uint16_t>(k1A00TpdoMapping + k), 0, 1, RW, 1, "", ""});
    od.push_back({static_cast<std::uint16_t>(k1A00TpdoMapping + k), 1, 4, RW, object, "", ""});
    for (std::uint8_t s = 2; s <= 8; ++s) {
      od.push_back({static_cast<std::uint16_t>(k1600RpdoMapping + k), s, 4, RW, 0, "", ""});
      od.push_back({static_cast<std::uint16_t>(k1A00TpdoMapping + k), s, 4, RW, 0, "", ""});
    }
    od.push_back({static_cast<std::uint16_t>(0x2000 + k), 0, 8, RW, 0, "",
                  "Process data " + std::to_string(k + 1)});
  }
  return od;
}

SimNode::SimNode(platform::CanBus& bus, int node_id, const std::vector<ObjectDef>& extra,
                 std::string_view device_name, std::uint32_t bitrate_kbit)
    : id_(node_id) {
  auto defs = DefaultObjects(node_id, device_name);
  defs.insert(defs.end(), extra.begin(), extra.end());
  for (const ObjectDef& s : defs) {
    Object o;
    o.size = s.size;
    o.access = s.access;
    o.name = s.name;
    o.initial = s.size == 0 ? std::vector<std::uint8_t>(s.text.begin(), s.text.end())
                            : FromValue(s.value, s.size);
    o.value = o.initial;
    od_[Key(s.index, s.sub)] = std::move(o);
  }
  RebuildPdosLocked();
  port_ = bus.Attach("node " + std::to_string(node_id),
                     [this](const CanFrame& f) { OnFrame(f); }, bitrate_kbit);
  sender_ = port_.get();
  std::lock_guard lock(mu_);
  FilterLocked();
}

SimNode::~SimNode() { port_.reset(); }

void SimNode::PowerOn() {
  std::lock_guard tx(tx_mu_);
  Out out;
  {
    std::lock_guard lock(mu_);
    powered_ = true;
    now_ms_ = platform::MonotonicMs();
    ResetLocked(false, out);
  }
  Transmit(out);
}

NmtState SimNode::State() {
  std::lock_guard lock(mu_);
  return state_;
}

std::size_t SimNode::Capacity(const Object* o) {
  return o == nullptr ? kMaxText : std::max(kMaxText, o->initial.size());
}

bool SimNode::WriteBytes(std::uint16_t index, std::uint8_t sub,
                         std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  Object* o = Find(index, sub);
  if (!o || o->size != 0 || bytes.size() > Capacity(o)) return false;
  o->value.assign(bytes.begin(), bytes.end());
  return true;
}

SimNode::Object* SimNode::Find(std::uint16_t index, std::uint8_t sub) {
  auto it = od_.find(Key(index, sub));
  return it == od_.end() ? nullptr : &it->second;
}

std::optional<std::vector<std::uint8_t>> SimNode::Read(std::uint16_t index, std::uint8_t sub) {
  std::lock_guard lock(mu_);
  const Object* o = Find(index, sub);
  if (!o) return std::nullopt;
  return o->value;
}

std::uint64_t SimNode::ReadValue(std::uint16_t index, std::uint8_t sub) {
  return ToValue(Read(index, sub).value_or(std::vector<std::uint8_t>{}));
}

bool SimNode::WriteValue(std::uint16_t index, std::uint8_t sub, std::uint64_t value) {
  std::lock_guard tx(tx_mu_);
  Out out;
  {
    std::lock_guard lock(mu_);
    Object* o = Find(index, sub);
    if (!o || o->size == 0) return false;
    auto bytes = FromValue(value, o->size);
    if (bytes != o->value) {
      o->value = std::move(bytes);
      if (ShapesPdos(index)) RebuildPdosLocked();
      MarkDirtyLocked(o);
      SendDirtyLocked(out);
    }
  }
  Transmit(out);
  return true;
}

void SimNode::WriteValues(std::span<const ValueWrite> writes) {
  std::lock_guard tx(tx_mu_);
  Out out;
  {
    std::lock_guard lock(mu_);
    bool mapping = false;
    for (const ValueWrite& w : writes) {
      Object* o = Find(w.index, w.sub);
      if (!o || o->size == 0) continue;
      auto bytes = FromValue(w.value, o->size);
      if (bytes == o->value) continue;
      o->value = std::move(bytes);
      mapping = mapping || ShapesPdos(w.index);
      MarkDirtyLocked(o);
    }
    if (mapping) RebuildPdosLocked();
    SendDirtyLocked(out);
  }
  Transmit(out);
}

void SimNode::SetApplication(Application* application) {
  std::lock_guard lock(app_mu_);
  application_ = application;
}

std::vector<std::pair<std::uint16_t, std::uint8_t>> SimNode::SdoWrites() {
  std::lock_guard lock(mu_);
  return sdo_writes_;
}

void SimNode::ClearSdoWrites() {
  std::lock_guard lock(mu_);
  sdo_writes_.clear();
}

int SimNode::ConsumerTimeouts() {
  std::lock_guard lock(mu_);
  return consumer_timeouts_;
}

int SimNode::RpdoLengthErrors() {
  std::lock_guard lock(mu_);
  return rpdo_length_errors_;
}

void SimNode::SetSilent(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
}

void SimNode::StopHeartbeat(bool stop) {
  std::lock_guard lock(mu_);
  heartbeat_stopped_ = stop;
}

void SimNode::SuppressBootUp(bool suppress) {
  std::lock_guard lock(mu_);
  suppress_boot_up_ = suppress;
}

void SimNode::AbortSdo(std::uint16_t index, std::uint8_t sub, std::uint32_t code) {
  std::lock_guard lock(mu_);
  aborts_[Key(index, sub)] = code;
}

void SimNode::IgnoreSdo(std::uint16_t index) {
  std::lock_guard lock(mu_);
  ignored_sdo_.insert(index);
}

void SimNode::AbortSdoTimes(std::uint16_t index, std::uint8_t sub, std::uint32_t code,
                            int times) {
  std::lock_guard lock(mu_);
  if (times > 0)
    counted_aborts_[Key(index, sub)] = {code, times};
  else
    counted_aborts_.erase(Key(index, sub));
}

void SimNode::AnswerReads(std::uint16_t index, std::uint8_t sub,
                          std::vector<std::uint64_t> values) {
  std::lock_guard lock(mu_);
  scripted_reads_[Key(index, sub)] = std::move(values);
}

void SimNode::AnswerWrongIndex(bool on) {
  std::lock_guard lock(mu_);
  wrong_index_ = on;
}

void SimNode::CutSegmentedAfter(int segments) {
  std::lock_guard lock(mu_);
  cut_after_ = segments;
}

void SimNode::FloodEmergencies(int count, std::uint16_t code, int burst) {
  std::lock_guard lock(mu_);
  flood_left_ = count;
  flood_code_ = code;
  flood_burst_ = std::max(1, burst);
}

void SimNode::SendEmergency(std::uint16_t code, std::uint8_t error_register,
                            std::array<std::uint8_t, 5> data) {
  std::lock_guard tx(tx_mu_);
  Out out;
  {
    std::lock_guard lock(mu_);
    out.push_back(EmcyLocked(code, error_register, data));
  }
  Transmit(out);
}

void SimNode::SendRaw(const CanFrame& frame) { sender_->Send(frame); }

void SimNode::Transmit(std::span<const CanFrame> out) { sender_->SendEach(out); }

void SimNode::FilterLocked() {
  std::array<std::uint16_t, 4> cobs;
  for (std::size_t k = 0; k < cobs.size(); ++k) cobs[k] = rpdo_[k].cob;
  if (sender_ == nullptr || (filtered_ && cobs == filtered_cobs_)) return;
  // What OnFrame looks at, so the bus leaves the node out of every other node's traffic.
  platform::CanIdSet ids;
  ids.set(kCobNmt).set(kCobSync).set(static_cast<std::size_t>(kCobSdoRequest + id_));
  for (std::size_t id = kCobErrorControl; id < kCobErrorControl + 0x80u; ++id) ids.set(id);
  for (std::uint16_t cob : cobs)
    if (cob != 0) ids.set(cob);
  sender_->SetAcceptance(ids);
  filtered_cobs_ = cobs;
  filtered_ = true;
}

void SimNode::OnFrame(const CanFrame& f) {
  // The acceptance filter keeps other nodes' PDOs away; a frame let through just before the
  // node's receive PDOs moved is passed by here without taking the lock.
  if (f.id != kCobNmt && f.id != kCobSync && f.id != kCobSdoRequest + id_ &&
      (f.id & 0x780) != kCobErrorControl) {
    bool ours = false;
    for (const auto& cob : rpdo_cob_) ours = ours || cob.load(std::memory_order_relaxed) == f.id;
    if (!ours) return;
  }
  // Kept across frames: a frame allocates nothing once they have grown.
  Out& out = frame_out_;
  auto& written = frame_written_;
  out.clear();
  written.clear();
  std::unique_lock tx(tx_mu_);
  {
    std::lock_guard lock(mu_);
    if (!powered_ || silent_) return;
    written_.clear();
    if (f.id == kCobNmt) {
      OnNmtLocked(f, out);
    } else if (f.id == kCobSync) {
      if (state_ == NmtState::Operational) OnSyncLocked(out);
    } else if (f.id == kCobSdoRequest + id_) {
      if (state_ != NmtState::Stopped && !f.rtr) OnSdoLocked(f, out);
    } else if ((f.id & 0x780) == kCobErrorControl) {
      OnErrorControlLocked(f, out);
    } else if (!f.rtr) {
      for (int k = 0; k < 4; ++k)
        if (rpdo_[k].cob != 0 && rpdo_[k].cob == f.id) OnRpdoLocked(k, f, out);
    }
    written.swap(written_);
  }
  if (!written.empty()) {
    // The application publishes through this node: the answer follows what it sends, as before.
    tx.unlock();
    std::lock_guard lock(app_mu_);
    if (application_ != nullptr)
      for (const auto& [index, sub] : written) application_->OnWritten(*this, index, sub);
  }
  Transmit(out);
}

void SimNode::OnNmtLocked(const CanFrame& f, Out& out) {
  if (f.dlc != 2 || (f.data[1] != 0 && f.data[1] != id_)) return;
  switch (static_cast<NmtCommand>(f.data[0])) {
    case NmtCommand::Start: EnterLocked(NmtState::Operational, out); break;
    case NmtCommand::Stop: EnterLocked(NmtState::Stopped, out); break;
    case NmtCommand::EnterPreOperational: EnterLocked(NmtState::PreOperational, out); break;
    case NmtCommand::ResetNode: ResetLocked(false, out); break;
    case NmtCommand::ResetCommunication: ResetLocked(true, out); break;
  }
}

void SimNode::EnterLocked(NmtState state, Out& out) {
  const bool was_operational = state_ == NmtState::Operational;
  state_ = state;
  if (state == NmtState::Stopped) transfer_ = Transfer{};
  if (state == NmtState::Operational && !was_operational) {
    // Entering operational publishes every transmit PDO once, so the master starts from the
    // node's present inputs.
    for (Pdo& p : tpdo_) {
      if (p.cob == 0) continue;
      out.push_back(PdoFrameLocked(p));
      p.dirty = false;
      p.next_event_ms = now_ms_ + p.event_ms;
    }
  }
}

void SimNode::ResetLocked(bool communication_only, Out& out) {
  for (auto& [key, o] : od_) {
    const std::uint16_t index = static_cast<std::uint16_t>(key >> 8);
    if (!communication_only ||
        (index >= kCommunicationProfileFirst && index < kManufacturerAreaFirst))
      o.value = o.initial;
  }
  RebuildPdosLocked();
  transfer_ = Transfer{};
  consumers_ = {};
  guarded_ = false;
  guard_toggle_ = 0;
  state_ = NmtState::PreOperational;
  heartbeat_next_ms_ = platform::MonotonicMs();
  if (!suppress_boot_up_) {
    CanFrame boot;
    boot.id = static_cast<std::uint16_t>(kCobErrorControl + id_);
    boot.dlc = 1;
    boot.data[0] = static_cast<std::uint8_t>(NmtState::BootUp);
    out.push_back(boot);
  }
}

void SimNode::OnErrorControlLocked(const CanFrame& f, Out& out) {
  const int from = f.id & 0x7F;
  const std::int64_t now = platform::MonotonicMs();
  if (from == id_) {
    if (!f.rtr) return;
    // Node guarding: answer with the state and the toggle bit, and note the master is alive.
    CanFrame reply;
    reply.id = f.id;
    reply.dlc = 1;
    reply.data[0] = static_cast<std::uint8_t>(guard_toggle_ | static_cast<std::uint8_t>(state_));
    guard_toggle_ ^= 0x80;
    guarded_ = true;
    last_guard_ms_ = now;
    out.push_back(reply);
    return;
  }
  if (f.rtr || f.dlc != 1 || from == 0) return;
  Consumer& c = consumers_[from];
  if (f.data[0] == static_cast<std::uint8_t>(NmtState::BootUp)) {
    c.armed = false;
  } else {
    c.armed = true;
    c.last_ms = now;
  }
}

void SimNode::OnRpdoLocked(int k, const CanFrame& f, Out& out) {
  if (state_ != NmtState::Operational) return;
  const Pdo& p = rpdo_[k];
  if (f.dlc < p.length) {
    // PDO not processed due to length error.
    ++rpdo_length_errors_;
    out.push_back(EmcyLocked(kEmcyPdoLength, 0x10, {}));
    return;
  }
  std::size_t at = 0;
  for (const Mapped& m : p.map) {
    // The mapped bytes replace the object's first bytes in place (mappings never exceed it).
    const std::uint8_t* in = f.data.data() + at;
    at += m.bytes;
    if (m.object->value.size() < m.bytes) m.object->value.resize(m.bytes);  // a shortened text
    if (std::memcmp(m.object->value.data(), in, m.bytes) == 0) continue;
    std::memcpy(m.object->value.data(), in, m.bytes);
    MarkDirtyLocked(m.object);
    written_.push_back(m.key);
  }
  SendDirtyLocked(out);
}

void SimNode::OnSyncLocked(Out& out) {
  for (Pdo& p : tpdo_) {
    if (p.cob == 0 || p.type == 0 || p.type > 240) continue;
    if (++p.sync_count >= p.type) {
      p.sync_count = 0;
      out.push_back(PdoFrameLocked(p));
    }
  }
}

CanFrame SimNode::SdoAbort(std::uint16_t index, std::uint8_t sub, std::uint32_t code) const {
  CanFrame a;
  a.id = static_cast<std::uint16_t>(kCobSdoResponse + id_);
  a.dlc = 8;
  a.data[0] = kSdoCsAbort;
  platform::StoreLe16(&a.data[1], index);
  a.data[3] = sub;
  platform::StoreLe32(&a.data[4], code);
  return a;
}

void SimNode::OnSdoLocked(const CanFrame& f, Out& out) {
  const std::uint8_t command = f.data[0];
  const std::uint8_t cs = command & kSdoCsMask;
  const std::uint16_t index = platform::LoadLe16(&f.data[1]);
  const std::uint8_t sub = f.data[3];
  // Another listener on the node's identifiers answers these (a boot loader's reset request).
  if (f.dlc >= 3 && (cs == kSdoCcsInitiateDownload || cs == kSdoCcsInitiateUpload) &&
      ignored_sdo_.count(index) != 0)
    return;
  if (f.dlc != 8) {
    out.push_back(SdoAbort(index, sub, kAbortCommand));
    transfer_ = Transfer{};
    return;
  }
  if (cs == kSdoCsAbort) {
    transfer_ = Transfer{};
    return;
  }
  CanFrame a;
  a.id = static_cast<std::uint16_t>(kCobSdoResponse + id_);
  a.dlc = 8;
  const std::uint16_t answer_index = wrong_index_ ? static_cast<std::uint16_t>(index + 1) : index;
  const auto set_mux = [&] {
    platform::StoreLe16(&a.data[1], answer_index);
    a.data[3] = sub;
  };
  const auto lookup = [&](bool upload) -> std::uint32_t {
    if (auto it = aborts_.find(Key(index, sub)); it != aborts_.end()) return it->second;
    if (auto it = counted_aborts_.find(Key(index, sub)); it != counted_aborts_.end()) {
      const std::uint32_t code = it->second.code;
      if (--it->second.left <= 0) counted_aborts_.erase(it);
      return code;
    }
    const Object* o = Find(index, sub);
    if (!o) {
      const bool index_known = od_.lower_bound(Key(index, 0)) != od_.end() &&
                               (od_.lower_bound(Key(index, 0))->first >> 8) == index;
      return index_known ? kAbortNoSubIndex : kAbortNoObject;
    }
    if (upload && o->access == Access::WriteOnly) return kAbortWriteOnly;
    if (!upload && o->access == Access::ReadOnly) return kAbortReadOnly;
    return 0;
  };

  switch (cs) {
    case kSdoCcsInitiateUpload: {
      transfer_ = Transfer{};
      if (const std::uint32_t code = lookup(true)) {
        out.push_back(SdoAbort(index, sub, code));
        return;
      }
      std::vector<std::uint8_t> data = Find(index, sub)->value;
      if (auto s = scripted_reads_.find(Key(index, sub));
          s != scripted_reads_.end() && !s->second.empty() && !data.empty()) {
        data = FromValue(s->second.front(), static_cast<std::uint8_t>(data.size()));
        s->second.erase(s->second.begin());
      }
      set_mux();
      if (data.size() <= 4 && !data.empty()) {
        a.data[0] = static_cast<std::uint8_t>(kSdoScsInitiateUpload | (4 - data.size()) << 2 |
                                              kSdoExpedited | kSdoSizeIndicated);
        std::copy(data.begin(), data.end(), a.data.begin() + 4);
      } else {
        a.data[0] = kSdoScsInitiateUpload | kSdoSizeIndicated;
        for (int i = 0; i < 4; ++i) a.data[4 + i] = static_cast<std::uint8_t>(data.size() >> (8 * i));
        transfer_ = {true, true, index, sub, 0, data, 0, 0};
      }
      out.push_back(a);
      return;
    }
    case kSdoCcsUploadSegment: {
      if (!transfer_.active || !transfer_.upload) {
        out.push_back(SdoAbort(transfer_.index, transfer_.sub, kAbortCommand));
        return;
      }
      if ((command & kSdoToggle) != transfer_.toggle) {
        out.push_back(SdoAbort(transfer_.index, transfer_.sub, kAbortToggle));
        transfer_ = Transfer{};
        return;
      }
      if (cut_after_ >= 0 && transfer_.segments >= cut_after_) return;  // stops half-way
      const std::size_t n = std::min<std::size_t>(kSdoSegmentBytes, transfer_.data.size() - transfer_.pos);
      const bool last = transfer_.pos + n == transfer_.data.size();
      a.data[0] = static_cast<std::uint8_t>(kSdoScsUploadSegment | transfer_.toggle |
                                            (kSdoSegmentBytes - n) << 1 | (last ? 1 : 0));
      std::copy_n(transfer_.data.begin() + static_cast<long>(transfer_.pos), n, a.data.begin() + 1);
      transfer_.pos += n;
      transfer_.toggle ^= kSdoToggle;
      ++transfer_.segments;
      if (last) transfer_ = Transfer{};
      out.push_back(a);
      return;
    }
    case kSdoCcsInitiateDownload: {
      transfer_ = Transfer{};
      if (const std::uint32_t code = lookup(false)) {
        out.push_back(SdoAbort(index, sub, code));
        return;
      }
      const Object* o = Find(index, sub);
      set_mux();
      a.data[0] = kSdoScsInitiateDownload;
      if (command & kSdoExpedited) {
        const std::size_t n = (command & kSdoSizeIndicated) ? 4 - ((command >> 2) & 3)
                                                            : std::min<std::size_t>(4, o->size);
        std::vector<std::uint8_t> data(f.data.begin() + 4, f.data.begin() + 4 + static_cast<long>(n));
        if (const std::uint32_t code = CheckWriteLocked(index, sub, data)) {
          out.push_back(SdoAbort(index, sub, code));
          return;
        }
        out.push_back(a);
        CommitWriteLocked(index, sub, std::move(data), out);
        return;
      }
      const std::uint32_t size =
          (command & kSdoSizeIndicated) ? platform::LoadLe32(&f.data[4]) : 0;
      if (o->size != 0 && size != 0 && size != o->size) {
        out.push_back(SdoAbort(index, sub, size > o->size ? kAbortLengthTooHigh : kAbortLengthTooLow));
        return;
      }
      if (size > Capacity(o)) {
        out.push_back(SdoAbort(index, sub, kAbortLengthTooHigh));
        return;
      }
      transfer_ = {true, false, index, sub, 0, {}, 0, 0};
      out.push_back(a);
      return;
    }
    case kSdoCcsDownloadSegment: {
      if (!transfer_.active || transfer_.upload) {
        out.push_back(SdoAbort(transfer_.index, transfer_.sub, kAbortCommand));
        return;
      }
      if ((command & kSdoToggle) != transfer_.toggle) {
        out.push_back(SdoAbort(transfer_.index, transfer_.sub, kAbortToggle));
        transfer_ = Transfer{};
        return;
      }
      if (cut_after_ >= 0 && transfer_.segments >= cut_after_) return;
      const std::size_t n = kSdoSegmentBytes - ((command >> 1) & 7);
      transfer_.data.insert(transfer_.data.end(), f.data.begin() + 1,
                            f.data.begin() + 1 + static_cast<long>(n));
      if (transfer_.data.size() > Capacity(Find(transfer_.index, transfer_.sub))) {
        out.push_back(SdoAbort(transfer_.index, transfer_.sub, kAbortLengthTooHigh));
        transfer_ = Transfer{};
        return;
      }
      a.data[0] = static_cast<std::uint8_t>(kSdoScsDownloadSegment | transfer_.toggle);
      transfer_.toggle ^= kSdoToggle;
      ++transfer_.segments;
      if (!(command & kSdoLastSegment)) {
        out.push_back(a);
        return;
      }
      Transfer done = std::move(transfer_);
      transfer_ = Transfer{};
      if (const std::uint32_t code = CheckWriteLocked(done.index, done.sub, done.data)) {
        out.push_back(SdoAbort(done.index, done.sub, code));
        return;
      }
      out.push_back(a);
      CommitWriteLocked(done.index, done.sub, std::move(done.data), out);
      return;
    }
    default:
      out.push_back(SdoAbort(index, sub, kAbortCommand));
      transfer_ = Transfer{};
  }
}

std::uint32_t SimNode::CheckWriteLocked(std::uint16_t index, std::uint8_t sub,
                                        const std::vector<std::uint8_t>& data) {
  const Object* o = Find(index, sub);
  if (!o) return kAbortNoObject;
  if (o->size == 0) return data.size() > Capacity(o) ? std::uint32_t{kAbortLengthTooHigh} : 0;
  if (data.size() > o->size) return kAbortLengthTooHigh;
  if (data.size() < o->size) return kAbortLengthTooLow;
  if ((index >= k1600RpdoMapping && index < k1800TpdoCommunication) ||
      (index >= k1A00TpdoMapping && index < kPdoObjectsEnd)) {
    if (sub == 0) {
      const std::uint64_t count = ToValue(data);
      if (count > 8) return kAbortValueRange;
      unsigned bits = 0;
      for (std::uint8_t s = 1; s <= count; ++s) {
        const std::uint32_t e = static_cast<std::uint32_t>(ReadValueLocked(index, s));
        const Object* target = Find(static_cast<std::uint16_t>(e >> 16), static_cast<std::uint8_t>(e >> 8));
        if (!target || target->size == 0 || (e & 0xFF) % 8 != 0 || (e & 0xFF) / 8 > target->size)
          return kAbortNotMappable;
        bits += e & 0xFF;
      }
      if (bits > 64) return kAbortMappingTooLong;
    }
  }
  return 0;
}

std::uint64_t SimNode::ReadValueLocked(std::uint16_t index, std::uint8_t sub) {
  const Object* o = Find(index, sub);
  return o ? ToValue(o->value) : 0;
}

void SimNode::CommitWriteLocked(std::uint16_t index, std::uint8_t sub,
                                std::vector<std::uint8_t> data, Out& out) {
  Object* o = Find(index, sub);
  const bool changed = o->value != data;
  o->value = std::move(data);
  sdo_writes_.push_back({index, sub});
  written_.push_back({index, sub});
  if (index == k1017ProducerHeartbeatTime) heartbeat_next_ms_ = platform::MonotonicMs();
  if (ShapesPdos(index)) RebuildPdosLocked();
  if (changed) {
    MarkDirtyLocked(o);
    SendDirtyLocked(out);
  }
}

void SimNode::RebuildPdosLocked() {
  const auto build = [&](Pdo& p, std::uint16_t comm, std::uint16_t map) {
    const Pdo old = p;
    p = Pdo{};
    const std::uint32_t cob = static_cast<std::uint32_t>(ReadValueLocked(comm, 1));
    p.cob = (cob & kPdoCobIdInvalid) ? 0 : static_cast<std::uint16_t>(cob & kCobIdMask);
    p.type = static_cast<std::uint8_t>(ReadValueLocked(comm, 2));
    p.event_ms = static_cast<std::uint16_t>(ReadValueLocked(comm, 5));
    p.next_event_ms = old.next_event_ms;
    p.sync_count = old.sync_count;
    const std::uint64_t count = ReadValueLocked(map, 0);
    for (std::uint8_t s = 1; s <= count && s <= 8; ++s) {
      const std::uint32_t e = static_cast<std::uint32_t>(ReadValueLocked(map, s));
      Object* target = Find(static_cast<std::uint16_t>(e >> 16), static_cast<std::uint8_t>(e >> 8));
      const std::uint8_t bytes = static_cast<std::uint8_t>((e & 0xFF) / 8);
      if (!target || bytes == 0 || bytes > target->value.size() || p.length + bytes > 8) {
        p.map.clear();
        p.length = 0;
        break;
      }
      p.map.push_back({target, bytes, {static_cast<std::uint16_t>(e >> 16), static_cast<std::uint8_t>(e >> 8)}});
      p.length = static_cast<std::uint8_t>(p.length + bytes);
    }
  };
  for (std::uint16_t k = 0; k < 4; ++k) {
    build(rpdo_[k], static_cast<std::uint16_t>(k1400RpdoCommunication + k),
          static_cast<std::uint16_t>(k1600RpdoMapping + k));
    build(tpdo_[k], static_cast<std::uint16_t>(k1800TpdoCommunication + k),
          static_cast<std::uint16_t>(k1A00TpdoMapping + k));
    rpdo_cob_[k].store(rpdo_[k].cob, std::memory_order_relaxed);
  }
  FilterLocked();
}

void SimNode::MarkDirtyLocked(const Object* changed) {
  for (Pdo& p : tpdo_)
    for (const Mapped& m : p.map)
      if (m.object == changed) p.dirty = true;
}

void SimNode::SendDirtyLocked(Out& out) {
  if (state_ != NmtState::Operational) return;
  for (Pdo& p : tpdo_) {
    if (!p.dirty || p.cob == 0 || p.type < 254) continue;
    p.dirty = false;
    out.push_back(PdoFrameLocked(p));
  }
}

CanFrame SimNode::PdoFrameLocked(const Pdo& pdo) const {
  CanFrame f;
  f.id = pdo.cob;
  std::size_t at = 0;
  for (const Mapped& m : pdo.map) {
    std::copy_n(m.object->value.begin(), m.bytes, f.data.begin() + static_cast<long>(at));
    at += m.bytes;
  }
  f.dlc = static_cast<std::uint8_t>(at);
  return f;
}

CanFrame SimNode::EmcyLocked(std::uint16_t code, std::uint8_t reg,
                             const std::array<std::uint8_t, 5>& data) {
  if (Object* o = Find(k1001ErrorRegister, 0)) o->value = {reg};
  CanFrame f;
  f.id = static_cast<std::uint16_t>(kCobEmcy + id_);
  f.dlc = 8;
  platform::StoreLe16(&f.data[0], code);
  f.data[2] = reg;
  std::copy(data.begin(), data.end(), f.data.begin() + 3);
  return f;
}

void SimNode::Tick(std::int64_t now_ms) {
  std::unique_lock tx(tx_mu_);
  Out out;
  {
    std::lock_guard lock(mu_);
    now_ms_ = now_ms;
    if (!powered_ || silent_) return;
    // Heartbeat producer (object 1017h).
    const auto period =
        static_cast<std::int64_t>(ReadValueLocked(k1017ProducerHeartbeatTime, 0));
    if (period > 0 && !heartbeat_stopped_ && now_ms >= heartbeat_next_ms_) {
      heartbeat_next_ms_ = std::max(heartbeat_next_ms_ + period, now_ms);
      CanFrame hb;
      hb.id = static_cast<std::uint16_t>(kCobErrorControl + id_);
      hb.dlc = 1;
      hb.data[0] = static_cast<std::uint8_t>(state_);
      out.push_back(hb);
    }
    // Event timers of the transmit PDOs.
    if (state_ == NmtState::Operational) {
      for (Pdo& p : tpdo_) {
        if (p.cob == 0 || p.event_ms == 0 || now_ms < p.next_event_ms) continue;
        p.next_event_ms = now_ms + p.event_ms;
        out.push_back(PdoFrameLocked(p));
      }
    }
    // Heartbeat consumer (object 1016h): a producer silent for its time is an emergency.
    for (std::uint8_t s = 1; s <= 4; ++s) {
      const auto entry =
          static_cast<std::uint32_t>(ReadValueLocked(k1016ConsumerHeartbeatTime, s));
      const int producer = (entry >> 16) & 0x7F;
      const std::int64_t time = entry & 0xFFFF;
      if (producer == 0 || time == 0) continue;
      Consumer& c = consumers_[producer];
      if (c.armed && now_ms - c.last_ms > time) {
        c.armed = false;
        ++consumer_timeouts_;
        out.push_back(EmcyLocked(kEmcyLifeGuardOrHeartbeat, 0x11, {}));
      }
    }
    // Life guarding (objects 100Ch and 100Dh).
    const std::int64_t life = static_cast<std::int64_t>(ReadValueLocked(k100CGuardTime, 0)) *
                              static_cast<std::int64_t>(ReadValueLocked(k100DLifeTimeFactor, 0));
    if (guarded_ && life > 0 && now_ms - last_guard_ms_ > life) {
      guarded_ = false;
      ++life_guard_timeouts_;
      out.push_back(EmcyLocked(kEmcyLifeGuardOrHeartbeat, 0x11, {}));
    }
    for (int i = 0; i < flood_burst_ && flood_left_ > 0; ++i, --flood_left_)
      out.push_back(EmcyLocked(flood_code_, 0x01, {}));
  }
  Transmit(out);
  tx.unlock();
  std::lock_guard lock(app_mu_);
  if (application_ != nullptr) application_->OnTick(*this, now_ms);
}

}  // namespace canopen_sim
