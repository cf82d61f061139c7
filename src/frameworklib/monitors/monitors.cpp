/*
 * Provides the monitor overlays and the functions that tie them to the program. Install hooks the
 * function keys, which toggle the main, phase and board overlays. The main overlay is a grid of
 * cells whose click codes open the PID, device and function-block monitors, one monitor object per
 * cell number. Overlays paint fixed text in DrawBackground and values in DrawContent, and their
 * click handlers reverse the same cell arithmetic, so layout, drawing and clicks must change
 * together. Boards come from one lookup that can be replaced through SetBoardSource.
 */
#include "frameworklib/monitors/monitors.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "fieldbus/acc_dev.h"
#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/vek/acc_dev_vek.h"
#include "fieldbus/vek/vek204_board.h"
#include "fieldbus/vek/vek_fb.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/automation/zavpid.h"
#include "frameworklib/http/monitor_rows.h"
#include "frameworklib/log.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/sysutils.h"
#include "frameworklib/timing.h"
#include "frameworklib/ui/panel.h"
#include "platform/display_window.h"

namespace monitors {
namespace {

// Function-local statics are built on first use, so the board source can be set or read before
// other global objects have been initialised.
std::mutex& SourceMutex() {
  static std::mutex mu;
  return mu;
}
std::function<std::vector<vek::VEK204Board*>()>& Source() {
  static std::function<std::vector<vek::VEK204Board*>()> source;
  return source;
}

// Relies on the function keys having consecutive codes: F1 gives 0, F2 gives 1 and F3 gives 2.
// Other keys fall through to the default and do nothing.
void OnMonitorKey(int virtual_key) {
  switch (virtual_key - platform::kVkF1) {
    case 0:
      AutoMonitor().Toggle();
      break;
    case 1:
      PhaseMonitor().Toggle();
      break;
    case 2:
      GatewayMonitor().Toggle();
      break;
    default:
      break;
  }
}

// Callers count PDOs from 1 and PdoValue from 0. A device without an accessor, or a number below
// 1, reads as 0.
std::uint64_t ReadPdo(const QELdrv& device, bool transmit, int pdo) {
  const ACC_DEV* acc = device.accessor();
  return acc != nullptr && pdo >= 1 ? QELdrvMonitor::PdoValue(*acc, transmit, pdo - 1) : 0;
}

}  // namespace

// Replaces the board lookup for all overlays; an empty function brings back the search through the
// field bus manager.
void SetBoardSource(std::function<std::vector<vek::VEK204Board*>()> source) {
  std::lock_guard lock(SourceMutex());
  Source() = std::move(source);
}

std::vector<vek::VEK204Board*> Boards() {
  {
    std::lock_guard lock(SourceMutex());
    // The source runs with the mutex held, so it must not call Boards or SetBoardSource itself:
    // std::mutex is not recursive and the thread would block on its own lock.
    if (Source()) return Source()();
  }
  std::vector<vek::VEK204Board*> boards;
  if (QELauto::Instance() == nullptr) return boards;
  const FieldBusManager& manager = FieldBusManager::Instance();
  // Numbers without a board are left out, so a place in the result is not a board number; use
  // Number() for that.
  for (int b = 0; b < FieldBusManager::kBoards; ++b)
    if (vek::VEK204Board* board = vek::FindBoard(&manager, b)) boards.push_back(board);
  return boards;
}

void Install() {
  QELpanel::SetMonitorHook(&OnMonitorKey);
  SetPdoValueReader(&ReadPdo);
}

std::string UserName() {
  QELapp* app = GetApp();
  if (app == nullptr) return "nobody";
  const std::string user = app->CurrentLogin().user;
  return user.empty() ? "nobody" : user;
}

// The gate for writes made from the overlays. Without an application object the level counts as 0.
// A refusal is logged here with the user and both levels, so callers just return.
bool MayWrite(const std::string& what) {
  QELapp* app = GetApp();
  const int level = app != nullptr ? app->CurrentLevel() : 0;
  if (level >= kWriteLevel) return true;
  LogPrint(GetLog(), 0, "Monitor: %s refused for '%s' (access level %d, %d needed)", what.c_str(),
           UserName().c_str(), level, kWriteLevel);
  return false;
}

QELautoMonitor& AutoMonitor() {
  static QELautoMonitor& m = *new QELautoMonitor;  // overlays live for the whole program
  return m;
}
QELphaseMonitor& PhaseMonitor() {
  static QELphaseMonitor& m = *new QELphaseMonitor;
  return m;
}
QELgatewayMonitor& GatewayMonitor() {
  static QELgatewayMonitor& m = *new QELgatewayMonitor;
  return m;
}
// The index is the cell clicked in the main overlay, not the device number. A second click on the
// same cell therefore reaches the same object and closes its window. Outside the table the result
// is null, which OnBodyClick treats as nothing to open. BlockMonitor and PidMonitor work alike,
// with their own tables.
QELdrvMonitor* DeviceMonitor(int n) {
  static auto& table = *new std::array<QELdrvMonitor, kMapCells>;
  return n >= 0 && n < kMapCells ? &table[static_cast<std::size_t>(n)] : nullptr;
}
QELfbMonitor* BlockMonitor(int n) {
  static auto& table = *new std::array<QELfbMonitor, kMapCells>;
  return n >= 0 && n < kMapCells ? &table[static_cast<std::size_t>(n)] : nullptr;
}
QELpidMonitor* PidMonitor(int n) {
  static auto& table = *new std::array<QELpidMonitor, kPidMonitors>;
  return n >= 0 && n < kPidMonitors ? &table[static_cast<std::size_t>(n)] : nullptr;
}

}  // namespace monitors

