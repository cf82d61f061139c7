#pragma once
// Reads any bytes as "Languages.csv". The table holds at most 255 languages, a name per code,
// and every key that a line of the file names is found again by Translate in every language
// (the reader keeps what it read reachable); Translate never fails on any text, under any
// language index, with or without the localisation check. Shared by the fuzz target and the
// regression test.

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "frameworklib/languages.h"

namespace languages_fuzz {

// The lines as the file holds them, cut at LF (with any CR before it).
inline std::vector<std::string> Lines(std::string_view bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    out.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

inline std::string CheckLanguages(std::string_view bytes) {
  {
    std::ofstream out(LanguageTable::kFileName, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  LanguageTable table;
  if (!table.LoadLanguages(LanguageTable::kFileName)) return "a table within its limits was refused";
  const std::size_t count = table.LanguageCodes().size();
  if (count > LanguageTable::kMaxLanguages) return "more than 255 languages";
  if (table.LanguageNames().size() != count) return "names and codes differ in number";
  for (const std::string& code : table.LanguageCodes())
    if (code.size() < 2 || code.front() != '<' || code.back() != '>') return "code not in brackets";

  const std::vector<std::string> lines = Lines(bytes);
  // A key is found when its line was read whole: no stray CR or NUL, short enough, and the key
  // itself free of the brackets and separators that Translate or the reader cut at.
  std::vector<std::string> keys;
  // Lines from the third on are key lines whatever the reader made of longer first lines.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (line.size() + 1 >= LanguageTable::kMaxLineChars) continue;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_of(std::string("\r\0", 2)) != std::string::npos) continue;
    const std::string key = line.substr(0, line.find_first_of(",;"));
    if (key.find_first_of("<>") == std::string::npos) keys.push_back(key);
  }
  // A code is a key too, when its bracketed form fits the text that Translate works on: a first
  // line cut at the line length can leave a code longer than that.
  for (const std::string& code : table.LanguageCodes())
    if (code.find_first_of("<>", 1) == code.size() - 1 && code.size() <= LanguageTable::kMaxTextChars)
      keys.push_back(code.substr(1, code.size() - 2));

  // The edges of the language index and one inside.
  const int n = static_cast<int>(count);
  for (const int language : {-1, 0, n / 2, n - 1, n}) {
    table.SetLanguage(language);
    if (table.CurrentLanguage() < 0 || (count > 0 && table.CurrentLanguage() >= static_cast<int>(count)))
      return "language index outside the table";
    table.SetCheckLocalization(true);
    for (const std::string& key : keys) {
      int colour = 0;
      (void)table.Translate("<" + key + ">", &colour);
      if (colour != LanguageTable::kAllKeysFound)
        return "key \"" + key + "\" of the file not found in language " + std::to_string(language);
    }
    for (const std::string& line : lines) {
      int colour = -1;
      (void)table.Translate(line, &colour);
      if (colour != LanguageTable::kAllKeysFound && colour != LanguageTable::kKeyMissing &&
          colour != LanguageTable::kNoKey)
        return "unknown check colour";
      table.SetCheckLocalization(false);
      (void)table.Translate(line, &colour);
      if (colour != 0) return "a check colour without the check";
      table.SetCheckLocalization(true);
    }
  }
  return "";
}

}  // namespace languages_fuzz
