#pragma once
// Pages of the information menu: the printed jobs ("Info_PrintedJobs") and the environment
// history with its two graphs ("Info_EnvHistory"). Each shows "MenuInfo" with its own entry
// marked.
//
// Threads: the user-interface thread.

#include <cstdint>
#include <string>
#include <vector>

#include "app/core/plx_environment_log.h"
#include "app/core/plx_job_records.h"
#include "frameworklib/ui/page.h"
#include "platform/large_buffer.h"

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
  // What a line shows of a job; the name is the NUL-terminated text at name_at of the names.
  struct Job {
    std::int64_t start_time;
    std::int32_t printed_length_mm;
    std::uint32_t name_at;
  };
  // A name is read up to its NUL or the end of its field; a job's most room is its line and
  // the whole field with a NUL.
  static constexpr std::size_t kNameField = 128;
  static constexpr std::size_t kRoomPerJob = sizeof(Job) + kNameField + 1;
  const Job& JobAt(std::size_t k) const;
  const char* NameOf(const Job& job) const;

  // Taken at entry, freed at leaving: jobs that end while the page is shown appear at the next
  // entry. Only what the lines show is kept, in one buffer sized for the whole list: the jobs,
  // then their names. A long history's snapshot is megabytes of fresh memory at each entry, which
  // in small pages would cost a page fault every 4 KB.
  platform::LargeBuffer snapshot_;
  std::size_t count_ = 0;
  std::size_t names_at_ = 0;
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

// The versions, the machine's identity and life counters, and the removable drive's parameter
// backups and update programs.
class UI_PAGE_Info_Firmware final : public QELpage {
 public:
  static constexpr int ID_VERSION0 = 1616;
  static constexpr int ID_SOFTWAREUPDATE = 158;
  static constexpr int ID_PARAMETERS_BACKUP = 159;
  static constexpr int ID_PARAMETERS_RESTORE = 160;
  static constexpr int ID_SERIAL_NUMBER = 162;
  static constexpr int ID_INST_DATE = 163;
  static constexpr int ID_ORDER_NUMBER = 164;
  static constexpr int ID_POWER_CYCLES = 165;
  static constexpr int ID_POWERON_TIME = 166;
  static constexpr int ID_CAPPING_MOTION = 167;
  static constexpr int ID_CARRIAGE_SCANS = 168;
  static constexpr int ID_PRINTED_METERS = 169;
  // Files offered from the drive, of each kind.
  static constexpr int kMaxFiles = 32;
  // The level that installs, backs up and restores.
  static constexpr int kDriveLevel = 3;
  // Where the shell installs an update package from at the next start.
  static constexpr const char* kUpdatePackage = "C:\\Updates\\fw_update.pkg";

  void Build(QELpage* target) override;
  void OnEnter() override;
  void OnLeave() override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;

  // The removable drive found on this visit (0: none) and its files, for tests.
  char drive() const { return drive_; }
  const std::vector<std::string>& backups() const { return backups_; }
  const std::vector<std::string>& programs() const { return programs_; }

 private:
  void Upgrade();
  void Backup();
  void Restore();
  // The file picked from a list anchored at the button; empty when none.
  std::string Pick(int anchor, const char* title, const std::vector<std::string>& files);
  // True when the user has the drive level, after a login when below it.
  bool DriveLevelReached(const char* action);
  void EditIdentity(int id);
  void ResetCounter(int id);

  char drive_ = 0;
  std::vector<std::string> backups_;
  std::vector<std::string> programs_;
};

// The parameter backup's path on a drive: "<d>:\<manufacturing ID> <yymmdd>.vzbk" with the
// characters a file name may not hold replaced after the drive part.
std::string FirmwareBackupName(char drive, const std::string& manufacturing_id, std::int64_t now);
// Writes a backup blob to path and flushes the drive; false when nothing was written.
bool WriteParameterBackup(const std::string& path, std::vector<std::uint8_t> blob);
// Copies an update program to the shell's update package through a temporary file, a rename and
// the write filter's commit, each checked. Empty on success, else what failed (logged).
std::string StageUpdatePackage(const std::string& program);
// Sends the external unit's installer to it: a 16-byte "br_update" block, the 32-bit
// little-endian length and the bytes, then one reply byte. The outcome, logged, as the operator
// sees it.
std::string SendBrontilInstaller(const std::string& path);
