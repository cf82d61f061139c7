/*
 * Shows the PDO fields of one device in an overlay and lets an operator force single fields.
 * Toggle sizes the window from the device's point table; each refresh walks the same table in
 * DrawContent, which packs the position of each field it draws into cells_. OnBodyClick unpacks
 * that word to learn which field was hit, so bit offsets are worked out in one place. Changes pass
 * monitors::MayWrite and then SetForced or WriteField, which edit the accessor's mask and set
 * images, where a clear mask bit means forced. HandleKey and CommitEdit take typed values.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "fieldbus/acc_dev.h"
#include "fieldbus/device_config.h"
#include "frameworklib/automation/framework_link.h"
#include "frameworklib/automation/points.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/log.h"
#include "frameworklib/monitors/monitors.h"
#include "platform/display_window.h"

namespace {

// Levels are grey brightness. A changed value sets its cell to 255 and each refresh lowers it by
// one; outside a full paint only levels above 200 are redrawn, so cells that start here stay
// untouched until their value changes.
constexpr std::uint32_t kGreyLevelDefault = 200;
constexpr std::uint32_t kForcedText = 0x000001;

// Bits of a field in the 64-bit PDO image: offset 8 and width 16 give 0xFFFF00. Widths of 64 and
// offsets from 64 up are handled apart because shifting a 64-bit value by 64 is undefined in C++.
// An empty mask makes Forced answer false.
std::uint64_t FieldMask(int offset, int width) {
  if (width <= 0 || offset >= 64) return 0;
  const std::uint64_t bits = width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
  return bits << offset;
}

// Packs a field as width in bits 5..12, offset in bits 13..20 and PDO index in bits 1..4, with 8
// added for transmit. Bit 0 stays clear for the forced flag. Transmit PDO 2 at offset 16 with
// width 32 has index 10 and becomes 0x20414. Decode must mirror any change made here.
std::uint32_t CellWordOf(bool transmit, int pdo, int offset, int width) {
  const std::uint32_t index = static_cast<std::uint32_t>(pdo & 7) | (transmit ? 8u : 0u);
  return (index << 1) | ((static_cast<std::uint32_t>(width) & 0xFF) << 5) |
         ((static_cast<std::uint32_t>(offset) & 0xFF) << 13);
}

const char* const kTabs[] = {"LOG", "1", "2", "3", "4", "5", "TX", "RX", "DICT"};

}  // namespace

QELdrvMonitor::Field QELdrvMonitor::Decode(std::uint32_t word) {
  const int index = static_cast<int>((word >> 1) & 0xF);
  return {index >= 8, index & 7, static_cast<int>((word >> 13) & 0xFF),
          static_cast<int>((word >> 5) & 0xFF)};
}

// A position outside the grid returns 0, the same word as a cell without a field: it decodes to
// width 0.
std::uint32_t QELdrvMonitor::CellWord(int column, int row) const {
  if (column < 0 || column >= columns_ || row < 0 || row >= kMaxRows) return 0;
  return cells_[At(column, row)];
}

int QELdrvMonitor::Level(int column, int row) const {
  if (column < 0 || column >= columns_ || row < 0 || row >= kMaxRows) return 0;
  return level_[At(column, row)];
}

// Closes an open window whatever device is passed; otherwise measures the point table first, so a
// device without an accessor, a table or a column opens nothing. The device and its accessor are
// kept as plain pointers, not owned, and the refreshes go on using them.
void QELdrvMonitor::Toggle(int x, int y, QELdrv* device) {
  if (IsOpen()) {
    Close();
    return;
  }
  if (device == nullptr || device->accessor() == nullptr) return;
  int rows = 0, width = 0;
  const ACC_POINT* map = device->GetPointTable(&rows, &width);
  if (map == nullptr) return;
  int columns = 0, longest = 0, in_column = 0;
  for (const ACC_POINT* p = map; p->kind != points::kEnd; ++p) {
    if (p->kind == points::kRow) {
      if (columns == kMaxColumns) break;
      ++columns;
      in_column = 0;
    }
    const bool pdo = (p->kind >= points::kFirstRxPdo && p->kind <= points::kLastRxPdo) ||
                     (p->kind >= points::kFirstTxPdo && p->kind <= points::kLastTxPdo);
    // A column entry also reaches this count, so a named column header takes one line of its own
    // column. Unnamed points take none, as in DrawContent.
    if (columns > 0 && (pdo || p->name != nullptr)) longest = std::max(longest, ++in_column);
  }
  if (columns == 0) return;
  device_ = device;
  accessor_ = device->accessor();
  columns_ = columns;
  rows_ = std::min(longest, static_cast<int>(kMaxRows));
  // Cells are allotted for kMaxRows per column even when fewer rows are shown, because the bounds
  // checks in CellWord and Level allow that many.
  const std::size_t cells = static_cast<std::size_t>(columns_) * kMaxRows;
  cells_.assign(cells, 0);
  last_.assign(cells, 0);
  level_.assign(cells, kGreyLevelDefault);
  edit_open_ = false;
  Open(x, y, columns_ * kColumnWidth, rows_ * kRowHeight + 25, device->Name());
  SetTitleCentred(false);
  Paint();
  SetRefreshPeriod(100);
}

void QELdrvMonitor::Close() {
  edit_open_ = false;
  HUDwnd::Close();
}

// Takes a zero-based PDO number. The transmit side reads the image last sent, the receive side the
// latched one, and a number past the accessor's count reads as 0.
std::uint64_t QELdrvMonitor::PdoValue(const ACC_DEV& acc, bool transmit, int pdo) {
  if (transmit) return pdo < acc.TxPdoCount() ? acc.Tx(pdo).last_sent.Load() : 0;
  return pdo < acc.RxPdoCount() ? acc.Rx(pdo).latched.Load() : 0;
}

// A field counts as forced as soon as one of its mask bits is clear, so a partly forced field can
// be released as a whole.
bool QELdrvMonitor::Forced(const Field& f) const {
  const std::uint64_t m = FieldMask(f.offset, f.width);
  if (f.transmit) return f.pdo < accessor_->TxPdoCount() && (accessor_->Tx(f.pdo).mask & m) != m;
  if (f.pdo >= accessor_->RxPdoCount()) return false;
  // "-debug_auto": the monitor writes what the latch delivers for every receive field.
  return framework_link::DebugAutomation() || (accessor_->Rx(f.pdo).mask & m) != m;
}

// Recomputed over all PDOs instead of just following the last change: releasing one field must not
// drop the flag while another is still forced.
void QELdrvMonitor::UpdateForcingFlag() {
  bool any = false;
  for (int i = 0; i < accessor_->RxPdoCount(); ++i)
    any |= accessor_->Rx(i).mask != ~std::uint64_t{0};
  for (int i = 0; i < accessor_->TxPdoCount(); ++i)
    any |= accessor_->Tx(i).mask != ~std::uint64_t{0};
  accessor_->SetForcingActive(any);
}

void QELdrvMonitor::SetForced(const Field& f, bool on) {
  const std::uint64_t m = FieldMask(f.offset, f.width);
  const std::uint64_t current = PdoValue(*accessor_, f.transmit, f.pdo);
  auto apply = [&](auto& pdo) {
    if (on) {
      // The current value goes into set before the mask bits are cleared, so forcing starts from
      // the value the field already has. Releasing runs the other way round: the mask is restored
      // first and the set bits are zeroed after it.
      pdo.set = (pdo.set.Load() & ~m) | (current & m);
      pdo.mask = pdo.mask.Load() & ~m;
    } else {
      pdo.mask = pdo.mask.Load() | m;
      pdo.set = pdo.set.Load() & ~m;
    }
  };
  if (f.transmit && f.pdo < accessor_->TxPdoCount()) apply(accessor_->Tx(f.pdo));
  if (!f.transmit && f.pdo < accessor_->RxPdoCount()) apply(accessor_->Rx(f.pdo));
  UpdateForcingFlag();
}

void QELdrvMonitor::WriteField(const Field& f, std::uint64_t value) {
  const std::uint64_t m = FieldMask(f.offset, f.width);
  // Shifting and then masking cuts the value to the field and leaves its neighbours alone: -1 for
  // a 16-bit field at offset 16 gives 0xFFFF0000.
  const std::uint64_t bits = (value << f.offset) & m;
  if (!f.transmit && framework_link::DebugAutomation() && f.pdo < accessor_->RxPdoCount()) {
    ACC_DEV::RxPdo& pdo = accessor_->Rx(f.pdo);
    pdo.value = (pdo.value.Load() & ~m) | bits;
    return;
  }
  auto apply = [&](auto& pdo) { pdo.set = (pdo.set.Load() & ~m) | bits; };
  if (f.transmit && f.pdo < accessor_->TxPdoCount()) apply(accessor_->Tx(f.pdo));
  if (!f.transmit && f.pdo < accessor_->RxPdoCount()) apply(accessor_->Rx(f.pdo));
}

void QELdrvMonitor::DrawBackground(QELdc& dc) {
  const int level = device_ != nullptr ? device_->DebugLevel() : 0;
  std::vector<bool> active(9, false);
  // LOG is lit for any level other than 0, and one of the tabs 1 to 5 for the exact level.
  // Clicking LOG selects level 0, so it also serves as the off switch.
  active[0] = level != 0;
  for (int i = 1; i <= 5; ++i) active[static_cast<std::size_t>(i)] = level == i;
  active[6] = accessor_ != nullptr && accessor_->log_tx_pdos;
  active[7] = accessor_ != nullptr && accessor_->log_rx_pdos;
  active[8] = dumping_;
  DrawTabs(dc, std::vector<const char*>(std::begin(kTabs), std::end(kTabs)), active);
  for (int k = 1; k < columns_; ++k) FillRect(kColumnWidth * k, 22, 1, height() - 27, kWhite);
}

void QELdrvMonitor::DrawContent(QELdc& dc) {
  if (device_ == nullptr || accessor_ == nullptr) return;
  int rows = 0, width = 0;
  const ACC_POINT* map = device_->GetPointTable(&rows, &width);
  if (map == nullptr) return;
  const bool full = full_paint();
  int column = -1, row = 0, offset = 0, pdo = -1;
  bool transmit = false;
  // Draws one PDO line with the fade. A change is drawn at 255 and then one step darker per
  // refresh down to 201, which makes 55 draws; after that the level settles at 199 and only a full
  // paint draws the line again. It works on the current column and row, so the caller must have
  // checked the row.
  auto line = [&](std::uint64_t value, const std::string& text, bool forced, int x0, int y) {
    const std::size_t at = At(column, row);
    if (value != last_[at]) {
      last_[at] = value;
      level_[at] = 255;
    }
    const int lv = level_[at];
    if (lv > 200 || full) {
      const std::uint32_t grey = static_cast<std::uint32_t>(lv) * 0x010101u;
      FillRect(x0, y, 150, kRowHeight, kGrey);
      Text(dc, text.c_str(), x0, y, x0 + 150, y + kRowHeight, DT_LEFT, forced ? kForcedText : grey);
    }
    level_[at] = static_cast<std::uint8_t>(lv > 200 ? lv - 1 : 199);
  };
  for (const ACC_POINT* p = map; p->kind != points::kEnd; ++p) {
    if (p->kind == points::kRow) {
      // The table is walked anew on each refresh, while the cell arrays were sized in Toggle; this
      // keeps the column inside them.
      if (++column >= columns_) break;
      row = 0;
      pdo = -1;
      if (full && p->name != nullptr) {
        const int x0 = 5 + kColumnWidth * column;
        Text(dc, p->name, x0, kBodyTop, x0 + 150, kBodyTop + kRowHeight, DT_LEFT, kWhite);
      }
      ++row;
      continue;
    }
    if (column < 0) continue;
    const int x0 = 5 + kColumnWidth * column, y = kBodyTop + kRowHeight * row;
    if (p->kind >= points::kFirstRxPdo && p->kind <= points::kLastTxPdo &&
        (p->kind <= points::kLastRxPdo || p->kind >= points::kFirstTxPdo)) {
      transmit = p->kind >= points::kFirstTxPdo;
      pdo = p->kind - (transmit ? points::kFirstTxPdo : points::kFirstRxPdo);
      offset = 0;
      if (pdo >= ACC_DEV::kMaxPdos) pdo = -1;  // PDOs 9 and 10 have no image here
      if (row < rows_ && pdo >= 0) {
        const std::uint64_t v = PdoValue(*accessor_, transmit, pdo);
        char text[48];
        std::snprintf(text, sizeof text, "%s%d: 0x%016llX ", transmit ? "TX" : "RX", pdo + 1,
                      static_cast<unsigned long long>(v));
        line(v, text, false, x0, y);
      }
      ++row;
      continue;
    }
    const int bits = std::abs(p->kind);
    const int at_offset = offset;
    // The offset advances before the name is tested: an unnamed point is a gap that uses up its
    // bits but no row.
    offset += bits;
    if (p->name == nullptr) continue;
    // Fields that cannot be shown still take a row, so the entries after them keep their places.
    if (row >= rows_ || pdo < 0) {
      ++row;
      continue;
    }
    const Field f{transmit, pdo, at_offset, bits};
    const bool forced = Forced(f);
    // Written on each refresh because the forced state can change at any time; clicks work from
    // this word.
    cells_[At(column, row)] =
        CellWordOf(transmit, pdo, at_offset, bits) | (forced ? kForcedBit : 0);
    const std::uint64_t raw =
        (PdoValue(*accessor_, transmit, pdo) & FieldMask(at_offset, bits)) >> at_offset;
    // The name, then the value (a lamp for a bit).
    const std::size_t at = At(column, row);
    const bool changed = raw != last_[at];
    if (changed || level_[at] > 200 || full) {
      FillRect(x0, y, 150, kRowHeight, kGrey);
    }
    std::string value;
    if (bits == 1) {
      value = "bit " + std::to_string(at_offset);
    } else {
      // Negative kinds are signed, so the raw bits are narrowed to the field's width to restore
      // the sign: raw 0xFFFE prints as -2 for kind -16 and as 65534 for kind 16.
      char text[40];
      if (p->kind == -32)
        std::snprintf(text, sizeof text, "         %d", static_cast<std::int32_t>(raw));
      else if (p->kind == -16)
        std::snprintf(text, sizeof text, "         %d", static_cast<std::int16_t>(raw));
      else if (p->kind == -8)
        std::snprintf(text, sizeof text, "         %d", static_cast<std::int8_t>(raw));
      else
        std::snprintf(text, sizeof text, "         %lld", static_cast<long long>(raw));
      value = text;
    }
    if (changed) {
      last_[at] = raw;
      level_[at] = 255;
    }
    const int lv = level_[at];
    if (lv > 200 || full) {
      const std::uint32_t colour =
          forced ? kForcedText : static_cast<std::uint32_t>(lv) * 0x010101u;
      Text(dc, p->name, x0, y, x0 + 90, y + kRowHeight, DT_RIGHT, colour);
      Text(dc, value.c_str(), x0 + 90, y, x0 + 150, y + kRowHeight, DT_RIGHT, colour);
      if (bits == 1) {
        // The lamp: white for 1, grey for 0, outlined with the frame colour.
        for (int ly = y + 3; ly < y + 12; ++ly)
          for (int lx = x0 + 95; lx < x0 + 104; ++lx) {
            // Doubled coordinates keep the centre, x0 + 99.5 and y + 7.5, in whole numbers. A
            // pixel with dx 7 and dy 1 has d = 50 and belongs to the outline; dx 5 and dy 3 give
            // 34, which is inside.
            const int dx = 2 * lx - (2 * x0 + 199), dy = 2 * ly - (2 * y + 15);
            const int d = dx * dx + dy * dy;
            if (d <= 81) FillRect(lx, ly, 1, 1, d > 49 ? kFrame : (raw ? kWhite : kGrey));
          }
      }
    }
    level_[at] = static_cast<std::uint8_t>(lv > 200 ? lv - 1 : 199);
    // Drawn after the value and on each refresh, since a redraw of the cell would otherwise cover
    // the typed text.
    if (edit_open_ && edit_column_ == column && edit_row_ == row) {
      FillRect(x0 + 100, y, 56, kRowHeight, kWhite);
      Text(dc, edit_text_.c_str(), x0 + 100, y, x0 + 154, y + kRowHeight, DT_RIGHT, kNearBlack);
    }
    ++row;
  }
}

void QELdrvMonitor::OnBodyClick(int flags, int x, int y) {
  if (accessor_ == nullptr || x < 0 || y < kBodyTop) return;
  const int row = (y - kBodyTop) / kRowHeight, column = x / kColumnWidth;
  if (row >= rows_ || column >= columns_) return;
  const std::uint32_t word = cells_[At(column, row)];
  const Field f = Decode(word);
  // Headers, PDO lines and empty cells hold no field word and so have width 0.
  if (f.width == 0) return;
  const std::string what = std::string(device_->Name()) + (f.transmit ? " TX" : " RX") +
                           std::to_string(f.pdo + 1) + " bits " + std::to_string(f.offset) + "+" +
                           std::to_string(f.width);
  if ((flags & platform::kMkControl) != 0) {
    const bool on = !Forced(f);
    if (!monitors::MayWrite((on ? "forcing " : "releasing ") + what)) return;
    SetForced(f, on);
    LogPrint(GetLog(), 0, "Monitor: %s %s by '%s'", on ? "forced" : "released", what.c_str(),
             monitors::UserName().c_str());
    Paint();
    return;
  }
  // A plain click only edits fields that are already forced. Forced also rejects PDO numbers past
  // the accessor's count, which lets the code below index the PDO directly.
  if (!Forced(f)) return;
  if (f.width == 1) {
    if (!monitors::MayWrite("writing " + what)) return;
    // The bit to invert is read from the image WriteField will change: value for a receive field
    // under debug automation, set otherwise.
    const std::uint64_t current =
        f.transmit || !framework_link::DebugAutomation()
            ? ((f.transmit ? accessor_->Tx(f.pdo).set.Load() : accessor_->Rx(f.pdo).set.Load()) >>
               f.offset) &
                  1
            : (accessor_->Rx(f.pdo).value.Load() >> f.offset) & 1;
    WriteField(f, current ^ 1);
    LogPrint(GetLog(), 0, "Monitor: %s set to %d by '%s'", what.c_str(),
             static_cast<int>(current ^ 1), monitors::UserName().c_str());
    Paint();
    return;
  }
  // Opening the editor changes nothing on the device; the access level is checked when the value
  // is committed.
  edit_open_ = true;
  edit_column_ = column;
  edit_row_ = row;
  edit_text_.clear();
  Paint();
}

void QELdrvMonitor::CommitEdit() {
  edit_open_ = false;
  const Field f = Decode(cells_[At(edit_column_, edit_row_)]);
  const std::string what = std::string(device_->Name()) + (f.transmit ? " TX" : " RX") +
                           std::to_string(f.pdo + 1) + " bits " + std::to_string(f.offset) + "+" +
                           std::to_string(f.width);
  // strtoll reports overflow through errno but never clears it, so an old ERANGE would reject a
  // good number. A lone "-" stops the parse at its first character and is refused by the test on
  // *end.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(edit_text_.c_str(), &end, 10);
  if (edit_text_.empty() || end == nullptr || *end != '\0' || errno == ERANGE) {
    // Not a number: the field keeps its value.
    LogPrint(GetLog(), 0, "Monitor: '%s' is not a number; %s unchanged", edit_text_.c_str(),
             what.c_str());
  } else if (monitors::MayWrite("writing " + what)) {
    WriteField(f, static_cast<std::uint64_t>(value));
    LogPrint(GetLog(), 0, "Monitor: %s set to %lld by '%s'", what.c_str(), value,
             monitors::UserName().c_str());
  }
  Paint();
}

// While the editor is open it returns true for all messages, including keys it ignores. Escape
// (27) drops the text. The limit of 20 characters fits the longest 64-bit number, a minus sign
// with 19 digits.
bool QELdrvMonitor::HandleKey(std::uint32_t message, int key) {
  if (!IsOpen() || !edit_open_) return false;
  if (message != platform::kWmChar) return true;  // the edit has the focus
  if (key == '\r') {
    CommitEdit();
  } else if (key == 27) {
    edit_open_ = false;
    Paint();
  } else if (key == '\b') {
    if (!edit_text_.empty()) edit_text_.pop_back();
    Paint();
  } else if (((key >= '0' && key <= '9') || (key == '-' && edit_text_.empty())) &&
             edit_text_.size() < 20) {
    edit_text_.push_back(static_cast<char>(key));
    Paint();
  }
  return true;
}

void QELdrvMonitor::SelectTab(int index) {
  if (device_ == nullptr || accessor_ == nullptr) return;
  if (index >= 0 && index <= 5) device_->SetDebugLevel(index);
  if (index == 6) accessor_->log_tx_pdos = !accessor_->log_tx_pdos;
  if (index == 7) accessor_->log_rx_pdos = !accessor_->log_rx_pdos;
  if (index == 8) {
    // The flag is set and painted before the dump so that the DICT tab is lit while the call runs,
    // and cleared once it returns.
    dumping_ = true;
    Paint();
    DumpDictionaries(*device_);
    dumping_ = false;
  }
  Paint();
  if (QELauto* automation = QELauto::Instance()) automation->SaveDebugSettings();
}
