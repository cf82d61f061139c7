#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frameworklib/peer_allow_list.h"
#include "frameworklib/update_package.h"
#include "frameworklib/writefilter.h"
#include "platform/byte_order.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "print/network.h"
#include "print/print_path.h"
#include "print/printer_ports.h"
#include "print/system_time.h"

namespace print {

namespace {

constexpr int kControlBlockSize = 16;
constexpr int kFileNameSize = 64;
constexpr int kChunk = 65536;
constexpr const char* kUpdatePackage = "C:/Updates/fw_update.pkg";

std::mutex control_port_mu;  // "fw_update", "copyfile" and "set_date" of all
                             // connections

bool BlockIs(const std::uint8_t* block, const char* name) {
  return std::strncmp(reinterpret_cast<const char*>(block), name, std::strlen(name)) == 0;
}

// A file written in pieces under a temporary name beside its target, renamed
// into place only when complete, so that an interrupted transfer leaves the old
// file as it was.
class StagedFile {
 public:
  explicit StagedFile(const std::string& target) : target_(target) {
    std::string pattern = target + ".XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) return;
    file_ = fdopen(fd, "wb");
    if (file_ == nullptr) {
      close(fd);
      std::remove(pattern.c_str());
      return;
    }
    temp_ = pattern;
  }
  ~StagedFile() { Discard(); }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  bool IsOpen() const { return file_ != nullptr; }
  const std::string& TempPath() const { return temp_; }
  bool Write(const void* data, std::size_t n) {
    if (file_ != nullptr && std::fwrite(data, 1, n, file_) != n) failed_ = true;
    return !failed_;
  }
  bool Flush() { return file_ != nullptr && !failed_ && std::fflush(file_) == 0; }
  // Flushes and renames into place; false (and nothing replaced) on any write
  // failure.
  bool Commit() {
    if (file_ == nullptr) return false;
    const bool flushed = std::fflush(file_) == 0 && fsync(fileno(file_)) == 0;
    std::fclose(file_);
    file_ = nullptr;
    if (failed_ || !flushed || std::rename(temp_.c_str(), target_.c_str()) != 0) {
      std::remove(temp_.c_str());
      return false;
    }
    temp_.clear();
    return true;
  }
  void Discard() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    if (!temp_.empty()) std::remove(temp_.c_str());
    temp_.clear();
  }

 private:
  std::string target_;
  std::string temp_;
  std::FILE* file_ = nullptr;
  bool failed_ = false;
};

// Receives n bytes into the file (or drops them when it is null); false when
// the connection failed before all arrived.
bool ReceiveInto(platform::Socket& socket, std::uint32_t n, StagedFile* file) {
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint32_t>(n, kChunk)));
  while (n > 0) {
    const int part = static_cast<int>(std::min<std::uint32_t>(n, kChunk));
    if (RecvExact(socket, buffer.data(), part) != part) return false;
    if (file != nullptr) file->Write(buffer.data(), static_cast<std::size_t>(part));
    n -= static_cast<std::uint32_t>(part);
  }
  return true;
}

bool ReceiveU32(platform::Socket& socket, std::uint32_t& value) {
  std::uint8_t bytes[4];
  if (RecvExact(socket, bytes, 4) != 4) return false;
  value = platform::LoadLe32(bytes);
  return true;
}

bool SendByte(platform::Socket& socket, std::uint8_t value) {
  return SendAll(socket, &value, 1) == 1;
}

std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

