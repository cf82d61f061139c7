#include "fieldbus/modbus/acc_dev_modbus.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "modbus_test_support.h"
#include "support/temp_dir.h"

namespace {

using namespace modbus_test;
using automation_test::LogCapture;
using modbus_sim::Fault;
using modbus_sim::FaultKind;

// Faults of the simulated PLC's answers.
Fault KindFault(FaultKind kind, int value = 0) {
  Fault f;
  f.kind = kind;
  f.value = value;
  return f;
}
Fault TransactionIdFault(std::uint16_t id) {
  Fault f;
  f.transaction_id = id;
  return f;
}
Fault UnitIdFault(std::uint8_t unit) {
  Fault f;
  f.unit_id = unit;
  return f;
}
Fault FunctionFault(std::uint8_t function) {
  Fault f;
  f.function = function;
  return f;
}
Fault ByteCountFault(std::uint8_t count) {
  Fault f;
  f.byte_count = count;
  return f;
}
Fault PrefixFault(std::vector<std::uint8_t> prefix) {
  Fault f;
  f.prefix = std::move(prefix);
  return f;
}
// The length field, and bytes after the answer that it may cover.
Fault LengthFault(std::uint16_t length, std::vector<std::uint8_t> suffix = {}) {
  Fault f;
  f.length = length;
  f.suffix = std::move(suffix);
  return f;
}

// A controller whose eight poll periods are all period_ms, so that the receive thread gives up
// waiting after twice that.
class FastPlc final : public SchneiderPLC {
 public:
  FastPlc(FieldBusManager& manager, int period_ms)
      : SchneiderPLC(manager, "Fast", kPlcAddress, ""), period_ms_(period_ms) {}
  int Startup() override {
    const int result = SchneiderPLC::Startup();
    const std::uint8_t period[2] = {static_cast<std::uint8_t>(period_ms_),
                                    static_cast<std::uint8_t>(period_ms_ >> 8)};
    for (int n = 0; n < 8; ++n)
      accessor()->SendSDO(static_cast<std::uint16_t>(0x1800 + n), 5, 2, period);
    return result;
  }

 private:
  int period_ms_;
};

// The simulated PLC at 2.1.1.54:502, the manager with the Modbus transport and the device. The
// test thread plays the loop thread: it steps the cycle and moves the fake clock.
class PlcRig {
 public:
  // fast_period_ms 0: the controller's own poll periods (500, 700, 800 ms).
  explicit PlcRig(int fast_period_ms = 0) {
    if (fast_period_ms > 0)
      plc = std::make_unique<FastPlc>(bus.manager, fast_period_ms);
    else
      plc = std::make_unique<SchneiderPLC>(bus.manager, "Dryer", kPlcAddress, "");
    acc = ModbusAccessor(*plc);
  }
  bool Start() { return bus.manager.Start(nullptr); }
  void Cycle() {
    bus.manager.LatchRxPDOs();
    plc->CopyInputs();
    plc->CopyOutputs();
    bus.manager.SendTxPDOs();
  }
  // Requests as "E1" (poll of receive PDO 1), "F2" (write of transmit PDO 2), "D0" (start-up read).
  std::vector<std::string> Requests(std::size_t from = 0) const {
    std::vector<std::string> names;
    const std::vector<modbus_sim::Request> all = sim->Requests();
    for (std::size_t i = from; i < all.size(); ++i) {
      char name[4];
      std::snprintf(name, sizeof name, "%02X", all[i].transaction_id >> 8);
      names.emplace_back(name);
    }
    return names;
  }
  FieldBusFirstError FirstError() const { return bus.manager.FirstError(); }

