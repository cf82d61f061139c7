#include "frameworklib/writefilter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "frameworklib/log.h"
#include "frameworklib/utils.h"
#include "platform/files.h"
#include "platform/os_version.h"
#include "support/temp_dir.h"
#include "writefilterlib/fakes/fake_fbwf.h"

namespace {

using Texts = std::vector<std::string>;

platform::OsVersion Version(std::uint32_t major, std::uint32_t minor, std::uint16_t suite = 0,
                            std::optional<std::uint32_t> product = std::nullopt) {
  platform::OsVersion v;
  v.major = major;
  v.minor = minor;
  v.suite_mask = suite;
  v.product_type = product;
  return v;
}

class WriteFilterWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFilterShutdown();
    platform::SetOsVersion(std::nullopt);
    mark_ = GetLog()->Produced();
  }
  void TearDown() override {
    WriteFilterShutdown();
    platform::SetOsVersion(std::nullopt);
  }
  // The texts logged since the last look.
  Texts Logged() {
    Texts out;
    QELlog* log = GetLog();
    for (const std::uint64_t end = log->Produced(); mark_ < end; ++mark_) {
      LogEntry e{};
      if (log->ReadEntry(mark_, e)) out.emplace_back(e.text);
    }
    return out;
  }
  std::uint64_t mark_ = 0;
};

TEST_F(WriteFilterWrapperTest, BeforeInitEveryCommitSucceedsQuietly) {
  EXPECT_TRUE(CommitFile("C:\\x.dat"));
  EXPECT_TRUE(CommitFileW(L"relative\\x.dat"));
  EXPECT_FALSE(EnableWriteFilter());
  EXPECT_FALSE(DisableWriteFilter());
  EXPECT_FALSE(IsWriteFilterEnabled());
  EXPECT_TRUE(Logged().empty());
}

TEST_F(WriteFilterWrapperTest, DesktopWithoutFilter) {
  ASSERT_TRUE(WriteFilterInit());
  EXPECT_EQ(Logged(), (Texts{"writefilterlib: version '1.7.7' initializing...",
                             "writefilterlib: 'Windows 7 version detected'",
                             "writefilterlib: 'cannot load library 'fbwflib.dll''",
                             "writefilterlib: write filter not available on this machine"}));
  EXPECT_TRUE(WriteFilterInitDone.load());
  EXPECT_FALSE(WriteFilterAvailable.load());
  EXPECT_FALSE(EmbeddedEditionFlag.load());
  EXPECT_NE(SystemLogCategory.load(), 0);
  EXPECT_TRUE(CommitFile("C:\\x.dat"));
  EXPECT_TRUE(Logged().empty());

  // A second init changes nothing and says nothing.
  EXPECT_FALSE(WriteFilterInit());
  EXPECT_TRUE(Logged().empty());
  EXPECT_TRUE(WriteFilterInitDone.load());
  EXPECT_EQ(WriteFilterShutdown(), 0);
  EXPECT_FALSE(WriteFilterInitDone.load());
}

