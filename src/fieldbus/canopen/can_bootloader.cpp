#include "fieldbus/canopen/can_bootloader.h"

#include <atomic>

#include "platform/files.h"

namespace fieldbus::canopen {
namespace {

std::atomic<CanBootloaderUpdateFn>& Installed() {
  static std::atomic<CanBootloaderUpdateFn> update{nullptr};
  return update;
}

}  // namespace

void SetCanBootloaderUpdate(CanBootloaderUpdateFn update) { Installed().store(update); }

}  // namespace fieldbus::canopen

int CanBootloaderUpdate(const char* name, int node, const char* file, bool sdo_request) {
  if (file == nullptr || !platform::FileExists(file)) return -1;
  const fieldbus::canopen::CanBootloaderUpdateFn update = fieldbus::canopen::Installed().load();
  return update ? update(name, node, file, sdo_request) : -1;
}
