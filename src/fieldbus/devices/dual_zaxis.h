#pragma once
// DualZaxis: the carriage height lifted by two MKT drives, one on each side, each with an
// MSA501 absolute encoder beside it as the independent measure of that side's height. It owns
// no bus node: its four components are ordinary devices, made and registered by its
// constructor, that run their own cycles; its own cycle combines their states, supervises the
// encoders' difference and distributes the commands.
//
// Axes: 0 the Z axis as a whole (the only one with a done event: every operation ends there),
// 1 motor M1, 2 motor M2, 3 encoder E1, 4 encoder E2.
//
// Threads: SetConfig, Jog, Move and Home on callers' threads set the components' requests
// ("M1_MoveToM2", "M2_MoveToM1" and Home block their caller); Execute on the loop thread. The
// wait list is published with a release store of its pending flag.
//
// Ownership: the dual axis owns its components; destroy it only once the automation object no
// longer runs them (after its loop ended or its devices were cleared).

#include <atomic>
#include <cstdint>
#include <memory>

#include "fieldbus/devices/mkt.h"
#include "fieldbus/devices/msa501.h"
#include "frameworklib/automation/qeldrv.h"

class QELauto;
class QELparm;

class DualZaxis final : public QELdrv {
 public:
  static constexpr int kDefaultMaxEncodersDelta = 80;
  static constexpr int kStopOffset = 8;  // a Z jog stops this far beyond M1's position
  static constexpr int kSlowRefreshMs = 250;
  static constexpr int kFastRefreshMs = 10;

  // Where the components live: the machine's wiring by default.
  struct Wiring {
    QELauto* automation = nullptr;       // null: QELauto::Instance()
    FieldBusManager* manager = nullptr;  // null: FieldBusManager::Instance()
    const char* motor[2] = {"vantel_vek:1->can0:1", "vantel_vek:1->can1:1"};
    const char* encoder[2] = {"vantel_vek:1->can0:5", "vantel_vek:1->can1:5"};
  };

  DualZaxis(const char* name, int unit_id);
  DualZaxis(const char* name, int unit_id, const Wiring& wiring);
  ~DualZaxis() override;

  // The action keys ("HomePosition", "Initialize", "HomeFromE1", "M1_MoveToM2", "E1_Zero" ...),
  // any case; 0 always.
  int SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg third) override;
  // "ErrorMessage", "WarningMessage": axes 1-4 ask their component; axis 0 names the first
  // component (E1, E2, M1, M2) that is not Ready, or the encoders' mismatch.
  int GetText(const char* key, std::span<char> out, int axis) override;
  // Every component that is not Ready resets its fault; true.
  bool ResetFault() override;
  void Jog(int axis, int on, int direction, int speed, int acc, int dec) override;
  // False (axis 0's done event set) when the axis is not Ready or is an encoder.
  bool Move(int axis, int type, int target, int speed, int acc, int dec, int extra) override;
  // Both motors re-referenced to their own encoders, then a short positive jog and a stop so
  // both sides stand at one height; blocks the caller about 1 s.
  void Home(int axis, int p1, int p2) override;
  void Execute() override;
  int Startup() override { return 0; }
  // Axis 0 is the pair: it jogs, moves or is busy while either motor is; other axes as their
  // own component.
  bool IsJogging(int axis) override;
  bool IsMoving(int axis) override;
  int GetAxisState(int axis) override;

  MKT* Motor(int i) const { return motors_[i].get(); }
  MSA501* Encoder(int i) const { return encoders_[i].get(); }
  bool Mismatch() const { return mismatch_.load(std::memory_order_acquire); }
  bool CrossCheck() const { return cross_check_.load(std::memory_order_acquire); }
  // The encoders' largest accepted difference, as last copied from
  // "Motion.CarriageHeight.MaxEncodersDelta" (the default without that parameter).
  int MaxEncodersDelta() const { return max_delta_.load(std::memory_order_relaxed); }
  // Copies the parameter for the cycle. Off the loop's thread only: at construction and from the
  // machine's settings refresh, so that the cycle never takes the parameter's lock.
  void RefreshSettings();

 private:
  // E1, E2, M1, M2: the order of faults and texts.
  QELdrv* Component(int k) const;
  static std::int32_t PositionOf(const QELdrv* device);
  static bool ReadyOf(const QELdrv* device);
  void ClearWaits();
  void AddWait(QELdrv* device);
  void MarkPending() {
    pending_.store(generations_.fetch_add(1, std::memory_order_relaxed) + 1,
                   std::memory_order_release);
  }
  void SetRefresh(int ms);

  std::unique_ptr<MKT> motors_[2];
  std::unique_ptr<MSA501> encoders_[2];
  QELparm* max_delta_parm_ = nullptr;  // null: the default limit
  std::atomic<int> max_delta_{kDefaultMaxEncodersDelta};

  std::atomic<platform::Event*> waits_[2] = {};
  std::atomic<int> wait_count_{0};
  // Non-zero while an operation waits: the generation of the command that set the list.
  std::atomic<std::uint32_t> pending_{0};
  std::atomic<std::uint32_t> generations_{0};
  std::atomic<bool> cross_check_{true};
  std::atomic<bool> mismatch_{false};
  bool last_mismatch_ = false;
  bool last_busy_ = false;
};
