#include "writefilterlib/paths.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/temp_dir.h"
#include "writefilterlib/write_filter.h"

namespace {

using writefilter::MakeAbsolutePath;
using writefilter::SplitVolumePath;

std::wstring SystemCwd() {
  std::wstring cwd = writefilter::ToWide(platform::CurrentDirectory());
  for (wchar_t& c : cwd)
    if (c == L'/') c = L'\\';
  return cwd;
}

TEST(WriteFilterPathsTest, SplitsIntoVolumeAndPath) {
  const struct {
    const wchar_t* path;
    const wchar_t* volume;
    const wchar_t* in_volume;
  } cases[] = {
      {L"C:\\data\\users.dat", L"C:", L"\\data\\users.dat"},
      {L"C:/data/x.par", L"C:", L"\\data\\x.par"},
      {L"D:\\", L"D:", L"\\"},
      {L"\\\\server\\share\\dir\\f.txt", L"\\\\server\\share", L"\\dir\\f.txt"},
  };
  for (const auto& c : cases) {
    const auto [volume, in_volume] = SplitVolumePath(MakeAbsolutePath(c.path));
    SCOPED_TRACE(writefilter::ToUtf8(c.path));
    EXPECT_EQ(volume, c.volume);
    EXPECT_EQ(in_volume, c.in_volume);
  }
}

TEST(WriteFilterPathsTest, RelativePathsJoinTheWorkingDirectory) {
  testing_support::TempWorkDir dir;
  EXPECT_EQ(MakeAbsolutePath(L"data\\x.par"), SystemCwd() + L"\\data\\x.par");
  EXPECT_EQ(MakeAbsolutePath(L"data/x.par"), SystemCwd() + L"\\data\\x.par");
  EXPECT_EQ(writefilter::CombinePath(L"C:\\work", L"..\\x.par"), L"C:\\x.par");
  EXPECT_EQ(writefilter::CombinePath(L"C:\\work", L"D:\\x.par"), L"D:\\x.par");
  EXPECT_TRUE(writefilter::IsRelativePath(L"data\\x"));
  EXPECT_FALSE(writefilter::IsRelativePath(L"\\data\\x"));
  EXPECT_FALSE(writefilter::IsRelativePath(L"C:x"));
}

TEST(WriteFilterPathsTest, CodesAndConversions) {
  EXPECT_EQ(writefilter::Hex(0x80041002u), "80041002");
  EXPECT_EQ(writefilter::Hex(5), "5");
  EXPECT_EQ(writefilter::SystemErrorText(0x459), "system error 0x0459");
  EXPECT_EQ(writefilter::SystemErrorText(0x12345), "system error 0x12345");
  EXPECT_EQ(writefilter::ToWide("Zürich"), L"Zürich");
  EXPECT_EQ(writefilter::ToUtf8(L"Zürich"), "Zürich");
  try {
    writefilter::ToWide("\xc3");
    FAIL() << "a cut sequence converted";
  } catch (const WriteFilterException& e) {
    EXPECT_STREQ(e.what(), "system error 0x0459");
    EXPECT_EQ(e.code(), WF_ERROR);
  }
  EXPECT_THROW(writefilter::ToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), WriteFilterException);
}

}  // namespace