namespace {

// A PID's click index is its place in this list. Layout and OnBodyClick each build the list anew,
// so the index only fits while the PIDs keep their order.
std::vector<ZavPID*> ListedPids() {
  std::vector<ZavPID*> pids;
  ForEachPid([&](ZavPID& p) { pids.push_back(&p); });
  return pids;
}

// Cells run down a column first and then to the next one. OnBodyClick holds the inverse of this
// pair.
int CellX(int cell) { return monitors::kCellWidth * (cell / monitors::kCellRows); }
int CellY(int cell) { return HUDwnd::kBodyTop + HUDwnd::kRowHeight * (cell % monitors::kCellRows); }

}  // namespace

// Builds the grid and its click map in step: the number of a cell is its place in cells_ and also
// its index in click_. Labels past the end of the map are still shown but get no click code.
void QELautoMonitor::Layout() {
  cells_.clear();
  click_.fill(0);
  auto label = [&](std::string text, std::string id, std::uint16_t click) {
    const std::size_t n = cells_.size();
    if (n < click_.size()) click_[n] = click;
    cells_.push_back({Cell::Kind::Label, std::move(text), std::move(id), nullptr, -1});
  };
  // The id carries the cell's own number, counting blank and header cells too. Values are found by
  // comparing it with the ids from AutoMonitorRows, so adding, dropping or moving a cell here
  // without the same change there puts values beside the wrong labels.
  auto id = [&] { return std::string("l").append(std::to_string(cells_.size())); };
  // A header uses two cells, a blank one and the text, and both count in the numbering.
  auto header = [&](std::string text) {
    cells_.push_back({});
    cells_.push_back({Cell::Kind::Header, std::move(text), {}, nullptr, -1});
  };
  for (const char* text : {"Slow Counter Threshold:", "Slow Cycles Counter:",
                           "Fast Cycles Counter:", "Average Cycle Time:"}) {
    label(text, id(), 0);
  }
  label("Max Average Cycle Time:", id(), monitors::ClickCode(monitors::kClickPlain, 1));
  label("Max Absolute Cycle Time:", id(), monitors::ClickCode(monitors::kClickPlain, 2));
  const std::vector<ZavPID*> pids = ListedPids();
  if (!pids.empty()) {
    header("------------------------------- PID monitor -------------------------------");
    for (std::size_t i = 0; i < pids.size(); ++i)
      label(std::string(pids[i]->Name()) + " PID:", id(),
            monitors::ClickCode(monitors::kClickPid, static_cast<int>(i)));
  }
  header(
      "------------------------------ PDO/SDO monitor ( Tx / Rx ) "
      "------------------------------");
  label("Total SDO:", id(), 0);
  label("Total PDO:", id(), 0);
  if (QELauto* automation = QELauto::Instance()) {
    for (int i = 0; QELdrv* device = automation->GetDevice(i); ++i) {
      // Skipped devices still advance i, so the click index remains the number that GetDevice
      // expects.
      if (device->accessor_core() == nullptr) continue;
      label(std::string(device->Name()) + ":", id(),
            monitors::ClickCode(monitors::kClickDevice, i));
    }
  }
  for (vek::VEK204Board* board : monitors::Boards()) {
    header(
        FormatString("------------------------------ VEK204[%d] (%s) "
                     "------------------------------",
                     board->Number(), board->Name().c_str()));
    const char* rows[] = {
        "Loop time ( Current / Max ):", "CAN0 ( Avg / Max / Peak ):", "CAN1 ( Avg / Max / Peak ):"};
    for (int r = 0; r < 3; ++r) {
      // Board rows have no row id; the board pointer and row number set just below tell CellValue
      // to read the statistics directly.
      label(rows[r], {}, 0);
      cells_.back().board = board;
      cells_.back().board_row = r;
    }
    for (int place = 1; place <= board->BlockCount(); ++place) {
      VEK_FB* block = board->Block(place);
      if (block == nullptr) continue;
      // Packs board and place into one index: board 2, place 5 gives 2005, and the click handler
      // splits it again by 1000. Places must stay below 1000 and the whole index within 14 bits,
      // at most 16383, because the kind occupies the two bits above.
      label(std::string(block->Name()) + ":", {},
            monitors::ClickCode(monitors::kClickBlock, board->Number() * 1000 + place));
    }
  }
}

