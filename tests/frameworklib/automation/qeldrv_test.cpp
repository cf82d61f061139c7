#include "frameworklib/automation/qeldrv.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

constexpr int kKeep = QELdrv::kKeep;

// An I/O device with one byte of inputs, one of outputs and two analog words.
class IoDevice : public QELdrv {
 public:
  IoDevice() : QELdrv("Io", 7) {}
  void BindDigitalInput(int, int point, std::uint8_t* variable) override {
    MutableBindings().AddDigitalInput(variable, &in_byte, point);
  }
  void BindDigitalOutput(int, int point, std::uint8_t* variable) override {
    MutableBindings().AddDigitalOutput(&out_byte, variable, point);
  }
  void BindAnalogInput(int, int point, std::uint16_t* variable) override {
    MutableBindings().AddAnalogInput(variable, &in_words[point]);
  }
  void BindAnalogOutput(int, int point, std::uint16_t* variable) override {
    MutableBindings().AddAnalogOutput(&out_words[point], variable);
  }
  std::uint8_t in_byte = 0;
  std::uint8_t out_byte = 0;
  std::uint16_t in_words[4] = {};
  std::uint16_t out_words[4] = {};
};

class FakeAccessor : public AccessorCore {
 public:
  void SetSimulatedPDO(int kind, int pdo, std::uint64_t value) override {
    last_kind = kind;
    last_pdo = pdo;
    last_value = value;
  }
  int last_kind = 0, last_pdo = 0;
  std::uint64_t last_value = 0;
};

TEST(QELdrvRequests, JogOffOnAnIdleAxisIsDoneAtOnce) {
  QELdrv d("Drive", 1);
  d.Axis(0)->done.Reset();
  d.Axis(0)->error_code = 504;
  d.Jog(0, 0, 1, 100, 10, 10);
  EXPECT_TRUE(d.Axis(0)->done.IsSet());
  EXPECT_FALSE(d.IsJogging(0));
  EXPECT_EQ(d.Axis(0)->error_code, 0);
  EXPECT_EQ(d.Axis(0)->jog_speed, 0);  // nothing stored

  d.Jog(0, 1, 0, 100, 10, 20);
  EXPECT_FALSE(d.Axis(0)->done.IsSet());
  EXPECT_TRUE(d.IsJogging(0));
  EXPECT_EQ(d.GetAxisState(0), 3);
  d.Jog(0, 0, kKeep, kKeep, kKeep, kKeep);  // stop while jogging: the device ends it
  EXPECT_FALSE(d.IsJogging(0));
  EXPECT_FALSE(d.Axis(0)->done.IsSet());
  EXPECT_EQ(d.Axis(0)->jog_speed, 100);
  EXPECT_EQ(d.Axis(0)->jog_dec, 20);
}

TEST(QELdrvRequests, MoveKeepsMarkedValuesButAlwaysTakesTheTarget) {
  QELdrv d("Drive", 1);
  ASSERT_TRUE(d.Move(1, 0, 1000, 50, 5, 6, 7));
  d.ClearRequest(1, QELdrv::kMoveRequest);
  ASSERT_TRUE(d.Move(1, 1, kKeep, kKeep, 8, kKeep, kKeep));
  QELaxis& a = *d.Axis(1);
  EXPECT_EQ(a.move_target, kKeep);
  EXPECT_EQ(a.move_type, 1);
  EXPECT_EQ(a.move_speed, 50);
  EXPECT_EQ(a.move_acc, 8);
  EXPECT_EQ(a.move_dec, 6);
  EXPECT_EQ(a.move_extra, 7);
  EXPECT_TRUE(d.IsMoving(1));
  EXPECT_FALSE(a.done.IsSet());
}

TEST(QELdrvRequests, MoveTypeThreeAborts) {
  QELdrv d("Drive", 1);
  d.Move(0, 0, 500, 10, 1, 1, 0);
  d.Jog(0, 1, 1, 5, 1, 1);
  EXPECT_TRUE(d.Move(0, 3, 999, 99, 99, 99, 99));
  QELaxis& a = *d.Axis(0);
  EXPECT_EQ(a.abort_kind, 1);
  EXPECT_FALSE(d.IsJogging(0));
  EXPECT_EQ(a.move_target, 500);
  EXPECT_EQ(a.move_speed, 10);
}

