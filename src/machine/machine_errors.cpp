/*
 * Feeds two constant tables into the error registry, one row at a time, so that a raised code and
 * its sub-codes find a text and flags. The application table has at most one sub-code per row, the
 * machine table up to two. Each register function reads the sentinel values of a row and picks the
 * RegisterError overload that takes just the sub-codes the row has. The sentinels are negative
 * because 0 is a real sub-code here. Nothing is kept in this code apart from the tables, and the
 * two functions do not depend on each other.
 */
#include "machine/machine_errors.h"

#include "frameworklib/errors.h"
#include "machine/ctrl_control.h"

namespace {

// A sub-code of -1 registers the code without one.
struct ErrorText {
  int code;
  int sub1;
  // Points to a string literal, which lives as long as the program, so the pointer stays valid
  // after registration.
  const char* message;
  // Handed to the registry unread; nothing here interprets the bits.
  int flags;
};

// Shared by both tables. It must stay different from every real sub-code: with 0 in its place, the
// row 225/0 would be registered as plain 225.
constexpr int kNoSubCode = -1;

// Codes 225, 248 and 249 have several rows, told apart by sub-code; their sub-code 0 row carries
// the general text and the others add a second part after the bar. Codes 260 and 261 have a
// sub-code 0 row only. No pair of code and sub-code occurs twice, and no code is shared with the
// machine table, so the order of the rows and of the two register calls decides nothing.
constexpr ErrorText kApplicationErrors[] = {
    {202, kNoSubCode, "<Invalid parameter data>|", 32},
    {206, kNoSubCode, "<Fatal error!>|<SafetyPLC need to be updated!>", 4},
    {224, kNoSubCode, "<Head communication failure>", 2048},
    {225, 1, "<Head communication timeout>|<Trigger failure>", 2048},
    {225, 0, "<Head communication timeout>", 2048},
    {226, kNoSubCode, "<Head failure!>", 2048},
    {241, kNoSubCode, "<Network init failed>", 32},
    {243, kNoSubCode, "<Can't open data port>", 32},
    {244, kNoSubCode, "<Can't open status port>", 32},
    {245, kNoSubCode, "<Can't open control port>", 32},
    {246, kNoSubCode, "<Can't open HTTP port>", 32},
    {248, 2, "<RIP command error>|<Incomplete sequence>", 32},
    {248, 1, "<RIP command error>|<XG must be sent after XR and XP>", 32},
    {248, 0, "<RIP command error>", 32},
    {249, 6, "<RIP parameter error>|<Print mode not implemented in this firmware version>", 32},
    {249, 5, "<RIP parameter error>|<Print mode not available in this configuration>", 32},
    {249, 4, "<RIP parameter error>|<Invalid data line length>", 32},
    {249, 3, "<RIP parameter error>|<Invalid XG parms>", 32},
    {249, 1, "<RIP parameter error>|<Invalid image width>", 32},
    {249, 0, "<RIP parameter error>", 32},
    {260, 0, "<X start overrun out of range>", 32},
    {261, 0, "<X end overrun out of range>", 32},
};

}  // namespace

void RegisterApplicationErrors() {
  for (const ErrorText& e : kApplicationErrors) {
    // The sentinel must not reach the registry as a number. Row 202 goes in as the code alone, row
    // 248/2 as code and sub-code.
    if (e.sub1 == kNoSubCode) {
      RegisterError(e.code, e.message, e.flags);
    } else {
      RegisterError(e.code, e.sub1, e.message, e.flags);
    }
  }
}

