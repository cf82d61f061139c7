#pragma once
// The framework's diagnostic overlays over the automation loop and the fieldbus: the automation
// monitor (F1), the phase monitor (F2), the board monitor (F3), and the device, function-block
// and PID monitors opened from the automation monitor's rows. They draw the values of the rows
// the web monitor pages serve, so both show the same figures.
//
// Threads: user-interface thread only. The loop, the accessors and the boards write what they
// show concurrently; every such value is read with an atomic load (a row may mix two cycles).
// The monitors write only the statistics resets, the debug switches, the accessors' forcing
// masks and forced bits, the PIDs' monitor periods and the phases' log flags, all atomics the
// loop reads in its next cycle. Forcing and writing process data need access level 4 and are
// logged with the user.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "frameworklib/ui/hudwnd.h"

class ACC_DEV;
class QELdrv;
class VEK_FB;
class ZavPID;
namespace vek {
class VEK204Board;
}

namespace monitors {

// Cells of the automation monitor (and the phase monitor's columns).
constexpr int kCellWidth = 250;
constexpr int kCellRows = 37;
// The click map and the device and block monitor tables; the PID monitor table.
constexpr int kMapCells = 64;
constexpr int kPidMonitors = 32;
// The access level that forcing and writing fieldbus values need.
constexpr int kWriteLevel = 4;

// Kinds of the automation monitor's click map (top two bits of an entry).
enum ClickKind : std::uint16_t {
  kClickPlain = 0,
  kClickPid = 1,
  kClickDevice = 2,
  kClickBlock = 3
};
constexpr std::uint16_t ClickCode(ClickKind kind, int index) {
  return static_cast<std::uint16_t>((kind << 14) | (index & 0x3FFF));
}

// The boards shown, in slot order: by default those of the fieldbus manager; tests give their
// own. An empty function restores the default.
void SetBoardSource(std::function<std::vector<vek::VEK204Board*>()> source);
std::vector<vek::VEK204Board*> Boards();

// F1 .. F3 of the panel (and the log window's buttons 1 .. 3) open the monitors, and the web
// monitor pages read PDO values from the accessors. Once, before the panel's loop runs.
void Install();

// True when the logged-in user may force or write process data; a refusal is logged with the
// user and what was asked.
bool MayWrite(const std::string& what);
// The logged-in user's name ("nobody" when none), for the log lines of writes.
std::string UserName();

}  // namespace monitors

// The automation loop's timing, the PIDs, the PDO/SDO traffic per device and each board.
class QELautoMonitor : public HUDwnd {
 public:
  void Toggle();
  void DrawBackground(QELdc& dc) override;
  void DrawContent(QELdc& dc) override;
  void OnBodyClick(int flags, int x, int y) override;

  // The layout of the last opening (tests).
  int cell_count() const { return static_cast<int>(cells_.size()); }
  std::string CellLabel(int cell) const;
  std::string CellValue(int cell) const;
  std::uint16_t ClickEntry(int cell) const;

 private:
  struct Cell {
    enum class Kind : std::uint8_t { Empty, Label, Header } kind = Kind::Empty;
    std::string text;
    std::string row_id;                 // the web row whose value it shows
    vek::VEK204Board* board = nullptr;  // a board's own rows
    int board_row = -1;                 // 0 loop time, 1 CAN0, 2 CAN1
  };
  void Layout();
  std::vector<Cell> cells_;
  std::array<std::uint16_t, monitors::kMapCells> click_{};
};

// The process image of one device, PDO by PDO and field by field, with forcing.
class QELdrvMonitor : public HUDwnd {
 public:
  static constexpr int kColumnWidth = 160;
  static constexpr int kMaxRows = 64;
  static constexpr int kMaxColumns = 16;
  // Cell word: bit 0 forced, bits 1-4 PDO index (8-15 transmit), 5-12 width, 13-20 offset.
  static constexpr std::uint32_t kForcedBit = 1;

  void Toggle(int x, int y, QELdrv* device);
  void Close() override;
  void DrawBackground(QELdc& dc) override;
  void DrawContent(QELdc& dc) override;
  void OnBodyClick(int flags, int x, int y) override;
  void SelectTab(int index) override;
  bool HandleKey(std::uint32_t message, int key) override;

  QELdrv* device() const { return device_; }
  std::uint32_t CellWord(int column, int row) const;
  int columns() const { return columns_; }
  int rows() const { return rows_; }
  bool editing() const { return edit_open_; }
  const std::string& edit_text() const { return edit_text_; }
  int Level(int column, int row) const;
  // A PDO's value as the monitors show it (pdo 0-based): the last sent for a transmit PDO, the
  // latched for a receive PDO; 0 beyond the device's PDOs.
  static std::uint64_t PdoValue(const ACC_DEV& acc, bool transmit, int pdo);

