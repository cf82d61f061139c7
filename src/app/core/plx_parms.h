#pragma once
// The printer's parameters: every key with its kind, range, default, format, id, option list and
// bound variable, created once by the application's parameter-definition hook; the per-model
// defaults applied at its end and again when the printing width changes; the dryer kind that the
// model and "Options.EnableDryer" stand for.
//
// Threads: definitions and ApplyModelDefaults run on the user-interface thread (definitions once,
// before the first QELparm::Load). FillList may be called from any thread. GetDryerKind reads
// constant tables and one bound byte and may be called from any thread.

#include <memory>
#include <string>
#include <vector>

#include "app/core/plx_config.h"

class QELparm;

inline constexpr int kPlxModelCount = 15;

// The option lists that other parts of the program fill at run time. A parameter that uses one
// always shows the list's current entries.
enum class PlxRuntimeList {
  ModelNames,      // display name per model id; filled by the start-up hook before definitions
  LanguageNames,   // the names of "Languages.csv"
  WaveformNames,   // the ink waveforms of the folder "Inks"
  ActiveRows,      // "%d: %d..%d" selections of active head rows
  MediaNames,      // "Default" and the media presets; "Default" until they are read
  PrintModeNames,  // test print: print modes
  PrintDirectionNames,
  DotSizeNames,
  kCount,
};

// One set of the printer's parameters bound to one configuration record. The program has one
// (AppParameters); tests make their own under a registry of their own.
class PlxParameters {
 public:
  PlxParameters();
  ~PlxParameters();
  PlxParameters(const PlxParameters&) = delete;
  PlxParameters& operator=(const PlxParameters&) = delete;

  // Creates every parameter bound to config for the model (0..14; anything else runs model 0's
  // rules), then applies the model's unflagged defaults. Once per set; config (and the media
  // preset record its binding points at) must outlive the parameters.
  void Define(PlxMachineConfig& config, int model_id);

  // Replaces the entries of a run-time list; every parameter that uses it shows them at once.
  void FillList(PlxRuntimeList list, std::vector<std::string> entries);
  std::vector<std::string> ListEntries(PlxRuntimeList list) const;

  // The model's table (the wide one above a printing width of 2300 where the model has one):
  // each entry's value becomes its parameter's default and value; flagged entries only when full.
  void ApplyModelDefaults(int model_id, bool full);

  PlxMachineConfig* Config() const { return config_; }
  int ModelId() const { return model_id_; }
  // The parameter objects the set created on the heap (the in-place ones live in the config).
  std::size_t Count() const { return owned_.size(); }

  // Used by the definitions.
  QELparm& Keep(QELparm* parm);
  void UseList(PlxRuntimeList list, QELparm& parm);

 private:
  struct Lists;
  std::vector<std::unique_ptr<QELparm>> owned_;
  std::unique_ptr<Lists> lists_;
  PlxMachineConfig* config_ = nullptr;
  int model_id_ = 0;
};

// The program's one set, bound to PlxApp::config by PlxApp::CreateParameters.
PlxParameters& AppParameters();

// Handed over by the start-up hook before the definitions run: the selected model (0..14) and
// the model display names indexed by id (the options of "Settings.Simulator.Model").
void SetParameterModel(int model_id);
int ParameterModel();
void SetModelNameOptions(std::vector<std::string> names);

// On the program's set: the running model's defaults (panel command 935 calls it with true on
// models 10, 11 and 14 after a change of the printing width).
void ApplyModelDefaults(int model_id, bool full);

// The dryer kind for a model and a value of "Options.EnableDryer": 0 no dryer, 1 installed (model
// 8), 2 installed with its sensor (model 8), 3 built-in dryer or fan heater, 4 and 5 the external
// dryer units of the first and second generation, 6 the smart external dryer reached through
// parameter sharing, 7 another maker's dryer linked through the PLC. A model outside 0..14 or a
// value outside 0..7 gives 0.
int GetDryerKind(int model_id, int enable_dryer_option);
// The running model's kind for the current value of "Options.EnableDryer" (0 before the
// definitions).
int GetDryerKind();
