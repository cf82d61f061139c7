/*
 * Checks the text form of device configuration objects in both directions, first single lines
 * through ParseConfigLine and FormatConfigLine, then whole files through LoadConfigFile and
 * DumpDictionaries. The file tests talk to a simulated node 5, whose list of received SDO writes
 * shows exactly what a load sent. Failures surface in three places that the tests keep apart: the
 * return code, the log, and the errors either posted or held as the manager's first error.
 */
#include "fieldbus/device_config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "xat_fixture.h"

namespace xat_test {
namespace {

namespace co = platform::canopen;
using canopen_sim::Access;
using automation_test::LogCapture;

TEST(ConfigLineTest, LinesParseAsWrittenAndBadOnesSayWhy) {
  const struct { const char* line; ConfigLineKind kind; std::uint16_t index; int sub; int length; std::uint8_t first; } good[] = {
      {"0x6083,  0, 4,10,27,00,00\t\t Acceleration = 10000", ConfigLineKind::Object, 0x6083, 0, 4, 0x10},
      {"0x2011, 100, 1,05\tthree-digit sub-index", ConfigLineKind::Object, 0x2011, 100, 1, 0x05},
      {"0x 100,  1, 2,0a,FF", ConfigLineKind::Object, 0x0100, 1, 2, 0x0A},
      {"0x1008,  0, 16,41,42,43,44,45,46,47,48,49,4A,4B,4C,4D,4E,4F,50", ConfigLineKind::Object, 0x1008, 0, 16, 0x41},
      {"0x7777,  0, 0\t\t\t\t Read Error!", ConfigLineKind::Object, 0x7777, 0, 0, 0},
      {"# a comment", ConfigLineKind::Skip, 0, 0, 0, 0},
      {"/ another", ConfigLineKind::Skip, 0, 0, 0, 0},
      {"", ConfigLineKind::Skip, 0, 0, 0, 0},
      {" \t\r", ConfigLineKind::Skip, 0, 0, 0, 0},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.line);
    ConfigLine out;
    std::string why;
    ASSERT_EQ(ParseConfigLine(c.line, &out, &why), c.kind) << why;
    // Skip rows carry zeros as fillers, so the parsed fields are compared for Object rows alone.
    if (c.kind != ConfigLineKind::Object) continue;
    EXPECT_EQ(out.index, c.index);
    EXPECT_EQ(out.sub, c.sub);
    EXPECT_EQ(out.length, c.length);
    // The row of length 0 is compared too: its data[0] must read 0 although the line holds no data
    // byte.
    EXPECT_EQ(out.data[0], c.first);
  }
  // 17 characters of valid object text plus 250 make 267, over the limit of 259, so length alone
  // rejects the line.
  const std::string long_line = "0x6083,  0, 1,00 " + std::string(250, 'x');
  const struct { std::string line; const char* why; } bad[] = {
      {"6083,  0, 4,10,27,00,00", "no \"0x\" index"},
      {"0x6083  0, 1,00", "no ',' after the index"},
      {"0x6083, 256, 1,00", "bad sub-index"},
      {"0x6083,  0, 4,10,27,00", "fewer data bytes than the length"},
      {"0x6083,  0, 2,10,2G", "a data byte is not two hex digits"},
      {"0x6083,  0, 2,10,27,00", "more data bytes than the length"},
      {"0x6083,  0, 17,00", "bad data length"},
      {"0x0000,  0, 1,00", "bad index"},
      {long_line, "longer than 259 characters"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.line);
    std::string why;
    // The output pointer may be null for a line that is rejected; the reason is still filled in.
    EXPECT_EQ(ParseConfigLine(c.line, nullptr, &why), ConfigLineKind::Bad);
    EXPECT_EQ(why, c.why);
  }
  const std::uint8_t bytes[4] = {0x10, 0x27, 0x00, 0x00};
  // Bytes stand lowest first: 10,27,00,00 is 0x00002710, that is 10000. The index is padded with a
  // blank to four hex digits and the sub-index to two places after its blank, so 0x100 becomes "0x
  // 100" and 123 simply takes a third place.
  EXPECT_EQ(FormatConfigLine(0x6083, 0, bytes, 4), "0x6083,  0, 4,10,27,00,00");
  EXPECT_EQ(FormatConfigLine(0x100, 123, bytes, 1), "0x 100, 123, 1,10");
}

// The entry with the null name closes the table and gives no line in a dump.
const DictionaryEntry kDriveObjects[] = {
    {0x6083, 0, "Acceleration"}, {0x6041, 0, "Statusword"}, {0x0000, 0, nullptr}};
const DictionaryEntry kMoreDriveObjects[] = {
    {0x1001, 0, "Error register"}, {0x1008, 0, "Device name"}, {0x7777, 0, "Missing"},
    {0x0000, 0, nullptr}};
const DictionaryEntry kIdentity[] = {{0x1018, 4, "Serial number"}, {0x0000, 0, nullptr}};

// Starts the bus on the version 5 binding with one device on node 5. The node must exist before
// Start, and its write record is cleared afterwards so that the tests count their own transfers
// from zero.
class DeviceConfigTest : public XatFixture {
 protected:
  void SetUp() override {
    XatFixture::SetUp();
    Install(XatBindingV5());
    // 0x6041 is read-only, which lets a test provoke a refused write; its 0x0237 appears in the
    // dump as 567.
    node_ = &Net().AddNode(5, {{0x6083, 0, 4, Access::ReadWrite, 0, "", ""},
                              {0x6041, 0, 2, Access::ReadOnly, 0x0237, "", ""},
                              {0x6065, 0, 4, Access::ReadWrite, 0, "", ""}});
    device_ = &AddDevice(5);
    ASSERT_TRUE(Start());
    node_->ClearSdoWrites();
  }
  canopen_sim::SimNode* node_ = nullptr;
  CanIoDevice* device_ = nullptr;
  testing_support::TempWorkDir dir_;
};

TEST_F(DeviceConfigTest, CompareModeWritesOnlyTheObjectsThatDiffer) {
  dir_.Write("DeviceConfigs/drive.ccr",
             "# drive set-up\r\n"
             "0x6083,  0, 4,10,27,00,00\t\t Acceleration = 10000\r\n"
             "0x6065,  0, 4,E8,03,00,00\r\n"
             "/ the consumer heartbeat\r\n"
             "0x1016,  1, 4,E8,03,7F,00\r\n");
  // Preset to true so that the check below proves that the load itself resets it.
  bool changed = true;
  // Without compare mode all three objects are written in file order, and the flag stays false
  // even though the values on the node did change.
  EXPECT_EQ(LoadConfigFile(*device_, "DeviceConfigs/drive.ccr", false, &changed), 0);
  EXPECT_FALSE(changed);
  using Writes = std::vector<std::pair<std::uint16_t, std::uint8_t>>;
  EXPECT_EQ(node_->SdoWrites(), (Writes{{0x6083, 0}, {0x6065, 0}, {0x1016, 1}}));
  EXPECT_EQ(node_->ReadValue(0x6083, 0), 10000u);

  node_->ClearSdoWrites();
  EXPECT_EQ(LoadConfigFile(*device_, "DeviceConfigs/drive.ccr", true, &changed), 0);
  EXPECT_FALSE(changed);
  EXPECT_TRUE(node_->SdoWrites().empty());

  // 999 differs from the file's E8,03,00,00, which is 1000. Setting the value this way does not
  // count as an SDO write, so the list below holds just the load's own correction.
  node_->WriteValue(0x6065, 0, 999);
  EXPECT_EQ(LoadConfigFile(*device_, "DeviceConfigs/drive.ccr", true, &changed), 0);
  EXPECT_TRUE(changed);
  EXPECT_EQ(node_->SdoWrites(), (Writes{{0x6065, 0}}));
}

TEST_F(DeviceConfigTest, FilesThatCannotBeLoaded) {
  device_->AddDictionary(kDriveObjects, "ccr");
  dir_.Write("bad.ccr", "0x6083,  0, 4,10,27,00,00\n0x6065,  0, 4,E8,03\n0x6065,  0, 4,E8,03,00,00\n");
  // The first line has 317 characters and must be rejected as a whole, not cut into pieces that
  // might parse.
  dir_.Write("long.ccr", "0x6083,  0, 1,00 " + std::string(300, '-') + "\n0x6065,  0, 4,E8,03,00,00\n");
  dir_.Write("named.ccr", "0x6041,  0, 2,00,00\n");
  // 0x6065 holds four bytes on the node, so a write of two is refused.
  dir_.Write("unnamed.ccr", "0x6065,  0, 2,00,00\n");
  dir_.Write("absent.ccr", "0x7000,  0, 2,00,00\n");
  LogCapture log;
  bool changed = true;
  // A file that is not there gives 2, whereas the content, size and transfer failures below give
  // 5.
  EXPECT_EQ(LoadConfigFile(*device_, "missing.ccr", false, &changed), 2);
  EXPECT_FALSE(changed);
  EXPECT_EQ(LoadConfigFile(*device_, "bad.ccr", false, nullptr), 5);
  EXPECT_EQ(log.Count("LoadConfigFile: bad.ccr line 2 rejected: fewer data bytes than the length"), 1);
  EXPECT_EQ(LoadConfigFile(*device_, "long.ccr", false, nullptr), 5);
  EXPECT_EQ(log.Count("LoadConfigFile: long.ccr line 1 rejected: longer than 259 characters"), 1);
  // A configuration linked to a device that never ends is refused at its bound, not read on.
  ASSERT_EQ(::symlink("/dev/zero", "zero.ccr"), 0);
  EXPECT_EQ(LoadConfigFile(*device_, "zero.ccr", false, nullptr), 5);
  EXPECT_EQ(log.Count("File zero.ccr refused: larger than 1048576 bytes"), 1);
  // One byte above the bound of 1048576.
  dir_.Write("huge.ccr", std::string(1048577, '\n'));
  EXPECT_EQ(LoadConfigFile(*device_, "huge.ccr", false, nullptr), 5);
  EXPECT_EQ(log.Count("File huge.ccr refused: larger than 1048576 bytes"), 1);
  // Nothing after a rejected line reaches the node.
  EXPECT_EQ(node_->SdoWrites().size(), 1u);
  // Discards what the earlier loads posted, so the count below covers named.ccr alone.
  automation_test::TakePostedErrors();

  // A refused object that a dictionary names is shown to the operator by name; the SDO error
  // itself is not raised as well.
  manager_.ClearFirstError();
  EXPECT_EQ(LoadConfigFile(*device_, "named.ccr", false, nullptr), 5);
  const auto posted = automation_test::TakePostedErrors();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].code, 434);
  EXPECT_EQ(posted[0].sub1, 0x6041);
  EXPECT_EQ(posted[0].sub2, 0);
  EXPECT_NE(posted[0].message.find("Statusword"), std::string::npos) << posted[0].message;
  EXPECT_EQ(First().code, 0);

  // Unnamed: no device error, the SDO error stays for the loop.
  EXPECT_EQ(LoadConfigFile(*device_, "unnamed.ccr", false, nullptr), 5);
  EXPECT_TRUE(automation_test::TakePostedErrors().empty());
  // 414 stands for the failed write; the compare read of absent.ccr below leaves 413 instead.
  EXPECT_EQ(First().code, 414);
  manager_.ClearFirstError();
  EXPECT_EQ(LoadConfigFile(*device_, "absent.ccr", true, nullptr), 5);  // the compare read fails
  EXPECT_EQ(First().code, 413);
}

