/*
 * Shows the machine's versions, identity and counters on one page and carries out its commands:
 * installing a program from a drive, saving and restoring parameters, editing the identity and
 * resetting counters. Update looks for a drive and fills the two file lists; the drive commands
 * later let the operator pick from those lists and join the choice to the same drive letter. Each
 * drive command passes a level check before it does anything, and a staged upgrade or a successful
 * restore ends the panel's loop. Identity and counter edits change the machine data first, show
 * the page again and save last.
 */
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_counters.h"
#include "app/core/plx_startup.h"
#include "frameworklib/backup.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/qelsocket.h"
#include "frameworklib/sysutils.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/popups.h"
#include "frameworklib/ui/ui_style.h"
#include "frameworklib/ui/widget.h"
#include "frameworklib/utils.h"
#include "frameworklib/writefilter.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "ui/file_name_chars.h"
#include "ui/info_pages.h"
#include "ui/plx_panel.h"

namespace {

constexpr double kPx = 4096;  // a position or size of 4096 + n is n pixels
constexpr int kLabel = UI_PLAIN | UI_LEFT;
constexpr int kButton = UI_BUTTON | UI_CENTER | UI_FONT_MEDIUM;
// Moves a level into its place in the style bits, so that it can be ORed with the UI_ flags.
constexpr int Level(int level) { return level << UI_LEVEL_SHIFT; }
// The package is copied under this name first and gets its final name only when the copy is
// complete.
constexpr const char* kUpdateTemporary = "C:\\Updates\\fw_update.tmp";
constexpr const char* kBrontilHost = "4.1.1.12";
constexpr int kBrontilPort = 9102;
constexpr int kBrontilConnectSeconds = 3;
// The unit answers once it holds the installer; a unit that never does must not hold the panel.
constexpr int kBrontilReplyMs = 5000;

struct Counter {
  int id;
  const char* name;
};
// ResetCounter looks the command's id up here for its question; an id missing from the table would
// leave the name in the question empty.
constexpr Counter kCounters[] = {{165, "Power cycles"},
                                 {166, "Power on time"},
                                 {167, "Capping motion"},
                                 {168, "Carriage scans"},
                                 {169, "Printed meters"}};

// The format must hold exactly one %s; messages with two values call LogPrint directly.
void Log(const char* format, const char* text) {
  LogPrint(GetLog(), AppLogCategories[kLogMainApp], format, text);
}
// Without a main panel the message is dropped.
void Tell(const std::string& text) {
  if (PlxPanel* panel = MainPlxPanel()) panel->OkBox(text.c_str());
}
// A text line of the page: at most 63 characters.
__attribute__((format(printf, 1, 2))) std::string Line(const char* format, ...) {
  char text[64];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}
std::string Text(const std::array<std::uint8_t, 16>& field) {
  // The search for the end stops at 16 bytes, so a field filled to its last byte, with no
  // terminating zero, is still read within its bounds.
  const char* p = reinterpret_cast<const char*>(field.data());
  return std::string(p, strnlen(p, field.size()));
}
void SetText(std::array<std::uint8_t, 16>& field, const std::string& text) {
  // Clearing first leaves nothing of a longer old text behind a shorter new one. At most 15 bytes
  // are then copied, so the last byte stays zero: a text of 20 characters keeps its first 15.
  field.fill(0);
  std::memcpy(field.data(), text.data(), std::min(text.size(), field.size() - 1));
}

// The drive's files of the patterns, at most kMaxFiles; names a file name may not hold refused.
std::vector<std::string> DriveFiles(char drive, const char* format) {
  char patterns[256];
  // The drive letter is passed three times to serve the longest pattern list; printf ignores the
  // surplus argument when a format, such as the one for backups, uses only two.
  std::snprintf(patterns, sizeof patterns, format, drive, drive, drive);
  int count = 0;
  const auto list = ListFiles(patterns, &count);
  std::vector<std::string> out;
  // The limit counts the accepted names, so a refused one does not use up a place.
  for (int i = 0; i < count && static_cast<int>(out.size()) < UI_PAGE_Info_Firmware::kMaxFiles;
       ++i) {
    const std::string name = list[static_cast<std::size_t>(i)].name;
    if (name.find_first_of("\\:") != std::string::npos) continue;
    out.push_back(name);
  }
  return out;
}

}  // namespace

