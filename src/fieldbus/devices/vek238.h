#pragma once
// The maker's operator keypad (and its VEK243 variant): twelve buttons of two contacts and
// twelve four-state LEDs. Besides the bound points, contact changes become panel commands
// (press, release, long press), posted from the loop thread; extra inputs of the program act as
// further contacts.
//
// Threads: SetConfig and the bindings while the machine is set up; Execute on the loop thread,
// which only posts to the panel's queue.

#include <atomic>
#include <cstdint>
#include <vector>

#include "fieldbus/devices/io_board.h"
#include "frameworklib/automation/relaxed.h"

class VEK238 final : public MakerBoard {
 public:
  static constexpr int kButtons = 12;
  static constexpr int kContacts = 2 * kButtons;
  static constexpr int kMaxExtraInputs = 128;
  static constexpr int kLongPressMs = 1500;

  // A null address: no bus, contacts only from extra inputs.
  static VEK238* Create(const char* name, int unit_id, const char* address,
                        FieldBusManager& manager);

  int SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg third) override;
  void BindOutput(int axis, const char* name, std::uint8_t* variable) override;
  void BindInput(int axis, const char* name, std::uint8_t* variable) override;
  void Execute() override;
  int Startup() override;

  std::uint32_t LedWord() const;
  bool GateOpen() const { return first_input_.load(std::memory_order_acquire) < 0; }

 private:
  VEK238(const char* name, int unit_id, const char* address, FieldBusManager& manager);
  void Post(int contact, int command, int param);
  // Contact index 0-23 from "n.m" (m 1-2), -1 when outside the tables.
  static int ContactOf(int button, int contact);

  alignas(8) std::uint8_t rx_[8] = {};
  alignas(8) std::uint8_t tx_[8] = {};
  Relaxed<std::uint8_t> leds_[kButtons];
  Relaxed<std::uint8_t> contacts_[kContacts];
  // The start-up (fieldbus start thread) sets both; the release store of the first input
  // publishes the last word and the contact states to the loop.
  std::atomic<std::uint32_t> last_word_{0};
  std::atomic<std::int64_t> first_input_{0};  // -1 once the process data agreed with it
  int on_press_[kContacts] = {};
  int on_release_[kContacts] = {};
  int on_long_[kContacts] = {};
  bool long_press_[kContacts] = {};
  std::uint32_t pending_mask_ = 0;
  int pending_contact_ = -1;
  bool timing_ = false;
  std::int64_t timer_start_ms_ = 0;
  struct ExtraInput {
    std::uint32_t mask;
    const std::uint8_t* variable;
  };
  std::vector<ExtraInput> extra_;
};