void QELautoMonitor::Toggle() {
  if (IsOpen()) {
    Close();
    return;
  }
  // The layout is rebuilt at each opening, so PIDs, devices and boards added since the last one
  // appear. It has to come before Open, whose size depends on the number of cells.
  Layout();
  const int rows = static_cast<int>(cells_.size());
  const int columns = rows / monitors::kCellRows + 1;
  const int visible = std::min(monitors::kCellRows, rows);
  Open(-10, 10, columns * monitors::kCellWidth, visible * kRowHeight + 25, "QELauto Monitor");
}

void QELautoMonitor::DrawBackground(QELdc& dc) {
  for (std::size_t n = 0; n < cells_.size(); ++n) {
    const Cell& c = cells_[n];
    const int x = CellX(static_cast<int>(n)), y = CellY(static_cast<int>(n));
    if (c.kind == Cell::Kind::Label) {
      Text(dc, c.text.c_str(), x + 5, y, x + 161, y + kRowHeight, DT_RIGHT, kWhite);
    } else if (c.kind == Cell::Kind::Header) {
      Text(dc, c.text.c_str(), x + 5, y, x + 245, y + kRowHeight, DT_CENTER, kWhite);
    }
  }
}

std::string QELautoMonitor::CellValue(int cell) const {
  if (cell < 0 || cell >= static_cast<int>(cells_.size())) return {};
  const Cell& c = cells_[static_cast<std::size_t>(cell)];
  QELauto* automation = QELauto::Instance();
  if (automation == nullptr || !automation->Running()) return {};
  if (c.board != nullptr) {
    const vek::BoardStatistics& s = c.board->stats;
    if (c.board_row == 0)
      return FormatString("%20u / %u us", s.loop_time.load(), s.max_loop_time.load());
    // Each CAN line has four counters in a row. Row 1 starts at 0 and shows counters 0, 2 and 3;
    // row 2 starts at 4 and shows 4, 6 and 7. The second of each four, the high counter, appears
    // only in the board overlay.
    const std::size_t line = static_cast<std::size_t>(c.board_row - 1) * 4;
    return FormatString("%20u / %u / %u %%", s.can[line].load(), s.can[line + 2].load(),
                        s.can[line + 3].load());
  }
  if (c.row_id.empty()) return {};
  for (const MonitorRow& row : AutoMonitorRows())
    if (row.id == c.row_id) return row.value;
  return {};
}

void QELautoMonitor::DrawContent(QELdc& dc) {
  QELauto* automation = QELauto::Instance();
  if (automation == nullptr || !automation->Running()) return;
  // One pass over the web rows per refresh.
  std::map<std::string, std::string> values;
  for (MonitorRow& row : AutoMonitorRows())
    if (!row.id.empty()) values[row.id] = std::move(row.value);
  for (std::size_t n = 0; n < cells_.size(); ++n) {
    const Cell& c = cells_[n];
    if (c.kind != Cell::Kind::Label) continue;
    std::string value;
    if (c.board != nullptr) {
      value = CellValue(static_cast<int>(n));
    } else if (auto it = values.find(c.row_id); !c.row_id.empty() && it != values.end()) {
      value = it->second;
    } else {
      // Function-block labels have neither a board nor a row id, so they end up here and their
      // value area is left unpainted.
      continue;
    }
    const int x = CellX(static_cast<int>(n)), y = CellY(static_cast<int>(n));
    FillRect(x + 171, y, 74, kRowHeight, kGrey);
    Text(dc, value.c_str(), x + 171, y, x + 244, y + kRowHeight, DT_RIGHT, kWhite);
  }
}

