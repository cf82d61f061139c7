// Queries a printer's service ports: "status <request>", "control <command>"
// (local, set_date) or "discover", with --host and --port.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "printer_port_clients/port_clients.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: printer_port_client [--host A] [--port P] status <1-7> | control "
               "<local|set_date> | discover\n");
  return 2;
}

void Dump(const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i)
    std::printf("%02x%s", bytes[i], (i % 16 == 15 || i + 1 == bytes.size()) ? "\n" : " ");
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = -1;
  int i = 1;
  for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (std::strcmp(argv[i], "--host") == 0)
      host = argv[i + 1];
    else if (std::strcmp(argv[i], "--port") == 0)
      port = std::atoi(argv[i + 1]);
    else
      return Usage();
  }
  if (i >= argc) return Usage();
  const std::string what = argv[i];
  if (what == "discover") {
    const auto answer =
        port_clients::Discover(host, static_cast<std::uint16_t>(port < 0 ? 9101 : port),
                               port_clients::DiscoveryRequest(), 2000);
    if (!answer) return 1;
    std::printf("%s\n", port_clients::AnsweredAddress(*answer).c_str());
    return 0;
  }
  if (i + 1 >= argc) return Usage();
  port_clients::Connection c;
  if (what == "status") {
    if (!c.Open(host, static_cast<std::uint16_t>(port < 0 ? 9101 : port))) return 1;
    const auto record =
        port_clients::StatusRequest(c, static_cast<std::uint8_t>(std::atoi(argv[i + 1])));
    if (!record) return 1;
    Dump(*record);
    return 0;
  }
  if (what == "control") {
    if (!c.Open(host, static_cast<std::uint16_t>(port < 0 ? 9102 : port))) return 1;
    const std::string command = argv[i + 1];
    if (!c.SendBytes(port_clients::CommandBlock(command).data(), 16)) return 1;
    if (command == "set_date") {
      const auto ack = c.ReceiveBytes(1);
      if (!ack) return 1;
      const std::time_t now = std::time(nullptr);
      std::tm t{};
      gmtime_r(&now, &t);
      const auto time = port_clients::EncodeSystemTime(
          {t.tm_year + 1900, t.tm_mon + 1, t.tm_wday, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 0});
      if (!c.SendBytes(time.data(), time.size())) return 1;
    }
    const auto answer = c.ReceiveBytes(1);
    if (!answer) return 1;
    std::printf("answer %d\n", (*answer)[0]);
    return 0;
  }
  return Usage();
}
