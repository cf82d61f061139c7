#include "frameworklib/utils.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/writefilter.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

constexpr std::int64_t kSat12Dec2026 = 1'797'096'605;  // 2026-12-12 17:30:05 UTC

// Sets the time zone for one test and restores the previous one.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(FormatTimeTest, FlagsInTheirOrder) {
  const struct { int flags; std::int64_t seconds; int ms; const char* want; } cases[] = {
      {0x01 | 0x02, kSat12Dec2026, 0, "12/12/26 17:30:05"},
      {0x20 | 0x02, kSat12Dec2026, 0, "12/12/2026 17:30:05"},
      {0x01 | 0x02 | 0x04, kSat12Dec2026, 42, "12/12/26 17:30:05.042"},
      {0x01, kSat12Dec2026, 0, "12/12/26 "},
      {0x10, kSat12Dec2026, 0, "261212"},
      {0x41, kSat12Dec2026, 0, "12/12/26 17:30"},
      {0x02 | 0x10, kSat12Dec2026, 0, "17:30:05261212"},
      {0x01, 0, 0, "00/00/00"},
      {0x20, 0, 0, "00/00/0000"},
      {0x01 | 0x02, 0, 0, "00/00/0000:00:00"},
      {0x08, 90061, 0, "1:01:01:01"},
      {0x08, 3661, 0, "1:01:01"},
      {0x08 | 0x01 | 0x02, 59, 0, "0:00:59"},
      {0, kSat12Dec2026, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    char buffer[kFormatTimeBufferSize];
    EXPECT_STREQ(FormatTime(buffer, c.flags, c.seconds, c.ms, true), c.want);
  }
}

TEST(FormatTimeTest, LocalUnlessUniversalOrEmbedded) {
  ScopedTimeZone zone("PLX-2");  // two hours east of UTC, no daylight saving
  char buffer[kFormatTimeBufferSize];
  EXPECT_STREQ(FormatTime(buffer, 0x02, kSat12Dec2026, 0, false), "19:30:05");
  EXPECT_STREQ(FormatTime(buffer, 0x02, kSat12Dec2026, 0, true), "17:30:05");
  EmbeddedEditionFlag = true;
  EXPECT_STREQ(FormatTime(buffer, 0x02, kSat12Dec2026, 0, false), "17:30:05");
  EmbeddedEditionFlag = false;
}

TEST(FormatTimeTest, StaticBuffersRotateAfterTen) {
  char* first = FormatTime(nullptr, 0x10, kSat12Dec2026, 0, true);
  char* second = FormatTime(nullptr, 0x10, kSat12Dec2026 + 86400, 0, true);
  for (int i = 2; i < 10; ++i) FormatTime(nullptr, 0x10, kSat12Dec2026, 0, true);
  char* eleventh = FormatTime(nullptr, 0x02, kSat12Dec2026, 0, true);
  EXPECT_EQ(eleventh, first);
  EXPECT_STREQ(first, "17:30:05") << "the eleventh call overwrote the first one's text";
  EXPECT_STREQ(second, "261213");
}

TEST(FormatTimeTest, OddInputStaysInsideTheBuffer) {
  char buffer[kFormatTimeBufferSize];
  // Every flag but the duration: 43 characters are cut to 39.
  EXPECT_EQ(std::strlen(FormatTime(buffer, 0x77, kSat12Dec2026, 5, true)), 39u);
  EXPECT_EQ(std::strlen(FormatTime(nullptr, 0x77, kSat12Dec2026, 5, true)), 39u);
  EXPECT_STREQ(FormatTime(buffer, 0x03, std::numeric_limits<std::int64_t>::max(), 0, true), "")
      << "a time that cannot be broken down";
  const std::int64_t longest = std::numeric_limits<std::int64_t>::min();
  EXPECT_LT(std::strlen(FormatTime(buffer, 0x08, longest, 0, true)), kFormatTimeBufferSize);
}

