// Makes library version 4's binding the program's: linked into the build that uses it.

#include "fieldbus/canopen/xat_binding.h"
#include "fieldbus/fieldbus_manager.h"

namespace {

// Joins the fieldbus manager by static construction, before any device is made.
[[maybe_unused]] const bool kInstalled = [] {
  InstallXatBinding(XatBindingV4(), FieldBusManager::Instance());
  return true;
}();

}  // namespace
