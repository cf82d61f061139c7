// The PLC device and its Modbus accessor in the real automation loop, against Modbus TCP
// servers that play the PLC: our simulator and two that this project did not write (pymodbus
// and jsmodbus). The same test runs against each. The PLC's program answers the outputs on the
// inputs, so every value the machine writes comes back through a poll.

#include "fieldbus/devices/schneider_plc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "frameworklib/automation/qelauto.h"
#include "modbus_test_support.h"
#include "support/temp_dir.h"

namespace {

using namespace modbus_test;

// The machine's side: variables bound to the PLC's points, used on the loop thread only. Each
// cycle moves the machine's clock by 5 ms, so the 500-800 ms polls come every 100-160 cycles.
struct Machine {
  platform::FakeClock* clock = nullptr;
  FieldBusManager* manager = nullptr;
  ACC_DEV_MODBUS* accessor = nullptr;

  std::uint8_t din9 = 0, alive = 0, din1 = 0, din1_16 = 0;
  std::uint16_t fixed = 0, ain1 = 0, ain3_1 = 0, ain4_4 = 0;
  std::uint8_t dout1 = 0, dout2_16 = 0;
  std::uint16_t aout1 = 0, aout5_1 = 0, aout6_4 = 0;

  int cycles = 0;
  std::atomic<bool> restarted{false};  // set by the test once the server came back
  std::uint32_t generation_seen = 0;
  std::uint32_t rx_total_at_relink = 0;
  bool relinked = false;
  platform::Event inputs_answered{true, false};
  platform::Event answered_after_restart{true, false};

  bool EchoesMatch() const {
    return din9 == 1 && alive == 1 && fixed == 0xBEEF && din1 == 1 && din1_16 == 1 &&
           ain1 == 1111 && ain3_1 == 5151 && ain4_4 == 6464;
  }
};

void MachineCycle(void* p) {
  auto* m = static_cast<Machine*>(p);
  m->clock->AdvanceMs(5);
  if (++m->cycles == 1) {
    m->dout1 = 1;
    m->dout2_16 = 1;
    m->aout1 = 1111;
    m->aout5_1 = 5151;
    m->aout6_4 = 6464;
  }
  if (m->EchoesMatch()) m->inputs_answered.Set();
  if (!m->restarted.load(std::memory_order_acquire)) return;
  // After the power cycle: the values must come from polls made on the new link, whose answers
  // show outputs written again (the fresh PLC starts with its outputs at 0).
  const std::uint32_t generation = m->accessor->LinkGeneration();
  if (generation != m->generation_seen) {
    m->generation_seen = generation;
    m->rx_total_at_relink = m->manager->RxPdoTotal();
    m->relinked = true;
  }
  const auto fresh = [&](int pdo) {
    return static_cast<std::int32_t>(m->accessor->Rx(pdo).stamp - m->rx_total_at_relink) > 0;
  };
  if (m->relinked && fresh(0) && fresh(1) && fresh(2) && m->EchoesMatch())
    m->answered_after_restart.Set();
}

class PlcThroughTheLoop : public ::testing::TestWithParam<ServerKind> {};

TEST_P(PlcThroughTheLoop, OutputsComeBackAsInputsAlsoAfterAPowerCycle) {
  testing_support::TempWorkDir dir;
  std::unique_ptr<PlcServer> server;
  StartServer(GetParam(), &server);
  if (!server) return;

  platform::FakeClock& clock = automation_test::TestClock();
  platform::ScopedClock scoped(clock);
  MappedPlc mapped(server->Port());
  (void)automation_test::TakePostedErrors();
  // Declared in this order so that the loop stops before anything it uses goes away.
  Machine m;
  std::unique_ptr<SchneiderPLC> plc;
  ModbusBus bus;
  QELauto automation(&bus.manager);
  plc = std::make_unique<SchneiderPLC>(bus.manager, "Zav-Link::Dryer", kPlcAddress, "");
  m.clock = &clock;
  m.manager = &bus.manager;
  m.accessor = ModbusAccessor(*plc);
  plc->BindDigitalInput(0, 9, &m.din9);
  plc->BindDigitalInput(0, 8, &m.alive);
  plc->BindDigitalInput(0, 1, &m.din1);
  plc->BindDigitalInput(1, 16, &m.din1_16);
  plc->BindAnalogInput(0, 2, &m.fixed);
  plc->BindAnalogInput(0, 1, &m.ain1);
  plc->BindAnalogInput(3, 1, &m.ain3_1);
  plc->BindAnalogInput(4, 4, &m.ain4_4);
  plc->BindDigitalOutput(0, 1, &m.dout1);
  plc->BindDigitalOutput(2, 16, &m.dout2_16);
  plc->BindAnalogOutput(0, 1, &m.aout1);
  plc->BindAnalogOutput(5, 1, &m.aout5_1);
  plc->BindAnalogOutput(6, 4, &m.aout6_4);
  automation.AddDevice(plc.get());
  automation.AddCycleCallback(MachineCycle, &m);

  ASSERT_TRUE(automation.Start());
  EXPECT_EQ(plc->DiagnosticText(), "0123456789:;<=>?@A");
  ASSERT_TRUE(m.inputs_answered.Wait(30'000)) << "the outputs never came back as inputs";
  EXPECT_TRUE(automation_test::TakePostedErrors().empty());

  std::string why;
  ASSERT_TRUE(server->Restart(&why)) << why;
  m.restarted.store(true, std::memory_order_release);
  const bool answered = m.answered_after_restart.Wait(30'000);
  automation.Stop();
  EXPECT_TRUE(answered) << "the outputs were not written again after the power cycle";

  // The loss was shown to the operator; nothing but the Modbus errors was raised.
  std::set<int> codes;
  for (const auto& e : automation_test::TakePostedErrors()) codes.insert(e.code);
  EXPECT_TRUE(codes.count(460)) << ::testing::PrintToString(codes);
  for (int code : codes) EXPECT_TRUE(code >= 460 && code <= 465) << code;
}

INSTANTIATE_TEST_SUITE_P(Servers, PlcThroughTheLoop,
                         ::testing::Values(ServerKind::PlcSim, ServerKind::Pymodbus,
                                           ServerKind::Jsmodbus),
                         [](const auto& info) { return std::string(ServerName(info.param)); });

}  // namespace
