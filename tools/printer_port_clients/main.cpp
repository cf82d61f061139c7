// Talks to a printer's service ports: StatusPort requests, every ControlPort command and the
// discovery question, with --host and --port.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "printer_port_clients/port_clients.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: printer_port_client [--host A] [--port P] COMMAND\n"
               "  status <1-7>                     a StatusPort request (port 9101)\n"
               "  control local                    ControlPort commands (port 9102)\n"
               "  control set_date                 (the printer takes this machine's UTC time)\n"
               "  control copyfile FILE [NAME]     (stored as NAME, default FILE's own name)\n"
               "  control fw_update PACKAGE\n"
               "  control br_connect [VERSION] [N] (prints N link-unit status records, default 1)\n"
               "  discover                         the discovery question (UDP 9101)\n");
  return 2;
}

void Dump(const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i)
    std::printf("%02x%s", bytes[i], (i % 16 == 15 || i + 1 == bytes.size()) ? "\n" : " ");
}

std::optional<std::string> ReadWholeFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "printer_port_client: cannot read %s: %s\n", path, std::strerror(errno));
    return std::nullopt;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    std::fprintf(stderr, "printer_port_client: cannot read %s\n", path);
    return std::nullopt;
  }
  return bytes;
}

int Answered(const std::optional<int>& answer) {
  if (!answer) {
    std::fprintf(stderr, "printer_port_client: no answer (connection lost or time-out)\n");
    return 1;
  }
  std::printf("answer %d\n", *answer);
  return 0;
}

port_clients::SystemTime UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_wday, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 0};
}

int Control(const std::string& host, int port, int argc, char** argv, int i) {
  const std::string command = argv[i];
  const int args = argc - i - 1;  // after the command
  // Files are read before connecting, so a bad name costs the printer nothing.
  std::optional<std::string> bytes;
  if (command == "copyfile" || command == "fw_update") {
    if (args < 1 || (command == "fw_update" && args > 1) || args > 2) return Usage();
    bytes = ReadWholeFile(argv[i + 1]);
    if (!bytes) return 1;
  } else if (args > (command == "br_connect" ? 2 : 0)) {
    return Usage();
  }
  port_clients::Connection c;
  if (!c.Open(host, static_cast<std::uint16_t>(port < 0 ? 9102 : port))) {
    std::fprintf(stderr, "printer_port_client: cannot connect to %s\n", host.c_str());
    return 1;
  }
  if (command == "set_date") return Answered(port_clients::SetDate(c, UtcNow()));
  if (command == "copyfile") {
    const std::string name =
        args == 2 ? argv[i + 2] : std::filesystem::path(argv[i + 1]).filename().string();
    return Answered(port_clients::CopyFile(c, name, *bytes));
  }
  if (command == "fw_update") return Answered(port_clients::FirmwareUpdate(c, *bytes));
  if (command == "br_connect") {
    const std::string version = args >= 1 ? argv[i + 1] : "1.0";
    const int count = args >= 2 ? std::atoi(argv[i + 2]) : 1;
    if (count < 1) return Usage();
    const auto records = port_clients::LinkUnitRecords(c, version, count);
    if (!records) {
      std::fprintf(stderr, "printer_port_client: the status stream ended\n");
      return 1;
    }
    for (const auto& record : *records) Dump(record);
    return 0;
  }
  return Answered(port_clients::Command(c, command));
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
  if (what == "status") {
    port_clients::Connection c;
    if (!c.Open(host, static_cast<std::uint16_t>(port < 0 ? 9101 : port))) return 1;
    const auto record =
        port_clients::StatusRequest(c, static_cast<std::uint8_t>(std::atoi(argv[i + 1])));
    if (!record) return 1;
    Dump(*record);
    return 0;
  }
  if (what == "control") return Control(host, port, argc, argv, i + 1);
  return Usage();
}
