#include "frameworklib/share.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "frameworklib/display_format.h"
#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/qelvar.h"
#include "platform/address_map.h"
#include "platform/clock.h"

using share::Frame;
using share::Header;
using share::MessageType;

namespace {

constexpr const char* kServerName = "QELshare";
constexpr int kHighestNode = 155;           // the machine's network ends at 2.1.1.255
constexpr int kErrorTooManySubscribers = 900;  // the refusal when an object has 8 subscribers
constexpr std::uint64_t kCommandHandleMask = 0xFFFF;

// The process-wide lists: published parameters and commands, and every subscriber list. Built
// on first use and never destroyed, since links may run until the process ends.
struct ShareModule {
  std::mutex mu;
  std::vector<QELparm*> published_parms;
  std::vector<std::pair<std::string, int>> published_commands;
  std::deque<ShareSubscribers> lists;  // stable addresses
  std::map<int, ShareSubscribers*> command_lists;
};

ShareModule& Module() {
  static ShareModule* const module = new ShareModule();
  return *module;
}

void VarChanged(QELshvar& var, bool force) {
  if (ShareSubscribers* list = var.subscribers.load(std::memory_order_acquire)) {
    list->SendVarValue(var, force);
  }
}

void ParmChanged(QELparm& parm) {
  if (ShareSubscribers* list = parm.Subscribers()) list->SendParmValue(parm, false);
}

// Changes of variables and parameters reach their subscribers through these hooks.
void InstallHooks() {
  SetShareVarSender(&VarChanged);
  ParmRegistry::Current().SetShareSender(&ParmChanged);
}

QELparm* FindPublishedParm(const std::string& name) {
  ShareModule& m = Module();
  std::lock_guard lock(m.mu);
  for (QELparm* parm : m.published_parms) {
    if (parm->ShareName() == name) return parm;
  }
  return nullptr;
}

std::optional<int> FindPublishedCommand(const std::string& name) {
  ShareModule& m = Module();
  std::lock_guard lock(m.mu);
  for (const auto& [published, id] : m.published_commands) {
    if (published == name) return id;
  }
  return std::nullopt;
}

// The handle a peer gets for entry index of a table; 0 is never a valid handle.
std::uint64_t HandleOf(std::size_t index) { return index + 1; }

template <std::size_t N>
void CopyName(std::array<char, N>& out, std::string_view text) {
  const std::size_t n = std::min(text.size(), N - 1);
  std::memcpy(out.data(), text.data(), n);
  out[n] = '\0';
}

}  // namespace

bool ShareSubscribers::Add(QELshare* link, std::uint64_t handle) {
  std::lock_guard lock(mu_);
  if (free_ > 0) {
    for (int i = 0; i < count_; ++i) {
      if (!entries_[i].link) {
        entries_[i] = {link, handle};
        --free_;
        return true;
      }
    }
  }
  if (count_ >= kMaxEntries) return false;
  entries_[count_++] = {link, handle};
  return true;
}

void ShareSubscribers::Remove(QELshare* link) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < count_; ++i) {
    if (entries_[i].link == link) {
      entries_[i] = {};
      ++free_;
      return;
    }
  }
}

void ShareSubscribers::SendVarValue(QELshvar& var, bool force) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < count_; ++i) {
    if (entries_[i].link) entries_[i].link->SendVarValue(var, entries_[i].handle, force);
  }
}

void ShareSubscribers::SendParmValue(QELparm& parm, bool force) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < count_; ++i) {
    if (entries_[i].link) entries_[i].link->SendParmValue(parm, entries_[i].handle, force);
  }
}

void ShareSubscribers::SendCommandState(bool state) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < count_; ++i) {
    if (entries_[i].link) entries_[i].link->SendCommandState(entries_[i].handle, state);
  }
}

