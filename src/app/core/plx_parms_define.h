#pragma once
// The definitions' working tools: typed creators that pass minimum, default and maximum in the
// parameter's own width and keep the objects in the set. Internal to the parameter files.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "app/core/plx_config.h"
#include "app/core/plx_parms.h"
#include "frameworklib/parm.h"

namespace plx_parms {

inline constexpr const char* kWhole = "%.0lf";
inline constexpr const char* kTwoDecimals = "%.2lf";
inline constexpr const char* kThreeDecimals = "%.3lf";
inline constexpr const char* kFourDecimals = "%.4lf";

// A null-terminated list of option texts, allocated once and kept for the life of the process (the
// texts are constants and not copied). At most 31 texts.
const char* const* MakeOptionList(std::initializer_list<const char*> texts);

// The lists shared by several parameters.
const char* const* InstalledList();
const char* const* EnableList();
const char* const* WidenerList();
const char* const* RollKindList();
const char* const* ColourList();
const char* const* PercentList();
// The running model's option list of "Options.EnableDryer".
const char* const* DryerList(int model_id);

// "Key.Color%dRow%d..." with the colour and row numbers.
std::string Key(const char* format, int n);
std::string Key(const char* format, int n, int m);

class Definer {
 public:
  Definer(PlxParameters& set, PlxMachineConfig& config, int model_id)
      : set_(set), c(config), model(model_id) {}

  QELparm& I8(const std::string& key, std::int8_t min, std::int8_t def, std::int8_t max,
              std::int8_t* var, int id, const char* format = kWhole);
  QELparm& U8(const std::string& key, std::uint8_t min, std::uint8_t def, std::uint8_t max,
              std::uint8_t* var, int id, const char* const* options = nullptr,
              const char* format = kWhole);
  QELparm& U8(const std::string& key, std::uint8_t min, std::uint8_t def, std::uint8_t max,
              std::uint8_t* var, int id, PlxRuntimeList list);
  QELparm& I16(const std::string& key, std::int16_t min, std::int16_t def, std::int16_t max,
               std::int16_t* var, int id, const char* format = kWhole);
  QELparm& U16(const std::string& key, std::uint16_t min, std::uint16_t def, std::uint16_t max,
               std::uint16_t* var, int id, const char* format = kWhole);
  QELparm& I32(const std::string& key, std::int32_t min, std::int32_t def, std::int32_t max,
               std::int32_t* var, int id, const char* format = kWhole);
  QELparm& F32(const std::string& key, float min, float def, float max, float* var, int id,
               const char* format = kTwoDecimals);
  QELparm& F64(const std::string& key, double min, double def, double max, double* var, int id,
               const char* format = kThreeDecimals);

  // Texts; a null variable leaves the text unbound.
  template <std::size_t N>
  QELparm& Text(const std::string& key, const char* def, char (&var)[N], int id, const char* format,
                const char* rejected) {
    QELparm& p = set_.Keep(new QELparm(Name(key), def, var, id, format, rejected));
    p.LimitTextToVariable();  // several bound buffers are smaller than a text field
    return p;
  }
  QELparm& Text(const std::string& key, const char* def, std::nullptr_t, int id, const char* format,
                const char* rejected) {
    return set_.Keep(new QELparm(Name(key), def, nullptr, id, format, rejected));
  }
  QELparm& TextOptions(const std::string& key, const char* def, std::nullptr_t, int id,
                       const char* const* options) {
    return set_.Keep(new QELparm(Name(key), def, nullptr, id, options));
  }
  template <std::size_t N>
  QELparm& TextOptions(const std::string& key, const char* def, char (&var)[N], int id,
                       PlxRuntimeList list) {
    QELparm& p =
        set_.Keep(new QELparm(Name(key), def, var, id, static_cast<const char* const*>(nullptr)));
    p.LimitTextToVariable();
    set_.UseList(list, p);
    return p;
  }

  PlxParameters& set() { return set_; }

 private:
  // An empty key makes a parameter without a name (reached only by id, never saved).
  static const char* Name(const std::string& key) { return key.empty() ? nullptr : key.c_str(); }

  PlxParameters& set_;

 public:
  PlxMachineConfig& c;
  const int model;
};

// The definitions by group, in the order the hook calls them.
void DefineSimulatorModel(Definer& d);
void DefineClockEditors(Definer& d);
void DefineColourBlock(Definer& d, int c);
void DefineHeadsSingles(Definer& d);
void DefineSettings(Definer& d);
void DefineHeadsLayout(Definer& d);
void DefineOptions(Definer& d);
void DefineMotion(Definer& d);
void DefineInkSupply(Definer& d);
void DefineDevices(Definer& d);
void DefineStatusAndPanel(Definer& d);
void DefineStaticBars(Definer& d);
void DefineInPlace(Definer& d);

// Per-model head layout defaults.
int DefaultHeadOffset(int model_id, int c, int r);
int DefaultHeadPort(int model_id, int c, int r);

}  // namespace plx_parms
