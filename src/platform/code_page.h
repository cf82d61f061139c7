#pragma once
// Text conversions between the narrow code pages and wide text (MultiByteToWideChar and
// WideCharToMultiByte). Wide text is wchar_t, one code point per character on this platform.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The system's code for a text that has no mapping (ERROR_NO_UNICODE_TRANSLATION).
inline constexpr std::uint32_t kErrorNoUnicodeTranslation = 1113;

// UTF-8 (code page 65001) to wide; nullopt for a malformed sequence.
std::optional<std::wstring> Utf8ToWide(std::string_view text);
// The same, with each malformed sequence taken as U+FFFD, as the system does without flags.
std::wstring Utf8ToWideLenient(std::string_view text);
// Wide to UTF-8; nullopt for a value that is no Unicode scalar (a surrogate, above U+10FFFF).
std::optional<std::string> WideToUtf8(std::wstring_view text);
// The program's narrow texts (the ANSI code page): UTF-8 where it is well formed, any other byte
// as its Windows-1252 character, so texts from older files still show.
std::wstring AnsiToWide(std::string_view text);

}  // namespace platform
