/*
 * Keeps a parameter's number or text in step with its bound variable, the file text, keyboard
 * input and the registry. Constructors and Init methods pass through SetUpNumber or SetUpText,
 * which fill the fields and then register the object. Input text goes to SetTextLocked, which
 * tries the options, then the rules of the type, and writes the bound variable. Methods ending in
 * Locked expect mu_ to be held; AfterChange and Register take it themselves and run after its
 * release. From BeginEdit to EndEdit or CancelEdit the variable stays untouched and changes are
 * not announced.
 */
#include "frameworklib/parm.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "frameworklib/display_format.h"
#include "frameworklib/parm_file.h"
#include "frameworklib/parm_registry.h"

namespace {

// One byte of every text field is kept for the terminating NUL.
constexpr std::size_t kTextChars = QELparm::kTextSize - 1;
constexpr std::string_view kNumericChars = "0123456789+-.";
constexpr std::string_view kSpaceChars = " \t\n\v\f\r";
constexpr int kNumericInputLength = 20;
constexpr int kStringInputLength = 63;
// Fits the longest dotted address, such as 255.255.255.255.
constexpr int kIpInputLength = 15;
// Three groups of two digits without separators.
constexpr int kTimeInputLength = 6;
constexpr int kDaysInMonth[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

using Text = char[QELparm::kTextSize];

// A string_view must not be built from a null pointer, so null becomes an empty text here.
std::string_view Arg(const char* s) { return s ? std::string_view(s) : std::string_view(); }
// Without a NUL, find gives npos and substr keeps the whole text.
std::string_view UpToNul(std::string_view s) { return s.substr(0, s.find('\0')); }

// Cuts the text at its first NUL or at kTextChars, whichever comes first, and terminates it. src
// must not lie inside dst, because memcpy does not allow overlap.
void CopyText(Text& dst, std::string_view src) {
  src = UpToNul(src).substr(0, kTextChars);
  if (!src.empty()) std::memcpy(dst, src.data(), src.size());  // an empty view may hold null
  dst[src.size()] = '\0';
}

std::string_view View(const Text& s) { return {s, ::strnlen(s, QELparm::kTextSize)}; }

// These range tests depend on the order of ParmType: the integers up to UInt32, then the floating
// types up to Double, then the text types.
bool IsTextType(ParmType t) { return t > ParmType::Double; }
bool IsIntegerType(ParmType t) { return t <= ParmType::UInt32; }
bool IsSignedInteger(ParmType t) {
  return t == ParmType::Int8 || t == ParmType::Int16 || t == ParmType::Int32;
}
// Checks a type handed in from outside before a switch or a range test relies on it; InitNumber
// and Redefine use it.
bool IsValidType(ParmType t) { return t >= ParmType::Int8 && t <= ParmType::Date; }

// Truncation toward zero that stays defined for every double: NaN gives 0, values beyond the
// 64-bit range saturate.
std::int64_t Truncate(double v) {
  if (std::isnan(v)) return 0;
  // Slightly below 2 to the power 63 (about 9.223e18), so that the cast below stays within the
  // range of the 64-bit integer.
  constexpr double kLimit = 9.2e18;
  if (v >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (v <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Integers wrap as the machine's conversion through a 64-bit integer does.
template <class T>
void PutInteger(void* variable, double v) {
  *static_cast<T*>(variable) = static_cast<T>(Truncate(v));
}

// Converting a double beyond float's range is undefined in C++, so such values become infinity
// first. NaN fails both comparisons and passes through the cast.
float ToFloat(double v) {
  if (v > FLT_MAX) return std::numeric_limits<float>::infinity();
  if (v < -FLT_MAX) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

// A zero offset leaves the number as it is, so that a negative zero still shows its sign.
double WithOffset(double value, double offset) { return offset == 0 ? value : value + offset; }

// NaN never equals itself; without the second test a variable holding NaN would count as changed
// at every check.
bool SameNumber(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // The first vsnprintf, which only measures, uses up args, so the second pass needs its own copy.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  if (n > 0) {
    // vsnprintf also writes a NUL, so the string gets one byte more for the call and is trimmed
    // afterwards.
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, copy);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(copy);
  return out;
}

// Applies a checked display format (see DisplayFormatFits) to one argument, cut to a text field.
template <class T>
std::string ApplyFormat(const std::string& format, T arg) {
  char buf[QELparm::kTextSize];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int n = std::snprintf(buf, sizeof buf, format.c_str(), arg);
#pragma GCC diagnostic pop
  if (n < 0) return {};
  // snprintf returns the full length even when it had to cut the text, hence the limit to what buf
  // really holds.
  return std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), kTextChars));
}

enum class NumberScan : std::uint8_t { None, Number, Bad };

// Reads a number as "%lf" does, independent of the locale: leading white space, an optional
// sign, a decimal number. Infinity, not-a-number and numbers beyond double's range are Bad.
NumberScan ScanNumber(std::string_view s, double& out) {
  std::size_t i = s.find_first_not_of(kSpaceChars);
  if (i == std::string_view::npos) return NumberScan::None;
  // from_chars does not accept a leading plus, so it is skipped by hand. The test after it keeps a
  // second sign, as in "+-5", from being read as the number's own.
  if (s[i] == '+') {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) return NumberScan::None;
  }
  double v = 0;
  // Reading stops at the first character that does not belong to the number, so "12abc" gives 12;
  // IsWholeNumber is the strict form.
  const auto [ptr, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
  // A lone "-" or "+" also ends up here; SetNumberLocked turns this result into its sign marker.
  if (ec == std::errc::invalid_argument) return NumberScan::None;
  if (ec != std::errc() || !std::isfinite(v)) return NumberScan::Bad;
  out = v;
  return NumberScan::Number;
}

// True when the whole text, blanks around it aside, is one number.
bool IsWholeNumber(std::string_view s, double& out) {
  const std::size_t first = s.find_first_not_of(kSpaceChars);
  if (first == std::string_view::npos) return false;
  // first is valid here, so at least one character is not blank and find_last_not_of finds a
  // position at or after it.
  s = s.substr(first, s.find_last_not_of(kSpaceChars) - first + 1);
  if (s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Reaching the end of the text is what sets this apart from ScanNumber: "12 mm" is refused.
  return ec == std::errc() && ptr == s.data() + s.size() && std::isfinite(out);
}

// Reads an integer as scanf's "%d" does (width 0: no limit): leading white space, an optional
// sign and digits, counting the sign and digits against the width. Saturates where scanf would
// overflow.
bool ScanInt(std::string_view s, std::size_t& pos, std::size_t width, long long& out) {
  while (pos < s.size() && kSpaceChars.find(s[pos]) != std::string_view::npos) ++pos;
  // The width counts from the first character that is not a blank, since pos has already moved
  // past the blanks.
  const std::size_t limit = width > 0 ? std::min(s.size(), pos + width) : s.size();
  std::size_t i = pos;
  bool negative = false;
  if (i < limit && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::size_t first_digit = i;
  long long v = 0;
  // From 10^12 on further digits are consumed but no longer added, so v cannot overflow and pos
  // still ends after the whole number.
  for (; i < limit && s[i] >= '0' && s[i] <= '9'; ++i)
    if (v < 1'000'000'000'000LL) v = v * 10 + (s[i] - '0');
  // A sign alone is no number. out keeps its value, but pos has already passed the leading blanks.
  if (i == first_digit) return false;
  pos = i;
  out = negative ? -v : v;
  return true;
}

bool ValidIpAddress(std::string_view s) {
  std::size_t pos = 0;
  long long part[4];
  for (int k = 0; k < 4; ++k) {
    if (k > 0) {
      if (pos >= s.size() || s[pos] != '.') return false;
      ++pos;
    }
    if (!ScanInt(s, pos, 0, part[k])) return false;
    // ScanInt accepts a sign, so the lower limit has to be tested as well.
    if (part[k] < 0 || part[k] > 255) return false;
  }
  return part[0] != 0;
}

// The three two-digit groups of a time or date text; false when one cannot be read.
bool ReadGroups(std::string_view s, long long (&g)[3]) {
  // pos carries on from group to group, so "123045" gives 12, 30 and 45.
  std::size_t pos = 0;
  for (auto& v : g)
    if (!ScanInt(s, pos, 2, v)) return false;
  return true;
}

std::string GroupsText(std::string_view s, const char* format) {
  // Groups that cannot be read stay 0 and end the reading: "12" with the time format gives
  // 12:00:00.
  long long g[3] = {0, 0, 0};
  std::size_t pos = 0;
  for (auto& v : g)
    if (!ScanInt(s, pos, 2, v)) break;
  return Printf(format, static_cast<int>(g[0]), static_cast<int>(g[1]), static_cast<int>(g[2]));
}

// Local midnight of a date in 2000 + year, with daylight-saving time taken as not in force.
double LocalMidnight(int day, int month, int year) {
  std::tm t{};
  t.tm_mday = day;
  // std::tm counts months from 0 and years from 1900, so year 24 becomes 124.
  t.tm_mon = month - 1;
  t.tm_year = 100 + year;
  t.tm_isdst = 0;
  return static_cast<double>(std::mktime(&t));
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    // With a signed char, bytes from 0x80 up would be negative, compare below 0x20 and be escaped
    // as control characters; as unsigned char they are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20)
          out += Printf("\\u%04x", c);
        else
          out += ch;
    }
  }
  return out + "\"";
}

// A double as the web list shows it; JSON has no spelling for infinity or not-a-number.
std::string JsonReal(double v) { return std::isfinite(v) ? Printf("%lf", v) : "null"; }
std::string JsonSigned(double v) { return std::to_string(Truncate(v)); }
std::string JsonUnsigned(double v) {
  // The two casts keep the low 32 bits: 5 stays 5, while -1 becomes 4294967295.
  return std::to_string(static_cast<std::uint32_t>(static_cast<std::uint64_t>(Truncate(v))));
}

// options is an array ended by a null pointer; a null array gives an empty list, which means no
// options.
std::vector<std::string> CopyOptions(const char* const* options) {
  std::vector<std::string> out;
  for (; options && *options; ++options) out.emplace_back(*options);
  return out;
}

// NUL-separated option texts, ended by an empty text or the end of the block.
std::vector<std::string> ParseOptionList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const std::size_t nul = list.find('\0');
    const std::string_view text = list.substr(0, nul);
    if (text.empty()) break;
    out.emplace_back(text);
    if (nul == std::string_view::npos) break;
    list.remove_prefix(nul + 1);
  }
  return out;
}

}  // namespace

