// The media preset store as the boot meets it: the default preset, the name list, the CRC added
// to older files, and loads that check and correct what they read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/core/media_store.h"
#include "app/core/plx_parms.h"
#include "app/plx_app.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/utils.h"
#include "platform/byte_order.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

using testing_support::TempWorkDir;

// Sets up the store's surroundings in a temporary working folder: a registry without a saver
// thread, the app, and the parameter set. The constructor body runs once all members exist, so
// Define and Load already work in that folder. Tests that loop over preset files build a new one
// per case, so no case sees another's files.
struct MediaWorld {
  // bound: the preset parameters point at the current record, as the program's start binds them.
  explicit MediaWorld(bool bound = false) {
    // Define takes the preset parameters' variables from these pointers, so they have to be set
    // before it runs.
    if (bound) BindMediaPreset(CurrentMediaPreset(), app.config.media_preset);
    set.Define(app.config, 0);
    QELparm::Load();
    // The machine width that the store goes by: the default preset is created 3200 wide, and a
    // preset asking for 4000 loads as 3200.
    QELparm::Find("Motion.Carriage.PrintingWidth")->Set(3200, false);
    // The current record belongs to no MediaWorld and outlives it. Clearing it after Define and
    // Load removes what an earlier test left and, when bound, the defaults the definitions wrote
    // into it.
    CurrentMediaPreset() = MediaPreset{};
  }
  std::string CurrentName() { return QELparm::Find("Status.CurrentMediaName")->GetText(false); }

