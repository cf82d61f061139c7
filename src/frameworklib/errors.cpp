/*
 * Turns error numbers into records for the operator: registrations are stored with their
 * templates, the one that fits a raised key best is chosen, and its template is expanded into a
 * record that passes the filters on its way to the panel's queue. A raise runs GlobalKey,
 * FormatError with Choose inside it, then Deliver and PostRecord, the record moving along as a
 * unique_ptr so that a drop frees it. The lock mu_ guards entries_, index_ and texts_, while the
 * two filters are atomics outside it. Interned texts are never erased, so a copied entry stays
 * usable after the lock is released.
 */
#include "frameworklib/errors.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "frameworklib/http_text.h"
#include "frameworklib/log.h"
#include "platform/files.h"

namespace {

// Recognized by its address: Register and DeviceKey compare against AnyDevice() before they would
// call a method of the device, so a second instance would not count as the marker by that test.
class AnyDeviceMarker final : public ErrorDevice {
 public:
  int ErrorUnitId() const override { return -1; }
  const char* ErrorUnitName() const override { return nullptr; }
  const char* ErrorAxisName(int) const override { return nullptr; }
};

void CopyName(char* out, std::size_t size, const char* name) {
  std::snprintf(out, size, "%s", name ? name : "");
}

// Bounded text of a record: appends are cut at 511 characters, never past the buffer.
class TextOut {
 public:
  // The buffer must hold kErrorTextSize bytes, as Put computes its room from that constant.
  // length_ stays at or below 511, which leaves space for the terminator.
  explicit TextOut(char* buffer) : buffer_(buffer) { buffer_[0] = '\0'; }
  void Put(std::string_view text) {
    const std::size_t room = kErrorTextSize - 1 - length_;
    const std::size_t n = std::min(room, text.size());
    std::memcpy(buffer_ + length_, text.data(), n);
    length_ += n;
    buffer_[length_] = '\0';
  }
  // The format attribute counts the hidden this as argument 1, hence 2 and 3.
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char piece[kErrorTextSize];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    // vsnprintf returns the length the text would have had, so 600 is clamped to the 511
    // characters really in piece; an error (negative) appends nothing.
    if (n > 0) Put(std::string_view(piece, std::min<std::size_t>(n, sizeof piece - 1)));
  }

 private:
  char* buffer_;
  std::size_t length_ = 0;
};

// These results bypass the registry: FormatError shows the fixed text and leaves the id text
// empty. Null means the code takes the normal path.
const char* UserListText(int code) {
  switch (code) {
    case -1: return "<Username already taken>";
    case -2: return "<Duplicated password>";
    case -3: return "<Password mismatch>";
    default: return nullptr;
  }
}

// Score of a candidate that matches the key's unit, axis and sub-codes from the first one on.
int MatchScore(const ErrorEntry& key, const ErrorEntry& e) {
  // Each weight exceeds the sum of those below it (32 against 16+8+4+2 = 30), so a matching unit
  // beats any agreement further down. A sub-code counts only if the ones before it match: key subs
  // 4,2,7 against 4,0,7 give 8, not 10.
  int score = 0;
  if (key.unit != 0 && e.unit == key.unit) score += 32;
  if (key.axis != -1 && e.axis == key.axis) score += 16;
  if (e.sub1 == key.sub1) {
    score += 8;
    if (e.sub2 == key.sub2) {
      score += 4;
      if (e.sub3 == key.sub3) score += 2;
    }
  }
  return score;
}

// How general a candidate is: a registration without sub-codes is the widest fallback.
int GenericScore(const ErrorEntry& e) {
  // A candidate narrowed by sub1 gets 0 and so is never a fallback, because Choose takes only
  // scores above its starting 0.
  if (e.sub1 != 0) return 0;
  if (e.sub2 != 0) return 8;
  if (e.sub3 != 0) return 12;
  return 14;
}

