/*
 * Shows the program's log inside the panel and offers log backup, controller status and a graph.
 * OnEnter places the log window in the frame that Paint draws and OnLeave docks it again, so the
 * two must stay paired. Which buttons Build adds depends on the access level, and the menu around
 * them on the page's origin. BackupLogs does its zipping and writing inside the command call, so
 * the page waits until the archive is written or has failed.
 */
#include "ui/logs_page.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/core/plx_app_core.h"
#include "app/core/plx_counters.h"
#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/qeldc.h"
#include "frameworklib/ui/qelwnd.h"
#include "frameworklib/ui/widget.h"
#include "frameworklib/utils.h"
#include "platform/files.h"
#include "print/head_setup.h"
#include "print/zavhc_commands.h"
#include "ui/file_name_chars.h"
#include "ui/plx_pages.h"
#include "ui/plx_panel.h"

namespace {

// Without an application object the level is 0, which selects the ordinary set of buttons.
int Level() { return GetApp() != nullptr ? GetApp()->CurrentLevel() : 0; }
void Log(const char* format, const char* text) {
  LogPrint(GetLog(), AppLogCategories[kLogMainApp], format, text);
}
// With no panel the message is dropped, so BackupLogs also writes each failure to the log.
void Tell(const char* text) {
  if (PlxPanel* panel = MainPlxPanel()) panel->OkBox(text);
}

}  // namespace

// Only the order number and date pass through the character replacement; the drive prefix is added
// afterwards, so its colon and backslash are left as they are.
std::string LogsArchiveName(const std::string& order_number, std::int64_t installation_date) {
  char date[kFormatTimeBufferSize] = {};
  FormatTime(date, kTimeCompactDate, installation_date, 0, false);
  return "d:\\Logs-" + ReplaceFileNameChars(order_number + "-" + date) + ".zip";
}

void UI_PAGE_LogsPage::Build(QELpage* target) {
  ClearControls();
  if (target == nullptr) target = this;
  const int origin = LogsPageOrigin.load();
  if (origin == kLogsFromInfo) target->IncludePage("MenuInfo", kLogsFromInfo);
  if (origin == kLogsFromParms) target->IncludePage("MenuParms", kLogsFromParms);
  target->AddControls(1, 0, 0, 6, 9.25, 1.5, 0.75, nullptr, 0x500, ID_BACKUP_LOGS,
                      "ID_BACKUP_LOGS", "Backup\nlogs", nullptr);
  // Below level 5 each of four controllers has its own button; from level 5 on, the graph and one
  // button for all controllers take their room.
  if (Level() < 5) {
    static const char* const kCaptions[] = {"ZavHC #1\nstatus", "ZavHC #2\nstatus",
                                            "ZavHC #3\nstatus", "ZavHC #4\nstatus"};
    static const char* const kNames[] = {"ID_CTRL1_LOG", "ID_CTRL2_LOG", "ID_CTRL3_LOG",
                                         "ID_CTRL4_LOG"};
    for (int k = 0; k < 4; ++k)
      target->AddControls(1, 0, 0, 1.5 + k, 9.25, 1, 0.75, nullptr, 0x500,
                          static_cast<short>(ID_CTRL1_LOG + k), kNames[k], kCaptions[k], nullptr);
  } else {
    target->AddControls(1, 0, 0, 1.5, 9.25, 1.5, 0.75, nullptr, 0x500, ID_GRAPH, "ID_XXX1",
                        "Belt/Roll Graph", nullptr);
    target->AddControls(1, 0, 0, 3, 9.25, 1.5, 0.75, nullptr, 0x500, ID_CTRL_LOG, "ID_CTRL_LOG",
                        "ZavHC All\nstatus", nullptr);
  }
}

void UI_PAGE_LogsPage::Paint(QELwnd* window) {
  QELpage::Paint(window);
  if (window == nullptr) return;
  // The log window placed in OnEnter sits 6 pixels inside this frame on each side: 161 - 155 and
  // 10 - 4 at the top left, 585 - 12 = 573 and 528 - 12 = 516 in size.
  window->background().DrawBevel(155, 4, 585, 528, 0, 1);
  window->RestoreBackground(0, 0, 0, 0);
}

void UI_PAGE_LogsPage::OnEnter() {
  if (QELpanel* panel = MainPanel()) panel->ShowLogWindow(161, 10, 573, 516);
  for (int k = 0; k < 4; ++k)
    GetWidget(ID_CTRL1_LOG + k)->Enable(print::JobSetup().enable_mask[k].load() != 0);
}

void UI_PAGE_LogsPage::OnLeave() {
  if (QELpanel* panel = MainPanel()) panel->DockLogWindow();
}

void UI_PAGE_LogsPage::Update(bool) {
  // Checked on every update, so the button follows drive d: as it appears or goes away.
  GetWidget(ID_BACKUP_LOGS)->Enable(platform::DirectoryExists("d:"));
}

bool UI_PAGE_LogsPage::OnCommand(int id, bool async) {
  if (async) return QELpage::OnCommand(id, async);
  switch (id) {
    case ID_BACKUP_LOGS:
      BackupLogs();
      return true;
    // The menu entries for this page are taken as handled without action, since the page is
    // already open.
    case kLogsFromInfo:
    case kLogsFromParms:
      return true;
    case ID_CTRL1_LOG:
    case ID_CTRL1_LOG + 1:
    case ID_CTRL1_LOG + 2:
    case ID_CTRL1_LOG + 3:
      // The ids run on from the first button, so 1440 gives controller index 2.
      ZavHC_RequestStatus(id - ID_CTRL1_LOG);
      return true;
    case ID_CTRL_LOG:
      for (int k = 0; k < 8; ++k) ZavHC_RequestStatus(k);
      return true;
    case ID_GRAPH:
      if (PlxAppCore* app = GetAppCore(); app != nullptr && !app->graph.IsOpen())
        app->graph.Open(10, 10);
      return true;
    default:
      return QELpage::OnCommand(id, async);
  }
}

void UI_PAGE_LogsPage::BackupLogs() {
  int size = 0;
  // The buffer belongs to this function from here on and is released with std::free after the
  // write, whether or not that succeeded.
  std::uint8_t* archive = ZipLogs(GetLog(), &size);
  if (archive == nullptr) {
    Log("Logs backup: %s", "the archive could not be made");
    Tell("Logs backup failed: the archive could not be made!");
    return;
  }
  PlxAppCore* app = GetAppCore();
  const MachineInfo info = app != nullptr ? app->MachineData().Info() : MachineInfo{};
  // The serial field may fill its array without a terminating zero, so its length is bounded by
  // the array size.
  const std::string order(reinterpret_cast<const char*>(info.serial.data()),
                          strnlen(reinterpret_cast<const char*>(info.serial.data()),
                                  info.serial.size()));
  const std::string name = LogsArchiveName(order, info.installation_date);
  std::FILE* file = std::fopen(platform::NativePath(name).c_str(), "wb");
  bool written = false;
  if (file != nullptr) {
    // The archive is written as one item, so fwrite returns 1 only when all bytes were taken; an
    // empty archive counts as written.
    written = size <= 0 || std::fwrite(archive, static_cast<std::size_t>(size), 1, file) == 1;
    // fclose stands first so that the file is closed even after a failed write. Its result counts
    // too, because buffered data may reach the drive only then.
    written = std::fclose(file) == 0 && written;
  }
  std::free(archive);
  if (!written) {
    Log("Logs backup: %s not written", name.c_str());
    Tell(("Logs backup failed: " + name + " not written!").c_str());
  }
}
