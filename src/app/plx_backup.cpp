// Printer backups: what a backup holds (parameter files, accounts, the data
// files, every media preset), its name and extensions, and the restore, refused
// for a chosen part while a job runs.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/plx_app.h"
#include "frameworklib/backup.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/sysutils.h"
#include "platform/files.h"
#include "print/print_path.h"
#include "ui/plx_panel.h"

namespace {

// A path in square brackets is a layout marker and names no file; for the other rows it is the
// file's path and text is its label.
struct BackupRow {
  const char* path;
  const char* text;
};

// "Media settings" has to stay the last row, because BackupTable appends the presets straight
// after it and they belong under that title. BackupAllowPatterns reads the same rows, so a file
// added here can also be restored.
constexpr BackupRow kBackupRows[] = {
    {"[TITLE]", "Parameters and settings"},
    {"Motion.par", "Motion Controller Parameters"},
    {"HeadsAlignment.par", "Head Alignments Values"},
    {"HeadsLayout.par", "Heads Configuration Layout"},
    {"InkSet.par", "Loaded Ink Set and Waveforms"},
    {"InkSupply.par", "Ink Supply System Parameter"},
    {"Options.par", "Optional Installed Modules"},
    {"Settings.par", "User Preferences Settings"},
    {"Devices.par", "Connected devices"},
    {"HeadsParms.par", "Heads parameters"},
    {"Passwords.par", ""},
    {"users.dat", "Authentication Passwords"},
    {"events2.dat", "Event log settings"},
    {"[TITLE]", "Info and counters"},
    {"info.dat", "Machine information data"},
    {"heads.dat", "Heads Logging and Counters"},
    {"counters2.dat", "Machine Usage Counters"},
    {"inkusage.dat", "Inks Consumption Counter"},
    {"[TITLE]", "Logs"},
    {"printjobs5.dat", "Printed Jobs List"},
    {"events.log", "Event log data"},
    {"envlog.dat", "Environment data"},
    {"[COLUMN]", ""},
    {"[TITLE]", "Media settings"},
};

// Both texts are lowered byte by byte. The cast to unsigned char is needed because std::tolower is
// undefined for negative values, which a plain char above 127 can have.
bool ContainsNoCase(std::string_view text, std::string_view part) {
  const auto lower = [](std::string_view t) {
    std::string out(t);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  return lower(text).find(lower(part)) != std::string::npos;
}

// The rows that carry the accounts and their passwords.
bool IsAccountRow(const char* path) {
  return std::strcmp(path, "Passwords.par") == 0 || std::strcmp(path, "users.dat") == 0;
}

// Longer texts are cut to the field size less one. string_view::copy writes no terminating zero,
// so this relies on a new BackupEntry starting out zeroed.
BackupEntry Row(std::string_view path, std::string_view text) {
  BackupEntry e;
  path.copy(e.path, sizeof e.path - 1);
  text.copy(e.text, sizeof e.text - 1);
  return e;
}

}  // namespace

std::vector<std::string> BackupAllowPatterns() {
  std::vector<std::string> patterns;
  // Markers are recognised by their first character and left out, since they name nothing to
  // write.
  for (const BackupRow& row : kBackupRows)
    if (row.path[0] != '[') patterns.emplace_back(row.path);
  patterns.emplace_back("Media/*");
  return patterns;
}

// Without accounts, two file rows are dropped and the titles stay as they are.
std::vector<BackupEntry> PlxApp::BackupTable(bool with_accounts) {
  std::vector<BackupEntry> table;
  for (const BackupRow& row : kBackupRows)
    if (with_accounts || !IsAccountRow(row.path)) table.push_back(Row(row.path, row.text));
  int count = 0;
  const auto media = ListFiles("Media/*", &count);
  // The 6 in the length test is "Media/", and >= keeps one byte for the terminating zero: in a
  // field of 40 bytes a name of 33 characters fits and one of 34 is left out. A name left out is
  // logged and the other presets still go in.
  for (int i = 0; i < count; ++i) {
    // A name that does not fit the entry would name another file.
    if (std::strlen(media[i].name) + 6 >= sizeof(BackupEntry::path)) {
      LogPrint(GetLog(), AppLogCategories[kLogMainApp], "Backup: media '%.40s' name too long",
               media[i].name);
      continue;
    }
    table.push_back(Row("Media/" + std::string(media[i].name), media[i].name));
  }
  table.emplace_back();
  return table;
}

namespace {

// The shared lock lives until after the return value is built, so the event list stays locked for
// the whole build. With no event list loaded there is nothing to lock.
std::vector<std::uint8_t> BuildPrinterBackup(PlxApp& app, bool with_accounts) {
  const std::vector<BackupEntry> table = PlxApp::BackupTable(with_accounts);
  if (PlxEventList* events = app.EventList()) {
    const auto lock = events->LockShared();
    return QELapp::BuildBackup(app.config.settings.printer_name, table);
  }
  return QELapp::BuildBackup(app.config.settings.printer_name, table);
}

}  // namespace

std::vector<std::uint8_t> PlxApp::MakeBackup() { return BuildPrinterBackup(*this, true); }

std::vector<std::uint8_t> PlxApp::MakeBackupWithoutAccounts() {
  return BuildPrinterBackup(*this, false);
}

// Joins model and printer name with a dash, or gives the model name alone when the printer has
// none. The limit applies to the joined text: 10 characters, the dash and 31 more make 42, and the
// last 3 are lost.
int PlxApp::GetBackupName(std::string& name, std::string& extensions) {
  name = ModelName;
  if (config.settings.printer_name[0] != '\0')
    name += std::string("-") + config.settings.printer_name;
  if (name.size() > 39) name.resize(39);
  extensions = ".vzbk,.vzx";
  return 0;
}

// A null selection takes all entries and does not ask whether a job runs. Otherwise selection
// holds one byte per entry of the backup, markers included, and 0 leaves that entry out.
bool PlxApp::RestoreBackup(const char* path, const std::uint8_t* selection,
                           std::string& error_text) {
  if (selection != nullptr && JobState.load() != kJobIdle) {
    error_text = "Printer is not idle!";
    return false;
  }
  const auto backup = ReadBackupFile(path, error_text);
  if (!backup) return false;
  for (std::size_t i = 0; i < backup->entries.size(); ++i) {
    const BackupEntry& e = backup->entries[i];
    if (e.IsMarker() || (selection != nullptr && selection[i] == 0)) continue;
    if (ContainsNoCase(e.path, "admins.dat"))
      LogPrint(GetLog(), AppLogCategories[kLogMainApp], "Backup: %.36s skipped", e.path);
  }
  // Presets restored onto a machine that has none yet need their folder.
  platform::CreateDirectory("Media");
  RestoreBackupFiles(*backup, selection);

  // The simulator takes the restored files over at once. The parameters are loaded first, because
  // the language that follows is read from them.
  if (SimulatorMode) {
    QELparm::Load();
    if (const QELparm* language = QELparm::FindExisting("Settings.LanguageString"))
      SetLanguage(static_cast<int>(language->Value()));
    RefreshInkSet(false);
    LoadPrintedJobs();
    LoadInfoAndCounters();
    LoadHeadsHistory();
    LoadEventList();
    if (PlxPanel* panel = Panel()) panel->ShowPage(nullptr);
  }
  return true;
}
