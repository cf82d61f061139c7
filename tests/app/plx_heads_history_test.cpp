/*
 * Checks how head records are repaired and how the heads history moves them between memory and
 * heads.dat. Raw 496-byte records are put together by hand, loaded or repaired, and compared with
 * the expected text or the whole saved file, so a change to a byte that should be kept shows up.
 * Loading keeps every whole record at its place in the file, while saving leaves out those with
 * ids below 10000.
 */
#include "app/core/plx_heads_history.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/core/plx_ink_names.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

void Put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
// The whole field is zeroed first, so a shorter text leaves nothing of a longer one behind. The
// text must fit in size, or it runs into the next field.
void PutText(std::string& b, std::size_t at, std::size_t size, const std::string& text) {
  b.replace(at, size, std::string(size, '\0'));
  b.replace(at, text.size(), text);
}

// A record with every uninterpreted byte set, so that a save shows they are kept.
std::string Head(std::uint32_t id, const std::string& serial, const std::string& wf_a,
                 const std::string& wf_b) {
  std::string r(496, '\0');
  for (std::size_t i = 56; i < 92; ++i) r[i] = static_cast<char>(i);
  for (std::size_t i = 124; i < 496; ++i) r[i] = static_cast<char>(i * 3);
  Put32(r, 0, id);
  Put32(r, 4, 1'600'000'000);
  Put32(r, 8, 1'650'000'000);
  PutText(r, 12, 32, wf_a);
  PutText(r, 44, 10, serial);
  // Byte 54 is the mounted flag. It starts set so that the tests can see the repair clear it; byte
  // 55 must survive.
  r[54] = 1;
  r[55] = 7;
  PutText(r, 92, 32, wf_b);
  return r;
}

TEST(RepairHeadRecord, Table) {
  struct Case {
    std::uint32_t id;
    const char* serial;
    const char* wf_a;
    const char* wf_b;
    const char* want_serial;
    const char* want_a;
    const char* want_b;
  };
  // A serial without the dashed form is rebuilt from the id padded to eight digits, 20001 giving
  // 0002-0001, while a well-formed one stays even if it disagrees with the id. Only waveform a has
  // old ink names replaced. In names with a bracketed prefix the trailing number gets its #
  // directly before the digits without leading zeros, as in Other07 to Other#7.
  const Case cases[] = {
      {12345678, "12345678", "[A] Ink#1", "", "1234-5678", "[A] Ink#1", ""},
      {12345678, "0001-0002", "[A] Ink12", "[R] Other07", "0001-0002", "[A] Ink#12", "[R] Other#7"},
      {20001, "x", "[A] Ink#005", "[A] Ink#12", "0002-0001", "[A] Ink00#5", "[A] Ink#12"},
      {20001, "0002-0001", "[A] Ink#05", "[A] Ink#0", "0002-0001", "[A] Ink0#5", "[A] Ink#0"},
      {20001, "0002-0001", "KC Default#12", "KC Default#12", "0002-0001", "[G] Kyocera Default#12",
       "KC Default#12"},
      {20001, "0002-0001", "Huntsman D", "", "0002-0001", "[D] Huntsman Terasil XKS#", ""},
      {20001, "0002-0001", "Plain12", "[A] 0000", "0002-0001", "Plain12", "[A] #0"},
      {20001, "0002-0001", "[S] Nippon Kayaku 300dpi#3", "", "0002-0001", "[S] Nippon Kayaku EK#3",
       ""},
  };
  for (const auto& c : cases) {
    HeadRecord r;
    const std::string raw = Head(c.id, c.serial, c.wf_a, c.wf_b);
    std::memcpy(r.bytes.data(), raw.data(), raw.size());
    RepairHeadRecord(r);
    EXPECT_EQ(r.serial(), c.want_serial) << c.wf_a;
    EXPECT_EQ(r.waveform_a(), c.want_a) << c.wf_a;
    EXPECT_EQ(r.waveform_b(), c.want_b) << c.wf_b;
    EXPECT_FALSE(r.mounted());
  }
}

TEST(PlxHeadsHistory, LoadRepairsAndSaveDropsLowIdsByteForByte) {
  testing_support::TempWorkDir dir;
  const std::string a = Head(12345678, "12345678", "KC Default#2", "");
  // One below the lowest id that a save keeps; the next record sits exactly on that limit.
  const std::string b = Head(9999, "0000-9999", "[A] X#1", "");
  const std::string c = Head(10000, "0001-0000", "[A] X#1", "");
  // The 100 extra bytes are too short for a record, so they are neither counted nor saved.
  dir.Write("heads.dat", a + b + c + std::string(100, '\x11'));
  PlxHeadsHistory heads;
  heads.Load();
  ASSERT_EQ(heads.Count(), 3u);
  EXPECT_EQ(heads.Find(10000), 2);
  EXPECT_EQ(heads.Find(5), -1);
  ASSERT_TRUE(heads.Save());

  std::string want_a = a;
  PutText(want_a, 44, 10, "1234-5678");
  PutText(want_a, 12, 32, "[G] Kyocera Default#2");
  want_a[54] = 0;
  std::string want_c = c;
  want_c[54] = 0;
  EXPECT_EQ(dir.Read("heads.dat"), want_a + want_c);
}

TEST(PlxHeadsHistory, GrowsPastManyNewHeadsKeepingIndices) {
  testing_support::TempWorkDir dir;
  PlxHeadsHistory heads;
  heads.Load();
  EXPECT_EQ(heads.Count(), 0u);
  for (int i = 0; i < 200; ++i) {
    HeadRecord r;
    // Ids start at 10000 so that the save drops none of them and all 200 records reach the file.
    r.set_id(10000 + i);
    EXPECT_EQ(heads.Add(r), i);
  }
  EXPECT_TRUE(heads.changed());
  EXPECT_EQ(heads.Records()[150].id(), 10150);
  ASSERT_TRUE(heads.Save());
  EXPECT_EQ(dir.Read("heads.dat").size(), 200u * 496u);
  heads.Load();
  EXPECT_EQ(heads.Find(10199), 199);
}

}  // namespace