// Neither this constructor nor the tagged one enters the object in the registry; for an object
// built this way an Init method does that.
QELparm::QELparm() = default;

QELparm::QELparm(DummyTag) {}

// The copy takes over the bound variable, the id and the registry pointer, but is not entered in
// the registry's tables, which go on naming the original. Both objects then write to the same
// variable.
QELparm::QELparm(const QELparm& other) {
  std::lock_guard lock(other.mu_);
  std::memcpy(name_, other.name_, sizeof name_);
  options_ = other.options_;
  page_.store(other.page_.load());
  id_.store(other.id_.load());
  editing_ = other.editing_;
  numeric_input_ = other.numeric_input_;
  max_input_length_ = other.max_input_length_;
  std::memcpy(default_text_, other.default_text_, sizeof default_text_);
  std::memcpy(text_, other.text_, sizeof text_);
  std::memcpy(saved_text_, other.saved_text_, sizeof saved_text_);
  min_ = other.min_;
  max_ = other.max_;
  default_value_ = other.default_value_;
  value_ = other.value_;
  offset_ = other.offset_;
  saved_value_ = other.saved_value_;
  type_ = other.type_;
  sign_marker_ = other.sign_marker_;
  format_ = other.format_;
  format_usable_ = other.format_usable_;
  rejected_chars_ = other.rejected_chars_;
  file_group_.store(other.file_group_.load());
  variable_ = other.variable_;
  variable_size_ = other.variable_size_;
  text_fits_variable_ = other.text_fits_variable_;
  noted_value_ = other.noted_value_;
  subscribers_.store(other.subscribers_.load());
  share_writable_.store(other.share_writable_.load());
  share_name_ = other.share_name_;
  registry_.store(other.registry_.load());
}

// Takes over only the current text or number, chosen by this object's own type. Name, range,
// format, options and bound variable stay its own.
QELparm& QELparm::operator=(const QELparm& other) {
  if (this == &other) return *this;
  // scoped_lock takes both mutexes without deadlock even when another thread assigns the other way
  // round. The self test above is needed because both would then be the same mutex.
  std::scoped_lock lock(mu_, other.mu_);
  if (IsTextType(type_))
    std::memcpy(text_, other.text_, sizeof text_);
  else
    value_ = other.value_;
  return *this;
}

QELparm::~QELparm() = default;

