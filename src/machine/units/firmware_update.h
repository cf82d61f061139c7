#pragma once
// The firmware update of the older generation's motion and ink-supply units: the firmware file
// is chosen and checked here and written into the board by the flashing tool, a program of its
// own started with an argument vector (no shell), its output counted into the start-up progress
// line and its exit code read once it has ended.
//
// Threads: the thread that starts the fieldbus (before the loop runs); the tool path and the
// progress sink are set before (tests).

#include <string>

class QELdrv;

// True when the file is a complete, well-formed S-record file of bounded size (the log lines go
// to the unit's category when its log level is not 0; the unit may be null).
bool CheckSRecordFile(const QELdrv* unit, const char* path);

// Exit codes beside the tool's own 0 to 18: it could not be started (as the tool's "Pipe Setup
// Phase error"), and an end the tool gives no code for (signal, unknown code, killed after
// kFlashToolLimitMs).
inline constexpr int kFlashToolNotStarted = 4;
inline constexpr int kFlashToolUnknownEnd = -1;
inline constexpr long long kFlashToolLimitMs = 10LL * 60 * 1000;

// Runs the tool on the node and file: "-reset" first when asked, "-node=<n>", the path. Waits
// first until the bus has been stopped for more than 2 s, and 15 s after the tool ended. The
// result: the tool's exit code 0 to 18, or one of the two above.
int RunFlashTool(const QELdrv* unit, const char* progress_text, int node, const char* path,
                 bool reset);

// The start-up code of a unit whose board gets the file: 1 flashed (the fieldbus start must be
// repeated), 4 the file is invalid, 6 the update failed. Up to three attempts, "-reset" on the
// first only; codes 15 to 18 are tried again, any other failure ends at once.
int UpdateUnitFirmware(const QELdrv* unit, const char* progress_text, int node, const char* path);

// The version of a firmware file named exactly "<name>-<digits>.mhx" (any folder) with a version
// of 1 to 32767; 0 for any other name.
int FirmwareFileVersion(const char* name, const std::string& path);

// The file a unit's board should get, or "" when none: the highest version in the update folders
// whose name is exact and whose version differs from the board's. A file is handed out once per
// run: when the board still reports another version afterwards this is logged instead.
std::string UnitFirmwareToFlash(const QELdrv* unit, const char* name, int board_version);

// Tests: the program started in the tool's place ("" for "VantelFlash" next to the running
// program), where the progress texts go (null for the start-up progress line), and forgetting
// which files were handed out.
void SetFlashToolPath(const std::string& path);
using FlashProgressSink = void (*)(const char* text);
void SetFlashProgressSink(FlashProgressSink sink);
void ResetFlashedFirmware();
