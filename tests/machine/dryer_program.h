#pragma once
// The dryer program's peer: share_peer of this build as sharing node 2 in its dryer mode, a
// second process that ends by itself after a minute.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/process.h"
#include "support/wait_until.h"

namespace machine_testing {

class DryerProgram {
 public:
  explicit DryerProgram(const std::string& dir) : port_file_(dir + "/dryer.port") {}
  ~DryerProgram() { process_.Kill(); }
  DryerProgram(const DryerProgram&) = delete;
  DryerProgram& operator=(const DryerProgram&) = delete;
  // Its port once it serves, else 0.
  std::uint16_t Start() {
    if (!process_.Start({SHARE_PEER_PROGRAM, "2", port_file_, "-dryer"})) return 0;
    std::optional<std::string> text;
    if (!testing_support::WaitUntil([&] { return (text = platform::ReadFile(port_file_)).has_value(); }))
      return 0;
    return static_cast<std::uint16_t>(std::stoi(*text));
  }
  // What the dryer shows: "Name=0|1" lines, variables and command states.
  bool Show(const std::string& lines) {
    return platform::WriteFileAtomic(port_file_ + ".set", lines);
  }
  // The command states the printer sent it, "Name=0|1" lines in order.
  std::string Received() const { return platform::ReadFile(port_file_ + ".got").value_or(""); }
  void Kill() { process_.Kill(); }

 private:
  std::string port_file_;
  platform::Process process_;
};

}  // namespace machine_testing