void QELautoMonitor::OnBodyClick(int, int x, int y) {
  if (x < 0 || y < kBodyTop) return;
  // Undoes CellX and CellY: the column times the rows per column, plus the row within it.
  const int cell = (x / monitors::kCellWidth) * monitors::kCellRows + (y - kBodyTop) / kRowHeight;
  // The click map and the monitor tables end at 64 cells (32 PID monitors).
  if (cell >= monitors::kMapCells || cell >= static_cast<int>(cells_.size())) return;
  const std::uint16_t code = click_[static_cast<std::size_t>(cell)];
  // The upper two bits of the code choose the kind, the lower 14 hold its index.
  const int kind = code >> 14, index = code & 0x3FFF;
  QELauto* automation = QELauto::Instance();
  switch (kind) {
    case monitors::kClickPlain:
      if (automation == nullptr) return;
      if (index == 1) automation->ClearMaxAverageCycleTime();
      if (index == 2) automation->ClearMaxCycleTime();
      return;
    case monitors::kClickPid: {
      const std::vector<ZavPID*> pids = ListedPids();
      QELpidMonitor* monitor = monitors::PidMonitor(cell);
      // Both limits matter: the cell may lie past the PID monitor table, and the list may have
      // become shorter since Layout numbered it.
      if (monitor == nullptr || index >= static_cast<int>(pids.size())) return;
      // Windows are stepped by 20 per cell so that they do not cover each other. The first PID is
      // cell 8, after six labels, a blank and a header, and opens at 60, 60.
      monitor->Toggle(20 * cell - 100, 20 * cell - 100, pids[static_cast<std::size_t>(index)]);
      return;
    }
    case monitors::kClickDevice: {
      QELdrv* device = automation != nullptr ? automation->GetDevice(index) : nullptr;
      QELdrvMonitor* monitor = monitors::DeviceMonitor(cell);
      if (device == nullptr || monitor == nullptr) return;
      // Taking off the PID count keeps device windows from drifting as PIDs are added. With n PIDs
      // listed the first device is cell 12 + n, so it opens at 100 for any n above 0.
      const int p = 20 * cell - 20 * PidCount() - 140;
      monitor->Toggle(p, p, device);
      return;
    }
    case monitors::kClickBlock: {
      VEK_FB* block = nullptr;
      // The board is looked up again by number instead of keeping a pointer from Layout; if it is
      // gone, block stays null and nothing opens.
      for (vek::VEK204Board* board : monitors::Boards())
        if (board->Number() == index / 1000) block = board->Block(index % 1000);
      QELfbMonitor* monitor = monitors::BlockMonitor(cell);
      if (block == nullptr || monitor == nullptr) return;
      monitor->Toggle(20 * cell - 100, 20 * cell - 100, block);
      return;
    }
    default:
      return;
  }
}

std::string QELautoMonitor::CellLabel(int cell) const {
  return cell >= 0 && cell < static_cast<int>(cells_.size())
             ? cells_[static_cast<std::size_t>(cell)].text
             : std::string();
}

std::uint16_t QELautoMonitor::ClickEntry(int cell) const {
  return cell >= 0 && cell < monitors::kMapCells ? click_[static_cast<std::size_t>(cell)] : 0;
}

// Function-block monitor.

