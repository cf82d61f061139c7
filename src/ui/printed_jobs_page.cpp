/*
 * Shows the printed jobs as a scrollable list, the record delivered last on the top line. Entering
 * the page copies the job list into one memory block, with fixed-size Job entries at the front and
 * the names packed behind them; drawing and scrolling then read that copy and not the
 * application's list. Leaving the page releases the block. The scroll widget's position is the
 * state that links the scroll command to the lines drawn.
 */
#include <cstring>
#include <limits>
#include <new>

#include "app/core/plx_app_core.h"
#include "frameworklib/ui/qeldc.h"
#include "frameworklib/ui/qelwnd.h"
#include "frameworklib/ui/ui_style.h"
#include "frameworklib/ui/widget.h"
#include "frameworklib/utils.h"
#include "ui/info_pages.h"

namespace {

constexpr double kPx = 4096;  // a position or size of 4096 + n is n pixels
// The shipped skin's default face is wider than the system's: at the small size the date and
// time still fit the first column's 100 pixels.
constexpr int kLabel = UI_PLAIN | UI_LEFT | UI_FONT_SMALL;
// Date and time left in 100 px, metres right in 70 px, the name in the rest.
constexpr int kColumns[] = {100 << 16, (70 << 16) | DT_RIGHT, 0};

}  // namespace

void UI_PAGE_Info_PrintedJobs::Build(QELpage* target) {
  ClearControls();
  if (target != nullptr && target != this) return;
  IncludePage("MenuInfo", 155);
  AddControls(1, 0, 0, 1.5, kPx + 12, 6, kPx + 23, nullptr, kLabel, ID_LIST0, "ID_LIST0", "",
              nullptr);
  for (int i = 0; i < kLines; ++i) {
    // The heading covers pixels 12 to 35, so row 0 starts at 35, row 1 at 58 and so on.
    AddControls(1, 0, 0, 1.5, kPx + 35 + 23 * i, 6, kPx + 23, nullptr, kLabel,
                static_cast<short>(ID_LIST1 + i), "ID_LIST1+i", "", nullptr);
  }
  AddControls(1, 0, 0, 7.6, kPx + 6, 0.4, kPx + 587, nullptr, UI_SCROLLBAR, ID_SCROLL,
              "ID_SCROLL", nullptr, nullptr);
}

void UI_PAGE_Info_PrintedJobs::Paint(QELwnd* window) {
  QELpage::Paint(window);
  if (window == nullptr) return;
  window->background().DrawBevel(147, 6, 605, 587, 0, 1);
  window->RestoreBackground(0, 0, 0, 0);
}

void UI_PAGE_Info_PrintedJobs::OnEnter() {
  // Drops an earlier snapshot first, since the copying below counts up from count_ = 0.
  OnLeave();
  if (PlxAppCore* app = GetAppCore()) {
    std::size_t room = 0, name_bytes = 0;
    app->PrintedJobs().ForEach(
        true,
        [&](std::size_t count) {
          // Name offsets are 32 bits: far beyond any list the machine can hold in memory.
          if (count == 0 || count > std::numeric_limits<std::uint32_t>::max() / kRoomPerJob) return;
          // Only the pages touched are mapped: the names' room beyond their sizes costs nothing.
          if (!snapshot_.Allocate(count * kRoomPerJob)) return;
          // The names start behind the full Job array. kRoomPerJob therefore has to cover a Job, a
          // name of kNameField bytes and its terminator.
          names_at_ = count * sizeof(Job);
          room = count;
        },
        [&](const PrintedJobRecord& r) {
          // room stays 0 when the list is empty, too long or the allocation failed, so each record
          // is skipped and the page shows an empty list. It also stops records beyond the
          // announced count.
          if (count_ == room) return;  // no snapshot to take
          const char* name = reinterpret_cast<const char*>(r.bytes.data());
          // A name may fill its field without a terminator, so the search is bounded and the copy
          // gets its own terminator below.
          const void* nul = std::memchr(name, '\0', kNameField);
          const std::size_t size =
              nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - name)
                             : kNameField;
          // name_at is an offset into the packed names: after "ab" at 0, which takes 3 bytes, the
          // next name starts at 3.
          new (snapshot_.data() + count_ * sizeof(Job))
              Job{r.start_time(), r.printed_length_mm(), static_cast<std::uint32_t>(name_bytes)};
          std::uint8_t* to = snapshot_.data() + names_at_ + name_bytes;
          std::memcpy(to, name, size);
          to[size] = '\0';
          name_bytes += size + 1;
          ++count_;
        });
  }
  QELwidget* scroll = GetWidget(ID_SCROLL);
  scroll->scroll_pos = 0;
  // Set after the snapshot is taken, because count_ is final only now.
  scroll->scroll_total = static_cast<int>(count_);
  scroll->scroll_page = kLines;
  scroll->scroll_step = 0;
  QELwidget* head = GetWidget(ID_LIST0);
  head->SetFillColour(200, 220, 250, 128);
  head->SetColumns(kColumns);
  head->Printf("  %s|%s  |  %s", "<Current date>", "<meters>", "<Name>");
  for (int i = 0; i < kLines; ++i) {
    QELwidget* line = GetWidget(ID_LIST1 + i);
    line->SetColumns(kColumns);
    line->SetFillColour(220, 220, 220, i % 2 == 0 ? 128 : 64);
  }
}

void UI_PAGE_Info_PrintedJobs::OnLeave() {
  snapshot_.Release();
  // With a count of 0, Update blanks the lines and does not touch the released block.
  count_ = 0;
  names_at_ = 0;
}

// k must be below count_, and the reference is good only until the snapshot is released.
const UI_PAGE_Info_PrintedJobs::Job& UI_PAGE_Info_PrintedJobs::JobAt(std::size_t k) const {
  return *std::launder(reinterpret_cast<const Job*>(snapshot_.data() + k * sizeof(Job)));
}

const char* UI_PAGE_Info_PrintedJobs::NameOf(const Job& job) const {
  return reinterpret_cast<const char*>(snapshot_.data() + names_at_ + job.name_at);
}

void UI_PAGE_Info_PrintedJobs::Update(bool tick) {
  // The snapshot does not change while the page is open, so timer ticks need no redraw.
  if (tick) return;
  const int count = static_cast<int>(count_);
  const int position = GetWidget(ID_SCROLL)->scroll_pos;
  for (int i = 0; i < kLines; ++i) {
    QELwidget* line = GetWidget(ID_LIST1 + i);
    const int k = count - 1 - position - i;
    if (k < 0 || k >= count) {
      line->Printf("%s", "");
      continue;
    }
    const Job& job = JobAt(static_cast<std::size_t>(k));
    char when[kFormatTimeBufferSize];
    FormatTime(when, kTimeDate | kTimeShortClock, job.start_time, 0, false);
    const float metres = static_cast<float>(job.printed_length_mm) / 1000.0f;
    line->Printf("  %s|%.1f  |  %s", when, static_cast<double>(metres), NameOf(job));
  }
}

bool UI_PAGE_Info_PrintedJobs::OnCommand(int id, bool async) {
  if (id == ID_SCROLL) {
    // The scroll position has changed, so the lines are redrawn at once without waiting for
    // another update.
    Update(false);
    return true;
  }
  return OnControl(id, async);
}
