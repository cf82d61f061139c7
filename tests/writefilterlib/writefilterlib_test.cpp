#include "writefilterlib/writefilterlib.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/os_version.h"
#include "writefilterlib/captured_texts.h"
#include "writefilterlib/fake_wmi.h"
#include "writefilterlib/fakes/fake_fbwf.h"

namespace {

using Texts = std::vector<CapturedText>;

platform::OsVersion Version(std::uint32_t major, std::uint32_t minor) {
  platform::OsVersion v;
  v.major = major;
  v.minor = minor;
  return v;
}

// Every test starts and ends with the library stopped and no system version.
class WriteFilterLibTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    WriteFilterCleanup();
    platform::SetOsVersion(std::nullopt);
    Sink::Take();
    OtherSink::Take();
  }
};

TEST_F(WriteFilterLibTest, WithoutStartupEveryCallFailsButCleanupAndVersion) {
  EXPECT_EQ(WriteFilterCleanup(), WF_OK);
  EXPECT_STREQ(WriteFilterVersion(), "1.7.7");
  EXPECT_TRUE(Sink::Take().empty());

  // A failed startup leaves the callback in force for the later calls.
  const WriteFilterSettings settings = Sink::Settings();
  ASSERT_EQ(WriteFilterStartup(&settings), WF_NOT_AVAILABLE);
  Sink::Take();
  int current = 7, next = 8;
  EXPECT_EQ(WriteFilterEnable(), WF_ERROR);
  EXPECT_EQ(WriteFilterDisable(), WF_ERROR);
  EXPECT_EQ(WriteFilterGetState(&current, &next), WF_ERROR);
  EXPECT_EQ(WriteFilterCommitFile(nullptr), WF_ERROR);  // the singleton is tested first
  const CapturedText not_init{"bad api call (library not initialized)", 1};
  EXPECT_EQ(Sink::Take(), (Texts{not_init, not_init, not_init, not_init}));
  EXPECT_EQ(current, 7);
  EXPECT_EQ(next, 8);
}

// No system version (as on this platform) counts as 0.0: the File-Based back end, which finds
// no library and so reports that the machine has no filter.
TEST_F(WriteFilterLibTest, NoFilterLibraryMeansNotAvailable) {
  const WriteFilterSettings settings = Sink::Settings();
  EXPECT_EQ(WriteFilterStartup(&settings), WF_NOT_AVAILABLE);
  EXPECT_EQ(Sink::Take(), (Texts{{"Windows 7 version detected", 0}, {"cannot load library 'fbwflib.dll'", 1}}));
  EXPECT_EQ(WriteFilterEnable(), WF_ERROR);  // still uninitialised
  EXPECT_EQ(Sink::Take(), (Texts{{"bad api call (library not initialized)", 1}}));

  // Null settings replace the callback with none: nothing is sent any more.
  EXPECT_EQ(WriteFilterStartup(nullptr), WF_NOT_AVAILABLE);
  EXPECT_EQ(WriteFilterEnable(), WF_ERROR);
  EXPECT_TRUE(Sink::Take().empty());
}

