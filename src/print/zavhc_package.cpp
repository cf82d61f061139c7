#include "print/zavhc_package.h"

#include <array>
#include <mutex>

#include "frameworklib/update_package.h"
#include "platform/files.h"
#include "platform/process.h"
#include "print/zavhc_link.h"
#include "print/zavhc_log.h"

namespace print {
namespace {

// The program started for each controller, kept while it may still run: it holds its
// controller's ports, so a second one would only fail to listen and end unreaped.
std::mutex started_mu;
std::array<platform::Process, kHeadControllers>& Started() {
  static auto* started = new std::array<platform::Process, kHeadControllers>;
  return *started;
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '\\' || folder.back() == '/' ? folder + name
                                                                         : folder + "\\" + name;
}

}  // namespace

void ReadHeadControllerPackage(const HeadSettings& settings) {
  ZavHcLink& link = Link();
  link.package.clear();
  link.package_version.store(0);
  std::string name;
  const int version =
      Host().FindLatestVersionedFile(settings.updates_folder, "Stravolin", "pkg", &name);
  if (version <= 0) return;
  const auto bytes = platform::ReadFile(Join(settings.updates_folder, name));
  if (!bytes) {
    HeadLog("Cannot read head controller package '%s'", name.c_str());
    return;
  }
  link.package.assign(bytes->begin(), bytes->end());
  link.package_version.store(version);
}

std::vector<ProgramStart> HeadControllerPrograms(const HeadSettings& s) {
  std::string switch_option;
  if (s.switch_flag) switch_option = s.model_id == 3 ? "-mem=800 -large-switch" : "-small-switch";
  std::string resolution;
  if (s.model_id == 8) resolution = "-150dpi";
  if (s.model_id == 4 || s.model_id == 7 || s.model_id == 10 || s.model_id == 14)
    resolution = "-300dpi";
  const std::string base = platform::CurrentDirectory();
  const std::string program = s.embedded_edition ? "Stravolin/Stravolin.exe" : "Stravolin.exe";
  const std::string directory = s.embedded_edition ? base + "/Stravolin" : base;
  std::vector<ProgramStart> out;
  for (int k = 0; k < kHeadControllers; ++k) {
    if (Link().channel_mask[k].load() == 0) continue;
    ProgramStart p;
    p.controller = k;
    p.command_line =
        program + " -vk" + std::to_string(k + 1) + " " + switch_option + " " + resolution;
    // The program is found beside the application, as the system finds it; its options go
    // one by one (an empty option stays out of the argument list).
    p.argv.push_back(base + "/" + program);
    p.argv.push_back("-vk" + std::to_string(k + 1));
    for (const auto* list : {&switch_option, &resolution})
      for (const auto& word : platform::SplitCommandLine(*list)) p.argv.push_back(word);
    p.directory = directory;
    out.push_back(std::move(p));
  }
  return out;
}

void StartHeadControllerPrograms(const HeadSettings& s) {
  ZavHcLink& link = Link();
  if (s.embedded_edition) {
    platform::CreateDirectory("Stravolin");
    std::string name;
    if (link.package_version.load() > 0 &&
        Host().FindLatestVersionedFile(s.updates_folder, "Stravolin", "pkg", &name) > 0) {
      UpdatePackage package;
      if (package.Open(("C:/Updates/" + name).c_str())) {
        package.SetDestination("Stravolin");
        package.ExtractAll(false);
      }
    }
  }
  const std::vector<ProgramStart> programs = HeadControllerPrograms(s);
  std::lock_guard lock(started_mu);
  for (const ProgramStart& p : programs) {
    // Every connect-all comes here (board power on, reinit): a controller's program that still
    // runs keeps serving it; one that has ended is reaped and started afresh.
    platform::Process& process = Started()[p.controller];
    if (process.Running() && !process.Wait(0)) continue;
    if (!process.Start(p.argv, true, p.directory)) {
      HeadLog("Failed to execute command '%s' (dir='%s', err=0x%X)", p.command_line.c_str(),
              p.directory.c_str(), 2u);
      continue;
    }
    process.LowerPriority();
  }
}

void StopStartedHeadControllers() {
  std::lock_guard lock(started_mu);
  for (platform::Process& p : Started()) {
    p.Kill();
    p.Wait(5000);
  }
}

}  // namespace print
