#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/byte_order.h"
#include "print/network.h"
#include "print/printer_ports.h"

namespace print {

namespace {

std::atomic<int> closing_clients{0};

constexpr int kDatagramSize = 64;

struct Responder {
  std::mutex mu;  // start and stop
  bool started = false;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint16_t> port{0};
  platform::Socket socket;
  std::thread thread;
};

Responder& TheResponder() {
  static auto* responder = new Responder;  // lives until the process ends
  return *responder;
}

void RunResponder(Responder& r) {
  std::uint8_t buffer[kDatagramSize] = {};
  for (;;) {
    // A short datagram must not be answered with what an earlier one left.
    std::memset(buffer, 0, sizeof buffer);
    platform::SocketAddress from;
    const platform::IoResult got =
        r.socket.ReceiveFrom(std::as_writable_bytes(std::span(buffer)), &from);
    if (r.stopping.load(std::memory_order_acquire)) return;
    if (got.bytes < 0 || got.error != 0) {
      NetworkLog("Responder error %d", got.error);
      return;
    }
    if (got.bytes == 0) continue;
    // The texts are compared as the strings they hold, so "WhoRU" must end at
    // its NUL.
    if (strncmp(reinterpret_cast<const char*>(buffer), "Plxsoft", 8) != 0 ||
        strncmp(reinterpret_cast<const char*>(buffer + 8), "WhoRU", 8) != 0)
      continue;
    NetworkLog("UDP discover request from %s:%d", platform::FormatIpv4(from.ip).c_str(), from.port);
    // Only the two texts and their NULs are written; the rest goes back as it came.
    std::memcpy(buffer + 8, "HereIM", 7);
    const std::string address = CurrentPrinterPortsHost()
                                    .ParmText("Settings.Network.Address")
                                    .substr(0, kDatagramSize - 17);
    std::memcpy(buffer + 16, address.c_str(), address.size() + 1);
    r.socket.SendTo(std::as_bytes(std::span(buffer)), from);
  }
}

}  // namespace

bool PortClientsClosing() { return closing_clients.load() > 0; }

PortService::PortService(const char* name, Client client) : name_(name), client_(client) {}

PortService::~PortService() {
  Stop();
  ShutdownClients();
}

bool PortService::Start(int port) {
  std::lock_guard lock(control_mu_);
  if (thread_.joinable()) return true;
  if (!OpenListener(name_, port, listener_)) return false;
  const auto local = listener_.LocalAddress();
  port_.store(local ? local->port : 0);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void PortService::Stop() {
  std::lock_guard lock(control_mu_);
  if (!thread_.joinable()) return;
  listener_.Shutdown();
  thread_.join();
  listener_.Close();
  port_.store(0);
}

void PortService::ShutdownClients() {
  closing_clients.fetch_add(1);
  std::list<Connection> ending;
  {
    std::lock_guard lock(clients_mu_);
    for (Connection& c : clients_) c.socket.Shutdown();
    ending.splice(ending.end(), clients_);
  }
  for (Connection& c : ending)
    if (c.thread.joinable()) c.thread.join();
  closing_clients.fetch_sub(1);
}

void PortService::ReapFinished() {
  std::list<Connection> finished;
  {
    std::lock_guard lock(clients_mu_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      auto next = std::next(it);
      if (it->done.load()) finished.splice(finished.end(), clients_, it);
      it = next;
    }
  }
  for (Connection& c : finished) c.thread.join();
}

void PortService::Run() {
  NetworkLog("%s thread started", name_);
  for (;;) {
    platform::Socket accepted;
    if (!AcceptClient(name_, listener_, accepted, false)) return;
    ReapFinished();
    const PortLimits limits = CurrentPrinterPortsHost().Limits();
    const int limit = limits.clients;
    std::lock_guard lock(clients_mu_);
    int serving = 0;
    for (const Connection& c : clients_) serving += c.done.load() ? 0 : 1;
    if (serving >= limit) {
      NetworkLog("%s: %d clients served already, connection refused", name_, serving);
      accepted.Close();
      continue;
    }
    Connection& c = clients_.emplace_back();
    c.socket.Take(accepted);
    // A silent or vanished peer must not keep its place: every receive waits a bounded time, a
    // peer that takes no answer (it never reads) is dropped after as long, and keep-alive probes
    // find a peer that is gone without a word. Answers go out at once.
    c.socket.SetReceiveTimeout(std::max(1, limits.receive_timeout_ms));
    c.socket.SetSendTimeout(std::max(1, limits.receive_timeout_ms));
    SetPortKeepAlive(c.socket);
    c.socket.SetNoDelay(true);
    c.thread = std::thread([this, &c] {
      client_(c.socket);
      c.done.store(true);
    });
  }
}

PortService& StatusPortService() {
  static auto* service = new PortService("StatusPort", &StatusPortClient);
  return *service;
}

PortService& ControlPortService() {
  static auto* service = new PortService("ControlPort", &ControlPortClient);
  return *service;
}

void StartResponder(int port) {
  Responder& r = TheResponder();
  std::lock_guard lock(r.mu);
  if (r.started) return;  // one attempt per process: restarts of the services keep it
  r.started = true;
  NetworkLog("Responder startup");
  if (r.socket.Open(platform::SocketKind::Udp) != 0) return;
  if (r.socket.Bind({platform::kAnyAddress, static_cast<std::uint16_t>(port)}) != 0) {
    r.socket.Close();
    return;
  }
  r.socket.SetBroadcast(true);
  const auto local = r.socket.LocalAddress();
  r.port.store(local ? local->port : 0);
  NetworkLog("Responder running...");
  r.thread = std::thread([&r] { RunResponder(r); });
}

void StopResponder() {
  Responder& r = TheResponder();
  std::lock_guard lock(r.mu);
  if (!r.thread.joinable()) return;
  r.stopping.store(true, std::memory_order_release);
  r.socket.Shutdown();  // wakes the receive
  r.thread.join();
  r.socket.Close();
  r.port.store(0);
}

std::uint16_t ResponderPort() { return TheResponder().port.load(); }

}  // namespace print