// In each numeric constructor the type tag has to match the variable's C++ type, because the
// variable is kept as void* and later accessed by the tag.
QELparm::QELparm(const char* name, std::int8_t min, std::int8_t def, std::int8_t max,
                 std::int8_t* variable, int id, const char* format) {
  SetUpNumber(ParmType::Int8, name, min, def, max, variable, id, format, nullptr);
}
// The only numeric constructor with an option list; the value is then the index into it.
QELparm::QELparm(const char* name, std::uint8_t min, std::uint8_t def, std::uint8_t max,
                 std::uint8_t* variable, int id, const char* const* options, const char* format) {
  SetUpNumber(ParmType::UInt8, name, min, def, max, variable, id, format, options);
}
QELparm::QELparm(const char* name, std::int16_t min, std::int16_t def, std::int16_t max,
                 std::int16_t* variable, int id, const char* format) {
  SetUpNumber(ParmType::Int16, name, min, def, max, variable, id, format, nullptr);
}
QELparm::QELparm(const char* name, std::uint16_t min, std::uint16_t def, std::uint16_t max,
                 std::uint16_t* variable, int id, const char* format) {
  SetUpNumber(ParmType::UInt16, name, min, def, max, variable, id, format, nullptr);
}
QELparm::QELparm(const char* name, std::int32_t min, std::int32_t def, std::int32_t max,
                 std::int32_t* variable, int id, const char* format) {
  SetUpNumber(ParmType::Int32, name, min, def, max, variable, id, format, nullptr);
}
QELparm::QELparm(const char* name, std::uint32_t min, std::uint32_t def, std::uint32_t max,
                 std::uint32_t* variable, int id, const char* format) {
  SetUpNumber(ParmType::UInt32, name, min, def, max, variable, id, format, nullptr);
}
QELparm::QELparm(const char* name, float min, float def, float max, float* variable, int id,
                 const char* format) {
  SetUpNumber(ParmType::Float, name, min, def, max, variable, id, format, nullptr);
}
QELparm::QELparm(const char* name, double min, double def, double max, double* variable, int id,
                 const char* format) {
  SetUpNumber(ParmType::Double, name, min, def, max, variable, id, format, nullptr);
}
// Without a variable text_ is the only copy of the value, and SetUpText gets size 0.
QELparm::QELparm(const char* name, const char* default_text, std::nullptr_t, int id,
                 const char* format, const char* rejected_chars) {
  SetUpText(name, default_text, nullptr, 0, id, format, rejected_chars, nullptr);
}
QELparm::QELparm(const char* name, const char* default_text, std::nullptr_t, int id,
                 const char* const* options) {
  SetUpText(name, default_text, nullptr, 0, id, "%s", nullptr, options);
}
QELparm::QELparm(const char* name, const char* default_text, int id, const char* format,
                 const char* rejected_chars) {
  SetUpText(name, default_text, nullptr, 0, id, format, rejected_chars, nullptr);
}

void QELparm::InitInt32(const char* name, std::int32_t min, std::int32_t def, std::int32_t max,
                        const char* format, int id) {
  SetUpNumber(ParmType::Int32, name, min, def, max, nullptr, id, format, nullptr);
}
void QELparm::InitDouble(const char* name, double min, double def, double max, const char* format,
                         int id) {
  SetUpNumber(ParmType::Double, name, min, def, max, nullptr, id, format, nullptr);
}
// The format also picks the type: "%N", "%D" and "%T" make an address, a date and a time, any
// other format a plain string.
void QELparm::InitString(const char* name, const char* default_text, const char* format, int id,
                         const char* rejected_chars) {
  SetUpText(name, default_text, nullptr, 0, id, format, rejected_chars, nullptr);
}
// The range is 0 to 100 however long the list is. An index beyond the list is accepted and shown
// as a number.
void QELparm::InitOptions(const char* name, const char* const* options, int id) {
  SetUpNumber(ParmType::UInt8, name, 0, 0, 100, nullptr, id, nullptr, options);
}
void QELparm::InitNumber(ParmType type, const char* name, double min, double def, double max,
                         void* variable, int id, const char* format, const char* const* options) {
  // A text type would leave SetUpNumber with a numeric set-up under a text tag, so it is refused
  // before any field changes.
  if (!IsValidType(type) || IsTextType(type))
    throw std::logic_error("InitNumber needs a numeric parameter type");
  SetUpNumber(type, name, min, def, max, variable, id, format, options);
}

// Every number passes through double, which holds all 8, 16 and 32-bit integers and every float
// exactly. Calling it again on an existing object replaces its whole definition and sets the value
// to the default.
void QELparm::SetUpNumber(ParmType type, const char* name, double min, double def, double max,
                          void* variable, int id, const char* format, const char* const* options) {
  {
    std::lock_guard lock(mu_);
    CopyText(name_, Arg(name));
    format_ = std::string(Arg(format));
    min_ = min;
    max_ = max;
    default_value_ = def;
    value_ = def;
    type_ = type;
    // Has to follow type_, min_ and max_, from which it derives the characters.
    SetDefaultRejectedLocked();
    numeric_input_ = true;
    max_input_length_ = kNumericInputLength;
    variable_ = variable;
    // Only texts need a size; a number's width follows from type_.
    variable_size_ = 0;
    options_ = CopyOptions(options);
    default_text_[0] = text_[0] = saved_text_[0] = '\0';
    sign_marker_ = 0;
    offset_ = 0;
    editing_ = false;
    // Checked once whenever the format or type is set, so that GetTextLocked need not examine the
    // format at each display.
    format_usable_ = DisplayFormatFits(type_, format_);
  }
  page_.store(nullptr);
  // Outside the block, because Register locks mu_ again through IsNamed and StoreToVariable.
  Register(id);
}