void QELfbMonitor::Toggle(int x, int y, VEK_FB* block) {
  if (IsOpen()) {
    Close();
    return;
  }
  if (block == nullptr) return;
  block_ = block;
  lines_.clear();
  int entry = 0;
  // The table ends at the first entry whose word is 0. Each entry covers a 64-bit word with up to
  // two named halves; entry advances even when a half has no name, because it indexes the table
  // itself.
  for (const VEK_FB::ValueEntry* e = block->ValueTable(); e != nullptr && e->word != 0;
       ++e, ++entry) {
    if (e->low != nullptr) lines_.push_back({Line::Kind::Value, e->low, entry, 0});
    if (e->high != nullptr) lines_.push_back({Line::Kind::Value, e->high, entry, 1});
  }
  lines_.push_back({});
  const char* const* names = block->ParameterNames();
  for (int i = 0; names != nullptr && i < block->ParameterCount() && names[i] != nullptr; ++i)
    lines_.push_back({Line::Kind::Parameter, names[i], i, 0});
  lines_.push_back({});
  names = block->DerivedNames();
  for (int i = 0; names != nullptr && i < 3 && names[i] != nullptr; ++i)
    lines_.push_back({Line::Kind::Derived, names[i], i, 0});
  Open(x, y, 180, static_cast<int>(lines_.size()) * kRowHeight + 25, block->Name());
  SetTitleCentred(false);
  Paint();
  SetRefreshPeriod(100);
  // Paired with SetReadback(0) in Close, so the block is asked for readback only while its window
  // is open.
  block->SetReadback(5);
}

void QELfbMonitor::Close() {
  // Without this test, closing a window that is not open would also reset the readback of the
  // block shown last.
  if (!IsOpen()) return;
  if (block_ != nullptr) block_->SetReadback(0);
  HUDwnd::Close();
}

void QELfbMonitor::DrawBackground(QELdc& dc) {
  for (std::size_t r = 0; r < lines_.size(); ++r) {
    if (lines_[r].kind == Line::Kind::Blank) continue;
    const int y = kBodyTop + kRowHeight * static_cast<int>(r);
    Text(dc, (lines_[r].label + ":").c_str(), 5, y, 95, y + kRowHeight, DT_RIGHT, kWhite);
  }
}

std::string QELfbMonitor::LineValue(int row) const {
  if (block_ == nullptr || row < 0 || row >= static_cast<int>(lines_.size())) return {};
  const Line& l = lines_[static_cast<std::size_t>(row)];
  // Parameters and word halves arrive as raw 32 bits. memcpy reinterprets them as a float without
  // breaking the aliasing rules: 0x3F800000 prints as 1.0000, or as 1065353216 when the entry is
  // an integer.
  auto number = [](bool is_float, std::uint32_t bits) {
    if (!is_float) return FormatString("%22d", static_cast<std::int32_t>(bits));
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return FormatString("%22.4f", static_cast<double>(f));
  };
  switch (l.kind) {
    case Line::Kind::Value: {
      const VEK_FB::ValueEntry& e = block_->ValueTable()[l.entry];
      const std::uint64_t word =
          e.kind == VEK_FB::kInputWord ? block_->InputWord(e.word) : block_->OutputWord(e.word);
      return number(block_->ValueIsFloat(l.entry, l.half),
                    static_cast<std::uint32_t>(word >> (32 * l.half)));
    }
    case Line::Kind::Parameter:
      return number(block_->ParameterIsFloat(l.entry), block_->Parameter(l.entry));
    case Line::Kind::Derived: {
      // Derived values are already floats, so an integer one is converted and loses its fraction:
      // 2.9 prints as 2.
      const float f = block_->Derived(l.entry);
      return block_->DerivedIsFloat(l.entry) ? FormatString("%22.4f", static_cast<double>(f))
                                             : FormatString("%22d", static_cast<int>(f));
    }
    default:
      return {};
  }
}

void QELfbMonitor::DrawContent(QELdc& dc) {
  if (block_ == nullptr) return;
  // Done once per pass, ahead of the first line read.
  block_->RefreshValues();
  for (std::size_t r = 0; r < lines_.size(); ++r) {
    if (lines_[r].kind == Line::Kind::Blank) continue;
    const int y = kBodyTop + kRowHeight * static_cast<int>(r);
    FillRect(95, y, 80, kRowHeight, kGrey);
    Text(dc, LineValue(static_cast<int>(r)).c_str(), 95, y, 175, y + kRowHeight, DT_RIGHT, kWhite);
  }
}

// Board monitor.

