#pragma once
// Reads any bytes as the head-controller package in "C:\Updates". Input: the length of the
// version part of the file name, that part (characters that cannot stand in a file name become
// '_'), then the package's bytes; beside it lies "Stravolin-2.pkg". The package held is the
// whole file of the largest version, its version the number its name writes (a number too
// large for a version is skipped); the embedded edition unpacks it into "Stravolin" only,
// nothing written elsewhere. Shared by the fuzz target and the
// regression test.

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "app/plx_swathe_dump.h"
#include "platform/files.h"
#include "print/head_host.h"
#include "print/zavhc_link.h"
#include "print/zavhc_package.h"

namespace hc_package_fuzz {

// The default host, but with the application's search for the newest versioned file.
class PackageHost final : public print::HeadHost {
 public:
  print::HeadSettings Settings() override { return settings; }
  int MachineStatus(int channel) override { return base_->MachineStatus(channel); }
  void MachineOutput(int channel, int value) override { base_->MachineOutput(channel, value); }
  bool MachineStarted() override { return base_->MachineStarted(); }
  int FindOrAddHead(std::int32_t serial, const std::string& text, std::int64_t now) override {
    return base_->FindOrAddHead(serial, text, now);
  }
  std::int32_t HeadSerial(int head) override { return base_->HeadSerial(head); }
  std::string WaveformCode(int head, int slot) override { return base_->WaveformCode(head, slot); }
  void SetWaveformCode(int head, int slot, const std::string& code) override {
    base_->SetWaveformCode(head, slot, code);
  }
  bool HeadsHistoryChanged() override { return base_->HeadsHistoryChanged(); }
  void SaveHeadsHistory() override { base_->SaveHeadsHistory(); }
  void SetHeadVoltage(int row, int position, float voltage, const float trims[4]) override {
    base_->SetHeadVoltage(row, position, voltage, trims);
  }
  void SetVersion(const char* name, const char* version) override { base_->SetVersion(name, version); }
  void DrawHeadMap() override { base_->DrawHeadMap(); }
  void ClearHeadsSettingsChanged() override { base_->ClearHeadsSettingsChanged(); }
  int FindLatestVersionedFile(const std::string& folder, const std::string& prefix,
                              const std::string& extension, std::string* name) override {
    return ::FindLatestVersionedFile(folder, prefix, extension, name);
  }
  void InkCleaningCounts(int row, int counts[3]) override { base_->InkCleaningCounts(row, counts); }
  void SetInkRowUsage(int row, float ml_print, float ml_clean) override {
    base_->SetInkRowUsage(row, ml_print, ml_clean);
  }
  void SwatheReady() override { base_->SwatheReady(); }
  void StartPrinterControl() override { base_->StartPrinterControl(); }

  print::HeadSettings settings;

 private:
  std::unique_ptr<print::HeadHost> base_ = print::MakeDefaultHeadHost();
};

inline std::string CheckPackage(std::string_view input) {
  namespace fs = std::filesystem;
  if (input.empty()) return "";
  const std::size_t length = std::min<std::size_t>(static_cast<std::uint8_t>(input[0]) % 16, input.size() - 1);
  std::string part(input.substr(1, length));
  for (char& c : part)
    if (c == '/' || c == '\\' || c == ':' || c == '\0' || c == '*' || c == '?') c = '_';
  const std::string body(input.substr(1 + length));
  const std::string name = "Stravolin-" + part + ".pkg";
  std::error_code ec;
  fs::remove_all("drives", ec);
  fs::remove_all("Stravolin", ec);
  fs::create_directories("drives/c/Updates");
  const std::string decoy = "decoy";
  {
    std::ofstream out("drives/c/Updates/Stravolin-2.pkg", std::ios::binary);
    out << decoy;
  }
  const bool written = name != "Stravolin-2.pkg" && !fs::is_directory("drives/c/Updates/" + name, ec);
  if (written) {
    std::ofstream out("drives/c/Updates/" + name, std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
  }

  // The version the name writes: its leading digits; 0 for none or one too large.
  long long version = 0;
  for (std::size_t i = 0; i < part.size() && part[i] >= '0' && part[i] <= '9' && version <= INT_MAX; ++i)
    version = version * 10 + (part[i] - '0');
  if (version > INT_MAX || !written) version = 0;
  // Version 2 ties with the decoy: either file may be the one found first.
  const bool fuzzed_wins = version > 2;
  const bool either = version == 2;

  PackageHost host;
  host.settings.updates_folder = "C:\\Updates";
  host.settings.embedded_edition = true;
  print::SetHeadHost(&host);
  print::ZavHcLink& link = print::Link();
  for (auto& mask : link.channel_mask) mask.store(0);
  print::ReadHeadControllerPackage(host.settings);
  std::string problem;
  const std::string held(link.package.begin(), link.package.end());
  if (link.package_version.load() != (fuzzed_wins ? version : 2))
    problem = "version " + std::to_string(link.package_version.load()) + " held";
  else if (held != (fuzzed_wins ? body : decoy) && !(either && held == body))
    problem = "the package held is not the file's bytes";
  else
    print::StartHeadControllerPrograms(host.settings);
  print::SetHeadHost(nullptr);

  if (problem.empty()) {
    std::set<std::string> allowed = {"drives", "drives/c", "drives/c/Updates",
                                     "drives/c/Updates/Stravolin-2.pkg"};
    if (written) allowed.insert("drives/c/Updates/" + name);
    std::string outside;
    for (const auto& e : fs::directory_iterator(".", ec)) {
      const std::string top = e.path().filename().string();
      if (top != "Stravolin" && top != "Logs" && top != "drives") outside += " \"" + top + "\"";
    }
    for (auto it = fs::recursive_directory_iterator("drives", ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string path = "drives/" + fs::relative(it->path(), "drives", ec).generic_string();
      if (!allowed.count(path)) outside += " \"" + path + "\"";
    }
    if (!outside.empty()) problem = "written outside \"Stravolin\":" + outside;
  }
  fs::remove_all("drives", ec);
  fs::remove_all("Stravolin", ec);
  return problem;
}

}  // namespace hc_package_fuzz