void QELparm::SetUpText(const char* name, const char* default_text, char* variable,
                        std::size_t variable_size, int id, const char* format,
                        const char* rejected_chars, const char* const* options) {
  {
    std::lock_guard lock(mu_);
    CopyText(name_, Arg(name));
    CopyText(default_text_, Arg(default_text));
    // Taken from the stored default rather than the argument, so all three texts have the same
    // cut.
    CopyText(text_, View(default_text_));
    CopyText(saved_text_, View(default_text_));
    format_ = std::string(Arg(format));
    variable_ = variable;
    variable_size_ = variable ? variable_size : 0;
    options_ = CopyOptions(options);
    if (format_ == "%N") {
      type_ = ParmType::IpAddress;
      numeric_input_ = true;
      max_input_length_ = kIpInputLength;
      // Signs are refused but the dot is needed between the parts; times and dates below refuse
      // the dot too.
      rejected_chars_ = "+-";
    } else if (format_ == "%D" || format_ == "%T") {
      type_ = format_ == "%D" ? ParmType::Date : ParmType::Time;
      numeric_input_ = true;
      max_input_length_ = kTimeInputLength;
      rejected_chars_ = "+-.";
    } else {
      type_ = ParmType::String;
      numeric_input_ = false;
      max_input_length_ = kStringInputLength;
      // No set and an empty set differ: without one SetTextLocked copies the input as it is, with
      // one it goes through the text character by character.
      rejected_chars_ = rejected_chars ? std::optional<std::string>(rejected_chars) : std::nullopt;
    }
    saved_value_ = min_ = max_ = default_value_ = value_ = 0;
    sign_marker_ = 0;
    offset_ = 0;
    editing_ = false;
    format_usable_ = DisplayFormatFits(type_, format_);
  }
  page_.store(nullptr);
  Register(id);
}

// An integer from 0 to 100 rejects ".+-", one from -10 to 10 only the dot. Equal limits mean no
// limit, so signs stay allowed even when both are 0.
void QELparm::SetDefaultRejectedLocked() {
  const bool non_negative_range = max_ - min_ > 0 && min_ >= 0;
  if (IsIntegerType(type_))
    rejected_chars_ = non_negative_range ? ".+-" : ".";
  else
    rejected_chars_ = non_negative_range ? "+-" : "";
}

void QELparm::Register(int id) {
  ParmRegistry& registry = ParmRegistry::Current();
  // Entered first: a named parameter refused after Load leaves no trace in the tables.
  registry.Enter(*this, id, IsNamed());
  registry_.store(&registry, std::memory_order_release);
  id_.store(id, std::memory_order_release);
  // Puts the default into the bound variable at once, so the program sees a defined value before
  // any file is loaded.
  StoreToVariable();
}

bool QELparm::Loading() const {
  const ParmRegistry* r = registry_.load(std::memory_order_acquire);
  return r && r->Loading();
}

// Runs once the new value is stored. Nothing is sent or counted before registration or while the
// registry loads, so reading the file does not mark parameters as changed. mu_ must be free, both
// for the lock below and for SendToPeers, which is handed this object.
void QELparm::AfterChange(bool send_to_peers) {
  ParmRegistry* r = registry_.load(std::memory_order_acquire);
  if (!r || r->Loading()) return;
  if (send_to_peers) r->SendToPeers(*this);
  int group = -1;
  {
    std::lock_guard lock(mu_);
    // A parameter without a name keeps group -1, but its change is still reported.
    if (name_[0] != '\0') group = file_group_.load(std::memory_order_acquire);
  }
  r->CountChange(group);
}

QELparm* QELparm::Find(const char* name) { return ParmRegistry::Current().Find(Arg(name)); }

// Find returns the registry's dummy for an unknown name; this variant turns it into null so that a
// caller can test for it.
QELparm* QELparm::FindExisting(const char* name) {
  ParmRegistry& registry = ParmRegistry::Current();
  QELparm* p = registry.Find(Arg(name));
  return p != &registry.Dummy() ? p : nullptr;
}
QELparm& QELparm::ById(int id) { return ParmRegistry::Current().ByIdStrict(id); }
bool QELparm::Load() { return ParmRegistry::Current().Load(); }
bool QELparm::SaveChanged(bool pick_up_variables) {
  return ParmRegistry::Current().SaveChanged(pick_up_variables);
}
std::optional<std::string> QELparm::ReadFileValue(const char* name) {
  return parm_file::ReadFileValue(Arg(name));
}

QELparm& ParmsById::operator[](int id) const { return ParmRegistry::Current().ById(id); }

// Separate from the string_view form so that a null pointer counts as an empty text.
bool QELparm::SetText(const char* text, bool notify_peers) {
  return SetText(Arg(text), notify_peers);
}

bool QELparm::SetText(std::string_view text, bool notify_peers) {
  // result tells the caller whether the text was accepted, tail whether the change has to be
  // announced. They differ while editing, when an accepted text gives true and false.
  After after;
  {
    std::lock_guard lock(mu_);
    after = SetTextLocked(UpToNul(text));
  }
  if (after.tail) AfterChange(notify_peers);
  return after.result;
}

bool QELparm::SetFileText(std::string_view text) {
  After after;
  {
    std::lock_guard lock(mu_);
    text = UpToNul(text);
    // A number type's file text is its number (an option's index): read as a number first, so
    // that an option whose text is another number's digits never takes it. A text that is no
    // number (an option's own text, written by hand) still selects its option.
    double number = 0;
    // With the options "1" and "0", the file text "1" means index 1, the option "0". SetTextLocked
    // alone would match the first option's text and choose index 0.
    if (!IsTextType(type_) && IsWholeNumber(text, number)) {
      after = SetNumberLocked(text);
    } else {
      after = SetTextLocked(text);
    }
  }
  // Values from the file are not sent to peers.
  if (after.tail) AfterChange(false);
  return after.result;
}

