#pragma once
// The process-wide logger. Producers on any thread format a message into a fixed ring of 8192
// entries under a short-held mutex and return at once; a writer thread at the lowest priority
// copies pending entries to "Logs/<date time>.log" in batches. Producers never wait for the disk
// and never allocate.

#include <cstdint>

class QELlog;

// The one logger; built on first use.
QELlog* GetLog();

// Stores one message (cut to 118 characters) of a category; returns its text inside the ring,
// valid until the slot is reused 8192 messages later.
char* LogPrint(QELlog* log, int category, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Index 1..63 of the category of that name (first 15 characters), created when new; 0 when full.
int RegisterLogCategory(QELlog* log, const char* name);
void FlushLog(QELlog* log);
void OpenLogFile(QELlog* log, bool continued);
void CloseLog(QELlog* log);
void CleanLog(QELlog* log);
void StartErrorLogThread(QELlog* log);
// The log folder as one zip archive (caller frees with free()); null on failure.
std::uint8_t* ZipLogs(QELlog* log, int* size);
// The version text of the log header (at most 15 characters).
void SetLogVersionText(QELlog* log, const char* version);
