#pragma once
// Device configuration files (".ccr", in "DeviceConfigs") and the device's parameter
// dictionaries: loading a file into the node by SDO, writing single objects with a named error,
// and dumping the dictionaries' objects, read from the node, in the same line format.
//
// These are the device's operations LoadConfigFile, WriteObject, WriteValue and
// DumpDictionaries; they live beside the accessor, which the device base cannot see, and take
// the device as their first argument. They run on the caller's thread (a device's start-up, the
// device monitor) and transfer through the device's accessor.
//
// Line format, one object a line (lines of at most 259 characters):
//   0x6083,  0, 4,10,27,00,00<tabs and free text>
// the index ("0x%4X"), the sub-index ("%2d"), the data length, then "," and two hex digits per
// data byte in SDO order (least significant first). Lines starting with '/' or '#' are comments.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class QELdrv;

struct ConfigLine {
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
  int length = 0;  // 0: the line names the object but carries no data (a failed read's dump)
  std::array<std::uint8_t, 16> data{};
};

enum class ConfigLineKind : std::uint8_t { Object, Skip, Bad };

// Parses one line (without its line end). Skip for comments and blank lines; Bad with the
// reason in *why for anything else that is not an object line.
ConfigLineKind ParseConfigLine(std::string_view line, ConfigLine* out, std::string* why);

// The object part of a line: "0x%4X, %2d, %d" and ",%02X" per byte.
std::string FormatConfigLine(std::uint16_t index, std::uint8_t sub, const std::uint8_t* data,
                             int length);

// Writes the objects of a configuration file to the device's node. With compare, each object is
// read first and written only when the node's bytes differ; *changed (when given) tells whether
// any differed. 0 done; 2 the file cannot be opened; 5 a transfer failed or a line is not an
// object line (logged in the device's category).
int LoadConfigFile(QELdrv& device, const char* path, bool compare, bool* changed);

// An SDO write through the device's accessor. A failed write of an object that one of the
// device's dictionaries names is posted as device error 434 with the object's index, sub-index
// and name (the fieldbus's SDO error is cleared then); false on any failure.
bool WriteObject(QELdrv& device, std::uint16_t index, std::uint8_t sub, int length,
                 const void* data, const char* layout);
// The first `length` bytes (at most 8) of value, least significant first.
bool WriteValue(QELdrv& device, std::uint16_t index, std::uint8_t sub, int length,
                std::uint64_t value, const char* layout);

// Writes every dictionary's objects, read from the node, into "<device>.<dictionary>" in the
// working directory; consecutive dictionaries of one name share a file.
void DumpDictionaries(QELdrv& device);
