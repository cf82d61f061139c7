/*
 * Exercises parameters through a fixture that supplies the registry and a Make helper: lookup,
 * text parsing, limits, editing, display, JSON and taking over a peer's description. A set value
 * can go on to three outlets, namely the bound variable, the count of pending file changes and the
 * peers, and the tests watch when each is reached. Making parameters comes before Load, because
 * lookup by name works only after it and new named parameters are refused from then on. Many
 * tables run their rows in order against the same parameter, so a row's expected value may come
 * from an earlier row.
 */
#include "frameworklib/parm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

#include "parm_fixture.h"

namespace {

using ParmTest = ParmFixture;

// The list carries no count, so the null pointer is what ends it. A text's position is its value:
// A is 0 and B is 1.
const char* const kAB[] = {"A", "B", nullptr};

// Find and the index operator answer a miss with the registry's shared dummy, so their result can
// be used without a null check. ById is the strict counterpart and throws for the same ids.
TEST_F(ParmTest, LookupsNeverGiveNull) {
  QELparm& a = Make("S.A", 0, 1, 10, nullptr, 5, "%.0lf");
  Make("S.B", "x", 0, "%s", nullptr);
  // Without a name this one can be reached by its id only.
  QELparm& unnamed = Make("", 0, 0, 0, nullptr, 7, "%.0lf");

  EXPECT_EQ(QELparm::Find("S.A"), &registry_.Dummy()) << "no lookup by name before Load";
  QELparm::Load();
  EXPECT_EQ(QELparm::Find("S.A"), &a);
  QELparm* missing = QELparm::Find("S.Missing");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing, &registry_.Dummy());
  EXPECT_EQ(missing->GetText(true), "");
  EXPECT_EQ(QELparm::Find(nullptr), &registry_.Dummy());