namespace {

// Sub-codes: -1 none; sub2 -1 none, -2 one entry per ink (1 to 8).
struct MachineErrorText {
  int code;
  int sub1;
  // Counts only when sub1 is a real sub-code; with sub1 at -1 the registration never looks at it.
  int sub2;
  const char* message;
  int flags;
};

// Kept apart from -1, which in the same field means that there is no second sub-code.
constexpr int kPerInk = -2;

// Most units have a row without sub-codes, whose text contains $e, beside rows for particular
// sub-codes. The machine tasks raise some of these by number: 63 with sub-codes 1 to 4, 68 with
// sub-code 1, and 65. Renumbering one of those rows means changing the RaiseError call as well.
constexpr MachineErrorText kMachineErrors[] = {
    {24, kNoSubCode, kNoSubCode, "<Capping engaged before moving>", 32},
    {42, kNoSubCode, kNoSubCode, "<Capping motion error>", 32},
    {50, kNoSubCode, kNoSubCode, "<Can't move!>|<Wiper position unknown>", 32},
    {51, kNoSubCode, kNoSubCode, "<Closing capping while carriage is moving>", 32},
    {52, kNoSubCode, kNoSubCode, "<Closing capping with carriage in wrong position>", 32},
    {53, kNoSubCode, kNoSubCode, "<X motor calibration failed>", 16},
    {54, kNoSubCode, kNoSubCode, "<Initialization aborted due to fold detected>", 32},
    {55, kNoSubCode, kNoSubCode, "<Wiper engaged>", 50},
    {56, kNoSubCode, kNoSubCode, "<Cannot move wiper>|<Carriage engaged>", 50},
    {57, kNoSubCode, kNoSubCode, "<Cannot close capping>|<Wiper engaged>", 50},
    {58, kNoSubCode, kNoSubCode, "<Cannot move carriage>|<Belt engaged>", 50},
    {59, kNoSubCode, kNoSubCode, "<Cannot move down carriage>|<Wiper engaged>", 50},
    {60, kNoSubCode, kNoSubCode, "<Cannot move down carriage>|<Belt engaged>", 50},
    {76, kNoSubCode, kNoSubCode, "<Z Axis not ready, init fault>|<Switch off and on machine>", 18},
    {77, kNoSubCode, kNoSubCode, "<Cannot move X>|<Z Axis not ready>", 50},
    {64, kNoSubCode, kNoSubCode, "<Carriage unit>|<Error> $e", 0},
    {64, 31, kPerInk, "<Carriage unit>|<Secondary tank> $2|<max level reached>", 32},
    {64, 33, kNoSubCode, "<Carriage unit>|<Ink present in secondary tank vacuum trap>", 32},
    {64, 32, kNoSubCode, "<Carriage unit>|<Ink present in degasser vacuum trap>", 32},
    {61, kNoSubCode, kNoSubCode, "<PMU unit>|<Error> $e", 0},
    {61, 1, 1, "<PMU unit>|<Unable to load positive pressure tank. Maybe the airgun is open?>", 0},
    {61, 1, 2,
     "<PMU unit>|<Unable to load negative pressure tank. Air leaking from degasser pipe?>", 0},
    {61, 2, kNoSubCode, "<PMU unit>|<Negative pressure sensor failure>", 0},
    {61, 3, kNoSubCode, "<PMU unit>|<Positive pressure sensor failure>", 0},
    {61, 4, kNoSubCode, "<PMU unit>|<Negative pressure cycle timeout>", 0},
    {61, 5, kNoSubCode, "<PMU unit>|<Positive pressure cycle timeout>", 0},
    {61, 6, kNoSubCode,
     "<PMU unit>|<Unable to maintain negative pressure! Air leaking from carriage pipe?>", 0},
    {61, 7, kNoSubCode, "<PMU unit>|<Feedback sensor failure>", 0},
    {61, 8, kNoSubCode, "<PMU unit>|<Board failure>", 0},
    {61, 9, kNoSubCode, "<PMU unit>|<Degasser vacuum trap warning>", 96},
    {61, 10, kNoSubCode, "<PMU unit>|<External air source missing>", 32},
    {62, kNoSubCode, kNoSubCode, "<ISS unit>|<Error> $e", 0},
    {62, 51, kPerInk, "<ISS unit>|<Secondary tank> $2|<ink loading failure>", 32},
    {63, kNoSubCode, kNoSubCode, "<Dryer unit>|<Error> $e", 96},
    {63, 1, kNoSubCode, "<Dryer unit>|<Thermal protection>", 96},
    {63, 2, kNoSubCode, "<Dryer unit>|<Fan thermal protection>", 96},
    {63, 3, kNoSubCode, "<Dryer unit>|<Heater thermal protection>", 96},
    {63, 4, kNoSubCode, "<Dryer unit>|<Temperature sensor failure>", 96},
    {68, kNoSubCode, kNoSubCode, "<IR unit>|<Error> $e", 96},
    {68, 1, kNoSubCode, "<IR unit>|<IR not ready>", 32},
    {66, kNoSubCode, kNoSubCode, "<Unwinder unit>|<Error> $e", 32},
    {66, 1, kNoSubCode, "<Unwinder unit>|<Upper limit reached>", 32},
    {66, 2, kNoSubCode, "<Unwinder unit>|<Timeout during setpoint search>", 32},
    {67, kNoSubCode, kNoSubCode, "<Winder unit>|<Error> $e", 32},
    {67, 1, kNoSubCode, "<Winder unit>|<Upper limit reached>", 32},
    {67, 2, kNoSubCode, "<Winder unit>|<Timeout during setpoint search>", 32},
    {69, kNoSubCode, kNoSubCode, "<Feeder unit>|<Error> $e", 32},
    {69, 1, kNoSubCode, "<Feeder unit>|<Upper limit reached (front)>", 32},
    {69, 2, kNoSubCode, "<Feeder unit>|<Timeout during setpoint search>", 32},
    {69, 3, kNoSubCode, "<Feeder unit>|<Lower limit reach (front)>", 32},
    {65, kNoSubCode, kNoSubCode, "Power supply line|phases out of sequence", 4},
    {70, kNoSubCode, kNoSubCode, "Heads power|Overcurrent or|thermal switch open", 32},
    {71, kNoSubCode, kNoSubCode, "<Fold detected>", 32},
    {71, 1, kNoSubCode, "<Fold detected on carriage>", 32},
    {71, 2, kNoSubCode, "<Fold detected on belt>", 32},
    {71, 3, kNoSubCode, "<Fold detected on belt (Pause)>", 32},
    {72, kNoSubCode, kNoSubCode, "<Motion stopped from SafePLC>", 32},
    {74, kNoSubCode, kNoSubCode, "<Y motor cooler overload>", 32},
};

}  // namespace

// The tests run from the fewest sub-codes to the most, and the two sentinels of sub2 are sorted
// out before the last branch, which takes sub2 as a literal number. A new sentinel needs its own
// branch ahead of that one, or it would be registered as if it were a sub-code.
void RegisterMachineErrors() {
  for (const MachineErrorText& e : kMachineErrors) {
    if (e.sub1 == kNoSubCode) {
      RegisterError(e.code, e.message, e.flags);
    } else if (e.sub2 == kPerInk) {
      // One row becomes eight entries: 64/31 is registered as 64/31/1 up to 64/31/8. All eight
      // share the same text and flags, so the ink number is found only in the second sub-code and
      // not in the message passed here.
      for (int ink = 1; ink <= 8; ++ink) RegisterError(e.code, e.sub1, ink, e.message, e.flags);
    } else if (e.sub2 == kNoSubCode) {
      RegisterError(e.code, e.sub1, e.message, e.flags);
    } else {
      // Reached by rows with two fixed sub-codes, such as 61/1/1 and 61/1/2, where the second one
      // selects between the positive and the negative pressure tank.
      RegisterError(e.code, e.sub1, e.sub2, e.message, e.flags);
    }
  }
}
