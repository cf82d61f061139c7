#include "ui/placeholder_pages.h"

void PlxPlaceholderPage::Build(QELpage* target) {
  ClearControls();
  // Included into another page it adds nothing of its own yet.
  if (target != nullptr && target != this) return;
  if (const char* menu = Menu()) IncludePage(menu, Entry());
  for (const char* block : includes_) IncludePage(block, 0);
}