// Zeros before the last non-zero sub-code are kept so that positions stay readable: code 120, unit
// 3, axis 1 and subs 4,0,7 give "#120,U3:1,4,0,7". Units 0 and -1 and negative axes are left out.
void FormatIdText(const ErrorEntry& key, bool hex, char* out) {
  TextOut id(out);
  id.Printf("#%d", key.code);
  if (key.unit > 0) id.Printf(",U%d", key.unit);
  if (key.axis >= 0) id.Printf(":%d", key.axis);
  const int subs[3] = {key.sub1, key.sub2, key.sub3};
  int shown = 0;
  if (key.sub3 != 0) shown = 3;
  else if (key.sub2 != 0) shown = 2;
  else if (key.sub1 != 0) shown = 1;
  for (int i = 0; i < shown; ++i) {
    // The unsigned cast shows a negative sub-code as its 32-bit pattern, -1 as 0xFFFFFFFF.
    if (hex) id.Printf(",0x%X", static_cast<unsigned>(subs[i]));
    else id.Printf(",%d", subs[i]);
  }
}

// Fills the template's placeholders in one pass from left to right. Inserted texts are taken
// literally, so a free text holding a "$" is shown as it is and cannot expand again.
void ExpandTemplate(const char* tmpl, const ErrorRecord& r, const char* free_text, bool listing,
                    TextOut& out) {
  const char* u = r.unitName ? r.unitName : (listing ? "[UnitName]" : "");
  const char* a = r.axisName ? r.axisName : (listing ? "[AxisName]" : "");
  for (const char* p = tmpl; *p != '\0'; ++p) {
    if (*p != '$') {
      const char* next = std::strchr(p, '$');
      const std::size_t n = next ? static_cast<std::size_t>(next - p) : std::strlen(p);
      out.Put(std::string_view(p, n));
      // Stops on the last literal character, as the loop's ++p then moves to the '$' or the
      // terminator. n is at least 1 here because *p is not '$'.
      p += n - 1;
      continue;
    }
    const char c = p[1];
    if (c == '\0') break;  // a trailing "$" is dropped
    ++p;
    switch (c) {
      case '1': out.Printf("%d", r.sub1); break;
      case '2': out.Printf("%d", r.sub2); break;
      case '3': out.Printf("%d", r.sub3); break;
      case 'c': out.Printf("%d", r.code); break;
      case 'u':
        if (r.unitName) out.Printf("<%s unit>", u);
        else if (listing) out.Put("[Unit]");
        break;
      case 'a':
        if (r.axisName) out.Printf("<%s axis>", a);
        else if (listing) out.Put("[Axis]");
        break;
      case 'd':
        if (r.axisName) out.Printf("<%s:%s unit>", u, a);
        else if (r.unitName) out.Printf("<%s unit>", u);
        else if (listing) out.Put("[Unit:Axis]");
        break;
      case 'e':
      // Reads the finished id text, so FormatIdText must have run on the record first.
      case 'i': out.Put(r.idText); break;
      case 'm':
        if (listing) out.Put("[custom_message]");
        else if (free_text) out.Put(free_text);
        break;
      default: break;  // an unknown placeholder vanishes
    }
  }
}

void LogLine(const char* format, const char* text) { LogPrint(GetLog(), 0, format, text); }

// The model name becomes part of a file name: keep it inside the working folder.
std::string FileSafe(const char* name) {
  std::string s = name ? name : "";
  for (char& c : s)
    if (c == '/' || c == '\\' || c == ':') c = '_';
  return s;
}

}  // namespace

// The pointer is aimed at the record's own buffer, or set to null so that the formatting can tell
// a missing name from an empty one.
void ErrorRecord::SetUnitName(const char* name) {
  CopyName(unitNameText, sizeof unitNameText, name);
  unitName = name ? unitNameText : nullptr;
}

void ErrorRecord::SetAxisName(const char* name) {
  CopyName(axisNameText, sizeof axisNameText, name);
  axisName = name ? axisNameText : nullptr;
}

const ErrorDevice* AnyDevice() {
  static const AnyDeviceMarker marker;
  return &marker;
}