  TempWorkDir dir;
  ParmRegistry registry{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry{registry};
  PlxApp app;
  PlxParameters set;
};

// A preset file: the record with the given fields and, unless cut, its CRC.
std::string PresetFile(std::int16_t width, float gap, std::uint8_t tension) {
  // Zeroed, so the bytes not set below are 0 and equal arguments give equal files, which the tests
  // rely on when they compare whole contents.
  std::uint8_t record[MediaStore::kRecordSize] = {};
  platform::StoreLe16(record, static_cast<std::uint16_t>(width));
  std::uint32_t g;
  // Takes the float's bits as an integer so that they can be stored low byte first: 2.5 is
  // 0x40200000 and lands in bytes 4 to 7 as 00 00 20 40.
  std::memcpy(&g, &gap, 4);
  platform::StoreLe32(record + 4, g);
  record[28] = 7;  // anti-foam duration
  record[40] = tension;
  record[60] = 0x5A;  // unused, kept
  std::string file(reinterpret_cast<const char*>(record), sizeof record);
  // Grows the 104 record bytes to 108. The four new bytes are then overwritten with the CRC, which
  // covers the record and not itself.
  file.resize(MediaStore::kFileSize);
  platform::StoreLe32(file.data() + MediaStore::kRecordSize,
                      Crc32(record, static_cast<int>(sizeof record)));
  return file;
}

// With no Media folder yet, the refresh has to write a preset that the store itself accepts again:
// 104 record bytes and 4 of CRC, with the width taken from the machine.
TEST(MediaStoreTest, FirstStartCreatesTheDefaultPreset) {
  MediaWorld w;
  EXPECT_EQ(MediaStore::RefreshList(&w.app, true), 0);
  const std::string file = w.dir.Read("Media/Default");
  ASSERT_EQ(file.size(), 108u);
  const auto* b = reinterpret_cast<const std::uint8_t*>(file.data());
  EXPECT_EQ(platform::LoadLe16(b), 3200);
  float gap;
  const std::uint32_t g = platform::LoadLe32(b + 4);
  std::memcpy(&gap, &g, 4);
  EXPECT_EQ(gap, 1.0f);
  EXPECT_EQ(platform::LoadLe32(b + 104), Crc32(b, 104));
  EXPECT_EQ(MediaStore::Names(), std::vector<std::string>{"Default"});
  EXPECT_EQ(MediaStore::Load(&w.app, "Default"), 0);
}

// Default stands first whatever its letters; the rest follow in byte order, capitals before small
// letters, so Old comes before beta. The hidden file and the folder must not appear.
TEST(MediaStoreTest, ListsPresetsSortedAndUpgradesOldFiles) {
  MediaWorld w;
  for (const char* name : {"zeta", "Alpha", "beta"})
    w.dir.Write(std::string("Media/") + name, PresetFile(100, 2, 50));
  w.dir.Write("Media/.hidden", PresetFile(100, 2, 50));
  platform::CreateDirectories("Media/Folder");
  // Exactly the 104 record bytes with no CRC, the one length that the refresh upgrades.
  w.dir.Write("Media/Old", PresetFile(100, 2, 50).substr(0, 104));
  // Names a preset with no file, so the refresh has to fall back to Default.
  QELparm::Find("Status.CurrentMediaName")->SetText("Gone", false);

  MediaStore::RefreshList(&w.app, true);
  EXPECT_EQ(MediaStore::Names(),
            (std::vector<std::string>{"Default", "Alpha", "Old", "beta", "zeta"}));
  EXPECT_EQ(w.CurrentName(), "Default") << "the current preset's file is gone";
  EXPECT_EQ(w.dir.Read("Media/Old"), PresetFile(100, 2, 50)) << "the CRC is added";
  EXPECT_EQ(MediaStore::Load(&w.app, "Old"), 0);
  EXPECT_EQ(w.CurrentName(), "Old");
}

// The lengths here are 106, 112, 108 and 60 bytes, so none is a bare record of 104. Completing the
// CRC of such a file would make damaged content pass as sound, hence each must come through the
// refresh byte for byte.
TEST(MediaStoreTest, UpgradeAddsTheCrcOnlyToARecordWithoutOne) {
  MediaWorld w;
  const std::string file = PresetFile(100, 2, 50);
  const struct {
    const char* name;
    std::string bytes;
  } others[] = {
      {"Torn", file.substr(0, 106)},  // a record with half a CRC stays refused
      {"Longer", file + "tail"},      // the bytes after the CRC stay
      {"Broken", file.substr(0, 104) + "ABCD"},
      {"Short", file.substr(0, 60)},
  };
  for (const auto& o : others) w.dir.Write(std::string("Media/") + o.name, o.bytes);
  MediaStore::RefreshList(&w.app, true);
  for (const auto& o : others) {
    SCOPED_TRACE(o.name);
    EXPECT_EQ(w.dir.Read(std::string("Media/") + o.name), o.bytes);
  }
  EXPECT_EQ(MediaStore::Load(&w.app, "Torn"), -1);
}

// Values out of range are replaced and the load still succeeds, unlike a damaged file, which is
// refused. A tension of 5 becomes 50, a gap of -1 becomes 10 and a width of 4000 becomes the
// machine's 3200; the damaged-preset test shows that a tension of 40 is kept.
TEST(MediaStoreTest, LoadCorrectsThePreset) {
  const struct {
    const char* what;
    std::string file;
    std::int16_t width;
    float gap;
    std::uint8_t tension;
  } cases[] = {
      {"sound", PresetFile(500, 3, 60), 500, 3, 60},
      {"low tension", PresetFile(500, 3, 5), 500, 3, 50},
      {"negative gap", PresetFile(500, -1, 60), 500, 10, 60},
      {"wider than the machine", PresetFile(4000, 3, 60), 3200, 3, 60},
      {"bytes after the CRC", PresetFile(500, 3, 60) + "x", 500, 3, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MediaWorld w;
    MediaStore::RefreshList(&w.app, false);
    // Written after the refresh, so the load has to work from the file and not from the list.
    w.dir.Write("Media/Test", c.file);
    EXPECT_EQ(MediaStore::Load(&w.app, "Test"), 0);
    EXPECT_EQ(w.CurrentName(), "Test");
    EXPECT_EQ(MediaStore::LoadedName(), "Test");
    const MediaPreset& p = CurrentMediaPreset();
    EXPECT_EQ(p.media_width, c.width);
    EXPECT_EQ(p.head_height_mm, c.gap);
    EXPECT_EQ(p.tension, c.tension);
    EXPECT_EQ(p.antifoam_duration, 7);
    // A save writes the fields back where they were read, and the unused bytes as read.
    EXPECT_EQ(MediaStore::Save(&w.app, "Copy"), 0);
    const std::string copy = w.dir.Read("Media/Copy");
    // Also 108 for the case whose source had 109 bytes: a save writes the record and its CRC, and
    // drops what followed them.
    ASSERT_EQ(copy.size(), 108u);
    EXPECT_EQ(copy[28], 7);
    EXPECT_EQ(static_cast<std::uint8_t>(copy[60]), 0x5A);
  }
}

// Records the errors raised instead of posting them.
struct RaisedErrors final : ErrorFilter {
  // Registers itself for its own lifetime; the destructor takes the pointer out again, so the
  // error registry is not left with a dead filter when a case ends.
  RaisedErrors() { GetErrorRegistry().SetApplicationFilter(this); }
  ~RaisedErrors() { GetErrorRegistry().RemoveFilter(this); }
  bool FilterError(ErrorRecord* record) override {
    codes.push_back(record->code);
    // Copied into a string, because the test reads the text after the load has returned.
    texts.emplace_back(record->messageText);
    return false;
  }
  std::vector<int> codes;
  std::vector<std::string> texts;
};

// The list has already made the damaged preset's name current when the load runs: the record
// keeps the previous preset's values (head gap forced to 10 mm) and the name goes back to it, so
// that the next save of the current name writes that preset's values under its own name.
TEST(MediaStoreTest, ADamagedPresetLeavesThePreviousOne) {
  const std::string good = PresetFile(500, 3, 60);
  std::string flipped = PresetFile(900, 4, 70);
  // Changes one bit inside the record and leaves the CRC as it was, so the length is right and
  // only the CRC comparison can catch it.
  flipped[17] ^= 1;
  // The length decides the reason: below 104 bytes the record is incomplete, at 105 and 106 the
  // CRC is, and from 108 on the CRC is compared. The 1 MB file is therefore refused for its CRC,
  // not for its size.
  const struct {
    const char* what;
    std::string file;
    const char* reason;
  } cases[] = {
      {"empty", "", "Incomplete structure"},
      {"103 bytes", good.substr(0, 103), "Incomplete structure"},
      {"105 bytes", good.substr(0, 105), "Missing CRC"},
      {"106 bytes", good.substr(0, 106), "Missing CRC"},
      {"one byte flipped", flipped, "CRC mismatch"},
      {"1 MB", std::string(1 << 20, 'x'), "CRC mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MediaWorld w;
    RaisedErrors raised;
    MediaStore::RefreshList(&w.app, false);
    w.dir.Write("Media/Before", PresetFile(700, 2, 40));
    // Gives the store a previous preset to return to; without this load the name would go back to
    // Default, as the next test shows.
    ASSERT_EQ(MediaStore::Load(&w.app, "Before"), 0);
    w.dir.Write("Media/Damaged", c.file);
    QELparm::Find("Status.CurrentMediaName")->SetText("Damaged", false);  // as the list does

    EXPECT_EQ(MediaStore::Load(&w.app, "Damaged"), -1);
    EXPECT_EQ(raised.codes, std::vector<int>{202});
    // EXPECT does not stop the test, so an empty list must not be indexed when no error was
    // raised.
    if (!raised.texts.empty()) {
      EXPECT_NE(raised.texts[0].find("Media: Damaged"), std::string::npos) << raised.texts[0];
      EXPECT_NE(raised.texts[0].find(c.reason), std::string::npos) << raised.texts[0];
    }
    EXPECT_EQ(w.CurrentName(), "Before");
    const MediaPreset& p = CurrentMediaPreset();
    EXPECT_EQ(p.media_width, 700);
    // The file of Before holds a gap of 2, so the 10 can only come from the refused load.
    EXPECT_EQ(p.head_height_mm, 10.0f);
    EXPECT_EQ(p.tension, 40);
    // The unused bytes start at record offset 43, so index 17 is file byte 60, which PresetFile
    // marked.
    EXPECT_EQ(static_cast<std::uint8_t>(p.unused_43[60 - 43]), 0x5A);

    // The media page's back button saves the current name: the damaged file stays as it was.
    MediaStore::Save(&w.app, w.CurrentName());
    EXPECT_EQ(w.dir.Read("Media/Damaged"), c.file);
    const std::string before = w.dir.Read("Media/Before");
    ASSERT_EQ(before.size(), 108u);
    EXPECT_EQ(platform::LoadLe16(reinterpret_cast<const std::uint8_t*>(before.data())), 700);
  }
}

TEST(MediaStoreTest, ADamagedFirstPresetLeavesDefaultCurrent) {
  MediaWorld w;
  RaisedErrors raised;
  MediaStore::RefreshList(&w.app, false);
  w.dir.Write("Media/Damaged", PresetFile(500, 3, 60).substr(0, 106));
  QELparm::Find("Status.CurrentMediaName")->SetText("Damaged", false);
  EXPECT_EQ(MediaStore::Load(&w.app, "Damaged"), -1);
  EXPECT_EQ(w.CurrentName(), "Default");
  EXPECT_EQ(CurrentMediaPreset().head_height_mm, 10.0f);
}

// The pattern i * 7 + 3, cut to a byte, gives 104 different values, so a field read from a wrong
// offset shows: byte 28 is 199 and byte 29 is 206. Floats are compared by their bits to keep the
// check exact.
TEST(MediaStoreTest, ACodecFieldSitsAtItsFileOffset) {
  std::uint8_t bytes[MediaStore::kRecordSize];
  for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const MediaPreset p = MediaStore::Decode(bytes);
  EXPECT_EQ(static_cast<std::uint16_t>(p.media_width), platform::LoadLe16(bytes + 0));
  EXPECT_EQ(static_cast<std::uint16_t>(p.media_width_extra), platform::LoadLe16(bytes + 2));
  std::uint32_t gap, feed;
  std::memcpy(&gap, &p.head_height_mm, 4);
  std::memcpy(&feed, &p.feeding_compensation, 4);
  EXPECT_EQ(gap, platform::LoadLe32(bytes + 4));
  EXPECT_EQ(feed, platform::LoadLe32(bytes + 8));
  EXPECT_EQ(static_cast<std::uint16_t>(p.bidi_correction[3]), platform::LoadLe16(bytes + 18));
  EXPECT_EQ(p.antifoam_duration, bytes[28]);
  EXPECT_EQ(p.antifoam_frequency, bytes[29]);
  EXPECT_EQ(p.tension, bytes[40]);
  EXPECT_EQ(p.uv_lamp_power, bytes[41]);
  EXPECT_EQ(p.uv_lamp_choice, bytes[42]);
  const auto again = MediaStore::Encode(p);
  EXPECT_EQ(0, std::memcmp(again.data(), bytes, sizeof bytes)) << "every byte comes back";
}

// Each preset parameter writes its field where the file holds it, and no other byte.
TEST(MediaStoreTest, EachParameterLandsAtItsFileOffset) {
  // Bound, because the parameters would otherwise write to variables of their own and the record
  // would not change.
  MediaWorld w(true);
  const struct {
    int id;
    double value;
    std::size_t offset, size;
    std::uint32_t bytes;  // little-endian, size bytes
  } cases[] = {
      {176, 1620, 0, 2, 1620},
      {177, 33, 2, 2, 33},
      {181, 2.5, 4, 4, 0x40200000},  // 2.5f
      {195, -1.5, 8, 4, 0xBFC00000},  // -1.5f
      {187, -7, 12, 2, 0xFFF9},
      {188, 8, 14, 2, 8},
      {189, 9, 16, 2, 9},
      {190, -10, 18, 2, 0xFFF6},
      {204, 9, 28, 1, 9},
      {203, 120, 29, 1, 120},
      {178, 70, 40, 1, 70},
      {179, 80, 41, 1, 80},
      {180, 1, 42, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Starts each case from an empty record, so the parameter under test accounts for every
    // difference from it.
    CurrentMediaPreset() = MediaPreset{};
    auto want = MediaStore::Encode(CurrentMediaPreset());
    // Low byte first: 1620 is 0x0654, so offset 0 gets 0x54 and offset 1 gets 0x06. Comparing the
    // whole record afterwards also finds a write outside the field.
    for (std::size_t i = 0; i < c.size; ++i)
      want[c.offset + i] = static_cast<std::uint8_t>(c.bytes >> (8 * i));
    QELparm::ById(c.id).Set(c.value, false);
    EXPECT_EQ(MediaStore::Encode(CurrentMediaPreset()), want);
  }
}

// Names the list cannot hold are skipped, and so is the temporary of an interrupted save.
TEST(MediaStoreTest, TheListSkipsWhatItCannotHold) {
  MediaWorld w;
  const std::string file = PresetFile(100, 2, 50);
  w.dir.Write("Media/Kept.tmp~", file);
  w.dir.Write("Media/" + std::string(63, 'a'), file);
  w.dir.Write("Media/" + std::string(64, 'b'), file);
  for (int i = 0; i < 520; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%03d", i);
    w.dir.Write(std::string("Media/") + name, file);
  }
  automation_test::LogCapture log;
  MediaStore::RefreshList(&w.app, true);
  MediaStore::RefreshList(&w.app, false);
  // The long name and the 11 beyond the list's room, logged once, not at every refresh.
  EXPECT_EQ(log.Count("Media: 12 files not listed"), 1);
  const auto names = MediaStore::Names();
  ASSERT_EQ(names.size(), MediaStore::kMaxNames);
  EXPECT_EQ(names[0], "Default");
  EXPECT_EQ(names[1], std::string(63, 'a'));
  EXPECT_EQ(names[2], "p000");
  EXPECT_EQ(names.back(), "p508") << "sorted, then cut";
  EXPECT_TRUE(std::is_sorted(names.begin() + 1, names.end()));
  EXPECT_EQ(w.dir.Read("Media/Kept.tmp~"), file);
  for (const auto& n : names) EXPECT_EQ(n.find(".tmp~"), std::string::npos);
}

TEST(MediaStoreTest, AFailedSaveIsReported) {
  MediaWorld w;
  MediaStore::RefreshList(&w.app, false);
  // Static, so the hook's lambda reaches it without a capture; cleared because it would keep its
  // entries if the test ran again in the same process.
  static std::vector<std::string> shown;
  shown.clear();
  MediaStore::SetSaveFailedHook([](const char* text) { shown.emplace_back(text); });
  platform::CreateDirectories("Media/Blocked");  // a folder where the file would go
  EXPECT_EQ(MediaStore::Save(&w.app, "Blocked"), -1);
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_EQ(MediaStore::Save(&w.app, "Written"), 0);
  EXPECT_EQ(w.dir.Read("Media/Written").size(), 108u);
  EXPECT_EQ(shown.size(), 1u);
  // Removes the hook, or failed saves in later tests would still add to this list.
  MediaStore::SetSaveFailedHook(nullptr);
}

// The length limit is the one the list has, 63 characters, so a name accepted here can also be
// listed.
TEST(MediaStoreTest, TypedNamesAreChecked) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"Cotton 120", true}, {std::string(63, 'n'), true}, {"", false}, {".hidden", false},
      {std::string(64, 'n'), false}, {"a/b", false}, {"a\\b", false}, {"a?b", false},
      {"a@b", false}, {"a:b", false}, {"a>b", false}, {"a<b", false}, {"a%b", false},
      {"a*b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MediaStore::IsValidNewName(c.name), c.valid);
  }
}

TEST(MediaStoreTest, NamesStayInsideTheMediaFolder) {
  MediaWorld w;
  MediaStore::RefreshList(&w.app, false);
  // A sound preset just outside the folder: the load must fail because of the name, as the content
  // would be accepted.
  w.dir.Write("Outside", PresetFile(100, 2, 50));
  EXPECT_EQ(MediaStore::Load(&w.app, "../Outside"), -1);
  MediaStore::Save(&w.app, "../Written");
  // Media/../Written would resolve to this path in the working folder.
  EXPECT_FALSE(platform::FileExists("Written"));
  EXPECT_EQ(w.CurrentName(), "Default");
}

}  // namespace