TEST(QELdrvRequests, AbortWithErrorLeavesTheDoneEvent) {
  QELdrv d("Drive", 1);
  d.Jog(2, 1, 1, 5, 1, 1);
  d.Axis(2)->done.Set();
  d.AbortWithError(2, 507);
  EXPECT_EQ(d.Axis(2)->abort_error_code, 507);
  EXPECT_EQ(d.Axis(2)->abort_kind, 2);
  EXPECT_FALSE(d.IsJogging(2));
  EXPECT_TRUE(d.Axis(2)->done.IsSet());
}

TEST(QELdrvRequests, AxisStatePrecedence) {
  QELdrv d("Drive", 1);
  EXPECT_EQ(d.GetAxisState(0), 0);
  d.RunVelocity(0, 1, 1, 10, 1);
  EXPECT_EQ(d.GetAxisState(0), 5);
  d.Move(0, 0, 1, 1, 1, 1, 0);
  EXPECT_EQ(d.GetAxisState(0), 4);
  d.Jog(0, 1, 1, 1, 1, 1);
  d.Home(0, 1, 2);
  EXPECT_EQ(d.GetAxisState(0), 2);  // home and jog pending: home first
  d.Axis(0)->fault = 1;
  EXPECT_EQ(d.GetAxisState(0), -1);
  EXPECT_TRUE(d.IsBusy(0));
  EXPECT_FALSE(d.IsBusy(1));
}

TEST(QELdrvRequests, MissingAxesAreIgnored) {
  QELdrv d("Drive", 1);
  for (int axis : {-1, 6, 1000}) {
    SCOPED_TRACE(axis);
    EXPECT_EQ(d.Axis(axis), nullptr);
    EXPECT_FALSE(d.Move(axis, 0, 1, 1, 1, 1, 0));
    d.Jog(axis, 1, 1, 1, 1, 1);
    d.Home(axis, 1, 1);
    d.RunVelocity(axis, 1, 1, 1, 1);
    d.Abort(axis);
    d.AbortWithError(axis, 1);
    d.RequestFaultReset(axis);
    EXPECT_EQ(d.GetAxisState(axis), -1);
    EXPECT_FALSE(d.IsBusy(axis));
    EXPECT_FALSE(d.WaitDone(axis));
  }
}

TEST(QELdrvBindings, StatusAndCommandBitsByName) {
  QELdrv d("Drive", 1);
  const struct {
    const char* name;
    Relaxed<std::uint8_t> QELaxis::*field;
  } inputs[] = {{"fault", &QELaxis::fault},        {"READY", &QELaxis::ready},
                {"RefDone", &QELaxis::ref_done},   {"Emergency", &QELaxis::emergency},
                {"Home", &QELaxis::home_input},    {"NegLimit", &QELaxis::neg_limit},
                {"PosLimit", &QELaxis::pos_limit}, {"halt", &QELaxis::halt_input}};
  std::uint8_t vars[8] = {};
  for (int i = 0; i < 8; ++i) d.BindInput(1, inputs[i].name, &vars[i]);
  std::uint8_t unbound = 9;
  d.BindInput(1, "Limit", &unbound);
  d.BindInput(7, "Ready", &unbound);
  EXPECT_EQ(d.Bindings().Count().statuses, 8);
  for (int i = 0; i < 8; ++i) (d.Axis(1)->*inputs[i].field) = static_cast<std::uint8_t>(i + 1);
  d.CopyInputs();
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(inputs[i].name);
    EXPECT_EQ(vars[i], i + 1);
  }

  std::uint8_t power = 1, halt = 0, brake = 1, stop = 1;
  d.BindOutput(0, "power", &power);
  d.BindOutput(0, "Halt", &halt);
  d.BindOutput(0, "UNLOCKBRAKE", &brake);
  d.BindOutput(0, "ExternalStop", &stop);
  d.BindOutput(0, "Brake", &brake);
  EXPECT_EQ(d.Bindings().Count().commands, 4);
  d.CopyCommands();
  EXPECT_EQ(d.Axis(0)->power, 1);
  EXPECT_EQ(d.Axis(0)->halt, 0);
  EXPECT_EQ(d.Axis(0)->unlock_brake, 1);
  EXPECT_EQ(d.Axis(0)->external_stop, 1);

  int position = 0;
  d.BindAxisValue(0, &position);
  d.Axis(0)->actual_value = -1234;
  d.CopyInputs();
  EXPECT_EQ(position, -1234);
}