namespace {
// Empty strings are spacer rows. The 13 others must stay in the order in which Counters fills its
// array, since DrawContent pairs the two by counting.
const char* const kGatewayLabels[QELgatewayMonitor::kLabels] = {"Temperature:",
                                                                "Instant.Loop Time:",
                                                                "Max Loop Time:",
                                                                "",
                                                                "Max PDO sent/cycle:",
                                                                "Max PDO recv/cycle:",
                                                                "",
                                                                "Can0 Average Rate:",
                                                                "Can0 Counter High:",
                                                                "Can0 Max Average Rate:",
                                                                "Can0 Max Instant.Rate:",
                                                                "",
                                                                "Can1 Average Rate:",
                                                                "Can1 Counter High:",
                                                                "Can1 Max Average Rate:",
                                                                "Can1 Max Instant.Rate:"};
}  // namespace

// Flattens the statistics into label order: three general counters, two PDO maxima, then four for
// each CAN line. Every counter is loaded on its own, so the set is not a snapshot of one instant.
std::array<std::uint32_t, 13> QELgatewayMonitor::Counters(const vek::VEK204Board& board) {
  const vek::BoardStatistics& s = board.stats;
  std::array<std::uint32_t, 13> c{};
  c[0] = s.temperature.load();
  c[1] = s.loop_time.load();
  c[2] = s.max_loop_time.load();
  c[3] = static_cast<std::uint32_t>(s.largest_flush.load());
  c[4] = static_cast<std::uint32_t>(s.most_pdo_messages.load());
  for (std::size_t i = 0; i < 8; ++i) c[5 + i] = s.can[i].load();
  return c;
}

void QELgatewayMonitor::Toggle() {
  if (IsOpen()) {
    Close();
    return;
  }
  // The board list is taken once at opening and used by drawing and clicks until the next opening,
  // so the boards must outlive the open window. Without boards the window still gets the width of
  // one column.
  boards_ = monitors::Boards();
  Open(100, 100, std::max<int>(1, static_cast<int>(boards_.size())) * kColumnWidth, 263,
       "VEK204 Monitor");
  SetRefreshPeriod(250);
}

void QELgatewayMonitor::DrawBackground(QELdc& dc) {
  for (std::size_t k = 0; k < boards_.size(); ++k) {
    const int x = kColumnWidth * static_cast<int>(k);
    Text(dc, boards_[k]->Name().c_str(), x, kBodyTop, x + kColumnWidth, kBodyTop + kRowHeight,
         DT_CENTER, kWhite);
    for (int i = 0; i < kLabels; ++i) {
      const int y = 34 + kRowHeight * i;
      Text(dc, kGatewayLabels[i], x + 10, y, x + 140, y + kRowHeight, DT_RIGHT, kWhite);
    }
    if (k > 0) FillRect(x, 22, 1, height() - 27, kFrame);
  }
}

void QELgatewayMonitor::DrawContent(QELdc& dc) {
  for (std::size_t k = 0; k < boards_.size(); ++k) {
    const int x = kColumnWidth * static_cast<int>(k);
    const std::array<std::uint32_t, 13> counters = Counters(*boards_[k]);
    std::size_t next = 0;
    for (int i = 0; i < kLabels && next < counters.size(); ++i) {
      // A spacer row skips its drawing without using up a counter, so next lags behind i: the
      // label at index 4 shows counter 3.
      if (kGatewayLabels[i][0] == '\0') continue;
      const int y = 34 + kRowHeight * i;
      FillRect(x + 141, y, 49, kRowHeight, kGrey);
      Text(dc, FormatString("%12u", counters[next++]).c_str(), x + 120, y, x + 190, y + kRowHeight,
           DT_RIGHT, kWhite);
    }
  }
}

void QELgatewayMonitor::OnBodyClick(int, int x, int y) {
  const int row = (y - kBodyTop) / kRowHeight, column = x / kColumnWidth;
  if (x < 0 || column >= static_cast<int>(boards_.size())) return;
  vek::BoardStatistics& s = boards_[static_cast<std::size_t>(column)]->stats;
  // The board name is on row 0, which puts label i on row i + 1. Rows 5 and 6 are thus the largest
  // PDO counts sent and received per cycle; clicking one restarts that maximum from 0.
  if (row == 5) s.largest_flush.store(0);
  if (row == 6) s.most_pdo_messages.store(0);
}

// Phase monitor.

void QELphaseMonitor::Layout(int count) {
  count_ = count;
  const int n = std::max(count, 1);
  rows_ = std::min(rows_per_column_, n);
  columns_ = (n + rows_per_column_ - 1) / rows_per_column_;
  if (columns_ > 1) rows_ = (n + columns_) / columns_;
}

