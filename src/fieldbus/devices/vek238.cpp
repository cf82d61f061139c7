/*
 * Turns a 24-bit contact word into edges and panel commands, and twelve two-bit LED states into
 * one output word. SetConfig and the bindings fill tables indexed by contact number; Startup reads
 * the contacts' initial state and arms a gate. Execute sends the LEDs, waits for the gate, merges
 * the extra inputs, settles a pending long press and then looks for changed bits. The pending
 * press carries over from call to call, so the order of these steps decides the order of the
 * posted commands.
 */
#include "fieldbus/devices/vek238.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "platform/byte_order.h"
#include "platform/clock.h"

namespace {

// The points are given bare pointers into names, so names is static and outlives each returned
// table. It lists the 24 contacts first and the 12 LEDs after them, which is why LED i is found at
// kContacts + i.
std::vector<ACC_POINT> KeypadPoints() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (int b = 1; b <= VEK238::kButtons; ++b)
      for (int m = 1; m <= 2; ++m)
        n.push_back("Button:" + std::to_string(b) + "." + std::to_string(m));
    for (int b = 1; b <= VEK238::kButtons; ++b) n.push_back("Led:" + std::to_string(b));
    return n;
  }();
  std::vector<ACC_POINT> t = {{points::kRow, "Inputs"}, {101, nullptr}};
  for (int i = 0; i < VEK238::kContacts; ++i) t.push_back({1, names[i].c_str()});
  t.push_back({points::kRow, "Outputs"});
  t.push_back({111, nullptr});
  for (int i = 0; i < VEK238::kButtons; ++i) t.push_back({2, names[VEK238::kContacts + i].c_str()});
  t.push_back({0, nullptr});
  return t;
}

// The number after a key's prefix, as "%d.%d"; the contact is 0 when absent.
bool KeyIs(const char* key, const char* prefix, int* button, int* contact) {
  const std::size_t n = std::strlen(prefix);
  if (strncasecmp(key, prefix, n) != 0) return false;
  *button = 0;
  *contact = 0;
  // A key without digits leaves both numbers at 0, which the callers' range checks refuse.
  std::sscanf(key + n, "%d.%d", button, contact);
  return true;
}

}  // namespace

VEK238* VEK238::Create(const char* name, int unit_id, const char* address,
                       FieldBusManager& manager) {
  return NewOrNull([&] { return new VEK238(name, unit_id, address, manager); });
}

VEK238::VEK238(const char* name, int unit_id, const char* address, FieldBusManager& manager)
    : MakerBoard(name, unit_id, address, {"VEK243", "VK238", 11, true}, manager) {
  if (ACC_DEV* acc = accessor()) {
    acc->AddRxPDO(rx_, 0x180, 0);
    acc->AddTxPDO(tx_, 0x200);
    const std::vector<ACC_POINT> table = KeypadPoints();
    SetPointTable(table.data(), table.size() * sizeof(ACC_POINT));
  }
}

int VEK238::ContactOf(int button, int contact) {
  if (button < 1 || button > kButtons || contact < 1 || contact > 2) return -1;
  // Button 3, contact 2 gives 2 * 2 + 1 = 5; the last one, 12.2, gives 23.
  return 2 * (button - 1) + (contact - 1);
}

// Command 0 means none: Execute posts only non-zero commands. Unknown keys and numbers out of
// range change nothing and still return 1.
int VEK238::SetConfig(const char* key, ConfigArg first, ConfigArg, ConfigArg) {
  if (key == nullptr) return 1;
  int b = 0, m = 0;
  const int command = static_cast<int>(first.Int());
  if (KeyIs(key, "OnPress:", &b, &m)) {
    if (const int c = ContactOf(b, m); c >= 0) on_press_[c] = command;
  } else if (KeyIs(key, "OnRelease:", &b, &m)) {
    if (const int c = ContactOf(b, m); c >= 0) on_release_[c] = command;
  } else if (KeyIs(key, "OnLongPress:", &b, &m)) {
    if (const int c = ContactOf(b, m); c >= 0) {
      // The flag is separate from the command: even with command 0 the press is held back until
      // release or time-out.
      long_press_[c] = true;
      on_long_[c] = command;
    }
  } else if (KeyIs(key, "OnChange:", &b, &m)) {
    for (int contact = 1; contact <= 2; ++contact) {
      // Without a contact number both contacts are set: OnChange:4 fills contacts 6 and 7,
      // OnChange:4.2 only 7.
      if (m != 0 && m != contact) continue;
      if (const int c = ContactOf(b, contact); c >= 0) on_press_[c] = on_release_[c] = command;
    }
  } else if (KeyIs(key, "AddInput:", &b, &m)) {
    // The variable arrives as a pointer value.
    const auto* variable = reinterpret_cast<const std::uint8_t*>(first.Int());
    const int c = ContactOf(b, m);
    if (c < 0 || variable == nullptr) return 1;
    if (extra_.size() >= kMaxExtraInputs) {
      LogPrint(GetLog(), LogCategory(), "%s: more than %d extra inputs, %d.%d refused", Name(),
               kMaxExtraInputs, b, m);
      return 1;
    }
    // Only the address is kept and Execute reads through it, so the variable must outlive the
    // device. Several variables may share one contact, which is set while at least one of them is
    // non-zero.
    extra_.push_back({1u << c, variable});
  }
  return 1;
}

