/*
 * Exercises a counter that turns wrapping raw encoder readings into a continuous value, then the
 * meter built on it, which adds travelled metres to a float owned by the caller. A fake drive
 * supplies the encoder range that sets the wrap length. The meter has to be started before updates
 * or resets touch the float.
 */
#include "machine/meter_counter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <vector>

#include "frameworklib/automation/qeldrv.h"

namespace {

// A belt drive that reports its encoder range.
class RangeDrive final : public QELdrv {
 public:
  explicit RangeDrive(int range) : QELdrv("Yaxis", 2), range_(range) {}
  int GetText(const char* key, std::span<char> out, int) override {
    // The range comes back as the return value, and only for a query with an empty buffer; other
    // requests get 0.
    return std::strcmp(key, "EncoderRange") == 0 && out.empty() ? range_ : 0;
  }

 private:
  int range_;
};

TEST(WrapCounterTest, SignWrapsCountAndOtherJumpsKeepTheValueContinuous) {
  const struct {
    const char* what;
    std::vector<std::int32_t> readings;
    std::int64_t value;
  } cases[] = {
      {"forward wrap: +21 counts, not -1980", {990, -990}, 1011},
      {"backward wrap", {-990, 990}, -1011},
      {"counter reset 700 -> 0", {700, 0}, 700},
      {"small steps", {100, 400, 800}, 800},
      {"reset then wrap", {700, 0, 400, 800, 990, -990}, 700 + 2001 - 990},
      {"a step over a quarter range is a reset", {400, 990}, 400 + 990},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WrapCounter counter;
    counter.range = 2001;  // "EncoderRange" 1000
    counter.threshold = 500;
    std::int64_t value = 0;
    // Only the last value is checked. In "reset then wrap" it runs 700, 700, 1100, 1500, 1690,
    // 1711, the final step being -1980 + 2001 = 21.
    for (std::int32_t raw : c.readings) value = counter.Update(raw);
    EXPECT_EQ(value, c.value);
  }
}

TEST(MeterCounterTest, CountsMetresFromTheBeltPositionAndResets) {
  MeterCounter meter;
  float metres = 5.0f;
  meter.Update(100, 25.4);
  meter.Reset();
  EXPECT_EQ(metres, 5.0f) << "nothing before the start";
  EXPECT_FALSE(meter.Active());

  RangeDrive y(1000);
  meter.Start(&metres, 990, &y, 0);
  EXPECT_TRUE(meter.Active());
  EXPECT_EQ(meter.Counter().range, 2001);
  EXPECT_EQ(meter.Counter().threshold, 500);
  // 25.4 counts per inch: one count is one millimetre.
  meter.Update(-990, 25.4);
  // Start keeps the 5 metres already there, and 990 to -990 adds 21 counts.
  EXPECT_FLOAT_EQ(metres, 5.021f);
  meter.Reset();
  EXPECT_EQ(metres, 0.0f);
  // Counting resumes from the last reading, -990, so this is 10 mm.
  meter.Update(-980, 25.4);
  EXPECT_FLOAT_EQ(metres, 0.010f);
  meter.Update(-970, 0.0);
  EXPECT_FLOAT_EQ(metres, 0.010f) << "no resolution, no change";
}

TEST(MeterCounterTest, StartWithoutDriveKeepsTheFullRange) {
  MeterCounter meter;
  float metres = 0.0f;
  meter.Start(&metres, 123456, nullptr, 0);
  EXPECT_EQ(meter.Counter().range, WrapCounter::kDefaultRange);
  meter.Update(123456 + 2540, 2540.0);
  EXPECT_FLOAT_EQ(metres, 0.0254f);
}

}  // namespace

namespace {

TEST(MeterCounterTest, ANonPositiveEncoderRangeKeepsTheFullRange) {
  for (int range : {0, -5}) {
    SCOPED_TRACE(range);
    MeterCounter meter;
    float metres = 1.0f;
    RangeDrive y(range);
    meter.Start(&metres, 1000, &y, 0);
    EXPECT_EQ(meter.Counter().range, WrapCounter::kDefaultRange);
    // Each step is 254 counts, ten inches, so two add 0.508 m to the initial 1.0.
    meter.Update(1000 + 254, 25.4);
    meter.Update(1000 + 508, 25.4);
    EXPECT_FLOAT_EQ(metres, 1.508f) << "steps are steps, not counter resets";
  }
}

}  // namespace
