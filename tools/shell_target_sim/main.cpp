// A stand-in target for the shell. Its script (the file named by PLX_TARGET_SCRIPT, default
// "target_script.txt" in the working folder) holds one step per line; each start takes the next
// step, counted in "<script>.pos", and appends "start <n> <arguments>" to "<script>.log":
//   exit N         end with exit code N (codes beyond a byte through the shell's side file)
//   run            run on until "<script>.stop" exists (at most 60 s)
//   crash          end by SIGABRT
//   package FILE N copy FILE to "C:\Updates\fw_update.pkg", then end with N
// Past the last step it ends with 0.

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"

namespace {

[[gnu::used]] constexpr char kInstallerVersion[] = "InstallerVersion 7.68.3";

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const char* named = std::getenv("PLX_TARGET_SCRIPT");
  const std::string script = named && *named ? named : "target_script.txt";
  const auto steps = Lines(script);
  int position = 0;
  if (const auto pos = Lines(script + ".pos"); !pos.empty()) position = std::atoi(pos[0].c_str());
  std::ofstream(script + ".pos") << position + 1 << "\n";
  {
    std::ofstream log(script + ".log", std::ios::app);
    log << "start " << position;
    for (int i = 1; i < argc; ++i) log << ' ' << argv[i];
    log << "\n";
  }
  const std::string step = position < static_cast<int>(steps.size()) ? steps[position] : "exit 0";
  const std::string verb = step.substr(0, step.find(' '));
  const std::string rest = step.find(' ') == std::string::npos ? "" : step.substr(step.find(' ') + 1);
  if (verb == "run") {
    for (int i = 0; i < 600 && !platform::FileExists(script + ".stop"); ++i)
      platform::SystemClock().SleepMs(100);
    platform::ExitProcess(0);
  }
  if (verb == "crash") std::abort();
  if (verb == "package") {
    const std::string file = rest.substr(0, rest.find(' '));
    const int code = rest.find(' ') == std::string::npos ? 1 : std::atoi(rest.substr(rest.find(' ') + 1).c_str());
    platform::CreateDirectories("C:/Updates");
    platform::CopyFile(file, "C:\\Updates\\fw_update.pkg", false);
    platform::ExitProcess(code);
  }
  platform::ExitProcess(std::atoi(rest.c_str()));
}