  platform::FakeClock& clock = automation_test::TestClock();
  platform::ScopedClock scoped{clock};
  std::unique_ptr<modbus_sim::PlcSim> sim = std::make_unique<modbus_sim::PlcSim>();
  MappedPlc mapped{sim->Port()};
  std::unique_ptr<SchneiderPLC> plc;
  ModbusBus bus;  // after the device: its stop ends the receive thread first
  ACC_DEV_MODBUS* acc = nullptr;
};

TEST(ModbusAccessor, ConfigurationObjectsSetRequestsAndPollPeriods) {
  ACC_DEV_MODBUS acc("modbus:7");
  EXPECT_EQ(acc.node, 7);
  EXPECT_EQ(acc.board, ACC_DEV_MODBUS::kLookupBoard);
  const auto write32 = [&](std::uint16_t index, std::uint8_t sub, std::uint32_t v) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                   static_cast<std::uint8_t>(v >> 16),
                                   static_cast<std::uint8_t>(v >> 24)};
    return acc.SendSDO(index, sub, 4, bytes);
  };
  EXPECT_TRUE(write32(0x1A01, 1, 0xE200FF03));
  EXPECT_TRUE(write32(0x1A01, 2, 0x00040004));
  EXPECT_TRUE(write32(0x1602, 1, 0xF300FF10));
  EXPECT_TRUE(write32(0x1602, 2, 0x006C0004));
  EXPECT_TRUE(write32(0x1800, 5, 500));
  EXPECT_TRUE(write32(0x1807, 5, 900));
  // Ignored: other sub-indexes, other objects, PDOs beyond 8.
  EXPECT_TRUE(write32(0x1A01, 3, 0xFFFFFFFF));
  EXPECT_TRUE(write32(0x1801, 1, 0xFFFFFFFF));
  EXPECT_TRUE(write32(0x1A09, 1, 0xFFFFFFFF));
  EXPECT_TRUE(write32(0x2000, 1, 0xFFFFFFFF));
  EXPECT_TRUE(acc.SendSDO(0x1800, 5, 4, nullptr));

  EXPECT_EQ(acc.ReadRequest(1),
            (fieldbus::modbus::RequestBytes{0xE2, 0x00, 0xFF, 0x03, 0x00, 0x04, 0x00, 0x04}));
  EXPECT_EQ(acc.WriteRequest(2),
            (fieldbus::modbus::RequestBytes{0xF3, 0x00, 0xFF, 0x10, 0x00, 0x6C, 0x00, 0x04}));
  EXPECT_EQ(acc.ReadRequest(0), fieldbus::modbus::RequestBytes{});
  EXPECT_EQ(acc.PollPeriodMs(0), 500);
  EXPECT_EQ(acc.PollPeriodMs(1), ACC_DEV_MODBUS::kDefaultPollMs);
  EXPECT_EQ(acc.PollPeriodMs(7), 900);
  EXPECT_EQ(acc.ReceiveTimeoutMs(), 1800);

  // The generic download asks how many entries a PDO parameter has; the answer needs no bus.
  std::uint8_t entries = 0;
  EXPECT_EQ(acc.ReadSDO(0x1802, 0, 1, &entries, true), 1);
  EXPECT_EQ(entries, 5);
}

