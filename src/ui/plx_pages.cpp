#include "ui/plx_pages.h"

#include "frameworklib/ui/page.h"

namespace {

// The operator pages the machine control shows; their contents come with the operator pages.
QELpage& StartupPage() {
  static QELpage page;
  return page;
}
QELpage& LocalModePage() {
  static QELpage page;
  return page;
}

}  // namespace

void RegisterPlxPages() {
  if (QELpage::Find("StartupPage") == nullptr) QELpage::Register(&StartupPage(), "StartupPage");
  if (QELpage::Find("LocalModePage") == nullptr) {
    QELpage::Register(&LocalModePage(), "LocalModePage");
  }
}