TEST_F(DeviceConfigTest, DumpWritesOneFilePerNameAndLoadsBackUnchanged) {
  node_->WriteValue(0x6083, 0, 10000);
  device_->AddDictionary(kDriveObjects, "ccr");
  // Two tables with the same extension share one file, in the order they were added; the "id"
  // table gets a file of its own.
  device_->AddDictionary(kMoreDriveObjects, "ccr");
  device_->AddDictionary(kIdentity, "id");
  DumpDictionaries(*device_);
  // The seven-byte object is listed without a number after its name, and 0x7777, which the node
  // lacks, becomes a line of length 0.
  EXPECT_EQ(dir_.Read("Node5.ccr"),
            "0x6083,  0, 4,10,27,00,00\t\t Acceleration = 10000\r\n"
            "0x6041,  0, 2,37,02\t\t\t Statusword = 567\r\n"
            "0x1001,  0, 1,00\t\t\t Error register = 0\r\n"
            "0x1008,  0, 7,53,49,4D,4E,4F,44,45\t Device name\r\n"
            "0x7777,  0, 0\t\t\t\t Read Error!\r\n");
  EXPECT_EQ(dir_.Read("Node5.id"), "0x1018,  4, 4,05,00,00,00\t\t Serial number = 5\r\n");

  manager_.ClearFirstError();
  bool changed = true;
  // Compare mode makes the dump loadable: the read-only 0x6041 equals its line and so needs no
  // write, and the length 0 line of 0x7777 does not fail the load.
  EXPECT_EQ(LoadConfigFile(*device_, "Node5.ccr", true, &changed), 0);
  EXPECT_FALSE(changed);
  EXPECT_TRUE(node_->SdoWrites().empty());
}

}  // namespace
}  // namespace xat_test
