// Makes library version 5's binding the program's: linked into the build that uses it.

#include "fieldbus/canopen/xat_binding.h"
#include "fieldbus/fieldbus_manager.h"

namespace {

// Joins the fieldbus manager by static construction, before any device is made.
[[maybe_unused]] const bool kInstalled = [] {
  InstallXatBinding(XatBindingV5(), FieldBusManager::Instance());
  return true;
}();

}  // namespace
