// The media store's dialogues through the real panel: a new preset named on the keyboard, and
// the deletion of the current preset after the question.

#include "ui/media_store_ui.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/core/media_store.h"
#include "frameworklib/parm.h"
#include "frameworklib/utils.h"
#include "frameworklib/writefilter.h"
#include "platform/byte_order.h"
#include "platform/files.h"
#include "support/panel_driver.h"
#include "writefilterlib/fakes/fake_fbwf.h"

namespace {

using testing_support::PanelDriver;
using testing_support::SeenPopup;

// A preset file of that width and tension, with its CRC.
std::string PresetFile(std::int16_t width, std::uint8_t tension) {
  // Value-initialised, so the fields not set here hold the same values in every file made, and two
  // files differ only by width and tension.
  MediaPreset p{};
  p.media_width = width;
  p.head_height_mm = 2.5f;
  p.tension = tension;
  const auto record = MediaStore::Encode(p);
  std::string file(reinterpret_cast<const char*>(record.data()), record.size());
  // The record comes first and the padding makes room for the checksum behind it, so the resize
  // has to come before StoreLe32 writes its four bytes at kRecordSize. The CRC covers the record
  // alone, not itself or the padding.
  file.resize(MediaStore::kFileSize);
  platform::StoreLe32(file.data() + MediaStore::kRecordSize,
                      Crc32(record.data(), static_cast<int>(record.size())));
  return file;
}

std::int16_t WidthIn(const std::string& file) {
  // The width is the record's first field, low byte first. The text passed in must hold at least
  // two bytes.
  return static_cast<std::int16_t>(
      platform::LoadLe16(reinterpret_cast<const std::uint8_t*>(file.data())));
}

class MediaStoreUiTest : public ::testing::Test {
 protected:
  MediaStoreUiTest() {
    MediaStore::InstallPanelHooks();
    // Written straight to the directory, not through the store, so the store's list has Alpha only
    // after the RefreshList that follows.
    d.dir().Write("Media/Alpha", PresetFile(100, 30));
    MediaStore::RefreshList(&d.app(), false);
    EXPECT_EQ(MediaStore::Load(&d.app(), "Default"), 0);
  }
  // The hooks belong to the store, not to this fixture, and would outlast it. The body runs before
  // d is destroyed, so they are gone while the panel still exists.
  ~MediaStoreUiTest() override {
    MediaStore::SetLoadedHook(nullptr);
    MediaStore::SetSaveFailedHook(nullptr);
  }
  std::string CurrentName() { return QELparm::Find("Status.CurrentMediaName")->GetText(false); }