std::string FirmwareBackupName(char drive, const std::string& manufacturing_id, std::int64_t now) {
  char date[kFormatTimeBufferSize] = {};
  FormatTime(date, kTimeCompactDate, now, 0, false);
  // Replacement starts at position 3, behind the drive prefix, whose colon and backslash would
  // otherwise be replaced too. Drive 'd' and the ID "A/1" give "d:\A_1 ", then the date and
  // ".vzbk".
  return ReplaceFileNameChars(
      std::string(1, drive) + ":\\" + manufacturing_id + " " + date + ".vzbk", 3);
}

bool WriteParameterBackup(const std::string& path, std::vector<std::uint8_t> blob) {
  // An empty blob counts as a failure and is turned away before a file is written. The flush comes
  // after the write and before success is returned, so the operator is told of the backup only
  // once it has been called.
  if (blob.empty() || !WriteBackupFile(path.c_str(), blob, true)) return false;
  FlushVolume(path.c_str());
  return true;
}

// Returns an empty string on success and otherwise the reason, which Upgrade shows to the
// operator. The order is copy, compare sizes, rename, commit; a step that fails removes the file
// it leaves behind, so that no half-made package stays under either name.
std::string StageUpdatePackage(const std::string& program) {
  // Logs the reason and hands the same text back, so that each failing step can end with one
  // return.
  const auto fail = [&](const char* what) {
    LogPrint(GetLog(), AppLogCategories[kLogMainApp], "Update from %s refused: %s", program.c_str(),
             what);
    return std::string(what);
  };
  const std::optional<std::int64_t> size = platform::FileSize(program);
  if (!size) return fail("the program cannot be read");
  platform::CreateDirectories("C:\\Updates");
  // A temporary file left by an interrupted run goes first, so that the new copy does not meet it.
  platform::RemoveFile(kUpdateTemporary);
  // The size is compared as well, to catch a copy that reports success but is short. If the copy
  // cannot be measured, its empty size differs from the known one and counts as a failure too.
  if (!platform::CopyFile(program, kUpdateTemporary, false) ||
      platform::FileSize(kUpdateTemporary) != size) {
    platform::RemoveFile(kUpdateTemporary);
    return fail("the copy failed");
  }
  if (!platform::RenameFile(kUpdateTemporary, UI_PAGE_Info_Firmware::kUpdatePackage)) {
    platform::RemoveFile(kUpdateTemporary);
    return fail("the package could not be renamed");
  }
  if (!CommitFile(UI_PAGE_Info_Firmware::kUpdatePackage)) {
    // An uncommitted package would be installed from a copy the next boot throws away.
    platform::RemoveFile(UI_PAGE_Info_Firmware::kUpdatePackage);
    return fail("the package could not be committed");
  }
  return {};
}

// Sends a 16-byte block with the command word, the length as a 4-byte value and then the file, and
// waits for a one-byte answer. Each path returns a sentence for the operator, success included, so
// the caller cannot tell the outcomes apart except by the text.
std::string SendBrontilInstaller(const std::string& path) {
  const auto outcome = [&](const std::string& text) {
    LogPrint(GetLog(), AppLogCategories[kLogMainApp], "Brontil update from %s: %s", path.c_str(),
             text.c_str());
    return "Brontil update: " + text;
  };
  QELsocket socket;
  // Connecting comes before reading the file, so an absent unit is reported without loading an
  // installer into memory.
  if (!socket.Connect("Brontil", kBrontilHost, kBrontilPort, kBrontilConnectSeconds, false))
    return outcome("no connection to the unit");
  const std::optional<std::int64_t> size = platform::FileSize(path);
  std::optional<std::string> bytes;
  // Only files below 1 GiB (1073741824 bytes) are read, which keeps the length within an int for
  // the sends below. A larger file leaves bytes empty and is reported as unreadable.
  if (size && *size < (std::int64_t{1} << 30)) bytes = platform::ReadFile(path);
  // Fewer bytes than the size taken before means a short read. A file that grew in between passes,
  // and the length sent is that of the bytes really read.
  if (!size || !bytes || static_cast<std::int64_t>(bytes->size()) < *size) {
    socket.Disconnect();
    return outcome(size && bytes ? "the file is short" : "the file is unreadable");
  }
  // The word takes 9 of the 16 bytes; the braces set the other 7 to zero.
  std::array<char, 16> block{};
  std::memcpy(block.data(), "br_update", 9);
  const int length = static_cast<int>(bytes->size());
  // The chain stops at the first send that falls short, so the file never follows an incomplete
  // header. An empty file sends the header and a zero length only.
  const bool sent = socket.Send(block.data(), 16) == 16 && socket.SendValue(length, 4) == 4 &&
                    (length == 0 || socket.Send(bytes->data(), length) == length);
  if (!sent) {
    socket.Disconnect();
    return outcome("sending failed");
  }
  socket.SetReceiveTimeout(kBrontilReplyMs);
  std::uint8_t reply = 0;
  // One byte is the unit's answer, zero is reported as no reply within the timeout, and other
  // results as a closed connection. The answer's value is passed on as a number and not judged.
  const int got = socket.Receive(&reply, 1, true);
  socket.Disconnect();
  if (got == 1) return outcome("the unit answered " + std::to_string(reply));
  return outcome(got == 0 ? "no reply from the unit" : "the unit closed the connection");
}

