#pragma once
// A scripted host for the head-controller client (settings, machine, heads history, the
// printer-control seam) and a rig of stand-in controllers on loopback mapped into the address
// map, so that tests drive the real link against real sockets.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frameworklib/errors.h"
#include "head_controller_sim/head_controller_sim.h"
#include "platform/address_map.h"
#include "platform/files.h"
#include "print/head_control.h"
#include "print/head_host.h"
#include "print/print_path.h"
#include "print/waveform.h"
#include "print/zavhc_link.h"
#include "support/wait_until.h"

namespace head_test {

class ScriptedHost final : public print::HeadHost {
 public:
  ScriptedHost() {
    for (auto& s : status) s.store(0);
    status[25].store(1);  // homed
  }

  void Edit(const std::function<void(print::HeadSettings&)>& change) {
    std::lock_guard lock(mu);
    change(settings);
  }
  print::HeadSettings Settings() override {
    std::lock_guard lock(mu);
    return settings;
  }

  int MachineStatus(int channel) override {
    if (channel == 19 && encoder) return encoder();
    return channel >= 0 && channel < 200 ? status[channel].load() : 0;
  }
  void MachineOutput(int channel, int value) override {
    std::lock_guard lock(mu);
    outputs.emplace_back(channel, value);
    if (channel >= 0 && channel < 200) status[channel].store(value);
  }
  bool MachineStarted() override {
    started_asked.fetch_add(1);
    return started.load();
  }

  int FindOrAddHead(std::int32_t serial, const std::string& text, std::int64_t) override {
    std::lock_guard lock(mu);
    for (std::size_t i = 0; i < heads.size(); ++i) {
      if (heads[i].serial == serial) {
        heads[i].text = text;
        return static_cast<int>(i);
      }
    }
    heads.push_back({serial, text, {}});
    changed = true;
    return static_cast<int>(heads.size() - 1);
  }
  std::int32_t HeadSerial(int head) override {
    std::lock_guard lock(mu);
    return head >= 0 && head < static_cast<int>(heads.size()) ? heads[head].serial : 0;
  }
  std::string WaveformCode(int head, int slot) override {
    std::lock_guard lock(mu);
    return head >= 0 && head < static_cast<int>(heads.size()) ? heads[head].codes[slot] : "";
  }
  void SetWaveformCode(int head, int slot, const std::string& code) override {
    std::lock_guard lock(mu);
    if (head >= 0 && head < static_cast<int>(heads.size())) heads[head].codes[slot] = code;
  }
  bool HeadsHistoryChanged() override {
    std::lock_guard lock(mu);
    return changed;
  }
  void SaveHeadsHistory() override {
    std::lock_guard lock(mu);
    changed = false;
    ++saves;
  }
  void SetHeadVoltage(int row, int position, float voltage, const float*) override {
    std::lock_guard lock(mu);
    voltages[row * 8 + position] = voltage;
  }
  void SetVersion(const char* name, const char* version) override {
    std::lock_guard lock(mu);
    versions[name] = version;
  }
  void DrawHeadMap() override { ++head_maps; }
  void ClearHeadsSettingsChanged() override {}
  int FindLatestVersionedFile(const std::string& folder, const std::string& prefix,
                              const std::string& extension, std::string* name) override {
    int best = 0;
    for (const auto& e : platform::ListDirectory(folder + "/" + prefix + "-*." + extension)) {
      const int n = std::atoi(e.name.c_str() + prefix.size() + 1);
      if (n > best) {
        best = n;
        if (name) *name = e.name;
      }
    }
    return best;
  }
  void InkCleaningCounts(int row, int counts[3]) override {
    for (int i = 0; i < 3; ++i) counts[i] = cleaning[row][i];
  }
  void SetInkRowUsage(int row, float ml_print, float ml_clean) override {
    std::lock_guard lock(mu);
    usage[row] = {ml_print, ml_clean};
  }
  void SwatheReady() override {
    ++swathe_ready;
    if (on_swathe_ready) on_swathe_ready();
  }
  void StartPrinterControl() override {
    ++printer_starts;
    if (on_start) on_start();
  }

  struct Head {
    std::int32_t serial;
    std::string text;
    std::string codes[2];
  };
  std::mutex mu;
  print::HeadSettings settings;
  std::array<std::atomic<int>, 200> status;
  std::atomic<bool> started{true};
  std::atomic<int> started_asked{0};  // the initialisation waits for the machine
  std::function<int()> encoder;
  std::vector<std::pair<int, int>> outputs;
  std::vector<Head> heads;
  bool changed = false;
  int saves = 0;
  std::map<std::string, std::string> versions;
  std::map<int, float> voltages;
  std::atomic<int> head_maps{0};
  int cleaning[8][3] = {};
  std::map<int, std::pair<float, float>> usage;
  std::atomic<int> swathe_ready{0};
  std::atomic<int> printer_starts{0};
  // The printer-control thread behind the seam (set before a job starts).
  std::function<void()> on_swathe_ready;
  std::function<void()> on_start;
};

// Records every raised error instead of posting it.
class ErrorCatcher final : public ErrorFilter {
 public:
  ErrorCatcher() { GetErrorRegistry().SetApplicationFilter(this); }
  ~ErrorCatcher() { GetErrorRegistry().RemoveFilter(this); }
  bool FilterError(ErrorRecord* r) override {
    std::lock_guard lock(mu_);
    raised_.push_back({r->code, r->sub1, r->sub2});
    return false;
  }
  std::vector<std::array<int, 3>> Raised() {
    std::lock_guard lock(mu_);
    return raised_;
  }