TEST_F(WriteFilterLibTest, VersionChoosesTheBackEnd) {
  FakeFbwf fbwf;
  fake_wmi::World world;
  fake_wmi::AddUwf(world);
  fake_wmi::Com com(world);
  const struct {
    const char* what;
    std::optional<platform::OsVersion> version;
    const char* text;
  } cases[] = {
      {"Windows 10", Version(10, 0), "Windows 10 version detected"},
      {"Windows 8.1", Version(6, 3), "Windows 7 version detected"},
      {"Windows 7", Version(6, 1), "Windows 7 version detected"},
      {"a later 10.x", Version(10, 1), "Windows 7 version detected"},
      {"no version", std::nullopt, "Windows 7 version detected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::SetOsVersion(c.version);
    world.queries.clear();
    const WriteFilterSettings settings = Sink::Settings();
    ASSERT_EQ(WriteFilterStartup(&settings), WF_OK);
    EXPECT_EQ(Sink::Take(), (Texts{{c.text, 0}}));
    const bool uwf = std::string(c.text).find("10") != std::string::npos;
    EXPECT_EQ(!world.queries.empty(), uwf);  // the UWF probe ran
    EXPECT_EQ(WriteFilterCleanup(), WF_OK);
  }
}

TEST_F(WriteFilterLibTest, SecondStartupIsRefusedAndKeepsTheFirst) {
  FakeFbwf fbwf;
  const WriteFilterSettings first = Sink::Settings();
  ASSERT_EQ(WriteFilterStartup(&first), WF_OK);
  Sink::Take();
  const WriteFilterSettings second = OtherSink::Settings(kCommitThroughManager);
  EXPECT_EQ(WriteFilterStartup(&second), WF_ERROR);
  EXPECT_EQ(Sink::Take(), (Texts{{"bad api call (called init function more than once)", 1}}));
  EXPECT_TRUE(OtherSink::Take().empty());
  // The first back end is still there, without the manager flag.
  EXPECT_EQ(WriteFilterCommitFile("C:\\data\\users.dat"), WF_OK);
  EXPECT_EQ(fbwf.Commits().size(), 1u);
}

TEST_F(WriteFilterLibTest, ForwardsToTheBackEnd) {
  FakeFbwf fbwf;
  const WriteFilterSettings settings = Sink::Settings();
  ASSERT_EQ(WriteFilterStartup(&settings), WF_OK);
  Sink::Take();
  fbwf.control().current = 1;
  int current = -1, next = -1;
  ASSERT_EQ(WriteFilterGetState(&current, &next), WF_OK);
  EXPECT_EQ(current, 1);
  EXPECT_EQ(next, 0);
  EXPECT_EQ(WriteFilterEnable(), WF_OK);
  ASSERT_EQ(WriteFilterGetState(&current, &next), WF_OK);
  EXPECT_EQ(next, 1);
  EXPECT_EQ(WriteFilterDisable(), WF_OK);
  EXPECT_EQ(WriteFilterCommitFile("C:/data/x.par"), WF_OK);
  EXPECT_EQ(fbwf.Commits(), (std::vector<std::pair<std::wstring, std::wstring>>{{L"C:", L"\\data\\x.par"}}));

  EXPECT_EQ(WriteFilterCommitFile(nullptr), WF_ERROR);
  EXPECT_EQ(Sink::Take(), (Texts{{"invalid filename", 1}}));

  // A failing query leaves the caller's integers as they were.
  fbwf.control().state_result = 0x1f;
  current = 5, next = 6;
  EXPECT_EQ(WriteFilterGetState(&current, &next), WF_ERROR);
  EXPECT_EQ(current, 5);
  EXPECT_EQ(next, 6);
  EXPECT_EQ(Sink::Take(), (Texts{{"could not query write filter state (error code = 0x1f)", 1}}));
}

TEST_F(WriteFilterLibTest, CleanupStopsAndStartupBuildsAnew) {
  FakeFbwf fbwf;
  const WriteFilterSettings settings = Sink::Settings();
  ASSERT_EQ(WriteFilterStartup(&settings), WF_OK);
  EXPECT_EQ(WriteFilterCleanup(), WF_OK);
  EXPECT_EQ(WriteFilterCommitFile("C:\\a"), WF_ERROR);
  ASSERT_EQ(WriteFilterStartup(&settings), WF_OK);
  EXPECT_EQ(WriteFilterCommitFile("C:\\a"), WF_OK);
  EXPECT_EQ(WriteFilterCleanup(), WF_OK);
  EXPECT_EQ(WriteFilterCleanup(), WF_OK);
}

// What a back end throws becomes a result: the library's own failures with their code, other
// standard exceptions with -1 and their text, anything else with -1 and no text.
TEST_F(WriteFilterLibTest, TranslatesEveryKindOfFailure) {
  platform::SetOsVersion(Version(10, 0));
  fake_wmi::World world;
  fake_wmi::AddUwf(world);
  fake_wmi::Com com(world);
  const WriteFilterSettings settings = Sink::Settings();
  ASSERT_EQ(WriteFilterStartup(&settings), WF_OK);
  Sink::Take();

  world.throw_std_on_query = true;
  EXPECT_EQ(WriteFilterEnable(), WF_ERROR);
  EXPECT_EQ(Sink::Take(), (Texts{{"fake provider exploded", 1}}));
  world.throw_std_on_query = false;
  world.throw_other_on_query = true;
  EXPECT_EQ(WriteFilterDisable(), WF_ERROR);
  EXPECT_TRUE(Sink::Take().empty());
  world.throw_other_on_query = false;

  // Invalid UTF-8 in a path: the system's text for a text without mapping.
  EXPECT_EQ(WriteFilterCommitFile("C:\\bad\xff.dat"), WF_ERROR);
  EXPECT_EQ(Sink::Take(), (Texts{{"system error 0x0459", 1}}));
  EXPECT_EQ(WriteFilterCleanup(), WF_OK);
}

}  // namespace