// A bare file name of the working directory: no folder, drive or stream part.
bool IsBareFileName(const std::uint8_t* field, std::string& name) {
  const void* end = std::memchr(field, 0, kFileNameSize);
  if (end == nullptr) return false;
  name.assign(reinterpret_cast<const char*>(field), static_cast<const std::uint8_t*>(end) - field);
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

bool IsAccountFile(const std::string& name) {
  return strcasecmp(name.c_str(), "users.dat") == 0 ||
         strcasecmp(name.c_str(), "Passwords.par") == 0;
}

// The files that decide who may do what: the account lists, the passwords and the framework's
// parameters (web authentication, the allow-lists).
bool IsAccessFile(const std::string& name) {
  return IsAccountFile(name) || strcasecmp(name.c_str(), "admins.dat") == 0 ||
         strcasecmp(name.c_str(), "QEL.par") == 0;
}

// The peer of the conversation, as the log lines name it.
std::string PeerText(const platform::Socket& socket) {
  const std::optional<platform::SocketAddress> peer = socket.PeerAddress();
  return peer ? platform::FormatIpv4(peer->ip) : std::string("?");
}

// Whether the peer is on the ControlPort allow-list, read anew for every command so that a
// list loaded or changed since the connection began holds.
bool PeerOnAllowList(const platform::Socket& socket) {
  const std::optional<platform::SocketAddress> peer = socket.PeerAddress();
  if (!peer) return false;
  std::string bad;
  const std::vector<PeerAllowEntry> list =
      ParsePeerAllowList(CurrentPrinterPortsHost().ControlPortAllowList(), &bad);
  if (!bad.empty()) NetworkLog("ControlPort allow-list entries ignored: %.80s", bad.c_str());
  return PeerAllowed(list, peer->ip);
}

// Returns false when the conversation must end. The package is received into its temporary file
// before the lock is taken, so a slow sender holds up no other client.
bool FirmwareUpdate(platform::Socket& socket, bool& end_conversation) {
  std::uint32_t length = 0;
  if (!ReceiveU32(socket, length)) return false;
  const std::uint32_t limit = CurrentPrinterPortsHost().Limits().update_bytes;
  if (!PeerOnAllowList(socket)) {
    // Not read: the conversation ends after the answer.
    NetworkLog("ControlPort fw_update refused: %s is not on the allow-list",
               PeerText(socket).c_str());
    SendByte(socket, 0);
    return false;
  }
  if (length > limit) {
    // Not read: the conversation ends after the answer.
    NetworkLog("ControlPort fw_update refused: %u bytes, more than %u", length, limit);
    SendByte(socket, 0);
    return false;
  }
  const std::string target = platform::NativePath(kUpdatePackage);
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ignored);
  StagedFile file(target);
  if (!ReceiveInto(socket, length, file.IsOpen() ? &file : nullptr)) return false;
  std::lock_guard lock(control_port_mu);
  if (JobState.load() != kJobIdle) {
    // Refused while a job runs; the package is dropped and the conversation
    // goes on.
    return SendByte(socket, 0);
  }
  {
    // Only a package the installer can read replaces the one in place.
    UpdatePackage package;
    if (!file.Flush() || !package.Open(file.TempPath().c_str())) {
      NetworkLog("ControlPort fw_update refused: not an update package");
      return SendByte(socket, 0);
    }
  }
  if (!file.Commit()) {
    NetworkLog("ControlPort fw_update: cannot write %s", kUpdatePackage);
    return SendByte(socket, 0);
  }
  SendByte(socket, 1);
  CommitFile(kUpdatePackage);
  CurrentPrinterPortsHost().EndPanelLoop(5);
  end_conversation = true;
  return true;
}

// Returns false when the conversation must end. The file is received into its temporary file
// before the lock is taken; only putting it in place is serialised.
bool CopyFile(platform::Socket& socket) {
  if (!SendByte(socket, 1)) return false;
  std::uint8_t field[kFileNameSize] = {};
  std::uint32_t length = 0;
  if (RecvExact(socket, field, kFileNameSize) != kFileNameSize || !ReceiveU32(socket, length)) {
    NetworkLog("ControlPort copyfile: connection lost before the file");
    return false;
  }
  const std::uint32_t limit = CurrentPrinterPortsHost().Limits().copy_bytes;
  if (length > limit) {
    // Not read: the conversation ends after the answer.
    NetworkLog("ControlPort copyfile refused: %u bytes, more than %u", length, limit);
    SendByte(socket, 0);
    return false;
  }
  std::string name;
  PrinterPortsHost& host = CurrentPrinterPortsHost();
  bool accepted = IsBareFileName(field, name);
  if (!accepted) {
    const auto* text = reinterpret_cast<const char*>(field);
    NetworkLog("ControlPort copyfile refused (not a bare file name): %s",
               Printable(std::string_view(text, strnlen(text, kFileNameSize))).c_str());
  } else if (IsAccessFile(name) && !PeerOnAllowList(socket)) {
    NetworkLog("ControlPort copyfile refused (%s is not on the allow-list): %s",
               PeerText(socket).c_str(), Printable(name).c_str());
    accepted = false;
  } else if (IsAccountFile(name) && !host.AccountFileCopyAllowed()) {
    NetworkLog("ControlPort copyfile refused (account file): %s", Printable(name).c_str());
    accepted = false;
  }
  std::unique_ptr<StagedFile> file;
  if (accepted) file = std::make_unique<StagedFile>(name);
  StagedFile* sink = file != nullptr && file->IsOpen() ? file.get() : nullptr;
  if (!ReceiveInto(socket, length, sink)) {
    if (sink != nullptr)
      NetworkLog("ControlPort copyfile %s: short payload, not written", name.c_str());
    return false;
  }
  if (sink == nullptr) return true;
  std::lock_guard lock(control_port_mu);
  const bool admins = strcasecmp(name.c_str(), "admins.dat") == 0;
  if (admins) {
    // Only a newer administrator list may replace ours; the offered one is
    // checked in place.
    if (!file->Flush() || !host.IsAdminsFileNewer(file->TempPath().c_str())) {
      NetworkLog("ControlPort copyfile refused (admins.dat not newer)");
      return true;
    }
  }
  if (!file->Commit()) {
    NetworkLog("ControlPort copyfile %s: cannot write", name.c_str());
    return true;
  }
  CommitFile(name.c_str());
  if (admins) host.ReloadUsers();
  NetworkLog("ControlPort cmd: copyfile %s", name.c_str());
  return true;
}

