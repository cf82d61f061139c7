#pragma once
// The framework's operations over the write-filter library: the only way the application
// touches the write filter. Every file that must survive a reboot is written whole and then
// passed to CommitFile; without a filter a commit succeeds at once.

#include <atomic>

// Process-wide flags, set during start-up and read by many threads.
inline std::atomic<bool> WriteFilterInitDone{false};
inline std::atomic<bool> WriteFilterAvailable{false};
// True on an embedded edition of the operating system; set by WriteFilterInit.
inline std::atomic<bool> EmbeddedEditionFlag{false};
inline std::atomic<int> WriteFilterLogCategory{0};
inline std::atomic<int> SystemLogCategory{0};

bool WriteFilterInit();
bool InitWriteFilterLibrary();
bool InitSystemInfo();
int WriteFilterShutdown();
bool CommitFile(const char* path);
bool CommitFileW(const wchar_t* path);
bool CommitDirectory(const char* directory);
bool EnableWriteFilter();
bool DisableWriteFilter();
bool IsWriteFilterEnabled();
bool IsEmbeddedEdition();
void WriteFilterLogSink(const char* text, int level);
