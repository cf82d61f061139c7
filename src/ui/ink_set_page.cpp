/*
 * Edits the ink type and colour of up to eight positions, installs waveform files from a drive
 * into the inks folder, and sends waveforms to the heads. Update rereads the file list and shows
 * the install button while there are files; InstallWaveform offers that list, copies the pick and
 * refreshes the ink set. An ink or pulse edit reaches OnCommand twice: the first pass queues the
 * id with ExecuteAsync, the async pass downloads to the heads.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/plx_app_core.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/sysutils.h"
#include "frameworklib/ui/popups.h"
#include "frameworklib/ui/ui_style.h"
#include "frameworklib/ui/widget.h"
#include "frameworklib/writefilter.h"
#include "platform/files.h"
#include "print/print_path.h"
#include "print/waveform.h"
#include "ui/plx_panel.h"
#include "ui/plx_panel_internal.h"
#include "ui/settings_pages.h"

namespace {

constexpr int Level(int level) { return level << UI_LEVEL_SHIFT; }
constexpr int kFire6Input = UI_INPUT | UI_SMALL | UI_RIGHT | UI_FONT_TINY;
constexpr std::size_t kMaxWaveformName = 255;

// The format must hold exactly one %s.
void Log(const char* format, const std::string& a) { LogPrint(GetLog(), 0, format, a.c_str()); }

// A listed name the install may copy: no folder part, no way up, no drive, and short enough.
bool SafeWaveformName(std::string_view name) {
  // Two dots in a row are refused anywhere, so "a..b" is not offered either.
  return !name.empty() && name.size() <= kMaxWaveformName &&
         name.find_first_of("\\/:") == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

const QELparm* ColourParm(const char* format, int c) {
  // c counts from 0 and the parameter names from 1, so c = 0 asks for Color1. The result may be
  // null, which callers must handle.
  char key[48];
  std::snprintf(key, sizeof key, format, c + 1);
  return QELparm::FindExisting(key);
}

int ColourCount() { return std::clamp(PanelColourCount(), 0, 8); }

}  // namespace

UI_PAGE_InkSet::UI_PAGE_InkSet() = default;
UI_PAGE_InkSet::~UI_PAGE_InkSet() = default;

void UI_PAGE_InkSet::Build(QELpage* target) {
  ClearControls();
  if (target != nullptr && target != this) return;
  IncludePage("MenuSettings", 236);
  const PlxAppCore* app = GetAppCore();
  // Without the app core a default state is used, and the rows are still built.
  const InkSetState ink_set = app != nullptr ? app->InkSet() : InkSetState{};
  const PlxPanel* panel = MainPlxPanel();
  char name[32], number[12];
  for (int c = 0; c < ColourCount(); ++c) {
    std::snprintf(number, sizeof number, "%d", c + 1);
    std::snprintf(name, sizeof name, "ID_TEXT%d", c + 1);
    AddControlsCopy(1, 0, 0, 1.0, c + 1.25, 0.4, 0.5, nullptr, UI_RIGHT | UI_FONT_MEDIUM,
                    static_cast<short>(1616 + c), name, number, nullptr);
    std::snprintf(name, sizeof name, "ID_INKWAVEFORM%d", c + 1);
    AddControlsCopy(1, 0, 0, 1.5, c + 0.75, 3.0, 1.0, nullptr, UI_INPUT | UI_LEFT | Level(2),
                    static_cast<short>(ID_INKWAVEFORM1 + c), name, "<Ink type>", nullptr);
    std::snprintf(name, sizeof name, "ID_INKCOLOR%d", c + 1);
    AddControlsCopy(1, 0, 0, 4.5, c + 0.75, 1.5, 1.0, nullptr, UI_INPUT | UI_LEFT | Level(2),
                    static_cast<short>(ID_INKCOLOR1 + c), name, "<Colour>", nullptr);
    // The icon needs both an installed ink and the panel that names the images; otherwise the
    // place stays empty.
    if (ink_set.installed[static_cast<std::size_t>(c)] != 0 && panel != nullptr) {
      std::snprintf(name, sizeof name, "ID_COLOR%d", c + 1);
      AddControlsCopy(1, 0, 0, 6.0, c + 1.1, 0, 0,
                      panel->InkDropIconName(ink_set.colour_indices[static_cast<std::size_t>(c)], 1),
                      0, static_cast<short>(ID_COLOR1 + c), name, nullptr, nullptr);
    }
    std::snprintf(name, sizeof name, "ID_DISABLE_INK%d", c + 1);
    AddControlsCopy(1, 0, 0, 6.5, c + 1.2, 1.0, 0.55, nullptr, UI_BUTTON | UI_RIGHT | 2,
                    static_cast<short>(ID_DISABLE_INK1 + c), name, "<Disable>", nullptr);
  }
  if (ink_set.dual_cmyk_detected != 0) {
    // Label ids 1616 to 1623 belong to the colour rows, so the fixed labels take 1625 and 1626.
    AddControls(1, 0, 0, 1.5, 0.1, 2.9, 0.5, nullptr, UI_RIGHT | UI_FONT_MEDIUM, 1625, "ID_TEXT10",
                "<Dual CMYK mode>", nullptr);
    AddControls(1, 0, 0, 4.5, 0, 1.5, 0.6, nullptr, UI_INPUT | UI_LEFT, ID_ENABLE_DUAL_CMYK_MODE,
                "ID_ENABLE_DUAL_CMYK_MODE", "", nullptr);
  }
  const QELapp* qel = GetApp();
  // Checked when the page is built, so a login while it is shown brings these fields in only at
  // the next Build.
  if (qel != nullptr && qel->CurrentLevel() >= 3) {
    AddControls(1, 0, 0, 3.4, 9.55, 1.5, 0.5, nullptr, UI_RIGHT, 1626, "ID_TEXT11",
                "Nozzle activation", nullptr);
    AddControls(1, 0, 0, 4.9, 9.25, 0.75, 0.75, nullptr, kFire6Input | Level(3), 300,
                "ID_FIRE6_DURATION", "Count", nullptr);
    AddControls(1, 0, 0, 5.65, 9.25, 0.75, 0.75, nullptr, kFire6Input | Level(3), 299,
                "ID_FIRE6_INTERVAL", "Distance", nullptr);
    AddControls(1, 0, 0, 6.4, 9.25, 0.75, 0.75, nullptr, kFire6Input | Level(3), 301,
                "ID_FIRE6_DENSITY", "Density", nullptr);
    AddControls(1, 0, 0, 7.15, 9.25, 0.75, 0.75, nullptr, kFire6Input | Level(3), ID_FIRE6_PULSES,
                "ID_FIRE6_PULSES", "Pulses", nullptr);
  }
  // Added whether or not there are files, because OnEnter and Update fetch this button to hide or
  // show it.
  AddControls(1, 0, 0, 1.5, 9.25, 2.0, 0.75, nullptr, UI_BUTTON | UI_CENTER, ID_INSTALL_WAVEFORM,
              "ID_INSTALL_WAVEFORM", "Install waveform", nullptr);
}

void UI_PAGE_InkSet::OnEnter() {
  // A list from an earlier visit must not be offered, so it is dropped and the button stays hidden
  // until Update has listed the files.
  files_.reset();
  file_count_ = 0;
  GetWidget(ID_INSTALL_WAVEFORM)->Show(false);
}

void UI_PAGE_InkSet::Update(bool) {
  int count = 0;
  files_ = ListFiles(kWaveformFiles, &count);
  // The count is taken only with a list, since OfferedWaveforms indexes files_ by it.
  file_count_ = files_ != nullptr ? count : 0;
  GetWidget(ID_INSTALL_WAVEFORM)->Show(file_count_ > 0);
}

void UI_PAGE_InkSet::OnLeave() {
  // Only the counters: reloading them with the start-up routine would count a power cycle.
  if (PlxAppCore* app = GetAppCore()) app->SaveCounters();
}

std::vector<std::string> UI_PAGE_InkSet::OfferedWaveforms() const {
  std::vector<std::string> names;
  for (int i = 0; i < file_count_ && static_cast<int>(names.size()) < kMaxOffered; ++i) {
    // The name may hold no NUL within 256 characters; the read stops there, and a 256-character
    // result then fails the limit of 255.
    const std::string name(files_[static_cast<std::size_t>(i)].name,
                           strnlen(files_[static_cast<std::size_t>(i)].name, 256));
    if (SafeWaveformName(name))
      names.push_back(name);
    else
      Log("Waveform file '%s' not offered: its name could leave the inks folder", name);
  }
  return names;
}

void UI_PAGE_InkSet::InstallWaveform() {
  PlxPanel* panel = MainPlxPanel();
  if (panel == nullptr) return;
  // These strings are copies, so the picked index still fits them if Update replaces files_ while
  // the popup or the question is open.
  const std::vector<std::string> names = OfferedWaveforms();
  if (names.empty()) return;
  int picked = 0;
  {
    QELpopup list(*GetWidget(ID_INSTALL_WAVEFORM), "Select waveform to install", names, nullptr, 35);
    picked = list.Run();
  }
  // Run counts entries from 1, and zero or less means no choice: 3 picks names[2].
  if (picked <= 0 || picked > static_cast<int>(names.size())) return;
  const std::string& name = names[static_cast<std::size_t>(picked - 1)];
  if (!panel->YesNoBox(("Installing waveform|" + name).c_str())) return;
  const std::string source = "D:/Waveforms/" + name;
  const std::string target = std::string(kInksFolder) + name;
  const std::string temporary = target + ".part";
  // A copy cut short must never take the ink's name: copy aside, then rename over it.
  const char* failed = nullptr;
  platform::CreateDirectories(kInksFolder);
  // Each step runs only when the one before succeeded, and failed names the one that stopped the
  // chain.
  if (!platform::CopyFile(source, temporary, false))
    failed = "copy";
  else if (!platform::RenameFile(temporary, target))
    failed = "rename";
  else if (!CommitFile(target.c_str()))
    failed = "commit";
  if (failed != nullptr) {
    platform::RemoveFile(temporary);
    LogPrint(GetLog(), 0, "Waveform '%s' not installed: %s failed", name.c_str(), failed);
    panel->OkBox(("<Waveform not installed>|" + name).c_str());
  } else {
    Log("Waveform '%s' installed", name);
  }
  // Done after success and failure alike.
  if (PlxAppCore* app = GetAppCore()) app->RefreshInkSet(false);
}

void UI_PAGE_InkSet::DownloadWaveforms(bool force) {
  const int colours = ColourCount();
  const int rows = static_cast<int>(PanelParm("HeadsLayout.HeadsPerColor"));
  for (int c = 0; c < colours; ++c) {
    const QELparm* ink_parm = ColourParm("InkSet.Color%d.InkWaveform", c);
    const QELparm* colour_parm = ColourParm("InkSet.Color%d.ColorIndex", c);
    // A missing parameter gives an empty name and colour 0, which are still passed on to the head
    // call.
    const std::string ink = ink_parm != nullptr ? ink_parm->Text() : std::string();
    const int colour = colour_parm != nullptr ? static_cast<int>(colour_parm->Value()) : 0;
    // A position without a head, or a head not ready, takes nothing.
    for (int r = 0; r < rows; ++r) HEAD_DownloadWaveform(c, r, ink.c_str(), colour, force);
  }
}

bool UI_PAGE_InkSet::OnCommand(int id, bool async) {
  PlxPanel* panel = MainPlxPanel();
  if (id == ID_INSTALL_WAVEFORM) {
    InstallWaveform();
    return true;
  }
  if (id >= ID_INKWAVEFORM1 && id < ID_INKWAVEFORM1 + 16) {
    // The ink set must be refreshed before ShowPage, since Build takes its icons and the dual mode
    // fields from it. These three calls run on both passes.
    if (PlxAppCore* app = GetAppCore()) app->RefreshInkSet(true);
    InitPrintModes();
    if (panel != nullptr) panel->ShowPage(nullptr);
    if (!async) {
      if (panel != nullptr) panel->ExecuteAsync(id, true);
      return true;
    }
    DownloadWaveforms(false);
    return true;
  }
  if (id == ID_ENABLE_DUAL_CMYK_MODE) {
    InitPrintModes();
    return true;
  }
  if (id == ID_FIRE6_PULSES) {
    if (panel != nullptr) panel->ShowPage(nullptr);
    if (!async) {
      if (panel != nullptr) panel->ExecuteAsync(id, true);
      return true;
    }
    // A pulse edit changes neither the ink name nor the colour passed, so this download is forced,
    // unlike the one after an ink change.
    DownloadWaveforms(true);
    return true;
  }
  return OnControl(id, async);
}