TEST(ModbusAccessor, StartupConfiguresThePdosAndReadsTheDiagnostics) {
  testing_support::TempWorkDir dir;
  PlcRig rig;
  // Before the start the controller is not operational: an SDO read is refused with 463.
  std::uint8_t buffer[4];
  EXPECT_EQ(rig.acc->ReadSDO(0x0005, 0, 4, buffer, true), 0);
  EXPECT_EQ(rig.FirstError().code, 463);
  EXPECT_EQ(rig.FirstError().node, 54);
  ASSERT_TRUE(rig.bus.manager.ClearFirstError());

  ASSERT_TRUE(rig.Start());
  EXPECT_EQ(rig.FirstError().code, 0);
  EXPECT_EQ(rig.bus.transport.ControllerCount(), 1);
  for (int pdo = 0; pdo < 3; ++pdo)
    EXPECT_EQ(rig.acc->PollPeriodMs(pdo), 500 + 200 * pdo + (pdo == 2 ? -100 : 0));
  EXPECT_EQ(rig.acc->ReceiveTimeoutMs(), 1600);
  EXPECT_EQ(rig.acc->ReadRequest(2),
            (fieldbus::modbus::RequestBytes{0xE3, 0x00, 0xFF, 0x03, 0x00, 0x08, 0x00, 0x04}));
  EXPECT_EQ(rig.acc->WriteRequest(0),
            (fieldbus::modbus::RequestBytes{0xF1, 0x00, 0xFF, 0x10, 0x00, 0x64, 0x00, 0x04}));
  EXPECT_EQ(rig.plc->DiagnosticText(), "0123456789:;<=>?@A");

  // The start-up read, then every transmit PDO once (the alive bit in register 100).
  ASSERT_TRUE(rig.sim->WaitForRequests(4, 5000));
  EXPECT_EQ(rig.Requests(), (std::vector<std::string>{"D0", "F1", "F2", "F3"}));
  const std::vector<modbus_sim::Request> requests = rig.sim->Requests();
  EXPECT_EQ(requests[0].function, 3);
  EXPECT_EQ(requests[0].start, 12);
  EXPECT_EQ(requests[0].count, 18);
  EXPECT_EQ(requests[1].unit_id, 255);
  EXPECT_EQ(requests[1].start, 100);
  EXPECT_EQ(requests[1].values, (std::vector<std::uint16_t>{0x0080, 0, 0, 0}));
  EXPECT_EQ(requests[3].start, 108);

  // Reading the number of PDO parameter entries costs no request.
  std::uint8_t entries = 0;
  EXPECT_EQ(rig.acc->ReadSDO(0x1802, 0, 1, &entries, true), 1);
  EXPECT_EQ(entries, 5);
  // While the receive thread reads the socket, an SDO read is refused rather than mixed in.
  EXPECT_EQ(rig.acc->ReadSDO(0x0005, 0, 4, buffer, true), 0);
  EXPECT_EQ(rig.FirstError().code, 465);
  EXPECT_EQ(rig.sim->RequestCount(), 4u);
}

TEST(ModbusAccessor, OneRequestPerCycleAtThePollPeriodsAndTheSecond) {
  testing_support::TempWorkDir dir;
  PlcRig rig;
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.sim->WaitForRequests(4, 5000));
  // Each step moves the clock, then runs one cycle; "" means nothing goes out in that cycle.
  const struct { int advance_ms; const char* sent; } steps[] = {
      {499, ""}, {1, "E1"}, {0, ""}, {200, "E2"}, {100, "E3"},
      // One second after the last write of transmit PDO 1 it goes out unchanged; the poll of
      // PDO 1 that is due as well waits for the next cycle.
      {200, "F1"}, {0, "E1"}, {0, ""},
      {400, "E2"}, {100, "E1"}, {0, ""}, {100, "E3"},
  };
  std::vector<std::string> expected;
  for (const auto& s : steps) {
    rig.clock.AdvanceMs(s.advance_ms);
    rig.Cycle();
    if (*s.sent) expected.emplace_back(s.sent);
  }
  // A changed transmit PDO goes out in a cycle of its own; unchanged ones 2 and 3 never do.
  std::uint16_t level = 1234;
  rig.plc->BindAnalogOutput(6, 2, &level);
  rig.Cycle();
  expected.emplace_back("F3");
  ASSERT_TRUE(rig.sim->WaitForRequests(4 + expected.size(), 5000));
  EXPECT_EQ(rig.Requests(4), expected);
  EXPECT_EQ(rig.sim->Requests().back().values, (std::vector<std::uint16_t>{0, 1234, 0, 0}));
  EXPECT_EQ(rig.FirstError().code, 0);
}

TEST(ModbusAccessor, RepliesFillTheReceivePdos) {
  testing_support::TempWorkDir dir;
  PlcRig rig;
  std::uint16_t fixed = 0, echo = 0, level = 4321;
  std::uint8_t alive_seen = 0, input9 = 0;
  rig.plc->BindAnalogInput(0, 2, &fixed);
  rig.plc->BindAnalogInput(4, 3, &echo);
  rig.plc->BindAnalogOutput(6, 3, &level);
  rig.plc->BindDigitalInput(0, 8, &alive_seen);
  rig.plc->BindDigitalInput(0, 9, &input9);
  rig.acc->log_rx_pdos = true;
  LogCapture log;
  ASSERT_TRUE(rig.Start());
  EXPECT_TRUE(WaitUntil([&] {
    rig.clock.AdvanceMs(50);
    rig.Cycle();
    return fixed == 0xBEEF && echo == 4321 && alive_seen == 1 && input9 == 1;
  }));
  EXPECT_GE(log.Count("RxPDO1=0x"), 1);
  EXPECT_GE(log.Count("RxPDO3=0x"), 1);
  EXPECT_GE(rig.acc->rx_count, 3u);
  EXPECT_EQ(rig.FirstError().code, 0);
  EXPECT_TRUE(rig.acc->LinkUp());
}

