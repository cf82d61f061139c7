#pragma once
// The data of the Lexium 32 driver: the drive's error and warning tables, its motor types and
// parameter dictionaries, the PDO communication and mapping rows and the start-up object list
// that the start-up downloads, the point tables of the process data, and the names used in the
// status log. Data only; the behaviour is in lxm32.cpp and lxm32_motion.cpp.

#include <cstdint>
#include <span>

#include "fieldbus/acc_dev.h"
#include "frameworklib/automation/points.h"
#include "frameworklib/automation/qeldrv.h"

namespace lxm32 {

// Drive errors (object 603Fh) and warnings (object 301Ch sub 12)
struct DriveErrorRow {
  std::uint16_t code;
  const char* text;  // "$u|" and the drive maker's description
  int flags;         // 0, or the operator's answers the row allows
};
// Ascending by code.
std::span<const DriveErrorRow> DriveErrors();
// The row of a code, or null.
const DriveErrorRow* FindDriveError(std::uint16_t code);

struct WarningRow {
  std::uint32_t mask;
  const char* text;
};
// In lookup order.
std::span<const WarningRow> Warnings();

// Motor types (object 300Dh sub 2)
struct MotorTypeRow {
  std::uint32_t id;
  const char* name;
};
// The name of a motor type id, or "" when it is not listed.
const char* MotorTypeName(std::uint32_t id);

// Dictionaries (each ends with index 0)
const DictionaryEntry* ParameterDictionary();   // "ccr"
const DictionaryEntry* IoFunctionDictionary();  // LXM32M, "ccr"
const DictionaryEntry* EncoderDictionary();     // LXM32M, "ccr"
const DictionaryEntry* Iom1Dictionary();        // LXM32M, "ccr"
const DictionaryEntry* MotorDictionary();       // LXM32M, "cfm"

// What the start-up downloads.
// The drive-side PDO communication rows; the inhibit times in 100 us units.
struct CommRows {
  PdoCommRecord rows[9];
};
CommRows PdoCommunication(int encoder_inhibit, int iom_inhibit);
// The base mapping, the anticipation mapping (receive 3), and the LXM32M rows (with or without
// the IOM1 analog outputs); each ends with kind 0.
const PdoMapRecord* BaseMapping();
const PdoMapRecord* AnticipationMapping();
const PdoMapRecord* Lxm32mMapping(bool analog_outputs);
const ObjectRecord* StartupObjects();

// Point tables (each ends with kind 0)
const ACC_POINT* StatusPoints();
const ACC_POINT* ParameterPoints();
const ACC_POINT* RampPoints();
const ACC_POINT* PositionRegisterPoints();
const ACC_POINT* BaseIoPoints();  // LXM32i and LXM32A
const ACC_POINT* Lxm32mIoPoints();

// The phase and the status log.
// The state names, comma-separated, a comma after the last.
extern const char kPhaseStates[];
// Names of the set bits of a status or control word in an operating mode (display 0-7; another
// value counts as 0), concatenated from bit 0 upward, each ending with a blank.
void StatusBitNames(std::uint16_t status, int mode, char* out, std::size_t size);
void ControlBitNames(std::uint16_t control, int mode, char* out, std::size_t size);
const char* OperatingModeName(int mode);

}  // namespace lxm32
