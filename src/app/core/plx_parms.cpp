/*
 * Builds the printer's parameters and keeps them for the life of their set. Define runs the group
 * functions in a fixed order; they create objects through a Definer, whose creators hand each new
 * QELparm to Keep, so the set owns it while its value is tied to a config field. Parameters with
 * run-time options also register through UseList, and FillList later refreshes them under the same
 * mutex. Model defaults go in last, when the parameters exist. The free functions at the end serve
 * the one process-wide set and the model id.
 */
#include "app/core/plx_parms.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>

#include "app/core/plx_parms_define.h"
#include "frameworklib/parm.h"

namespace plx_parms {

// Each call adds a permanent list, so callers keep the result in a function-level static instead
// of calling again for the same texts.
const char* const* MakeOptionList(std::initializer_list<const char*> texts) {
  // Gathered in a working area of 32 entries: 31 texts and the terminating null.
  constexpr std::size_t kMaxTexts = 31;
  static std::mutex mu;
  static std::deque<std::vector<const char*>> kept;  // lives until the process ends
  std::vector<const char*> list;
  for (const char* t : texts) {
    // A null text ends the list early, and texts after the 31st are dropped without an error.
    if (!t || list.size() == kMaxTexts) break;
    list.push_back(t);
  }
  list.push_back(nullptr);
  // The list is built locally, so the lock is needed only for the shared deque.
  std::lock_guard lock(mu);
  // The returned pointer stays valid: a deque does not relocate its elements when it grows at the
  // end, and no list is changed after it is stored.
  return kept.emplace_back(std::move(list)).data();
}

const char* const* InstalledList() {
  static const char* const* list = MakeOptionList({"Not installed", "Installed"});
  return list;
}
const char* const* EnableList() {
  static const char* const* list = MakeOptionList({"<Disabled>", "<Enabled>"});
  return list;
}
const char* const* WidenerList() {
  static const char* const* list = MakeOptionList({"Not installed", "Zav Widener", "E+L Widener"});
  return list;
}
const char* const* RollKindList() {
  static const char* const* list = MakeOptionList({"Standard", "Pneumatic"});
  return list;
}
const char* const* ColourList() {
  static const char* const* list = MakeOptionList(
      {"<Unused>",        "<Black>",        "<Grey>",          "<Red>",         "<Orange>",
       "<Golden Yellow>", "<Yellow>",       "<Green>",         "<Cyan>",        "<Blue>",
       "<Violet>",        "<Magenta>",      "<White>",         "<Transparent>", "<Light Grey>",
       "<Light Red>",     "<Light Orange>", "<Light Yellow>",  "<Light Green>", "<Light Cyan>",
       "<Light Blue>",    "<Light Violet>", "<Light Magenta>", "<Rhodamine>",   "<Flavine>"});
  return list;
}
const char* const* PercentList() {
  static const char* const* list = MakeOptionList(
      {"10 %", "20 %", "30 %", "40 %", "50 %", "60 %", "70 %", "80 %", "90 %", "100 %"});
  return list;
}

std::string Key(const char* format, int n) {
  char key[QELparm::kTextSize];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The format must hold exactly one int conversion, since the compiler's check is switched off
  // here. "InkSet.Color%d.ColorIndex" with 3 gives "InkSet.Color3.ColorIndex"; a result longer
  // than the buffer is cut, not overrun.
  std::snprintf(key, sizeof key, format, n);
#pragma GCC diagnostic pop
  return key;
}

std::string Key(const char* format, int n, int m) {
  char key[QELparm::kTextSize];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(key, sizeof key, format, n, m);
#pragma GCC diagnostic pop
  return key;
}

QELparm& Definer::I8(const std::string& key, std::int8_t min, std::int8_t def, std::int8_t max,
                     std::int8_t* var, int id, const char* format) {
  return set_.Keep(new QELparm(Name(key), min, def, max, var, id, format));
}
QELparm& Definer::U8(const std::string& key, std::uint8_t min, std::uint8_t def, std::uint8_t max,
                     std::uint8_t* var, int id, const char* const* options, const char* format) {
  return set_.Keep(new QELparm(Name(key), min, def, max, var, id, options, format));
}
QELparm& Definer::U8(const std::string& key, std::uint8_t min, std::uint8_t def, std::uint8_t max,
                     std::uint8_t* var, int id, PlxRuntimeList list) {
  // Created without options first; UseList then supplies the list's current entries and registers
  // the parameter for later refills.
  QELparm& p = U8(key, min, def, max, var, id, nullptr, kWhole);
  set_.UseList(list, p);
  return p;
}
QELparm& Definer::I16(const std::string& key, std::int16_t min, std::int16_t def, std::int16_t max,
                      std::int16_t* var, int id, const char* format) {
  return set_.Keep(new QELparm(Name(key), min, def, max, var, id, format));
}
QELparm& Definer::U16(const std::string& key, std::uint16_t min, std::uint16_t def,
                      std::uint16_t max, std::uint16_t* var, int id, const char* format) {
  return set_.Keep(new QELparm(Name(key), min, def, max, var, id, format));
}
QELparm& Definer::I32(const std::string& key, std::int32_t min, std::int32_t def, std::int32_t max,
                      std::int32_t* var, int id, const char* format) {
  return set_.Keep(new QELparm(Name(key), min, def, max, var, id, format));
}
QELparm& Definer::F32(const std::string& key, float min, float def, float max, float* var, int id,
                      const char* format) {
  return set_.Keep(new QELparm(Name(key), min, def, max, var, id, format));
}
QELparm& Definer::F64(const std::string& key, double min, double def, double max, double* var,
                      int id, const char* format) {
  return set_.Keep(new QELparm(Name(key), min, def, max, var, id, format));
}

}  // namespace plx_parms

