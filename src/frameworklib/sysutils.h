#pragma once
// Free functions over the system facilities the application needs on its PC: file lists, a
// version found in a file or in a program's version resource, the network adapter's identity and
// address, IPv4 address texts, starting processes, restarting or shutting down the machine and
// flushing a volume's write cache. They hold no state, may be called from any thread, log
// nothing and never throw: failures are results (0, null, an empty text or false).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One file found by ListFiles.
struct FileListEntry {
  char name[256];               // without folder, at most 255 characters
  std::int64_t size;            // bytes
  std::uint32_t last_write_time;  // seconds since 1970-01-01 UTC, modulo 2^32
};

// Orders two entries: negative, 0 or positive. Every comparator below is a consistent total
// order for all values (sizes of any width, any times).
using FileListCompare = int (*)(const FileListEntry& a, const FileListEntry& b);
int CompareFilesByTime(const FileListEntry& a, const FileListEntry& b);      // oldest first
int CompareFilesByTimeDesc(const FileListEntry& a, const FileListEntry& b);  // newest first
int CompareFilesByName(const FileListEntry& a, const FileListEntry& b);      // byte order
int CompareFilesByNameDesc(const FileListEntry& a, const FileListEntry& b);
int CompareFilesBySize(const FileListEntry& a, const FileListEntry& b);      // smallest first
int CompareFilesBySizeDesc(const FileListEntry& a, const FileListEntry& b);

// Lists the files matching "|"-separated wildcard patterns ("Logs/*.log|Old/*.log", at most
// 1,023 characters used), pattern by pattern in the file system's order, skipping directories
// and names beginning with "."; sorted with compare when given. Null when nothing matched; count
// (when given) receives the number of entries.
std::unique_ptr<FileListEntry[]> ListFiles(const char* patterns, int* count,
                                           FileListCompare compare = nullptr);

// Every file below dir, subdirectories included (each directory's files at the point where the
// directory is met), as dir joined with the relative path. An unreadable directory, or one whose
// listing pattern would reach the system's 260-character path limit, yields nothing.
std::vector<std::wstring> ListFilesRecursive(const std::wstring& dir);

// True when the path exists; otherwise creates the directory (one level) and returns whether
// that succeeded.
bool EnsureDirectory(const char* path);

// The last '\' in path, else the last '/', else null.
const char* LastPathSeparator(const char* path);
char* LastPathSeparator(char* path);

// The text that follows key in the file (searched without regard to letter case, first match),
// up to the first '/', '\', '"', '\'', CR, LF, TAB, NUL or the end of the file, cut at max_chars.
// The file is read in chunks, never whole, so a program of any size costs a fixed buffer.
// nullopt when the file cannot be read or the key is absent or empty.
std::optional<std::string> FindTextAfterKey(const char* path, const char* key,
                                            std::size_t max_chars = 256);

// The version that follows key in the file (FindTextAfterKey), read as ParseIPv4 does. 0 when
// the file cannot be read or the key is absent.
std::uint32_t FindVersionInFile(const char* path, const char* key);

// Least size of GetFileVersionText's out buffer ("65535.65535.65535.65535" and terminator).
inline constexpr std::size_t kVersionTextSize = 24;
// out := "major.minor.build.revision" of the program's fixed version information; false with
// out empty when the file has none.
bool GetFileVersionText(const char* path, char* out);

// Least size of FindAdapterByName's nameOut buffer; longer names are cut.
inline constexpr std::size_t kAdapterNameSize = 64;
// The first network adapter whose name matches pattern (the text before a '*' is a prefix;
// without '*' the whole name must be equal): bytes 2 to 5 of its hardware address, byte 2 most
// significant; nameOut (when given) receives its name. 0 when no adapter matches.
std::uint32_t FindAdapterByName(const char* pattern, char* nameOut);

// printf into a text sized exactly; "" for a null format or an empty result.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// An IPv4 address as a number holds the first part of the dotted text in the most significant
// byte (10.1.2.3 is 0x0A010203).
// "a.b.c.d"; with dropTrailingZeros the trailing zero bytes are left out, at least one remains.
std::string FormatIpAddress(std::uint32_t address, bool dropTrailingZeros);
// Reads up to four dotted parts in the manner of "%u.%u.%u.%u"; parts not read count as 0.
// 0 for a null text, when nothing can be read or when any part is above 255.
std::uint32_t ParseIPv4(const char* text);
std::uint32_t PackIPv4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d);
// Stores the four bytes of value, most significant first; null pointers are skipped.
void SplitU32(std::uint32_t value, std::uint8_t* a, std::uint8_t* b, std::uint8_t* c,
              std::uint8_t* d);

// Sets the adapter to DHCP (address exactly "dhcp"; mask and gateway ignored) or to a static
// address through the network configuration tool, started with an argument vector and waited
// for. The address and mask must be whole dotted quads (four parts of 0-255 without leading
// zeros, nothing else) and the gateway a dotted quad, "none" or empty (no gateway); anything
// else, or a command that would exceed the tool's 255 characters, returns false without running
// the tool. True only when the tool ran and reported success.
bool SetAdapterAddress(const char* adapterName, const char* address, const char* mask,
                       const char* gateway);

inline constexpr int kRunProcessNotStarted = -1234567890;
// Starts the command line (split as the system's runtime does, no shell), without a console and
// with no handles inherited. kRunProcessNotStarted when it cannot be started; without wait 0 at
// once; with wait the exit code after the process has ended.
int RunProcess(const char* commandLine, bool wait);

// how: 1 shut down, 2 restart (forced: applications are not asked). False for any other how or
// when the request is refused.
bool ExitWindowsPrivileged(int how);
bool RebootSystem();
bool PowerOffSystem();

// Flushes the write cache of the volume named by the path's drive letter (its first character).
// False when the path has no drive letter or the volume cannot be opened or flushed.
bool FlushVolume(const char* path);
