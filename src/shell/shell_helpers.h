#pragma once
// Small services of the embedded-PC shell: text files, the installer version of a program file,
// a target's display name, the Windows-version predicates, the Wow64 switch (no such thing
// here), the shell's log lines and the background picture. They hold no state; all run on the
// shell's one thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frameworklib/ui/bitmap.h"
#include "platform/os_version.h"

namespace shell {

// The most the shell reads of "target.cmd", "version.txt" and "autostart": a longer file is
// refused whole (the caller treats it as unreadable).
inline constexpr std::size_t kMaxShellTextBytes = 65536;

// The whole file as text, a CR LF pair read as LF, cut at the first NUL (the files are C texts).
// nullopt when the file cannot be opened or is longer than max_bytes.
std::optional<std::string> ReadTextFile(std::string_view path,
                                        std::size_t max_bytes = kMaxShellTextBytes);

// True when the path exists, a file or a folder.
bool FileExists(std::string_view path);

// Appends text and a line end to the log file (created when missing); a file that cannot be
// opened is skipped.
void AppendLogLine(std::string_view path, std::string_view text);

// The marker that carries a program's installer version, and the shell's own.
inline constexpr const char* kInstallerVersionMarker = "InstallerVersion ";
inline constexpr const char* kShellVersion = "7.0";

// The version behind "InstallerVersion " in a program file, times 100, rounded ("7.68.3" 768,
// "6.5" 650); 0 when the file cannot be read, holds no marker, or the value is no number or
// does not fit.
int ReadInstallerVersion(std::string_view path);

// The part of a target folder's name after its first space; the whole name without a space.
std::string TargetDisplayName(std::string_view folder);

// The Windows version record of the running system (zero when there is none).
platform::OsVersion GetOsVersion();
bool IsWindows10(const platform::OsVersion& v);
bool IsWindows7OrOlder(const platform::OsVersion& v);

// No 32-bit process runs on a 64-bit Windows here: IsWow64 is false and the redirection switch
// does nothing.
bool IsWow64();
void SetWow64Redirection(bool on);

// The errno of a failed start as the Windows error code the shell's texts name (ENOENT 2,
// ENOTDIR 3, EACCES 5, ENOMEM 8, ENOEXEC 11; others keep their number).
int WindowsErrorOf(int error);

// SHA-256 of a file as 64 hex digits; empty when it cannot be read.
std::string FileSha256(std::string_view path);

// Decodes a JPEG file into an opaque 32-bit bitmap of its own size (grayscale pictures as RGB;
// CMYK ones are refused). nullopt for a missing file, another format, a broken or cut picture,
// or one larger than the bitmap limits (checked from the header, before any allocation).
std::optional<ui::Bitmap> LoadJpegBitmap(std::string_view path);

}  // namespace shell