// Option texts come first and must match exactly, for every type. A match sets both text_ and the
// index, whatever the range says; only unmatched input goes on to the rules of the type.
QELparm::After QELparm::SetTextLocked(std::string_view input) {
  for (std::size_t i = 0; i < options_.size(); ++i) {
    if (input != options_[i]) continue;
    CopyText(text_, input);
    value_ = static_cast<double>(i);
    sign_marker_ = 0;
    StoreToVariableLocked();
    return {true, !editing_};
  }
  // No option matched: a number may still select one by its index; a text type keeps -1.
  const double unmatched_value = options_.empty() ? value_ : -1;

  switch (type_) {
    case ParmType::String: {
      if (!rejected_chars_) {
        CopyText(text_, input);
      } else {
        std::string kept;
        for (const char c : input) {
          // The limit counts kept characters, so rejected ones do not use up room.
          if (kept.size() == kTextChars) break;
          if (numeric_input_ && kNumericChars.find(c) == std::string_view::npos) continue;
          if (rejected_chars_->find(c) != std::string::npos) continue;
          kept += c;
        }
        CopyText(text_, kept);
      }
      value_ = unmatched_value;
      StoreToVariableLocked();
      return {true, !editing_};
    }
    case ParmType::IpAddress: {
      const bool valid = ValidIpAddress(input);
      if (valid || editing_) CopyText(text_, input);  // the keyboard shows what is typed
      // A half-typed address stays in text_ for the keyboard, but the number and the bound
      // variable do not follow it.
      if (!valid) return {false, false};
      value_ = unmatched_value;
      StoreToVariableLocked();
      return {true, !editing_};
    }
    case ParmType::Time:
    case ParmType::Date: {
      // Missing digits count as 0: "1230" becomes "123000", that is 12:30:00, and the value is 12
      // * 3600 + 30 * 60 = 45000 seconds.
      std::string padded(input.substr(0, 6));
      padded.resize(6, '0');
      long long g[3];
      bool ok = ReadGroups(padded, g);
      double number = 0;
      if (ok && type_ == ParmType::Time) {
        ok = g[0] >= 0 && g[0] <= 23 && g[1] >= 0 && g[1] <= 59 && g[2] >= 0 && g[2] <= 59;
        number = static_cast<double>(g[0] * 3600 + g[1] * 60 + g[2]);
      } else if (ok && !(g[0] == 0 && g[1] == 0 && g[2] == 0)) {
        const long long day = g[0], month = g[1], year = g[2];
        // Years start at 2008. The month is tested before it indexes kDaysInMonth, so the order of
        // the conditions matters.
        ok = year >= 8 && month >= 1 && month <= 12 && day >= 1 && day <= kDaysInMonth[month - 1];
        if (ok)
          number =
              LocalMidnight(static_cast<int>(day), static_cast<int>(month), static_cast<int>(year));
      }
      if (ok || editing_) {
        CopyText(text_, padded);
        // An impossible time or date that is still being typed has the value 0 until it becomes
        // valid.
        value_ = ok ? number : 0;
      }
      // Times and dates are neither written back nor counted nor sent.
      return {ok, false};
    }
    default: return SetNumberLocked(input);
  }
}

// Takes "on", "off" or a number, and checks the range after removing the offset. It does not look
// at the options, which lets SetFileText use it to set an index directly.
QELparm::After QELparm::SetNumberLocked(std::string_view input) {
  double number = 0;
  std::int8_t sign = 0;
  if (input == "off") {
    number = 0;
  } else if (input == "on") {
    number = 1;
  } else {
    switch (ScanNumber(input, number)) {
      // A number too large for a double, or infinity, is refused outright, even while editing, so
      // the display keeps the previous one.
      case NumberScan::Bad: return {false, false};
      case NumberScan::None:
        number = 0;
        // Without digits the number is 0, but a leading sign is remembered so that GetTextLocked
        // can show "-0" or "+0" while the user goes on typing.
        if (!input.empty() && input[0] == '-')
          sign = -1;
        else if (!input.empty() && input[0] == '+')
          sign = 1;
        break;
      case NumberScan::Number: break;
    }
  }
  // The text shows value plus offset, so input has it taken off: with an offset of 10, typing 25
  // stores 15, and the limits apply to the 15.
  const double v = number - offset_;
  if (!std::isfinite(v)) return {false, false};
  // Equal limits switch the range check off.
  if (min_ != max_ && (v < min_ || v > max_)) {
    // The keyboard shows the rejected number while typing; elsewhere nothing changes.
    if (editing_) {
      value_ = v;
      sign_marker_ = sign;
    }
    return {false, false};
  }
  value_ = v;
  sign_marker_ = sign;
  StoreToVariableLocked();
  return {true, !editing_};
}

bool QELparm::Set(int value, bool notify_peers) {
  return Set(static_cast<double>(value), notify_peers);
}

// Takes the stored number itself: unlike SetText it applies neither offset nor range. While
// editing, the variable is not written and Changed announces nothing.
bool QELparm::Set(double value, bool notify_peers) {
  {
    std::lock_guard lock(mu_);
    value_ = value;
    sign_marker_ = 0;
    StoreToVariableLocked();
  }
  Changed(notify_peers);
  return true;
}

void QELparm::Changed(bool notify_peers) {
  {
    std::lock_guard lock(mu_);
    // The flag is read under the lock, but AfterChange has to run after it is released.
    if (editing_) return;
  }
  AfterChange(notify_peers);
}

void QELparm::StoreToVariable() {
  std::lock_guard lock(mu_);
  StoreToVariableLocked();
}

void QELparm::LoadFromVariable() {
  std::lock_guard lock(mu_);
  LoadFromVariableLocked();
}

bool QELparm::VariableChanged() {
  std::lock_guard lock(mu_);
  return VariableChangedLocked();
}

void QELparm::StoreToVariableLocked() {
  // Half-typed values must not reach the running program; EndEdit writes the final one.
  if (editing_ || !variable_) return;
  if (IsTextType(type_)) {
    const std::string_view text = View(text_);
    // Needs a variable of at least one byte, the place of the NUL; with size 0 the subtraction
    // would wrap round.
    const std::size_t n = std::min(text.size(), variable_size_ - 1);
    auto* out = static_cast<char*>(variable_);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    // Cuts text_ to what was written, so that VariableChangedLocked finds both equal.
    if (text_fits_variable_) text_[n] = '\0';
    return;
  }
  const double v = value_;
  // The conversion may alter the number: 300 in a UInt8 is written as 44. noted_value_ then holds
  // 44, while value_ stays 300 until the variable is next read.
  switch (type_) {
    case ParmType::Int8: PutInteger<std::int8_t>(variable_, v); break;
    case ParmType::UInt8: PutInteger<std::uint8_t>(variable_, v); break;
    case ParmType::Int16: PutInteger<std::int16_t>(variable_, v); break;
    case ParmType::UInt16: PutInteger<std::uint16_t>(variable_, v); break;
    case ParmType::Int32: PutInteger<std::int32_t>(variable_, v); break;
    case ParmType::UInt32: PutInteger<std::uint32_t>(variable_, v); break;
    case ParmType::Float: *static_cast<float*>(variable_) = ToFloat(v); break;
    case ParmType::Double: *static_cast<double*>(variable_) = v; break;
    default: break;
  }
  // The saver's pick-up compares the variable with this, not with the value, so that showing
  // the parameter (which reads the variable into the value) cannot hide a direct write.
  noted_value_ = ReadVariableLocked();
}