void UI_PAGE_Info_Firmware::Build(QELpage* target) {
  // The controls are cleared before the target is checked, so a call for another page leaves this
  // one empty.
  ClearControls();
  if (target != nullptr && target != this) return;
  IncludePage("MenuInfo", 157);
  QELapp* app = GetApp();
  const std::vector<std::string> versions =
      app != nullptr ? app->Versions() : std::vector<std::string>{};
  const int n = static_cast<int>(versions.size());
  const std::string first = n > 0 ? versions[0] : std::string();
  // Line returns a temporary string that dies with the statement, so captions made at run time go
  // through AddControlsCopy, while the fixed button captions further down use AddControls.
  AddControlsCopy(1, 0, 0, 1.5, 0, 0, 0, nullptr, kLabel | UI_FONT_BIG, ID_VERSION0, "t",
                  Line("%.63s", first.c_str()).c_str(), nullptr);
  const int font = n > 13 ? UI_FONT_SMALL : UI_FONT_MEDIUM;
  for (int k = 1; k < n; ++k) {
    // From 19 versions on, the lines stand in two columns: odd k at x 2, even k at x 5. Their y is
    // given in pixels: k = 1 and 2 at 49, k = 3 and 4 at 67.
    const double x = n < 19 ? 2 : (k % 2 == 1 ? 2 : 5);
    const double y = n < 19 ? -1 : kPx + 49 + 18 * ((k - 1) / 2);
    AddControlsCopy(1, 0, 0, x, y, 0, 0, nullptr, kLabel | font,
                    static_cast<short>(ID_VERSION0 + k), "t",
                    Line("%.63s", versions[static_cast<std::size_t>(k)].c_str()).c_str(), nullptr);
  }
  PlxAppCore* core = GetAppCore();
  // Without a core the page is still built, from a default MachineInfo and a system ID of 0.
  const MachineInfo info = core != nullptr ? core->MachineData().Info() : MachineInfo{};
  const std::uint32_t system_id = core != nullptr ? core->SystemId.load() : 0;
  AddControlsCopy(1, 0, 0, 1.5, -1, 0, 0, nullptr, kLabel | UI_FONT_BIG | Level(4),
                  ID_SERIAL_NUMBER, "ID_SERIAL_NUMBER",
                  Line("Manufacturing ID: %s", Text(info.manufacturing_id).c_str()).c_str(),
                  nullptr);
  constexpr int kLine = kLabel | UI_FONT_MEDIUM | Level(3);
  AddControlsCopy(1, 0, 0, 2, -1, 0, 0, nullptr, kLine, ID_ORDER_NUMBER, "ID_ORDER_NUMBER",
                  Line("Serial number - Order ID: %s", Text(info.serial).c_str()).c_str(), nullptr);
  // The version lines use up ID_VERSION0 to ID_VERSION0 + n - 1, so this line takes the next id.
  // The heading uses ID_VERSION0 even when there are no versions, hence at least 1.
  AddControlsCopy(1, 0, 0, 2, -1, 0, 0, nullptr, kLabel | UI_FONT_MEDIUM,
                  static_cast<short>(ID_VERSION0 + std::max(n, 1)), "t",
                  Line("System ID: %u", system_id).c_str(), nullptr);
  char text[kFormatTimeBufferSize] = {};
  FormatTime(text, kTimeLongDate, info.installation_date, 0, false);
  AddControlsCopy(1, 0, 0, 2, -1, 0, 0, nullptr, kLine, ID_INST_DATE, "ID_INST_DATE",
                  Line("Installation date: %s", text).c_str(), nullptr);
  // Gives the reference below something to refer to when there is no core, so the counter lines
  // need no null checks.
  MachineCounters dummy;
  MachineCounters& c = core != nullptr ? core->MachineData().counters() : dummy;
  AddControlsCopy(1, 0, 0, 2, -1, 0, 0, nullptr, kLine, ID_POWER_CYCLES, "ID_POWER_CYCLES",
                  Line("%s: %d", "Power cycles", c.power_cycles.load()).c_str(), nullptr);
  FormatTime(text, kTimeDuration, c.power_on_s.load(), 0, false);
  AddControlsCopy(1, 0, 0, 2, -1, 0, 0, nullptr, kLine, ID_POWERON_TIME, "ID_POWERON_TIME",
                  Line("%s: %s", "Power on time", text).c_str(), nullptr);
  if (ModelId.load() <= 2) {
    AddControlsCopy(1, 0, 0, 2, -1, 0, 0, nullptr, kLine, ID_CAPPING_MOTION, "ID_CAPPING_MOTION",
                    Line("%s: %d", "Capping motion", c.capping_motions.load()).c_str(), nullptr);
  }
  // The travel is kept in millimetres and shown in metres: 12500 appears as 12.50 m.
  AddControlsCopy(1, 0, 0, 2, -1, 0, 0, nullptr, kLine, ID_CARRIAGE_SCANS, "ID_CARRIAGE_SCANS",
                  Line("%s: %d (%.2f m)", "Carriage scans", c.carriage_scans.load(),
                       c.carriage_travel_mm.load() / 1000.0)
                      .c_str(),
                  nullptr);
  AddControlsCopy(1, 0, 0, 2, -1, 0, 0, nullptr, kLine, ID_PRINTED_METERS, "ID_PRINTED_METERS",
                  Line("%s: %.2f (%.2f sqm)", "Printed meters", c.printed_linear_m.load(),
                       c.printed_square_m.load())
                      .c_str(),
                  nullptr);
  AddControls(1, 0, 0, 6, 0, 2, 1, nullptr, kButton, ID_SOFTWAREUPDATE, "ID_SOFTWAREUPDATE",
              "Upgrade firmware", nullptr);
  AddControls(1, 0, 0, 6, 8, 2, 1, nullptr, kButton, ID_PARAMETERS_RESTORE, "ID_PARAMETERS_RESTORE",
              "Restore parameters", nullptr);
  AddControls(1, 0, 0, 6, 9, 2, 1, nullptr, kButton, ID_PARAMETERS_BACKUP, "ID_PARAMETERS_BACKUP",
              "Backup parameters", nullptr);
}

