#include "modbus_plc_sim/plc_sim.h"

#include <algorithm>
#include <chrono>
#include <span>

#include "platform/byte_order.h"

namespace modbus_sim {

namespace {

constexpr std::uint8_t kReadHolding = 0x03;
constexpr std::uint8_t kWriteMultiple = 0x10;
constexpr std::uint8_t kIllegalFunction = 1;
constexpr std::uint8_t kIllegalAddress = 2;
constexpr std::uint8_t kIllegalValue = 3;

void AppendBe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  std::uint8_t bytes[2];
  platform::StoreBe16(bytes, v);
  out.insert(out.end(), bytes, bytes + 2);
}

bool ReadExactly(platform::Socket& socket, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const platform::IoResult r = socket.Receive({reinterpret_cast<std::byte*>(out), n});
    if (r.bytes <= 0) return false;
    out += r.bytes;
    n -= static_cast<std::size_t>(r.bytes);
  }
  return true;
}

std::vector<std::uint8_t> ExceptionPdu(std::uint8_t function, std::uint8_t code) {
  return {static_cast<std::uint8_t>(function | 0x80), code};
}

}  // namespace

RegisterMap InitialRegisters() {
  RegisterMap r{};
  for (int k = 0; k < 18; ++k) r[static_cast<std::size_t>(12 + k)] = static_cast<std::uint16_t>(k);
  RunPlcProgram(r);
  return r;
}

void RunPlcProgram(RegisterMap& r) {
  r[0] = static_cast<std::uint16_t>(0x0100 | (r[100] & 0x00FF));
  r[1] = r[101];
  r[2] = 0xBEEF;
  r[3] = r[103];
  for (int i = 4; i < 12; ++i)
    r[static_cast<std::size_t>(i)] = r[static_cast<std::size_t>(100 + i)];
}

PlcSim::PlcSim(std::uint16_t port, std::uint32_t ip) : registers_(InitialRegisters()) {
  if (listener_.Open(platform::SocketKind::Tcp) != 0) return;
  listener_.SetReuseAddress(true);
  if (listener_.Bind({ip, port}) != 0 || listener_.Listen(8) != 0) {
    listener_.Close();
    return;
  }
  port_ = listener_.LocalAddress().value_or(platform::SocketAddress{}).port;
  accept_thread_ = platform::Thread("plc sim accept", platform::ThreadPriority::Normal,
                                    [this] { AcceptLoop(); });
}

PlcSim::~PlcSim() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& c : connections_list_) c->socket.Shutdown();
  }
  listener_.Shutdown();
  accept_thread_.Join();
  std::list<std::unique_ptr<Connection>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(connections_list_);
  }
  for (auto& c : all) c->thread.Join();
}

void PlcSim::AcceptLoop() {
  for (;;) {
    auto c = std::make_unique<Connection>();
    if (listener_.Accept(c->socket, nullptr) != 0) return;
    c->socket.SetNoDelay(true);
    std::lock_guard lock(mu_);
    if (stopping_) return;
    Connection& ref = *c;
    connections_list_.push_back(std::move(c));
    ++connections_;
    ref.thread = platform::Thread("plc sim serve", platform::ThreadPriority::Normal,
                                  [this, &ref] { Serve(ref); });
    changed_.notify_all();
  }
}

void PlcSim::Serve(Connection& c) {
  for (;;) {
    std::vector<std::uint8_t> header(7);
    if (!ReadExactly(c.socket, header.data(), header.size())) break;
    const std::uint16_t length = platform::LoadBe16(&header[4]);
    if (length < 2 || length > 254) break;  // no request is like that: the stream is lost
    std::vector<std::uint8_t> pdu(length - 1u);
    if (!ReadExactly(c.socket, pdu.data(), pdu.size())) break;
    Request request;
    std::vector<std::uint8_t> reply = Answer(header, pdu, request);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      changed_.notify_all();
    }
    if (!Deliver(c, request.function, std::move(reply))) break;
  }
  std::lock_guard lock(mu_);
  c.finished = true;
  c.socket.Shutdown();
}

