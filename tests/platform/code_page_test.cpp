#include "platform/code_page.h"

#include <gtest/gtest.h>

#include "platform/dynamic_library.h"
#include "platform/os_version.h"

namespace {

TEST(CodePageTest, Utf8AndWide) {
  EXPECT_EQ(platform::Utf8ToWide("Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x98\x80"), L"Z\u00fcrich \u20ac \U0001F600");
  const struct {
    const char* what;
    const char* bytes;
  } bad[] = {{"cut sequence", "a\xc3"},
             {"overlong slash", "\xc0\xaf"},
             {"surrogate", "\xed\xa0\x80"},
             {"above U+10FFFF", "\xf4\x90\x80\x80"},
             {"stray continuation", "\x80"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    EXPECT_FALSE(platform::Utf8ToWide(b.bytes));
    EXPECT_EQ(platform::Utf8ToWideLenient(b.bytes).back(), L'\uFFFD');
  }
  EXPECT_EQ(platform::WideToUtf8(L"\u00fc\U0001F600"), "\xc3\xbc\xf0\x9f\x98\x80");
  EXPECT_FALSE(platform::WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xDC00))));
  // Bytes that are no UTF-8 are the ANSI code page's (Windows-1252).
  EXPECT_EQ(platform::AnsiToWide("\x80 \xe4 \xc3\xa4"), L"\u20ac \u00e4 \u00e4");
}

TEST(DynamicLibraryTest, MissingLibrariesAndSymbols) {
  platform::DynamicLibrary lib;
  EXPECT_FALSE(lib.Open("no-such-library.dll"));
  EXPECT_FALSE(lib.IsOpen());
  EXPECT_EQ(lib.Symbol("anything"), nullptr);
  ASSERT_TRUE(lib.Open("libc.so.6"));
  EXPECT_NE(lib.Symbol("strlen"), nullptr);
  EXPECT_EQ(lib.Symbol("NoSuchSymbolAnywhere"), nullptr);
  lib.Close();
  EXPECT_FALSE(lib.IsOpen());
}

TEST(OsVersionTest, NoneUnlessInstalled) {
  EXPECT_FALSE(platform::GetOsVersion());
  platform::OsVersion v;
  v.major = 10;
  platform::SetOsVersion(v);
  EXPECT_EQ(platform::GetOsVersion()->major, 10u);
  platform::SetOsVersion(std::nullopt);
  EXPECT_FALSE(platform::GetOsVersion());
}

}  // namespace
