#pragma once
// Device configuration files (".ccr", in "DeviceConfigs") and the device's parameter
// dictionaries: loading a file into the node by SDO, writing single objects with a named error,
// and dumping the dictionaries' objects, read from the node, in the same line format.
//
// These are the device's operations LoadConfigFile, WriteObject, WriteValue and
// DumpDictionaries; they live beside the accessor, which the device base cannot see, and take
// the device as their first argument. They run on the caller's thread (a device's start-up, the
// device monitor) and transfer through the device's accessor.
// The line format is in config_line.h.

#include <cstdint>

#include "fieldbus/config_line.h"

class QELdrv;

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