void UI_PAGE_Info_Firmware::OnEnter() {
  // Forgets the drive and files of an earlier visit, so that the commands cannot use them before
  // Update has looked again.
  drive_ = 0;
  backups_.clear();
  programs_.clear();
}

void UI_PAGE_Info_Firmware::OnLeave() {
  backups_ = {};
  programs_ = {};
}

void UI_PAGE_Info_Firmware::Update(bool) {
  // The first letter that exists wins: with e: and g: present, e is used.
  for (char d = 'd'; d <= 'j'; ++d) {
    if (platform::DirectoryExists(std::string(1, d) + ":")) {
      drive_ = d;
      break;
    }
  }
  QELwidget* update = GetWidget(ID_SOFTWAREUPDATE);
  QELwidget* backup = GetWidget(ID_PARAMETERS_BACKUP);
  QELwidget* restore = GetWidget(ID_PARAMETERS_RESTORE);
  // With no drive there is nothing to list, so all three buttons are hidden and the lists are left
  // alone.
  if (drive_ == 0) {
    update->Show(false), backup->Show(false), restore->Show(false);
    return;
  }
  backup->Show(true);
  // The second pattern matches the names made by FirmwareBackupName, so a backup written here can
  // be picked for a restore. Backup needs only a drive; the other two buttons also need a matching
  // file.
  backups_ = DriveFiles(drive_, "%c:/*.vzx|%c:/*.vzbk");
  restore->Show(!backups_.empty());
  // Installers for the panel and for the Brontil unit share this list; Upgrade tells them apart by
  // name.
  programs_ = DriveFiles(drive_, "%c:/Zav VZK*.exe|%c:/Zav-Torvix-*.exe|%c:/Brontil-*.exe");
  update->Show(!programs_.empty());
}

