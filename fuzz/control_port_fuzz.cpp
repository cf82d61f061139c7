// libFuzzer target: a ControlPort conversation from the input: 16-byte command blocks with what
// each command reads after it ("fw_update" a length and a package, "copyfile" a 64-byte name, a
// length and the file, "set_date" a 16-byte time, "br_connect" a 16-byte version). The answers
// must be exactly those of the protocol, command by command, and a file that "copyfile"
// accepted must hold exactly the bytes sent, with nothing else written beside it.
#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "print/printer_ports.h"
#include "socket_peer_fuzz_harness.h"

namespace {

constexpr std::uint32_t kCopyLimit = 4096;
constexpr std::uint32_t kUpdateLimit = 4096;

class Host : public print::PrinterPortsHost {
 public:
  print::PortLimits Limits() override {
    print::PortLimits limits;
    limits.copy_bytes = kCopyLimit;
    limits.update_bytes = kUpdateLimit;
    limits.receive_timeout_ms = 5000;
    return limits;
  }
};

bool Starts(const std::uint8_t* block, const char* name) {
  return std::strncmp(reinterpret_cast<const char*>(block), name, std::strlen(name)) == 0;
}

// The name a "copyfile" field may write: a bare file name, not an account file.
bool Writable(const std::uint8_t* field, std::string& name) {
  const void* end = std::memchr(field, 0, 64);
  if (end == nullptr) return false;
  name.assign(reinterpret_cast<const char*>(field), static_cast<const std::uint8_t*>(end) - field);
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  // The account files are refused, and "admins.dat" only replaces an older list (none here).
  return strcasecmp(name.c_str(), "users.dat") != 0 &&
         strcasecmp(name.c_str(), "Passwords.par") != 0 &&
         strcasecmp(name.c_str(), "admins.dat") != 0;
}

struct Expected {
  std::vector<std::uint8_t> answers;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;  // the last copy wins
  bool update_possible = false;  // a package may have been taken (the conversation then ends)
};

Expected Model(const std::uint8_t* data, std::size_t size) {
  Expected e;
  std::size_t at = 0;
  auto left = [&] { return size - at; };
  while (left() >= 16) {
    const std::uint8_t* block = data + at;
    at += 16;
    if (Starts(block, "local")) {
    } else if (Starts(block, "fw_update")) {
      if (left() < 4) return e;
      const std::uint32_t length = platform::LoadLe32(data + at);
      at += 4;
      if (length > kUpdateLimit) {
        e.answers.push_back(0);
        return e;
      }
      if (left() < length) return e;
      at += length;
      // Only a package the installer reads is taken; the rare one that is ends the check.
      e.update_possible = true;
      return e;
    } else if (Starts(block, "copyfile")) {
      e.answers.push_back(1);
      if (left() < 68) return e;
      const std::uint8_t* field = data + at;
      const std::uint32_t length = platform::LoadLe32(data + at + 64);
      at += 68;
      if (length > kCopyLimit) {
        e.answers.push_back(0);
        return e;
      }
      if (left() < length) return e;
      std::string name;
      if (Writable(field, name)) {
        std::erase_if(e.files, [&](const auto& f) { return f.first == name; });
        e.files.emplace_back(name, std::vector<std::uint8_t>(data + at, data + at + length));
      }
      at += length;
    } else if (Starts(block, "set_date")) {
      e.answers.push_back(1);
      if (left() < 16) {
        e.answers.push_back(0);
        return e;
      }
      at += 16;
    } else if (Starts(block, "br_connect")) {
      if (left() < 16) return e;
      at += 16;
      // Without the print path's status semaphore the stream is one record.
      e.answers.insert(e.answers.end(), print::kLinkStatusRecordSize, 0xEE);
    }
    e.answers.push_back(0);
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Host host;
  print::SetPrinterPortsHost(&host);
  std::vector<std::uint8_t> answers;
  {
    fuzz_support::InTempDir in_temp;
    answers = fuzz_support::Converse({data, size},
                                     [](platform::Socket& s) { print::ControlPortClient(s); });
  }
  const Expected e = Model(data, size);
  if (e.update_possible) return 0;
  if (answers.size() != e.answers.size()) __builtin_trap();
  for (std::size_t i = 0; i < answers.size(); ++i)
    if (e.answers[i] != 0xEE && answers[i] != e.answers[i]) __builtin_trap();
  std::size_t found = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fuzz_support::TempDir())) {
    if (entry.is_directory()) continue;  // the log's folder
    const std::string name = entry.path().filename().string();
    const auto want = std::find_if(e.files.begin(), e.files.end(),
                                   [&](const auto& f) { return f.first == name; });
    if (want == e.files.end()) __builtin_trap();  // a file no accepted copy names
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    if (bytes != want->second) __builtin_trap();
    ++found;
  }
  if (found != e.files.size()) __builtin_trap();
  return 0;
}
