#include "frameworklib/utils.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <new>
#include <stdexcept>

#include "frameworklib/writefilter.h"
#include "platform/code_page.h"
#include "platform/files.h"

namespace {

constexpr int kStaticTimeBuffers = 10;

char* NextStaticTimeBuffer() {
  thread_local char buffers[kStaticTimeBuffers][kFormatTimeBufferSize];
  thread_local int next = 0;
  char* b = buffers[next];
  next = (next + 1) % kStaticTimeBuffers;
  return b;
}

// Appends to a fixed buffer, cutting at its end and keeping it terminated.
class TextSink {
 public:
  explicit TextSink(char* buffer) : buffer_(buffer) { buffer_[0] = '\0'; }
  void Append(const char* text) {
    while (*text && used_ + 1 < kFormatTimeBufferSize) buffer_[used_++] = *text++;
    buffer_[used_] = '\0';
  }
  void Strftime(const char* format, const std::tm& tm) {
    char part[64];
    if (std::strftime(part, sizeof part, format, &tm) > 0) Append(part);
  }

 private:
  char* buffer_;
  std::size_t used_ = 0;
};

void FormatDuration(TextSink& out, std::int64_t seconds) {
  const std::int64_t days = seconds / 86400;
  char part[64];
  if (days != 0) {
    std::snprintf(part, sizeof part, "%" PRId64 ":%02d:%02d:%02d", days,
                  static_cast<int>(seconds % 86400 / 3600), static_cast<int>(seconds % 3600 / 60),
                  static_cast<int>(seconds % 60));
  } else {
    std::snprintf(part, sizeof part, "%d:%02d:%02d", static_cast<int>(seconds / 3600),
                  static_cast<int>(seconds % 3600 / 60), static_cast<int>(seconds % 60));
  }
  out.Append(part);
}

constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr auto kCrcTable = MakeCrcTable();

constexpr int kRandomWords = 31;
constexpr int kRandomSeparation = 3;

// The default table: the state that the classic seeding of this generator with seed 1 leaves
// (Park-Miller words, then ten rounds discarded), so a fresh process draws the well-known
// default sequence of the C library's random().
constexpr std::array<std::uint32_t, kRandomWords> MakeDefaultRandomTable() {
  std::array<std::uint32_t, kRandomWords> t{};
  std::int64_t word = 1;
  t[0] = 1;
  for (int i = 1; i < kRandomWords; ++i) {
    const std::int64_t hi = word / 127773, lo = word % 127773;
    word = 16807 * lo - 2836 * hi;
    if (word < 0) word += 2147483647;
    t[i] = static_cast<std::uint32_t>(word);
  }
  int front = kRandomSeparation, rear = 0;
  for (int n = 0; n < 10 * kRandomWords; ++n) {
    t[front] += t[rear];
    if (++front == kRandomWords) {
      front = 0;
      ++rear;
    } else if (++rear == kRandomWords) {
      rear = 0;
    }
  }
  return t;
}

struct RandomTable {
  RandomTable() {
    constexpr auto kDefault = MakeDefaultRandomTable();
    for (int i = 0; i < kRandomWords; ++i) words[i].store(kDefault[i], std::memory_order_relaxed);
  }
  std::array<std::atomic<std::uint32_t>, kRandomWords> words;
};

// The one table every generator shares, for the life of the process.
std::array<std::atomic<std::uint32_t>, kRandomWords>& SharedRandomWords() {
  static RandomTable table;
  return table.words;
}

[[noreturn]] void ThrowInvalidParameter() {
  throw std::domain_error("any of the parameters was invalid");
}
[[noreturn]] void ThrowInvalidUnicode() {
  throw std::domain_error("found invalid unicode in a string");
}

constexpr std::size_t kMaxPath = 260;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Drops "." components and resolves ".." against the component before it, never above the
// root, as the system's path combining does.
std::wstring Canonicalize(const std::wstring& path) {
  std::size_t root = 0;
  while (root < path.size() && IsSeparator(path[root])) ++root;
  if (root == 0 && path.size() >= 2 && path[1] == L':') {
    root = 2;
    while (root < path.size() && IsSeparator(path[root])) ++root;
  }
  std::vector<std::wstring> parts;
  for (std::size_t pos = root; pos < path.size();) {
    std::size_t next = pos;
    while (next < path.size() && !IsSeparator(path[next])) ++next;
    const std::wstring part = path.substr(pos, next - pos);
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != L".") {
      parts.push_back(part);
    }
    pos = next + 1;
  }
  std::wstring out = path.substr(0, root);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += L'\\';
    out += parts[i];
  }
  return out;
}