// Answers that break the rules: each is bounded, or ends the link, which is then made again.
TEST(ModbusAccessor, BadRepliesAreBoundedOrRenewTheLink) {
  const std::vector<std::uint8_t> padding(1589, 0);
  const std::vector<std::uint8_t> junk(600, 0x55);
  const struct {
    const char* what;
    Fault fault;
    const char* log;  // the line that shows the answer was handled
    bool filled;      // receive PDO 1 got the map's value
    bool renewed;     // the link was closed and made again
    int error;        // first error afterwards
  } cases[] = {
      {"exception 2", KindFault(FaultKind::Exception, 2),
       "MODBUS EMCY: value=0x0083 AlarmCode=0x0002", false, false, 0},
      {"byte count 250 for 4 registers", ByteCountFault(250),
       "Callback: RxPDO1 byte count 250 for 4 registers, refused", false, false, 0},
      {"byte count 4 for 4 registers", ByteCountFault(4),
       "Callback: RxPDO1 byte count 4 for 4 registers, refused", false, false, 0},
      {"transaction id 0xE000", TransactionIdFault(0xE000),
       "Callback: transaction id 0xE000 names no receive PDO", false, false, 0},
      {"transaction id 0xE900", TransactionIdFault(0xE900),
       "Callback: transaction id 0xE900 names no receive PDO", false, false, 0},
      {"start-up read's transaction id", TransactionIdFault(0xD0D0),
       "3- Callback: start byte non valid", false, false, 0},
      {"length 1600, body read whole", LengthFault(1600, padding), "RxPDO1=", true, false, 0},
      {"600 bytes before the answer", PrefixFault(junk), "Callback: 521 bytes without a reply",
       false, true, 462},
      {"unit id 1", UnitIdFault(1), "9- Callback: invalid UnitID (1). Must be 255!", false, true,
       462},
      {"function 4", FunctionFault(4), "10- Callback: invalid functionID (4). Must be 3!", false,
       true, 462},
      {"length 1", LengthFault(1), "8- Callback: errore nella lettura dei bytes del body", false,
       true, 462},
      {"closed after 9 bytes", KindFault(FaultKind::CutAfter, 9),
       "8- Callback: errore nella lettura dei bytes del body", false, true, 460},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempWorkDir dir;
    PlcRig rig;
    rig.acc->log_rx_pdos = true;
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.sim->WaitForRequests(4, 5000));
    rig.sim->SetRegister(2, 0x0102);  // no reply start byte in the faulty answer's data
    Fault fault = c.fault;
    fault.only_function = 3;
    fault.times = 1;
    rig.sim->SetFault(fault);
    LogCapture log;
    rig.clock.AdvanceMs(500);
    rig.Cycle();  // polls receive PDO 1
    ASSERT_TRUE(WaitUntil([&] { return log.Count(c.log) > 0; })) << c.log;
    EXPECT_EQ(log.Count("RxPDO1="), c.filled ? 1 : 0);
    if (c.renewed) {
      ASSERT_TRUE(WaitUntil([&] { return rig.sim->Connections() == 2 && rig.acc->LinkUp(); }));
      EXPECT_EQ(rig.FirstError().code, c.error);
      EXPECT_EQ(rig.FirstError().sub, 54);
    }
    // The stream is in step: the next poll of PDO 1 is answered and delivered.
    const int delivered = log.Count("RxPDO1=");
    ASSERT_TRUE(WaitUntil([&] {
      rig.clock.AdvanceMs(10);
      rig.Cycle();
      return log.Count("RxPDO1=") > delivered;
    }));
    EXPECT_EQ(rig.sim->Connections(), c.renewed ? 2 : 1);
    if (!c.renewed) {
      EXPECT_EQ(rig.FirstError().code, c.error);
    }
    if (c.fault.kind == FaultKind::Exception) {
      const EmergencyMessage emergency = rig.acc->LastEmergency();
      EXPECT_EQ(emergency.code, 0x83);
      EXPECT_EQ(emergency.error_register, 2);
    }
    if (!c.fault.prefix.empty()) {
      EXPECT_EQ(log.Count("3- Callback: start byte non valid 85"), 16);
    }
    if (c.fault.length == 1600) {
      EXPECT_EQ(log.Count("7- Callback: packet size larger than 1500 bytes! (rx_len=1600)"), 1);
      EXPECT_EQ(log.Count("12- Callback: code 0x03"), 1);
    }
  }
}