TEST(QELdrvBindings, DigitalAndAnalogCopies) {
  IoDevice d;
  std::uint8_t inputs[3] = {};
  d.BindDigitalInputs(3, 1, 2, inputs);  // bits 1, 3, 5
  std::uint8_t outputs[2] = {1, 0};
  d.BindDigitalOutputs(2, 6, 1, outputs);  // bits 6, 7
  std::uint16_t ain = 0, aout = 0x1234;
  d.BindAnalogInputs(1, 2, 1, &ain);
  d.BindAnalogOutputs(1, 3, 1, &aout);

  d.in_byte = 0b00101010;
  d.in_words[2] = 777;
  d.out_byte = 0b10000011;  // bit 7 set, bits 0-1 belong to nobody
  d.CopyInputs();
  d.CopyOutputs();
  EXPECT_EQ(inputs[0], 1);
  EXPECT_EQ(inputs[1], 1);
  EXPECT_EQ(inputs[2], 1);
  EXPECT_EQ(ain, 777);
  EXPECT_EQ(d.out_byte, 0b01000011);
  EXPECT_EQ(d.out_words[3], 0x1234);

  outputs[0] = 7;  // any non-zero value sets the bit
  d.CopyOutputs();
  EXPECT_EQ(d.out_byte, 0b01000011);
}

TEST(QELdrvPoints, TableOperationsGoThroughTheAccessor) {
  QELdrv plain("Plain", 1);
  int rows = 5, width = 5;
  EXPECT_EQ(plain.GetPointTable(&rows, &width), nullptr);
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(plain.FindPoint("x", 0), 0u);

  IoDevice d;
  FakeAccessor acc;
  acc.line = 1;
  acc.node = 12;
  d.AttachAccessor(nullptr, &acc);
  const ACC_POINT table[] = {{101, nullptr}, {1, "D.IN:1"},  {102, nullptr}, {16, "A.IN:2"},
                             {111, nullptr}, {1, "D.OUT:4"}, {0, nullptr}};
  d.SetPointTable(table, sizeof table);
  std::uint8_t in = 0, out = 0;
  d.BindDigitalInputAs(0, 1, &in, "Door closed");
  d.BindDigitalOutputAs(0, 4, &out, nullptr);
  EXPECT_EQ(d.FindPoint("D.IN:1", 0), 0u);
  const points::Address a = points::Decode(d.FindPoint("door closed", 2));
  EXPECT_EQ(a.node, 12);
  EXPECT_EQ(a.line, 1);
  EXPECT_EQ(d.FindPoint("D.OUT:4", 2), 0u);
  EXPECT_EQ(d.FindPoint("D.OUT:4", 3), 0u);
  EXPECT_EQ(d.Bindings().Count().digital_inputs, 1);

  d.SetPointRefresh("A.IN:2", 250);
  d.SetPointRefresh("unknown", 100);
  EXPECT_EQ(acc.report_periods[1], 250);
  EXPECT_EQ(acc.report_periods[0], 100);

  d.SetSimulatedPDO(1, 2, 0xABCD);
  EXPECT_EQ(acc.last_kind, 1);
  EXPECT_EQ(acc.last_value, 0xABCDu);
  d.WatchRxPDO(9, 0, 1, 1, 0, 2);  // no such PDO
  d.WatchRxPDO(3, 4, 0xFF, 100, 1, 9);
  EXPECT_EQ(acc.rx_watch[2].shift, 4);
  EXPECT_EQ(acc.rx_watch[2].enabled, 1);
}

TEST(QELdrvDictionaries, EightPlacesThenNothing) {
  QELdrv d("Drive", 1);
  static const DictionaryEntry kDict[] = {{0x6083, 0, "Acceleration"}, {0, 0, nullptr}};
  for (int i = 0; i < 9; ++i) d.AddDictionary(kDict, i < 8 ? "ccr" : "extra");
  EXPECT_STREQ(d.GetDictionary(7).name, "ccr");
  EXPECT_EQ(d.GetDictionary(8).table, nullptr);
}

}  // namespace