TEST(Crc32Test, MatchesIeee8023) {
  const auto* abc = reinterpret_cast<const std::uint8_t*>("abc");
  EXPECT_EQ(Crc32(abc, 3), 0x352441C2u);
  std::uint8_t data[4096];
  for (std::size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  EXPECT_EQ(Crc32(data, sizeof data), crc32(0, data, sizeof data));
  EXPECT_EQ(Crc32(nullptr, 5), 0u);
  EXPECT_EQ(Crc32(abc, -1), 0u);
}

// Runs in a new process, where nothing has drawn from the table yet.
[[noreturn]] void DrawFromUntouchedTable() {
  RandomGenerator a;
  const std::uint32_t want[] = {1804289383, 846930886, 1681692777, 1714636915, 1957747793};
  bool ok = true;
  for (std::uint32_t w : want) ok = ok && a.Next() == w;
  // A second generator starts at the same words but sees what the first one changed.
  RandomGenerator b;
  ok = ok && b.Next() != want[0];
  std::exit(ok ? 0 : 1);
}

TEST(RandomGeneratorTest, FreshProcessDrawsTheDefaultSequenceFromOneSharedTable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-runs only this test in a new process
  EXPECT_EXIT(DrawFromUntouchedTable(), testing::ExitedWithCode(0), "");
}

TEST(RandomGeneratorTest, FollowsTheLaggedFibonacciRecurrence) {
  RandomGenerator g;
  std::vector<std::uint32_t> out;
  for (int i = 0; i < 400; ++i) out.push_back(g.Next());
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_LT(out[i], 1u << 31);
    if (i < 31) continue;
    // Each result is the sum of the words written 31 and 3 draws earlier, less its lowest bit.
    const std::uint32_t sum = (out[i - 31] + out[i - 3]) & 0x7FFFFFFF;
    EXPECT_TRUE(out[i] == sum || out[i] == ((sum + 1) & 0x7FFFFFFF)) << "draw " << i;
  }
}

TEST(RandomGeneratorTest, GeneratorsOnSeveralThreads) {
  auto draw = [] {
    RandomGenerator g;
    for (int i = 0; i < 20000; ++i) ASSERT_LT(g.Next(), 1u << 31);
  };
  std::thread t1(draw), t2(draw);
  t1.join();
  t2.join();
}

class TextLinesTest : public testing::Test {
 protected:
  testing_support::TempWorkDir dir_;
};

