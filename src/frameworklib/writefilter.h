#pragma once
// The framework's operations over the write-filter library: the only way the application
// touches the write filter. Every file that must survive a reboot is written whole and then
// passed to CommitFile; without a filter a commit succeeds at once. Texts go to the log
// category "WriteFilter".
//
// Threads: WriteFilterInit and WriteFilterShutdown run on the main thread, first in start-up and
// last on the exit path; the others may run on any thread at any time.

#include <atomic>

// Process-wide flags, set during start-up and read by many threads.
inline std::atomic<bool> WriteFilterInitDone{false};
// Commits and state calls go to the library. False before init, after shutdown and when the
// machine has no write filter; true after a startup that failed otherwise, so that every later
// commit fails visibly instead of passing as a success.
inline std::atomic<bool> WriteFilterAvailable{false};
// True on an embedded edition of the operating system; set by WriteFilterInit.
inline std::atomic<bool> EmbeddedEditionFlag{false};
inline std::atomic<int> WriteFilterLogCategory{0};
inline std::atomic<int> SystemLogCategory{0};

// Starts the library and fills EmbeddedEditionFlag; false when already run, when the library
// failed, or on an embedded edition without a write filter (a filter is expected there).
bool WriteFilterInit();
// WriteFilterInit's first step alone.
bool InitWriteFilterLibrary();
// WriteFilterInit's second step alone: EmbeddedEditionFlag and the "System" category; true.
bool InitSystemInfo();
// Releases the library; its result.
int WriteFilterShutdown();
// Commits one file (UTF-8 / wide path; a relative one is taken below the working directory).
// True without a filter; false, logged, when the commit failed.
bool CommitFile(const char* path);
bool CommitFileW(const wchar_t* path);
// Commits every file below a directory, subdirectories included; false at the first failure.
bool CommitDirectory(const char* directory);
// Protection on / off from the next boot; false without a filter or on failure.
bool EnableWriteFilter();
bool DisableWriteFilter();
// Protection in this boot; false without a filter or on failure.
bool IsWriteFilterEnabled();
// Asks the system now: an embedded or IoT edition.
bool IsEmbeddedEdition();
// The library's log callback.
void WriteFilterLogSink(const char* text, int level);
