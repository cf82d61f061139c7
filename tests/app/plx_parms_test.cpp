/*
 * Checks the printer's parameter definitions against a table with one row per parameter and a
 * second table of defaults per model. A Machine defines the whole set for one model in a temporary
 * folder, and the tests read the outcome by key, by id or straight from the configuration. The
 * helpers derive the expected default in a fixed order: the model table's entry first, then the
 * definition's own, with head offsets and ports computed by rule. Further tests write parameter
 * files before the load, change the printing width or fill the run-time lists.
 */
#include "app/core/plx_parms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "platform/clock.h"
#include "support/temp_dir.h"

namespace {

// The expected definition of one parameter, all in text form. A value starting with '@' is a
// marker for something that depends on the model or on a run-time list; DefinitionDefault,
// ExpectedOptions and the format check resolve it.
struct GoldenRow {
  // Empty for a parameter reached only by its id; a row needs at least one of the two.
  const char* key;
  // 0 when the parameter has no id.
  int id;
  const char* kind;
  const char* min;
  const char* max;
  const char* def;
  const char* format;
  // The option texts separated by '|'; empty for none.
  const char* options;
  // Empty when no variable is bound. For a string it starts with the buffer size, from which the
  // longest input is worked out.
  const char* bound;
  const char* refused;
};

// The order matters to one test: NoTwoParametersShareAVariable derives the values it sets from a
// row's position.
const GoldenRow kGolden[] = {
#include "plx_parms_golden.inc"
};

// The per-model defaults, one column per table: 0/2, 1, 3, 4, 5, 6, 7/9, 8,
// 10/11, 10/11 wide, 12, 13, 14. A star marks an entry applied only by a full
// application; "#n" names a parameter by id.
struct ModelRow {
  const char* key;
  // An empty cell means that the model's table leaves the parameter alone, so the definition's
  // default is expected.
  const char* cells[13];
};

// A cell filled in the normal column of models 10 and 11 needs one in the wide column too.
// Start-up applies the normal column first, so a gap in the wide one would leave the start-up
// value where the test expects the definition's default.
const ModelRow kModelTable[] = {
    {"#293", {"3", "", "4", "", "1", "2", "", "", "", "", "8", "4", ""}},
    {"Options.EnableBeltHeater", {"1", "1", "", "1", "1", "1", "", "", "", "", "", "", ""}},
    {"Motion.Carriage.EncoderResolution",
     {"3600", "3600", "3600", "3600", "3600", "3600", "3600", "6000", "6000", "6000", "6000",
      "6000", "6000"}},
    {"Motion.Carriage.MaxSpeedRange",
     {"511", "511", "511", "511", "511", "511", "511", "3850", "6000", "6000", "5000", "5000",
      "6000"}},
    {"Motion.Carriage.Anticipation",
     {"100", "90", "100", "90", "90", "90", "90", "15", "15", "15", "15", "15", "15"}},
    {"Motion.Carriage.AccelerationRamp",
     {"90", "90", "90", "180", "120", "120", "180", "", "", "", "", "", ""}},
    {"Motion.Carriage.DecelerationRamp",
     {"115", "90", "90", "140", "120", "120", "140", "", "", "", "", "", ""}},
    {"Motion.Carriage.MinimumThreshold",
     {"12", "6", "6", "6", "6", "6", "8", "", "", "", "", "", ""}},
    {"Motion.Belt.EncoderResolution",
     {"32570", "32570", "20104", "32570", "32570", "32570", "47070", "188631", "243737.081",
      "141707.605", "42621.786", "80416", "243737.081"}},
    {"Motion.Belt.MaxSpeedRange",
     {"511", "511", "511", "511", "511", "511", "511", "1750", "3000", "3000", "2000", "2000",
      "3000"}},
    {"Motion.Belt.Anticipation",
     {"30", "30", "30", "30", "30", "30", "30", "15", "15", "15", "15", "15", "15"}},
    {"Motion.Belt.AccelerationRamp",
     {"300", "300", "70", "300", "300", "300", "200", "", "", "", "", "", ""}},
    {"Motion.Belt.DecelerationRamp",
     {"200", "200", "100", "200", "200", "200", "200", "", "", "", "", "", ""}},
    {"Motion.CarriageHeight.EncoderResolution",
     {"1310000", "1310000", "325000", "211000", "325000", "325000", "211000", "65024", "65024",
      "65024", "2540", "2540", "65024"}},
    {"Motion.Carriage.InkTanksHeight",
     {"35", "52", "51", "44", "63", "63", "44", "38", "46", "46", "66", "48", "46"}},
    {"Motion.Belt.KExtraction",
     {"2.2", "0.8", "2.2", "0.8", "1", "1", "0.8", "", "0.8", "0.8", "", "", "0.8"}},
    {"Settings.Carriage.CleaningHeight",
     {"0", "0", "4", "2", "2", "2", "2", "2", "2", "2", "0", "0", "2"}},
    {"Options.EnableDryer", {"", "1", "", "1", "1", "1", "1", "1", "1", "0", "", "", "1"}},
    {"Options.EnableExtraction", {"", "1", "", "1", "1", "1", "", "", "", "", "", "", ""}},
    {"Motion.CarriageHeight.OffsetMM",
     {"", "0", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1"}},
    {"Options.PressureRoll", {"", "1", "1", "1", "1", "1", "", "", "", "", "1", "1", ""}},
    {"HeadsLayout.NumberOfColors", {"", "", "8", "", "8", "8", "4", "4", "", "", "", "", "4"}},
    {"Motion.PressureRoll.StartMargin",
     {"", "", "50000", "", "25000", "25000", "", "", "", "", "15000", "15000", ""}},
    {"Motion.PressureRoll.StopMargin",
     {"", "", "70000", "", "35000", "35000", "", "", "", "", "10000", "10000", ""}},
    {"Motion.PressureRoll.MinRange",
     {"", "", "43576", "", "-1000", "-1000", "", "", "", "", "3000", "3000", ""}},
    {"Motion.PressureRoll.MaxRange",
     {"", "", "544739", "", "270000", "270000", "", "", "", "", "120000", "85000", ""}},
    {"Motion.PressureRoll.ReturnSpeed",
     {"", "", "300", "", "150", "150", "", "", "", "", "600", "600", ""}},
    {"Motion.PressureRoll.SlowSpeed",
     {"", "", "40", "", "30", "30", "", "", "", "", "50", "50", ""}},
    {"InkSupply.Color1.TargetMeniscus",
     {"", "", "", "0", "", "", "0", "43", "54", "54", "74", "74", "54"}},
    {"Motion.CarriageLamps.Offset", {"", "", "", "", "230", "230", "", "", "", "", "", "", ""}},
    {"Motion.CarriageHeight.MinPulsesLimit",
     {"", "", "", "", "", "", "0", "-60000", "-60000", "-60000", "-3300", "-5000", "-60000"}},
    {"Motion.CarriageHeight.MaxPulsesLimit",
     {"", "", "", "", "", "", "0", "13000", "13000", "13000", "1000", "1000", "13000"}},
    {"Motion.Belt.JogSpeed", {"", "", "", "", "", "", "", "", "20", "10", "", "", "20"}},
    {"Motion.Belt.MaxSpeed", {"", "", "", "", "", "", "", "", "100", "30", "", "", "100"}},
    {"Motion.Winder.Type", {"", "", "", "", "", "", "", "", "0 *", "1 *", "", "", "0 *"}},
    {"Motion.Unwinder.Type", {"", "", "", "", "", "", "", "", "0 *", "1 *", "", "", "0 *"}},
    {"HeadsLayout.Color5Row1.Port", {"", "", "", "", "", "", "", "", "", "21", "", "", ""}},
    {"HeadsLayout.Color6Row1.Port", {"", "", "", "", "", "", "", "", "", "22", "", "", ""}},
    {"HeadsLayout.Color7Row1.Port", {"", "", "", "", "", "", "", "", "", "23", "", "", ""}},
    {"HeadsLayout.Color8Row1.Port", {"", "", "", "", "", "", "", "", "", "24", "", "", ""}},
    {"Options.EnableMovingRoll", {"", "", "", "", "", "", "", "", "", "", "1", "1", ""}},
    {"Options.MovingRollHeater", {"", "", "", "", "", "", "", "", "", "", "1", "1", ""}},
    {"Motion.PressureRoll.Kspeed", {"", "", "", "", "", "", "", "", "", "", "1.42", "0.756", ""}},
    {"Motion.PressureRoll.AccDecReduction",
     {"", "", "", "", "", "", "", "", "", "", "0.8", "0.8", ""}},
    {"Motion.PressureRoll.ReturnSpeedInc",
     {"", "", "", "", "", "", "", "", "", "", "10", "10", ""}},
    {"Motion.PressureRoll.ReturnSpeedDec", {"", "", "", "", "", "", "", "", "", "", "7", "7", ""}},
    {"Motion.Wiper.ToStartSpeed", {"", "", "", "", "", "", "", "", "", "", "4000", "4000", ""}},
    {"Motion.Wiper.ToEndSpeed", {"", "", "", "", "", "", "", "", "", "", "2600", "2600", ""}},
    {"Motion.Wiper.ToDownSpeed", {"", "", "", "", "", "", "", "", "", "", "4000", "4000", ""}},
    {"#434", {"", "", "", "", "", "", "", "", "", "", "1800", "800", ""}},
};

// The wide column of models 10 and 11. ColumnOf does not return it; the test picks it when the
// printing width is above 2300.
constexpr int kWideColumn = 9;

// Maps a model to its column in kModelTable, so models with one table share a column: 0 and 2 use
// column 0, 7 and 9 column 6, 10 and 11 column 8. The model must lie in 0 to kPlxModelCount - 1,
// as the index is not checked.
int ColumnOf(int model) {
  constexpr int kColumns[kPlxModelCount] = {0, 1, 0, 2, 3, 4, 5, 6, 7, 6, 8, 8, 10, 11, 12};
  return kColumns[model];
}

// The texts that Machine fills into the model list and that ExpectedOptions expects back, so both
// sides have to use this one function.
std::vector<std::string> ModelNames() {
  std::vector<std::string> names;
  for (int i = 0; i < kPlxModelCount; ++i) names.push_back("Model " + std::to_string(i));
  return names;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  // An empty text means no options at all; without this line it would give one empty option.
  if (s.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = s.find('|', start);
    // At the last part bar is npos, and substr cuts the oversized count down to the end of the
    // text.
    out.push_back(s.substr(start, bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
}

ParmType TypeOf(const std::string& kind) {
  static const std::map<std::string, ParmType> kinds = {{"int8", ParmType::Int8},
                                                        {"uint8", ParmType::UInt8},
                                                        {"int16", ParmType::Int16},
                                                        {"uint16", ParmType::UInt16},
                                                        {"int32", ParmType::Int32},
                                                        {"float", ParmType::Float},
                                                        {"double", ParmType::Double},
                                                        {"string", ParmType::String},
                                                        {"IP address", ParmType::IpAddress},
                                                        {"time", ParmType::Time},
                                                        {"date", ParmType::Date}};
  // A kind missing from the map throws and fails the test, so a misspelt row cannot pass as some
  // other type.
  return kinds.at(kind);
}

// A number of the tables as the parameter holds it: float kinds keep single
// precision.
double Number(const std::string& text, ParmType type) {
  // Text that is empty or holds no number reads as 0. As a float, 0.1 becomes about 0.10000000149,
  // which is what the parameter's own variable can hold.
  const double v = std::strtod(text.c_str(), nullptr);
  return type == ParmType::Float ? static_cast<double>(static_cast<float>(v)) : v;
}

// The double parameter whose minimum and default are passed as single-precision constants.
bool SinglePrecisionDouble(const std::string& key) { return key == "Motion.PressureRoll.Kspeed"; }

// Head offset and port defaults per model, from the layout rules (c colour
// index, r row index).
int HeadOffset(int model, int c, int r) {
  // r counts from 0, so an odd index is the second, fourth and so on of the rows named in the
  // keys.
  const bool odd_row_index = r % 2 == 1;
  switch (model) {
    case 0:
    case 2:
      return 74 * c + (odd_row_index ? 0 : 37);
    case 1:
    case 5:
      return 50 * c;
    case 3:
    case 6:
      return 74 * c + (odd_row_index ? 37 : 0);
    case 4:
    case 7:
    case 10:
    case 14:
      // The integer division gives neighbouring colours one offset: c of 0 and 1 gives 0, c of 2
      // and 3 gives 55.
      return 55 * (c / 2);
    case 8:
      return 60 * (c / 4);
    case 9:
      return 55 * c;
    case 11:
      return 45 * c;
    case 12:
      // For Color5Row2, c is 4 and r is 1: 320 + 147 + 40 = 507. The extra 147 starts with the
      // fifth colour.
      return 80 * c + 147 * (c / 4) + (odd_row_index ? 40 : 0);
    case 13:
      return 80 * c + (odd_row_index ? 40 : 0);
  }
  // The rules above give no negative offset for valid indexes, so a model without a rule shows up
  // as a mismatch.
  return -1;
}
// Model 3 numbers its ports in pairs of colours: Color3Row1 gives 10 * 2 + 0 + 1 + 0 = 21 and
// Color1Row2 gives 10 + 0 + 1 + 2 = 13. Elsewhere the tens follow the row and the units the
// colour, so Color8Row2 is 28.
int HeadPort(int model, int c, int r) {
  return model == 3 ? 10 * (c / 2 + 1) + c % 2 + 1 + 2 * r : 10 * (r + 1) + c + 1;
}

// One defined parameter set in a registry of its own, in a temporary working
// folder. The set and its configuration outlive the registry, as the framework
// asks.
struct Machine {
  // The steps depend on their order: prepare may set pointers that Define binds, and Load needs
  // the defined parameters to apply file lines to. With load false a test can write its files
  // first and call Load itself.
  explicit Machine(int model_id, bool load = true,
                   const std::function<void(PlxMachineConfig&)>& prepare = {})
      : model(model_id) {
    // An empty std::function must not be called, and most tests pass none.
    if (prepare) prepare(config);
    set.FillList(PlxRuntimeList::ModelNames, ModelNames());
    set.Define(config, model);
    if (load) QELparm::Load();
  }
  // Find is a static call, so the registry in use decides what is searched, not this object's
  // members. The name is compared because a wrong key would otherwise go on with some other
  // parameter; EXPECT only records that and the reference is returned all the same.
  QELparm& Key(const std::string& key) {
    QELparm* p = QELparm::Find(key.c_str());
    EXPECT_EQ(p->Name(), key);
    return *p;
  }

  int model;
  testing_support::TempWorkDir dir;
  platform::FakeClock clock;
  platform::ScopedClock scoped_clock{clock};
  // Declared before the registry, which keeps a pointer to it and is therefore destroyed first.
  // The test of bad files reads the load's messages back from here.
  QELlog log{QELlog::Writer::Manual};
  PlxMachineConfig config;
  PlxParameters set;
  ParmRegistry registry{ParmRegistry::Options{.start_saver_thread = false, .log = &log}};
  ScopedParmRegistry scoped{registry};
};

// The default a model starts with: its table's unflagged entry, else the
// definition's.
struct Expected {
  std::string cell;  // the model table's entry, empty when none applies
};

// Gives the table's entry for one parameter, or an empty text when the table has none for this
// model. With full false, starred entries count as absent, which is the state after start-up.
std::string ModelCell(const std::string& key, int id, int column, bool full) {
  for (const ModelRow& row : kModelTable) {
    const std::string k = row.key;
    // Rows such as "#293" are matched by id, since parameters without a key cannot be found by
    // name; the others are matched by key.
    const bool match = k[0] == '#' ? std::atoi(k.c_str() + 1) == id : k == key;
    if (!match) continue;
    std::string cell = row.cells[column];
    if (cell.empty()) return {};
    if (cell.back() == '*') {
      if (!full) return {};
      // Cuts the star off: "1 *" becomes "1".
      cell = cell.substr(0, cell.find(' '));
    }
    return cell;
  }
  return {};
}

// Used when the model's table has no entry. Head offsets and ports come from the layout rules; the
// rest is the row's own default.
double DefinitionDefault(const GoldenRow& g, int model, ParmType type) {
  const std::string def = g.def;
  if (def == "@head_default") {
    int c = 0, r = 0;
    // The keys count colours and rows from 1 and the rules from 0, hence the subtraction in the
    // calls below.
    std::sscanf(g.key, "HeadsLayout.Color%dRow%d", &c, &r);
    return std::strstr(g.key, ".Port") ? HeadPort(model, c - 1, r - 1)
                                       : HeadOffset(model, c - 1, r - 1);
  }
  // Model 14 has four colours whatever the row says; its maximum is set to 4 in the same way by
  // the field-by-field test.
  if (std::string(g.key) == "HeadsLayout.NumberOfColors" && model == 14) return 4;
  return Number(def, type);
}

// Gives the option texts a parameter should offer on this model. Their order counts, because a
// numeric option parameter stores the index: the third widener entry on models 12 and 13 is value
// 2.
std::vector<std::string> ExpectedOptions(const GoldenRow& g, int model) {
  const std::string o = g.options;
  if (o == "@model_names") return ModelNames();
  if (o == "@media_names") return {"Default"};
  if (o == "@widener") {
    if (model == 12 || model == 13) return {"Not installed", "Zav Widener", "E+L Widener"};
    return {"Not installed", "Zav Widener"};
  }
  if (o == "@dryer") {
    if (model == 7 || model == 9) return {"Not installed", "Installed"};
    if (model == 8) return {"Not installed", "Installed", "Installed with sensor"};
    if (model == 10 || model == 11 || model == 14) return {"Not installed", "Fan heater"};
    if (model == 12 || model == 13)
      return {"Not installed", "Zav Quenda", "3rd party via Zav-Link"};
    return {"Not installed", "Built-in Lisbel", "Torvix V1.0", "Torvix V1.5"};
  }
  if (!o.empty() && o[0] == '@') return {};  // empty until its owner fills it
  return Split(o);
}

// Per-model values reach a float parameter as doubles and its variable as floats: float kinds
// compare at single precision.
void ExpectSame(double actual, double expected, const char* what,
                ParmType type = ParmType::Double) {
  // Relative for large values and absolute below 1, so an expected 0 still has a tolerance. For
  // 243737.081 the double limit is about 0.00000024, the float limit about 0.24.
  const double tolerance = type == ParmType::Float ? 1e-6 : 1e-12;
  EXPECT_NEAR(actual, expected, tolerance * std::max(1.0, std::fabs(expected))) << what;
}

// Checks the table itself, since the other tests look rows up by key and id and a repeated one
// would hide a row.
TEST(PlxParmsGolden, TableRowsAreSoundAndIdsUnique) {
  std::set<int> ids;
  std::set<std::string> keys;
  for (const GoldenRow& g : kGolden) {
    SCOPED_TRACE(std::string(g.key) + " #" + std::to_string(g.id));
    if (g.id != 0) {
      EXPECT_GE(g.id, 6);
      EXPECT_LE(g.id, 1468);
      EXPECT_TRUE(ids.insert(g.id).second) << "id given twice";
    } else {
      EXPECT_NE(g.key[0], '\0') << "a parameter without key needs an id";
    }
    if (g.key[0]) {
      EXPECT_TRUE(keys.insert(g.key).second) << "key given twice";
    }
  }
  // An empty or shortened include file would let the loops over the table pass with little or
  // nothing checked.
  EXPECT_GT(std::size(kGolden), 1100u);
}

// Every parameter of the tables, field by field, on every model: key, kind,
// range, default (the model's table where it sets one), format, id, options,
// bound variable, refused characters; and the definitions create nothing the
// tables lack.
TEST(PlxParmsGolden, DefinitionsMatchTheTablesOnEveryModel) {
  for (int model = 0; model < kPlxModelCount; ++model) {
    SCOPED_TRACE("model " + std::to_string(model));
    Machine m(model);
    int named = 0;
    for (const GoldenRow& g : kGolden) {
      const std::string key = g.key;
      SCOPED_TRACE(key + " #" + std::to_string(g.id));
      // A row without a key is reached through its id. The name comparison that follows then
      // expects an empty name.
      QELparm& p = key.empty() ? parms[g.id] : *QELparm::Find(key.c_str());
      // Counts the rows with a key, for comparison with the registry's count at the end; that is
      // what finds a definition the table does not list.
      named += !key.empty();
      ASSERT_EQ(p.Name(), key);
      EXPECT_EQ(p.Id(), g.id);
      if (g.id != 0) {
        // Compares addresses: a parameter found by key must be the same object as the one its id
        // leads to.
        EXPECT_EQ(&parms[g.id], &p) << "another parameter holds the id";
      }
      const ParmType type = TypeOf(g.kind);
      EXPECT_EQ(p.Type(), type);
      // Relies on the enum listing the text kinds, from String on, after the numeric ones.
      const bool text = type >= ParmType::String;

      std::string format = g.format;
      // On model 8 and from 10 up the sign is part of the format: a stored 54 shows as "-54"
      // although the value is positive.
      if (format == "@meniscus") format = model == 8 || model >= 10 ? "-%.0lf" : "%.0lf";
      EXPECT_EQ(p.Format(), format);
      EXPECT_EQ(p.Options(), ExpectedOptions(g, model));
      EXPECT_EQ(p.HasVariable(), g.bound[0] != '\0');
      if (type == ParmType::String) {
        EXPECT_EQ(p.RejectedChars(), g.refused);
        // A 32-byte buffer allows 31 characters beside the terminator. Without a size the limit is
        // 63, which also caps larger buffers.
        const int width = std::atoi(g.bound);
        EXPECT_EQ(p.MaxInputLength(), width > 0 ? std::min(63, width - 1) : 63);
      }

      if (text) {
        EXPECT_EQ(p.DefaultText(), g.def);
        EXPECT_EQ(p.Text(), g.def);
        // Text kinds have no range or model entry to compare, so the numeric checks below do not
        // apply.
        continue;
      }
      const ParmType number_type = SinglePrecisionDouble(key) ? ParmType::Float : type;
      // Only the minimum and the default of the single-precision double are narrowed; its maximum
      // is compared at the type's own precision.
      double min = Number(g.min, number_type), max = Number(g.max, type);
      if (key == "HeadsLayout.NumberOfColors" && model == 14) max = 4;
      ExpectSame(p.Min(), min, "min");
      ExpectSame(p.Max(), max, "max");
      // Asks for the start-up state, so starred entries are left out and the definition's default
      // is expected for them.
      const std::string cell = ModelCell(key, g.id, ColumnOf(model), false);
      const double def =
          cell.empty() ? DefinitionDefault(g, model, number_type) : Number(cell, type);
      ExpectSame(p.DefaultValue(), def, "default", type);
      if (g.id != 1330) ExpectSame(p.Value(), def, "value", type);
    }
    // The loop above finds what is missing from the definitions; the two counts find what the
    // definitions have in excess.
    EXPECT_EQ(m.registry.NamedCount(), named) << "a named parameter the tables lack";
    // The set's objects and the twelve set up in place in the configuration.
    EXPECT_EQ(m.set.Count() + 12, std::size(kGolden)) << "a parameter the tables lack";
  }
}

// The quirks the definitions keep on purpose.
TEST(PlxParms, KeepsTheQuirksOfTheDefinitions) {
  Machine m(1);
  // The int8 driver time-out is given 255, which it holds as -1.
  QELparm& timeout = m.Key("Settings.HeadsDriverTimeout");
  // 255 does not fit a signed byte: 255 - 256 = -1, for the minimum and the default alike.
  EXPECT_EQ(timeout.Min(), -1);
  EXPECT_EQ(timeout.DefaultValue(), -1);
  EXPECT_EQ(m.config.settings.heads_driver_timeout, -1);

  // A single-precision 0.1 minimum lies above 0.1.
  for (const char* key : {"InkSupply.Spitting.OnPrintSpace", "Options.Trk",
                          "Motion.Belt.KExtraction", "Motion.PressureRoll.Kspeed"}) {
    SCOPED_TRACE(key);
    // The minimum is about 0.10000000149, so a typed 0.1 is just below it and refused, while 0.11
    // passes.
    EXPECT_FALSE(m.Key(key).SetText("0.1", false));
    EXPECT_TRUE(m.Key(key).SetText("0.11", false));
  }
  EXPECT_EQ(m.Key("Motion.PressureRoll.Kspeed").DefaultValue(), static_cast<double>(0.35f));
  EXPECT_EQ(m.Key("Motion.ExtUnwinder.pid_ki").GetText(true), "-0.000");
  EXPECT_EQ(m.Key("Motion.ExtWinder.pid_ki").GetText(true), "-0.000");

  // Defaults below their minimum stay; typed values must lie in the range.
  Machine m8(8);
  QELparm& ramp = m8.Key("Motion.Carriage.DecelerationRamp");
  // Model 8's table has no deceleration ramp, so the definition's 0 stands, although a typed 10 is
  // already refused as too low.
  EXPECT_EQ(ramp.Value(), 0);
  EXPECT_EQ(m8.config.motion.carriage_deceleration_ramp, 0);
  EXPECT_FALSE(ramp.SetText("10", false));
  EXPECT_TRUE(ramp.SetText("20", false));
  EXPECT_EQ(m8.Key("Motion.Belt.KExtraction").Value(), 0);

  // Range none takes anything.
  const struct {
    const char* key;
    const char* text;
    const char* shown;
  } any[] = {{"Settings.VacuumPlate.Power", "200", "200"},
             {"Motion.Wiper.StartPos", "-99999999", "-99999999"},
             {"Motion.CarriageLamps.Size", "123456", "123456"},
             {"Options.EnableDryer", "6", "6"}};
  for (const auto& c : any) {
    SCOPED_TRACE(c.key);
    EXPECT_TRUE(m.Key(c.key).SetText(c.text, false));
    EXPECT_EQ(m.Key(c.key).GetText(true), c.shown);
  }

  // Id 198 shares the feed step's float and, defined later, leaves it at 0.
  EXPECT_EQ(m.config.status.test_feed_step_mm, 0.0f);
  EXPECT_EQ(m.Key("Status.Test.FeedStepMM").GetText(true), "0.00");
  // Set through one parameter and read through the other, which proves that both use one variable.
  EXPECT_TRUE(parms[198].SetText("2.5", false));
  EXPECT_EQ(m.Key("Status.Test.FeedStepMM").GetText(true), "2.50");

  // An option value that is no index of its list shows as its number.
  EXPECT_EQ(m.Key("Options.EnableIRlamps").GetText(true), "255");
  EXPECT_EQ(m.Key("InkSet.EnableDualCMYKmode").GetText(true), "2");
  EXPECT_EQ(m.Key("Motion.Winder.Type").GetText(true), "255");
  EXPECT_EQ(m.Key("Options.EnableWidener").GetText(true), "Not installed");
}

TEST(PlxParms, ModelRulesOfTheDefinitions) {
  // Each row follows one rule through to the shown text. Model 10's meniscus is 54 in its table
  // and gets its sign from the format. Model 12's table sets only the first colour, so Color2
  // stays 0 and shows as "-0". Model 1's tank height of 52 comes from column 1 and its unit from
  // the format.
  const struct {
    int model;
    const char* key;
    const char* shown;
  } cases[] = {
      {3, "HeadsLayout.Color3Row1.Port", "21"},
      {3, "HeadsLayout.Color1Row2.Port", "13"},
      {3, "HeadsLayout.Color1Row2.Offset", "37"},
      {0, "HeadsLayout.Color1Row1.Offset", "37"},
      {0, "HeadsLayout.Color1Row2.Offset", "0"},
      {12, "HeadsLayout.Color5Row2.Offset", "507"},
      {0, "HeadsLayout.Color8Row2.Port", "28"},
      {10, "InkSupply.Color1.TargetMeniscus", "-54"},
      {7, "InkSupply.Color1.TargetMeniscus", "0"},
      {12, "InkSupply.Color2.TargetMeniscus", "-0"},
      {14, "HeadsLayout.NumberOfColors", "4"},
      {13, "Options.EnableWidener", "Not installed"},
      {12, "InkSupply.PMU.NegativePressureMin", "-780"},
      {1, "Motion.Carriage.InkTanksHeight", "52 cm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " on model " + std::to_string(c.model));
    Machine m(c.model);
    EXPECT_EQ(m.Key(c.key).GetText(true), c.shown);
  }
  // The operator-page values without a key show through their formats too.
  Machine m0(0);
  EXPECT_EQ(parms[178].GetText(true), "50 %");
  EXPECT_TRUE(parms[230].SetText("311226", false));
  EXPECT_FALSE(parms[231].SetText("256100", false));
  EXPECT_FALSE(parms[653].SetText("19", false)) << "sub-channel voltages start below their range";
  // The ids run through the sub-channel first, in steps of 1, then by 4 and by 32. This one is 653
  // + 3 + 28 + 224 = 908, the last of 4 * 8 * 8 voltages.
  EXPECT_TRUE(parms[653 + 3 + 4 * 7 + 32 * 7].SetText("21.5", false));
  EXPECT_EQ(m0.config.panel.head_sub_voltage[7][7][3], 21.5f);
  // Here the first index runs fastest: 589 + 2 + 8 * 5 = 631 is element [2][5]. The 64 offsets end
  // at 652, right before the voltages.
  EXPECT_TRUE(parms[589 + 2 + 8 * 5].SetText("-1.25", false));
  EXPECT_EQ(m0.config.panel.head_voltage_offset[2][5], -1.25f);
  EXPECT_TRUE(parms[190].SetText("-7", false));
  EXPECT_EQ(m0.config.panel.media_stand_in.bidir[3], -7);
  Machine m14(14);
  EXPECT_FALSE(m14.Key("HeadsLayout.NumberOfColors").SetText("5", false));
  Machine m12(12);
  EXPECT_TRUE(m12.Key("Options.EnableWidener").SetText("E+L Widener", false));
  // A text from the option list is accepted and stored as its index, here the third entry.
  EXPECT_EQ(m12.config.options.enable_widener, 2);
}

// Texts longer than their bound buffer are cut to it with the terminator, and
// the keyboard takes no more than fits.
TEST(PlxParms, BoundTextsKeepToTheirBuffers) {
  Machine m(0);
  // 63 characters is the longest input a text parameter takes, and more than the buffers below can
  // hold.
  const std::string long_text(63, 'x');
  // Holds the address and size of the real configuration buffers, so a change of a buffer's length
  // is followed without editing the expected values.
  const struct {
    const char* key;
    const char* bound;
    std::size_t size;
  } cases[] = {
      {"Settings.LanguageString", m.config.settings.language, sizeof m.config.settings.language},
      {"Status.CurrentMediaCode", m.config.status.current_media_code,
       sizeof m.config.status.current_media_code},
      {"InkSet.Color8.InkWaveform", m.config.ink.waveform[7], sizeof m.config.ink.waveform[7]},
      {"InkSet.Color1.InkPartNumber", m.config.ink.part_number[0],
       sizeof m.config.ink.part_number[0]},
      {"Settings.PrinterName", m.config.settings.printer_name,
       sizeof m.config.settings.printer_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    QELparm& p = m.Key(c.key);
    EXPECT_EQ(p.MaxInputLength(), static_cast<int>(c.size) - 1);
    EXPECT_TRUE(p.SetText(long_text, false));
    EXPECT_EQ(std::string(c.bound), long_text.substr(0, c.size - 1));
    EXPECT_EQ(p.Text(), long_text.substr(0, c.size - 1));
    // The parameter keeps the cut text too. If it kept the full one, its variable would differ
    // from it and look as though the program had changed it.
    EXPECT_FALSE(p.VariableChanged());
  }
  EXPECT_EQ(std::string(m.config.settings.network_address), "192.168.4.101");
  EXPECT_FALSE(m.Key("Settings.Network.Gateway").SetText("300.1.1.1", false));
  // Refused characters are dropped and the rest is stored, so the call succeeds; an address that
  // is out of range, as above, is refused whole.
  EXPECT_TRUE(m.Key("Settings.PrinterName").SetText("A|B:C\xA3", false));
  EXPECT_EQ(std::string(m.config.settings.printer_name), "ABC");
}

TEST(PlxParms, RuntimeListsShowTheirCurrentEntries) {
  Machine m(0);
  QELparm& language = m.Key("Settings.LanguageString");
  // The list has no entries until its owner fills it.
  EXPECT_TRUE(language.Options().empty());
  m.set.FillList(PlxRuntimeList::LanguageNames, {"<English>", "<Italiano>"});
  EXPECT_EQ(language.Options(), (std::vector<std::string>{"<English>", "<Italiano>"}));
  EXPECT_TRUE(language.SetText("<Italiano>", false));
  EXPECT_EQ(std::string(m.config.settings.language), "<Italiano>");

  QELparm& rows = m.Key("Settings.ActiveHeadsRows");
  // The parameter holds an index, here 0, and the text is looked up when asked for. Replacing the
  // list therefore changes what is shown without a new value being set.
  m.set.FillList(PlxRuntimeList::ActiveRows, {"1: 1..1", "2: 1..2"});
  EXPECT_EQ(rows.GetText(true), "1: 1..1");
  m.set.FillList(PlxRuntimeList::ActiveRows, {"4: 1..4"});
  EXPECT_EQ(rows.GetText(true), "4: 1..4");
  m.set.FillList(PlxRuntimeList::PrintDirectionNames, {"Unidirection", "Bidirection"});
  EXPECT_EQ(parms[1322].GetText(true), "Bidirection");
  m.set.FillList(PlxRuntimeList::WaveformNames, {"Acid 7pl"});
  // All eight colours offer the one waveform list, so a single fill must reach each of them.
  for (int c = 1; c <= 8; ++c)
    EXPECT_EQ(m.Key("InkSet.Color" + std::to_string(c) + ".InkWaveform").Options().size(), 1u);
  EXPECT_EQ(m.Key("Status.CurrentMediaName").Text(), "Default");
}

// No two parameters share a variable (except id 198 with the feed step): each bound parameter
// is given a value of its own, in three rounds with different values, and must still show it
// after all the others were set.
TEST(PlxParms, NoTwoParametersShareAVariable) {
  Machine m(12);
  // Two parameters can draw the same value in one round, which would hide a shared variable. The
  // rounds shift the values, by different amounts where the ranges differ, and so make such a
  // coincidence unlikely to last.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::pair<QELparm*, std::string>> given;
    int index = 0;
    for (const GoldenRow& g : kGolden) {
      ++index;
      // Unbound parameters have no variable to share, and id 198 shares its own on purpose.
      if (g.bound[0] == '\0' || g.id == 198) continue;
      QELparm& p = g.key[0] ? m.Key(g.key) : parms[g.id];
      const ParmType type = TypeOf(g.kind);
      std::string text;
      if (type == ParmType::String) {
        // Three numbers are set aside per row, one for each round, so no text occurs twice; they
        // are short enough for the smallest buffers.
        text = "T" + std::to_string(index * 3 + round);
      } else if (type == ParmType::IpAddress) {
        // The remainder keeps the third part of the address at 249 or below, so it is valid for
        // any row.
        text = "10.0." + std::to_string(index % 250) + "." + std::to_string(round + 1);
      } else {
        double lo = Number(g.min, type), hi = Number(g.max, type);
        // Equal limits mean that the parameter has no range and takes anything; 0 to 100 is used
        // so that the values still vary.
        if (lo == hi) lo = 0, hi = 100;
        const auto span = static_cast<long long>(hi - lo) + 1;
        // The multiplier spreads neighbouring rows over the range. For row 5 and limits 0 to 100
        // the span is 101: round 0 gives 39595 % 101 = 3, and round 1 gives 144324 % 101 = 96.
        const long long pick = (static_cast<long long>(index) * 7919 + round * 104729) % span;
        text = std::to_string(static_cast<long long>(std::ceil(lo)) + pick);
        // Rounding a fractional minimum up can push the pick past the maximum: with 0.5 to 3.5 the
        // span is 4 and the largest pick gives 1 + 3 = 4, which is brought back to 3.
        if (static_cast<double>(std::stoll(text)) > hi)
          text = std::to_string(static_cast<long long>(hi));
      }
      ASSERT_TRUE(p.SetText(text, false)) << g.key << " #" << g.id << " = " << text;
      // Remembers what the parameter reads back, not what was typed, so the later comparison sees
      // only changes made by other parameters.
      given.emplace_back(&p, p.GetText(false));
    }
    // Runs after the whole round was set; checking inside the loop would miss a variable
    // overwritten by a later row.
    for (const auto& [p, text] : given)
      EXPECT_EQ(p->GetText(false), text) << p->Name() << " #" << p->Id();
  }
}

// Neighbours that are easily bound crosswise reach their own fields.
TEST(PlxParms, KeysReachTheirFields) {
  Machine m(0);
  const PlxMachineConfig& c = m.config;
  const struct {
    const char* key;
    const char* text;
    // Reads the field when called, after the text was set, and turns the different field types
    // into a double. Where the configuration holds an object instead of a plain number, the lambda
    // asks for its Value().
    std::function<double()> field;
  } cases[] = {
      {"Motion.Winder.Kp", "1.25", [&] { return c.motion.winder_kp; }},
      {"Motion.Winder.Ki", "0.5", [&] { return c.motion.winder_ki; }},
      {"Motion.Winder.Kff", "-0.25", [&] { return c.motion.winder_kff; }},
      {"Motion.UnwinderWide.Kff", "0.75", [&] { return c.motion.unwinder_wide_kff; }},
      {"Motion.ExtWinder.pid_kff", "0.5", [&] { return c.motion.ext_winder_pid_kff; }},
      {"Motion.Carriage.MinPulsesLimit", "-5", [&] { return c.motion.carriage_min_pulses_limit; }},
      {"Motion.CarriageHeight.MaxPulsesLimit", "77",
       [&] { return c.motion.carriage_height_max_pulses_limit; }},
      {"Motion.PressureRoll.MinRange", "11", [&] { return c.motion.pressure_roll_min_range; }},
      {"Motion.PressureRoll.MaxRange", "22", [&] { return c.motion.pressure_roll_max_range; }},
      {"Motion.PressureRoll.ReturnSpeedInc", "3",
       [&] { return c.motion.pressure_roll_return_speed_inc; }},
      {"Motion.PressureRoll.ReturnSpeedDec", "4",
       [&] { return c.motion.pressure_roll_return_speed_dec; }},
      {"Motion.Carriage.CappingPositionZ", "-9",
       [&] { return c.motion.carriage_capping_position_z; }},
      {"Motion.Carriage.WipingPosition", "8", [&] { return c.motion.carriage_wiping_position; }},
      {"Motion.Belt.FoldSensorAbortOffset", "6",
       [&] { return c.motion.belt_fold_sensor_abort_offset; }},
      {"Settings.Belt.HeatersTimeout", "33", [&] { return c.settings.belt_heaters_timeout; }},
      {"Settings.Belt.WasherTimeout", "44", [&] { return c.settings.belt_washer_timeout; }},
      {"Options.ExternalWinderType", "2", [&] { return c.options.external_winder_type; }},
      {"Options.ExternalUnwinderType", "3", [&] { return c.options.external_unwinder_type; }},
      {"Devices.Enable.Unwinder", "1", [&] { return c.devices.unwinder; }},
      {"Devices.Enable.CarriageTankHeater2", "1", [&] { return c.devices.carriage_tank_heater2; }},
      {"Status.ElectrostaticBars.Power", "70", [&] { return c.status.electrostatic_bars_power; }},
      {"InkSupply.PMU.PositivePressureMax", "5500",
       [&] { return c.ink.pmu_positive_pressure_max; }},
      {"InkSupply.Cleaning.StrongPurgeTime2", "9", [&] { return c.ink.strong_purge_time2; }},
      {"InkSupply.Color3.TargetTemperature", "40", [&] { return c.ink.target_temperature[2]; }},
      {"InkSupply.Color8.NegPressFeedbackOffset", "-7",
       [&] { return c.ink.neg_press_feedback_offset[7]; }},
      {"HeadsLayout.Color2Row7.Port", "99", [&] { return c.heads.layout[1][6].port; }},
      {"HeadsLayout.Color7Row2.Offset", "999", [&] { return c.heads.layout[6][1].offset; }},
      {"HeadsAlignment.Color4Row5.ReverseAlignment", "-321",
       [&] { return c.heads.layout[3][4].reverse_alignment; }},
      {"HeadsParms.Color6Row3.HiSpeed.XT", "8", [&] { return c.heads.speed[5][2].hi_speed; }},
      {"InkSet.Color5.ColorIndex", "<Cyan>", [&] { return c.ink.color_index[4]; }},
      {"NVram.WiperWaterChanged", "5", [&] { return c.wiper_water_changed; }},
      {"NVram.ExtUnwinderRollDirection", "-2", [&] { return c.roll_direction[3].Value(); }},
      {"Motion.Carriage.CalibratedSpeed2Reverse", "300",
       [&] { return c.calibrated_speed[3].Value(); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    ASSERT_TRUE(m.Key(k.key).SetText(k.text, false));
    // A colour name is stored as its place in the option list, here 8; strtod would read the name
    // as 0.
    const double want = std::string(k.text) == "<Cyan>" ? 8 : std::strtod(k.text, nullptr);
    EXPECT_NEAR(k.field(), want, 1e-6);
  }
}

// The media pages point the preset fields at their own record before the definitions run.
TEST(PlxParms, MediaPresetFieldsBindWhereTheOwnerPoints) {
  // Declared before the Machine, so that it is still there while the parameters bound to it exist.
  PlxMediaPresetFields preset;
  Machine m(0, true, [&](PlxMachineConfig& c) {
    c.media_preset.width = &preset.width;
    c.media_preset.tension = &preset.tension;
    c.media_preset.bidir[2] = &preset.bidir[2];
    c.media_preset.feeding_compensation = &preset.feeding_compensation;
  });
  // Shows that binding happened before the definitions: the record now holds 50 although nothing
  // was set yet.
  EXPECT_EQ(preset.tension, 50) << "the definition writes its default";
  EXPECT_TRUE(parms[176].SetText("1620", false));
  EXPECT_TRUE(parms[189].SetText("12", false));
  EXPECT_TRUE(parms[195].SetText("-1.5", false));
  EXPECT_EQ(preset.width, 1620);
  EXPECT_EQ(preset.bidir[2], 12);
  EXPECT_EQ(preset.feeding_compensation, -1.5f);
  EXPECT_EQ(m.config.panel.media_stand_in.width, 0);
  EXPECT_TRUE(parms[204].SetText("9", false));
  EXPECT_EQ(m.config.panel.media_stand_in.antifoam_duration, 9) << "unpointed fields stand in";
}

// Every key of the model tables, on every model, at start-up and after a full
// application at both printing widths.
TEST(PlxModelDefaults, EveryModelTakesItsTable) {
  // Model rows name a parameter by key or by "#id", hence the two indexes into the table of
  // definitions.
  std::map<std::string, const GoldenRow*> by_key;
  std::map<int, const GoldenRow*> by_id;
  for (const GoldenRow& g : kGolden) {
    if (g.key[0]) by_key[g.key] = &g;
    if (g.id) by_id[g.id] = &g;
  }
  for (int model = 0; model < kPlxModelCount; ++model) {
    // Width 0 stands for start-up alone, without a full application. 2300 and 2301 lie on either
    // side of the limit: 2300 still takes the normal table.
    for (const int width : {0, 2300, 2301}) {
      SCOPED_TRACE("model " + std::to_string(model) + " width " + std::to_string(width));
      Machine m(model);
      const bool full = width != 0;
      if (full) {
        // The width has to be set before the full application, which chooses between the normal
        // and the wide table by it.
        ASSERT_TRUE(m.Key("Motion.Carriage.PrintingWidth").SetText(std::to_string(width), false));
        m.set.ApplyModelDefaults(model, true);
      }
      const bool has_wide = model == 10 || model == 11;
      const int column = width > 2300 && has_wide ? kWideColumn : ColumnOf(model);
      for (const ModelRow& row : kModelTable) {
        const std::string k = row.key;
        const GoldenRow* g = k[0] == '#' ? by_id.at(std::atoi(k.c_str() + 1)) : by_key.at(k);
        SCOPED_TRACE(k);
        QELparm& p = g->id ? parms[g->id] : m.Key(k);
        // Passes the definition's own key and id, so rows written as "#id" and rows written as a
        // key are both found.
        const std::string cell = ModelCell(g->key, g->id, column, full);
        const ParmType type = TypeOf(g->kind);
        const ParmType def_type = SinglePrecisionDouble(k) ? ParmType::Float : type;
        const double want =
            cell.empty() ? DefinitionDefault(*g, model, def_type) : Number(cell, type);
        // Value and default are both compared, because applying a model's table has to change the
        // two together.
        ExpectSame(p.Value(), want, "value", type);
        ExpectSame(p.DefaultValue(), want, "default", type);
      }
    }
  }
}

TEST(PlxModelDefaults, WidthSwitchesModel10Tables) {
  Machine m(10);
  const PlxMachineConfig& c = m.config;
  // One above the limit, so the wide table is applied, including its starred winder entries.
  ASSERT_TRUE(m.Key("Motion.Carriage.PrintingWidth").SetText("2301", false));
  m.set.ApplyModelDefaults(10, true);
  EXPECT_EQ(c.options.enable_dryer, 0);
  EXPECT_EQ(c.motion.belt_max_speed, 30);
  EXPECT_EQ(c.motion.belt_jog_speed, 10);
  EXPECT_EQ(c.motion.winder_type, 1);
  EXPECT_EQ(c.motion.unwinder_type, 1);
  // Colour indexes 4 to 7 get ports 21 to 24, which only the wide table sets.
  for (int colour = 4; colour < 8; ++colour) EXPECT_EQ(c.heads.layout[colour][0].port, 17 + colour);
  EXPECT_EQ(c.motion.belt_encoder_resolution, 141707.605);

  // Going back restores only what the normal table lists: the belt speed returns to 100 and the
  // winder types to 0.
  ASSERT_TRUE(m.Key("Motion.Carriage.PrintingWidth").SetText("2300", false));
  m.set.ApplyModelDefaults(10, true);
  EXPECT_EQ(c.options.enable_dryer, 1);
  EXPECT_EQ(c.motion.belt_max_speed, 100);
  EXPECT_EQ(c.motion.winder_type, 0);
  // The normal table does not set the ports: they keep the wide table's values.
  EXPECT_EQ(c.heads.layout[4][0].port, 21);
  EXPECT_EQ(m.Key("Motion.Winder.Type").GetText(true), "Standard");
}

TEST(PlxModelDefaults, FilesOverrideModelDefaults) {
  // Defined but not loaded, so that the file written next is there when Load runs.
  Machine m(10, false);
  m.dir.Write("Motion.par",
              "Motion.Belt.MaxSpeedRange=777\r\nMotion.Carriage."
              "PrintingWidth=3000\r\n");
  QELparm::Load();  // false: the other files do not exist yet
  EXPECT_EQ(m.config.motion.belt_max_speed_range, 777);
  // The normal table served the start-up whatever width the file holds.
  EXPECT_EQ(m.config.motion.belt_max_speed, 100);
  // The winder type is a starred entry and start-up does not apply it, so the definition's 255
  // remains.
  EXPECT_EQ(m.config.motion.winder_type, 255);
}

TEST(PlxModelDefaults, DryerKindOfEveryRow) {
  // kinds is indexed by the value of the dryer option, so one value means different dryers: 1 is
  // kind 3 on model 10 but kind 6 on model 12. Values the model does not offer give 0.
  const struct {
    std::vector<int> models;
    int kinds[8];
  } rows[] = {
      {{0, 1, 2, 3, 4, 5, 6}, {0, 3, 4, 5, 6, 0, 0, 0}},
      {{7, 9}, {0, 3, 4, 5, 6, 0, 0, 0}},
      {{8}, {0, 1, 2, 0, 0, 0, 0, 0}},
      {{10, 11, 14}, {0, 3, 0, 0, 0, 0, 0, 0}},
      {{12, 13}, {0, 6, 7, 0, 0, 0, 0, 0}},
  };
  // Collects the models tested, so that one left out of the rows fails the count at the end.
  std::set<int> seen;
  for (const auto& row : rows) {
    for (const int model : row.models) {
      seen.insert(model);
      for (int value = 0; value < 8; ++value) {
        SCOPED_TRACE("model " + std::to_string(model) + " value " + std::to_string(value));
        EXPECT_EQ(GetDryerKind(model, value), row.kinds[value]);
      }
      // Beyond the row of eight: no dryer.
      for (const int value : {8, 9, 255, -1}) EXPECT_EQ(GetDryerKind(model, value), 0);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kPlxModelCount));
  // A model outside 0 to 14 has no row and must give no dryer.
  EXPECT_EQ(GetDryerKind(-1, 1), 0);
  EXPECT_EQ(GetDryerKind(15, 1), 0);
}

// Parameter files with bad lines: each keeps the default (or the cut text) and
// the file's other lines still apply; the load logs the lines it could not
// apply.
TEST(PlxParms, BadParameterFilesKeepDefaults) {
  Machine m(12, false);
  const std::string long_text(200, 'p');
  m.dir.Write("Settings.par",
              "Settings.Carriage.SpeedLimit=5\r\n"
              "Settings.Washer.WaterFlow=abc\r\n"
              "Settings.NoSuchKey=1\r\n"
              "no equals sign\r\n"
              "Settings.LanguageString=" +
                  long_text +
                  "\r\n"
                  "Settings.Belt.DryerPower=77\r\n");
  m.dir.Write("InkSet.par", "InkSet.Color1.InkPartNumber=" + long_text + "\n");
  m.dir.Write("Options.par",
              "Options.EnableIRlamps=7\nOptions.EnableDryer=9\n"
              "Options.EnableWidener=E+L Widener\n");
  m.dir.Write("Motion.par", "Motion.Winder.Type=Pneumatic\nMotion.Belt.MaxSpeed=101\n");
  QELparm::Load();
  const PlxMachineConfig& c = m.config;
  EXPECT_EQ(c.settings.carriage_speed_limit, 100);
  // Refused in the same way as the speed limit of 5: the value is outside the range, so the
  // default stays.
  EXPECT_EQ(c.settings.washer_water_flow, 50);  // no number reads as 0, below the range
  EXPECT_EQ(c.settings.belt_dryer_power, 77);
  // A text that is too long is cut, not refused: 200 characters become 31 here and 15 for the part
  // number.
  EXPECT_EQ(std::string(c.settings.language), std::string(31, 'p'));
  EXPECT_EQ(std::string(c.ink.part_number[0]), std::string(15, 'p'));
  EXPECT_EQ(m.Key("Options.EnableIRlamps").GetText(true), "7");
  // The 9 is stored, as this option has no range, but it lies beyond the row of eight kinds and so
  // means no dryer.
  EXPECT_EQ(GetDryerKind(12, c.options.enable_dryer), 0);
  EXPECT_EQ(c.options.enable_widener, 2);
  // An option may be written in the file by its text; this one is the second in the list and is
  // stored as 1.
  EXPECT_EQ(c.motion.winder_type, 1);
  // 101 is above the maximum, so the default of 100 is kept.
  EXPECT_EQ(c.motion.belt_max_speed, 100);
  int not_applied = 0;
  // Goes through every entry produced since the log was made and counts those that report skipped
  // lines.
  for (std::uint64_t n = 0; n < m.log.Produced(); ++n) {
    LogEntry entry{};
    if (m.log.ReadEntry(n, entry) && std::strstr(entry.text, "lines not applied")) ++not_applied;
  }
  // One entry per file, however many lines failed: Settings.par has four. InkSet.par and
  // Options.par give none, because a cut text and an option number without a list entry still
  // count as applied.
  EXPECT_EQ(not_applied, 2);  // Settings.par and Motion.par
}

}  // namespace