template <typename Str>
Str JoinPathImpl(const Str& a, const Str& b) {
  if (b.empty()) return a;
  if (a.empty()) return b;
  const auto is_sep = [](auto c) { return c == '\\' || c == '/'; };
  if (is_sep(a.back()) || is_sep(b.front())) return a + b;
  Str joined = a;
  joined += static_cast<typename Str::value_type>('\\');
  joined += b;
  return joined;
}

}  // namespace

char* FormatTime(char* buffer, int flags, std::int64_t seconds, int milliseconds, bool utc) {
  if (!buffer) buffer = NextStaticTimeBuffer();
  TextSink out(buffer);
  if (flags & kTimeDuration) {
    FormatDuration(out, seconds);
    return buffer;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  const bool universal = utc || EmbeddedEditionFlag.load(std::memory_order_relaxed);
  if ((universal ? gmtime_r(&t, &tm) : localtime_r(&t, &tm)) == nullptr) return buffer;
  if (flags & kTimeDate) {
    if (seconds == 0) out.Append("00/00/00");
    else out.Strftime("%d/%m/%y ", tm);
  }
  if (flags & kTimeLongDate) {
    if (seconds == 0) out.Append("00/00/0000");
    else out.Strftime("%d/%m/%Y ", tm);
  }
  if (flags & kTimeClock) out.Strftime("%H:%M:%S", tm);
  if (flags & kTimeMilliseconds) {
    char ms[16];
    std::snprintf(ms, sizeof ms, ".%03d", milliseconds);
    out.Append(ms);
  }
  if (flags & kTimeCompactDate) out.Strftime("%y%m%d", tm);
  if (flags & kTimeShortClock) out.Strftime("%H:%M", tm);
  return buffer;
}

std::uint32_t Crc32(const std::uint8_t* data, int length) {
  if (!data || length < 1) return 0;
  std::uint32_t crc = 0xFFFFFFFFu;
  for (int i = 0; i < length; ++i) crc = (crc >> 8) ^ kCrcTable[(crc ^ data[i]) & 0xFF];
  return crc ^ 0xFFFFFFFFu;
}

RandomGenerator::RandomGenerator() {
  auto& table = SharedRandomWords();
  front_ = &table[kRandomSeparation];
  rear_ = &table[0];
  start_ = table.data();
  end_ = table.data() + table.size();
}

std::uint32_t RandomGenerator::Next() {
  const std::uint32_t add = rear_->load(std::memory_order_relaxed);
  const std::uint32_t sum = front_->fetch_add(add, std::memory_order_relaxed) + add;
  if (++front_ == end_) {
    front_ = start_;
    ++rear_;
  } else if (++rear_ == end_) {
    rear_ = start_;
  }
  return sum >> 1;
}

TextLines& TextLines::Load(const char* path) {
  Free();
  if (!path) return *this;
  try {
    const auto data = platform::ReadFile(path);
    if (!data) return *this;
    auto buffer = std::make_unique<char[]>(data->size() + 1);
    std::memcpy(buffer.get(), data->data(), data->size());
    buffer[data->size()] = '\0';
    std::vector<char*> lines;
    char* begin = buffer.get();
    for (std::size_t i = 0; i < data->size(); ++i) {
      if (buffer[i] != '\n') continue;
      buffer[i] = '\0';
      if (i > 0 && buffer[i - 1] == '\r') buffer[i - 1] = '\0';
      lines.push_back(begin);
      begin = buffer.get() + i + 1;
    }
    buffer_ = std::move(buffer);
    lines_ = std::move(lines);
  } catch (const std::bad_alloc&) {
    Free();
  }
  return *this;
}

void TextLines::Free() {
  lines_.clear();
  lines_.shrink_to_fit();
  buffer_.reset();
}

char* TextLines::line(int index) const {
  return index >= 0 && index < count() ? lines_[static_cast<std::size_t>(index)] : nullptr;
}

int TextLines::SplitFields(int index, const char* delimiters, char*** fields, std::size_t n) {
  char* rest = line(index);
  if (!delimiters) rest = nullptr;
  int found = 0;
  for (std::size_t i = 0; i < n && fields[i]; ++i) {
    char* field = nullptr;
    if (rest) {
      rest += std::strspn(rest, delimiters);
      if (*rest) {
        field = rest;
        rest += std::strcspn(rest, delimiters);
        if (*rest) *rest++ = '\0';
        ++found;
      }
    }
    *fields[i] = field;
  }
  return found;
}

std::string JoinPath(const std::string& a, const std::string& b) { return JoinPathImpl(a, b); }
std::wstring JoinPath(const std::wstring& a, const std::wstring& b) { return JoinPathImpl(a, b); }

std::wstring ToUtf16(const char* utf8) {
  if (!utf8) ThrowInvalidParameter();
  auto wide = platform::Utf8ToWide(utf8);
  if (!wide) ThrowInvalidUnicode();
  return std::move(*wide);
}

std::string ToUtf8(const std::wstring& text) {
  // Up to the first NUL, with a UTF-16 surrogate pair stored as two characters taken as one.
  std::wstring code_points;
  for (std::size_t i = 0; i < text.size() && text[i] != L'\0'; ++i) {
    auto cp = static_cast<std::uint32_t>(text[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) {
      const auto low = static_cast<std::uint32_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    code_points += static_cast<wchar_t>(cp);
  }
  auto utf8 = platform::WideToUtf8(code_points);
  if (!utf8) ThrowInvalidUnicode();
  return std::move(*utf8);
}

std::wstring AbsolutePath(const std::wstring& path) {
  if (path.empty() || IsSeparator(path[0]) || (path.size() >= 2 && path[1] == L':')) return path;
  std::wstring cwd;
  try {
    cwd = ToUtf16(platform::CurrentDirectory().c_str());
  } catch (const std::domain_error&) {
    return {};
  }
  if (cwd.empty() || cwd.size() >= kMaxPath) return {};
  std::wstring combined = Canonicalize(JoinPath(cwd, path));
  return combined.size() < kMaxPath ? combined : std::wstring();
}

wchar_t* ToWide(const char* text, wchar_t* buffer, std::size_t buffer_size) {
  if (!buffer) {
    thread_local wchar_t static_buffer[kToWideBufferSize];
    buffer = static_buffer;
    buffer_size = kToWideBufferSize;
  }
  if (buffer_size == 0) return buffer;
  buffer[0] = L'\0';
  if (!text) return buffer;
  std::mbstate_t state{};
  const char* p = text;
  const char* end = text + std::strlen(text);
  std::size_t used = 0;
  while (p < end && used + 1 < buffer_size) {
    wchar_t wc = 0;
    const std::size_t n = std::mbrtowc(&wc, p, static_cast<std::size_t>(end - p), &state);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
      buffer[0] = L'\0';
      return buffer;
    }
    buffer[used++] = wc;
    p += n;
  }
  buffer[used] = L'\0';
  return buffer;
}
