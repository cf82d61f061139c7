/*
 * Gives the head client a working view of the program before a real host is installed, and lets
 * one be swapped in. Host() loads one atomic pointer and falls back to a default object when it is
 * null. That object builds a new settings snapshot on each Settings() call, so a changed parameter
 * shows up only in a later snapshot. Its heads history is a vector whose indices act as record
 * handles; one mutex guards it together with its changed flag, while head power is a separate
 * atomic.
 */
#include "print/head_host.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "frameworklib/command_options.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/qelapp.h"
#include "print/head_control.h"
#include "print/print_control.h"

namespace print {
namespace {

// A name no parameter has: the fallback stands in for it.
double Number(const char* name, double fallback) {
  QELparm* p = QELparm::FindExisting(name);
  return p != nullptr ? p->Value() : fallback;
}

// A missing parameter and an empty one both give an empty string, which Settings() reads as a
// colour row without ink.
std::string Text(const char* name) {
  QELparm* p = QELparm::FindExisting(name);
  return p != nullptr ? p->Text() : std::string();
}

template <typename... A>
std::string Key(const char* format, A... args) {
  // Formats a parameter name: row 1 and position 3 in the port format give
  // "HeadsLayout.Color1Row3.Port". snprintf cuts a name at 95 characters, and a cut name would
  // look up the wrong parameter, so longer formats need a larger buffer.
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

bool Option(const char* option) {
  QELapp* app = GetApp();
  return app != nullptr && app->HasOption(option);
}

// "-dump_swathe" alone: row 1; "-dump_swathe=N": row N (its low byte); 0 off.
int DumpSwatheRow() {
  QELapp* app = GetApp();
  return app == nullptr ? 0 : ByteOptionValue(app->CommandLine(), "-dump_swathe", 1).value_or(0);
}

class DefaultHeadHost final : public HeadHost {
 public:
  // Fields not assigned here, such as model_id, working_dir and updates_folder, keep the defaults
  // of HeadSettings. Parameters are read one after another with no lock held here, so a change
  // during the call can leave old and new values side by side.
  HeadSettings Settings() override {
    HeadSettings s;
    s.no_heads = Option("-no_heads");
    s.simulator = Option("-simulator");
    s.no_ctrl = true;  // no machine control is reachable from here
    s.virtual_heads = Option("-vk");
    s.dump_swathe_row = DumpSwatheRow();
    s.boards_power = Number("Status.BoardsPower", 1) != 0;
    for (int r = 0; r < kHeadRows; ++r) {
      for (int p = 0; p < kHeadPositions; ++p) {
        HeadLayoutEntry& e = s.layout[r][p];
        // Array indices start at 0 but parameter names at 1, so layout[0][2] comes from
        // Color1Row3. A missing port reads as 0, which means no head. The narrow casts need values
        // that already fit their field.
        e.port = static_cast<std::uint8_t>(
            Number(Key("HeadsLayout.Color%dRow%d.Port", r + 1, p + 1).c_str(), 0));
        e.offset_mm = static_cast<std::int16_t>(
            Number(Key("HeadsLayout.Color%dRow%d.Offset", r + 1, p + 1).c_str(), 0));
        e.forward_alignment = static_cast<std::int16_t>(
            Number(Key("HeadsAlignment.Color%dRow%d.ForwardAlignment", r + 1, p + 1).c_str(), 0));
        e.reverse_alignment = static_cast<std::int16_t>(
            Number(Key("HeadsAlignment.Color%dRow%d.ReverseAlignment", r + 1, p + 1).c_str(), 0));
        e.xt_std = static_cast<std::uint8_t>(
            Number(Key("HeadsParms.Color%dRow%d.StdSpeed.XT", r + 1, p + 1).c_str(), 0));
        e.xt_hi = static_cast<std::uint8_t>(
            Number(Key("HeadsParms.Color%dRow%d.HiSpeed.XT", r + 1, p + 1).c_str(), 0));
      }
      s.ink_waveform[r] = Text(Key("InkSet.Color%d.InkWaveform", r + 1).c_str());
      s.color_index[r] =
          static_cast<int>(Number(Key("InkSet.Color%d.ColorIndex", r + 1).c_str(), 0));
      // Both parts are required: a row with a waveform name but colour index 0 counts as having no
      // ink, and StartPrinting then does not wait for its heads to warm up.
      s.ink_installed[r] = !s.ink_waveform[r].empty() && s.color_index[r] != 0;
      s.target_temperature[r] =
          static_cast<float>(Number(Key("InkSupply.Color%d.TargetTemperature", r + 1).c_str(), 32));
    }
    s.number_of_colors = static_cast<int>(Number("HeadsLayout.NumberOfColors", 1));
    s.heads_per_color = static_cast<int>(Number("HeadsLayout.HeadsPerColor", 1));
    s.number_of_heads = static_cast<int>(Number("HeadsLayout.NumberOfHeads", 1));
    s.disable_nozzles_bottom = static_cast<int>(Number("HeadsLayout.DisableNozzles.Bottom", 0));
    s.active_heads_rows = static_cast<int>(Number("Settings.ActiveHeadsRows", 0));
    s.fire6_interval = static_cast<int>(Number("HeadsLayout.Fire6Interval", 256));
    s.fire6_duration = static_cast<int>(Number("HeadsLayout.Fire6Duration", 1));
    s.fire6_density = static_cast<int>(Number("HeadsLayout.Fire6Density", 0));
    s.fire6_pulses = static_cast<int>(Number("HeadsLayout.Fire6Pulses", 0));
    s.xt_clk1_40mhz = static_cast<int>(Number("HeadsParms.XT.CLK1_40Mhz", 0));
    s.spit_idle_count = static_cast<int>(Number("InkSupply.Spitting.OnIdleCount", 20));
    s.spit_idle_dot = static_cast<int>(Number("InkSupply.Spitting.OnIdleDot", 2));
    s.spit_print_count = static_cast<int>(Number("InkSupply.Spitting.OnPrintCount", 20));
    s.spit_print_dot = static_cast<int>(Number("InkSupply.Spitting.OnPrintDot", 2));
    s.spit_power_count = static_cast<int>(Number("InkSupply.Spitting.OnPrintPowerCount", 0));
    s.spit_clock_div = static_cast<int>(Number("InkSupply.Spitting.ClockDiv", 20));
    s.heads_driver_timeout = static_cast<int>(Number("Settings.HeadsDriverTimeout", -1));
    s.heads_heater_timeout = static_cast<int>(Number("Settings.HeadsHeaterTimeout", 5));
    s.encoder_resolution = Number("Motion.Carriage.EncoderResolution", 3600);
    s.print_start_mm = Number("Status.PrintStart", 0);
    s.printing_position = static_cast<int>(Number("Motion.Carriage.PrintingPosition", 0));
    s.enable_reverse_alignment = Number("HeadsAlignment.EnableReverseAlignment", 0) != 0;
    ParmRegistry& registry = ParmRegistry::Current();
    // Ids 187 to 190 fill entries 0 to 3, the order in which HEAD_StartJob indexes them by the low
    // two bits of the speed class.
    for (int i = 0; i < 4; ++i) {
      // An id no parameter has gives the registry's shared dummy, whose value is anybody's.
      const QELparm& p = registry.ById(187 + i);
      s.bidir_correction[i] = &p != &registry.Dummy() ? static_cast<int>(p.Value()) : 0;
    }
    s.soft_clean_usage = static_cast<float>(Number("InkSupply.Cleaning.SoftCleanInkUsage", 1));
    s.clean_usage = static_cast<float>(Number("InkSupply.Cleaning.CleanigInkUsage", 3));
    s.strong_usage = static_cast<float>(Number("InkSupply.Cleaning.StrongPurgeInkUsage", 5));
    return s;
  }

  // Channel 68 returns what MachineOutput last stored, so switching head power on can be confirmed
  // by reading it back. Channel 25 reports a homed carriage, so a wait for homing ends at once.
  // Other channels, emergency stop included, read 0.
  int MachineStatus(int channel) override {
    if (channel == 68) return head_power_.load();
    if (channel == 25) return 1;
    return 0;
  }
  void MachineOutput(int channel, int value) override {
    if (channel == 68) head_power_.store(value);
  }
  bool MachineStarted() override { return true; }

  // Records are never removed or reordered, so a returned index stays valid for the life of this
  // host. If serials 500 and 700 arrive first they get 0 and 1, and 500 seen again still gets 0.
  // Refreshing a known record leaves changed_ as it was; only a new one sets it.
  int FindOrAddHead(std::int32_t serial, const std::string& text, std::int64_t now) override {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < heads_.size(); ++i) {
      if (heads_[i].serial == serial) {
        heads_[i].text = text;
        heads_[i].last_seen = now;
        return static_cast<int>(i);
      }
    }
    heads_.push_back({serial, text, now, {}});
    changed_ = true;
    return static_cast<int>(heads_.size() - 1);
  }
  std::int32_t HeadSerial(int head) override {
    std::lock_guard lock(mu_);
    return head >= 0 && head < static_cast<int>(heads_.size()) ? heads_[head].serial : 0;
  }
  // Index -1, the empty record, gives an empty code. Masking the slot keeps it inside the
  // two-entry array, so slot 2 reads slot 0.
  std::string WaveformCode(int head, int slot) override {
    std::lock_guard lock(mu_);
    if (head < 0 || head >= static_cast<int>(heads_.size())) return {};
    return heads_[head].codes[slot & 1];
  }
  // A write to an index outside the list is dropped, which keeps the empty record empty. A valid
  // write marks the history changed even if the code is the same.
  void SetWaveformCode(int head, int slot, const std::string& code) override {
    std::lock_guard lock(mu_);
    if (head < 0 || head >= static_cast<int>(heads_.size())) return;
    heads_[head].codes[slot & 1] = code;
    changed_ = true;
  }
  bool HeadsHistoryChanged() override {
    std::lock_guard lock(mu_);
    return changed_;
  }
  // Only clears the flag: the records stay in memory and go away with this object.
  void SaveHeadsHistory() override {
    std::lock_guard lock(mu_);
    changed_ = false;
  }
  void SetHeadVoltage(int, int, float, const float*) override {}
  void SetVersion(const char* name, const char* version) override {
    if (QELapp* app = GetApp()) app->SetVersion(name, version);
  }
  void DrawHeadMap() override {}
  void ClearHeadsSettingsChanged() override { HeadsSettingsChanged().store(false); }
  // Returning 0 means no file was found; the name string is left untouched, so callers must test
  // the number first.
  int FindLatestVersionedFile(const std::string&, const std::string&, const std::string&,
                              std::string*) override {
    return 0;
  }
  void InkCleaningCounts(int, int counts[3]) override { counts[0] = counts[1] = counts[2] = 0; }
  void SetInkRowUsage(int, float, float) override {}
  // The printer-control thread the print path installed, if any.
  void SwatheReady() override {
    if (PrintJobControl* control = PrintJobControl::Installed()) control->SwatheReady();
  }
  void StartPrinterControl() override {
    if (PrintJobControl* control = PrintJobControl::Installed()) control->StartThread();
  }

 private:
  // FindOrAddHead fills this by position in a braced list, so reordering the fields means changing
  // that call too.
  struct Head {
    std::int32_t serial;
    std::string text;
    std::int64_t last_seen;
    std::string codes[2];
  };
  // Atomic because the two machine calls use it without taking mu_.
  std::atomic<int> head_power_{0};
  std::mutex mu_;
  std::vector<Head> heads_;
  bool changed_ = false;
};

std::atomic<HeadHost*> installed{nullptr};

}  // namespace

// Each call makes a separate host with its own history and power state, sharing neither with the
// fallback inside Host().
std::unique_ptr<HeadHost> MakeDefaultHeadHost() { return std::make_unique<DefaultHeadHost>(); }

HeadHost& Host() {
  static HeadHost* fallback = MakeDefaultHeadHost().release();  // lives as long as the process
  // The acquire pairs with the release in SetHeadHost, so a thread that sees the new pointer also
  // sees the host fully constructed.
  HeadHost* h = installed.load(std::memory_order_acquire);
  return h != nullptr ? *h : *fallback;
}

// Ownership stays with the caller. A thread that took its reference from Host() earlier goes on
// using the old host, so that one must not be destroyed right after a swap.
void SetHeadHost(HeadHost* host) { installed.store(host, std::memory_order_release); }

}  // namespace print
