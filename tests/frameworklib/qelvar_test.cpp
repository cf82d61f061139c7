#include "frameworklib/qelvar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

// Records what the sharing module would send.
struct SentValues {
  static std::vector<std::string>& Log() {
    static std::vector<std::string> log;
    return log;
  }
  static void Send(QELshvar& var, bool force) {
    double d = 0;
    char raw[8] = {};
    var.GetValue(raw);
    if (var.typeCode == ShareTypeCode<int>()) {
      int i;
      std::memcpy(&i, raw, sizeof i);
      d = i;
    } else if (var.typeCode == ShareTypeCode<float>()) {
      float f;
      std::memcpy(&f, raw, sizeof f);
      d = f;
    }
    Log().push_back(std::string(var.name) + "=" + std::to_string(d) + (force ? "!" : ""));
  }
};

class QELvarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SentValues::Log().clear();
    SetShareVarSender(&SentValues::Send);
  }
  void TearDown() override { SetShareVarSender(nullptr); }
};

TEST_F(QELvarTest, SetNotifiesOnlyOnChange) {
  QELvar<int> speed;
  speed.Init("Speed", 0, false);
  speed.Set(5);
  speed.Set(5);
  EXPECT_EQ(SentValues::Log(), (std::vector<std::string>{"Speed=5.000000"}));
  speed.Set(6);
  EXPECT_EQ(SentValues::Log().size(), 2u);
  speed.value = 9;  // a direct write tells nobody
  EXPECT_EQ(SentValues::Log().size(), 2u);
  EXPECT_EQ(speed.value, 9);

  QELvar<float> level;
  level.Init("Level", 0, false);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  level.Set(nan);
  level.Set(nan);
  EXPECT_EQ(SentValues::Log().size(), 4u) << "a value that is not a number is sent every time";
  EXPECT_TRUE(std::isnan(level.value.load()));
}

TEST_F(QELvarTest, InitPublishAndTypeCodes) {
  QELvar<double> d;
  d.value = 7.5;
  d.Publish("Dryer.Temperature", 1);
  EXPECT_EQ(d.value, 0.0) << "publishing resets the value";
  EXPECT_STREQ(d.name, "Dryer.Temperature");
  EXPECT_EQ(d.size, 8);
  EXPECT_EQ(d.writable, 1);
  EXPECT_EQ(d.shared, 1);

  const struct {
    const char* what;
    std::uint8_t code;
    std::uint8_t want;
  } codes[] = {
      {"bool", ShareTypeCode<bool>(), 1},
      {"unsigned char", ShareTypeCode<unsigned char>(), 3},
      {"int", ShareTypeCode<int>(), 6},
      {"float", ShareTypeCode<float>(), 12},
      {"double", ShareTypeCode<double>(), 13},
      {"unsigned long long", ShareTypeCode<unsigned long long>(), 11},
      {"long double", ShareTypeCode<long double>(), 0},
  };
  for (const auto& c : codes) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.code, c.want);
  }

  QELvar<unsigned char> b;
  const std::string long_name(100, 'n');
  b.Init(long_name.c_str(), 0, false);
  EXPECT_EQ(std::strlen(b.name), 79u);
  EXPECT_EQ(b.size, 1);
  EXPECT_EQ(b.typeCode, 3);
}

TEST_F(QELvarTest, AssignAndGetValueCopyTheBytes) {
  QELvar<int> v;
  v.Init("V", 0, false);
  const int in = -123456;
  v.Assign(&in);
  EXPECT_EQ(v.value, in);
  EXPECT_TRUE(SentValues::Log().empty()) << "a value from a peer is not sent back";
  int out = 0;
  EXPECT_EQ(v.GetValue(&out), &out);
  EXPECT_EQ(out, in);

  QELvar<bool> flag;
  const unsigned char peer_byte = 0x7F;  // not a valid bool representation
  flag.Assign(&peer_byte);
  EXPECT_TRUE(flag.value.load());
}

TEST_F(QELvarTest, SharedVariableList) {
  const std::size_t before = SharedVarCount();
  {
    QELvar<int> a;
    a.Publish("List.A", 0);
    a.MarkShared(true);
    EXPECT_EQ(SharedVarCount(), before + 2) << "a second mark appends a second time";
    EXPECT_EQ(FindSharedVar("List.A"), &a);
    QELvar<int> hidden;
    hidden.Init("List.B", 0, false);
    EXPECT_EQ(FindSharedVar("List.B"), nullptr);
    a.MarkShared(false);
    EXPECT_EQ(a.shared, 0);
    EXPECT_EQ(FindSharedVar("List.A"), &a) << "unmarking does not remove";
  }
  EXPECT_EQ(SharedVarCount(), before) << "a destroyed variable leaves the list";
  EXPECT_EQ(FindSharedVar("List.A"), nullptr);
}

TEST_F(QELvarTest, StaticVariableLeavesTheListAtExit) {
  // Built before the list exists and destroyed after main returns: the list must still be there
  // (the leak and address checkers see it at exit otherwise).
  static QELvar<int> kept;
  kept.Publish("Static.Kept", 0);
  EXPECT_EQ(FindSharedVar("Static.Kept"), &kept);
}

}  // namespace
