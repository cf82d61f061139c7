/*
 * Holds the factory parameter values of each printer model and writes them into the machine's
 * parameters, along with a few model-dependent lookups. ApplyModelDefaults picks a table through
 * kTables, by model and for some models by printing width, then walks it up to the entry with id
 * 0, setting both the default and the current value of the parameters it names. The head offset
 * and port functions compute their results by formula instead of from a table. DryerList and
 * GetDryerKind are two views of one option: its value indexes the list of texts in the first and a
 * column of kDryerKinds in the second, so the two must be changed together.
 */
#include <cstdint>

#include "app/core/plx_parms.h"
#include "app/core/plx_parms_define.h"
#include "frameworklib/parm.h"

namespace {

// One per-model default: flag 1 entries are applied only by a full application.
struct ModelDefault {
  // Only the value 1 has an effect; it marks settings that a partial application must leave as
  // they are, such as the winder and unwinder types of models 10, 11 and 14.
  std::uint8_t flag;
  // Fills bytes 1 to 3 so that id starts at offset 4 and value at offset 8, with no hidden
  // padding. The tables write it as {}, which zeroes it.
  std::uint8_t reserved[3];
  // Also the index into the parameter array, so a parameter with id 0 could not be given a default
  // here.
  std::uint32_t id;  // 0 ends a table
  // A double for every kind of parameter: switches are written as 0 or 1, while some encoder
  // resolutions and factors need the fraction.
  double value;
};
// 1 + 3 + 4 + 8 bytes; a changed field type or order that brings in padding stops the build here.
static_assert(sizeof(ModelDefault) == 16);

// Serves models 0 and 2. A parameter that a table doesn't list keeps both its default and its
// value; here that goes for the dryer and extraction switches, for example. The order of entries
// matters only if an id is listed twice, when the later one wins, and the closing entry with id 0
// must stay last because it is the sole end mark.
constexpr ModelDefault kModel0Defaults[] = {
    {0, {}, 293, 3},        // heads rows per colour
    {0, {}, 986, 1},        // Options.EnableBeltHeater
    {0, {}, 915, 3600},     // Motion.Carriage.EncoderResolution
    {0, {}, 916, 511},      // Motion.Carriage.MaxSpeedRange
    {0, {}, 929, 100},      // Motion.Carriage.Anticipation
    {0, {}, 927, 90},       // Motion.Carriage.AccelerationRamp
    {0, {}, 928, 115},      // Motion.Carriage.DecelerationRamp
    {0, {}, 933, 12},       // Motion.Carriage.MinimumThreshold
    {0, {}, 953, 32570},    // Motion.Belt.EncoderResolution
    {0, {}, 954, 511},      // Motion.Belt.MaxSpeedRange
    {0, {}, 963, 30},       // Motion.Belt.Anticipation
    {0, {}, 961, 300},      // Motion.Belt.AccelerationRamp
    {0, {}, 962, 200},      // Motion.Belt.DecelerationRamp
    {0, {}, 917, 1310000},  // Motion.CarriageHeight.EncoderResolution
    {0, {}, 1092, 35},      // Motion.Carriage.InkTanksHeight
    {0, {}, 969, 2.2},      // Motion.Belt.KExtraction
    {0, {}, 946, 0},        // Settings.Carriage.CleaningHeight
    {0, {}, 0, 0},
};
// Lists no heads rows per colour, so that parameter stays as it was. The pressure roll is switched
// on here without any of its margins, ranges or speeds, which likewise keep their values; model 4
// does the same.
constexpr ModelDefault kModel1Defaults[] = {
    {0, {}, 986, 1},        // Options.EnableBeltHeater
    {0, {}, 915, 3600},     // Motion.Carriage.EncoderResolution
    {0, {}, 916, 511},      // Motion.Carriage.MaxSpeedRange
    {0, {}, 929, 90},       // Motion.Carriage.Anticipation
    {0, {}, 927, 90},       // Motion.Carriage.AccelerationRamp
    {0, {}, 928, 90},       // Motion.Carriage.DecelerationRamp
    {0, {}, 933, 6},        // Motion.Carriage.MinimumThreshold
    {0, {}, 953, 32570},    // Motion.Belt.EncoderResolution
    {0, {}, 954, 511},      // Motion.Belt.MaxSpeedRange
    {0, {}, 963, 30},       // Motion.Belt.Anticipation
    {0, {}, 961, 300},      // Motion.Belt.AccelerationRamp
    {0, {}, 962, 200},      // Motion.Belt.DecelerationRamp
    {0, {}, 917, 1310000},  // Motion.CarriageHeight.EncoderResolution
    {0, {}, 1092, 52},      // Motion.Carriage.InkTanksHeight
    {0, {}, 969, 0.8},      // Motion.Belt.KExtraction
    {0, {}, 946, 0},        // Settings.Carriage.CleaningHeight
    {0, {}, 984, 1},        // Options.EnableDryer
    {0, {}, 985, 1},        // Options.EnableExtraction
    {0, {}, 182, 0},        // Motion.CarriageHeight.OffsetMM
    {0, {}, 982, 1},        // Options.PressureRoll
    {0, {}, 0, 0},
};
// Has no entry for the belt heater or the dryer, so both options are left alone. The four heads
// rows per colour go with the separate port formula that DefaultHeadPort keeps for this model.
constexpr ModelDefault kModel3Defaults[] = {
    {0, {}, 293, 4},        // heads rows per colour
    {0, {}, 915, 3600},     // Motion.Carriage.EncoderResolution
    {0, {}, 916, 511},      // Motion.Carriage.MaxSpeedRange
    {0, {}, 929, 100},      // Motion.Carriage.Anticipation
    {0, {}, 927, 90},       // Motion.Carriage.AccelerationRamp
    {0, {}, 928, 90},       // Motion.Carriage.DecelerationRamp
    {0, {}, 933, 6},        // Motion.Carriage.MinimumThreshold
    {0, {}, 953, 20104},    // Motion.Belt.EncoderResolution
    {0, {}, 954, 511},      // Motion.Belt.MaxSpeedRange
    {0, {}, 963, 30},       // Motion.Belt.Anticipation
    {0, {}, 961, 70},       // Motion.Belt.AccelerationRamp
    {0, {}, 962, 100},      // Motion.Belt.DecelerationRamp
    {0, {}, 917, 325000},   // Motion.CarriageHeight.EncoderResolution
    {0, {}, 1092, 51},      // Motion.Carriage.InkTanksHeight
    {0, {}, 969, 2.2},      // Motion.Belt.KExtraction
    {0, {}, 946, 4},        // Settings.Carriage.CleaningHeight
    {0, {}, 182, 1},        // Motion.CarriageHeight.OffsetMM
    {0, {}, 982, 1},        // Options.PressureRoll
    {0, {}, 291, 8},        // HeadsLayout.NumberOfColors
    {0, {}, 1004, 50000},   // Motion.PressureRoll.StartMargin
    {0, {}, 1005, 70000},   // Motion.PressureRoll.StopMargin
    {0, {}, 1003, 43576},   // Motion.PressureRoll.MinRange
    {0, {}, 1002, 544739},  // Motion.PressureRoll.MaxRange
    {0, {}, 1007, 300},     // Motion.PressureRoll.ReturnSpeed
    {0, {}, 1008, 40},      // Motion.PressureRoll.SlowSpeed
    {0, {}, 0, 0},
};
// Close to the table of model 1, but with longer carriage ramps (180 and 140 instead of 90),
// another carriage-height resolution, ink tank height, cleaning height and height offset, and an
// explicit meniscus target of 0.
constexpr ModelDefault kModel4Defaults[] = {
    {0, {}, 986, 1},       // Options.EnableBeltHeater
    {0, {}, 915, 3600},    // Motion.Carriage.EncoderResolution
    {0, {}, 916, 511},     // Motion.Carriage.MaxSpeedRange
    {0, {}, 929, 90},      // Motion.Carriage.Anticipation
    {0, {}, 927, 180},     // Motion.Carriage.AccelerationRamp
    {0, {}, 928, 140},     // Motion.Carriage.DecelerationRamp
    {0, {}, 933, 6},       // Motion.Carriage.MinimumThreshold
    {0, {}, 953, 32570},   // Motion.Belt.EncoderResolution
    {0, {}, 954, 511},     // Motion.Belt.MaxSpeedRange
    {0, {}, 963, 30},      // Motion.Belt.Anticipation
    {0, {}, 961, 300},     // Motion.Belt.AccelerationRamp
    {0, {}, 962, 200},     // Motion.Belt.DecelerationRamp
    {0, {}, 917, 211000},  // Motion.CarriageHeight.EncoderResolution
    {0, {}, 1092, 44},     // Motion.Carriage.InkTanksHeight
    {0, {}, 969, 0.8},     // Motion.Belt.KExtraction
    {0, {}, 946, 2},       // Settings.Carriage.CleaningHeight
    {0, {}, 984, 1},       // Options.EnableDryer
    {0, {}, 985, 1},       // Options.EnableExtraction
    {0, {}, 182, 1},       // Motion.CarriageHeight.OffsetMM
    {0, {}, 982, 1},       // Options.PressureRoll
    {0, {}, 1162, 0},      // InkSupply.Color1.TargetMeniscus
    {0, {}, 0, 0},
};
// Identical to the model 6 table except for heads rows per colour, 1 here and 2 there, so a change
// to one usually has to be weighed for the other. The head offsets of the two models do differ,
// see DefaultHeadOffset. The negative MinRange is possible because value is signed.
constexpr ModelDefault kModel5Defaults[] = {
    {0, {}, 293, 1},        // heads rows per colour
    {0, {}, 986, 1},        // Options.EnableBeltHeater
    {0, {}, 915, 3600},     // Motion.Carriage.EncoderResolution
    {0, {}, 916, 511},      // Motion.Carriage.MaxSpeedRange
    {0, {}, 929, 90},       // Motion.Carriage.Anticipation
    {0, {}, 927, 120},      // Motion.Carriage.AccelerationRamp
    {0, {}, 928, 120},      // Motion.Carriage.DecelerationRamp
    {0, {}, 933, 6},        // Motion.Carriage.MinimumThreshold
    {0, {}, 953, 32570},    // Motion.Belt.EncoderResolution
    {0, {}, 954, 511},      // Motion.Belt.MaxSpeedRange
    {0, {}, 963, 30},       // Motion.Belt.Anticipation
    {0, {}, 961, 300},      // Motion.Belt.AccelerationRamp
    {0, {}, 962, 200},      // Motion.Belt.DecelerationRamp
    {0, {}, 917, 325000},   // Motion.CarriageHeight.EncoderResolution
    {0, {}, 1092, 63},      // Motion.Carriage.InkTanksHeight
    {0, {}, 969, 1},        // Motion.Belt.KExtraction
    {0, {}, 946, 2},        // Settings.Carriage.CleaningHeight
    {0, {}, 984, 1},        // Options.EnableDryer
    {0, {}, 985, 1},        // Options.EnableExtraction
    {0, {}, 182, 1},        // Motion.CarriageHeight.OffsetMM
    {0, {}, 982, 1},        // Options.PressureRoll
    {0, {}, 291, 8},        // HeadsLayout.NumberOfColors
    {0, {}, 1004, 25000},   // Motion.PressureRoll.StartMargin
    {0, {}, 1005, 35000},   // Motion.PressureRoll.StopMargin
    {0, {}, 1003, -1000},   // Motion.PressureRoll.MinRange
    {0, {}, 1002, 270000},  // Motion.PressureRoll.MaxRange
    {0, {}, 1007, 150},     // Motion.PressureRoll.ReturnSpeed
    {0, {}, 1008, 30},      // Motion.PressureRoll.SlowSpeed
    {0, {}, 914, 230},      // Motion.CarriageLamps.Offset
    {0, {}, 0, 0},
};
// Differs from the model 5 table in its first entry alone.
constexpr ModelDefault kModel6Defaults[] = {
    {0, {}, 293, 2},        // heads rows per colour
    {0, {}, 986, 1},        // Options.EnableBeltHeater
    {0, {}, 915, 3600},     // Motion.Carriage.EncoderResolution
    {0, {}, 916, 511},      // Motion.Carriage.MaxSpeedRange
    {0, {}, 929, 90},       // Motion.Carriage.Anticipation
    {0, {}, 927, 120},      // Motion.Carriage.AccelerationRamp
    {0, {}, 928, 120},      // Motion.Carriage.DecelerationRamp
    {0, {}, 933, 6},        // Motion.Carriage.MinimumThreshold
    {0, {}, 953, 32570},    // Motion.Belt.EncoderResolution
    {0, {}, 954, 511},      // Motion.Belt.MaxSpeedRange
    {0, {}, 963, 30},       // Motion.Belt.Anticipation
    {0, {}, 961, 300},      // Motion.Belt.AccelerationRamp
    {0, {}, 962, 200},      // Motion.Belt.DecelerationRamp
    {0, {}, 917, 325000},   // Motion.CarriageHeight.EncoderResolution
    {0, {}, 1092, 63},      // Motion.Carriage.InkTanksHeight
    {0, {}, 969, 1},        // Motion.Belt.KExtraction
    {0, {}, 946, 2},        // Settings.Carriage.CleaningHeight
    {0, {}, 984, 1},        // Options.EnableDryer
    {0, {}, 985, 1},        // Options.EnableExtraction
    {0, {}, 182, 1},        // Motion.CarriageHeight.OffsetMM
    {0, {}, 982, 1},        // Options.PressureRoll
    {0, {}, 291, 8},        // HeadsLayout.NumberOfColors
    {0, {}, 1004, 25000},   // Motion.PressureRoll.StartMargin
    {0, {}, 1005, 35000},   // Motion.PressureRoll.StopMargin
    {0, {}, 1003, -1000},   // Motion.PressureRoll.MinRange
    {0, {}, 1002, 270000},  // Motion.PressureRoll.MaxRange
    {0, {}, 1007, 150},     // Motion.PressureRoll.ReturnSpeed
    {0, {}, 1008, 30},      // Motion.PressureRoll.SlowSpeed
    {0, {}, 914, 230},      // Motion.CarriageLamps.Offset
    {0, {}, 0, 0},
};
// Serves models 7 and 9, which share the dryer texts and kinds too but have different head
// offsets: 55 * (c / 2) for model 7 and 55 * c for model 9. A change here reaches both.
constexpr ModelDefault kModel7Defaults[] = {
    {0, {}, 915, 3600},    // Motion.Carriage.EncoderResolution
    {0, {}, 916, 511},     // Motion.Carriage.MaxSpeedRange
    {0, {}, 929, 90},      // Motion.Carriage.Anticipation
    {0, {}, 927, 180},     // Motion.Carriage.AccelerationRamp
    {0, {}, 928, 140},     // Motion.Carriage.DecelerationRamp
    {0, {}, 933, 8},       // Motion.Carriage.MinimumThreshold
    {0, {}, 953, 47070},   // Motion.Belt.EncoderResolution
    {0, {}, 954, 511},     // Motion.Belt.MaxSpeedRange
    {0, {}, 963, 30},      // Motion.Belt.Anticipation
    {0, {}, 961, 200},     // Motion.Belt.AccelerationRamp
    {0, {}, 962, 200},     // Motion.Belt.DecelerationRamp
    {0, {}, 917, 211000},  // Motion.CarriageHeight.EncoderResolution
    {0, {}, 1092, 44},     // Motion.Carriage.InkTanksHeight
    {0, {}, 969, 0.8},     // Motion.Belt.KExtraction
    {0, {}, 946, 2},       // Settings.Carriage.CleaningHeight
    {0, {}, 984, 1},       // Options.EnableDryer
    {0, {}, 182, 1},       // Motion.CarriageHeight.OffsetMM
    {0, {}, 291, 4},       // HeadsLayout.NumberOfColors
    {0, {}, 1162, 0},      // InkSupply.Color1.TargetMeniscus
    {0, {}, 950, 0},       // Motion.CarriageHeight.MinPulsesLimit
    {0, {}, 951, 0},       // Motion.CarriageHeight.MaxPulsesLimit
    {0, {}, 0, 0},
};
// Carries no acceleration or deceleration ramps and no minimum threshold, so those parameters keep
// their values; the tables of models 10, 12, 13 and 14 leave them out as well. The dryer switch of
// 1 gives kind 1 in GetDryerKind, where the same 1 means kind 3 for model 7.
constexpr ModelDefault kModel8Defaults[] = {
    {0, {}, 915, 6000},    // Motion.Carriage.EncoderResolution
    {0, {}, 916, 3850},    // Motion.Carriage.MaxSpeedRange
    {0, {}, 929, 15},      // Motion.Carriage.Anticipation
    {0, {}, 953, 188631},  // Motion.Belt.EncoderResolution
    {0, {}, 954, 1750},    // Motion.Belt.MaxSpeedRange
    {0, {}, 963, 15},      // Motion.Belt.Anticipation
    {0, {}, 917, 65024},   // Motion.CarriageHeight.EncoderResolution
    {0, {}, 1092, 38},     // Motion.Carriage.InkTanksHeight
    {0, {}, 946, 2},       // Settings.Carriage.CleaningHeight
    {0, {}, 984, 1},       // Options.EnableDryer
    {0, {}, 182, 1},       // Motion.CarriageHeight.OffsetMM
    {0, {}, 291, 4},       // HeadsLayout.NumberOfColors
    {0, {}, 1162, 43},     // InkSupply.Color1.TargetMeniscus
    {0, {}, 950, -60000},  // Motion.CarriageHeight.MinPulsesLimit
    {0, {}, 951, 13000},   // Motion.CarriageHeight.MaxPulsesLimit
    {0, {}, 0, 0},
};
// Serves models 10 and 11 up to a printing width of 2300. The two entries with flag 1 are skipped
// by a partial application, so a winder or unwinder type already set survives it.
constexpr ModelDefault kModel10Defaults[] = {
    {0, {}, 915, 6000},        // Motion.Carriage.EncoderResolution
    {0, {}, 916, 6000},        // Motion.Carriage.MaxSpeedRange
    {0, {}, 929, 15},          // Motion.Carriage.Anticipation
    {0, {}, 953, 243737.081},  // Motion.Belt.EncoderResolution
    {0, {}, 954, 3000},        // Motion.Belt.MaxSpeedRange
    {0, {}, 963, 15},          // Motion.Belt.Anticipation
    {0, {}, 917, 65024},       // Motion.CarriageHeight.EncoderResolution
    {0, {}, 1092, 46},         // Motion.Carriage.InkTanksHeight
    {0, {}, 969, 0.8},         // Motion.Belt.KExtraction
    {0, {}, 946, 2},           // Settings.Carriage.CleaningHeight
    {0, {}, 984, 1},           // Options.EnableDryer
    {0, {}, 182, 1},           // Motion.CarriageHeight.OffsetMM
    {0, {}, 1162, 54},         // InkSupply.Color1.TargetMeniscus
    {0, {}, 950, -60000},      // Motion.CarriageHeight.MinPulsesLimit
    {0, {}, 951, 13000},       // Motion.CarriageHeight.MaxPulsesLimit
    {0, {}, 957, 20},          // Motion.Belt.JogSpeed
    {0, {}, 958, 100},         // Motion.Belt.MaxSpeed
    {1, {}, 1036, 0},          // Motion.Winder.Type
    {1, {}, 1053, 0},          // Motion.Unwinder.Type
    {0, {}, 0, 0},
};
// Replaces the normal table of models 10 and 11 on wide machines; nothing is merged, so a value
// common to both widths has to be entered in both tables. It differs in belt resolution and
// speeds, has the dryer off and the winder and unwinder types at 1, and adds four head ports.
// Those ports, 21 to 24, are the numbers DefaultHeadPort gives for c 0 to 3 at r 1. The normal
// table doesn't list these four ids, so applying it leaves them unchanged.
constexpr ModelDefault kModel10WideDefaults[] = {
    {0, {}, 915, 6000},        // Motion.Carriage.EncoderResolution
    {0, {}, 916, 6000},        // Motion.Carriage.MaxSpeedRange
    {0, {}, 929, 15},          // Motion.Carriage.Anticipation
    {0, {}, 953, 141707.605},  // Motion.Belt.EncoderResolution
    {0, {}, 954, 3000},        // Motion.Belt.MaxSpeedRange
    {0, {}, 963, 15},          // Motion.Belt.Anticipation
    {0, {}, 917, 65024},       // Motion.CarriageHeight.EncoderResolution
    {0, {}, 1092, 46},         // Motion.Carriage.InkTanksHeight
    {0, {}, 969, 0.8},         // Motion.Belt.KExtraction
    {0, {}, 946, 2},           // Settings.Carriage.CleaningHeight
    {0, {}, 984, 0},           // Options.EnableDryer
    {0, {}, 182, 1},           // Motion.CarriageHeight.OffsetMM
    {0, {}, 1162, 54},         // InkSupply.Color1.TargetMeniscus
    {0, {}, 950, -60000},      // Motion.CarriageHeight.MinPulsesLimit
    {0, {}, 951, 13000},       // Motion.CarriageHeight.MaxPulsesLimit
    {0, {}, 957, 10},          // Motion.Belt.JogSpeed
    {0, {}, 958, 30},          // Motion.Belt.MaxSpeed
    {1, {}, 1036, 1},          // Motion.Winder.Type
    {1, {}, 1053, 1},          // Motion.Unwinder.Type
    {0, {}, 308, 21},          // HeadsLayout.Color5Row1.Port
    {0, {}, 309, 22},          // HeadsLayout.Color6Row1.Port
    {0, {}, 310, 23},          // HeadsLayout.Color7Row1.Port
    {0, {}, 311, 24},          // HeadsLayout.Color8Row1.Port
    {0, {}, 0, 0},
};
// Lists the same parameters as the model 13 table, with different values for heads rows per
// colour, belt resolution, ink tank height, the roll's MaxRange and Kspeed, the lower height limit
// and id 434. All entries have flag 0, so full and partial application do the same for this model.
constexpr ModelDefault kModel12Defaults[] = {
    {0, {}, 293, 8},          // heads rows per colour
    {0, {}, 915, 6000},       // Motion.Carriage.EncoderResolution
    {0, {}, 916, 5000},       // Motion.Carriage.MaxSpeedRange
    {0, {}, 929, 15},         // Motion.Carriage.Anticipation
    {0, {}, 953, 42621.786},  // Motion.Belt.EncoderResolution
    {0, {}, 954, 2000},       // Motion.Belt.MaxSpeedRange
    {0, {}, 963, 15},         // Motion.Belt.Anticipation
    {0, {}, 917, 2540},       // Motion.CarriageHeight.EncoderResolution
    {0, {}, 1092, 66},        // Motion.Carriage.InkTanksHeight
    {0, {}, 946, 0},          // Settings.Carriage.CleaningHeight
    {0, {}, 182, 1},          // Motion.CarriageHeight.OffsetMM
    {0, {}, 982, 1},          // Options.PressureRoll
    {0, {}, 1004, 15000},     // Motion.PressureRoll.StartMargin
    {0, {}, 1005, 10000},     // Motion.PressureRoll.StopMargin
    {0, {}, 1003, 3000},      // Motion.PressureRoll.MinRange
    {0, {}, 1002, 120000},    // Motion.PressureRoll.MaxRange
    {0, {}, 1007, 600},       // Motion.PressureRoll.ReturnSpeed
    {0, {}, 1008, 50},        // Motion.PressureRoll.SlowSpeed
    {0, {}, 1162, 74},        // InkSupply.Color1.TargetMeniscus
    {0, {}, 950, -3300},      // Motion.CarriageHeight.MinPulsesLimit
    {0, {}, 951, 1000},       // Motion.CarriageHeight.MaxPulsesLimit
    {0, {}, 981, 1},          // Options.EnableMovingRoll
    {0, {}, 1001, 1},         // Options.MovingRollHeater
    {0, {}, 1006, 1.42},      // Motion.PressureRoll.Kspeed
    {0, {}, 1011, 0.8},       // Motion.PressureRoll.AccDecReduction
    {0, {}, 1009, 10},        // Motion.PressureRoll.ReturnSpeedInc
    {0, {}, 1010, 7},         // Motion.PressureRoll.ReturnSpeedDec
    {0, {}, 1031, 4000},      // Motion.Wiper.ToStartSpeed
    {0, {}, 1032, 2600},      // Motion.Wiper.ToEndSpeed
    {0, {}, 1033, 4000},      // Motion.Wiper.ToDownSpeed
    {0, {}, 434, 1800},       // after the step back
    {0, {}, 0, 0},
};
// The counterpart of the model 12 table; a parameter added to one probably needs a value in the
// other. The dryer option is in neither, so it keeps its value when defaults are applied.
constexpr ModelDefault kModel13Defaults[] = {
    {0, {}, 293, 4},       // heads rows per colour
    {0, {}, 915, 6000},    // Motion.Carriage.EncoderResolution
    {0, {}, 916, 5000},    // Motion.Carriage.MaxSpeedRange
    {0, {}, 929, 15},      // Motion.Carriage.Anticipation
    {0, {}, 953, 80416},   // Motion.Belt.EncoderResolution
    {0, {}, 954, 2000},    // Motion.Belt.MaxSpeedRange
    {0, {}, 963, 15},      // Motion.Belt.Anticipation
    {0, {}, 917, 2540},    // Motion.CarriageHeight.EncoderResolution
    {0, {}, 1092, 48},     // Motion.Carriage.InkTanksHeight
    {0, {}, 946, 0},       // Settings.Carriage.CleaningHeight
    {0, {}, 182, 1},       // Motion.CarriageHeight.OffsetMM
    {0, {}, 982, 1},       // Options.PressureRoll
    {0, {}, 1004, 15000},  // Motion.PressureRoll.StartMargin
    {0, {}, 1005, 10000},  // Motion.PressureRoll.StopMargin
    {0, {}, 1003, 3000},   // Motion.PressureRoll.MinRange
    {0, {}, 1002, 85000},  // Motion.PressureRoll.MaxRange
    {0, {}, 1007, 600},    // Motion.PressureRoll.ReturnSpeed
    {0, {}, 1008, 50},     // Motion.PressureRoll.SlowSpeed
    {0, {}, 1162, 74},     // InkSupply.Color1.TargetMeniscus
    {0, {}, 950, -5000},   // Motion.CarriageHeight.MinPulsesLimit
    {0, {}, 951, 1000},    // Motion.CarriageHeight.MaxPulsesLimit
    {0, {}, 981, 1},       // Options.EnableMovingRoll
    {0, {}, 1001, 1},      // Options.MovingRollHeater
    {0, {}, 1006, 0.756},  // Motion.PressureRoll.Kspeed
    {0, {}, 1011, 0.8},    // Motion.PressureRoll.AccDecReduction
    {0, {}, 1009, 10},     // Motion.PressureRoll.ReturnSpeedInc
    {0, {}, 1010, 7},      // Motion.PressureRoll.ReturnSpeedDec
    {0, {}, 1031, 4000},   // Motion.Wiper.ToStartSpeed
    {0, {}, 1032, 2600},   // Motion.Wiper.ToEndSpeed
    {0, {}, 1033, 4000},   // Motion.Wiper.ToDownSpeed
    {0, {}, 434, 800},     // after the step back
    {0, {}, 0, 0},
};
// Equal to the normal table of model 10 plus the number of colours. There is no wide variant, so
// this table applies at any printing width.
constexpr ModelDefault kModel14Defaults[] = {
    {0, {}, 915, 6000},        // Motion.Carriage.EncoderResolution
    {0, {}, 916, 6000},        // Motion.Carriage.MaxSpeedRange
    {0, {}, 929, 15},          // Motion.Carriage.Anticipation
    {0, {}, 953, 243737.081},  // Motion.Belt.EncoderResolution
    {0, {}, 954, 3000},        // Motion.Belt.MaxSpeedRange
    {0, {}, 963, 15},          // Motion.Belt.Anticipation
    {0, {}, 917, 65024},       // Motion.CarriageHeight.EncoderResolution
    {0, {}, 1092, 46},         // Motion.Carriage.InkTanksHeight
    {0, {}, 969, 0.8},         // Motion.Belt.KExtraction
    {0, {}, 946, 2},           // Settings.Carriage.CleaningHeight
    {0, {}, 984, 1},           // Options.EnableDryer
    {0, {}, 182, 1},           // Motion.CarriageHeight.OffsetMM
    {0, {}, 291, 4},           // HeadsLayout.NumberOfColors
    {0, {}, 1162, 54},         // InkSupply.Color1.TargetMeniscus
    {0, {}, 950, -60000},      // Motion.CarriageHeight.MinPulsesLimit
    {0, {}, 951, 13000},       // Motion.CarriageHeight.MaxPulsesLimit
    {0, {}, 957, 20},          // Motion.Belt.JogSpeed
    {0, {}, 958, 100},         // Motion.Belt.MaxSpeed
    {1, {}, 1036, 0},          // Motion.Winder.Type
    {1, {}, 1053, 0},          // Motion.Unwinder.Type
    {0, {}, 0, 0},
};

// The tables of one model. They are static constants, so the pointers stay valid for the whole run
// and nobody frees them.
struct ModelTables {
  // Must not be null, since ApplyModelDefaults reads its first entry without a check.
  const ModelDefault* normal;
  const ModelDefault* wide;  // null: the normal table serves every width
};

// Indexed by model id, so the order of rows is fixed; models 2, 9 and 11 reuse the row content of
// models 0, 7 and 10. Raising kPlxModelCount without adding a row still compiles, but the new row
// would hold null pointers and ApplyModelDefaults would read through one. kDryerKinds needs a new
// row too, as a row left out there is all zeros, meaning no dryer.
constexpr ModelTables kTables[kPlxModelCount] = {
    {kModel0Defaults, nullptr},
    {kModel1Defaults, nullptr},
    {kModel0Defaults, nullptr},
    {kModel3Defaults, nullptr},
    {kModel4Defaults, nullptr},
    {kModel5Defaults, nullptr},
    {kModel6Defaults, nullptr},
    {kModel7Defaults, nullptr},
    {kModel8Defaults, nullptr},
    {kModel7Defaults, nullptr},
    {kModel10Defaults, kModel10WideDefaults},
    {kModel10Defaults, kModel10WideDefaults},
    {kModel12Defaults, nullptr},
    {kModel13Defaults, nullptr},
    {kModel14Defaults, nullptr},
};

// The comparison is strict: a width of exactly 2300 still takes the normal table, 2301 takes the
// wide one.
constexpr int kWideAbove = 2300;  // printing width of a wide machine

// The dryer kind per value of "Options.EnableDryer" (signed bytes).
constexpr std::int8_t kDryerKinds[kPlxModelCount][8] = {
    {0, 3, 4, 5, 6, 0, 0, 0}, {0, 3, 4, 5, 6, 0, 0, 0}, {0, 3, 4, 5, 6, 0, 0, 0},
    {0, 3, 4, 5, 6, 0, 0, 0}, {0, 3, 4, 5, 6, 0, 0, 0}, {0, 3, 4, 5, 6, 0, 0, 0},
    {0, 3, 4, 5, 6, 0, 0, 0}, {0, 3, 4, 5, 6, 0, 0, 0}, {0, 1, 2, 0, 0, 0, 0, 0},
    {0, 3, 4, 5, 6, 0, 0, 0}, {0, 3, 0, 0, 0, 0, 0, 0}, {0, 3, 0, 0, 0, 0, 0, 0},
    {0, 6, 7, 0, 0, 0, 0, 0}, {0, 6, 7, 0, 0, 0, 0, 0}, {0, 3, 0, 0, 0, 0, 0, 0},
};

// Guards the array accesses by model id in this file; ApplyModelDefaults then does nothing and
// GetDryerKind returns 0 for an id outside the range.
bool ValidModel(int model_id) { return model_id >= 0 && model_id < kPlxModelCount; }

}  // namespace

