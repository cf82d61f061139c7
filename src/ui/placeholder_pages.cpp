#include "ui/placeholder_pages.h"

#include "ui/plx_pages.h"

void PlxPlaceholderPage::Build(QELpage* target) {
  ClearControls();
  // Included into another page it adds nothing of its own yet.
  if (target != nullptr && target != this) return;
  if (const char* menu = Menu()) IncludePage(menu, Entry());
  for (const char* block : includes_) IncludePage(block, 0);
}

const char* PlxLogsPlaceholder::Menu() const {
  switch (LogsPageOrigin.load()) {
    case kLogsFromInfo:
      return "MenuInfo";
    case kLogsFromParms:
      return "MenuParms";
    default:
      return nullptr;
  }
}

int PlxLogsPlaceholder::Entry() const {
  const int origin = LogsPageOrigin.load();
  return origin == kLogsFromInfo || origin == kLogsFromParms ? origin : 0;
}