// Equal texts share one stored string. The set is node-based, so growth moves no string and the
// returned pointer stays valid as long as the registry.
const char* ErrorRegistry::Intern(const char* text) {
  if (text == nullptr) return nullptr;
  // Most texts are known already: no string is built for them.
  if (const auto it = texts_.find(std::string_view(text)); it != texts_.end()) return it->c_str();
  return texts_.emplace(text).first->c_str();
}

std::size_t ErrorRegistry::EntryKeyHash::operator()(const EntryKey& k) const {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // The multiplication after each xor makes a field's position count, so subs 1,2 and 2,1 are
  // mixed differently. The cast keeps a negative value such as axis -1 from being sign-extended
  // into the upper half.
  for (const std::int32_t v : {k.code, k.unit, k.axis, k.sub1, k.sub2, k.sub3})
    h = (h ^ static_cast<std::uint32_t>(v)) * 0x100000001b3ull;
  return static_cast<std::size_t>(h);
}

void ErrorRegistry::Register(const ErrorDevice* device, int axis, int code, int sub1, int sub2,
                             int sub3, const char* text, int flags) {
  const bool any = device == AnyDevice();
  // Must agree with the unit rule of Choose: 0 for a global error, -1 for the marker, else the
  // device's number.
  const int unit = device == nullptr ? 0 : any ? -1 : device->ErrorUnitId();
  std::unique_lock lock(mu_);
  const EntryKey key{code, unit, axis, sub1, sub2, sub3};
  std::size_t at = entries_.size();
  // A known key is overwritten in its old place, which keeps its rank in ties; a new one is
  // appended and indexed at the former size.
  if (const auto found = index_.find(key); found != index_.end()) {
    at = found->second;
  } else {
    entries_.emplace_back();
    index_.emplace(key, at);
  }
  // Taken only after emplace_back, which may move the whole vector.
  ErrorEntry& e = entries_[at];
  e.message = Intern(text);
  e.flags = flags;
  e.code = code;
  e.sub1 = sub1;
  e.sub2 = sub2;
  e.sub3 = sub3;
  e.axis = axis;
  e.unit = unit;
  // The device is called back while mu_ is held exclusively, so its name methods must not enter
  // the registry: the mutex is not recursive.
  if (device != nullptr && !any) {
    e.unitName = Intern(device->ErrorUnitName());
    if (axis >= 0) e.axisName = Intern(device->ErrorAxisName(axis));
  }
}

// Scans the entries of the code and keeps two leaders, the best match and the widest fallback; the
// fallback counts only if no candidate scored as a match. For key 904 with sub1 7 and no unit or
// axis, an entry with subs 0,0,0 matches with 0 but wins as fallback with 14. An entry with sub1 3
// gets 0 twice and is passed over.
bool ErrorRegistry::Choose(const ErrorEntry& key, ErrorEntry& chosen) const {
  std::shared_lock lock(mu_);
  const ErrorEntry* best_match = nullptr;
  int best_match_score = 0;
  const ErrorEntry* best_generic = nullptr;
  int best_generic_score = 0;
  for (const ErrorEntry& e : entries_) {
    if (e.code != key.code) continue;
    // A key of unit 3 accepts entries of unit 3 and -1 but not global ones (0). A key without a
    // unit skips this test; the axis test works the same way, with -2 as its wildcard.
    if (key.unit != 0 && e.unit != key.unit && e.unit != -1) continue;
    if (key.axis != -1 && e.axis != key.axis && e.axis != -2) continue;
    const int match = MatchScore(key, e);
    // Strictly greater, so among equal scores the earlier entry stays.
    if (match > best_match_score) {
      best_match = &e;
      best_match_score = match;
    }
    const int generic = GenericScore(e);
    if (generic > best_generic_score) {
      best_generic = &e;
      best_generic_score = generic;
    }
  }
  const ErrorEntry* winner = best_match ? best_match : best_generic;
  if (winner == nullptr) return false;
  // Copied because a registration or a dump may move the entries once the lock is gone.
  chosen = *winner;  // its texts are interned and outlive the lock
  return true;
}