namespace plx_parms {

// Returns the option texts for the dryer parameter of a model. All five lists are built once, on
// the first call, whatever the model, and later calls return the same pointers. The position of a
// text is the option value that GetDryerKind looks up: for model 12, value 2 is the third text and
// gives kind 7. Reordering texts would therefore put them beside the wrong kind.
const char* const* DryerList(int model_id) {
  static const char* const* legacy =
      MakeOptionList({"Not installed", "Built-in Lisbel", "Torvix V1.0", "Torvix V1.5"});
  static const char* const* installed = MakeOptionList({"Not installed", "Installed"});
  static const char* const* model8 =
      MakeOptionList({"Not installed", "Installed", "Installed with sensor"});
  static const char* const* fan_heater = MakeOptionList({"Not installed", "Fan heater"});
  static const char* const* linked =
      MakeOptionList({"Not installed", "Zav Quenda", "3rd party via Zav-Link"});
  switch (model_id) {
    case 7:
    case 9:
      return installed;
    case 8:
      return model8;
    case 10:
    case 11:
    case 14:
      return fan_heater;
    case 12:
    case 13:
      return linked;
    // Models 0 to 6, and also any id outside the known range, since there is no ValidModel check
    // here.
    default:
      return legacy;
  }
}

// Computes a default offset from c and r with integer arithmetic, so c / 2 and c / 4 round down
// and move the result in steps. Only models 0, 2, 3, 6, 12 and 13 depend on r, and then just on
// whether it is even. The model id is not checked; an unknown one gets the default formula.
int DefaultHeadOffset(int model_id, int c, int r) {
  const bool even_index = r % 2 == 0;
  switch (model_id) {
    case 0:
    case 2:
      // The extra 37, half of 74, goes to even r: c 2 gives 185 at r 0 and 148 at r 1.
      return 74 * c + (even_index ? 37 : 0);
    case 1:
    case 5:
      return 50 * c;
    case 3:
    case 6:
      // The same pitch as models 0 and 2 with the shift on odd r instead: c 2 gives 148 at r 0 and
      // 185 at r 1.
      return 74 * c + (even_index ? 0 : 37);
    case 8:
      // Four consecutive values of c share an offset: 0 for c 0 to 3, 60 for c 4 to 7.
      return 60 * (c / 4);
    case 9:
      return 55 * c;
    case 11:
      return 45 * c;
    case 12:
      // Each full group of four adds 147 to the pitch of 80, so going from c 3 to c 4 moves the
      // offset by 227, from 240 to 467 at r 0. For c 5 and r 1 the sum is 400 + 147 + 40 = 587.
      return 80 * c + 147 * (c / 4) + (even_index ? 0 : 40);
    case 13:
      // As model 12 without the gap between groups: c 5 and r 1 give 400 + 40 = 440.
      return 80 * c + (even_index ? 0 : 40);
    default:
      // Pairs share an offset: c 0 and 1 give 0, c 2 and 3 give 55, c 5 gives 110.
      return 55 * (c / 2);  // 4, 7, 10, 14
  }
}

// Builds a port number with a group in the tens and a place in the units, both counted from 1, so
// the lowest port for c 0 and r 0 is 11.
int DefaultHeadPort(int model_id, int c, int r) {
  // Here pairs of c choose the tens, and r moves the units by two: c 5 and r 1 give 30 + 2 + 2 =
  // 34, where the general formula would give 26. With r from 0 to 3 the units run from 1 to 8 and
  // don't spill into the next group.
  if (model_id == 3) return 10 * (c / 2 + 1) + c % 2 + 1 + 2 * r;
  // r chooses the tens and c the units. Results are distinct while c stays below 10; c 10 at r 0
  // would give 21, the same as c 0 at r 1.
  return 10 * (r + 1) + c + 1;
}

}  // namespace plx_parms