TEST_F(TextLinesTest, CutsLinesAtLf) {
  const struct { const char* what; std::string bytes; std::vector<std::string> want; } cases[] = {
      {"CR LF and LF", "A\r\nB\n", {"A", "B"}},
      {"no final LF", "A\nB", {"A"}},
      {"empty lines", "\n\r\n", {"", ""}},
      {"only the CR before LF goes", "A\r\r\nB\rC\n", {"A\r", "B\rC"}},
      {"NUL inside a line", std::string("x\0y\nz\n", 6), {"x", "z"}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.Write("index.txt", c.bytes);
    TextLines t;
    t.Load("index.txt");
    ASSERT_EQ(t.count(), static_cast<int>(c.want.size()));
    for (int k = 0; k < t.count(); ++k) EXPECT_EQ(t.lines()[k], c.want[k]);
    EXPECT_EQ(t.line(t.count()), nullptr);
  }
}

TEST_F(TextLinesTest, MissingFileAndReloadAndFree) {
  TextLines t;
  EXPECT_EQ(t.Load("missing.txt").count(), 0);
  EXPECT_EQ(t.Load(nullptr).count(), 0);
  dir_.Write("Logs/index.txt", "one\ntwo\n");
  EXPECT_EQ(t.Load("Logs\\index.txt").count(), 2);
  dir_.Write("other.txt", "three\n");
  ASSERT_EQ(t.Load("other.txt").count(), 1) << "a second load replaces the first";
  EXPECT_STREQ(t.line(0), "three");
  t.Free();
  EXPECT_EQ(t.count(), 0);
  EXPECT_EQ(t.line(0), nullptr);
}

TEST_F(TextLinesTest, SplitLineLikeStrtok) {
  dir_.Write("index.txt", ";12;ab;;cd ef\nsolo\n");
  TextLines t;
  t.Load("index.txt");
  char *a, *b, *c, *d, *e;
  EXPECT_EQ(t.SplitLine(0, "; ", &a, &b, &c, &d, &e, nullptr), 4);
  EXPECT_STREQ(a, "12");
  EXPECT_STREQ(b, "ab");
  EXPECT_STREQ(c, "cd");
  EXPECT_STREQ(d, "ef");
  EXPECT_EQ(e, nullptr);

  char* untouched = a;
  EXPECT_EQ(t.SplitLine(1, ";", &a, nullptr, &untouched), 1) << "the null argument ends the list";
  EXPECT_STREQ(a, "solo");
  EXPECT_STREQ(untouched, "12");

  a = b = untouched;
  EXPECT_EQ(t.SplitLine(7, ";", &a, &b, nullptr), 0);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
}

TEST(JoinPathTest, InsertsOneSeparatorOnlyWhenNeeded) {
  const struct { const char* a; const char* b; const char* want; } cases[] = {
      {"C:\\Plexa", "Updates", "C:\\Plexa\\Updates"},
      {"C:\\Plexa\\", "Updates", "C:\\Plexa\\Updates"},
      {"C:/Plexa/", "Updates", "C:/Plexa/Updates"},
      {"C:\\Plexa", "\\Updates", "C:\\Plexa\\Updates"},
      {"C:\\Plexa", "/Updates", "C:\\Plexa/Updates"},
      {"C:\\Plexa\\", "\\Updates", "C:\\Plexa\\\\Updates"},
      {"", "Updates", "Updates"},
      {"C:\\Plexa", "", "C:\\Plexa"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " + " + c.b);
    EXPECT_EQ(JoinPath(std::string(c.a), std::string(c.b)), c.want);
    const std::string sa(c.a), sb(c.b), want(c.want);
    EXPECT_EQ(JoinPath(std::wstring(sa.begin(), sa.end()), std::wstring(sb.begin(), sb.end())),
              std::wstring(want.begin(), want.end()));
  }
}

TEST(UtfTest, RoundTripsEveryPlane) {
  const struct { const char* utf8; std::wstring wide; } cases[] = {
      {"", L""},
      {"abc", L"abc"},
      {"Gr\xC3\xBC\xC3\x9F" "e", L"Gr\u00FC\u00DFe"},
      {"\xC2\x80\xDF\xBF", L"\u0080\u07FF"},
      {"\xE0\xA0\x80\xEF\xBF\xBF", L"\u0800\uFFFF"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", L"\u65E5\u672C"},
      {"\xF0\x9F\x98\x80 x", L"\U0001F600 x"},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", L"\U00010000\U0010FFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(ToUtf16(c.utf8), c.wide);
    EXPECT_EQ(ToUtf8(c.wide), c.utf8);
  }
}

TEST(UtfTest, SurrogatePairInWideTextIsOneCharacter) {
  EXPECT_EQ(ToUtf8(std::wstring{0xD83D, 0xDE00, L'!'}), "\xF0\x9F\x98\x80!");
  EXPECT_EQ(ToUtf8(std::wstring(L"ab\0cd", 5)), "ab") << "up to the first NUL";
}

TEST(UtfTest, InvalidTextThrows) {
  const char* bad_utf8[] = {
      "\x80",              // stray continuation byte
      "a\xC3",             // cut at the end
      "\xE6\x97",          // cut three-byte sequence
      "\xC3(",             // lead byte without continuation
      "\xC0\x80",          // overlong NUL
      "\xE0\x80\xAF",      // overlong '/'
      "\xED\xA0\x80",      // an encoded surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xFF",
  };
  for (const char* text : bad_utf8) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    try {
      ToUtf16(text);
      ADD_FAILURE() << "no exception";
    } catch (const std::domain_error& e) {
      EXPECT_STREQ(e.what(), "found invalid unicode in a string");
    }
  }
  const std::wstring bad_wide[] = {
      {0xD83D}, {0xD83D, L'x'}, {0xDE00, 0xD83D}, {0x110000}, {static_cast<wchar_t>(-1)}};
  for (const auto& text : bad_wide) EXPECT_THROW(ToUtf8(text), std::domain_error);
  try {
    ToUtf16(nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const std::domain_error& e) {
    EXPECT_STREQ(e.what(), "any of the parameters was invalid");
  }
}

std::string Slashes(std::wstring path) {
  for (auto& c : path)
    if (c == L'\\') c = L'/';
  return ToUtf8(path);
}

TEST(AbsolutePathTest, CombinesRelativePathsWithTheWorkingDirectory) {
  testing_support::TempWorkDir dir;
  const std::string cwd = platform::CurrentDirectory();
  EXPECT_EQ(Slashes(AbsolutePath(L"Logs\\a.txt")), cwd + "/Logs/a.txt");
  EXPECT_EQ(Slashes(AbsolutePath(L".\\x\\..\\users.dat")), cwd + "/users.dat");
  for (const wchar_t* absolute : {L"C:\\data\\..\\users.dat", L"\\data", L"/data"}) {
    EXPECT_EQ(AbsolutePath(absolute), absolute) << "unchanged";
  }
  EXPECT_EQ(AbsolutePath(std::wstring(300, L'a')), L"") << "beyond 260 characters";
}

TEST(ToWideTest, ConvertsIntoTheGivenOrTheStaticBuffer) {
  wchar_t buffer[4];
  EXPECT_EQ(ToWide("abcdef", buffer, 4), buffer);
  EXPECT_STREQ(buffer, L"abc") << "cut to the buffer";
  wchar_t* shared = ToWide("first", nullptr);
  EXPECT_EQ(ToWide("second", nullptr), shared);
  EXPECT_STREQ(shared, L"second");
  EXPECT_EQ(std::wcslen(ToWide(std::string(500, 'x').c_str(), nullptr)), kToWideBufferSize - 1);
  EXPECT_STREQ(ToWide(nullptr, nullptr), L"");
}

}  // namespace
