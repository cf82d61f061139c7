/*
 * Runs the operator's dialogues for making and deleting presets on top of the store, and ties the
 * store's load and save-failure reports to the main panel. New saves the present record under the
 * typed name, then makes that name current, refreshes the list and loads the preset; Delete ends
 * by loading Default in place of the old one.
 */
#include "ui/media_store_ui.h"

#include <algorithm>
#include <string>

#include "app/core/media_store.h"
#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "platform/files.h"
#include "ui/plx_panel.h"

namespace MediaStore {
namespace {

// The name becomes a file name under Media/, so both path separators are among the characters
// refused.
constexpr const char* kRejected = "\\?/@:><%*";
constexpr const char* kDefault = "Default";

QELparm* CurrentNameParm() { return QELparm::FindExisting("Status.CurrentMediaName"); }

}  // namespace

int New(QELapp* app) {
  PlxPanel* panel = MainPlxPanel();
  if (panel == nullptr) return -1;
  QELparm typed("", "", 0, "%s", kRejected);
  if (!panel->EditParameter("<New media>", &typed, false)) return -1;
  const std::string name = typed.GetText(false);
  if (!IsValidNewName(name)) {
    LogPrint(GetLog(), AppLogCategories[kLogMainApp], "New media name \"%.80s\" refused",
             name.c_str());
    panel->OkBox("<Invalid name>");
    return -1;
  }
  // A failed save was logged and shown; the current name stays with the record's preset.
  if (Save(app, name) != 0) return -1;
  if (QELparm* current = CurrentNameParm()) current->SetText(name, false);
  RefreshList(app, false);
  return Load(app, name) == 0 ? 0 : -1;
}

int Delete(QELapp* app) {
  QELparm* current = CurrentNameParm();
  if (current == nullptr) return -1;
  const std::string name = current->GetText(false);
  // Default is what Delete falls back on, so it cannot itself be deleted.
  if (name == kDefault) return -1;
  // Only a listed preset is a file of the folder to delete.
  const auto names = Names();
  if (std::find(names.begin(), names.end(), name) == names.end()) return -1;
  PlxPanel* panel = MainPlxPanel();
  if (panel == nullptr) return -1;
  const std::string question = std::string("<Delete media>") + "\n\"" + name + "\"?";
  if (!panel->YesNoBox(question.c_str())) return -1;
  if (!platform::RemoveFile("Media/" + name)) {
    LogPrint(GetLog(), AppLogCategories[kLogMainApp], "Media \"%.80s\" could not be deleted",
             name.c_str());
  }
  // With notification, so that the sharing peers follow.
  current->SetText(kDefault, true);
  Load(app, kDefault);
  RefreshList(app, false);
  return 0;
}

void InstallPanelHooks() {
  // The panel is looked up at each call, so the hooks can be installed before it exists and do
  // nothing until then.
  SetLoadedHook([] {
    if (PlxPanel* panel = MainPlxPanel()) panel->UpdatePages(false);
  });
  SetSaveFailedHook([](const char* text) {
    PlxPanel* panel = MainPlxPanel();
    if (panel && !panel->OffUiThread()) panel->OkBox(text);
  });
}

}  // namespace MediaStore
