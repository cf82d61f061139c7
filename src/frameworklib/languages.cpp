/*
 * Loads a text table of translations and replaces "<key>" marks in texts with the current
 * language's wording. The first line of the file gives the language codes, the second their
 * display names, and each further line one key with its texts. LoadLanguages sorts the rows by
 * key, which the binary search in Find depends on. SetLanguage picks the column that Translate
 * reads. Loading rewrites the rows without a lock, so it must be finished before other threads
 * translate.
 */
#include "frameworklib/languages.h"

#include <algorithm>

#include "frameworklib/bounded_file.h"
#include "platform/code_page.h"
#include "platform/files.h"

namespace {

template <typename Char>
bool IsSeparator(Char c) {
  return c == Char(',') || c == Char(';');
}

// Cuts a text at "," and ";" into its fields, empty ones included.
template <typename Char>
std::vector<std::basic_string<Char>> Fields(std::basic_string_view<Char> text) {
  std::vector<std::basic_string<Char>> out;
  std::size_t start = 0;
  // Running one past the end emits the last field too: "a;;b" gives "a", "" and "b", and an empty
  // text gives one empty field, so AddRow can rely on fields[0].
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || IsSeparator(text[i])) {
      out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The same without empty fields, as the header lines are cut.
template <typename Char>
std::vector<std::basic_string<Char>> Tokens(std::basic_string_view<Char> text) {
  auto out = Fields(text);
  std::erase_if(out, [](const auto& f) { return f.empty(); });
  return out;
}

std::string WithoutLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// A table row is a single line, so "|" stands for a line break within a text.
std::wstring LineBreaks(std::wstring text) {
  std::replace(text.begin(), text.end(), L'|', L'\n');
  return text;
}

}  // namespace

bool LanguageTable::LoadLanguages(const char* path) {
  // Emptied before the file is opened, so a failed load leaves no old rows behind.
  codes_.clear();
  names_.clear();
  rows_.clear();
  current_.store(0);
  platform::File file;
  if (!path || !file.Open(path, platform::File::Mode::Read, true)) return false;
  file.SetReadLimit(file_limits::kLanguages);
  std::string line;
  std::vector<std::string> codes;
  if (file.ReadLine(line, kMaxLineChars)) codes = Tokens<char>(WithoutLineEnd(line));
  if (codes.size() > kMaxLanguages) codes.resize(kMaxLanguages);
  if (file.ReadLine(line, kMaxLineChars))
    names_ = Tokens<wchar_t>(platform::Utf8ToWideLenient(WithoutLineEnd(line)));
  // Makes one name per code, since AddLanguageRows indexes names_ by code: missing names become
  // empty, surplus ones are dropped.
  names_.resize(codes.size());
  for (const std::string& code : codes) codes_.push_back("<" + code + ">");
  AddLanguageRows(codes);
  while (file.ReadLine(line, kMaxLineChars)) AddRow(WithoutLineEnd(line));
  if (file.OverReadLimit()) {
    // A table cut anywhere would translate some keys and not others: none is used.
    LogFileTooLarge(path, file_limits::kLanguages);
    codes_.clear();
    names_.clear();
    rows_.clear();
    return false;
  }
  // Equal keys keep their order and Find returns the first, so a language row wins over a file row
  // with the same key, and an earlier line over a later one.
  std::stable_sort(rows_.begin(), rows_.end(),
                   [](const LanguageRow& a, const LanguageRow& b) { return a.key < b.key; });
  return true;
}

// Row i has code i as key and the language's display name as every text, so that "<EN>" shows
// the name of that language whatever the language shown.
void LanguageTable::AddLanguageRows(const std::vector<std::string>& codes) {
  const std::size_t count = codes.size();
  for (std::size_t i = 0; i < count; ++i) {
    std::wstring text = names_[i];
    // With codes EN and DE and names English and Deutsch, the rows read "English" and "Deutsch -
    // DE".
    if (i > 0) text += L" - " + platform::Utf8ToWideLenient(codes[i]);
    if (text.size() > kMaxLanguageRowChars) text.resize(kMaxLanguageRowChars);
    rows_.push_back({codes[i], std::vector<std::wstring>(count, text)});
  }
}

void LanguageTable::AddRow(const std::string& line) {
  // Without any codes a row still gets one text, so Translate has a column to show.
  const std::size_t count = std::max<std::size_t>(codes_.size(), 1);
  const std::vector<std::wstring> fields = Fields<wchar_t>(platform::Utf8ToWideLenient(line));
  LanguageRow row;
  // The key keeps its "#" part: "Open#2;Auf" has key "Open#2" and first text "Open". That allows
  // several keys with the same first text.
  row.key = line.substr(0, std::min(line.size(), line.find_first_of(",;")));
  // Field 1 is the key and the first language's text; from its "#" on it is key only.
  std::wstring first = fields[0];
  if (const std::size_t hash = first.find(L'#'); hash != std::wstring::npos) first.resize(hash);
  row.texts.reserve(count);
  row.texts.push_back(LineBreaks(std::move(first)));
  // An empty field, or one the line does not have, shows the first language's text.
  for (std::size_t k = 1; k < count; ++k)
    row.texts.push_back(k < fields.size() && !fields[k].empty() ? LineBreaks(fields[k]) : row.texts[0]);
  rows_.push_back(std::move(row));
}

const LanguageTable::LanguageRow* LanguageTable::Find(std::string_view key) const {
  const auto it = std::lower_bound(rows_.begin(), rows_.end(), key,
                                   [](const LanguageRow& r, std::string_view k) { return r.key < k; });
  return it != rows_.end() && it->key == key ? &*it : nullptr;
}

void LanguageTable::SetLanguage(int index) {
  const int count = LanguageCount();
  // An empty table is handled apart because clamp needs an upper bound not below the lower one.
  current_.store(count == 0 ? 0 : std::clamp(index, 0, count - 1), std::memory_order_relaxed);
}

// With the row "Open#2;Auf" and the second language, "<Open#2> 5" becomes "Auf 5". Text outside
// the marks is only converted. The result code reaches colour only while CheckLocalization()
// holds; otherwise colour is set to 0.
std::wstring LanguageTable::Translate(std::string_view text, int* colour) const {
  const std::string_view work = text.substr(0, std::min(text.size(), kMaxTextChars));
  const auto report = [&](int c) {
    if (colour) *colour = CheckLocalization() ? c : 0;
  };
  std::wstring out;
  if (work.find('<') == std::string_view::npos) {
    report(kNoKey);
    return platform::AnsiToWide(work);
  }
  int result = kAllKeysFound;
  const std::size_t language = static_cast<std::size_t>(CurrentLanguage());
  std::size_t pos = 0;
  for (std::size_t open; (open = work.find('<', pos)) != std::string_view::npos;) {
    out += platform::AnsiToWide(work.substr(pos, open - pos));
    const std::size_t close = work.find('>', open + 1);
    if (close == std::string_view::npos) {
      // An unclosed "<": the text as it is.
      report(kKeyMissing);
      // Parts already translated are dropped as well. A text cut at kMaxTextChars inside a key
      // ends here too.
      return platform::AnsiToWide(work);
    }
    const std::string_view key = work.substr(open + 1, close - open - 1);
    if (const LanguageRow* row = Find(key)) {
      out += row->texts[std::min(language, row->texts.size() - 1)];
    } else {
      out += LineBreaks(platform::AnsiToWide(key));
      // One missing key decides the result for the whole text; later hits do not reset it.
      result = kKeyMissing;
    }
    pos = close + 1;
  }
  out += platform::AnsiToWide(work.substr(pos));
  report(result);
  return out;
}

// Brackets are removed wherever they stand, paired or not: "<EN> 1" gives "EN 1".
std::string StripKeyBrackets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text)
    if (c != '<' && c != '>') out += c;
  return out;
}
