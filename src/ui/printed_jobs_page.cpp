#include <cstring>
#include <string>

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
  PlxAppCore* app = GetAppCore();
  jobs_.clear();
  names_.clear();
  if (app != nullptr) {
    jobs_.reserve(app->PrintedJobs().Count());
    app->PrintedJobs().ForEach(true, [this](const PrintedJobRecord& r) {
      // The name runs to its NUL or the end of its 128-byte field.
      const char* name = reinterpret_cast<const char*>(r.bytes.data());
      const void* nul = std::memchr(name, '\0', 128);
      const std::size_t size = nul != nullptr ? static_cast<const char*>(nul) - name : 128;
      jobs_.push_back({r.start_time(), r.printed_length_mm(),
                       static_cast<std::uint32_t>(names_.size()),
                       static_cast<std::uint32_t>(size)});
      names_.append(name, size);
    });
  }
  QELwidget* scroll = GetWidget(ID_SCROLL);
  scroll->scroll_pos = 0;
  scroll->scroll_total = static_cast<int>(jobs_.size());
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
  jobs_.clear();
  jobs_.shrink_to_fit();
  names_.clear();
  names_.shrink_to_fit();
}

void UI_PAGE_Info_PrintedJobs::Update(bool tick) {
  if (tick) return;
  const int count = static_cast<int>(jobs_.size());
  const int position = GetWidget(ID_SCROLL)->scroll_pos;
  for (int i = 0; i < kLines; ++i) {
    QELwidget* line = GetWidget(ID_LIST1 + i);
    const int k = count - 1 - position - i;
    if (k < 0 || k >= count) {
      line->Printf("%s", "");
      continue;
    }
    const Job& job = jobs_[static_cast<std::size_t>(k)];
    char when[kFormatTimeBufferSize];
    FormatTime(when, kTimeDate | kTimeShortClock, job.start_time, 0, false);
    const float metres = static_cast<float>(job.printed_length_mm) / 1000.0f;
    const std::string name = names_.substr(job.name_at, job.name_size);
    line->Printf("  %s|%.1f  |  %s", when, static_cast<double>(metres), name.c_str());
  }
}

bool UI_PAGE_Info_PrintedJobs::OnCommand(int id, bool async) {
  if (id == ID_SCROLL) {
    Update(false);
    return true;
  }
  return OnControl(id, async);
}
