/*
 * Checks how the heater controller gets its configuration file, its alarm levels and its process
 * words, against a simulated node. The file's short name is stored on the controller as a
 * signature; a start compares it and downloads the file only when the name differs. Alarm_2 levels
 * are written as single objects and just where they change, while set points and Alarm_1 travel
 * with the cyclic outputs. Settings and bindings are made before Start.
 */
#include "fieldbus/devices/gfx4.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "io_fixture.h"
#include "support/temp_dir.h"

namespace io_test {
namespace {

// The name begins after the first slash, so a subfolder stays in it. CarriageHeatersLeft has 19
// characters and is cut to 16. Without a slash the call fails and leaves the buffer alone.
TEST(Gfx4Signature, NameAfterTheFirstSlashCutAt16AndTheDot) {
  const struct {
    const char* path;
    bool made;
    const char* signature;
  } cases[] = {
      {"DeviceConfigs/A.ccr", true, "A"},
      {"DeviceConfigs/CarriageHeatersLeft.ccr", true, "CarriageHeatersL"},
      {"DeviceConfigs/sub/B.ccr", true, "sub/B"},
      {"A.ccr", false, "keep"},
  };
  for (const auto& c : cases) {
    char signature[GFX4::kSignatureSize + 1] = "keep";
    EXPECT_EQ(GFX4::SignatureOf(c.path, signature), c.made) << c.path;
    EXPECT_STREQ(signature, c.signature) << c.path;
  }
}

// The stored signature as the controller holds it: two characters per object, first in the
// high byte.
std::string StoredSignature(canopen_sim::SimNode& node) {
  // Four zones with two objects of two characters each give the 16 characters.
  std::string s;
  for (std::uint8_t zone = 1; zone <= 4; ++zone)
    for (std::uint16_t index : {0x2371, 0x2372}) {
      const auto v = node.ReadValue(index, zone);
      s += static_cast<char>(v >> 8);
      s += static_cast<char>(v & 0xFF);
    }
  // A full signature has no zero character; find then returns npos and substr keeps the whole
  // string.
  return s.substr(0, s.find('\0'));
}

class Gfx4Test : public IoFixture {};

TEST_F(Gfx4Test, ConfigurationDownloadedOnlyForANewFileName) {
  testing_support::TempWorkDir dir;
  dir.Write("DeviceConfigs/Heaters.ccr", "0x6110,  1, 2,07,00\n");
  auto& node = Net().AddNode(100, Gfx4Objects());
  // Zone 2 already holds 300, the level configured below, so the start has no reason to write it.
  node.WriteValue(0x751A, 2, 300);
  GFX4& g = Own(GFX4::Create("Heat", 6, Address(100).c_str(), manager_));
  g.SetConfig("ConfigFile", "DeviceConfigs/Heaters.ccr", {}, {});
  g.SetConfig("Alarm_2", 2, 300, {});
  g.SetConfig("Alarm_2", 3, 250, {});
  ASSERT_TRUE(Start()) << First().code;
  EXPECT_EQ(g.VersionText(), "GFX4 V0412");
  EXPECT_EQ(node.ReadValue(0x6110, 1), 7u);
  EXPECT_EQ(StoredSignature(node), "Heaters");
  EXPECT_EQ(node.ReadValue(0x2371, 1), std::uint64_t{'H'} << 8 | 'e');
  // Zone 2 already held its level; zone 3's was written at start-up; zones 1 and 4 have none.
  std::vector<int> alarm_writes;
  for (const auto& [index, sub] : node.SdoWrites())
    if (index == 0x751A) alarm_writes.push_back(sub);
  EXPECT_EQ(alarm_writes, std::vector<int>({3}));

  // The same name again: the controller is left as it is, whatever the file holds now.
  StopFieldBus(&manager_);
  // Changed behind the device's back: a second download would put the file's 7 back, so the 1 read
  // after the start proves that none took place.
  node.WriteValue(0x6110, 1, 1);
  node.ClearSdoWrites();
  ASSERT_TRUE(Start()) << First().code;
  EXPECT_EQ(node.ReadValue(0x6110, 1), 1u);

  node.ClearSdoWrites();
  g.SetConfig("Alarm_2", 3, 250, {});
  g.SetConfig("Alarm_2", 3, 260, {});
  // The repeated 250 equals the level in force and sends nothing; 260 goes out at once, without a
  // new start.
  EXPECT_EQ(node.SdoWrites().size(), 1u);
  EXPECT_EQ(node.ReadValue(0x751A, 3), 260u);
}

TEST_F(Gfx4Test, MissingFileFailsAndLeavesTheSignature) {
  testing_support::TempWorkDir dir;
  auto& node = Net().AddNode(101, Gfx4Objects());
  GFX4& g = Own(GFX4::Create("Heat", 6, Address(101).c_str(), manager_));
  g.SetConfig("ConfigFile", "DeviceConfigs/Gone.ccr", {}, {});
  automation_test::TakePostedErrors();
  EXPECT_FALSE(Start());
  bool missing = false;
  for (const auto& e : automation_test::TakePostedErrors()) missing |= e.code == 431;
  EXPECT_TRUE(missing);
  // The signature stays empty, so the missing file does not count as loaded.
  EXPECT_EQ(StoredSignature(node), "");
}

TEST_F(Gfx4Test, ZonesBindTemperatureAndSetPointOnly) {
  auto& node = Net().AddNode(102, Gfx4Objects());
  GFX4& g = Own(GFX4::Create("Heat", 6, Address(102).c_str(), manager_));
  std::uint16_t temp3 = 0, set3 = 0;
  std::uint8_t bit = 0;
  g.BindAnalogInput(3, 0, &temp3);
  g.BindAnalogOutput(3, 0, &set3);
  g.BindAnalogInput(3, 1, &temp3);  // no process word
  g.BindDigitalInput(1, 1, &bit);
  g.BindInput(0, "Ready", &bit);
  const auto counts = g.Bindings().Count();
  EXPECT_EQ(counts.analog_inputs, 1);
  EXPECT_EQ(counts.digital_inputs, 0);
  EXPECT_EQ(counts.statuses, 0);
  const points::Address off = points::Decode(g.FindPoint("Off", 1));
  EXPECT_EQ(off.offset, 35);
  EXPECT_EQ(points::Decode(g.FindPoint("Off", 2)).offset, 29);
  const DictionaryEntry* dict = g.GetDictionary(0).table;
  // The table ends with an entry of index 0, which is not counted.
  int entries = 0;
  while (dict[entries].index != 0) ++entries;
  EXPECT_EQ(entries, GFX4::kDictionaryEntries);
  EXPECT_STREQ(dict[1].name, "AI Sensor type2");
  ASSERT_TRUE(Start()) << First().code;
  node.WriteValue(0x2002, 0, 1234);
  EXPECT_TRUE(LatchUntil(g, [&] { return temp3 == 1234; }));
  set3 = 650;
  g.SetConfig("Alarm_1", 3, 700, {});
  g.WriteOutputs();
  SendOutputs(g);
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return node.ReadValue(0x2002, 0) == (std::uint64_t{700} << 48 | 650); }, 5000));
}

}  // namespace
}  // namespace io_test