std::vector<std::uint8_t> PlcSim::Answer(const std::vector<std::uint8_t>& header,
                                         const std::vector<std::uint8_t>& pdu, Request& request) {
  request.transaction_id = platform::LoadBe16(&header[0]);
  request.unit_id = header[6];
  request.function = pdu[0];
  std::vector<std::uint8_t> answer;
  if (request.function == kReadHolding && pdu.size() == 5) {
    request.start = platform::LoadBe16(&pdu[1]);
    request.count = platform::LoadBe16(&pdu[3]);
    if (request.count < 1 || request.count > 125 || request.start + request.count > kRegisters) {
      answer = ExceptionPdu(request.function, kIllegalAddress);
    } else {
      answer = {kReadHolding, static_cast<std::uint8_t>(2 * request.count)};
      std::lock_guard lock(mu_);
      for (int i = 0; i < request.count; ++i) AppendBe16(answer, registers_[request.start + i]);
    }
  } else if (request.function == kWriteMultiple && pdu.size() >= 6) {
    request.start = platform::LoadBe16(&pdu[1]);
    request.count = platform::LoadBe16(&pdu[3]);
    const std::size_t byte_count = pdu[5];
    if (request.count < 1 || request.count > 123 || byte_count != 2u * request.count ||
        pdu.size() != 6 + byte_count) {
      answer = ExceptionPdu(request.function, kIllegalValue);
    } else if (request.start + request.count > kRegisters) {
      answer = ExceptionPdu(request.function, kIllegalAddress);
    } else {
      std::lock_guard lock(mu_);
      for (int i = 0; i < request.count; ++i) {
        const std::uint16_t v = platform::LoadBe16(&pdu[6 + 2 * static_cast<std::size_t>(i)]);
        request.values.push_back(v);
        registers_[request.start + i] = v;
      }
      RunPlcProgram(registers_);
      answer = {kWriteMultiple};
      AppendBe16(answer, request.start);
      AppendBe16(answer, request.count);
    }
  } else {
    answer = ExceptionPdu(request.function, kIllegalFunction);
  }
  std::vector<std::uint8_t> reply(header.begin(), header.begin() + 4);
  AppendBe16(reply, static_cast<std::uint16_t>(answer.size() + 1));
  reply.push_back(request.unit_id);
  reply.insert(reply.end(), answer.begin(), answer.end());
  return reply;
}

bool PlcSim::Deliver(Connection& c, std::uint8_t function, std::vector<std::uint8_t> reply) {
  Fault f;
  {
    std::lock_guard lock(mu_);
    const bool applies = fault_.Changes() && fault_.times != 0 &&
                         (fault_.only_function == 0 || fault_.only_function == function);
    if (applies) {
      f = fault_;
      if (fault_.times > 0) --fault_.times;
    }
  }
  switch (f.kind) {
    case FaultKind::None:
    case FaultKind::CutAfter:
      break;
    case FaultKind::Silent:
      return true;
    case FaultKind::Hold: {
      std::lock_guard lock(mu_);
      held_.push_back({&c, std::move(reply)});
      return true;
    }
    case FaultKind::Exception:
      reply.resize(9);
      reply[5] = 3;
      reply[7] = static_cast<std::uint8_t>(function | 0x80);
      reply[8] = static_cast<std::uint8_t>(f.value);
      break;
  }
  if (f.transaction_id) {
    reply[0] = static_cast<std::uint8_t>(*f.transaction_id >> 8);
    reply[1] = static_cast<std::uint8_t>(*f.transaction_id);
  }
  if (f.length) {
    reply[4] = static_cast<std::uint8_t>(*f.length >> 8);
    reply[5] = static_cast<std::uint8_t>(*f.length);
  }
  if (f.unit_id) reply[6] = *f.unit_id;
  if (f.byte_count && reply.size() > 8 && reply[7] == kReadHolding) reply[8] = *f.byte_count;
  if (f.function) reply[7] = *f.function;
  reply.insert(reply.begin(), f.prefix.begin(), f.prefix.end());
  reply.insert(reply.end(), f.suffix.begin(), f.suffix.end());
  if (f.kind == FaultKind::CutAfter) {
    reply.resize(std::min(reply.size(), static_cast<std::size_t>(std::max(f.value, 0))));
    SendAll(c, reply);
    return false;
  }
  SendAll(c, reply);
  return true;
}

void PlcSim::SendAll(Connection& c, const std::vector<std::uint8_t>& bytes) {
  std::span<const std::byte> rest = std::as_bytes(std::span(bytes));
  while (!rest.empty()) {
    const platform::IoResult r = c.socket.Send(rest);
    if (r.bytes <= 0) return;
    rest = rest.subspan(static_cast<std::size_t>(r.bytes));
  }
}

void PlcSim::SetFault(const Fault& fault) {
  std::lock_guard lock(mu_);
  fault_ = fault;
}

void PlcSim::ReleaseHeld() {
  std::vector<Held> held;
  {
    std::lock_guard lock(mu_);
    held.swap(held_);
  }
  for (const Held& h : held) SendAll(*h.connection, h.bytes);
}

std::uint16_t PlcSim::Register(int address) const {
  std::lock_guard lock(mu_);
  return address >= 0 && address < kRegisters ? registers_[static_cast<std::size_t>(address)] : 0;
}

void PlcSim::SetRegister(int address, std::uint16_t value) {
  std::lock_guard lock(mu_);
  if (address >= 0 && address < kRegisters) registers_[static_cast<std::size_t>(address)] = value;
}

std::vector<Request> PlcSim::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t PlcSim::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool PlcSim::WaitForRequests(std::size_t n, std::int64_t timeout_ms) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return requests_.size() >= n; });
}

int PlcSim::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

void PlcSim::DropConnections() {
  std::lock_guard lock(mu_);
  for (auto& c : connections_list_) c->socket.Shutdown();
}

}  // namespace modbus_sim
