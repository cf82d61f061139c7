#pragma once
// ACC_SDO, an SDO object bound to an accessor and a program variable: the older machine
// generation's units read and write their domain objects with it (layout "442222112").
// Read and Write block the calling thread for the transfer: the units' start-up and their
// callers' threads use them, never the automation cycle, which refuses them (logged) and posts
// the transfer on the accessor's SDO channel instead (Post, Take).

#include <cstdint>
#include <memory>
#include <string>

#include "fieldbus/acc_dev.h"

class ACC_SDO {
 public:
  static constexpr int kWireSize = 128;
  enum Kind : std::uint8_t { kRead = 1, kWrite = 2 };

  // size: bytes on the wire; copy_length: bytes copied when there is no layout. Both are cut to
  // the wire buffer's 128 bytes.
  static std::unique_ptr<ACC_SDO> CreateRx(ACC_DEV* accessor, int index, std::uint8_t sub,
                                           std::uint8_t size, void* variable,
                                           std::uint8_t copy_length);
  static std::unique_ptr<ACC_SDO> CreateTx(ACC_DEV* accessor, int index, std::uint8_t sub,
                                           std::uint8_t size, void* variable,
                                           std::uint8_t copy_length);
  void SetLayout(const char* layout);
  // Disabled accessor: true, nothing transferred. Node not operational: first error 426 and
  // false. Otherwise the transfer's success; the data go to destination (null: the bound
  // variable) converted by the layout, or copy_length bytes as they are. *received (may be
  // null): the bytes the node answered, fewer for a short object (the whole size when disabled).
  bool Read(void* destination, int* received = nullptr);
  bool Write(const void* source);
  // Loop thread. Posts the transfer on the accessor's SDO channel: a write converts its source
  // (null: the bound variable) now, so a later change of it never reaches the bytes on their
  // way. False when nothing was posted: the channel is busy, or the node is not operational
  // (first error 426). A disabled accessor completes at once as the blocking form does.
  // quiet: a failed transfer is the caller's to report (logged only); SdoResult::result tells
  // why.
  bool Post(const void* source = nullptr, bool quiet = false);
  // Loop thread, after this object's Post. The channel's state; Done: *result holds the outcome
  // (ACC_DEV::TakeSdoResult) and a successful read's data went to destination (null: the bound
  // variable) as Read puts them.
  ACC_DEV::SdoState Take(SdoResult* result, void* destination = nullptr);
  // Blocking transfers the automation cycle asked for and was refused, in this process.
  static int RefusedInCycle();

  const std::uint8_t* Wire() const { return wire_; }
  Kind kind() const { return kind_; }

 private:
  ACC_SDO(Kind kind, ACC_DEV* accessor, int index, std::uint8_t sub, std::uint8_t size,
          void* variable, std::uint8_t copy_length);
  bool Ready();
  // The blocking forms on the automation loop: refused and logged.
  bool RefuseInCycle(const char* what);
  void ToWire(const void* in, std::uint8_t* wire) const;
  void FromWire(const std::uint8_t* wire, void* out) const;

  ACC_DEV* accessor_;
  int index_;
  std::string layout_;
  bool has_layout_ = false;
  std::uint8_t sub_;
  std::uint8_t size_;
  std::uint8_t copy_length_;
  Kind kind_;
  std::uint8_t wire_[kWireSize] = {};
  void* variable_;
};
