#pragma once
// What the head-controller client needs from the rest of the program: the settings it reads
// (layout, ink set, head parameters, motion values, start-up switches), the machine control's
// status channels and outputs, the heads history, the application's version table and panel,
// the printed-job record's ink rows, and the printer-control thread's start and swathe signal.
//
// The program installs a host at start-up; until it does, a default host reads the parameters
// by name from the parameter registry and the switches from the command line, answers as a
// machine without control ("-no_ctrl": started, homed, still), keeps the heads history in memory
// and starts no printer-control thread. Tests install a scripted host.
//
// Threads: every member may be called from any thread of the client (head initialisation,
// connect, log and acknowledgement threads, senders, the job start); the host guards itself.

#include <cstdint>
#include <memory>
#include <string>

namespace print {

inline constexpr int kHeadRows = 8;       // colour rows of the layout
inline constexpr int kHeadPositions = 8;  // positions per colour row
inline constexpr int kHeadControllers = 8;
inline constexpr int kHeadChannels = 8;

struct HeadLayoutEntry {
  std::uint8_t port = 0;  // controller number x 10 + channel number; a zero digit: no head
  std::int16_t offset_mm = 0;
  std::int16_t forward_alignment = 0;  // tenths of a 600-dpi pixel
  std::int16_t reverse_alignment = 0;
  std::uint8_t xt_std = 0;  // rows 0 to 9 of the XT table
  std::uint8_t xt_hi = 0;
};

struct HeadSettings {
  // Start-up choices and command-line switches.
  int model_id = 0;
  bool virtual_heads = false;
  bool switch_flag = false;
  bool embedded_edition = false;
  bool no_heads = false;    // "-no_heads"
  bool simulator = false;   // "-simulator"
  bool no_ctrl = false;     // "-no_ctrl"
  int dump_swathe_row = 0;  // "-dump_swathe[=n]": the colour row number, 0 off
  std::string working_dir = ".";
  std::string updates_folder = "C:\\Updates";

  bool boards_power = true;  // "Status.BoardsPower"
  HeadLayoutEntry layout[kHeadRows][kHeadPositions] = {};
  int number_of_colors = 1;  // "HeadsLayout.NumberOfColors"
  int heads_per_color = 1;   // "HeadsLayout.HeadsPerColor"
  int number_of_heads = 1;   // "HeadsLayout.NumberOfHeads"
  int disable_nozzles_bottom = 0;
  int active_heads_rows = 0;  // index of "Settings.ActiveHeadsRows"

  bool ink_installed[kHeadRows] = {};
  std::string ink_waveform[kHeadRows];  // "InkSet.Color%d.InkWaveform"
  int color_index[kHeadRows] = {};      // "InkSet.Color%d.ColorIndex"
  float target_temperature[kHeadRows] = {};

  int fire6_interval = 256;
  int fire6_duration = 1;
  int fire6_density = 0;  // option index
  int fire6_pulses = 0;   // 0 "default"
  int xt_clk1_40mhz = 0;
  int spit_idle_count = 20, spit_idle_dot = 2;
  int spit_print_count = 20, spit_print_dot = 2;
  int spit_power_count = 0, spit_clock_div = 20;
  int heads_driver_timeout = -1;  // seconds; -1 never switches the driver
  int heads_heater_timeout = 5;   // minutes

  double encoder_resolution = 3600;  // "Motion.Carriage.EncoderResolution", counts per inch
  double print_start_mm = 0;         // "Status.PrintStart"
  int printing_position = 0;         // "Motion.Carriage.PrintingPosition"
  bool enable_reverse_alignment = false;
  int bidir_correction[4] = {};  // per speed class, tenths of a pixel
  float soft_clean_usage = 1, clean_usage = 3, strong_usage = 5;
};

class HeadHost {
 public:
  virtual ~HeadHost() = default;

  virtual HeadSettings Settings() = 0;

  // The machine control: status channels (1 emergency stop, 19 carriage encoder, 25 carriage
  // homed, 68 head power), outputs (68 head power) and whether it has finished its start.
  virtual int MachineStatus(int channel) = 0;
  virtual void MachineOutput(int channel, int value) = 0;
  virtual bool MachineStarted() = 0;

  // The heads history: the index of the record of this serial, added (installed now) when
  // there is none; its serial text and last-seen time are set.
  virtual int FindOrAddHead(std::int32_t serial, const std::string& text, std::int64_t now) = 0;
  virtual std::int32_t HeadSerial(int head) = 0;
  // The waveform code of slot 0 or 1 of a record ("" for the empty record, index -1).
  virtual std::string WaveformCode(int head, int slot) = 0;
  virtual void SetWaveformCode(int head, int slot, const std::string& code) = 0;
  virtual bool HeadsHistoryChanged() = 0;
  virtual void SaveHeadsHistory() = 0;
  // The head's voltage setting and four trims, read from its controller.
  virtual void SetHeadVoltage(int row, int position, float voltage, const float trims[4]) = 0;

  // The application.
  virtual void SetVersion(const char* name, const char* version) = 0;
  virtual void DrawHeadMap() = 0;
  virtual void ClearHeadsSettingsChanged() = 0;
  // The largest N of "<folder>\<prefix>-N.<extension>", 0 when none; its file name.
  virtual int FindLatestVersionedFile(const std::string& folder, const std::string& prefix,
                                      const std::string& extension, std::string* name) = 0;

  // The printed-job record's ink row: its cleaning counts (soft, normal, strong) and the ml to
  // print and to clean that the drop counters give.
  virtual void InkCleaningCounts(int row, int counts[3]) = 0;
  virtual void SetInkRowUsage(int row, float ml_print, float ml_clean) = 0;

  // The printer-control thread: a swathe delivered on every head, and its one start per job.
  virtual void SwatheReady() = 0;
  virtual void StartPrinterControl() = 0;
};

// The installed host (the default one until SetHeadHost). Set it before HEAD_Control(6).
HeadHost& Host();
// Installs a host (null: the default). The host must outlive every use of the client.
void SetHeadHost(HeadHost* host);
// A default host of its own, for tests that override only part of it.
std::unique_ptr<HeadHost> MakeDefaultHeadHost();

}  // namespace print