 private:
  struct Field {
    bool transmit = false;
    int pdo = 0;  // 0-based
    int offset = 0;
    int width = 0;
  };
  static Field Decode(std::uint32_t word);
  bool Forced(const Field& f) const;
  void SetForced(const Field& f, bool on);
  // Writes value into the field's forced bits (or, under "-debug_auto", the delivered value).
  void WriteField(const Field& f, std::uint64_t value);
  void UpdateForcingFlag();
  void CommitEdit();
  std::size_t At(int column, int row) const {
    return static_cast<std::size_t>(column) * kMaxRows + static_cast<std::size_t>(row);
  }

  QELdrv* device_ = nullptr;
  ACC_DEV* accessor_ = nullptr;
  int columns_ = 0, rows_ = 0;
  std::vector<std::uint32_t> cells_;
  std::vector<std::uint64_t> last_;
  std::vector<std::uint8_t> level_;
  bool dumping_ = false;
  bool edit_open_ = false;
  int edit_column_ = 0, edit_row_ = 0;
  std::string edit_text_;
};

// The values one function block of a board reports.
class QELfbMonitor : public HUDwnd {
 public:
  void Toggle(int x, int y, VEK_FB* block);
  void Close() override;
  void DrawBackground(QELdc& dc) override;
  void DrawContent(QELdc& dc) override;
  VEK_FB* block() const { return block_; }
  int rows() const { return static_cast<int>(lines_.size()); }
  std::string LineValue(int row) const;

 private:
  struct Line {
    enum class Kind : std::uint8_t { Blank, Value, Parameter, Derived } kind = Kind::Blank;
    std::string label;
    int entry = 0, half = 0;  // value: entry of the value table and its half; else the index
  };
  VEK_FB* block_ = nullptr;
  std::vector<Line> lines_;
};

// The counters of every board side by side.
class QELgatewayMonitor : public HUDwnd {
 public:
  static constexpr int kColumnWidth = 200;
  static constexpr int kLabels = 16;
  void Toggle();
  void DrawBackground(QELdc& dc) override;
  void DrawContent(QELdc& dc) override;
  void OnBodyClick(int flags, int x, int y) override;
  // The 13 counters of a board, in label order.
  static std::array<std::uint32_t, 13> Counters(const vek::VEK204Board& board);

 private:
  std::vector<vek::VEK204Board*> boards_;
};

// The signals of one PID over its last 350 samples.
class QELpidMonitor : public HUDwnd {
 public:
  static constexpr int kPlotWidth = 370, kPlotHeight = 182;
  static constexpr int kPlotX = 140, kPlotY = 20;
  static constexpr int kTraces = 8;

  void Toggle(int x, int y, ZavPID* pid);
  void Close() override;
  void DrawBackground(QELdc& dc) override;
  void DrawContent(QELdc& dc) override;
  void OnBodyClick(int flags, int x, int y) override;
  void SelectTab(int index) override;

  ZavPID* pid() const { return pid_; }
  bool running() const { return running_; }
  int zoom() const { return zoom_; }
  int period() const { return period_ms_; }
  bool trace_on(int trace) const { return trace >= 0 && trace < kTraces && on_[trace]; }
  const ui::Bitmap& plot() const { return work_; }
  int PlotY(double percent) const;

 private:
  // The PID when it is still listed (it may have been destroyed since the opening).
  ZavPID* Live() const;
  void ApplyPeriod();

  ZavPID* pid_ = nullptr;
  bool running_ = true;
  int period_ms_ = 100;
  int zoom_ = 25;
  std::array<bool, kTraces> on_{};
  ui::Bitmap background_, work_;
};

// Every named state machine with its state and the switch that logs its transitions.
class QELphaseMonitor : public HUDwnd {
 public:
  void Toggle();
  // Flips the log flag of phase index; an index outside the list is ignored.
  static void ToggleLog(int index);
  void DrawBackground(QELdc& dc) override;
  void DrawContent(QELdc& dc) override;
  void OnBodyClick(int flags, int x, int y) override;
  int rows() const { return rows_; }
  int columns() const { return columns_; }

 private:
  void Layout(int count);
  int count_ = 0;
  int rows_per_column_ = 1;
  int rows_ = 1, columns_ = 1;
};

namespace monitors {
QELautoMonitor& AutoMonitor();
QELphaseMonitor& PhaseMonitor();
QELgatewayMonitor& GatewayMonitor();
// The monitor objects by the clicked cell's number; null outside their tables.
QELdrvMonitor* DeviceMonitor(int n);
QELfbMonitor* BlockMonitor(int n);
QELpidMonitor* PidMonitor(int n);
}  // namespace monitors
