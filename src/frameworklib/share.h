#pragma once
// Sharing between program instances. One program publishes shared variables, parameters and
// panel commands under names; another links to it as a client, subscribes to them by name and
// keeps a local mirror of each. From then on every change travels as a small message, and where
// the owner allows it, changes of a mirror travel back. Parameter and command changes that
// arrive from a peer are handed to the main panel as panel commands (WM_APP+64).
//
// A node n serves on TCP 51666 + n; a client links to node n at 127.0.0.1 (same machine) or at
// 2.1.1.(100 + n) on the machine's network. Both go through platform::AddressMap, and the server
// accepts connections only from those addresses.
//
// Handles: every message names the receiver's object by a handle that the receiver chose. Here a
// handle is an index into a table of the link (the objects this side published to that peer, or
// the client's own subscriptions), so a peer can reach only what it subscribed, as the kind it
// subscribed and with the access it was granted.
//
// Threads: per link a receiver thread and a sender thread (on the client, the client thread),
// plus every thread that changes a shared object (through ShareSubscribers). Replies go out from
// the receiver, queued value messages from the sender; each message leaves in one piece.
//
// Lifetime: publish objects before StartServer and fill the want list before StartClient; the
// published and subscribed objects (variables, parameters) must outlive the links. Links are
// QELshare objects owned by the program; destroying one ends its connections.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frameworklib/qelsocket.h"
#include "frameworklib/share_wire.h"
#include "platform/sync.h"
#include "platform/thread.h"

class QELparm;
class QELshvar;
class QELshare;

// The sharing peers of one parameter, shared variable or panel command: at most 8 entries of
// (link, the peer's handle of its mirror). Lists are owned by the sharing module and live as
// long as the process. All operations may be called from any thread.
class ShareSubscribers {
 public:
  static constexpr int kMaxEntries = 8;

  struct Entry {
    QELshare* link = nullptr;  // null: a free entry
    std::uint64_t handle = 0;
  };

  // Takes the first freed entry, else the next unused one; false when all 8 are taken.
  bool Add(QELshare* link, std::uint64_t handle);
  // Frees the first entry of that link.
  void Remove(QELshare* link);
  // One value message to every subscriber whose link is ready (every one when forced).
  void SendVarValue(QELshvar& var, bool force);
  void SendParmValue(QELparm& parm, bool force);
  // One command-state message to every subscriber whose link is ready.
  void SendCommandState(bool state);

  std::vector<Entry> Entries() const;  // the entries in use

 private:
  mutable std::mutex mu_;  // held while messages are queued, so a removed link is never used
  std::array<Entry, kMaxEntries> entries_{};
  std::uint8_t count_ = 0;  // entries ever used
  std::uint8_t free_ = 0;   // freed entries among them
};

// The subscriber list of a variable or parameter, created on first use.
ShareSubscribers& SubscribersOf(QELshvar& var);
ShareSubscribers& SubscribersOf(QELparm& parm);
// The panel's record of a command id: its subscriber list, created on first use.
ShareSubscribers& CommandSubscribers(int command_id);
// What the main panel calls whenever a command's state changes: a command-state message to the
// command's subscribers.
void SendPanelCommandState(int command_id, bool state);

class QELshare : public QELsocket {
 public:
  static constexpr int kQueueSlots = 128;
  static constexpr int kSlotSize = 128;        // a message of at most 127 bytes and its length
  static constexpr int kSemaphoreMax = 256;
  static constexpr std::int64_t kSenderWaitMs = 1000;
  static constexpr std::int64_t kLinkEndPauseMs = 2000;
  static constexpr std::size_t kLinkNameSize = 40;

  enum class Kind : std::uint8_t { Parameter = 0, Variable = 1, Command = 2 };

  QELshare();
  // Ends the client thread or the listener and every connection it serves.
  ~QELshare() override;
  QELshare(const QELshare&) = delete;
  QELshare& operator=(const QELshare&) = delete;

  // A new server-side link for one accepted connection.
  std::unique_ptr<QELclonable> Clone() const override;
  // The server side of one connection: refuses peers that are not configured, then runs the
  // sender on a thread of its own and the receiver on this one until the connection ends.
  void Serve() override;

  // Listens as node on 51666 + node (moved by the address map) under the name and log category
  // "QELshare", one thread per link; a failure is logged by the listener.
  void StartServer(int node);
  // Starts the client thread: links to node at 127.0.0.1 (local) or 2.1.1.(100 + node), port
  // 51666 + node. connectTimeout 0 reconnects for ever; otherwise one attempt with that time-out
  // in seconds, and the thread ends with its connection. peerName names the link (at most 31
  // characters). Nothing while the client thread still runs.
  void StartClient(const char* peerName, int node, bool local, int connectTimeout);
  // Ends the client thread (without error 905) or the listener; the destructor calls it.
  void Stop();

  // Publishing, before the server starts; the lists are process-wide and never shrink.
  static void PublishVar(const char* name, QELshvar& var, bool writable);
  static void PublishParm(const char* name, QELparm& parm, bool writable);
  static void PublishCommand(const char* name, int commandId);