std::vector<ShareSubscribers::Entry> ShareSubscribers::Entries() const {
  std::lock_guard lock(mu_);
  std::vector<Entry> used;
  for (int i = 0; i < count_; ++i) {
    if (entries_[i].link) used.push_back(entries_[i]);
  }
  return used;
}

ShareSubscribers& SubscribersOf(QELshvar& var) {
  if (ShareSubscribers* list = var.subscribers.load(std::memory_order_acquire)) return *list;
  ShareModule& m = Module();
  std::lock_guard lock(m.mu);
  ShareSubscribers* list = var.subscribers.load(std::memory_order_acquire);
  if (!list) {
    list = &m.lists.emplace_back();
    var.subscribers.store(list, std::memory_order_release);
  }
  return *list;
}

ShareSubscribers& SubscribersOf(QELparm& parm) {
  if (ShareSubscribers* list = parm.Subscribers()) return *list;
  ShareModule& m = Module();
  std::lock_guard lock(m.mu);
  ShareSubscribers* list = parm.Subscribers();
  if (!list) {
    list = &m.lists.emplace_back();
    parm.SetSubscribers(list);
  }
  return *list;
}

ShareSubscribers& CommandSubscribers(int command_id) {
  ShareModule& m = Module();
  std::lock_guard lock(m.mu);
  ShareSubscribers*& list = m.command_lists[command_id];
  if (!list) list = &m.lists.emplace_back();
  return *list;
}

void SendPanelCommandState(int command_id, bool state) {
  ShareSubscribers* list = nullptr;
  {
    ShareModule& m = Module();
    std::lock_guard lock(m.mu);
    const auto it = m.command_lists.find(command_id);
    if (it == m.command_lists.end()) return;
    list = it->second;
  }
  list->SendCommandState(state);
}

QELshare::QELshare() {
  CopyName(link_name_, "");
  InstallHooks();
}

QELshare::QELshare(const QELshare& listener, CloneTag) : QELsocket(listener) {
  server_side_ = listener.server_side_;
  node_ = listener.node_;
  CopyName(link_name_, kServerName);
}

QELshare::~QELshare() { Stop(); }

std::unique_ptr<QELclonable> QELshare::Clone() const {
  return std::unique_ptr<QELclonable>(new QELshare(*this, CloneTag{}));
}

void QELshare::Stop() {
  stopping_.store(true, std::memory_order_release);
  if (client_thread_.Joinable()) {
    NativeSocket().Shutdown();  // wakes the receiver; the connection then ends as usual
    stop_sender_.Set();
    client_thread_.Join();
  }
  if (listening_) {
    Disconnect();  // stops accepting and ends every served link
    listening_ = false;
  }
}

std::string QELshare::LinkName() const {
  std::lock_guard lock(name_mu_);
  return link_name_.data();
}