// Writes the table of the model into the parameters, overwriting current values and not only
// defaults. With full false, entries with flag 1 are left out. An invalid model or a missing
// configuration changes nothing, and there is no return value to tell the caller so.
void PlxParameters::ApplyModelDefaults(int model_id, bool full) {
  if (!ValidModel(model_id) || !config_) return;
  // Read once before the loop, so the width must already be in the configuration when this is
  // called; a later change of width needs another call to switch tables.
  const bool wide = config_->motion.carriage_printing_width > kWideAbove;
  const ModelTables& tables = kTables[model_id];
  // Only models 10 and 11 have a wide table; for the others the width makes no difference.
  const ModelDefault* table = wide && tables.wide ? tables.wide : tables.normal;
  for (const ModelDefault* e = table; e->id != 0; ++e) {
    if (e->flag == 1 && !full) continue;
    QELparm& p = parms[static_cast<int>(e->id)];
    // An entry whose id has no matching parameter is skipped, and the loop goes on with the next
    // one.
    if (p.Id() != static_cast<int>(e->id)) continue;  // never the shared dummy
    // The default has to be set before the reset, which would otherwise bring back the previous
    // default.
    p.SetDefaultValue(e->value);
    p.ResetToDefault();
  }
}

// Translates the dryer option into a kind through the row of the model. Option 0 gives kind 0 for
// every model, and so does an unused column: option 2 is kind 2 for model 8, but 0 for model 10.
int GetDryerKind(int model_id, int enable_dryer_option) {
  // The option parameter has no range: a value beyond the kind row means no dryer.
  if (!ValidModel(model_id) || enable_dryer_option < 0 || enable_dryer_option > 7) return 0;
  // The check above keeps the column within the eight of a row, 0 to 7; the signed byte widens to
  // int unchanged.
  return kDryerKinds[model_id][enable_dryer_option];
}
