/*
 * Loads small CSV language tables from a temporary working folder and checks what LanguageTable
 * makes of them. The first line of a table holds the language codes, the second the language
 * names, and the later ones a key with its translations. The tests select a language, translate
 * texts with keys in angle brackets, and compare both the text and the colour that reports missing
 * keys. The remaining tests cover absent, endless, overlong and nearly empty files, and the
 * removal of key brackets.
 */
#include "frameworklib/languages.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace {

constexpr int kRed = LanguageTable::kKeyMissing;

class LanguagesTest : public ::testing::Test {
 protected:
  // The table mixes commas with semicolons and CR LF with a bare LF, and has empty and absent
  // fields, so one load covers these variants. Checking is switched on because the colours depend
  // on it.
  void SetUp() override {
    dir_.Write("Languages.csv",
               "EN,IT;DE\r\n"
               "English,Italiano;Deutsch\r\n"
               "Retry;Riprova;Wiederholen\r\n"
               "Open#2,Apri,\r\n"
               "Open,Apri il file,Oeffnen\r\n"
               "Ink|Unit,Unita|inchiostro,\r\n"
               "Z\xc3\xbcrich,Zurigo,Z\xc3\xbcrich\r\n"
               "Only\n");
    ASSERT_TRUE(table_.LoadLanguages());
    table_.SetCheckLocalization(true);
  }
  // The chosen language stays set in table_ after the call.
  std::wstring In(int language, const char* text, int* colour = nullptr) {
    table_.SetLanguage(language);
    return table_.Translate(text, colour);
  }
  testing_support::TempWorkDir dir_;
  LanguageTable table_;
};

