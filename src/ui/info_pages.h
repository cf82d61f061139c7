#pragma once
// Pages of the information menu: the printed jobs ("Info_PrintedJobs") and the environment
// history with its two graphs ("Info_EnvHistory"). Each shows "MenuInfo" with its own entry
// marked.
//
// Threads: the user-interface thread.

#include <cstdint>
#include <vector>

#include "app/core/plx_environment_log.h"
#include "app/core/plx_job_records.h"
#include "frameworklib/ui/page.h"

class QELdc;

// The jobs printed, newest first, 24 lines at a time: start, metres and name.
class UI_PAGE_Info_PrintedJobs final : public QELpage {
 public:
  static constexpr int ID_LIST0 = 1575;
  static constexpr int ID_LIST1 = 1576;
  static constexpr int ID_SCROLL = 156;
  static constexpr int kLines = 24;

  void Build(QELpage* target) override;
  void Paint(QELwnd* window) override;
  void OnEnter() override;
  void OnLeave() override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;

 private:
  // Taken at entry: jobs that end while the page is shown appear at the next entry.
  std::vector<PrintedJobRecord> jobs_;
};

// The temperature and humidity graphs of one day (drawn on a context of the page's window).
namespace EnvGraph {
inline constexpr int kX0 = 180;
inline constexpr int kTemperatureBase = 280;
inline constexpr int kHumidityBase = 520;
inline constexpr int kSlotWidth = 6;
inline constexpr int kHeight = 200;
// The pixel row of a value on a graph: kind 0 temperature (9 px a degree over 15), kind 1
// humidity (5 px a percent over 30).
int Row(int kind, int value, int yb);
// Bands, grid, scale texts and axes.
void DrawFrame(QELdc& dc, int kind, int x0, int yb);
// The day's curve: 2 px, black, anti-aliased, broken where a slot holds no sample.
void DrawCurve(QELdc& dc, const EnvironmentDay& day, int kind, int x0, int yb);
}  // namespace EnvGraph

class UI_PAGE_Info_EnvHistory final : public QELpage {
 public:
  static constexpr int ID_TEXT1 = 1616;
  static constexpr int ID_SCROLL = 156;

  void Build(QELpage* target) override;
  void Paint(QELwnd* window) override;
  void OnEnter() override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;

  // The cache, for tests: the days held and the one selected.
  int day_count() const { return static_cast<int>(days_.size()); }
  int selected() const { return selected_; }
  // Drops the cache, as a later quarter hour would (tests that write their own log).
  void ForgetHistory() { days_.clear(), loaded_quarter_ = -1; }

 private:
  // Kept for the program's life and reloaded once a quarter hour has passed since the load.
  std::vector<EnvironmentDay> days_;
  int selected_ = 0;
  std::int64_t loaded_quarter_ = -1;
  QELwnd* painted_ = nullptr;
};
