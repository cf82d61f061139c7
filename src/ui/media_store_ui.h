#pragma once
// The media preset store's operator dialogues: a new preset named on the on-screen keyboard, and
// the deletion of the current preset after a question. Both run on the user-interface thread
// with the main panel shown; the store itself is app/core/media_store.h.

class QELapp;

namespace MediaStore {

// Asks for a name ("<New media>") and saves the current record under it as a new preset, which
// becomes current; an existing file of that name is replaced. A cancelled keyboard, a refused
// name (empty, starting with '.', a rejected character) or a failed save leaves the current name
// as it was. 0 when the preset was made, -1 otherwise.
int New(QELapp* app);
// Deletes the current preset after the operator confirmed it, and makes "Default" current;
// nothing happens while "Default" is current. 0 when deleted, -1 otherwise.
int Delete(QELapp* app);
// Installs the store's hooks into the main panel: the shown pages refreshed after a load, and a
// failed save shown in a box (on the user-interface thread; elsewhere the log line tells).
void InstallPanelHooks();

}  // namespace MediaStore