  // The want list of a client, before StartClient. The variable's name becomes
  // "<link name>|<remote name>" with the link name held now.
  void SubscribeVar(const char* remoteName, QELshvar* local, int access);
  void SubscribeParm(const char* remoteName, QELparm* local, bool writable);
  void SubscribeCommand(const char* remoteName, int localCommandId, int access);

  // One queued message for this link and the peer's handle, when the link is ready (values also
  // when forced). The sender sends queued messages in order; what the queue holds when a
  // connection ends is dropped with it. A full queue (128 messages) drops the new message,
  // counts it and raises error 904 once per overrun, which ends when the sender has emptied it.
  void SendVarValue(QELshvar& var, std::uint64_t handle, bool force);
  void SendParmValue(QELparm& parm, std::uint64_t handle, bool force);
  void SendCommandState(std::uint64_t handle, bool state);

  bool IsReady() const { return ready_.load(std::memory_order_acquire); }
  std::string LinkName() const;
  // Messages dropped because the send queue was full, since the link began.
  std::uint64_t DroppedMessages() const { return dropped_.load(std::memory_order_acquire); }
  // Connections this client has completed (hello, requests and end of list sent).
  int ConnectionCount() const { return connections_.load(std::memory_order_acquire); }

 private:
  struct Want {
    Kind kind = Kind::Variable;
    bool access = false;
    std::string name;
    QELshvar* var = nullptr;
    QELparm* parm = nullptr;
    int command_id = 0;
  };
  // What a peer may reach through a handle of ours.
  struct Target {
    Kind kind = Kind::Variable;
    bool writable = false;
    QELshvar* var = nullptr;
    QELparm* parm = nullptr;
    int command_id = 0;
  };
  enum class WantState : std::uint8_t { Requested, Accepted, Refused };
  struct Slot {
    std::array<std::uint8_t, kSlotSize> bytes{};  // byte 127: the message length
  };
  struct CloneTag {};

  QELshare(const QELshare& listener, CloneTag);

  void ClientThread();
  // One client connection; false when it could not connect.
  bool RunClientConnection();
  bool ConnectToPeer();
  void SendRequests();
  void ResetQueue();
  void RunSender();
  void SendNextSlot();
  int ReceiveExactly(std::uint8_t* out, int n);
  void RunReceiver();
  void EndConnection();
  bool PeerAllowed();

  // Dispatch of one received frame; false drops the link (the reason in why).
  bool Dispatch(const share::Frame& frame, const char*& why);
  bool ServerMessage(const share::Frame& frame, const char*& why);
  bool ClientMessage(const share::Frame& frame, const char*& why);
  void SubscribeVarRequest(const share::Frame& frame);
  void SubscribeParmRequest(const share::Frame& frame);
  void SubscribeCommandRequest(const share::Frame& frame);
  const Target* TargetOf(std::uint64_t handle, Kind kind, const char*& why) const;
  // The want of a handle of ours that is in one of the expected states.
  const Want* WantOf(std::uint64_t handle, Kind kind, bool accepted, const char*& why);
  // Adds this link to a list and remembers it for the end of the connection.
  bool Join(ShareSubscribers& list, std::uint64_t handle);
  void LogWantError(const Want& want) const;

  // Replies go out directly from the receiver; false when the send failed.
  bool Reply(const share::Frame& frame);
  bool ReplyError(std::uint64_t handle, int code);
  void QueueFrame(const share::Frame& frame);
  void Log(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  // Set before the link's threads start.
  bool server_side_ = false;
  bool listening_ = false;
  int node_ = 0;
  int connect_timeout_ = 0;
  bool local_ = false;

  mutable std::mutex name_mu_;
  std::array<char, kLinkNameSize> link_name_{};  // guarded by name_mu_

  std::mutex wants_mu_;
  std::vector<Want> wants_;  // guarded by wants_mu_; copied at the start of each connection

  std::atomic<bool> ready_{false};
  std::atomic<bool> busy_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> client_running_{false};
  std::atomic<int> connections_{0};
  platform::Event stop_sender_{true, false};

  // The send queue. The mutex guards the slots and counters; the semaphore counts filled slots.
  std::mutex queue_mu_;
  platform::Semaphore filled_{0, kSemaphoreMax};
  std::vector<Slot> queue_ = std::vector<Slot>(kQueueSlots);
  std::uint32_t write_count_ = 0;
  std::uint32_t read_count_ = 0;
  bool overrun_ = false;  // an overrun episode runs: messages are being dropped
  std::atomic<std::uint64_t> dropped_{0};

  // Receiver's own: this connection's handles and the lists it joined.
  std::vector<Target> targets_;       // server side
  std::vector<Want> session_wants_;   // client side: the wants of this connection
  std::vector<WantState> want_states_;
  std::vector<ShareSubscribers*> joined_;

  platform::Thread client_thread_;
  platform::Thread sender_thread_;
};