TEST(ModbusAccessor, FiveTimeoutsAreToleratedTheSixthRenewsTheLink) {
  testing_support::TempWorkDir dir;
  PlcRig rig(20);  // the receive thread waits 40 ms
  LogCapture log;
  ASSERT_TRUE(rig.Start());
  rig.sim->SetFault(KindFault(FaultKind::Silent));
  ASSERT_TRUE(WaitUntil([&] { return rig.sim->Connections() >= 2; }));
  const std::vector<std::string> lines = log.Lines(rig.plc->ConnectionLog());
  std::vector<std::string> retries;
  for (const std::string& l : lines) {
    if (l.rfind("1- Callback", 0) == 0) retries.push_back(l.substr(l.find("Ritentativi=")));
    if (l.rfind("Callback: Ritentattivi maggiore di 5", 0) == 0) break;
  }
  EXPECT_EQ(retries, (std::vector<std::string>{"Ritentativi=0", "Ritentativi=1", "Ritentativi=2",
                                               "Ritentativi=3", "Ritentativi=4", "Ritentativi=5"}));
  const FieldBusFirstError e = rig.FirstError();
  EXPECT_EQ(e.code, 460);
  EXPECT_EQ(e.sub, 54);
  EXPECT_EQ(e.node, 91);
  EXPECT_GE(log.Count("Reconnected to 2.1.1.54"), 1);
}

TEST(ModbusAccessor, ALateAnswerStillCountsAndResetsTheRetries) {
  testing_support::TempWorkDir dir;
  PlcRig rig(50);  // the receive thread waits 100 ms
  std::uint16_t fixed = 0;
  rig.plc->BindAnalogInput(0, 2, &fixed);
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.sim->WaitForRequests(4, 5000));
  LogCapture log;
  Fault hold = KindFault(FaultKind::Hold);
  hold.only_function = 3;
  rig.sim->SetFault(hold);
  rig.clock.AdvanceMs(50);
  rig.Cycle();
  ASSERT_TRUE(rig.sim->WaitForRequests(5, 5000));
  ASSERT_TRUE(WaitUntil([&] { return log.Count("1- Callback") >= 2; }));
  rig.sim->SetFault({});
  rig.sim->ReleaseHeld();
  ASSERT_TRUE(WaitUntil([&] {
    rig.Cycle();
    return fixed == 0xBEEF;
  }));
  // The next time-out counts from 0 again; the link was never given up.
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<std::string> l = log.Lines(rig.plc->ConnectionLog());
    int zeros = 0;
    for (const std::string& s : l) zeros += s.find("Ritentativi=0") != std::string::npos;
    return zeros >= 2;
  }));
  EXPECT_EQ(log.Count("Callback: Ritentattivi maggiore di 5"), 0);
  EXPECT_EQ(rig.sim->Connections(), 1);
}

TEST(ModbusAccessor, LostLinkIsMadeAgainAndEveryOutputWrittenAgain) {
  testing_support::TempWorkDir dir;
  PlcRig rig;
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.sim->WaitForRequests(4, 5000));
  LogCapture log;
  rig.sim->DropConnections();
  ASSERT_TRUE(WaitUntil([&] { return rig.sim->Connections() == 2 && rig.acc->LinkUp(); }));
  EXPECT_EQ(rig.FirstError().code, 460);
  const std::size_t before = rig.sim->RequestCount();
  for (int i = 0; i < 4; ++i) rig.Cycle();
  ASSERT_TRUE(rig.sim->WaitForRequests(before + 3, 5000));
  EXPECT_EQ(rig.Requests(before), (std::vector<std::string>{"F1", "F2", "F3"}));
  EXPECT_EQ(log.Count("Reconnected to 2.1.1.54 after 1 attempt(s)"), 1);
  EXPECT_EQ(log.Count("Disconnect 2.1.1.54"), 1);
}