std::unique_ptr<ErrorRecord> ErrorRegistry::FormatError(const ErrorEntry& key,
                                                        bool listing) const {
  auto r = std::make_unique<ErrorRecord>();
  r->unit = key.unit;
  r->axis = key.axis;
  r->code = key.code;
  r->sub1 = key.sub1;
  r->sub2 = key.sub2;
  r->sub3 = key.sub3;
  r->flags = key.flags;
  r->SetUnitName(key.unitName);
  r->SetAxisName(key.axisName);

  // Comes before the lookup, so a registration of codes -1 to -3 would have no effect on their
  // text.
  if (const char* text = UserListText(key.code)) {
    TextOut(r->messageText).Put(text);
    r->flags = kErrorContinue;
    return r;
  }

  ErrorEntry reg;
  const bool found = Choose(key, reg);
  // Either side can ask for hexadecimal, which is why the registration is chosen before the id
  // text is built.
  const bool hex = ((key.flags | (found ? reg.flags : 0)) & kErrorHexSubCodes) != 0;
  FormatIdText(key, hex, r->idTextBuffer);

  TextOut msg(r->messageText);
  if (found) {
    const char* tmpl = reg.message ? reg.message : "";
    ExpandTemplate(tmpl, *r, key.message, listing, msg);
    // A template without $m still shows the free text, at its end. In a listing the key is itself
    // a registration whose message is the template, so appending it would print the template
    // twice.
    if (!listing && std::strstr(tmpl, "$m") == nullptr && key.message) msg.Put(key.message);
    r->flags = reg.flags;
    return r;
  }

  // No registration fits: the text is built from the key alone, and flags 0 offers no answer. Zero
  // sub-codes are skipped here, unlike in the id text: code 120 with subs 4,0,7 and free text
  // "jam" gives "Error #120,4,7|jam".
  const char* u = r->unitName ? r->unitName : (listing ? "[UnitName]" : "");
  const char* a = r->axisName ? r->axisName : (listing ? "[AxisName]" : "");
  if (r->axisName) msg.Printf("<%s:%s unit>|", u, a);
  else if (r->unitName) msg.Printf("<%s unit>|", u);
  msg.Printf("Error #%d", key.code);
  for (int sub : {key.sub1, key.sub2, key.sub3})
    if (sub != 0) msg.Printf(",%d", sub);
  if (key.message) {
    msg.Put("|");
    msg.Put(key.message);
  }
  r->flags = 0;
  return r;
}

// The key only borrows the text, which must live until FormatError has copied it.
ErrorEntry ErrorRegistry::GlobalKey(int code, int sub1, int sub2, int sub3, const char* text) {
  ErrorEntry key;
  key.code = code;
  key.sub1 = sub1;
  key.sub2 = sub2;
  key.sub3 = sub3;
  key.message = text ? text : "";
  return key;
}

ErrorEntry ErrorRegistry::DeviceKey(const ErrorDevice* device, int axis, int code, int sub1,
                                    int sub2, int sub3, const char* text) {
  ErrorEntry key = GlobalKey(code, sub1, sub2, sub3, text);
  key.axis = axis;
  // With null or the marker the unit stays 0, although the axis is still taken over.
  if (device != nullptr && device != AnyDevice()) {
    key.unit = device->ErrorUnitId();
    key.unitName = device->ErrorUnitName();
    if (axis >= 0) key.axisName = device->ErrorAxisName(axis);
  }
  return key;
}

int ErrorRegistry::RaiseError(int code, int sub1, int sub2, int sub3, const char* text) {
  return Deliver(FormatError(GlobalKey(code, sub1, sub2, sub3, text), false), false);
}

int ErrorRegistry::Deliver(std::unique_ptr<ErrorRecord> record, bool through_automation) {
  if (through_automation) {
    ErrorFilter* f = auto_filter_.load(std::memory_order_acquire);
    // Returning destroys the record, so a filter must not keep the pointer of one it refuses. A
    // refusal here also means the application's filter never sees the record.
    if (f != nullptr && !f->FilterError(record.get())) return 0;
  }
  ErrorFilter* f = app_filter_.load(std::memory_order_acquire);
  if (f != nullptr && !f->FilterError(record.get())) return 0;
  return PostRecord(std::move(record));
}

