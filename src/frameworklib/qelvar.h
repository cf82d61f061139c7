#pragma once
// Shareable typed variables. A QELvar<T> is a plain value that the program reads and writes
// directly; Set() also tells the sharing peers that subscribed to it whenever the value changes.
// Published variables are entered in the process-wide shared-variable list, where the sharing
// receiver finds them by name.
//
// Threads: the value is written by its owner (the automation loop, the user interface, the
// application's threads) and by a sharing receiver (Assign), so it is an atomic. The list is
// guarded by its own mutex.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

class QELshvar;
class ShareSubscribers;  // the sharing peers of one object, kept by the sharing module

// Hands a changed value to the variable's sharing subscribers (the sharing module installs it;
// until then changes go nowhere). force: to every subscriber, not only to ready links.
using ShareVarSender = void (*)(QELshvar& var, bool force);
void SetShareVarSender(ShareVarSender sender);
ShareVarSender GetShareVarSender();

// Type code of a value, as peers compare it: 0 for a type outside the list.
template <typename T>
constexpr std::uint8_t ShareTypeCode() {
  if constexpr (std::is_same_v<T, bool>) return 1;
  else if constexpr (std::is_same_v<T, char>) return 2;
  else if constexpr (std::is_same_v<T, unsigned char>) return 3;
  else if constexpr (std::is_same_v<T, short>) return 4;
  else if constexpr (std::is_same_v<T, unsigned short>) return 5;
  else if constexpr (std::is_same_v<T, int>) return 6;
  else if constexpr (std::is_same_v<T, unsigned int>) return 7;
  else if constexpr (std::is_same_v<T, long>) return 8;
  else if constexpr (std::is_same_v<T, unsigned long>) return 9;
  else if constexpr (std::is_same_v<T, long long>) return 10;
  else if constexpr (std::is_same_v<T, unsigned long long>) return 11;
  else if constexpr (std::is_same_v<T, float>) return 12;
  else if constexpr (std::is_same_v<T, double>) return 13;
  else return 0;
}

class QELshvar {
 public:
  static constexpr std::size_t kNameSize = 80;

  QELshvar() = default;
  // A destroyed variable leaves the shared-variable list, so no peer can reach it afterwards.
  virtual ~QELshvar();
  QELshvar(const QELshvar&) = delete;
  QELshvar& operator=(const QELshvar&) = delete;

  // Copies size bytes of the value to out; returns out.
  virtual void* GetValue(void* out) const = 0;
  // value := the size bytes at in, without notifying anybody (a value received from a peer).
  virtual QELshvar* Assign(const void* in) = 0;
  // Enters the variable in the shared-variable list under name; the value is reset to 0.
  virtual void Publish(const char* name, int access) = 0;

  // shared := on; on appends the variable to the list (a second call appends it again).
  void MarkShared(bool on);
  // name := text, cut to 79 characters.
  void SetName(const char* text);

  // The peers that receive the variable's changes; owned by the sharing module, null until a
  // peer first subscribes.
  std::atomic<ShareSubscribers*> subscribers{nullptr};
  // Published name, or for a mirror "<link>|<remote name>"; at most 79 characters.
  char name[kNameSize] = {};
  std::uint8_t size = 0;
  std::uint8_t typeCode = 0;
  std::atomic<std::uint8_t> writable{0};
  std::atomic<std::uint8_t> shared{0};
};

template <typename T>
class QELvar final : public QELshvar {
  static_assert(std::is_arithmetic_v<T> && (sizeof(T) == 1 || sizeof(T) == 4 || sizeof(T) == 8),
                "a shared variable holds 1, 4 or 8 bytes");

 public:
  // Size and type code belong to T from the start, so a mirror that was never Init-ed still asks
  // its peer for the right type.
  QELvar() {
    size = sizeof(T);
    typeCode = ShareTypeCode<T>();
  }

  void Init(const char* var_name, int access, bool share) {
    value.store(T{});
    size = sizeof(T);
    typeCode = ShareTypeCode<T>();
    SetName(var_name);
    writable.store(static_cast<std::uint8_t>(access));
    MarkShared(share);
  }

  // Stores v and notifies the subscribers when it differs; a NaN differs from everything, so
  // it is stored and sent every time.
  void Set(const T& v) {
    if (value.load() == v) return;
    value.store(v);
    if (ShareVarSender send = GetShareVarSender()) send(*this, false);
  }

  void* GetValue(void* out) const override {
    const T v = value.load();
    std::memcpy(out, &v, sizeof v);
    return out;
  }
  QELshvar* Assign(const void* in) override {
    T v;
    if constexpr (std::is_same_v<T, bool>) {
      v = *static_cast<const unsigned char*>(in) != 0;  // a peer's byte may be any value
    } else {
      std::memcpy(&v, in, sizeof v);
    }
    value.store(v);
    return this;
  }
  void Publish(const char* var_name, int access) override { Init(var_name, access, true); }

  // Read and written directly by the program; a direct write notifies nobody.
  std::atomic<T> value{};
};

// The shared-variable list.
std::size_t SharedVarCount();
// The first variable entered under that name, or null.
QELshvar* FindSharedVar(const char* var_name);
