#include "frameworklib/utils.h"

#include <gtest/gtest.h>

namespace {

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

}  // namespace