TEST(ModbusAccessor, UnreachableControllerIsReportedAtALimitedRate) {
  testing_support::TempWorkDir dir;
  PlcRig rig;
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.sim->WaitForRequests(4, 5000));
  rig.sim.reset();  // the PLC is gone and does not come back
  ASSERT_TRUE(WaitUntil([&] { return !rig.acc->LinkUp(); }));
  LogCapture log;
  const std::int64_t start_ms = platform::MonotonicMs();
  std::uint16_t level = 0;
  rig.plc->BindAnalogOutput(5, 1, &level);
  bool all_failed = true;
  for (int i = 0; i < 3000; ++i) {
    rig.clock.AdvanceMs(1);
    ++level;  // a changed output every cycle
    rig.bus.manager.LatchRxPDOs();
    rig.plc->CopyOutputs();
    all_failed = !rig.bus.manager.SendTxPDOs() && all_failed;
  }
  EXPECT_TRUE(all_failed);
  const std::int64_t periods =
      1 + (platform::MonotonicMs() - start_ms) / ACC_DEV_MODBUS::kReportPeriodMs;
  const int polling = log.Count("ACC_ERR_MODBUS_CONNECT_FAILED in SendPdos al polling");
  const int sending = log.Count("ACC_ERR_MODBUS_CONNECT_FAILED in SendPdos al mio invio");
  EXPECT_GE(polling + sending, 1);
  EXPECT_LE(polling, periods);
  EXPECT_LE(sending, periods);
  EXPECT_LE(log.Count("Reconnect to 2.1.1.54 failed"), periods + 1);
  // The loss was raised; while it lasts, no further error is raised.
  EXPECT_NE(rig.FirstError().code, 0);
  ASSERT_TRUE(rig.bus.manager.ClearFirstError());
  for (int i = 0; i < 100; ++i) rig.Cycle();
  EXPECT_EQ(rig.FirstError().code, 0);
}