// Callers make sure that variable_ is not null. Each of these types fits a double exactly, so
// comparing with noted_value_ is exact.
double QELparm::ReadVariableLocked() const {
  switch (type_) {
    case ParmType::Int8: return *static_cast<const std::int8_t*>(variable_);
    case ParmType::UInt8: return *static_cast<const std::uint8_t*>(variable_);
    case ParmType::Int16: return *static_cast<const std::int16_t*>(variable_);
    case ParmType::UInt16: return *static_cast<const std::uint16_t*>(variable_);
    case ParmType::Int32: return *static_cast<const std::int32_t*>(variable_);
    case ParmType::UInt32: return *static_cast<const std::uint32_t*>(variable_);
    case ParmType::Float: return *static_cast<const float*>(variable_);
    case ParmType::Double: return *static_cast<const double*>(variable_);
    default: return 0;
  }
}

namespace {
std::string_view VariableText(const void* variable, std::size_t size) {
  const auto* s = static_cast<const char*>(variable);
  // The program may fill the variable without a NUL, so the search stops at its size. The cut to
  // kTextChars makes the result comparable with text_.
  return std::string_view(s, ::strnlen(s, size)).substr(0, kTextChars);
}
}  // namespace

void QELparm::LoadFromVariableLocked() {
  // While editing, value_ and text_ hold what is being typed, and reading the variable would
  // overwrite it.
  if (editing_ || !variable_) return;
  if (IsTextType(type_))
    CopyText(text_, VariableText(variable_, variable_size_));
  else
    value_ = ReadVariableLocked();
}

bool QELparm::VariableChangedLocked() const {
  if (editing_ || !variable_) return false;
  // Texts are compared with text_ itself; only numbers have a separate noted value.
  if (IsTextType(type_)) return VariableText(variable_, variable_size_) != View(text_);
  return !SameNumber(ReadVariableLocked(), noted_value_);
}

// Finds values that the program wrote straight into the variable and takes them over. Returns true
// once per change, since the value read becomes the new reference. Unnamed parameters are passed
// over, as they have no line in the file.
bool QELparm::PickUpVariable() {
  std::lock_guard lock(mu_);
  if (name_[0] == '\0' || !VariableChangedLocked()) return false;
  LoadFromVariableLocked();
  if (!IsTextType(type_)) noted_value_ = value_;
  return true;
}

// Makes the current value the one that SavedValue and SavedText report, until the next BeginEdit
// or SetTextAndKeep.
void QELparm::KeepLoaded() {
  std::lock_guard lock(mu_);
  saved_value_ = value_;
  std::memcpy(saved_text_, text_, sizeof text_);
}

void QELparm::ResetToDefault() {
  bool tail;
  {
    std::lock_guard lock(mu_);
    if (IsTextType(type_))
      CopyText(text_, View(default_text_));
    else
      value_ = default_value_;
    sign_marker_ = 0;
    StoreToVariableLocked();
    // Read under the lock and used after it, because AfterChange locks mu_ itself.
    tail = !editing_;
  }
  if (tail) AfterChange(true);
}

void QELparm::SetDefaultValue(double def) {
  std::lock_guard lock(mu_);
  // Only the default changes; the current value follows at the next ResetToDefault.
  if (!IsTextType(type_)) default_value_ = def;
}

void QELparm::LimitTextToVariable() {
  std::lock_guard lock(mu_);
  if (type_ != ParmType::String || !variable_) return;
  text_fits_variable_ = true;
  // A variable of 16 bytes allows 15 characters; one longer than 64 bytes still allows only 63.
  max_input_length_ = std::min<int>(kStringInputLength, static_cast<int>(variable_size_) - 1);
  // Cuts a text that is already too long now, rather than at the next change.
  StoreToVariableLocked();
}

void QELparm::SetOptions(std::vector<std::string> options) {
  std::lock_guard lock(mu_);
  // value_ keeps its index, which may stand for a different text in the new list.
  options_ = std::move(options);
}

// Keeps the current value for CancelEdit and then sets editing_. Only a plain string hands back
// its text for further typing; the other types start with an empty input.
std::string QELparm::BeginEdit() {
  std::lock_guard lock(mu_);
  saved_value_ = value_;
  std::memcpy(saved_text_, text_, sizeof text_);
  editing_ = true;
  return type_ == ParmType::String ? std::string(View(text_)) : std::string();
}

void QELparm::EndEdit() {
  {
    std::lock_guard lock(mu_);
    // Must come before StoreToVariableLocked, which does nothing while editing_ is set.
    editing_ = false;
    sign_marker_ = 0;
    StoreToVariableLocked();
  }
  AfterChange(true);
}

// The variable was not written during the edit and nothing was announced, so restoring the saved
// copies is enough.
void QELparm::CancelEdit() {
  std::lock_guard lock(mu_);
  editing_ = false;
  value_ = saved_value_;
  std::memcpy(text_, saved_text_, sizeof text_);
  sign_marker_ = 0;
}

void QELparm::SetTextAndKeep(const char* text) {
  // SetText locks and releases mu_ itself, so the lock for the copies is taken only afterwards. If
  // the text is refused, the unchanged value is kept as saved.
  SetText(text, false);
  std::lock_guard lock(mu_);
  saved_value_ = value_;
  std::memcpy(saved_text_, text_, sizeof text_);
}

bool QELparm::IsRejectedChar(char c) const {
  std::lock_guard lock(mu_);
  // Numeric input first limits keys to digits, signs and the dot; the set of the parameter then
  // removes more, such as the dot for an integer.
  if (numeric_input_ && kNumericChars.find(c) == std::string_view::npos) return true;
  return rejected_chars_ && rejected_chars_->find(c) != std::string::npos;
}

bool QELparm::IsText() const {
  std::lock_guard lock(mu_);
  return IsTextType(type_);
}

// Not const, because a number is first refreshed from its bound variable.
std::string QELparm::GetText(bool display) {
  std::lock_guard lock(mu_);
  return GetTextLocked(display);
}

std::string QELparm::FileTextLocked() {
  switch (type_) {
    // A plain string is kept as typed: applying its display format here would add the
    // format's own text again at every load and save.
    case ParmType::String:
    case ParmType::IpAddress: return std::string(View(text_));
    case ParmType::Time: return GroupsText(View(text_), "%02d:%02d:%02d");
    case ParmType::Date: return GroupsText(View(text_), "%02d/%02d/%02d");
    default: break;
  }
  // Picks up what the program wrote directly, so that file and display show the variable's present
  // value.
  LoadFromVariableLocked();
  // Adds back the offset that SetNumberLocked takes off, so a number read from the file ends up as
  // the same stored value.
  const double v = WithOffset(value_, offset_);
  // An option parameter of an integer type is therefore written as its index, not as the option's
  // text.
  if (IsIntegerType(type_)) return std::to_string(Truncate(v));
  return Printf("%lf", v);
}

