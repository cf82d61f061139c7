#pragma once
// The characters a file name on the printer's drives may not hold, replaced where a name is made
// from an operator's text (the logs archive's order number, the parameter backup's name).
//
// Threads: any.

#include <cstddef>
#include <string>

// Every one of "/\|<>*?:" from position `from` on becomes '_' (a drive prefix before it stays).
std::string ReplaceFileNameChars(std::string name, std::size_t from = 0);