TEST(ModbusAccessor, StartupReadAnswersThatAreNotAsAskedAreRefused) {
  const std::vector<std::uint8_t> rest(214, 0);
  const struct { const char* what; Fault fault; } cases[] = {
      {"byte count 250, length as for 36", ByteCountFault(250)},
      {"byte count 250 with its 250 bytes", [&] {
         Fault f = LengthFault(253, rest);
         f.byte_count = 250;
         return f;
       }()},
      {"byte count 2", ByteCountFault(2)},
      {"exception 2", KindFault(FaultKind::Exception, 2)},
      {"another transaction id", TransactionIdFault(0xD0D1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempWorkDir dir;
    PlcRig rig;
    std::uint16_t fixed = 0;
    rig.plc->BindAnalogInput(0, 2, &fixed);
    Fault fault = c.fault;
    fault.times = 1;
    rig.sim->SetFault(fault);
    LogCapture log;
    ASSERT_TRUE(rig.Start());  // a failed diagnostics read does not fail the start
    EXPECT_EQ(rig.FirstError().code, 465);
    EXPECT_EQ(rig.FirstError().node, 54);
    EXPECT_EQ(log.Count("ReadSDO MODBUS failed: m221=Dryer ip=2.1.nnn.54 addrmodbus=12 len=36"), 1);
    EXPECT_EQ(rig.plc->DiagnosticText(), "000000000000000000");
    // The refused answer was read whole: the polls that follow are answered in step.
    ASSERT_TRUE(WaitUntil([&] {
      rig.clock.AdvanceMs(50);
      rig.Cycle();
      return fixed == 0xBEEF;
    }));
    EXPECT_EQ(rig.sim->Connections(), 1);
  }
}

TEST(ModbusAccessor, ConnectGivesUpAfterTenSecondsWith461) {
  testing_support::TempWorkDir dir;
  platform::FakeClock& clock = automation_test::TestClock();
  platform::ScopedClock scoped(clock);
  MappedPlc mapped(FreePort());  // nobody listens there
  std::unique_ptr<SchneiderPLC> plc;
  ModbusBus bus;
  plc = std::make_unique<SchneiderPLC>(bus.manager, "Winder", "modbus:54", "");
  LogCapture log;
  const std::int64_t start_ms = platform::MonotonicMs();
  EXPECT_FALSE(bus.manager.Start(nullptr));
  EXPECT_GE(platform::MonotonicMs() - start_ms, 10'000);
  const FieldBusFirstError e = bus.manager.FirstError();
  EXPECT_EQ(e.code, 461);
  EXPECT_EQ(e.sub, 54);
  EXPECT_EQ(e.node, ECONNREFUSED);
  EXPECT_EQ(log.Count("ACC_ERR_MODBUS_CONNECT_FAILED nella Connect(). WSAGetLastError=" +
                      std::to_string(ECONNREFUSED)),
            1);
  EXPECT_FALSE(plc->IsConnected());
}

TEST(ModbusAccessor, StopEndsTheReceiveThreadWithoutAnError) {
  testing_support::TempWorkDir dir;
  PlcRig rig;
  ASSERT_TRUE(rig.Start());
  // The receive thread has taken the answers to the first writes: it waits for more.
  ASSERT_TRUE(WaitUntil([&] { return rig.acc->rx_count >= 3u; }));
  LogCapture log;
  rig.bus.manager.Stop();
  EXPECT_EQ(rig.FirstError().code, 0);
  EXPECT_EQ(log.Count("Callback Thread ended."), 1);
  EXPECT_EQ(log.Count("Disconnect 2.1.1.54"), 1);
  EXPECT_FALSE(rig.plc->IsConnected());
  EXPECT_FALSE(rig.acc->Operational());
  EXPECT_EQ(rig.bus.transport.ControllerCount(), 0);
}

}  // namespace

TEST(ModbusAccessor, EveryControllerHasItsOwnLinkAndReceiveThread) {
  testing_support::TempWorkDir dir;
  platform::FakeClock& clock = automation_test::TestClock();
  platform::ScopedClock scoped(clock);
  modbus_sim::PlcSim dryer_sim, winder_sim;
  MappedPlc dryer_map(dryer_sim.Port(), "2.1.3.52");
  MappedPlc winder_map(winder_sim.Port(), "2.1.1.55");
  std::unique_ptr<SchneiderPLC> dryer, winder;
  ModbusBus bus;
  dryer = std::make_unique<SchneiderPLC>(bus.manager, "Dryer", "modbus:52", "NetAddress:3");
  winder = std::make_unique<SchneiderPLC>(bus.manager, "Winder", "modbus:55", "");
  std::uint16_t dryer_fixed = 0, winder_fixed = 0;
  dryer->BindAnalogInput(0, 2, &dryer_fixed);
  winder->BindAnalogInput(0, 2, &winder_fixed);
  ASSERT_TRUE(bus.manager.Start(nullptr));
  EXPECT_EQ(bus.transport.ControllerCount(), 2);
  ASSERT_TRUE(dryer_sim.WaitForRequests(4, 5000));
  ASSERT_TRUE(winder_sim.WaitForRequests(4, 5000));
  winder_sim.SetRegister(2, 0x5555);  // after the writes, whose program sets 0xBEEF
  clock.AdvanceMs(500);
  ASSERT_TRUE(WaitUntil([&] {
    bus.manager.LatchRxPDOs();
    dryer->CopyInputs();
    winder->CopyInputs();
    bus.manager.SendTxPDOs();
    return dryer_fixed == 0xBEEF && winder_fixed == 0x5555;
  }));
  // One controller's loss leaves the other alone.
  winder_sim.DropConnections();
  ASSERT_TRUE(WaitUntil([&] { return winder_sim.Connections() == 2; }));
  EXPECT_EQ(bus.manager.FirstError().sub, 55);
  EXPECT_EQ(dryer_sim.Connections(), 1);
  EXPECT_TRUE(ModbusAccessor(*dryer)->LinkUp());
  bus.manager.Stop();
  EXPECT_FALSE(dryer->IsConnected());
  EXPECT_FALSE(winder->IsConnected());
}
