/*
 * Covers what the MKT does apart from motion: identifying and configuring the drive at startup,
 * turning emergency messages into alarms and texts, resetting, and mapping inputs. The fixture
 * loads objects that Startup reads, and a test overrides single ones before calling it; the
 * recorded writes then show what was downloaded. Emergency only stores a message, which the device
 * handles in a later cycle.
 */
#include "fieldbus/devices/mkt.h"

#include <gtest/gtest.h>

#include "inverter_harness.h"
#include "support/wait_until.h"

namespace {

using drive_test::InverterHarness;

class Mkt : public ::testing::Test {
protected:
  Mkt()
      : h([](FieldBusManager &m) {
          return MKT::Create("Z1", 8, "ixxat_can:31", m);
        }) {
    h.SetObject(0x30B1, 0, {0, 0});
    h.SetObject(0x1009, 0, {0x34, 0x12, 0, 0});
    // Low byte first this is 0x00015678; the version text shows only the low 16 bits, 5678.
    h.SetObject(0x100A, 0, {0x78, 0x56, 0x01, 0x00});
    h.SetObject(0x306D, 0, {0, 0, 0, 0});
    h.SetObject(0x6067, 0, {25, 0, 0, 0});
    for (int i = 0; i < 8; ++i)
      h.SetObject(static_cast<std::uint16_t>(0x306E + i), 0, {0, 0});
  }
  void Emergency(std::uint16_t code, std::array<std::uint8_t, 5> data = {}) {
    EmergencyMessage m;
    m.code = code;
    std::memcpy(m.data, data.data(), 5);
    h.accessor->StoreEmergency(m);
  }
  std::string Text(const char *key) {
    char text[80] = "x";
    h.device->GetText(key, text, 0);
    return text;
  }
  InverterHarness<MKT> h;
};

TEST_F(Mkt, StartupIdentifiesConfiguresAndKeepsTheHomedMarker) {
  h.SetObject(0x30B1, 0, {0x4D, 0x48}); // homed
  h.device->SetConfig("homingmethod", 35, {}, {});
  h.device->SetConfig("PositionWindow", 40, 20, {});
  EXPECT_EQ(h.device->Startup(), 0);
  EXPECT_EQ(h.device->VersionText(), "Axor-MKT Hw:1234 Sw:5678");
  EXPECT_EQ(h.Axis().ref_done, 1);
  // 25 is what the drive object holds from the fixture; the 40 configured above goes out as a
  // write but is not what this returns.
  EXPECT_EQ(h.device->PositionWindow(), 25);
  EXPECT_EQ(h.WritesTo(0x6098, 0), (std::vector<std::uint64_t>{35}));
  EXPECT_EQ(h.WritesTo(0x6085, 0),
            (std::vector<std::uint64_t>{4096 * 5000 / 60}));
  EXPECT_EQ(h.WritesTo(0x6067, 0), (std::vector<std::uint64_t>{40}));
  EXPECT_EQ(h.WritesTo(0x6068, 0), (std::vector<std::uint64_t>{20}));
  EXPECT_EQ(h.WritesTo(0x1A02, 2), (std::vector<std::uint64_t>{0x603F0010}));
  EXPECT_EQ(h.WritesTo(0x1603, 1).size(),
            0u); // the fourth PDO is only disabled
  // A fault reset pulse: 0x80 sets bit 7 and 0 takes it back, since a drive acts on the rising
  // edge.
  EXPECT_EQ(h.WritesTo(0x6040, 0), (std::vector<std::uint64_t>{0x80, 0}));
  EXPECT_TRUE(h.WritesTo(0x1010, 1).empty()); // nothing to save
}

TEST_F(Mkt, AddressChangeIsAStartupOfItsOwn) {
  h.device->SetConfig("CAN Address", 40, {}, {});
  EXPECT_EQ(h.device->Startup(), 0);
  // Two writes and no reads: changing the address skips the rest of the startup. The 0x5356 marker
  // is the one that makes a later startup save to EEPROM.
  ASSERT_EQ(h.accessor->writes.size(), 2u);
  EXPECT_EQ(h.WritesTo(0x30B1, 0), (std::vector<std::uint64_t>{0x5356}));
  EXPECT_EQ(h.WritesTo(0x3002, 0), (std::vector<std::uint64_t>{40}));
  EXPECT_EQ(h.accessor->reads, 0);
}

TEST_F(Mkt, PendingSaveTerminationAndDictionaryNameEachSaveToEeprom) {
  h.SetObject(0x30B1, 0, {0x56, 0x53});
  h.SetObject(0x306D, 0, {1, 0, 0, 0});
  h.SetObject(0x3014, 0, {0, 0});
  h.dir.Write("DeviceConfigs/A.ccr", "0x3014,  0, 2,07,00\n");
  h.device->SetConfig("ConfigFile", "DeviceConfigs/A.ccr", {}, {});
  EXPECT_EQ(h.device->Startup(), 0);
  EXPECT_EQ(h.WritesTo(0x306D, 0), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(h.WritesTo(0x3014, 0), (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(h.WritesTo(0x306E, 0),
            (std::vector<std::uint64_t>{0x4100})); // "A", high byte first
  // One save for each cause: the 0x5356 marker, the termination flag at 0x306D and the new
  // dictionary name. Each goes with a 2 written to 0x3045.
  EXPECT_EQ(h.WritesTo(0x1010, 1).size(), 3u);
  EXPECT_EQ(h.WritesTo(0x3045, 0), (std::vector<std::uint64_t>{2, 2, 2}));

  // The drive now holds the name A: no download, no save.
  h.SetObject(0x30B1, 0, {0, 0});
  h.SetObject(0x306D, 0, {0, 0, 0, 0});
  h.SetObject(0x306E, 0, {0x00, 0x41});
  h.accessor->writes.clear();
  EXPECT_EQ(h.device->Startup(), 0);
  EXPECT_TRUE(h.WritesTo(0x3014, 0).empty());
  EXPECT_TRUE(h.WritesTo(0x1010, 1).empty());
  // Without a folder in the path the name comes out empty; with one, 17 letters are cut to 15.
  EXPECT_EQ(MKT::DictionaryNameOf("A.ccr"), "");
  EXPECT_EQ(MKT::DictionaryNameOf("cfg/abcdefghijklmnopq.ccr"),
            "abcdefghijklmno");
}

TEST_F(Mkt, AlarmsFromEmergencies) {
  // With code 0x1000 the data bytes carry alarm bits and the lowest set bit decides: 0x24 has bits
  // 2 and 5, so bit 2 supplies the text and sub-code 3, one above its number. With every bit set,
  // bit 0 gives sub-code 1. 0x4201 is its own sub-code, and 0xFF09 has a separate error number.
  struct Case {
    std::uint16_t code;
    std::array<std::uint8_t, 5> data;
    std::vector<int> raised;
    int sub;
    const char *error;
  } cases[] = {
      {0x1000, {}, {}, 0, ""}, // word 0: fault, no report
      {0x1000,
       {0, 0x00, 0x00, 0x24, 0x00},
       {500},
       3,
       "In-rush bus alarm"}, // bits 2 and 5
      {0x1000, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {500}, 1, "bit 0: unknown"},
      {0xFF09, {}, {515}, 0, "Power requested while STO active"},
      {0x4201, {}, {500}, 0x4201, "Motor temperature"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    Emergency(c.code, c.data);
    h.Cycle();
    std::vector<int> codes;
    int sub = 0;
    for (const auto &e : automation_test::TakePostedErrors()) {
      codes.push_back(e.code);
      sub = e.sub1;
    }
    EXPECT_EQ(codes, c.raised);
    if (!c.raised.empty()) {
      EXPECT_EQ(sub, c.sub);
    }
    EXPECT_EQ(Text("ErrorMessage"), c.error);
    Emergency(0); // the drive's error reset clears the texts
    h.Cycle();
    EXPECT_EQ(Text("ErrorMessage"), "");
  }
}

TEST_F(Mkt, WarningIsRaisedOnlyWhileOperationEnabled) {
  Emergency(0x3200);
  h.Cycle();
  EXPECT_TRUE(h.ErrorCodes().empty());
  EXPECT_EQ(Text("WarningMessage"), "Power voltage out of range");
  EXPECT_EQ(h.device->WarningCode(), 0x3200);
  // Ends the first warning, so the same code counts as new once the control word enables
  // operation.
  Emergency(0);
  h.Cycle();
  h.device->SetControlWord(0x0F);
  Emergency(0x3200);
  h.Cycle();
  EXPECT_EQ(h.ErrorCodes(), std::vector<int>{500});
}

TEST_F(Mkt, ResetAfterAnAlarmGoesThroughTheAsynchronousChannel) {
  h.device->SetControlWord(0x0F);
  Emergency(0x2310);
  h.Cycle();
  Emergency(0);
  // Cleared before the next cycle runs, because the device reacts to the ended emergency only
  // there and its reset writes must stay on record.
  h.accessor->writes.clear();
  // The record is read only while no transfer is in flight (the SDO worker
  // writes it).
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        h.Cycle();
        return h.accessor->SdoChannelState() == ACC_DEV::SdoState::Idle &&
               h.WritesTo(0x6040, 0).size() >= 2;
      },
      10000));
  EXPECT_EQ(h.WritesTo(0x6040, 0), (std::vector<std::uint64_t>{0x80, 0}));
}

TEST_F(Mkt, InputsStatusAndBindings) {
  std::uint8_t in = 0, out = 1;
  h.device->BindDigitalInput(0, 3, &in);
  h.device->BindDigitalOutput(0, 1, &out);
  EXPECT_EQ(h.device->Bindings().Count().digital_outputs, 0);
  // PDO 1 says 0x1234 and PDO 2 says 0x1000; actual_value must come from PDO 2.
  h.Send(0, 0x1234 | std::uint64_t{0x1017} << 32); // enabled, bit 12
  h.Send(1, 0x00001000 | std::uint64_t{0xFFFFFF38}
                             << 32); // position, velocity -200
  // Bit 0 is the negative limit and bit 2 home; bit 18 is input 3, with input 1 at bit 16.
  h.Send(2, 0x00040005);             // NegLimit, Home, input 3
  h.Cycle();
  EXPECT_EQ(h.Axis().ready, 1);
  EXPECT_EQ(h.Axis().fault, 0);
  EXPECT_EQ(h.Axis().actual_value, 0x1000);
  EXPECT_EQ(h.Axis().actual_velocity, -200);
  EXPECT_EQ(h.Axis().neg_limit, 1);
  EXPECT_EQ(h.Axis().pos_limit, 0);
  EXPECT_EQ(h.Axis().home_input, 1);
  EXPECT_EQ(h.Axis().device_status[1], 1);
  EXPECT_EQ(in, 1);
  EXPECT_EQ(h.device->ToDrive(600), 600 * 4096 / 60);
}

} // namespace
