#pragma once
// The logs page ("LogsPage"): the program's log window embedded in the panel, a zip of the log
// folder copied to drive d:, the head controllers asked to log their status, and at the highest
// access level the belt and roll graph. It sits under the menu it was opened from
// (LogsPageOrigin).
//
// Threads: user-interface thread; the archive blocks it while the log folder is zipped.

#include <string>

#include "frameworklib/ui/page.h"

// "d:\Logs-<order>-<yymmdd>.zip": the order number with the characters a file name may not
// hold replaced, and the installation date.
std::string LogsArchiveName(const std::string& order_number, std::int64_t installation_date);

class UI_PAGE_LogsPage final : public QELpage {
 public:
  static constexpr int ID_BACKUP_LOGS = 1435;
  static constexpr int ID_CTRL1_LOG = 1438;
  static constexpr int ID_CTRL_LOG = 1442;
  static constexpr int ID_GRAPH = 1680;

  void Build(QELpage* target) override;
  void Paint(QELwnd* window) override;
  void OnEnter() override;
  void OnLeave() override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;

 private:
  void BackupLogs();
};
