/*
 * Works on its own copy of the text and returns it with the refused characters replaced.
 */
#include "ui/file_name_chars.h"

#include <cstring>

std::string ReplaceFileNameChars(std::string name, std::size_t from) {
  static constexpr char kRefused[] = "/\\|<>*?:";
  // strchr also matches the terminating zero, hence the separate test for a zero byte.
  for (std::size_t i = from; i < name.size(); ++i)
    if (name[i] != '\0' && std::strchr(kRefused, name[i]) != nullptr) name[i] = '_';
  return name;
}
