#pragma once
// The write-filter library: one small function interface over the write filters of embedded
// Windows (the File-Based and the Unified Write Filter), compiled into the application and the
// embedded-PC shell. A write filter sends writes to the protected volume into an overlay that is
// thrown away at reboot; a file that must survive is committed, and protection is switched on or
// off for the next boot.
//
// No function lets an exception escape: every failure becomes a negative result and a text to
// the caller's log callback. WriteFilterStartup and WriteFilterCleanup must not overlap any other
// call; the other functions may be entered from several threads at once and call the callback on
// the calling thread.

#include <cstdint>

// Receives every information (level 0) and error (level 1) text; the text is valid only during
// the call.
using WriteFilterLogCallback = void(const char* text, int level);

struct WriteFilterSettings {
  std::uint32_t flags = 0;                         // kCommitThroughManager; no other bit counts
  WriteFilterLogCallback* logCallback = nullptr;  // null drops the texts
};

// Flag: the File-Based back end commits through its manager program instead of its library.
inline constexpr std::uint32_t kCommitThroughManager = 2;

inline constexpr int WF_OK = 0;
inline constexpr int WF_ERROR = -1;
// The back end chosen for this system finds no write filter (WriteFilterStartup only).
inline constexpr int WF_NOT_AVAILABLE = -2;

// Copies the settings (null: flags 0, no callback) and starts the back end chosen by the system
// version. 0, -1 or -2.
int WriteFilterStartup(const WriteFilterSettings* settings);
// Shuts the back end down; 0 at once when not started.
int WriteFilterCleanup();
// Protection on / off from the next boot.
int WriteFilterEnable();
int WriteFilterDisable();
// On success writes 0 or 1 into both (protection in this boot, after the next boot); on failure
// writes nothing. Both pointers must be valid.
int WriteFilterGetState(int* current, int* next);
// Writes the file's current content (UTF-8 path) through to the protected volume.
int WriteFilterCommitFile(const char* path);
// "1.7.7"; needs no startup.
const char* WriteFilterVersion();
