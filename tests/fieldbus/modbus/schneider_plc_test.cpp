#include "fieldbus/devices/schneider_plc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "modbus_test_support.h"
#include "support/temp_dir.h"

namespace {

using namespace modbus_test;

TEST(SchneiderPlc, AddressComesFromNetAddressAndTheModbusNumber) {
  const struct {
    const char* address;
    const char* options;
    const char* text;
    int n;
  } cases[] = {
      {"modbus:54", "", "2.1.1.54", 54},
      {"modbus:54", nullptr, "2.1.1.54", 54},
      {"modbus:52", "NetAddress:3", "2.1.3.52", 52},
      {"modbus:55", "Other:1 NetAddress:7 More", "2.1.7.55", 55},
      {"modbus:55", "NetAddress:300", "2.1.1.55", 55},  // no address byte: the default
      {"modbus:999", "", "2.1.1.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + (c.options ? c.options : "(null)"));
    ModbusBus bus;
    SchneiderPLC plc(bus.manager, "Zav-Link::Dryer", c.address, c.options);
    EXPECT_EQ(plc.AddressText(), c.text);
    EXPECT_EQ(plc.Number(), c.n);
    EXPECT_EQ(plc.UnitId(), 0);
    ASSERT_NE(plc.accessor(), nullptr);
    EXPECT_EQ(plc.accessor()->node, c.n);
    EXPECT_EQ(plc.accessor()->Transport(), ACC_DEV::kTransportModbus);
    EXPECT_EQ(plc.accessor()->supervision, 0);
    EXPECT_EQ(plc.accessor()->RxPdoCount(), 3);
    EXPECT_EQ(plc.accessor()->TxPdoCount(), 3);
  }
}

TEST(SchneiderPlc, PointTableListsTheRegisterMap) {
  ModbusBus bus;
  SchneiderPLC plc(bus.manager, "PLC", kPlcAddress, "");
  int rows = 0, width = 0;
  const ACC_POINT* table = plc.GetPointTable(&rows, &width);
  ASSERT_NE(table, nullptr);
  int entries = 1;
  while (table[entries - 1].kind != 0) ++entries;
  EXPECT_EQ(entries, 80);
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(width, 36);  // "Inputs": its marker and 35 named points
  const struct {
    const char* name;
    int direction;
    bool transmit;
    int pdo, offset, width;
  } points[] = {
      {"D.IN:9", 2, false, 0, 8, 1},     {"A.IN:2", 0, false, 0, 32, 16},
      {"d.in:1:16", 0, false, 0, 63, 1}, {"A.IN:4:4", 2, false, 2, 48, 16},
      {"D.OUT:8", 1, true, 0, 7, 1},     {"A.OUT:1", 0, true, 0, 16, 16},
      {"D.OUT:2:1", 0, true, 0, 48, 1},  {"A.OUT:6:1", 1, true, 2, 0, 16},
  };
  for (const auto& p : points) {
    SCOPED_TRACE(p.name);
    const points::Address a = points::Decode(plc.FindPoint(p.name, p.direction));
    EXPECT_EQ(a.transmit, p.transmit);
    EXPECT_EQ(a.pdo, p.pdo);
    EXPECT_EQ(a.offset, p.offset);
    EXPECT_EQ(a.width, p.width);
    EXPECT_EQ(a.node, 54 & 0x3F);
  }
  EXPECT_EQ(plc.FindPoint("D.OUT:8", 2), 0u);
}

TEST(SchneiderPlc, BindingsReachTheirRegisterBitsAndRejectOtherModules) {
  ModbusBus bus;
  SchneiderPLC plc(bus.manager, "PLC", kPlcAddress, "");
  ACC_DEV* acc = plc.accessor();
  // Receive data: PDO 1 registers 0x0100 (D.IN:9), 0x1111 (A.IN:1), 0x2222, 0x8001 (D.IN:1:1
  // and D.IN:1:16); PDO 2 register 0 0x3333; PDO 3 register 3 0x4444.
  acc->DeliverRxPDO(0, 0x8001'2222'1111'0100ull, 0);
  acc->DeliverRxPDO(1, 0x3333ull, 0);
  acc->DeliverRxPDO(2, 0x4444'0000'0000'0000ull, 0);
  std::uint8_t din9 = 0, din1 = 1, din1_1 = 0, din1_16 = 0, din1_2 = 1;
  std::uint16_t ain1 = 0, ain2 = 0, ain3_1 = 0, ain4_4 = 0;
  plc.BindDigitalInput(0, 9, &din9);
  plc.BindDigitalInput(0, 1, &din1);
  plc.BindDigitalInput(1, 1, &din1_1);
  plc.BindDigitalInput(1, 16, &din1_16);
  plc.BindDigitalInput(1, 2, &din1_2);
  plc.BindAnalogInput(0, 1, &ain1);
  plc.BindAnalogInput(0, 2, &ain2);
  plc.BindAnalogInput(3, 1, &ain3_1);
  plc.BindAnalogInput(4, 4, &ain4_4);
  std::uint8_t dout8 = 1, dout2_9 = 1;
  std::uint16_t aout2 = 0xABCD, aout5_4 = 0x5555;
  plc.BindDigitalOutput(0, 8, &dout8);
  plc.BindDigitalOutput(2, 9, &dout2_9);
  plc.BindAnalogOutput(0, 2, &aout2);
  plc.BindAnalogOutput(5, 4, &aout5_4);
  const BindingTables::Counts before = plc.Bindings().Count();
  // Modules and points the controller does not have bind nothing.
  std::uint8_t nothing8 = 0;
  std::uint16_t nothing16 = 0;
  plc.BindDigitalInput(2, 1, &nothing8);
  plc.BindDigitalInput(0, 10, &nothing8);
  plc.BindDigitalInput(1, 0, &nothing8);
  plc.BindDigitalOutput(1, 1, &nothing8);
  plc.BindDigitalOutput(0, 9, &nothing8);
  plc.BindAnalogInput(0, 3, &nothing16);
  plc.BindAnalogInput(5, 1, &nothing16);
  plc.BindAnalogOutput(3, 1, &nothing16);
  plc.BindAnalogOutput(6, 5, &nothing16);
  const BindingTables::Counts after = plc.Bindings().Count();
  EXPECT_EQ(after.digital_inputs, before.digital_inputs);
  EXPECT_EQ(after.digital_outputs, before.digital_outputs);
  EXPECT_EQ(after.analog_inputs, before.analog_inputs);
  EXPECT_EQ(after.analog_outputs, before.analog_outputs);
  EXPECT_EQ(after.digital_inputs, 5);

  acc->Latch();
  plc.CopyInputs();
  EXPECT_EQ(din9, 1);
  EXPECT_EQ(din1, 0);
  EXPECT_EQ(din1_1, 1);
  EXPECT_EQ(din1_16, 1);
  EXPECT_EQ(din1_2, 0);
  EXPECT_EQ(ain1, 0x1111);
  EXPECT_EQ(ain2, 0x2222);
  EXPECT_EQ(ain3_1, 0x3333);
  EXPECT_EQ(ain4_4, 0x4444);

  plc.CopyOutputs();
  EXPECT_EQ(acc->TxValue(0), 0x0100'ABCD'0000'0080ull);  // D.OUT:8 is bit 7, D.OUT:2:9 bit 56
  EXPECT_EQ(acc->TxValue(1), 0x5555'0000'0000'0000ull);
}

TEST(SchneiderPlc, KeysAndTexts) {
  testing_support::TempWorkDir dir;
  ModbusBus bus;
  SchneiderPLC plc(bus.manager, "PLC", kPlcAddress, "");
  const struct { const char* key; int value; int n; int want; } keys[] = {
      {"Inhibit Time 2", 20, 2, 20},
      {"Inhibit Time 2", 0, 2, 0},   // 0 is stored; the start-up then keeps the shared value
      {"inhibit time 1", 15, 1, 15},
      {"INHIBIT TIME 8", 30, 8, 30},
      {"Inhibit Time 9", 40, 9, 0},  // no ninth
      {"Inhibit Time", 50, 3, 0},
      {"Inhibit Time 3x", 50, 3, 0},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.key);
    EXPECT_EQ(plc.SetConfig(k.key, k.value, 0, 0), 1);
    EXPECT_EQ(plc.InhibitTime(k.n), k.want);
  }
  EXPECT_EQ(plc.SetConfig("Other", 1, 0, 0), 1);

  // The shared parameters take an inhibit time above 0 at the next start-up and keep it.
  ASSERT_EQ(plc.SetConfig("Inhibit Time 2", 20, 0, 0), 1);
  EXPECT_EQ(plc.Startup(), 0);
  EXPECT_EQ(SchneiderPLC::SharedPdoParameters()[1].inhibit_time, 20);
  ASSERT_EQ(plc.SetConfig("Inhibit Time 2", 0, 0, 0), 1);
  EXPECT_EQ(plc.Startup(), 0);
  EXPECT_EQ(SchneiderPLC::SharedPdoParameters()[1].inhibit_time, 20);
  EXPECT_EQ(SchneiderPLC::SharedPdoParameters()[0].event_timer, 500);
  EXPECT_EQ(SchneiderPLC::SharedPdoParameters()[2].event_timer, 800);

  // Without a connection the start-up read fails: the text is built from a cleared buffer.
  char text[32] = "stale";
  EXPECT_EQ(plc.GetText("io_alarms", text, 0), 1);
  EXPECT_STREQ(text, "000000000000000000");
  EXPECT_EQ(plc.GetText("IO_Alarms", text, 0), 1);
  EXPECT_EQ(plc.GetText("IO_Alarm", text, 0), 0);
  EXPECT_EQ(plc.GetText("ErrorMessage", text, 0), 0);
}

TEST(SchneiderPlc, RegistersItsErrorTexts) {
  ModbusBus bus;
  SchneiderPLC plc(bus.manager, "PLC", "modbus:77", "");
  const struct { int code, sub; const char* text; } errors[] = {
      {460, 77, "<Modbus connection with PLC lost>"},
      {463, 77, "<Not connected with modbus PLC>"},
      {464, 77, "<PDO write failure on PLC modbus>"},
      {465, 77, "<sDO read failure on PLC modbus>"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.code);
    ErrorRecord record;
    LookupError(record, e.code, e.sub, 0, 0, nullptr);
    EXPECT_NE(std::strstr(record.message, e.text), nullptr) << record.message;
  }
}

}  // namespace