int ErrorRegistry::PostRecord(std::unique_ptr<ErrorRecord> record) {
  platform::WindowMessage msg;
  msg.message = kWmErrorRecord;
  msg.wparam = kErrorRecordTag;
  // The address is taken before the move below empties record.
  msg.lparam = reinterpret_cast<std::intptr_t>(record.get());
  // Usable after Post only if the message was refused; once accepted, the panel's thread may
  // already have freed the record.
  ErrorRecord& r = *record;
  msg.payload = std::move(record);
  std::optional<platform::WindowMessage> refused = queue_.Post(std::move(msg));
  if (!refused) return 1;
  // The record comes back with the message and is freed with it.
  LogLine("error %s lost: panel queue refused it", r.idText);
  return 0;
}

bool ErrorRegistry::LookupError(ErrorRecord& out, int code, int sub1, int sub2, int sub3,
                                const char* text) const {
  std::unique_ptr<ErrorRecord> r = FormatError(GlobalKey(code, sub1, sub2, sub3, text), false);
  // Copied field by field because a record's pointers refer to its own buffers; they are aimed at
  // the caller's buffers here and never at r's, which is freed on return.
  out.unit = r->unit;
  out.axis = r->axis;
  out.code = r->code;
  out.sub1 = r->sub1;
  out.sub2 = r->sub2;
  out.sub3 = r->sub3;
  out.flags = r->flags;
  out.SetUnitName(r->unitName);
  out.SetAxisName(r->axisName);
  out.message = out.messageText;
  out.idText = out.idTextBuffer;
  std::memcpy(out.messageText, r->messageText, kErrorTextSize);
  std::memcpy(out.idTextBuffer, r->idTextBuffer, kErrorTextSize);
  return true;
}

void ErrorRegistry::DumpErrors(QELhttpresource* resource, const char* model_name,
                               const ErrorTextTranslator& translate) {
  std::vector<ErrorEntry> sorted;
  {
    // Exclusive, since the sort moves entries that Choose reads under the shared lock.
    std::unique_lock lock(mu_);
    LogPrint(GetLog(), 0, "dump_errors(%d entries)", static_cast<int>(entries_.size()));
    // In place, as the registry's order decides ties between equal candidates afterwards.
    auto before = [](const ErrorEntry& x, const ErrorEntry& y) {
      if (x.code != y.code) return x.code < y.code;
      if (x.unit != y.unit) return x.unit < y.unit;
      if (x.sub1 != y.sub1) return x.sub1 < y.sub1;
      if (x.sub2 != y.sub2) return x.sub2 < y.sub2;
      return x.sub3 < y.sub3;
    };
    std::stable_sort(entries_.begin(), entries_.end(), before);
    // Every position may have changed, so the index is renewed under the same lock; with stale
    // positions a re-registration would overwrite another entry.
    for (std::size_t i = 0; i < entries_.size(); ++i) index_[KeyOf(entries_[i])] = i;
    // The listing works on a copy after the lock is released: FormatError locks mu_ again through
    // Choose, and output may be slow.
    sorted = entries_;
  }

  platform::File file;
  if (resource == nullptr) {
    const std::string name = "errors (" + FileSafe(model_name) + ").txt";
    if (!file.Open(name, platform::File::Mode::Write, true)) return;
  }
  for (const ErrorEntry& e : sorted) {
    // The registration serves as its own key, so its names and its hexadecimal flag carry over
    // into the listed record.
    std::unique_ptr<ErrorRecord> r = FormatError(e, true);
    const std::string text = translate ? translate(r->message) : std::string(r->message);
    if (resource != nullptr) resource->Printf("%-24s %s<br>\n", r->idText, text.c_str());
    else file.Printf("%-24s %s\n", r->idText, text.c_str());
  }
}