bool UI_PAGE_Info_Firmware::OnCommand(int id, bool async) {
  // Asynchronous commands go straight to OnControl, so none of the dialogs below is opened for
  // them.
  if (async) return OnControl(id, async);
  switch (id) {
    case ID_SOFTWAREUPDATE:
      Upgrade();
      return true;
    case ID_PARAMETERS_BACKUP:
      Backup();
      return true;
    case ID_PARAMETERS_RESTORE:
      Restore();
      return true;
    case ID_SERIAL_NUMBER:
    case ID_INST_DATE:
    case ID_ORDER_NUMBER:
      EditIdentity(id);
      return true;
    case ID_POWER_CYCLES:
    case ID_POWERON_TIME:
    case ID_CAPPING_MOTION:
    case ID_CARRIAGE_SCANS:
    case ID_PRINTED_METERS:
      ResetCounter(id);
      return true;
    default:
      return OnControl(id, async);
  }
}

bool UI_PAGE_Info_Firmware::DriveLevelReached(const char* action) {
  QELapp* app = GetApp();
  if (app == nullptr) return false;
  // Asks for a login once when the level is too low. The level is then read again instead of
  // relying on the login dialog, which may end without a sufficient level.
  if (app->CurrentLevel() < kDriveLevel) {
    if (QELpanel* panel = MainPanel()) panel->Login(true);
  }
  if (app->CurrentLevel() >= kDriveLevel) return true;
  Log("%s refused: a login of level 3 is required", action);
  return false;
}

std::string UI_PAGE_Info_Firmware::Pick(int anchor, const char* title,
                                        const std::vector<std::string>& files) {
  if (files.empty()) return {};
  QELpopup list(*GetWidget(anchor), title, files, nullptr, 35);
  const int picked = list.Run();
  // The popup's result counts from 1, so 1 means files[0]. Zero, a negative or a too large result
  // gives an empty string, which the callers take as a cancelled choice.
  if (picked <= 0 || picked > static_cast<int>(files.size())) return {};
  return files[static_cast<std::size_t>(picked - 1)];
}

void UI_PAGE_Info_Firmware::Upgrade() {
  PlxPanel* panel = MainPlxPanel();
  // The level check stands last, so nobody is asked to log in when there is no panel or drive to
  // work with.
  if (panel == nullptr || drive_ == 0 || !DriveLevelReached("Upgrade")) return;
  const std::string file = Pick(ID_SOFTWAREUPDATE, "Select installation package", programs_);
  if (file.empty()) return;
  if (!panel->YesNoBox(("Installing " + file).c_str())) return;
  const std::string path = std::string(1, drive_) + ":/" + file;
  // An installer for the unit is sent over the network and the panel keeps running; other programs
  // are staged on this machine.
  if (file.find("Brontil") != std::string::npos) {
    Tell(SendBrontilInstaller(path));
    return;
  }
  Log("Copying %s", path.c_str());
  const std::string failure = StageUpdatePackage(path);
  if (!failure.empty()) {
    Tell("Upgrade failed: " + failure + "!");
    return;
  }
  // Reached only when the package has been renamed and committed, since leaving the loop earlier
  // would end the panel without a complete package.
  panel->EndLoop(5);
}

void UI_PAGE_Info_Firmware::Backup() {
  QELapp* app = GetApp();
  PlxAppCore* core = GetAppCore();
  if (app == nullptr || drive_ == 0 || !DriveLevelReached("Backup")) return;
  // A missing core does not stop the backup; the file name then begins with a space followed by
  // the date.
  const std::string id = core != nullptr ? Text(core->MachineData().Info().manufacturing_id) : "";
  const std::string path = FirmwareBackupName(drive_, id, platform::Clock().Now().seconds);
  if (WriteParameterBackup(path, app->MakeBackup())) {
    Log("Parameters backed up to %s", path.c_str());
    Tell("Backup done.");
  } else {
    Log("Backup to %s failed", path.c_str());
    Tell("Backup failed!");
  }
}