void VEK238::BindOutput(int, const char* name, std::uint8_t* variable) {
  int n = 0, unused = 0;
  if (name == nullptr || variable == nullptr || !KeyIs(name, "Led:", &n, &unused)) return;
  if (n < 1 || n > kButtons) return;
  MutableBindings().AddCommand(&leds_[n - 1], variable);
}

void VEK238::BindInput(int, const char* name, std::uint8_t* variable) {
  int b = 0, m = 0;
  if (name == nullptr || variable == nullptr || !KeyIs(name, "Button:", &b, &m)) return;
  if (const int c = ContactOf(b, m); c >= 0) MutableBindings().AddStatus(variable, &contacts_[c]);
}

std::uint32_t VEK238::LedWord() const {
  std::uint32_t word = 0;
  // LED 3 in state 2 gives 2 << 4 = 0x20. The mask keeps a larger value out of the next LED's
  // bits: 5 is sent as 1.
  for (int n = 0; n < kButtons; ++n) word |= (leds_[n] & 3u) << (2 * n);
  return word;
}

void VEK238::Post(int, int command, int param) {
  CopyInputs();
  GetErrorRegistry().PostPanelCommand(command, param);
}

void VEK238::Execute() {
  platform::StoreLe32(tx_, LedWord());
  const std::uint32_t received = platform::LoadLe32(rx_) & 0xFFFFFF;
  // Until the received word equals the one Startup read, nothing below runs, so process data that
  // has not caught up cannot appear as presses or releases. Without a bus both sides are 0 and the
  // gate opens on the first call.
  if (const std::int64_t first = first_input_.load(std::memory_order_acquire); first >= 0) {
    if (received != first) return;
    first_input_.store(-1, std::memory_order_relaxed);
  }
  // Extra inputs join after the gate, which compares bus data only. Startup's last word does not
  // contain them, so one already set when the gate opens counts as a new press.
  std::uint32_t word = received;
  // Other threads write the extra inputs whole, as atomics.
  for (const ExtraInput& e : extra_)
    if (std::atomic_ref<std::uint8_t>(*const_cast<std::uint8_t*>(e.variable))
            .load(std::memory_order_relaxed) != 0)
      word |= e.mask;

  // This comes before the unchanged-word return because a held contact changes no bit while its
  // time runs. It also comes before the edge loop, so that on an early release the delayed press
  // command is posted ahead of the release command.
  if (pending_mask_ != 0) {
    const int c = pending_contact_;
    if (word & pending_mask_) {
      const std::int64_t now = platform::MonotonicMs();
      // Timing starts on the first call after the edge: started at 1000 ms, the long press is
      // posted on the first call at or after 2500 ms. Clearing the mask then keeps the later
      // release from posting a short press too.
      if (!timing_) {
        timing_ = true;
        timer_start_ms_ = now;
      } else if (now - timer_start_ms_ >= kLongPressMs) {
        timer_start_ms_ = now;
        if (on_long_[c] != 0) Post(c, on_long_[c], 1);
        pending_mask_ = 0;
      }
    } else {
      if (on_press_[c] != 0) Post(c, on_press_[c], 1);
      pending_mask_ = 0;
    }
  }

  const std::uint32_t last = last_word_.load(std::memory_order_relaxed);
  if (word == last) return;
  const std::uint32_t changed = word ^ last;
  last_word_.store(word, std::memory_order_relaxed);
  for (int c = 0; c < kContacts; ++c) {
    if (!(changed & (1u << c))) continue;
    const std::uint8_t state = (word >> c) & 1;
    if (state == contacts_[c]) continue;
    contacts_[c] = state;
    if (state) {
      if (long_press_[c]) {
        pending_mask_ = 1u << c;
        pending_contact_ = c;
        timing_ = false;
      } else if (on_press_[c] != 0) {
        Post(c, on_press_[c], 1);
      }
    } else if (on_release_[c] != 0) {
      Post(c, on_release_[c], 0);
    }
  }
}

int VEK238::Startup() {
  ACC_DEV* acc = accessor();
  if (acc == nullptr) return 0;
  const std::string identity = ReadIdentity(17);
  const bool vek243 = io_board::IdentityMatches(identity.c_str(), "VK243");
  if (!vek243 && !io_board::IdentityMatches(identity.c_str(), "VK238"))
    return Mismatch(identity, "VEK238");
  // The version is read for both types, but an update is tried only for the VK243.
  if (ReadVersion(vek243 ? "VEK243" : "VEK238") && vek243 && UpdateIfNewer(true)) return 1;
  const ObjectRecord defaults[] = {
      {0x2011, 40, 1, nullptr, 5, nullptr},
      {0x2011, 41, 1, nullptr, 2, nullptr},
      {0, 0, 0, nullptr, 0, nullptr},
  };
  acc->WriteObjects(defaults);
  std::uint8_t bytes[4] = {};
  acc->ReadSDO(0x2011, 1, 4, bytes, true);
  const std::uint32_t first = platform::LoadLe32(bytes) & 0xFFFFFF;
  if (DebugLevel() >= 3) LogPrint(GetLog(), LogCategory(), "First IN: %X", first);
  last_word_.store(first, std::memory_order_relaxed);
  for (int c = 0; c < kContacts; ++c) contacts_[c] = (first >> c) & 1;
  // The masked word is never negative, which leaves -1 free to mean an open gate. This store must
  // stay last, and each start-up closes the gate again.
  first_input_.store(first, std::memory_order_release);
  return 0;
}
