#include "brontil_peer/brontil_peer.h"

#include "platform/byte_order.h"

namespace brontil_peer {
namespace {

// Reads exactly size bytes; false when the connection ended first.
bool ReadAll(platform::Socket& conn, void* out, std::size_t size) {
  auto* p = static_cast<std::byte*>(out);
  while (size > 0) {
    const platform::IoResult r = conn.Receive({p, size});
    if (r.bytes <= 0) return false;
    p += r.bytes;
    size -= static_cast<std::size_t>(r.bytes);
  }
  return true;
}

}  // namespace

BrontilPeer::BrontilPeer(Answer answer, std::uint8_t reply) : answer_(answer), reply_(reply) {
  listener_.Open(platform::SocketKind::Tcp);
  listener_.SetReuseAddress(true);
  listener_.Bind({platform::kLoopbackAddress, 0});
  listener_.Listen(4);
  port_ = listener_.LocalAddress().value_or(platform::SocketAddress{}).port;
  acceptor_ =
      platform::Thread("brontil_peer", platform::ThreadPriority::Normal, [this] { AcceptLoop(); });
}

BrontilPeer::~BrontilPeer() {
  stopping_ = true;
  listener_.Shutdown();
  {
    std::lock_guard lock(mu_);
    if (open_ != nullptr) open_->Shutdown();
  }
  acceptor_.Join();
}

Received BrontilPeer::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

void BrontilPeer::AcceptLoop() {
  while (!stopping_) {
    platform::Socket conn;
    if (listener_.Accept(conn, nullptr) != 0) return;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      open_ = &conn;
    }
    Serve(conn);
    std::lock_guard lock(mu_);
    open_ = nullptr;
  }
}

void BrontilPeer::Serve(platform::Socket& conn) {
  Received got;
  std::uint8_t length[4] = {};
  const bool head =
      ReadAll(conn, got.block.data(), got.block.size()) && ReadAll(conn, length, sizeof length);
  if (head) got.length = platform::LoadLe32(length);
  if (head && answer_ != Answer::CloseEarly && got.length < (1u << 30)) {
    got.bytes.resize(got.length);
    got.complete = ReadAll(conn, got.bytes.data(), got.bytes.size());
  }
  {
    std::lock_guard lock(mu_);
    last_ = got;
  }
  ++connections_;
  switch (answer_) {
    case Answer::Byte:
      if (got.complete) conn.Send({reinterpret_cast<const std::byte*>(&reply_), 1});
      break;
    case Answer::Nothing: {
      // Until the client gives up (its receive times out and it closes) or the peer stops.
      std::byte sink[256];
      while (!stopping_ && conn.Receive(sink).bytes > 0) {
      }
      break;
    }
    case Answer::CloseEarly:
      break;
  }
  conn.Close();
}

}  // namespace brontil_peer
