#pragma once
// The error registry: every error the operator may see is a number with a message template and
// the answers the operator may give, optionally narrowed to one device, one axis of it and up to
// three sub-codes. Raising an error picks the best-matching registration, formats an
// ErrorRecord and, when the filters accept it, posts it to the main panel (WM_APP+65, tag
// 'QELE'), whose thread shows and frees it.
//
// Threads: registrations happen during start-up and object construction, errors are formatted
// and raised from every thread, and the dump sorts the registry on the user-interface or a web
// thread. One reader-writer lock keeps them apart; formatting holds it only while choosing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/window_messages.h"

class QELhttpresource;

// Answers the operator may give (one button each, in this order) and display options.
enum ErrorFlags : std::int32_t {
  kErrorRetry = 1,
  kErrorRestart = 2,
  kErrorPowerOff = 4,
  kErrorIgnore = 8,
  kErrorMaintenance = 16,
  kErrorContinue = 32,
  kErrorRestartProgram = 128,
  kErrorReset = 256,
  kErrorReinit = 512,
  kErrorHexSubCodes = 0x10000,  // not an answer: sub-codes of the id text in hexadecimal
};

// Messages to the main panel's window.
constexpr std::uint32_t kWmPanelCommand = platform::kWmApp + 64;
constexpr std::uint32_t kWmErrorRecord = platform::kWmApp + 65;
// 'QELE', the first character in the most significant byte.
constexpr std::intptr_t kErrorRecordTag = 0x51454C45;

// Both texts of a record hold at most 511 characters.
constexpr std::size_t kErrorTextSize = 512;

// One registration, and the first part of every record. In the registry, message is the
// template; in a key, the free text of the raising code (or null); in a record, its own text.
struct ErrorEntry {
  std::int32_t unit = 0;  // 0 no device, -1 any device, else the unit number
  const char* unitName = nullptr;
  std::int32_t axis = -1;  // -1 no axis, -2 any axis, else the axis index
  const char* axisName = nullptr;
  std::int32_t code = 0;  // negative codes are the user-list results
  std::int32_t sub1 = 0;
  std::int32_t sub2 = 0;
  std::int32_t sub3 = 0;
  const char* message = nullptr;
  const char* idText = nullptr;
  std::int32_t flags = 0;
};

// A formatted error. It owns its texts (the names too, so that a record waiting in the panel's
// queue never points into a device that has been destroyed meanwhile). It travels as the
// payload of a window message; the panel's thread owns it from then on.
struct ErrorRecord final : ErrorEntry, platform::MessagePayload {
  static constexpr std::size_t kNameSize = 64;

  ErrorRecord() {
    message = messageText;
    idText = idTextBuffer;
  }
  ErrorRecord(const ErrorRecord&) = delete;
  ErrorRecord& operator=(const ErrorRecord&) = delete;

  // Copies a name into the record (at most 63 characters); null clears it.
  void SetUnitName(const char* name);
  void SetAxisName(const char* name);

  char messageText[kErrorTextSize] = {};
  char idTextBuffer[kErrorTextSize] = {};
  char unitNameText[kNameSize] = {};
  char axisNameText[kNameSize] = {};
};

// What the registry reads of a device. The device base implements it.
class ErrorDevice {
 public:
  virtual int ErrorUnitId() const = 0;
  virtual const char* ErrorUnitName() const = 0;
  // The name of an axis of the device, or null.
  virtual const char* ErrorAxisName(int axis) const = 0;

 protected:
  ~ErrorDevice() = default;
};

// The any-device marker: a registration for it matches every unit.
const ErrorDevice* AnyDevice();

// An axis argument of a registration, kept apart from the sub-codes so that the forms with and
// without an axis cannot be confused.
struct ErrorAxis {
  int index;
};

// A filter of raised records: false drops the record (the registry frees it).
class ErrorFilter {
 public:
  virtual bool FilterError(ErrorRecord* record) = 0;

 protected:
  ~ErrorFilter() = default;
};

// Gives the translated text (UTF-8) of a message for the error dump.
using ErrorTextTranslator = std::function<std::string(const char* text)>;

class ErrorRegistry {
 public:
  explicit ErrorRegistry(platform::MessageQueue& panel_queue = platform::MainWindowQueue())
      : queue_(panel_queue) {}
  ErrorRegistry(const ErrorRegistry&) = delete;
  ErrorRegistry& operator=(const ErrorRegistry&) = delete;

  // Registers (or re-registers: template and flags replace the first ones) an error. device is
  // null for a global error, AnyDevice() for every unit, else the device whose unit number and
  // names are taken. The template and names are copied.
  void Register(const ErrorDevice* device, int axis, int code, int sub1, int sub2, int sub3,
                const char* text, int flags);

  // Formats the record of a key; listing shows placeholders without values as "[Unit]" etc.
  std::unique_ptr<ErrorRecord> FormatError(const ErrorEntry& key, bool listing) const;