// For display a number is shown by the first rule that applies: option text, typed sign, display
// format, file text. Addresses, times and dates look the same on display and in the file.
std::string QELparm::GetTextLocked(bool display) {
  if (!display) return FileTextLocked();
  if (type_ == ParmType::String) {
    // A format that failed DisplayFormatFits never reaches snprintf; the plain text is shown
    // instead.
    if (format_.empty() || !format_usable_) return std::string(View(text_));
    return ApplyFormat(format_, static_cast<const char*>(text_));
  }
  if (IsTextType(type_)) return FileTextLocked();
  LoadFromVariableLocked();
  if (!options_.empty()) {
    // A number outside the option list shows as the number.
    const std::int64_t index = Truncate(value_);
    if (index >= 0 && static_cast<std::uint64_t>(index) < options_.size())
      return options_[static_cast<std::size_t>(index)].substr(0, kTextChars);
    return std::to_string(index);
  }
  // Set only when the input had a sign and no digits, when value_ would show as a 0 without its
  // sign.
  if (sign_marker_ < 0) return "-0";
  if (sign_marker_ > 0) return "+0";
  if (format_.empty() || !format_usable_) return FileTextLocked().substr(0, kTextChars);
  return ApplyFormat(format_, WithOffset(value_, offset_));
}

// Builds the members first and joins them afterwards, so that optional ones such as the limits
// leave no stray comma. Numbers are refreshed from the bound variable, and value includes the
// offset while min, max and default do not.
std::string QELparm::ToJson() {
  std::lock_guard lock(mu_);
  const std::string_view name = View(name_);
  const bool has_options = !options_.empty();
  // With options the length of the list describes the range, so the limits are left out.
  const bool limited = min_ != max_ && !has_options;
  const bool is_unsigned = IsIntegerType(type_) && !IsSignedInteger(type_);
  auto number = [&](double v) {
    if (IsSignedInteger(type_)) return JsonSigned(v);
    if (is_unsigned) return JsonUnsigned(v);
    return JsonReal(v);
  };

  std::vector<std::string> members;
  members.push_back("\"group\": " + JsonString(parm_file::Prefix(name)));
  members.push_back("\"id\": " + JsonString(name));
  if (IsTextType(type_)) {
    members.push_back("\"value\": " + JsonString(FileTextLocked()));
  } else {
    LoadFromVariableLocked();
    members.push_back("\"value\": " + number(value_ + offset_));
  }
  // Only integer types with options become "enum"; a text type with options stays "string".
  const char* type = IsTextType(type_)       ? "string"
                     : !IsIntegerType(type_) ? "real"
                     : has_options           ? "enum"
                                             : "int";
  members.push_back(std::string("\"type\": \"") + type + "\"");
  if (!IsTextType(type_)) {
    // An unsigned number without options has a min even when it has no limits. A negative one is
    // raised to 0, since JsonUnsigned would wrap it to a large number.
    if (is_unsigned && !has_options)
      members.push_back("\"min\": " + JsonUnsigned(min_ < 0 ? 0 : min_));
    else if (limited)
      members.push_back("\"min\": " + number(min_));
    if (limited)
      members.push_back("\"max\": " +
                        (is_unsigned ? JsonUnsigned(max_ < 0 ? 0 : max_) : number(max_)));
    members.push_back("\"default\": " + number(default_value_));
  } else {
    members.push_back("\"default\": " + JsonString(View(default_text_)));
  }

  std::string out = "{\r\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ",\r\n";
    out += members[i];
  }
  if (has_options) {
    out += ",\r\n\"options\": [";
    for (std::size_t i = 0; i < options_.size(); ++i) {
      // A copy, because angle brackets are removed only from what is sent; options_ keeps them.
      std::string text = options_[i];
      std::erase_if(text, [](char c) { return c == '<' || c == '>'; });
      if (i > 0) out += ",";
      out += JsonString(text);
    }
    out += "]\r\n";
  }
  return out + "\r\n}";
}

void QELparm::AppendFileLine(std::string& out) {
  std::lock_guard lock(mu_);
  if (name_[0] == '\0') return;  // a mirror redefined by a peer is no longer saved
  out.append(View(name_));
  out += '=';
  // Also reads the bound variable for a number, so the line holds its present value.
  out += FileTextLocked();
  out += '\n';
}

void QELparm::SetPage(const char* page_name) {
  const ParmRegistry* r = registry_.load(std::memory_order_acquire);
  if (!r) r = &ParmRegistry::Current();
  // An unknown page name leaves the earlier page in place.
  if (QELpage* page = r->LookUpPage(page_name)) page_.store(page, std::memory_order_release);
}

// Turns this object into an unnamed parameter without a variable, under its old id. Empty option,
// format or rejected texts keep the earlier ones. Returns whether value_text was accepted; if it
// was not, the given value or default text stays.
bool QELparm::Redefine(ParmType type, double value, double min, double def, double max,
                       std::string_view value_text, std::string_view default_text,
                       std::string_view format, std::string_view rejected_chars,
                       std::string_view option_list) {
  if (!IsValidType(type)) return false;
  // Parsed before the lock is taken, which keeps the locked part short.
  std::vector<std::string> options = ParseOptionList(option_list);
  format = UpToNul(format);
  rejected_chars = UpToNul(rejected_chars);
  {
    std::lock_guard lock(mu_);
    if (!options.empty()) options_ = std::move(options);
    if (!format.empty()) format_ = std::string(format);
    if (!rejected_chars.empty()) rejected_chars_ = std::string(rejected_chars);
    // Without a name, AppendFileLine and PickUpVariable pass over the parameter.
    name_[0] = '\0';
    // From here on a new value stays in this object and no longer reaches the program's variable.
    variable_ = nullptr;
    variable_size_ = 0;
    editing_ = false;
    sign_marker_ = 0;
    offset_ = 0;
    if (IsTextType(type)) {
      // Tests format_, not the argument, because an empty argument leaves the earlier format in
      // force.
      if (format_ == "%N")
        type = ParmType::IpAddress;
      else if (format_ == "%D")
        type = ParmType::Date;
      else if (format_ == "%T")
        type = ParmType::Time;
      type_ = type;
      numeric_input_ = type != ParmType::String;
      if (type == ParmType::IpAddress) {
        max_input_length_ = kIpInputLength;
        // Replaces the set handed in above; only a plain string keeps the one it was given.
        rejected_chars_ = "+-";
      } else if (type != ParmType::String) {
        max_input_length_ = kTimeInputLength;
        rejected_chars_ = "+-.";
      } else {
        max_input_length_ = kStringInputLength;
      }
      CopyText(default_text_, default_text);
      CopyText(text_, View(default_text_));
      CopyText(saved_text_, View(default_text_));
      saved_value_ = min_ = max_ = default_value_ = value_ = 0;
    } else {
      type_ = type;
      value_ = value;
      min_ = min;
      max_ = max;
      default_value_ = def;
      // Also replaces the given set, since for numbers the characters follow from type and range.
      SetDefaultRejectedLocked();
      numeric_input_ = true;
      max_input_length_ = kNumericInputLength;
      default_text_[0] = text_[0] = saved_text_[0] = '\0';
    }
    format_usable_ = DisplayFormatFits(type_, format_);
  }
  page_.store(nullptr);
  ParmRegistry* r = registry_.load(std::memory_order_acquire);
  if (!r) {
    r = &ParmRegistry::Current();
    registry_.store(r, std::memory_order_release);
  }
  // Entered again under its id, this time as unnamed.
  r->Enter(*this, id_.load(std::memory_order_acquire), false);
  // Goes through the usual checks, but is not sent on to peers.
  return SetText(value_text, false);
}

