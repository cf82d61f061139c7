#pragma once
// The error dialog's decisions, apart from the box, so that each can be checked case by case.

#include <atomic>

struct ErrorRecord;

// True while the ink-supply page is shown: its own pressure errors are then not shown.
extern std::atomic<bool> InkSupplyPageShown;

// The allowed answers of a record's flags: none at all count as Restart and Maintenance (18).
int ErrorAnswerFlags(int flags);
// The buttons of the answers in ascending bit order (null-terminated captions, the bit of each);
// their count.
int ErrorButtons(int flags, const char* (&captions)[17], int (&bits)[16]);
// Records that are never shown: flag 8 (ignore), the ink-supply page's own pressure errors and
// error 64 with sub-code 31.
bool SilentRecord(const ErrorRecord& record, bool ink_supply_page);
// Error 72 (motion stopped by the safety controller) with its cause as sub-codes; false, the
// record unchanged, when no cause applies.
bool RefineSafetyStop(ErrorRecord& record);
