/*
 * Plots the recorded signals of one PID and lists its 13 current values beside the plot. Toggle
 * picks the PID, resets the view and opens the window; tab and row clicks change only the view
 * state and then call Paint. DrawBackground renders the scale into background_ and hands the
 * sampling period to the PID. DrawContent copies that bitmap to work_ and draws the traces over
 * it, so the scale is not redrawn at each refresh. pid_ may outlive its PID, so both drawing paths
 * reach it through Live.
 */
#include <algorithm>
#include <cstdio>

#include "frameworklib/automation/zavpid.h"
#include "frameworklib/monitors/monitors.h"

namespace {

struct RowInfo {
  const char* label;
  std::uint32_t colour;  // 0: no trace
};
// Rows 1 to 8 are the traces, in the order of the PID's ring.
constexpr RowInfo kRows[13] = {{"SET:", 0},        {"IN:", 0xAA824A},  {"FFREF:", 0xFF8000},
                               {"ERR:", 0xFF0000}, {"OUT:", 0x0000FF}, {"P:", 0x00FF00},
                               {"I:", 0xFFFF00},   {"D:", 0xFF00FF},   {"FF:", 0x00FFFF},
                               {"Kp:", 0},         {"Ki:", 0},         {"Kd:", 0},
                               {"Kff:", 0}};
constexpr int kZooms[4] = {100, 50, 25, 12};
constexpr int kPeriods[6] = {10, 50, 100, 200, 500, 1000};
constexpr int kRing = ZavPID::kRingSize;

// The colours in kRows leave the top byte 0; bitmap pixels are drawn with it set to 0xFF.
std::uint32_t Pixel(std::uint32_t rgb) { return 0xFF000000u | rgb; }

}  // namespace

ZavPID* QELpidMonitor::Live() const {
  ZavPID* found = nullptr;
  ForEachPid([&](ZavPID& p) {
    // Only addresses are compared, so pid_ is not dereferenced before the PID is found in the
    // list.
    if (&p == pid_) found = &p;
  });
  return found;
}

void QELpidMonitor::ApplyPeriod() {
  // A paused monitor sets period 0. DrawBackground makes this call, so a new running_ or
  // period_ms_ reaches the PID only through a repaint.
  if (ZavPID* p = Live()) p->monitor_period_ms = running_ ? period_ms_ : 0;
}

int QELpidMonitor::PlotY(double percent) const {
  // zoom_ is the percentage that reaches the plot's edge: at 25 the scale is 728, so 25 % gives 91
  // - 91 = 0 and 10 % gives 91 - 36 = 55. Nothing is clamped; 50 % gives -91.
  const int scale = kPlotHeight * 100 / zoom_;
  return kPlotHeight / 2 - static_cast<int>(scale * percent / 200);
}

void QELpidMonitor::Toggle(int x, int y, ZavPID* pid) {
  if (IsOpen()) {
    Close();
    return;
  }
  if (pid == nullptr) return;
  pid_ = pid;
  running_ = true;
  zoom_ = 25;
  period_ms_ = 100;
  on_.fill(false);
  // on_ counts traces from 0 while kRows starts with SET, so trace t belongs to row t + 1.
  on_[2] = on_[3] = true;  // ERR and OUT
  background_ = ui::Bitmap(kPlotWidth, kPlotHeight);
  work_ = ui::Bitmap(kPlotWidth, kPlotHeight);
  char title[64];
  std::snprintf(title, sizeof title, "%s PID Monitor", pid->Name());
  Open(x, y, 520, 207, title);
  SetTitleCentred(false);
  Paint();
  SetRefreshPeriod(100);
}

void QELpidMonitor::Close() {
  if (!IsOpen()) return;
  background_ = ui::Bitmap();
  work_ = ui::Bitmap();
  HUDwnd::Close();
}