// The getters return copies made under the lock, so the result stays valid when another thread
// changes the parameter.
std::string QELparm::Name() const {
  std::lock_guard lock(mu_);
  return std::string(View(name_));
}
bool QELparm::IsNamed() const {
  std::lock_guard lock(mu_);
  return name_[0] != '\0';
}
ParmType QELparm::Type() const {
  std::lock_guard lock(mu_);
  return type_;
}
double QELparm::Min() const {
  std::lock_guard lock(mu_);
  return min_;
}
double QELparm::Max() const {
  std::lock_guard lock(mu_);
  return max_;
}
double QELparm::DefaultValue() const {
  std::lock_guard lock(mu_);
  return default_value_;
}
std::string QELparm::DefaultText() const {
  std::lock_guard lock(mu_);
  return std::string(View(default_text_));
}
// Gives the stored number without looking at the bound variable; a direct write to it shows up
// only after LoadFromVariable or one of the text methods.
double QELparm::Value() const {
  std::lock_guard lock(mu_);
  return value_;
}
// For a number this is set only when an option's text was chosen; GetText gives the readable form.
std::string QELparm::Text() const {
  std::lock_guard lock(mu_);
  return std::string(View(text_));
}
double QELparm::SavedValue() const {
  std::lock_guard lock(mu_);
  return saved_value_;
}
std::string QELparm::SavedText() const {
  std::lock_guard lock(mu_);
  return std::string(View(saved_text_));
}
double QELparm::Offset() const {
  std::lock_guard lock(mu_);
  return offset_;
}
void QELparm::SetOffset(double offset) {
  std::lock_guard lock(mu_);
  // Shifts what is shown and typed; the stored value and the variable stay as they are.
  offset_ = offset;
}
void QELparm::SetRange(double min, double max) {
  std::lock_guard lock(mu_);
  if (IsTextType(type_)) return;
  // Takes effect at the next text input. The current value is not checked again, and the rejected
  // characters stay as they were set up.
  min_ = min;
  max_ = max;
}
int QELparm::SignMarker() const {
  std::lock_guard lock(mu_);
  return sign_marker_;
}
std::string QELparm::Format() const {
  std::lock_guard lock(mu_);
  return format_;
}
std::string QELparm::RejectedChars() const {
  std::lock_guard lock(mu_);
  // No set and an empty set look the same here.
  return rejected_chars_.value_or(std::string());
}
bool QELparm::IsEditing() const {
  std::lock_guard lock(mu_);
  return editing_;
}
bool QELparm::NumericInput() const {
  std::lock_guard lock(mu_);
  return numeric_input_;
}
int QELparm::MaxInputLength() const {
  std::lock_guard lock(mu_);
  return max_input_length_;
}
bool QELparm::HasOptions() const {
  std::lock_guard lock(mu_);
  return !options_.empty();
}
std::vector<std::string> QELparm::Options() const {
  std::lock_guard lock(mu_);
  return options_;
}
bool QELparm::HasVariable() const {
  std::lock_guard lock(mu_);
  return variable_ != nullptr;
}
void QELparm::SetSubscribers(ShareSubscribers* subscribers) {
  // The destructor does not delete the object pointed to, so it stays with the caller.
  subscribers_.store(subscribers, std::memory_order_release);
}
void QELparm::SetShareWritable(bool writable) {
  share_writable_.store(writable, std::memory_order_release);
}
std::string QELparm::ShareName() const {
  std::lock_guard lock(mu_);
  return share_name_;
}
void QELparm::SetShareName(const char* name) {
  std::lock_guard lock(mu_);
  share_name_ = std::string(Arg(name));
}

bool operator!(const QELparm& p) { return p.IsText() ? p.Text().empty() : p.Value() == 0; }
bool operator!=(const QELparm& a, const QELparm& b) {
  // The left operand's type decides whether texts or numbers are compared. Each side is read under
  // its own lock, so the two values need not be from the same moment.
  return a.IsText() ? a.Text() != b.Text() : a.Value() != b.Value();
}
bool operator!=(int a, const QELparm& p) { return a != p.Value(); }
bool operator<(int a, const QELparm& p) { return a < p.Value(); }
bool operator<(const QELparm& p, int a) { return p.Value() < a; }
// Drops the parameter's fraction before adding: 1 + 2.7 gives 3.
int operator+(int a, const QELparm& p) {
  return static_cast<int>(Truncate(a + std::trunc(p.Value())));
}
// Multiplies first and truncates afterwards: 2 * 2.7 gives 5. The forms with a double operand keep
// the fraction.
int operator*(int a, const QELparm& p) { return static_cast<int>(Truncate(a * p.Value())); }
int operator*(const QELparm& p, int a) { return static_cast<int>(Truncate(p.Value() * a)); }
double operator*(double a, const QELparm& p) { return a * p.Value(); }
double operator*(const QELparm& p, double a) { return p.Value() * a; }
// An overloaded && always evaluates both operands, so the right one must not depend on the left
// being true.
bool operator&&(const QELparm& p, int a) { return p.Value() != 0 && a != 0; }
bool operator&&(const QELparm& p, bool a) { return p.Value() != 0 && a; }
bool operator&&(bool a, const QELparm& p) { return a && p.Value() != 0; }