void QELshare::Log(const char* format, ...) const {
  char text[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  LogPrint(GetLog(), LogCategory(), "%s", text);
}

void QELshare::StartServer(int node) {
  InstallHooks();
  server_side_ = true;
  node_ = node;
  {
    std::lock_guard lock(name_mu_);
    CopyName(link_name_, kServerName);
  }
  // The node's own addresses say where it listens; a map entry for either may move the port.
  const int port = share::kBasePort + node;
  const auto wanted = static_cast<std::uint16_t>(port);
  const platform::AddressMap& map = platform::AddressMap::Instance();
  std::uint16_t real = map.Resolve("2.1.1." + std::to_string(100 + node), wanted).port;
  if (real == wanted) real = map.Resolve("127.0.0.1", wanted).port;
  listening_ = Listen(kServerName, real, true, true);
}

void QELshare::StartClient(const char* peerName, int node, bool local, int connectTimeout) {
  if (client_running_.load(std::memory_order_acquire)) return;
  if (client_thread_.Joinable()) client_thread_.Join();  // an earlier one that gave up
  InstallHooks();
  {
    std::lock_guard lock(name_mu_);
    CopyName(link_name_, std::string_view(peerName ? peerName : "").substr(0, 31));
  }
  server_side_ = false;
  node_ = node;
  local_ = local;
  connect_timeout_ = connectTimeout;
  stopping_.store(false, std::memory_order_release);
  client_running_.store(true, std::memory_order_release);
  client_thread_ = platform::Thread("share " + LinkName(), platform::ThreadPriority::Normal,
                                    [this] { ClientThread(); });
}

void QELshare::PublishVar(const char* name, QELshvar& var, bool writable) {
  InstallHooks();
  var.Publish(name, writable ? 1 : 0);
}

void QELshare::PublishParm(const char* name, QELparm& parm, bool writable) {
  InstallHooks();
  parm.SetShareName(name);
  parm.SetShareWritable(writable);
  ShareModule& m = Module();
  std::lock_guard lock(m.mu);
  m.published_parms.push_back(&parm);
}

void QELshare::PublishCommand(const char* name, int commandId) {
  ShareModule& m = Module();
  std::lock_guard lock(m.mu);
  m.published_commands.emplace_back(name ? name : "", commandId);
}

void QELshare::SubscribeVar(const char* remoteName, QELshvar* local, int access) {
  if (!local || !remoteName) return;
  InstallHooks();
  local->writable.store(static_cast<std::uint8_t>(access));
  local->SetName((LinkName() + "|" + remoteName).c_str());
  std::lock_guard lock(wants_mu_);
  wants_.push_back({.kind = Kind::Variable, .access = access != 0, .name = remoteName, .var = local});
}

void QELshare::SubscribeParm(const char* remoteName, QELparm* local, bool writable) {
  if (!local || !remoteName) return;
  InstallHooks();
  local->SetShareWritable(writable);
  std::lock_guard lock(wants_mu_);
  wants_.push_back({.kind = Kind::Parameter, .access = writable, .name = remoteName, .parm = local});
}

void QELshare::SubscribeCommand(const char* remoteName, int localCommandId, int access) {
  if (!remoteName) return;
  std::lock_guard lock(wants_mu_);
  wants_.push_back(
      {.kind = Kind::Command, .access = access != 0, .name = remoteName, .command_id = localCommandId});
}

void QELshare::ClientThread() {
  while (!stopping_.load(std::memory_order_acquire)) {
    RunClientConnection();
    if (connect_timeout_ != 0) break;
  }
  client_running_.store(false, std::memory_order_release);
}

bool QELshare::ConnectToPeer() {
  const std::string host = local_ ? "127.0.0.1" : "2.1.1." + std::to_string(100 + node_);
  const int port = share::kBasePort + node_;
  const std::string name = LinkName();
  if (connect_timeout_ != 0) return Connect(name.c_str(), host.c_str(), port, connect_timeout_, false);
  // For ever, in attempts of a second each, so that Stop() is heard between them.
  while (!stopping_.load(std::memory_order_acquire)) {
    if (Connect(name.c_str(), host.c_str(), port, 1, false)) return true;
  }
  return false;
}

bool QELshare::RunClientConnection() {
  Log("client_thread started...");
  ready_.store(false, std::memory_order_release);
  stop_sender_.Reset();
  if (!ConnectToPeer()) return false;
  if (stopping_.load(std::memory_order_acquire)) {
    Disconnect();
    return false;
  }
  {
    std::lock_guard lock(wants_mu_);
    session_wants_ = wants_;
  }
  want_states_.assign(session_wants_.size(), WantState::Requested);
  joined_.clear();

  platform::Thread receiver("share recv", platform::ThreadPriority::Normal, [this] {
    RunReceiver();
    EndConnection();
  });
  SendRequests();
  ready_.store(true, std::memory_order_release);
  connections_.fetch_add(1, std::memory_order_acq_rel);
  RunSender();
  receiver.Join();
  return true;
}

void QELshare::SendRequests() {
  Frame hello;
  hello.header.type = MessageType::Hello;
  hello.name.name = LinkName();
  Reply(hello);
  for (std::size_t i = 0; i < session_wants_.size(); ++i) {
    const Want& want = session_wants_[i];
    Frame request;
    request.header.handle = HandleOf(i);
    request.name.name = want.name;
    request.name.access = want.access ? 1 : 0;
    switch (want.kind) {
      case Kind::Parameter:
        request.header.type = MessageType::SubscribeParm;
        break;
      case Kind::Variable:
        request.header.type = MessageType::SubscribeVar;
        request.name.type_code = want.var->typeCode;
        request.name.size = want.var->size;
        break;
      case Kind::Command:
        request.header.type = MessageType::SubscribeCommand;
        break;
    }
    Reply(request);
  }
  Frame end;
  end.header.type = MessageType::EndOfList;
  Reply(end);
}

bool QELshare::PeerAllowed() {
  const std::optional<platform::SocketAddress> peer = NativeSocket().PeerAddress();
  if (!peer) return false;
  if (peer->ip == platform::kLoopbackAddress) return true;
  // The machine's network addresses of every node, where the address map puts them.
  const platform::AddressMap& map = platform::AddressMap::Instance();
  for (int node = 0; node <= kHighestNode; ++node) {
    const platform::Endpoint e = map.Resolve("2.1.1." + std::to_string(100 + node),
                                             static_cast<std::uint16_t>(share::kBasePort + node));
    if (platform::ParseIpv4(e.host) == peer->ip) return true;
  }
  Log("connection refused from %s", platform::FormatIpv4(peer->ip).c_str());
  return false;
}

void QELshare::Serve() {
  if (!PeerAllowed()) return;
  ready_.store(false, std::memory_order_release);
  stop_sender_.Reset();
  sender_thread_ = platform::Thread("share send", platform::ThreadPriority::Normal,
                                    [this] { RunSender(); });
  RunReceiver();
  EndConnection();
  sender_thread_.Join();
}

void QELshare::SubscribeVarRequest(const Frame& frame) {
  const std::uint64_t handle = frame.header.handle;
  QELshvar* var = FindSharedVar(frame.name.name.c_str());
  if (!var) {
    ReplyError(handle, share::kErrorNotFound);
    return;
  }
  // Type codes outside the list are all 0, so the size must agree as well.
  if (var->typeCode != frame.name.type_code || var->size != frame.name.size) {
    ReplyError(handle, share::kErrorTypeMismatch);
    return;
  }
  const bool writable = var->writable.load() != 0;
  if (frame.name.access && !writable) {
    ReplyError(handle, share::kErrorBadAccess);
    return;
  }
  ShareSubscribers& list = SubscribersOf(*var);
  if (!Join(list, handle)) {
    Log("%s: too many subscribers", frame.name.name.c_str());
    ReplyError(handle, kErrorTooManySubscribers);
    return;
  }
  targets_.push_back({.kind = Kind::Variable, .writable = writable, .var = var});
  Frame reply;
  reply.header.type = writable ? MessageType::VarAccepted : MessageType::AcceptedReadOnly;
  reply.header.handle = handle;
  if (writable) reply.header.SetData64(HandleOf(targets_.size() - 1));
  Reply(reply);
  list.SendVarValue(*var, true);
}

void QELshare::SubscribeParmRequest(const Frame& frame) {
  const std::uint64_t handle = frame.header.handle;
  QELparm* parm = FindPublishedParm(frame.name.name);
  if (!parm) {
    ReplyError(handle, share::kErrorNotFound);
    return;
  }
  ShareSubscribers& list = SubscribersOf(*parm);
  if (!Join(list, handle)) {
    Log("%s: too many subscribers", frame.name.name.c_str());
    ReplyError(handle, kErrorTooManySubscribers);
    return;
  }
  const bool writable = parm->ShareWritable();
  targets_.push_back({.kind = Kind::Parameter, .writable = writable, .parm = parm});

  Frame description;
  description.header.type = MessageType::ParmDescription;
  description.header.handle = handle;
  share::Description& d = description.description;
  d.type = static_cast<std::int8_t>(parm->Type());
  d.format = parm->Format();
  d.min = parm->Min();
  d.def = parm->DefaultValue();
  d.max = parm->Max();
  d.value = parm->Value();
  d.default_text = parm->DefaultText();
  d.value_text = parm->GetText(true);
  d.rejected_chars = parm->RejectedChars();
  d.options = parm->Options();
  Reply(description);

  Frame reply;
  reply.header.type = writable ? MessageType::ParmAccepted : MessageType::AcceptedReadOnly;
  reply.header.handle = handle;
  if (writable) reply.header.SetData64(HandleOf(targets_.size() - 1));
  Reply(reply);
  list.SendParmValue(*parm, true);
}

void QELshare::SubscribeCommandRequest(const Frame& frame) {
  const std::uint64_t handle = frame.header.handle;
  const std::optional<int> id = FindPublishedCommand(frame.name.name);
  if (!id) {
    ReplyError(handle, share::kErrorNotFound);
    return;
  }
  if (!Join(CommandSubscribers(*id), handle)) {
    Log("%s: too many subscribers", frame.name.name.c_str());
    ReplyError(handle, kErrorTooManySubscribers);
    return;
  }
  targets_.push_back({.kind = Kind::Command, .writable = true, .command_id = *id});
  Frame reply;
  reply.header.type = MessageType::CommandAccepted;
  reply.header.handle = handle;
  reply.header.SetData64(HandleOf(targets_.size() - 1));
  Reply(reply);
}

// Reads n bytes: n, 0 when the connection ended before the first of them, -1 when it ended
// after some of them.
int QELshare::ReceiveExactly(std::uint8_t* out, int n) {
  int got = 0;
  while (got < n) {
    const int r = Receive(out + got, n - got, false);
    if (r <= 0) return got == 0 ? 0 : -1;
    got += r;
  }
  return n;
}

void QELshare::RunReceiver() {
  NativeSocket().SetNoDelay(true);
  std::vector<std::uint8_t> buffer(share::kHeaderSize + share::kBlockSize);
  constexpr int kHeader = static_cast<int>(share::kHeaderSize);
  for (;;) {
    int got = ReceiveExactly(buffer.data(), kHeader);
    Frame frame;
    share::ParseResult r = share::ParseFrame({buffer.data(), share::kHeaderSize}, frame);
    if (got == kHeader && r.status == share::ParseStatus::Incomplete) {
      const int rest = static_cast<int>(r.size) - kHeader;
      got = ReceiveExactly(buffer.data() + kHeader, rest) == rest ? got : -1;
      if (got > 0) r = share::ParseFrame({buffer.data(), r.size}, frame);
    }
    if (got == 0) break;  // the peer closed between messages
    if (got < 0) {
      Log("%s: connection ended inside a message", LinkName().c_str());
      break;
    }
    if (r.status != share::ParseStatus::Complete) {
      Log("%s: bad message (type %d): %s", LinkName().c_str(), buffer[0], r.error);
      break;
    }
    const char* why = "";
    if (!Dispatch(frame, why)) {
      Log("%s: bad message (type %d): %s", LinkName().c_str(), buffer[0], why);
      break;
    }
  }
}

void QELshare::EndConnection() {
  ready_.store(false, std::memory_order_release);
  if (!stopping_.load(std::memory_order_acquire)) platform::SleepMs(kLinkEndPauseMs);
  for (ShareSubscribers* list : joined_) list->Remove(this);
  joined_.clear();
  busy_.store(false, std::memory_order_release);
  stop_sender_.Set();
  ResetQueue();  // what was queued for this connection goes with it
  if (server_side_) return;
  Disconnect();
  if (!stopping_.load(std::memory_order_acquire)) {
    GetErrorRegistry().RaiseError(share::kErrorConnectionLost, node_, 0, 0, LinkName().c_str());
  }
}

bool QELshare::Dispatch(const Frame& frame, const char*& why) {
  return server_side_ ? ServerMessage(frame, why) : ClientMessage(frame, why);
}

const QELshare::Target* QELshare::TargetOf(std::uint64_t handle, Kind kind, const char*& why) const {
  if (handle == 0 || handle > targets_.size()) {
    why = "unknown handle";
    return nullptr;
  }
  const Target& t = targets_[handle - 1];
  if (t.kind != kind) {
    why = "handle of another kind";
    return nullptr;
  }
  return &t;
}

bool QELshare::ServerMessage(const Frame& frame, const char*& why) {
  const Header& h = frame.header;
  switch (h.type) {
    case MessageType::Hello: {
      std::lock_guard lock(name_mu_);
      CopyName(link_name_, frame.name.name);
      return true;
    }
    case MessageType::SubscribeVar:
      SubscribeVarRequest(frame);
      return true;
    case MessageType::SubscribeParm:
      SubscribeParmRequest(frame);
      return true;
    case MessageType::SubscribeCommand:
      SubscribeCommandRequest(frame);
      return true;
    case MessageType::EndOfList:
      ready_.store(true, std::memory_order_release);
      return true;
    case MessageType::VarValue: {
      const Target* t = TargetOf(h.handle, Kind::Variable, why);
      if (!t) return false;
      if (!t->writable) {
        why = "value for a read-only variable";
        return false;
      }
      t->var->Assign(h.data.data());
      return true;
    }
    case MessageType::ParmValue: {
      const Target* t = TargetOf(h.handle, Kind::Parameter, why);
      if (!t) return false;
      if (!t->writable) {
        why = "value for a read-only parameter";
        return false;
      }
      t->parm->SetText(frame.text, false);
      GetErrorRegistry().PostPanelCommand(-1, t->parm->Id());
      return true;
    }
    case MessageType::CommandState: {
      const Target* t = TargetOf(h.handle, Kind::Command, why);
      if (!t) return false;
      GetErrorRegistry().PostPanelCommand(t->command_id, h.state);
      return true;
    }
    default:
      why = "not a message for a server";
      return false;
  }
}

const QELshare::Want* QELshare::WantOf(std::uint64_t handle, Kind kind, bool accepted,
                                       const char*& why) {
  if (handle == 0 || handle > session_wants_.size()) {
    why = "unknown handle";
    return nullptr;
  }
  const std::size_t i = handle - 1;
  if (session_wants_[i].kind != kind) {
    why = "handle of another kind";
    return nullptr;
  }
  // Replies answer a request still open; values come for requests that were not refused.
  const WantState state = want_states_[i];
  if (accepted ? state == WantState::Refused : state != WantState::Requested) {
    why = accepted ? "value for a refused subscription" : "reply to no open request";
    return nullptr;
  }
  return &session_wants_[i];
}

bool QELshare::ClientMessage(const Frame& frame, const char*& why) {
  const Header& h = frame.header;
  const std::uint64_t peer_handle = h.Data64();
  auto state_of = [&](const Want* w) -> WantState& {
    return want_states_[static_cast<std::size_t>(w - session_wants_.data())];
  };
  switch (h.type) {
    case MessageType::AcceptedReadOnly:
    case MessageType::Error: {
      if (h.handle == 0 || h.handle > session_wants_.size()) {
        why = "unknown handle";
        return false;
      }
      const Want* w = WantOf(h.handle, session_wants_[h.handle - 1].kind, false, why);
      if (!w) return false;
      if (h.type == MessageType::AcceptedReadOnly) {
        state_of(w) = WantState::Accepted;
      } else {
        state_of(w) = WantState::Refused;
        LogWantError(*w);
      }
      return true;
    }
    case MessageType::VarAccepted: {
      const Want* w = WantOf(h.handle, Kind::Variable, false, why);
      if (!w) return false;
      state_of(w) = WantState::Accepted;
      if (!Join(SubscribersOf(*w->var), peer_handle)) Log("%s: too many subscribers", w->var->name);
      return true;
    }
    case MessageType::ParmDescription: {
      const Want* w = WantOf(h.handle, Kind::Parameter, false, why);
      if (!w) return false;
      const share::Description& d = frame.description;
      std::string_view format = d.format;
      if (!DisplayFormatFits(static_cast<ParmType>(d.type), format)) {
        Log("%s|%s: format \"%s\" does not fit, local one kept", LinkName().c_str(),
            w->name.c_str(), d.format.c_str());
        format = {};
      }
      if (!w->parm->Redefine(static_cast<ParmType>(d.type), d.value, d.min, d.def, d.max,
                             d.value_text, d.default_text, format, d.rejected_chars,
                             d.OptionList())) {
        Log("%s|%s: description not taken", LinkName().c_str(), w->name.c_str());
      }
      return true;
    }
    case MessageType::ParmAccepted: {
      const Want* w = WantOf(h.handle, Kind::Parameter, false, why);
      if (!w) return false;
      state_of(w) = WantState::Accepted;
      if (!Join(SubscribersOf(*w->parm), peer_handle)) {
        Log("%s|%s: too many subscribers", LinkName().c_str(), w->name.c_str());
      }
      return true;
    }
    case MessageType::CommandAccepted: {
      const Want* w = WantOf(h.handle, Kind::Command, false, why);
      if (!w) return false;
      state_of(w) = WantState::Accepted;
      if (!Join(CommandSubscribers(w->command_id), peer_handle & kCommandHandleMask)) {
        Log("%s|%s: too many subscribers", LinkName().c_str(), w->name.c_str());
      }
      return true;
    }
    case MessageType::VarValue: {
      const Want* w = WantOf(h.handle, Kind::Variable, true, why);
      if (!w) return false;
      w->var->Assign(h.data.data());
      return true;
    }
    case MessageType::ParmValue: {
      const Want* w = WantOf(h.handle, Kind::Parameter, true, why);
      if (!w) return false;
      w->parm->SetText(frame.text, false);
      GetErrorRegistry().PostPanelCommand(-1, w->parm->Id());
      return true;
    }
    case MessageType::CommandState: {
      const Want* w = WantOf(h.handle, Kind::Command, true, why);
      if (!w) return false;
      GetErrorRegistry().PostPanelCommand(w->command_id, h.state);
      return true;
    }
    default:
      why = "not a message for a client";
      return false;
  }
}

bool QELshare::Join(ShareSubscribers& list, std::uint64_t handle) {
  if (!list.Add(this, handle)) return false;
  joined_.push_back(&list);
  return true;
}

void QELshare::LogWantError(const Want& want) const {
  if (want.kind == Kind::Variable) {
    char name[QELshvar::kNameSize];
    std::memcpy(name, want.var->name, sizeof name);
    name[sizeof name - 1] = '\0';
    Log("link error! (%s)", name);
  } else {
    Log("link error! (%s|%s)", LinkName().c_str(), want.name.c_str());
  }
}

bool QELshare::Reply(const Frame& frame) {
  const std::vector<std::uint8_t> bytes = share::EncodeFrame(frame);
  const int size = static_cast<int>(bytes.size());
  return Send(bytes.data(), size) == size;
}

bool QELshare::ReplyError(std::uint64_t handle, int code) {
  Frame reply;
  reply.header.type = MessageType::Error;
  reply.header.handle = handle;
  reply.header.SetData64(static_cast<std::uint32_t>(code));
  return Reply(reply);
}

void QELshare::SendVarValue(QELshvar& var, std::uint64_t handle, bool force) {
  if (!force && !IsReady()) return;
  Frame f;
  f.header.type = MessageType::VarValue;
  f.header.handle = handle;
  var.GetValue(f.header.data.data());
  QueueFrame(f);
}

void QELshare::SendParmValue(QELparm& parm, std::uint64_t handle, bool force) {
  if (!force && !IsReady()) return;
  Frame f;
  f.header.type = MessageType::ParmValue;
  f.header.length = share::kValueTextSize;
  f.header.handle = handle;
  f.text = parm.GetText(true);
  QueueFrame(f);
}

void QELshare::SendCommandState(std::uint64_t handle, bool state) {
  if (!IsReady()) return;
  Frame f;
  f.header.type = MessageType::CommandState;
  f.header.state = state ? 1 : 0;
  f.header.handle = handle;
  QueueFrame(f);
}

// Copies the message into the next free slot; a full queue drops it. Error 904 is raised once
// per overrun, which ends when the sender has emptied the queue.
void QELshare::QueueFrame(const Frame& frame) {
  std::array<std::uint8_t, kSlotSize> message{};
  share::EncodeHeader(frame.header, message);
  std::size_t length = share::kHeaderSize;
  if (frame.header.type == MessageType::ParmValue) {
    const std::size_t n = std::min(frame.text.size(), share::kValueTextSize - 1);
    std::memcpy(&message[share::kHeaderSize], frame.text.data(), n);
    length += share::kValueTextSize;
  }
  bool overrun_began = false;
  {
    std::lock_guard lock(queue_mu_);
    if (write_count_ - read_count_ >= static_cast<std::uint32_t>(kQueueSlots)) {
      dropped_.fetch_add(1, std::memory_order_acq_rel);
      overrun_began = !overrun_;
      overrun_ = true;
    } else {
      Slot& slot = queue_[write_count_ % kQueueSlots];
      slot.bytes = message;
      slot.bytes[kSlotSize - 1] = static_cast<std::uint8_t>(length);
      ++write_count_;
      filled_.Release(1);
    }
  }
  if (overrun_began) {
    Log("%s: send queue full, messages dropped", LinkName().c_str());
    GetErrorRegistry().RaiseError(share::kErrorQueueOverrun, 0, 0, 0, LinkName().c_str());
  }
}

void QELshare::ResetQueue() {
  std::lock_guard lock(queue_mu_);
  write_count_ = read_count_ = 0;
  overrun_ = false;
  while (filled_.Wait(0)) {
  }
}

void QELshare::RunSender() {
  busy_.store(true, std::memory_order_release);
  for (;;) {
    const int woken = platform::WaitAny({&filled_, &stop_sender_}, kSenderWaitMs);
    if (woken == 0) {
      SendNextSlot();
      continue;
    }
    if (woken == -1 && busy_.load(std::memory_order_acquire)) continue;
    break;
  }
  busy_.store(false, std::memory_order_release);
}

void QELshare::SendNextSlot() {
  std::array<std::uint8_t, kSlotSize> message;
  bool overrun_ended = false;
  {
    std::lock_guard lock(queue_mu_);
    if (read_count_ == write_count_) return;  // the queue was reset meanwhile
    message = queue_[read_count_ % kQueueSlots].bytes;
    ++read_count_;
    if (overrun_ && read_count_ == write_count_) {
      overrun_ = false;
      overrun_ended = true;
    }
  }
  if (overrun_ended) {
    Log("%s: send queue empty again, %llu messages dropped in all", LinkName().c_str(),
        static_cast<unsigned long long>(DroppedMessages()));
  }
  std::size_t length = message[kSlotSize - 1];
  if (length == 0) length = strnlen(reinterpret_cast<const char*>(message.data()), kSlotSize - 1);
  (void)Send(message.data(), static_cast<int>(length));  // a failed send drops the message
}
