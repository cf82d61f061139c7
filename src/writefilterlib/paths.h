#pragma once
// Path and text helpers that both back ends use. Paths are wide texts in the system's form
// ('\' separators, "C:" drive roots); the helpers throw WriteFilterException with code -1.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace writefilter {

// True unless the path starts with a separator or a drive letter and colon.
bool IsRelativePath(std::wstring_view path);
// Joins a folder and a relative path with '\', resolving "." and ".." parts; an absolute second
// part is returned as it is.
std::wstring CombinePath(std::wstring_view folder, std::wstring_view path);
// The path with every '/' turned into '\'; a relative one joined to the working directory.
std::wstring MakeAbsolutePath(std::wstring_view path);
// (volume, path within the volume): C:\data\users.dat gives C: and \data\users.dat.
std::pair<std::wstring, std::wstring> SplitVolumePath(std::wstring_view path);

// UTF-8 and wide text; a text that does not convert throws with the system's wording.
std::wstring ToWide(std::string_view utf8);
std::string ToUtf8(std::wstring_view wide);

// "<code>" in lower-case hexadecimal without leading zeros, as failure texts print codes.
std::string Hex(std::uint32_t code);
// The system's text for an error code: "system error 0x" and the code zero-filled to four digits
// when the system has none (which is always the case here).
std::string SystemErrorText(std::uint32_t code);

}  // namespace writefilter