  PanelDriver d;
};

TEST_F(MediaStoreUiTest, NewReplacesAPresetOfTheTypedNameWithoutAQuestion) {
  // 321 differs from the 100 in Alpha's file, so the later check shows that New wrote the values
  // in memory over the file instead of loading it.
  CurrentMediaPreset().media_width = 321;
  d.AnswerKeyboard("Alpha");
  EXPECT_EQ(MediaStore::New(&d.app()), 0);
  EXPECT_TRUE(d.ScriptDone());
  ASSERT_EQ(d.popups().size(), 1u) << "the keyboard only";
  EXPECT_EQ(d.popups()[0].kind, SeenPopup::Kind::Keyboard);
  EXPECT_EQ(d.popups()[0].text, "<New media>");
  EXPECT_EQ(WidthIn(d.dir().Read("Media/Alpha")), 321);
  EXPECT_EQ(CurrentName(), "Alpha");
  EXPECT_EQ(MediaStore::LoadedName(), "Alpha");

  d.ClearPopups();
  d.AnswerKeyboard("Beta");
  EXPECT_EQ(MediaStore::New(&d.app()), 0);
  // Alpha stands in the list once: replacing its file added no second entry.
  EXPECT_EQ(MediaStore::Names(), (std::vector<std::string>{"Default", "Alpha", "Beta"}));
  EXPECT_EQ(CurrentName(), "Beta");
}

TEST_F(MediaStoreUiTest, NewLeavesTheNameWhenNothingWasMade) {
  // A directory of that name takes the file's place, so the name itself is acceptable and only the
  // writing fails.
  platform::CreateDirectories("Media/Blocked");  // the file cannot be written there
  const struct {
    const char* what;
    std::string typed;
    bool accept;
    // Message boxes expected after the keyboard. A cancelled keyboard ends quietly with 0, so one
    // popup in all; a refused name or a failed write gives 1, so two.
    std::size_t boxes;
  } cases[] = {
      {"cancelled", "Gamma", false, 0},
      {"empty", "", true, 1},
      {"dot file", ".Gamma", true, 1},
      {"not written", "Blocked", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    d.ClearPopups();
    d.AnswerKeyboard(c.typed, c.accept);
    if (c.boxes != 0) d.AnswerBox(0);
    EXPECT_EQ(MediaStore::New(&d.app()), -1);
    EXPECT_TRUE(d.ScriptDone());
    EXPECT_EQ(d.popups().size(), 1 + c.boxes);
    EXPECT_EQ(CurrentName(), "Default");
    EXPECT_EQ(MediaStore::Names(), (std::vector<std::string>{"Default", "Alpha"}));
  }
  EXPECT_FALSE(platform::FileExists("Media/Gamma"));
  EXPECT_FALSE(platform::FileExists("Media/.Gamma"));
}

// A saved preset is committed through the write filter, so that it outlives the next reboot.
TEST_F(MediaStoreUiTest, ASavedPresetIsCommitted) {
  // The fake has to exist before WriteFilterInit, and the commits are read only after the
  // shutdown.
  FakeFbwf fbwf;
  ASSERT_TRUE(WriteFilterInit());
  EXPECT_EQ(MediaStore::Save(&d.app(), "Alpha"), 0);
  WriteFilterShutdown();
  const auto commits = fbwf.Commits();
  ASSERT_EQ(commits.size(), 1u);
  // Only the end of the path is compared, with either separator, since the test's directory in
  // front of it varies.
  EXPECT_TRUE(commits[0].second.ends_with(L"Media\\Alpha") ||
              commits[0].second.ends_with(L"Media/Alpha"));
}

TEST_F(MediaStoreUiTest, DeleteAsksAndFallsBackToDefault) {
  // Nothing happens while "Default" is current, not even the question.
  EXPECT_EQ(MediaStore::Delete(&d.app()), -1);
  EXPECT_TRUE(d.popups().empty());
  EXPECT_TRUE(platform::FileExists("Media/Default"));

  ASSERT_EQ(MediaStore::Load(&d.app(), "Alpha"), 0);
  // 100 is the width the fixture put into the file, so this also shows that the store accepts
  // PresetFile's layout and checksum.
  EXPECT_EQ(CurrentMediaPreset().media_width, 100);
  d.AnswerBox(0);  // No
  EXPECT_EQ(MediaStore::Delete(&d.app()), -1);
  ASSERT_EQ(d.popups().size(), 1u);
  EXPECT_EQ(d.popups()[0].text, "Delete media\n\"Alpha\"?");
  EXPECT_TRUE(platform::FileExists("Media/Alpha"));
  EXPECT_EQ(CurrentName(), "Alpha");

  d.AnswerBox(1);  // Yes
  EXPECT_EQ(MediaStore::Delete(&d.app()), 0);
  EXPECT_TRUE(d.ScriptDone());
  EXPECT_FALSE(platform::FileExists("Media/Alpha"));
  EXPECT_EQ(CurrentName(), "Default");
  EXPECT_EQ(MediaStore::LoadedName(), "Default");
  // Compared with Default's own file rather than a fixed number: the values in memory must have
  // been reloaded, not just the name changed.
  EXPECT_EQ(CurrentMediaPreset().media_width, WidthIn(d.dir().Read("Media/Default")));
  EXPECT_EQ(MediaStore::Names(), std::vector<std::string>{"Default"});
}

}  // namespace
