#include "writefilterlib/wmi.h"

#include <atomic>

namespace writefilter::wmi {
namespace {

class PlatformCom final : public Com {
 public:
  HResult Initialize() override { return kOk; }
  HResult InitializeSecurity() override { return kOk; }
  void Uninitialize() override {}
  HResult CreateLocator(std::unique_ptr<Locator>*) override { return kClassNotRegistered; }
  HResult SetProxyBlanket(Services&) override { return kOk; }
};

std::atomic<Com*>& Installed() {
  static std::atomic<Com*> installed{nullptr};
  return installed;
}

}  // namespace

Com& CurrentCom() {
  static PlatformCom* platform_com = new PlatformCom;  // never destroyed: commits may run at exit
  Com* com = Installed().load(std::memory_order_acquire);
  return com ? *com : *platform_com;
}

void SetCom(Com* com) { Installed().store(com, std::memory_order_release); }

}  // namespace writefilter::wmi
