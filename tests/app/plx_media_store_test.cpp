// The media preset store as the boot meets it: the default preset, the name list, the CRC added
// to older files, and loads that check and correct what they read.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/core/media_store.h"
#include "app/core/plx_parms.h"
#include "app/plx_app.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/utils.h"
#include "platform/byte_order.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

using testing_support::TempWorkDir;

struct MediaWorld {
  MediaWorld() {
    set.Define(app.config, 0);
    QELparm::Load();
    QELparm::Find("Motion.Carriage.PrintingWidth")->Set(3200, false);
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
  std::uint8_t record[MediaStore::kRecordSize] = {};
  platform::StoreLe16(record, static_cast<std::uint16_t>(width));
  std::uint32_t g;
  std::memcpy(&g, &gap, 4);
  platform::StoreLe32(record + 4, g);
  record[28] = 7;  // anti-foam duration
  record[40] = tension;
  record[60] = 0x5A;  // unused, kept
  std::string file(reinterpret_cast<const char*>(record), sizeof record);
  file.resize(MediaStore::kFileSize);
  platform::StoreLe32(file.data() + MediaStore::kRecordSize,
                      Crc32(record, static_cast<int>(sizeof record)));
  return file;
}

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

TEST(MediaStoreTest, ListsPresetsSortedAndUpgradesOldFiles) {
  MediaWorld w;
  for (const char* name : {"zeta", "Alpha", "beta"})
    w.dir.Write(std::string("Media/") + name, PresetFile(100, 2, 50));
  w.dir.Write("Media/.hidden", PresetFile(100, 2, 50));
  platform::CreateDirectories("Media/Folder");
  w.dir.Write("Media/Old", PresetFile(100, 2, 50).substr(0, 104));
  QELparm::Find("Status.CurrentMediaName")->SetText("Gone", false);

  MediaStore::RefreshList(&w.app, true);
  EXPECT_EQ(MediaStore::Names(),
            (std::vector<std::string>{"Default", "Alpha", "Old", "beta", "zeta"}));
  EXPECT_EQ(w.CurrentName(), "Default") << "the current preset's file is gone";
  EXPECT_EQ(w.dir.Read("Media/Old"), PresetFile(100, 2, 50)) << "the CRC is added";
  EXPECT_EQ(MediaStore::Load(&w.app, "Old"), 0);
  EXPECT_EQ(w.CurrentName(), "Old");
}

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

TEST(MediaStoreTest, LoadChecksAndCorrectsThePreset) {
  std::string flipped = PresetFile(500, 3, 50);
  flipped[17] ^= 1;
  const struct {
    const char* what;
    std::string file;
    int result;
    bool becomes_current;
    std::int16_t width;
    float gap;
    std::uint8_t tension;
  } cases[] = {
      {"sound", PresetFile(500, 3, 60), 0, true, 500, 3, 60},
      {"short", PresetFile(500, 3, 60).substr(0, 90), -1, false, 500, 10, 60},
      {"no CRC", PresetFile(500, 3, 60).substr(0, 106), -1, false, 500, 10, 60},
      {"CRC mismatch", flipped, -1, true, 500, 10, 50},
      {"low tension", PresetFile(500, 3, 5), 0, true, 500, 3, 50},
      {"negative gap", PresetFile(500, -1, 60), 0, true, 500, 10, 60},
      {"wider than the machine", PresetFile(4000, 3, 60), 0, true, 3200, 3, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MediaWorld w;
    MediaStore::RefreshList(&w.app, false);
    w.dir.Write("Media/Test", c.file);
    EXPECT_EQ(MediaStore::Load(&w.app, "Test"), c.result);
    EXPECT_EQ(w.CurrentName(), c.becomes_current ? "Test" : "Default");
    const MediaPreset& p = CurrentMediaPreset();
    EXPECT_EQ(p.media_width, c.width);
    EXPECT_EQ(p.head_height_mm, c.gap);
    EXPECT_EQ(p.tension, c.tension);
    if (c.result == 0) {
      EXPECT_EQ(p.antifoam_duration, 7);
      // A save writes the fields back where they were read, and the unused bytes as read.
      MediaStore::Save(&w.app, "Copy");
      const std::string copy = w.dir.Read("Media/Copy");
      ASSERT_EQ(copy.size(), 108u);
      EXPECT_EQ(copy[28], 7);
      EXPECT_EQ(static_cast<std::uint8_t>(copy[60]), 0x5A);
    }
  }
}

TEST(MediaStoreTest, NamesStayInsideTheMediaFolder) {
  MediaWorld w;
  MediaStore::RefreshList(&w.app, false);
  w.dir.Write("Outside", PresetFile(100, 2, 50));
  EXPECT_EQ(MediaStore::Load(&w.app, "../Outside"), -1);
  MediaStore::Save(&w.app, "../Written");
  EXPECT_FALSE(platform::FileExists("Written"));
  EXPECT_EQ(w.CurrentName(), "Default");
}

}  // namespace
