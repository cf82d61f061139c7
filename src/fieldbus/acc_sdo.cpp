#include "fieldbus/acc_sdo.h"

#include <algorithm>
#include <cstring>

#include "fieldbus/acc_dev.h"
#include "fieldbus/byte_layout.h"
#include "fieldbus/fieldbus_manager.h"
#include "platform/clock.h"

namespace {
std::uint8_t Cut(std::uint8_t n) { return std::min<std::uint8_t>(n, ACC_SDO::kWireSize); }
}  // namespace

ACC_SDO::ACC_SDO(Kind kind, ACC_DEV* accessor, int index, std::uint8_t sub, std::uint8_t size,
                 void* variable, std::uint8_t copy_length)
    : accessor_(accessor),
      index_(index),
      sub_(sub),
      size_(Cut(size)),
      copy_length_(Cut(copy_length)),
      kind_(kind),
      variable_(variable) {}

std::unique_ptr<ACC_SDO> ACC_SDO::CreateRx(ACC_DEV* accessor, int index, std::uint8_t sub,
                                           std::uint8_t size, void* variable,
                                           std::uint8_t copy_length) {
  return std::unique_ptr<ACC_SDO>(
      new ACC_SDO(kRead, accessor, index, sub, size, variable, copy_length));
}

std::unique_ptr<ACC_SDO> ACC_SDO::CreateTx(ACC_DEV* accessor, int index, std::uint8_t sub,
                                           std::uint8_t size, void* variable,
                                           std::uint8_t copy_length) {
  return std::unique_ptr<ACC_SDO>(
      new ACC_SDO(kWrite, accessor, index, sub, size, variable, copy_length));
}

void ACC_SDO::SetLayout(const char* layout) {
  has_layout_ = layout != nullptr;
  layout_ = layout ? layout : "";
}

bool ACC_SDO::Ready() {
  if (!accessor_->Operational()) {
    if (FieldBusManager* manager = accessor_->Manager())
      manager->RaiseError(0, 426, 0, accessor_->node, 0, nullptr);
    return false;
  }
  return true;
}

bool ACC_SDO::Read(void* destination) {
  if (accessor_ == nullptr) return false;
  if (!accessor_->Enabled()) return true;
  if (!Ready()) return false;
  void* out = destination ? destination : variable_;
  const std::int64_t start = platform::PerfCounter();
  const int n = accessor_->ReadSDO(static_cast<std::uint16_t>(index_), sub_, size_, wire_, true);
  if (FieldBusManager* manager = accessor_->Manager())
    manager->CountRxSdo(std::max(n, 0), platform::PerfCounter() - start);
  if (n <= 0) return false;
  if (out != nullptr) {
    if (has_layout_)
      fieldbus::ApplyLayout(layout_.c_str(), wire_, size_, static_cast<std::uint8_t*>(out), size_);
    else
      std::memcpy(out, wire_, copy_length_);
  }
  return true;
}

bool ACC_SDO::Write(const void* source) {
  if (accessor_ == nullptr) return false;
  if (!accessor_->Enabled()) return true;
  if (!Ready()) return false;
  const void* in = source ? source : variable_;
  if (in != nullptr) {
    if (has_layout_)
      fieldbus::ApplyLayout(layout_.c_str(), static_cast<const std::uint8_t*>(in), size_, wire_,
                            size_);
    else
      std::memcpy(wire_, in, copy_length_);
  }
  const std::int64_t start = platform::PerfCounter();
  const bool ok = accessor_->SendSDO(static_cast<std::uint16_t>(index_), sub_, size_, wire_);
  if (FieldBusManager* manager = accessor_->Manager())
    manager->CountTxSdo(size_, platform::PerfCounter() - start);
  return ok;
}