void SetDate(platform::Socket& socket) {
  if (!SendByte(socket, 1)) return;
  std::uint8_t time[16] = {};
  if (RecvExact(socket, time, 16) != 16) return;
  std::lock_guard lock(control_port_mu);
  auto field = [&time](int i) { return static_cast<int>(platform::LoadLe16(&time[2 * i])); };
  std::int64_t seconds = 0;
  if (!SystemTimeToUnix(time, seconds)) {
    NetworkLog("ControlPort cmd: set_date refused, invalid time %d/%d/%d %d:%d:%d", field(3),
               field(1), field(0), field(4), field(5), field(6));
    return;
  }
  if (EmbeddedEditionFlag.load()) platform::System().SetSystemTime(seconds);
  NetworkLog("ControlPort cmd: set_date=%02d/%02d/%d %02d:%02d:%02d (UTC)", field(3), field(1),
             field(0), field(4), field(5), field(6));
}

// Whether the peer closed or lost the connection; whatever it sends meanwhile is dropped (it has
// nothing to say while the stream runs).
bool PeerLeft(platform::Socket& socket) {
  socket.SetReceiveTimeout(100);
  std::byte byte{};
  const platform::IoResult r = socket.Receive(std::span(&byte, 1));
  // The conversation's later reads wait as long as before.
  socket.SetReceiveTimeout(std::max(1, CurrentPrinterPortsHost().Limits().receive_timeout_ms));
  return r.bytes == 0 || (r.bytes < 0 && !platform::IsTimeoutError(r.error));
}

// Streams link-unit status records, one per release of the status semaphore.
bool LinkUnitStream(platform::Socket& socket) {
  char version[kControlBlockSize + 1] = {};
  if (RecvExact(socket, version, kControlBlockSize) != kControlBlockSize) return false;
  const std::string text = std::string("V") + version;
  CurrentPrinterPortsHost().SetVersion("Brontil", text.c_str());
  for (;;) {
    const auto record = BuildSettingsRecord(true);
    platform::Semaphore* status = StatusSemaphore();
    if (SendAll(socket, record.data(), kLinkStatusRecordSize) < 0) {
      if (status != nullptr) status->Release(1);
      break;
    }
    if (status == nullptr) break;
    // Waits in slices so that closing the services ends the stream and a peer that left is
    // noticed without waiting for the next change.
    bool woken = false;
    while (!woken) {
      if (StatusSemaphore() != status || PortClientsClosing()) return true;
      woken = status->Wait(1000);
      if (!woken && PeerLeft(socket)) {
        NetworkLog("ControlPort br_connect: the peer left");
        return false;
      }
    }
  }
  return true;
}

}  // namespace

void ControlPortClient(platform::Socket& socket) {
  try {
    for (;;) {
      std::uint8_t block[kControlBlockSize];
      const int got = RecvExact(socket, block, kControlBlockSize);
      if (got == 0) NetworkLog("ControlPort: no command in time");
      if (got <= 0) break;
      std::uint8_t answer = 0;
      if (BlockIs(block, "local")) {
        NetworkLog("NETW_ControlPortThread EnterLocalMode command received");
        if (PrintMachine* machine = CurrentPrintMachine()) machine->EnterLocalMode(true);
      } else if (BlockIs(block, "fw_update")) {
        bool end = false;
        if (!FirmwareUpdate(socket, end) || end) break;
        continue;
      } else if (BlockIs(block, "copyfile")) {
        if (!CopyFile(socket)) break;
      } else if (BlockIs(block, "set_date")) {
        SetDate(socket);
      } else if (BlockIs(block, "br_connect")) {
        if (!LinkUnitStream(socket)) break;
      }
      if (!SendByte(socket, answer)) break;
    }
  } catch (const std::exception&) {
    NetworkLog("ControlPort thread failure!");
  }
  NetworkLog("ControlPort connection closed");
  socket.Close();
}

}  // namespace print