bool ErrorRegistry::PostPanelCommand(int command_id, int param) {
  platform::WindowMessage msg;
  msg.message = kWmPanelCommand;
  msg.wparam = command_id;  // sign-extended
  msg.lparam = param;
  // Post gives back a refused message, so an empty result means success.
  if (!queue_.Post(std::move(msg))) return true;
  LogPrint(GetLog(), 0, "panel command %d lost: panel queue refused it", command_id);
  return false;
}

void ErrorRegistry::RemoveFilter(ErrorFilter* filter) {
  ErrorFilter* expected = filter;
  app_filter_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  // A failed exchange has written the slot's current value into expected, so it is set again
  // before the second slot. Comparing first leaves a filter installed by another owner in place.
  expected = filter;
  auto_filter_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

std::size_t ErrorRegistry::Count() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

// The pointers in the copies refer to interned texts, so they must not be used beyond the
// registry's life.
std::vector<ErrorEntry> ErrorRegistry::Entries() const {
  std::shared_lock lock(mu_);
  return entries_;
}

ErrorRegistry& GetErrorRegistry() {
  // Never destroyed: threads may still raise errors while the process exits.
  static ErrorRegistry* registry = new ErrorRegistry;
  return *registry;
}

void RegisterError(const ErrorDevice* device, ErrorAxis axis, int code, int sub1, int sub2,
                   int sub3, const char* text, int flags) {
  GetErrorRegistry().Register(device, axis.index, code, sub1, sub2, sub3, text, flags);
}
void RegisterError(const ErrorDevice* device, ErrorAxis axis, int code, int sub1, int sub2,
                   const char* text, int flags) {
  RegisterError(device, axis, code, sub1, sub2, 0, text, flags);
}
void RegisterError(const ErrorDevice* device, ErrorAxis axis, int code, int sub1,
                   const char* text, int flags) {
  RegisterError(device, axis, code, sub1, 0, 0, text, flags);
}
void RegisterError(const ErrorDevice* device, ErrorAxis axis, int code, const char* text,
                   int flags) {
  RegisterError(device, axis, code, 0, 0, 0, text, flags);
}
void RegisterError(const ErrorDevice* device, int code, int sub1, int sub2, int sub3,
                   const char* text, int flags) {
  RegisterError(device, ErrorAxis{-1}, code, sub1, sub2, sub3, text, flags);
}
void RegisterError(const ErrorDevice* device, int code, int sub1, int sub2, const char* text,
                   int flags) {
  RegisterError(device, ErrorAxis{-1}, code, sub1, sub2, 0, text, flags);
}
void RegisterError(int code, int sub1, int sub2, int sub3, const char* text, int flags) {
  RegisterError(nullptr, ErrorAxis{-1}, code, sub1, sub2, sub3, text, flags);
}
void RegisterError(int code, int sub1, int sub2, const char* text, int flags) {
  RegisterError(nullptr, ErrorAxis{-1}, code, sub1, sub2, 0, text, flags);
}
// The position of the text tells the forms apart: (120, 4, text, flags) becomes code 120, subs
// 4,0,0, no device and axis -1.
void RegisterError(int code, int sub1, const char* text, int flags) {
  RegisterError(nullptr, ErrorAxis{-1}, code, sub1, 0, 0, text, flags);
}
void RegisterError(int code, const char* text, int flags) {
  RegisterError(nullptr, ErrorAxis{-1}, code, 0, 0, 0, text, flags);
}

void RegisterFrameworkErrorTexts(ErrorRegistry& registry) {
  const struct {
    int code;
    const char* text;
  } texts[] = {
      {900, "$m"},
      {901, "Shared Object Not Found!|$m"},
      {902, "Shared Object Type Mismatch!|$m"},
      {903, "Shared Object Bad Access!|$m"},
      {904, "$m|Queue Overrun!"},
      {905, "$m|Connection Lost!"},
  };
  for (const auto& t : texts)
    registry.Register(nullptr, -1, t.code, 0, 0, 0, t.text, kErrorContinue);
}

bool LookupError(ErrorRecord& out, int code, int sub1, int sub2, int sub3, const char* text) {
  return GetErrorRegistry().LookupError(out, code, sub1, sub2, sub3, text);
}