  // The key of a global error: no unit, no axis, the text (empty when null).
  static ErrorEntry GlobalKey(int code, int sub1, int sub2, int sub3, const char* text);
  // The key of a device's error.
  static ErrorEntry DeviceKey(const ErrorDevice* device, int axis, int code, int sub1, int sub2,
                              int sub3, const char* text);

  // Raises a global error through the application's filter: 1 when posted, 0 when filtered out
  // or when the post failed (the record is then freed and the loss logged).
  int RaiseError(int code, int sub1, int sub2, int sub3, const char* text);
  // Hands a formatted record on: through the automation object's filter first when asked
  // (device and automation errors), then the application's, then to the panel. Same result.
  int Deliver(std::unique_ptr<ErrorRecord> record, bool through_automation);
  // Posts a record to the panel's queue; 0 when the queue refuses it (freed and logged).
  int PostRecord(std::unique_ptr<ErrorRecord> record);

  // Formats a global error into the caller's record; always true.
  bool LookupError(ErrorRecord& out, int code, int sub1, int sub2, int sub3,
                   const char* text) const;

  // Sorts the registry by code, unit and sub-codes and lists every registration: to the
  // resource when given, else to "errors (<model>).txt".
  void DumpErrors(QELhttpresource* resource, const char* model_name,
                  const ErrorTextTranslator& translate);

  // Posts a panel command (WM_APP+64); false when the queue refuses it.
  bool PostPanelCommand(int command_id, int param);

  // Installed by their owners during start-up; null accepts everything. The filter must outlive
  // its installation.
  void SetApplicationFilter(ErrorFilter* filter) {
    app_filter_.store(filter, std::memory_order_release);
  }
  void SetAutomationFilter(ErrorFilter* filter) {
    auto_filter_.store(filter, std::memory_order_release);
  }
  // Uninstalls a filter that is going away (whichever role it holds).
  void RemoveFilter(ErrorFilter* filter);

  std::size_t Count() const;
  // A copy of the registrations in registry order.
  std::vector<ErrorEntry> Entries() const;

 private:
  const char* Intern(const char* text);  // call with mu_ held exclusively
  bool Choose(const ErrorEntry& key, ErrorEntry& chosen) const;

  platform::MessageQueue& queue_;
  std::atomic<ErrorFilter*> app_filter_{nullptr};
  std::atomic<ErrorFilter*> auto_filter_{nullptr};
  // Where a registration's code, unit, axis and sub-codes sit in entries_: a device registers
  // hundreds of texts, and a search of every entry for each made start-up quadratic.
  struct EntryKey {
    std::int32_t code, unit, axis, sub1, sub2, sub3;
    bool operator==(const EntryKey&) const = default;
  };
  struct EntryKeyHash {
    std::size_t operator()(const EntryKey& k) const;
  };
  static EntryKey KeyOf(const ErrorEntry& e) {
    return {e.code, e.unit, e.axis, e.sub1, e.sub2, e.sub3};
  }

  mutable std::shared_mutex mu_;
  std::vector<ErrorEntry> entries_;
  std::unordered_map<EntryKey, std::size_t, EntryKeyHash> index_;  // guarded by mu_
  // Templates and names live as long as the registry, whatever happens to their sources.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_set<std::string, TextHash, std::equal_to<>> texts_;
};

// The application's registry (process-wide, built on first use).
ErrorRegistry& GetErrorRegistry();

// Registration forms on the application's registry; the missing sub-codes are 0, the missing
// axis -1.
void RegisterError(const ErrorDevice* device, ErrorAxis axis, int code, int sub1, int sub2,
                   int sub3, const char* text, int flags);
void RegisterError(const ErrorDevice* device, ErrorAxis axis, int code, int sub1, int sub2,
                   const char* text, int flags);
void RegisterError(const ErrorDevice* device, ErrorAxis axis, int code, int sub1,
                   const char* text, int flags);
void RegisterError(const ErrorDevice* device, ErrorAxis axis, int code, const char* text,
                   int flags);
void RegisterError(const ErrorDevice* device, int code, int sub1, int sub2, int sub3,
                   const char* text, int flags);
void RegisterError(const ErrorDevice* device, int code, int sub1, int sub2, const char* text,
                   int flags);
void RegisterError(int code, int sub1, int sub2, int sub3, const char* text, int flags);
void RegisterError(int code, int sub1, int sub2, const char* text, int flags);
void RegisterError(int code, int sub1, const char* text, int flags);
void RegisterError(int code, const char* text, int flags);

// The framework's own registrations (900 to 905, texts of the sharing module), made at start-up.
void RegisterFrameworkErrorTexts(ErrorRegistry& registry);

// Formats a global error of the application's registry into the caller's record.
bool LookupError(ErrorRecord& out, int code, int sub1, int sub2, int sub3, const char* text);
