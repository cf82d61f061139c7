#pragma once
// Small services of the framework that many subsystems call: time texts for logs, pages and file
// names, the CRC-32 of file checks, the additive random generator of the print path, a text-file
// line reader, path joining and the conversions between UTF-8 and wide text.
//
// Failures are results (an empty text, count 0), except the UTF conversions, which throw
// std::domain_error.
//
// Wide text: a wchar_t holds one whole Unicode code point (wchar_t is 32 bits wide here), so
// ToUtf16 never produces surrogates and ToUtf8(ToUtf16(t)) == t for every valid UTF-8 text t.
// ToUtf8 also accepts a UTF-16 surrogate pair stored as two consecutive wchar_t (wide text that
// came from the machines as UTF-16 code units) and encodes it as the one code point it stands
// for; a lone surrogate or a value above U+10FFFF is invalid.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// FormatTime flags, combinable; kTimeDuration excludes the others.
enum FormatTimeFlags : int {
  kTimeDate = 0x01,         // "%d/%m/%y " or "00/00/00" for time 0
  kTimeClock = 0x02,        // "%H:%M:%S"
  kTimeMilliseconds = 0x04,  // ".%03d"
  kTimeDuration = 0x08,     // "%d:%02d:%02d:%02d" (days) or "%d:%02d:%02d"
  kTimeCompactDate = 0x10,  // "%y%m%d"
  kTimeLongDate = 0x20,     // "%d/%m/%Y " or "00/00/0000" for time 0
  kTimeShortClock = 0x40,   // "%H:%M"
};
// Size of the static buffers and the least size of a caller's buffer: every text is cut to 39
// characters and a terminator.
inline constexpr std::size_t kFormatTimeBufferSize = 40;

// Formats seconds (Unix time, or a duration with kTimeDuration) and milliseconds into buffer, or
// into the next of 10 static buffers when buffer is null (the eleventh call reuses the first).
// Broken down in universal time when utc is set or EmbeddedEditionFlag is set, else local time.
// The static buffers belong to the calling thread, so the static form is safe on any thread; a
// time that cannot be broken down gives an empty text.
char* FormatTime(char* buffer, int flags, std::int64_t seconds, int milliseconds, bool utc);

// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value and final exclusive-or
// all ones), the same value as zlib's crc32. 0 for no data or a length below 1.
std::uint32_t Crc32(const std::uint8_t* data, int length);

// Additive lagged-Fibonacci generator over one process-wide table of 31 words (separation 3).
// Every generator object draws from and changes the same table; a new object starts reading at
// words 3 and 0. The table's words are atomic, so generators may run on several threads.
class RandomGenerator {
 public:
  RandomGenerator();
  // The next number, always below 2^31.
  std::uint32_t Next();

 private:
  std::atomic<std::uint32_t>* front_;
  std::atomic<std::uint32_t>* rear_;
  std::atomic<std::uint32_t>* start_;
  std::atomic<std::uint32_t>* end_;  // one past the last word
};

// A text file read whole, with its lines cut in place: every LF (and a CR right before it)
// becomes a NUL. Text after the last LF is not a line.
class TextLines {
 public:
  TextLines() = default;
  TextLines(TextLines&&) noexcept = default;
  TextLines& operator=(TextLines&&) noexcept = default;
  TextLines(const TextLines&) = delete;
  TextLines& operator=(const TextLines&) = delete;

  // Replaces the content with the file's lines; count 0 when the file is missing, unreadable
  // or too large for memory.
  TextLines& Load(const char* path);
  void Free();

  int count() const { return static_cast<int>(lines_.size()); }
  char** lines() { return lines_.data(); }
  // Line index, or null outside 0..count-1.
  char* line(int index) const;

  // Cuts line index in place into fields at any of the delimiters, as strtok does (empty fields
  // are skipped), storing one field pointer into each given char** in turn; a null argument ends
  // the list. Returns the number of fields stored; missing fields are stored as null.
  template <typename... Fields>
  int SplitLine(int index, const char* delimiters, Fields... fields) {
    std::array<char**, sizeof...(Fields)> out{static_cast<char**>(fields)...};
    return SplitFields(index, delimiters, out.data(), out.size());
  }

 private:
  int SplitFields(int index, const char* delimiters, char*** fields, std::size_t n);

  std::unique_ptr<char[]> buffer_;
  std::vector<char*> lines_;
};

// Joins two path parts with a backslash: a when b is empty, b when a is empty, and no backslash
// added when a already ends with '\' or '/' or b begins with one.
std::string JoinPath(const std::string& a, const std::string& b);
std::wstring JoinPath(const std::wstring& a, const std::wstring& b);

// UTF-8 to wide text (one code point per wchar_t) and back, up to the first NUL. Both throw
// std::domain_error: "any of the parameters was invalid" for a null text, "found invalid
// unicode in a string" for a malformed, overlong or surrogate sequence.
std::wstring ToUtf16(const char* utf8);
std::string ToUtf8(const std::wstring& text);

// A relative path combined with the current working directory ("." and ".." resolved); an
// absolute path (drive letter or leading separator) is returned unchanged. A combined path of
// 260 characters or more does not fit the system's buffers and gives an empty text.
std::wstring AbsolutePath(const std::wstring& path);

// Size of ToWide's static buffer and the default size assumed for a caller's buffer.
inline constexpr std::size_t kToWideBufferSize = 128;
// Converts text by the current locale's multibyte rules into buffer (buffer_size wide
// characters, cut and always terminated), or into the calling thread's static buffer of 128 when
// buffer is null; returns the buffer used. A text the locale cannot convert gives an empty text.
wchar_t* ToWide(const char* text, wchar_t* buffer, std::size_t buffer_size = kToWideBufferSize);