 private:
  std::mutex mu_;
  std::vector<std::array<int, 3>> raised_;
};

// Colour row r on controller r / rows_per_controller + 1, channel r % rows_per_controller + 1.
inline void DefaultLayout(print::HeadSettings& s, int rows, int rows_per_controller) {
  s.number_of_colors = rows;
  s.number_of_heads = 1;
  s.heads_per_color = 1;
  for (int r = 0; r < rows; ++r) {
    s.layout[r][0].port =
        static_cast<std::uint8_t>((r / rows_per_controller + 1) * 10 + r % rows_per_controller + 1);
    s.ink_installed[r] = true;
    s.ink_waveform[r] = "Ink-A";
    s.color_index[r] = 8;
    s.target_temperature[r] = 32;
  }
}

// Eight colour rows of two heads each over two controllers of eight channels: heads 0 to 7
// (rows 0 to 3) on controller 1, heads 8 to 15 on controller 2, in row order.
inline void TwoHeadsPerRow(print::HeadSettings& s) {
  s.heads_per_color = 2;
  for (int r = 0; r < 8; ++r) {
    for (int p = 0; p < 2; ++p) {
      const int head = 2 * r + p;
      s.layout[r][p].port = static_cast<std::uint8_t>((head / 8 + 1) * 10 + head % 8 + 1);
    }
  }
}

// A whole waveform block of bytes of the ink's own, so that each download shows its file.
inline std::string InkWaveformBytes(const std::string& ink) {
  std::string bytes(print::kWaveformSize, '\0');
  const int seed = ink.empty() ? 0 : ink.back();
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(seed * 7 + static_cast<int>(i) * 13);
  return bytes;
}

// Stand-in controllers 1 to n, mapped for the virtual and physical addresses, and a scripted
// host installed with a layout over them; the link is torn down at the end.
class HeadRig {
 public:
  explicit HeadRig(int controllers, int rows = 4, int rows_per_controller = 4,
                   const std::function<void(hc_sim::SimOptions&)>& tweak = {}) {
    for (int n = 1; n <= controllers; ++n) {
      hc_sim::SimOptions o;
      o.controller = n;
      if (tweak) tweak(o);
      sims.push_back(std::make_unique<hc_sim::HeadControllerSim>(o));
      sims.back()->MapInto(platform::AddressMap::Instance(), n);
    }
    host.Edit([&](print::HeadSettings& s) {
      s.virtual_heads = true;
      s.simulator = true;  // starts no program
      s.no_ctrl = true;
      DefaultLayout(s, rows, rows_per_controller);
    });
    print::SetHeadHost(&host);
    print::Link().command_timeout_ms.store(3000);
  }
  ~HeadRig() {
    ZavHC_Disconnect();
    // The controllers in use were the rig's: no later test of the process may address them,
    // nor see what they reported (a page averaging head temperatures would show them).
    print::ZavHcLink& link = print::Link();
    for (auto& mask : link.channel_mask) mask.store(0);
    for (int k = 0; k < print::kHeadControllers; ++k) {
      for (int c = 0; c < print::kHeadChannels; ++c) {
        link.status_words[k][c].store(0);
        link.error_flags[k][c].store(0);
        link.report3[k][c].store(0);
        link.temperature[k][c].store(0);
        link.report5[k][c].store(0);
        link.report5_bytes[k][c].store(0);
      }
    }
    for (auto& controller : Heads().temperature)
      for (auto& t : controller) t.store(0);
    // Nor its colour rows (the start-up page's head map draws a square per row).
    link.colour_rows.store(0);
    Heads().ink_rows.store(0);
    print::SetHeadHost(nullptr);
  }

  // HEAD_Control 6 and 1; true once the initialisation thread has ended.
  bool BringUp(int timeout_ms = 30'000) {
    HEAD_Control(6);
    HEAD_Control(1);
    return testing_support::WaitUntil(
        [] {
          const int s = print::HeadState();
          return !print::InitInProgress() && (s == 3 || s == 7 || s == 9);
        },
        timeout_ms);
  }

  hc_sim::HeadControllerSim& Sim(int n) { return *sims[n - 1]; }

  ScriptedHost host;
  std::vector<std::unique_ptr<hc_sim::HeadControllerSim>> sims;
};

}  // namespace head_test