void QELpidMonitor::DrawBackground(QELdc& dc) {
  // Indices follow the tab labels: 1 is RUN, 2 to 5 the zooms, 6 to 11 the periods. LOG at 0 stays
  // unlit.
  std::vector<bool> active(12, false);
  active[1] = running_;
  for (int i = 0; i < 4; ++i) active[static_cast<std::size_t>(2 + i)] = zoom_ == kZooms[i];
  for (int i = 0; i < 6; ++i) active[static_cast<std::size_t>(6 + i)] = period_ms_ == kPeriods[i];
  DrawTabs(dc,
           {"LOG", "RUN", "x1", "x2", "x4", "x8", "10ms", "50ms", "100ms", "200ms", "500ms", "1s"},
           active);
  for (int r = 0; r < 13; ++r) {
    const int y = kBodyTop + kRowHeight * r;
    Text(dc, kRows[r].label, 20, y, 55, y + kRowHeight, DT_RIGHT, kWhite);
    if (r >= 1 && r <= 8)
      FillRect(5, y + 2, 10, 10, on_[static_cast<std::size_t>(r - 1)] ? kRows[r].colour : 0x373737);
  }
  DrawPlotScale(background_, kPlotWidth, kPlotHeight, zoom_);
  ApplyPeriod();
}

void QELpidMonitor::DrawContent(QELdc& dc) {
  ZavPID* p = Live();
  if (p == nullptr || work_.empty()) return;
  // The order must match kRows, because the row number picks both label and value.
  const double values[13] = {p->set_point_percent,
                             p->input_percent,
                             p->ff_percent,
                             p->error,
                             p->output_percent,
                             p->p_term,
                             p->i_term,
                             p->d_term,
                             p->ff_term,
                             p->kp,
                             p->ki,
                             p->kd,
                             p->kff};
  for (int r = 0; r < 13; ++r) {
    char text[48];
    if (r <= 8)
      std::snprintf(text, sizeof text, "     %.3lf %%", values[r]);
    else
      std::snprintf(text, sizeof text, "     %.5f", values[r]);
    const int y = kBodyTop + kRowHeight * r;
    FillRect(56, y, 75, kRowHeight, kGrey);
    Text(dc, text, 55, y, 130, y + kRowHeight, DT_RIGHT, kWhite);
  }
  work_ = background_;
  // Read once, so that the second marks and all traces of this drawing use the same ring position.
  const int counter = std::max(0, p->sample_counter.Load());
  // Before the ring has filled, only the last counter positions hold samples: with counter 5 the
  // loop starts at kRing - 5, which at() maps to slot 0, and ends at slot 4, the newest.
  const int first = counter < kRing ? kRing - counter : 0;
  auto at = [&](int i) { return ((counter + i - kRing) % kRing + kRing) % kRing; };
  for (int i = first; i < kRing; ++i)
    if (p->SecondMark(at(i))) Line(work_, i + 20, 0, i + 20, kPlotHeight - 1, Pixel(kGrey));
  for (int t = 0; t < kTraces; ++t) {
    if (!on_[static_cast<std::size_t>(t)]) continue;
    // A negative px means there is no earlier point, so the first sample only sets the start of
    // the line.
    int px = -1, py = 0;
    for (int i = first; i < kRing; ++i) {
      const int y = PlotY(p->RingValue(at(i), static_cast<ZavPID::SampleValue>(t)));
      if (px >= 0) Line(work_, px, py, i + 20, y, Pixel(kRows[t + 1].colour));
      px = i + 20, py = y;
    }
  }
  DrawPlot(dc, work_, kPlotX, kPlotY);
}

void QELpidMonitor::OnBodyClick(int, int x, int y) {
  const int row = (y - kBodyTop) / kRowHeight;
  if (x < 50 && row >= 1 && row <= 8) {
    on_[static_cast<std::size_t>(row - 1)] = !on_[static_cast<std::size_t>(row - 1)];
    Paint();
  }
}

void QELpidMonitor::SelectTab(int index) {
  // Index 4 selects kZooms[2], 25, and index 11 selects kPeriods[5], 1000 ms. Index 0 changes
  // nothing but still repaints.
  if (index == 1) running_ = !running_;
  if (index >= 2 && index <= 5) zoom_ = kZooms[index - 2];
  if (index >= 6 && index <= 11) period_ms_ = kPeriods[index - 6];
  Paint();
}
