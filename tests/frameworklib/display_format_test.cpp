/*
 * Checks DisplayFormatFits against a table of parameter types and printf-style formats. In the
 * table a numeric type, integers included, needs exactly one floating-point conversion, with
 * literal text and %% allowed around it. A String needs one %s, and IpAddress, Time and Date take
 * just %N, %T and %D. The empty format passes for a Double.
 */
#include "frameworklib/display_format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DisplayFormat, OnlyFormatsThatFitTheTypeAreApplied) {
  // A single l is accepted, but L, ll, * and a three-digit width or precision are refused. A valid
  // conversion does not excuse a bad second one, as "%.1lf %n" shows.
  const struct {
    ParmType type;
    const char* format;
    bool fits;
  } cases[] = {
      {ParmType::Double, "%.2lf", true},
      {ParmType::Double, "%6.1f mm", true},
      {ParmType::Int32, "%.0lf", true},
      {ParmType::Float, "%+08.3e", true},
      {ParmType::UInt8, "%g", true},
      {ParmType::Double, "%.1lf %%", true},
      {ParmType::Double, "%.1lf%%", true},
      {ParmType::Double, "%% %.1lf", true},
      {ParmType::Double, "", true},
      {ParmType::Double, "%d", false},
      {ParmType::Int32, "%d", false},
      {ParmType::Double, "%s", false},
      {ParmType::Double, "%n", false},
      {ParmType::Double, "%.1lf %n", false},
      {ParmType::Double, "%.1lf %.1lf", false},
      {ParmType::Double, "%123f", false},
      {ParmType::Double, "%.123f", false},
      {ParmType::Double, "%*f", false},
      {ParmType::Double, "%Lf", false},
      {ParmType::Double, "%llf", false},
      {ParmType::Double, "no conversion", false},
      {ParmType::Double, "%%", false},
      {ParmType::Double, "%.1lf %", false},
      {ParmType::Double, "%", false},
      {ParmType::String, "%s", true},
      {ParmType::String, "[%-10s]", true},
      {ParmType::String, "%.5s", true},
      {ParmType::String, "%s %%", true},
      {ParmType::String, "%d", false},
      {ParmType::String, "%s%s", false},
      {ParmType::String, "%ls", false},
      {ParmType::String, "%08s", false},
      {ParmType::String, "text", false},
      {ParmType::IpAddress, "%N", true},
      {ParmType::IpAddress, "%s", false},
      {ParmType::Time, "%T", true},
      {ParmType::Date, "%D", true},
      {ParmType::Date, "%T", false},
      {ParmType::Date, "%D %%", false},
      {static_cast<ParmType>(12), "%s", false},
      {static_cast<ParmType>(-1), "%.0lf", false},
  };
  for (const auto& c : cases) {
    // The type is printed as a number because the last two rows use raw integers cast to ParmType.
    SCOPED_TRACE(std::string(c.format) + " for type " + std::to_string(static_cast<int>(c.type)));
    EXPECT_EQ(DisplayFormatFits(c.type, c.format), c.fits);
  }
}

}  // namespace