void UI_PAGE_Info_Firmware::Restore() {
  PlxPanel* panel = MainPlxPanel();
  QELapp* app = GetApp();
  if (panel == nullptr || app == nullptr || drive_ == 0 || !DriveLevelReached("Restore")) return;
  const std::string file = Pick(ID_PARAMETERS_RESTORE, "Select file to restore", backups_);
  if (file.empty()) return;
  if (!panel->YesNoBox(("Restoring parameters from " + file).c_str())) return;
  const std::string path = std::string(1, drive_) + ":/" + file;
  std::string error;
  // Success ends the loop with 7, where an upgrade uses 5. On failure the panel stays, and the
  // detailed error goes to the log while the operator gets a short message.
  if (app->RestoreBackup(path.c_str(), nullptr, error)) {
    panel->EndLoop(7);
    return;
  }
  LogPrint(GetLog(), AppLogCategories[kLogMainApp], "Restore of %s failed: %s", path.c_str(),
           error.c_str());
  Tell("Restore failed!");
}

void UI_PAGE_Info_Firmware::EditIdentity(int id) {
  PlxPanel* panel = MainPlxPanel();
  PlxAppCore* core = GetAppCore();
  if (panel == nullptr || core == nullptr) return;
  // The edit works on this copy, and SetInfo is reached only after a confirmed dialog, so a
  // cancelled one changes nothing.
  MachineInfo info = core->MachineData().Info();
  // The fields hold 15 characters: the keyboard's text is cut to what they hold.
  char text[16] = {};
  if (id == ID_INST_DATE) {
    QELparm date("", "", 0, "%D", nullptr);
    if (!panel->EditParameter("Installation date", &date, false)) return;
    info.installation_date = static_cast<std::int32_t>(date.Value());
  } else {
    const bool manufacturing = id == ID_SERIAL_NUMBER;
    const std::string initial = Text(manufacturing ? info.manufacturing_id : info.serial);
    QELparm field("", initial.c_str(), text, 0, "%s", nullptr);
    if (!panel->EditParameter(manufacturing ? "Manufacturing ID" : "Serial/Order number", &field,
                              false))
      return;
    // The conditional picks a field of the copy by reference, so SetText writes into info itself.
    SetText(manufacturing ? info.manufacturing_id : info.serial, field.GetText(false));
  }
  core->MachineData().SetInfo(info);
  // The captions were formatted in Build, so the page is shown again to take up the new values.
  // Saving comes last; if it fails, the new values stay in memory and only the log tells of it.
  panel->ShowPage(nullptr);
  if (!core->MachineData().SaveInfo()) Log("%s not saved", "info.dat");
}

void UI_PAGE_Info_Firmware::ResetCounter(int id) {
  PlxPanel* panel = MainPlxPanel();
  PlxAppCore* core = GetAppCore();
  if (panel == nullptr || core == nullptr) return;
  const char* name = "";
  for (const Counter& c : kCounters)
    if (c.id == id) name = c.name;
  char question[64];
  std::snprintf(question, sizeof question, "Reset|'%s'?", name);
  if (!panel->YesNoBox(question)) return;
  MachineCounters& c = core->MachineData().counters();
  switch (id) {
    case ID_POWER_CYCLES:
      c.power_cycles = 0;
      break;
    case ID_POWERON_TIME:
      c.power_on_s = 0;
      break;
    case ID_CAPPING_MOTION:
      c.capping_motions = 0;
      break;
    case ID_CARRIAGE_SCANS:
      // Scans and travel share one line on the page, so they are reset together.
      c.carriage_scans = 0, c.carriage_travel_mm = 0;
      break;
    // OnCommand sends five ids here and four have their own case, so this is ID_PRINTED_METERS. A
    // new counter needs its own case, or resetting it would clear the printed metres instead.
    default:
      c.printed_linear_m = 0, c.printed_square_m = 0;
      break;
  }
  panel->ShowPage(nullptr);
  if (!core->MachineData().SaveCounters()) Log("%s not saved", "counters2.dat");
}