TEST_F(LanguagesTest, ReadsCodesNamesAndRows) {
  EXPECT_EQ(table_.LanguageCount(), 3);
  EXPECT_EQ(table_.LanguageCodes(), (std::vector<std::string>{"<EN>", "<IT>", "<DE>"}));
  EXPECT_EQ(table_.LanguageNames(), (std::vector<std::wstring>{L"English", L"Italiano", L"Deutsch"}));
  // "Open#2" and "Open" are separate keys with separate translations; the part from '#' is dropped
  // when the key's own text is shown.
  const struct {
    const char* what;
    int language;
    const char* text;
    const wchar_t* want;
  } cases[] = {
      {"a key's own text", 0, "<Open#2>", L"Open"},
      {"its translation", 1, "<Open#2>", L"Apri"},
      {"an empty field", 2, "<Open#2>", L"Open"},
      {"another key of the same word", 1, "<Open>", L"Apri il file"},
      {"a line without the language's field", 2, "<Only>", L"Only"},
      {"'|' in translations breaks lines", 1, "<Ink|Unit>", L"Unita\ninchiostro"},
      {"... and in the first language", 2, "<Ink|Unit>", L"Ink\nUnit"},
      {"UTF-8 keys", 1, "<Z\xc3\xbcrich>", L"Zurigo"},
      {"a language's code gives its name", 2, "<EN>", L"English"},
      {"... with its code after the first", 0, "<IT>", L"Italiano - IT"},
      {"text around keys, '|' outside kept", 1, "A|<Retry> <Open#2>!", L"A|Riprova Apri!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int colour = 0;
    EXPECT_EQ(In(c.language, c.text, &colour), c.want);
    EXPECT_EQ(colour, LanguageTable::kAllKeysFound);
  }
}

TEST_F(LanguagesTest, CheckColours) {
  // The last literal is split because a hex escape would otherwise take the following 'e' as one
  // more digit. Its bytes are not valid UTF-8, so they must be read as windows-1252.
  const struct {
    const char* what;
    const char* text;
    const wchar_t* want;
    int colour;
  } cases[] = {
      {"no key", "Plain|text", L"Plain|text", LanguageTable::kNoKey},
      {"missing key", "<Nope|here> and <Retry>", L"Nope\nhere and Riprova", kRed},
      {"'<' without '>'", "<Retry> <Open", L"<Retry> <Open", kRed},
      {"windows-1252 text", "Gr\xf6\xdf" "e", L"Gr\u00f6\u00dfe", LanguageTable::kNoKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from -1 shows that Translate itself sets the colour, also when the text has no key.
    int colour = -1;
    EXPECT_EQ(In(1, c.text, &colour), c.want);
    EXPECT_EQ(colour, c.colour);
  }
  // With checking off, a missing key no longer turns the text red: the colour is 0.
  table_.SetCheckLocalization(false);
  int colour = -1;
  table_.Translate("<Nope>", &colour);
  EXPECT_EQ(colour, 0);
}

TEST_F(LanguagesTest, SetLanguageStaysWithinTheLanguages) {
  // With three languages the highest index is 2, so 99 ends there and -1 ends at 0. A table
  // without languages stays at 0.
  table_.SetLanguage(99);
  EXPECT_EQ(table_.CurrentLanguage(), 2);
  table_.SetLanguage(-1);
  EXPECT_EQ(table_.CurrentLanguage(), 0);
  LanguageTable empty;
  empty.SetLanguage(5);
  EXPECT_EQ(empty.CurrentLanguage(), 0);
}

TEST_F(LanguagesTest, MissingFileShowsKeysWithoutBrackets) {
  LanguageTable table;
  EXPECT_FALSE(table.LoadLanguages("nothing.csv"));
  table.SetCheckLocalization(true);
  int colour = 0;
  // The bar between the two keys is plain text and stays; the one inside a key becomes a line
  // break, even for a key that is not found.
  EXPECT_EQ(table.Translate("<Retry>|<A|B>", &colour), L"Retry|A\nB");
  EXPECT_EQ(colour, kRed);
}

TEST_F(LanguagesTest, ATableLinkedToADeviceThatNeverEndsIsRefused) {
  // Reading this link to its end would never finish, so the load has to give up by itself.
  ASSERT_EQ(::symlink("/dev/zero", "Zero.csv"), 0);
  LanguageTable table;
  EXPECT_FALSE(table.LoadLanguages("Zero.csv"));
  EXPECT_EQ(table.Translate("<Retry>"), L"Retry");
}

TEST_F(LanguagesTest, OverlongLinesAndTexts) {
  // A line past 1022 characters: its rest is read as a line of its own.
  const std::string translation(1017, 'a');
  // "Long," and the 1017 letters make exactly 1022 characters. The Italian field is therefore
  // whole, while ",rest,more" falls on the next line and German has no field for this key.
  dir_.Write("Long.csv", "EN,IT,DE\nEnglish,Italiano,Deutsch\nLong," + translation + ",rest,more\nShort,Corto\n");
  LanguageTable table;
  ASSERT_TRUE(table.LoadLanguages("Long.csv"));
  table.SetLanguage(1);
  EXPECT_EQ(table.Translate("<Long>"), std::wstring(translation.begin(), translation.end()));
  table.SetLanguage(2);
  EXPECT_EQ(table.Translate("<Long>"), L"Long");
  table.SetLanguage(1);
  EXPECT_EQ(table.Translate("<Short>"), L"Corto");

  // Texts are taken up to 1023 characters.
  EXPECT_EQ(table.Translate(std::string(1100, 'x')).size(), 1023u);
  // 1020 letters leave room for three more characters. The key is cut to "<Sh", has no closing
  // bracket and stays plain text.
  const std::string cut_key = std::string(1020, 'x') + "<Short>";
  EXPECT_EQ(table.Translate(cut_key), std::wstring(1020, L'x') + L"<Sh");
}

TEST_F(LanguagesTest, HeaderOnlyAndEmptyFiles) {
  dir_.Write("Header.csv", "EN;IT\n");
  LanguageTable table;
  ASSERT_TRUE(table.LoadLanguages("Header.csv"));
  EXPECT_EQ(table.LanguageCount(), 2);
  EXPECT_EQ(table.LanguageNames(), (std::vector<std::wstring>{L"", L""}));
  table.SetLanguage(1);
  // The language name is empty here, so just the separator and the code remain.
  EXPECT_EQ(table.Translate("<IT>"), L" - IT");
  // Loading into a table already in use replaces its contents: the two languages from the header
  // file are gone. An empty file still counts as loaded.
  dir_.Write("Empty.csv", "");
  ASSERT_TRUE(table.LoadLanguages("Empty.csv"));
  EXPECT_EQ(table.LanguageCount(), 0);
  EXPECT_EQ(table.Translate("<Key>"), L"Key");
}

TEST(StripKeyBracketsTest, RemovesBothBrackets) {
  // A bracket without a partner is removed too, and '|' is kept.
  EXPECT_EQ(StripKeyBrackets("<Ink Supply unit>|CAN <x"), "Ink Supply unit|CAN x");
  EXPECT_EQ(StripKeyBrackets(""), "");
}

}  // namespace