TEST_F(WriteFilterWrapperTest, EmbeddedEditionWithoutFilterFails) {
  const struct {
    const char* what;
    platform::OsVersion version;
  } cases[] = {{"embedded suite", Version(6, 1, 0x40)}, {"IoT product", Version(6, 3, 0, 0xBC)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::SetOsVersion(c.version);
    EXPECT_TRUE(IsEmbeddedEdition());
    EXPECT_FALSE(WriteFilterInit());
    EXPECT_FALSE(EmbeddedEditionFlag.load());
    EXPECT_FALSE(WriteFilterAvailable.load());
    EXPECT_EQ(Logged().back(), "writefilterlib: write filter not available on this machine");
    WriteFilterShutdown();
  }
  platform::SetOsVersion(Version(6, 1, 0, 0x30));
  EXPECT_FALSE(IsEmbeddedEdition());
}

TEST_F(WriteFilterWrapperTest, WithFilterCommitsAbsolutePaths) {
  FakeFbwf fbwf;
  testing_support::TempWorkDir dir;
  platform::SetOsVersion(Version(6, 1, 0x40));
  ASSERT_TRUE(WriteFilterInit());
  EXPECT_TRUE(EmbeddedEditionFlag.load());
  EXPECT_TRUE(WriteFilterAvailable.load());
  EXPECT_EQ(Logged().back(), "writefilterlib: initialization completed");

  EXPECT_TRUE(CommitFile("C:\\data\\users.dat"));
  EXPECT_TRUE(CommitFile("parameters\\machine.par"));
  const auto commits = fbwf.Commits();
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0], (std::pair<std::wstring, std::wstring>{L"C:", L"\\data\\users.dat"}));

  // The failure text shows the absolute form.
  fbwf.control().commit_result = 5;
  Logged();
  EXPECT_FALSE(CommitFile("parameters\\machine.par"));
  const std::string absolute = ToUtf8(AbsolutePath(L"parameters\\machine.par"));
  EXPECT_NE(absolute.find("parameters\\machine.par"), std::string::npos);
  EXPECT_EQ(absolute.rfind(platform::CurrentDirectory().substr(0, 4), 0), 0u);
  EXPECT_EQ(Logged(), (Texts{"writefilterlib: 'cannot commit file '" + absolute + "' (error code = 0x5)'",
                             "writefilterlib: '" + absolute + "' commit failed (-1)"}));
}

TEST_F(WriteFilterWrapperTest, SwitchingTakesEffectAtTheNextBoot) {
  FakeFbwf fbwf;
  ASSERT_TRUE(WriteFilterInit());
  fbwf.control().current = 1;
  fbwf.control().next = 1;
  EXPECT_TRUE(DisableWriteFilter());
  EXPECT_TRUE(IsWriteFilterEnabled());  // this boot stays protected
  EXPECT_TRUE(EnableWriteFilter());
  fbwf.control().enable_result = 0x5;
  Logged();
  EXPECT_FALSE(EnableWriteFilter());
  EXPECT_EQ(Logged(), (Texts{"writefilterlib: 'could not enable write filter (error code = 0x5)'"}));
  fbwf.control().state_result = 0x5;
  EXPECT_FALSE(IsWriteFilterEnabled());
}

TEST_F(WriteFilterWrapperTest, CommitDirectoryStopsAtTheFirstFailure) {
  FakeFbwf fbwf;
  testing_support::TempWorkDir dir;
  for (const char* f : {"tree/a.par", "tree/b.par", "tree/sub/c.par", "tree/sub/d.par", "tree/e.par"})
    dir.Write(f, "x");
  platform::CreateDirectory("empty");

  EXPECT_TRUE(CommitDirectory("tree"));  // no filter yet: every commit succeeds
  ASSERT_TRUE(WriteFilterInit());
  EXPECT_TRUE(CommitDirectory("empty"));
  EXPECT_TRUE(CommitDirectory("tree"));
  EXPECT_EQ(fbwf.Commits().size(), 5u);
  fbwf.control().Reset();
  fbwf.control().commit_result = 0x20;
  fbwf.control().fail_commit_at = 3;
  EXPECT_FALSE(CommitDirectory("tree"));
  EXPECT_EQ(fbwf.Commits().size(), 3u);
}

// The library could not start for another reason: commits still reach it and fail visibly.
TEST_F(WriteFilterWrapperTest, FailedStartupKeepsCommitsFailing) {
  FakeFbwf partial(PLX_FAKE_FBWF_PARTIAL_DIR);
  EXPECT_FALSE(WriteFilterInit());
  EXPECT_EQ(Logged().back(), "writefilterlib: initialization failed (-1)");
  EXPECT_TRUE(WriteFilterAvailable.load());
  EXPECT_FALSE(CommitFile("C:\\x.dat"));
  EXPECT_EQ(Logged(), (Texts{"writefilterlib: 'bad api call (library not initialized)'",
                             "writefilterlib: 'C:\\x.dat' commit failed (-1)"}));
}

}  // namespace