struct PlxParameters::Lists {
  struct List {
    std::vector<std::string> entries;
    // Not owned: the objects belong to the set's owned_ and must stay alive as long as FillList
    // can reach them.
    std::vector<QELparm*> users;
  };
  std::mutex mu;  // the owners fill their lists from their own threads
  std::array<List, static_cast<std::size_t>(PlxRuntimeList::kCount)> lists;
  List& operator[](PlxRuntimeList l) { return lists[static_cast<std::size_t>(l)]; }
  const List& operator[](PlxRuntimeList l) const { return lists[static_cast<std::size_t>(l)]; }
};

PlxParameters::PlxParameters() : lists_(std::make_unique<Lists>()) {
  // The media list holds "Default" until the media presets are read.
  (*lists_)[PlxRuntimeList::MediaNames].entries = {"Default"};
}

// Defined here because the header only forward-declares Lists and QELparm, and unique_ptr needs
// the complete types to delete them.
PlxParameters::~PlxParameters() = default;

// Takes ownership of the pointer. The returned reference survives growth of the vector, because
// only the unique_ptrs move, not the objects.
QELparm& PlxParameters::Keep(QELparm* parm) { return *owned_.emplace_back(parm); }

// Registering and setting the entries happen under one lock, so a FillList on another thread comes
// either wholly before, and its entries are used here, or wholly after, and it finds this user.
void PlxParameters::UseList(PlxRuntimeList list, QELparm& parm) {
  std::lock_guard lock(lists_->mu);
  Lists::List& l = (*lists_)[list];
  l.users.push_back(&parm);
  parm.SetOptions(l.entries);
}

void PlxParameters::FillList(PlxRuntimeList list, std::vector<std::string> entries) {
  std::lock_guard lock(lists_->mu);
  Lists::List& l = (*lists_)[list];
  l.entries = std::move(entries);
  for (QELparm* p : l.users) p->SetOptions(l.entries);
}

std::vector<std::string> PlxParameters::ListEntries(PlxRuntimeList list) const {
  std::lock_guard lock(lists_->mu);
  return (*lists_)[list].entries;
}

void PlxParameters::Define(PlxMachineConfig& config, int model_id) {
  using namespace plx_parms;
  // An id outside the range, such as -1 or 15, becomes 0 before it is stored, so ModelId() and the
  // group functions see only 0..14.
  if (model_id < 0 || model_id >= kPlxModelCount) model_id = 0;
  config_ = &config;
  model_id_ = model_id;
  Definer d(*this, config, model_id);
  DefineSimulatorModel(d);
  DefineClockEditors(d);
  // Colours count from 0 here; the colour block adds 1 for the numbers in the keys.
  for (int c = 0; c < kPlxColors; ++c) DefineColourBlock(d, c);
  DefineHeadsSingles(d);
  DefineSettings(d);
  DefineHeadsLayout(d);
  DefineOptions(d);
  DefineMotion(d);
  DefineInkSupply(d);
  DefineDevices(d);
  DefineStatusAndPanel(d);
  DefineStaticBars(d);
  DefineInPlace(d);
  // Must stay last, as it writes to parameters created above; false leaves the flagged entries
  // out.
  ApplyModelDefaults(model_id, false);
}

namespace {
std::atomic<int> g_model{0};
}  // namespace

PlxParameters& AppParameters() {
  // Never deleted, so references to the set remain usable while other static objects are destroyed
  // at exit.
  static PlxParameters* const set = new PlxParameters();  // lives until the process ends
  return *set;
}

// Stored unchecked; Define does the range check. The release store pairs with the acquire load
// below, so a thread that reads this id also sees what was written before it.
void SetParameterModel(int model_id) { g_model.store(model_id, std::memory_order_release); }
int ParameterModel() { return g_model.load(std::memory_order_acquire); }

// Works before the definitions run: the entries wait in the list until UseList gives them to a
// parameter.
void SetModelNameOptions(std::vector<std::string> names) {
  AppParameters().FillList(PlxRuntimeList::ModelNames, std::move(names));
}

void ApplyModelDefaults(int model_id, bool full) {
  AppParameters().ApplyModelDefaults(model_id, full);
}

int GetDryerKind() {
  const PlxParameters& set = AppParameters();
  const PlxMachineConfig* config = set.Config();
  // Config() is null until Define has run, and the dryer option cannot be read before then.
  if (!config) return 0;
  return GetDryerKind(set.ModelId(), config->options.enable_dryer);
}
