#pragma once
// Languages and translation. Texts of the user interface and of error messages carry their
// translatable words in angle brackets ("<Retry>", "<Ink Supply unit>|CAN aux reinit phase 2
// failed"); Translate replaces every bracketed key by its text in the current language, read from
// "Languages.csv". In the localisation-check mode Translate also reports by a colour whether every
// key of a text was found, so that the user interface can draw untranslated texts in red.
//
// Threads: LoadLanguages runs once at start-up, before any other thread translates; afterwards
// the table is read-only and Translate may run on any thread. SetLanguage and
// SetCheckLocalization may be called from any thread at any time.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class LanguageTable {
 public:
  static constexpr const char* kFileName = "Languages.csv";
  // Lines of the file are read up to this many characters at a time; the rest of a longer line
  // is read as a line of its own.
  static constexpr std::size_t kMaxLineChars = 1022;
  // Translate works on at most this many characters of its text.
  static constexpr std::size_t kMaxTextChars = 1023;
  // Translate's colours (0x00BBGGRR) in the localisation-check mode.
  static constexpr int kAllKeysFound = 0x010101;  // black, but not 0
  static constexpr int kKeyMissing = 0x0000FF;    // red: a key not found or a "<" without ">"
  static constexpr int kNoKey = 0x0064A0;         // brown: the text holds no key
  static constexpr std::size_t kMaxLanguages = 255;
  static constexpr std::size_t kMaxLanguageRowChars = 79;

  // Reads the table from the file (line 1 the language codes, line 2 their names, then one key
  // and its translations per line, separated by "," or ";"). A file that cannot be opened leaves
  // the table empty and gives false: every key then shows as itself without its brackets.
  bool LoadLanguages(const char* path = kFileName);

  // The text with every bracketed key replaced by its translation in the current language; a
  // key not in the table shows without its brackets, "|" turned into line breaks. colour (when
  // given) receives the check colour in the localisation-check mode, else 0.
  std::wstring Translate(std::string_view text, int* colour = nullptr) const;

  // Selects the shown language, limited to the languages known (0 when there are none).
  void SetLanguage(int index);
  int CurrentLanguage() const { return current_.load(std::memory_order_relaxed); }
  int LanguageCount() const { return static_cast<int>(codes_.size()); }
  void SetCheckLocalization(bool on) { check_.store(on, std::memory_order_relaxed); }
  bool CheckLocalization() const { return check_.load(std::memory_order_relaxed); }
  // The codes of line 1, each in "<" and ">", and the names of line 2.
  const std::vector<std::string>& LanguageCodes() const { return codes_; }
  const std::vector<std::wstring>& LanguageNames() const { return names_; }

 private:
  struct LanguageRow {
    std::string key;                  // as read, "#" part included
    std::vector<std::wstring> texts;  // one per language (at least one)
  };
  void AddLanguageRows(const std::vector<std::string>& codes);
  void AddRow(const std::string& line);
  const LanguageRow* Find(std::string_view key) const;

  std::vector<std::string> codes_;
  std::vector<std::wstring> names_;
  std::vector<LanguageRow> rows_;  // sorted by key in byte order
  std::atomic<int> current_{0};
  std::atomic<bool> check_{false};
};

// The text without its "<" and ">" characters (for logs and web pages, which show no
// translations).
std::string StripKeyBrackets(std::string_view text);