  // Id 5 came first and set the capacity to 5 + 16 = 21, so id 7 fits without further growth. In
  // the table below id 21 still counts as an empty slot and 22 is the first one out of bound: the
  // highest permitted id equals the capacity.
  EXPECT_EQ(registry_.Capacity(), 5 + 16) << "the table grows to the id + 16, room for id 7";
  EXPECT_EQ(&parms[5], &a);
  EXPECT_EQ(&parms[7], &unnamed);
  EXPECT_EQ(&QELparm::ById(7), &unnamed);
  const struct {
    const char* what;
    int id;
    const char* error;
  } cases[] = {
      {"empty slot", 21, "Invalid parameter ID"},
      {"id 0", 0, "Invalid parameter ID"},
      {"above the capacity", 22, "Parameter ID out of bound"},
      {"negative", -1, "Parameter ID out of bound"},
  };
  // Both ways of access get the same bad id, which shows that they differ in their answer and not
  // in what they take for a valid id.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(&parms[c.id], &registry_.Dummy());
    try {
      QELparm::ById(c.id);
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// Every missing name finds the same dummy, so a write through one is what all the others read:
// FindExisting answers null for each of them, whatever the dummy holds.
TEST_F(ParmTest, MissingNamesFindNothingWhateverTheDummyHolds) {
  // A real parameter next to the missing names shows that FindExisting does not simply answer null
  // for everything.
  QELparm& a = Make("S.A", 0, 1, 10, nullptr, 5, "%.0lf");
  EXPECT_EQ(QELparm::FindExisting("S.A"), nullptr) << "nothing exists before Load";
  QELparm::Load();
  // Find returns the dummy here, so the 9 lands in the shared object and S.Gone still does not
  // exist.
  QELparm::Find("S.Gone")->SetText("9", false);
  // This has to hold for the table to mean anything: the null answers are of interest only while
  // the dummy carries a foreign value.
  ASSERT_EQ(QELparm::Find("S.Other")->GetText(false), "9") << "the dummy is shared";
  const struct {
    const char* what;
    const char* name;
    QELparm* found;
  } cases[] = {
      {"registered", "S.A", &a},
      {"the missing name written through", "S.Gone", nullptr},
      {"another missing name", "S.Other", nullptr},
      {"a prefix of a registered name", "S.", nullptr},
      {"empty", "", nullptr},
      {"null", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(QELparm::FindExisting(c.name), c.found);
  }
}

// S.A has id 0, which is no valid id, so no id is registered yet and Load has not run either. ById
// answers this state with a message of its own, not with one of the two for a bad id.
TEST_F(ParmTest, StrictLookupBeforeAnyIdThrows) {
  Make("S.A", 0, 1, 10, nullptr, 0, "%.0lf");
  try {
    QELparm::ById(1);
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Cannot access parameter before calling 'Load()'");
  }
}

// The refusal must also undo or precede the entry under id 3. A parameter whose creation threw has
// no object behind it, and an entry left in the table would point at nothing usable.
TEST_F(ParmTest, NamedParameterAfterLoadThrowsAndLeavesNoTrace) {
  Make("S.A", 0, 1, 10, nullptr, 1, "%.0lf");
  QELparm::Load();
  try {
    Make("S.Late", 0, 1, 10, nullptr, 3, "%.0lf");
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Cannot create new named parms after 'Load()'");
  }
  EXPECT_EQ(&parms[3], &registry_.Dummy()) << "the refused parameter must not stay in the id table";
  EXPECT_NO_THROW(Make("", 0, 1, 10, nullptr, 4, "%.0lf")) << "unnamed parameters may come later";
}

// The type, the limits and the format together decide which keys are accepted. A range from -5
// takes a minus sign and an unsigned type refuses it, while a float from 0 to 2 refuses the plus
// sign but takes the decimal point.
TEST_F(ParmTest, ConstructorsSetInputRulesAndVariables) {
  std::int8_t i8 = 0;
  std::uint16_t u16 = 0;
  float f = 0;
  // Eight bytes hold seven characters and the terminator, so the variable receives "a long " with
  // its blank, while the parameter itself keeps the whole default.
  char text[8] = {};
  // The numbers are minimum, default and maximum in this order, followed by the variable, the id
  // and the format.
  QELparm& p_i8 = Make("T.I8", std::int8_t{-5}, std::int8_t{-2}, std::int8_t{5}, &i8, 0, "%.0lf");
  QELparm& p_u16 =
      Make("T.U16", std::uint16_t{0}, std::uint16_t{7}, std::uint16_t{9}, &u16, 0, nullptr);
  QELparm& p_f = Make("T.F", 0.0f, 1.5f, 2.0f, &f, 0, "%.1lf");
  QELparm& p_s = Make("T.S", "a long default text", text, 0, "%s", nullptr);
  // The format selects the type of a text parameter: %N makes an address and %T a time, although
  // both are created from a plain string.
  QELparm& p_ip = Make("T.Ip", "1.2.3.4", 0, "%N", nullptr);
  QELparm& p_time = Make("T.Time", "", 0, "%T", nullptr);

  EXPECT_EQ(i8, -2) << "the variable starts with the default";
  EXPECT_EQ(u16, 7);
  EXPECT_EQ(f, 1.5f);
  EXPECT_STREQ(text, "a long ") << "a text variable is cut to its array";
  EXPECT_EQ(p_s.Text(), "a long default text");

  const struct {
    const char* what;
    QELparm& p;
    ParmType type;
    bool numeric;
    int max_len;
    char rejected;
    char accepted;
  } cases[] = {
      {"signed range", p_i8, ParmType::Int8, true, 20, '.', '-'},
      {"unsigned range", p_u16, ParmType::UInt16, true, 20, '-', '5'},
      {"float, non-negative", p_f, ParmType::Float, true, 20, '+', '.'},
      {"plain string", p_s, ParmType::String, false, 63, '\0', 'z'},
      {"address", p_ip, ParmType::IpAddress, true, 15, '-', '.'},
      {"time", p_time, ParmType::Time, true, 6, '.', '9'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.p.Type(), c.type);
    EXPECT_EQ(c.p.NumericInput(), c.numeric);
    EXPECT_EQ(c.p.MaxInputLength(), c.max_len);
    // A zero character marks a row that has nothing to reject.
    if (c.rejected) {
      EXPECT_TRUE(c.p.IsRejectedChar(c.rejected));
    }
    EXPECT_FALSE(c.p.IsRejectedChar(c.accepted));
    // This relies on the order of the enumerators: the text types come after Double.
    EXPECT_EQ(c.p.IsText(), c.type > ParmType::Double);
  }
  EXPECT_TRUE(p_u16.IsRejectedChar('a')) << "numeric input takes digits and signs only";
}

// The rows build on each other. After "10" is taken, "11" and "-1" are refused and the value stays
// 10; "4 mm" later leaves the 4 that "inf" and "nan" must not disturb. The words on and off match
// in lower case only: "On" holds no number, reads as 0 and is accepted because 0 lies within the
// limits.
TEST_F(ParmTest, NumericTextRules) {
  std::int32_t var = 3;
  QELparm& limited = Make("N.Limited", 0, 3, 10, &var, 0, "%.0lf");
  // A minimum and maximum that are both 0 mean no limits. The value also keeps its fraction,
  // 12345.5, although the int arguments make this a whole type.
  QELparm& open = Make("N.Open", 0, 0, 0, nullptr, 0, "%.0lf");
  const struct {
    const char* what;
    QELparm& p;
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"upper limit", limited, "10", true, 10},
      {"above the limit", limited, "11", false, 10},
      {"below the limit", limited, "-1", false, 10},
      {"on", limited, "on", true, 1},
      {"off", limited, "off", true, 0},
      {"On is no number", limited, "On", true, 0},
      {"leading blanks and plus", limited, "  +7", true, 7},
      {"trailing text", limited, "4 mm", true, 4},
      {"infinity", limited, "inf", false, 4},
      {"not a number", limited, "nan", false, 4},
      {"no limits", open, "12345.5", true, 12345.5},
      {"beyond double", open, "1e999", false, 12345.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.p.SetText(c.text, false), c.ok);
    EXPECT_EQ(c.p.Value(), c.value) << "outside an edit a rejected text changes nothing";
  }
  // The variable follows accepted texts only, and the last one for this parameter was "4 mm".
  EXPECT_EQ(var, 4);
}

// GetText(true) gives the option's text for display, GetText(false) the index as a number. Text
// input accepts either form.
TEST_F(ParmTest, EnumerationShowsOptionsAndNeverReadsPastThem) {
  std::uint8_t var = 0;
  QELparm& e =
      Make("E.Mode", std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{0}, &var, 0, kAB, "%.0lf");
  EXPECT_TRUE(e.SetText("B", false));
  EXPECT_EQ(e.Value(), 1);
  EXPECT_EQ(e.GetText(true), "B");
  EXPECT_EQ(e.GetText(false), "1");
  EXPECT_EQ(var, 1);
  EXPECT_TRUE(e.SetText("0", false)) << "a number selects an option by its index";
  EXPECT_EQ(e.GetText(true), "A");
  // Set takes 5 although the list has two entries, so the display must check the index before
  // using it and falls back to the number.
  e.Set(5, false);
  EXPECT_EQ(e.GetText(true), "5");
  // A parameter made without arguments gets its name and options afterwards. An index of -1 lies
  // before the first option and is shown as a number as well, and the upper limit is 100, not the
  // last index of the list.
  QELparm& unbound = Make();
  unbound.InitOptions("E.Unbound", kAB, 0);
  unbound.Set(-1, false);
  EXPECT_EQ(unbound.GetText(true), "-1");
  EXPECT_EQ(unbound.Max(), 100);
}

// The offset is added when a text is made and taken off when one is read: value 10 shows as 15,
// and the text 15 gives 10 again.
TEST_F(ParmTest, OffsetAndSignMarker) {
  std::int16_t var = 0;
  QELparm& p = Make("O.P", std::int16_t{0}, std::int16_t{0}, std::int16_t{0}, &var, 0, "%.0lf");
  p.SetOffset(5);
  p.Set(10, false);
  EXPECT_EQ(p.GetText(false), "15");
  EXPECT_TRUE(p.SetText("15", false));
  EXPECT_EQ(p.Value(), 10);

  p.BeginEdit();
  // During an edit a lone sign is accepted, since the digits may still follow.
  EXPECT_TRUE(p.SetText("-", false));
  EXPECT_EQ(p.Value(), -5) << "no number: 0 less the offset";
  // The value -5 plus the offset 5 would show a plain 0. The sign marker puts the typed minus in
  // front, so the user's key stroke stays visible.
  EXPECT_EQ(p.GetText(true), "-0");
  EXPECT_EQ(p.SignMarker(), -1);
  // Now the number has a sign of its own: the value is -3 - 5 = -8, shown as -3 with no second
  // minus.
  EXPECT_TRUE(p.SetText("-3", false));
  EXPECT_EQ(p.GetText(true), "-3");
  EXPECT_TRUE(p.SetText("+", false));
  EXPECT_EQ(p.GetText(true), "+0");
  p.CancelEdit();
  EXPECT_EQ(p.GetText(true), "15") << "a cancelled edit leaves no sign marker";
  // The variable still holds the 10 set before the edit, because none of the values typed during
  // it were passed on.
  EXPECT_EQ(var, 10);
}

// A refused text leaves the stored one alone, so the expected text of such a row is that of the
// last accepted row for the same parameter. Times are kept as six digits, hours first, and dates
// as day, month and year with two digits each.
TEST_F(ParmTest, TextTypeRules) {
  char ip_var[16] = "";
  QELparm& ip = Make("X.Ip", "10.0.0.1", ip_var, 0, "%N", nullptr);
  QELparm& time = Make("", "", 0, "%T", nullptr);
  QELparm& date = Make("", "", 0, "%D", nullptr);
  // The last argument lists the characters to drop: with "xy" the text axbyc becomes abc and is
  // still accepted.
  QELparm& filtered = Make("X.F", "", 0, "%s", "xy");
  QELparm& empty_set = Make("X.E", "", 0, "%s", "");
  const std::string long_text(80, 'q');
  const struct {
    const char* what;
    QELparm& p;
    std::string text;
    bool ok;
    std::string stored;
  } cases[] = {
      {"address", ip, "192.168.0.1", true, "192.168.0.1"},
      {"first part 0", ip, "0.1.2.3", false, "192.168.0.1"},
      {"part above 255", ip, "1.2.3.256", false, "192.168.0.1"},
      {"three parts", ip, "1.2.3", false, "192.168.0.1"},
      {"huge part", ip, "99999999999999999999.1.1.1", false, "192.168.0.1"},
      {"time of four digits", time, "1234", true, "123400"},
      {"hour 24", time, "246000", false, "123400"},
      {"minute 60", time, "126000", false, "123400"},
      {"letters", time, "ab", false, "123400"},
      {"29 February", date, "290224", true, "290224"},
      {"before 2008", date, "010107", false, "290224"},
      {"31 April", date, "310424", false, "290224"},
      {"month 13", date, "011324", false, "290224"},
      {"no date", date, "000000", true, "000000"},
      {"rejected characters dropped", filtered, "axbyc", true, "abc"},
      {"empty set drops nothing", empty_set, "a+b", true, "a+b"},
      {"cut to 63", empty_set, long_text, true, long_text.substr(0, 63)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.p.SetText(c.text.c_str(), false), c.ok);
    EXPECT_EQ(c.p.Text(), c.stored);
  }
  EXPECT_STREQ(ip_var, "192.168.0.1");
  // All zeros are accepted as no date, and the number that goes with it is 0.
  EXPECT_EQ(date.Value(), 0);
}

// The results depend on the time zone, which belongs to the whole process, so it is fixed for this
// test and put back at the end. The checks are EXPECT and not ASSERT, so a failure does not skip
// the restoring.
TEST_F(ParmTest, TimeAndDateNumbers) {
  const char* old_tz = std::getenv("TZ");
  // The text is copied because setenv may invalidate what getenv returned. After this old_tz
  // serves only to tell whether the variable was set.
  const std::string saved_tz = old_tz ? old_tz : "";
  setenv("TZ", "UTC0", 1);
  // The C library takes over the changed TZ with this call. With UTC0 a local midnight is also a
  // UTC midnight, which makes the constants below valid.
  tzset();
  QELparm& time = Make("", "", 0, "%T", nullptr);
  QELparm& date = Make("", "", 0, "%D", nullptr);
  EXPECT_TRUE(time.SetText("1234", false));
  // Seconds since midnight: 12 * 3600 + 34 * 60 = 45240.
  EXPECT_EQ(time.Value(), 45240);
  EXPECT_EQ(time.GetText(true), "12:34:00");
  EXPECT_TRUE(date.SetText("290224", false));
  EXPECT_EQ(date.Value(), 1709164800) << "local midnight of 29/02/2024";
  EXPECT_EQ(date.GetText(false), "29/02/24");
  EXPECT_TRUE(date.SetText("290223", false)) << "February always allows 29";
  EXPECT_EQ(date.Value(), 1677628800) << "which the calendar reads as 1 March 2023";
  EXPECT_TRUE(date.SetText("010150", false));
  // A signed 32-bit count of seconds ends at 2147483647, well below this value for 1 January 2050.
  EXPECT_EQ(date.Value(), 2524608000.0) << "years past 2038 do not wrap";
  // An unset TZ means something else than an empty one, so it is removed again instead of being
  // set to an empty text.
  if (old_tz)
    setenv("TZ", saved_tz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// While an edit is open, new values stay inside the parameter. CancelEdit returns to the value
// from before, and EndEdit passes the result to the variable and counts one change.
TEST_F(ParmTest, EditCycleTouchesVariableAndFileOnlyAtTheEnd) {
  std::int32_t var = 1;
  QELparm& p = Make("Ed.P", 0, 1, 10, &var, 0, "%.0lf");
  // The file's name is the part of the parameter's name before the dot, and it must be there
  // before Load reads it.
  Write("Ed.par", "Ed.P=1\r\n");
  QELparm::Load();
  // The file agrees with the parameter, so loading leaves nothing to save. The counts below start
  // from this zero.
  ASSERT_EQ(registry_.PendingChanges(0), 0);

  EXPECT_EQ(p.BeginEdit(), "") << "only plain strings hand their text to the keyboard";
  EXPECT_TRUE(p.SetText("7", false));
  EXPECT_EQ(p.Value(), 7);
  // 77 is above the limit of 10, so the call reports failure.
  EXPECT_FALSE(p.SetText("77", false));
  EXPECT_EQ(p.Value(), 77) << "while typing the rejected number stays visible";
  p.CancelEdit();
  EXPECT_EQ(p.Value(), 1);
  EXPECT_EQ(var, 1);
  EXPECT_EQ(registry_.PendingChanges(0), 0);

  p.BeginEdit();
  p.SetText("7", false);
  EXPECT_EQ(var, 1);
  p.EndEdit();
  EXPECT_EQ(var, 7);
  EXPECT_EQ(registry_.PendingChanges(0), 1);

  p.SetTextAndKeep("9");
  EXPECT_EQ(p.SavedValue(), 9);
  p.ResetToDefault();
  EXPECT_EQ(var, 1);
  // Three changes were counted: 7 at EndEdit, 9 through SetTextAndKeep and 1 through the reset.
  EXPECT_EQ(registry_.PendingChanges(0), 3);
}

// In C++ converting a double to an integer type that cannot hold it is undefined, so the parameter
// has to deal with such values before it writes the variable. The limits are all 0 here, so no
// range check stops the values first.
TEST_F(ParmTest, BoundVariableConversionsStayDefined) {
  std::int8_t i8 = 0;
  std::uint32_t u32 = 0;
  float f = 0;
  QELparm& p_i8 = Make("V.I8", std::int8_t{0}, std::int8_t{0}, std::int8_t{0}, &i8, 0, nullptr);
  QELparm& p_u32 =
      Make("V.U32", std::uint32_t{0}, std::uint32_t{0}, std::uint32_t{0}, &u32, 0, nullptr);
  QELparm& p_f = Make("V.F", 0.0f, 0.0f, 0.0f, &f, 0, nullptr);
  p_i8.Set(1e300, false);
  p_i8.Set(std::nan(""), false);
  EXPECT_EQ(i8, 0);
  EXPECT_EQ(p_i8.GetText(false), "0");
  EXPECT_TRUE(p_u32.SetText("3000000000", false));
  // 3000000000 exceeds the signed 32-bit maximum of 2147483647, so a detour through int would
  // spoil it.
  EXPECT_EQ(u32, 3000000000u);
  EXPECT_EQ(p_u32.GetText(false), "3000000000") << "unsigned values above 2^31 keep their digits";
  p_f.Set(1e300, false);
  // The largest float is about 3.4e38, so 1e300 becomes infinity.
  EXPECT_TRUE(std::isinf(f));
}

// A number's format is used only if it has one conversion fit for a double, with a reasonable
// width. Otherwise the value appears with six decimals, so 2.5 shows as 2.500000.
TEST_F(ParmTest, DisplayFormatsAreCheckedBeforeUse) {
  const struct {
    const char* what;
    const char* format;
    const char* shown;
  } numeric[] = {
      {"two decimals", "%.2lf mm", "2.50 mm"},     {"no format", nullptr, "2.500000"},
      {"integer conversion", "%d", "2.500000"},    {"string conversion", "%s", "2.500000"},
      {"write-back conversion", "%n", "2.500000"}, {"two values", "%lf %lf", "2.500000"},
      {"huge width", "%999lf", "2.500000"},        {"percent sign", "%.1lf %%", "2.5 %"},
  };
  for (const auto& c : numeric) {
    SCOPED_TRACE(c.what);
    // The format is given at creation, hence a new parameter for each row. Without names they can
    // be made repeatedly.
    QELparm& p = Make("", 0.0, 2.5, 0.0, nullptr, 0, c.format);
    EXPECT_EQ(p.GetText(true), c.shown);
  }
  QELparm& s = Make("F.S", "abc", 0, "[%s]", nullptr);
  EXPECT_EQ(s.GetText(true), "[abc]");
  EXPECT_EQ(s.GetText(false), "abc") << "the file keeps the text, not its display";
  // There is one text but two conversions, so the format is set aside and the bare text shown.
  QELparm& bad = Make("F.Bad", "abc", 0, "%s %s", nullptr);
  EXPECT_EQ(bad.GetText(true), "abc");
}

// The whole text is compared, line ends and order of members included. The group is the part of
// the name before the dot, and a minimum and maximum that are both 0 are left out for signed and
// real types.
TEST_F(ParmTest, JsonObjects) {
  QELparm& i16 =
      Make("Json.I16", std::int16_t{-5}, std::int16_t{-1}, std::int16_t{5}, nullptr, 0, "%.0lf");
  EXPECT_EQ(i16.ToJson(),
            "{\r\n\"group\": \"Json\",\r\n\"id\": \"Json.I16\",\r\n\"value\": -1,\r\n\"type\": "
            "\"int\",\r\n"
            "\"min\": -5,\r\n\"max\": 5,\r\n\"default\": -1\r\n}");
  // Angle brackets are dropped from option texts, so "<b>On</b>" is written as "bOn/b".
  const char* const options[] = {"<b>On</b>", "Off", nullptr};
  // With options the type is given as enum, whatever the number type, and the limits 0 and 1 are
  // not written.
  QELparm& e = Make("Json.E", std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{1}, nullptr, 0,
                    options, "%.0lf");
  EXPECT_EQ(
      e.ToJson(),
      "{\r\n\"group\": \"Json\",\r\n\"id\": \"Json.E\",\r\n\"value\": 1,\r\n\"type\": \"enum\",\r\n"
      "\"default\": 1,\r\n\"options\": [\"bOn/b\",\"Off\"]\r\n\r\n}");
  // Real numbers are written with six decimals, and the display format %.1lf plays no part.
  QELparm& d = Make("Json.D", 0.0, 0.5, 0.0, nullptr, 0, "%.1lf");
  EXPECT_EQ(d.ToJson(),
            "{\r\n\"group\": \"Json\",\r\n\"id\": \"Json.D\",\r\n\"value\": 0.500000,\r\n\"type\": "
            "\"real\",\r\n"
            "\"default\": 0.500000\r\n}");
  QELparm& s = Make("Json.S", "d", 0, "%s", nullptr);
  s.SetText("say \"hi\"\\\t\x01", false);
  EXPECT_EQ(s.ToJson(),
            "{\r\n\"group\": \"Json\",\r\n\"id\": \"Json.S\",\r\n\"value\": \"say "
            "\\\"hi\\\"\\\\\\t\\u0001\",\r\n"
            "\"type\": \"string\",\r\n\"default\": \"d\"\r\n}");
  QELparm& u =
      Make("Json.U", std::uint16_t{0}, std::uint16_t{0}, std::uint16_t{0}, nullptr, 0, "%.0lf");
  // Finding the default directly after the minimum proves that no maximum stands between them.
  EXPECT_NE(u.ToJson().find("\"min\": 0,\r\n\"default\""), std::string::npos)
      << "unsigned types show min even without limits, and no max";
}

// Redefine turns an existing parameter into a copy of a peer's: it loses its name and its variable
// but keeps its id, so parms[9] still finds it.
TEST_F(ParmTest, RedefineMakesAnUnnamedMirror) {
  std::int32_t var = 4;
  QELparm& p = Make("R.P", 0, 4, 10, &var, 9, "%.0lf");
  // The value is given as a number and as a text, and the text decides: 0 is passed with "0.25",
  // and the value becomes 0.25.
  EXPECT_TRUE(
      p.Redefine(ParmType::Double, 0, -1, 0.5, 1, "0.25", "", "%.2lf", "", std::string_view()));
  EXPECT_EQ(p.Name(), "");
  EXPECT_EQ(p.Type(), ParmType::Double);
  EXPECT_EQ(p.Value(), 0.25);
  EXPECT_EQ(p.GetText(true), "0.25");
  EXPECT_FALSE(p.SetText("2", false)) << "the peer's limits";
  p.SetText("-0.5", false);
  EXPECT_EQ(var, 4) << "a mirror no longer writes the program's variable";
  EXPECT_EQ(&parms[9], &p);

  // The length is passed because the text contains null characters. Each option ends with one, and
  // an empty option ends the list, so what follows is ignored.
  const std::string options("Low\0High\0\0ignored", 17);
  EXPECT_TRUE(p.Redefine(ParmType::String, 0, 0, 0, 0, "High", "Low", "%s", "", options));
  EXPECT_EQ(p.Options(), (std::vector<std::string>{"Low", "High"}));
  // High is the second option, so its index 1 becomes the value.
  EXPECT_EQ(p.Value(), 1);
  EXPECT_TRUE(
      p.Redefine(ParmType::String, 0, 0, 0, 0, "10.1.1.1", "", "%N", "", std::string_view()));
  EXPECT_EQ(p.Type(), ParmType::IpAddress) << "the format decides a text type";

  QELparm& q = Make("", 0, 0, 0, nullptr, 0, "%.0lf");
  // An unknown type is refused as a whole, and the parameter keeps the type it had.
  EXPECT_FALSE(
      q.Redefine(static_cast<ParmType>(42), 1, 0, 0, 0, "1", "", "", "", std::string_view()));
  EXPECT_EQ(q.Type(), ParmType::Int32);
  EXPECT_TRUE(q.Redefine(ParmType::Int32, 1, 0, 0, 0, "3", "", "%n%n%s", "", std::string_view()));
  EXPECT_EQ(q.GetText(true), "3") << "a peer's format is never handed to printf unchecked";
}

TEST_F(ParmTest, ChangesReachPeersAndPages) {
  // The sender captures nothing and so counts in a static. It is set back to 0 in case the test
  // runs more than once in the same process.
  static int sent = 0;
  sent = 0;
  registry_.SetShareSender([](QELparm&) { ++sent; });
  // An invented address is enough, since the page is only compared here.
  static QELpage* const kPage = reinterpret_cast<QELpage*>(0x1000);
  registry_.SetPageLookup(
      [](const char* name) { return std::string(name) == "Keys" ? kPage : nullptr; });

  QELparm& p = Make("C.P", 0, 0, 10, nullptr, 0, "%.0lf");
  p.SetText("1", true);
  EXPECT_EQ(sent, 0) << "nobody subscribed";
  // Subscribers exist as soon as this pointer is not null. With them, the second argument of
  // SetText decides whether a change is sent.
  p.SetSubscribers(reinterpret_cast<ShareSubscribers*>(0x2000));
  p.SetText("2", false);
  EXPECT_EQ(sent, 0);
  p.SetText("3", true);
  EXPECT_EQ(sent, 1);
  p.BeginEdit();
  p.SetText("4", true);
  EXPECT_EQ(sent, 1) << "nothing is sent while editing";
  // The end of the edit sends once, with the final value.
  p.EndEdit();
  EXPECT_EQ(sent, 2);

  p.SetPage("Keys");
  EXPECT_EQ(p.Page(), kPage);
  p.SetPage("Nowhere");
  EXPECT_EQ(p.Page(), kPage) << "an unknown page leaves the page as it was";
}

// In expressions a parameter stands for its number. A text parameter that is empty counts as
// false, as a zero does.
TEST_F(ParmTest, OperatorsUseTheCurrentValue) {
  QELparm& n = Make("", 0.0, 2.5, 0.0, nullptr, 0, nullptr);
  QELparm& zero = Make("", 0, 0, 0, nullptr, 0, nullptr);
  QELparm& t = Make("", "", 0, "%s", nullptr);
  EXPECT_TRUE(!zero);
  EXPECT_TRUE(!t);
  EXPECT_FALSE(!n);
  // The sum is cut to a whole number after adding: 1 + 2.5 = 3.5 gives 3. The product uses the
  // full 2.5 as well, since cutting that to 2 first would give 4.
  EXPECT_EQ(1 + n, 3);
  EXPECT_EQ(2 * n, 5);
  EXPECT_EQ(n * 2.0, 5.0);
  EXPECT_TRUE(2 < n);
  EXPECT_TRUE(n && true);
  EXPECT_FALSE(zero && 1);
  EXPECT_TRUE(n != zero);
  // The number is taken over with its fraction, although the target stays a whole type.
  zero = n;
  EXPECT_EQ(zero.Value(), 2.5) << "assignment copies only the number";
  EXPECT_EQ(zero.Type(), ParmType::Int32);
}

}  // namespace