void QELphaseMonitor::Toggle() {
  if (IsOpen()) {
    Close();
    return;
  }
  // Must be set before Layout, which divides by it; the lower bound of 1 covers a very low screen.
  rows_per_column_ = std::max(1, (QELpanel::GetScreenHeight() - 50) / kRowHeight);
  Layout(PhaseCount());
  Open(10, 10, columns_ * monitors::kCellWidth + 10, rows_ * kRowHeight + 25, "QELphase Monitor");
  SetRefreshPeriod(100);
}

void QELphaseMonitor::ToggleLog(int index) { monitor_web::TogglePhaseLog(index); }

void QELphaseMonitor::DrawBackground(QELdc& dc) {
  for (int j = 1; j < columns_; ++j)
    FillRect(monitors::kCellWidth * j, 22, 1, height() - 27, kWhite);
  int i = 0;
  dc.SelectFontObject(main_font_);
  std::vector<std::pair<std::string, bool>> phases;
  // Labels and log flags are copied during the walk, and the drawing is done afterwards from the
  // copies.
  ForEachPhase([&](QELphase& p) { phases.emplace_back(p.label, p.log.load() != 0); });
  for (const auto& [label, log] : phases) {
    const int c = i / rows_, r = i % rows_;
    const int x = monitors::kCellWidth * c, y = kBodyTop + kRowHeight * r;
    // Selected again for each phase because the LOG button below leaves the small font active. The
    // same call after the loop restores the main font for whatever is drawn next.
    dc.SelectFontObject(main_font_);
    Text(dc, label.c_str(), x + 5, y, x + 100, y + kRowHeight, DT_RIGHT, kWhite);
    dc.SelectFontObject(small_font_);
    const int w = dc.GetTextSize("LOG", -1).cx + 8;
    // A phase being logged gets a filled button, the others an outline made of four one-pixel
    // bars, 12 pixels high.
    if (log) {
      FillRect(x + 220, 22 + kRowHeight * r, w, 12, kFrame);
    } else {
      FillRect(x + 220, 22 + kRowHeight * r, w, 1, kWhite);
      FillRect(x + 220, 33 + kRowHeight * r, w, 1, kWhite);
      FillRect(x + 220, 22 + kRowHeight * r, 1, 12, kWhite);
      FillRect(x + 219 + w, 22 + kRowHeight * r, 1, 12, kWhite);
    }
    Text(dc, "LOG", x + 220, 22 + kRowHeight * r, x + 220 + w, 34 + kRowHeight * r, DT_CENTER,
         log ? kNearBlack : kWhite);
    ++i;
  }
  dc.SelectFontObject(main_font_);
}

void QELphaseMonitor::DrawContent(QELdc& dc) {
  std::vector<std::string> states;
  ForEachPhase([&](QELphase& p) { states.push_back(p.StateName()); });
  // Phases were added or removed. Labels belong to the background, so new values alone would not
  // match them: the grid is laid out again, the window resized and everything repainted. Layout
  // stores the new count, which stops the next pass from doing this again.
  if (static_cast<int>(states.size()) != count_) {
    Layout(static_cast<int>(states.size()));
    Resize(columns_ * monitors::kCellWidth + 10, rows_ * kRowHeight + 25);
    Paint();
    return;
  }
  for (std::size_t i = 0; i < states.size(); ++i) {
    const int c = static_cast<int>(i) / rows_, r = static_cast<int>(i) % rows_;
    const int x = monitors::kCellWidth * c, y = kBodyTop + kRowHeight * r;
    FillRect(x + 105, y, 115, kRowHeight, kGrey);
    Text(dc, FormatString("%-48s", states[i].c_str()).c_str(), x + 105, y, x + 220, y + kRowHeight,
         DT_LEFT, kWhite);
  }
}

void QELphaseMonitor::OnBodyClick(int, int x, int y) {
  if (x < 0 || y < kBodyTop) return;
  // The same column-first order as in drawing, with rows_ from the last Layout. The whole cell
  // reacts, not just the LOG button.
  const int index = (x / monitors::kCellWidth) * rows_ + (y - kBodyTop) / kRowHeight;
  if (index >= PhaseCount()) return;
  ToggleLog(index);
  // The button is part of the background, so the new state shows only after a full paint.
  Paint();
}
