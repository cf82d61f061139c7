#include "frameworklib/sysutils.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "frameworklib/utils.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/system.h"

namespace {

constexpr std::size_t kMaxPatternsLength = 1023;
constexpr std::size_t kMaxPath = 260;
constexpr std::size_t kMaxAdapterPattern = 63;
constexpr std::size_t kMaxNetworkCommand = 255;

template <typename T>
int ThreeWay(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

FileListEntry MakeEntry(const platform::DirEntry& e) {
  FileListEntry entry{};
  const std::size_t n = std::min(e.name.size(), sizeof entry.name - 1);
  std::memcpy(entry.name, e.name.data(), n);
  entry.name[n] = '\0';
  entry.size = e.size;
  entry.last_write_time = static_cast<std::uint32_t>(e.mtime_s);
  return entry;
}

void ListInto(const std::wstring& dir, std::vector<std::wstring>& out) {
  const std::wstring pattern = JoinPath(dir, std::wstring(L"*"));
  if (pattern.size() >= kMaxPath) return;
  std::vector<platform::DirEntry> entries;
  try {
    entries = platform::ListDirectory(ToUtf8(pattern));
  } catch (const std::domain_error&) {
    return;
  }
  for (const auto& e : entries) {
    if (e.name == "." || e.name == "..") continue;
    std::wstring path;
    try {
      path = JoinPath(dir, ToUtf16(e.name.c_str()));
    } catch (const std::domain_error&) {
      continue;  // a name that is no valid UTF-8 cannot be named in wide text
    }
    if (e.is_directory) ListInto(path, out);
    else out.push_back(std::move(path));
  }
}

// A part of a dotted quad: 1 to 3 decimal digits, value 0-255, no leading zero (which some
// readers of addresses take for octal).
bool ParseQuadPart(std::string_view part) {
  if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
  int value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

bool IsDottedQuad(const char* text) {
  if (!text) return false;
  std::string_view rest(text);
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = rest.find('.');
    const bool last = i == 3;
    if (last != (dot == std::string_view::npos)) return false;
    if (!ParseQuadPart(rest.substr(0, dot))) return false;
    if (!last) rest.remove_prefix(dot + 1);
  }
  return true;
}

// Reads one "%u" the way scanf does: blanks skipped, an optional sign, at least one digit.
// A value that does not fit in 8 bits comes back as 256.
bool ScanPart(const char*& p, std::uint32_t& value) {
  const char* s = p;
  while (std::isspace(static_cast<unsigned char>(*s))) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  std::uint32_t v = 0;
  while (std::isdigit(static_cast<unsigned char>(*s))) {
    v = std::min<std::uint32_t>(v * 10 + static_cast<std::uint32_t>(*s - '0'), 256);
    ++s;
  }
  // "%u" turns "-n" into 2^32 - n, above 255 for every n but 0.
  value = negative && v != 0 ? 256 : v;
  p = s;
  return true;
}

}  // namespace

int CompareFilesByTime(const FileListEntry& a, const FileListEntry& b) {
  return ThreeWay(a.last_write_time, b.last_write_time);
}
int CompareFilesByTimeDesc(const FileListEntry& a, const FileListEntry& b) {
  return ThreeWay(b.last_write_time, a.last_write_time);
}
int CompareFilesByName(const FileListEntry& a, const FileListEntry& b) {
  return std::strcmp(a.name, b.name);
}
int CompareFilesByNameDesc(const FileListEntry& a, const FileListEntry& b) {
  return std::strcmp(b.name, a.name);
}
int CompareFilesBySize(const FileListEntry& a, const FileListEntry& b) {
  return ThreeWay(a.size, b.size);
}
int CompareFilesBySizeDesc(const FileListEntry& a, const FileListEntry& b) {
  return ThreeWay(b.size, a.size);
}

std::unique_ptr<FileListEntry[]> ListFiles(const char* patterns, int* count,
                                           FileListCompare compare) {
  if (count) *count = 0;
  if (!patterns) return nullptr;
  std::string_view rest(patterns, std::min(std::strlen(patterns), kMaxPatternsLength));
  std::vector<FileListEntry> found;
  while (true) {
    const std::size_t bar = rest.find('|');
    const std::string_view pattern = rest.substr(0, bar);
    if (!pattern.empty()) {
      for (const auto& e : platform::ListDirectory(pattern)) {
        if (e.is_directory || e.name.empty() || e.name[0] == '.') continue;
        found.push_back(MakeEntry(e));
      }
    }
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (found.empty()) return nullptr;
  if (compare) {
    const auto before = [compare](const FileListEntry& a, const FileListEntry& b) {
      return compare(a, b) < 0;
    };
    std::sort(found.begin(), found.end(), before);
  }
  auto list = std::make_unique<FileListEntry[]>(found.size());
  std::copy(found.begin(), found.end(), list.get());
  if (count) *count = static_cast<int>(found.size());
  return list;
}

std::vector<std::wstring> ListFilesRecursive(const std::wstring& dir) {
  std::vector<std::wstring> out;
  ListInto(dir, out);
  return out;
}

bool EnsureDirectory(const char* path) {
  if (!path || !*path) return false;
  if (platform::DirectoryExists(path) || platform::FileExists(path)) return true;
  return platform::CreateDirectory(path);
}

const char* LastPathSeparator(const char* path) {
  if (!path) return nullptr;
  if (const char* back = std::strrchr(path, '\\')) return back;
  return std::strrchr(path, '/');
}

char* LastPathSeparator(char* path) {
  return const_cast<char*>(LastPathSeparator(static_cast<const char*>(path)));
}

std::optional<std::string> FindTextAfterKey(const char* path, const char* key,
                                            std::size_t max_chars) {
  if (!path || !key || !*key) return std::nullopt;
  platform::File file;
  if (!file.Open(path, platform::File::Mode::Read, false)) return std::nullopt;
  const std::string_view k(key);
  const auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
  const auto same = [&lower](char a, char b) { return lower(a) == lower(b); };
  static constexpr std::size_t kChunk = 65536;
  // The window keeps the last key length - 1 bytes of the previous chunk, so a key that
  // straddles two chunks is still found.
  std::string window;
  std::string chunk(kChunk, '\0');
  std::size_t value_from = std::string::npos;
  for (;;) {
    const std::size_t got = file.Read(chunk.data(), chunk.size());
    if (got == 0) return std::nullopt;
    window.append(chunk.data(), got);
    const auto at = std::search(window.begin(), window.end(), k.begin(), k.end(), same);
    if (at != window.end()) {
      value_from = static_cast<std::size_t>(at - window.begin()) + k.size();
      break;
    }
    if (window.size() >= k.size()) window.erase(0, window.size() - (k.size() - 1));
  }
  static constexpr char kEnds[] = {'/', '\\', '"', '\'', '\r', '\n', '\t', '\0'};
  std::string value;
  std::string_view rest = std::string_view(window).substr(value_from);
  for (;;) {
    const std::size_t end = rest.find_first_of(std::string_view(kEnds, sizeof kEnds));
    const std::size_t take = std::min(end, rest.size());
    value.append(rest.substr(0, std::min(take, max_chars - std::min(max_chars, value.size()))));
    if (end != std::string_view::npos || value.size() >= max_chars) break;
    const std::size_t got = file.Read(chunk.data(), chunk.size());
    if (got == 0) break;
    rest = std::string_view(chunk.data(), got);
  }
  return value;
}

std::uint32_t FindVersionInFile(const char* path, const char* key) {
  const auto text = FindTextAfterKey(path, key, 64);
  return text ? ParseIPv4(text->c_str()) : 0;
}

bool GetFileVersionText(const char* path, char* out) {
  if (out) out[0] = '\0';
  if (!path || !out) return false;
  const auto version = platform::ReadFileVersion(path);
  if (!version) return false;
  std::snprintf(out, kVersionTextSize, "%d.%d.%d.%d", (*version)[0], (*version)[1], (*version)[2],
                (*version)[3]);
  return true;
}

std::uint32_t FindAdapterByName(const char* pattern, char* nameOut) {
  if (!pattern) return 0;
  std::string_view wanted(pattern);
  const std::size_t star = wanted.find('*');
  const bool prefix = star != std::string_view::npos;
  wanted = wanted.substr(0, std::min(star, kMaxAdapterPattern));
  for (const auto& adapter : platform::ListNetworkAdapters()) {
    const std::string_view name(adapter.name);
    if (prefix ? !name.starts_with(wanted) : name != wanted) continue;
    if (nameOut) {
      const std::size_t n = std::min(name.size(), kAdapterNameSize - 1);
      std::memcpy(nameOut, name.data(), n);
      nameOut[n] = '\0';
    }
    const std::uint8_t* hw = adapter.hardware_address;
    return PackIPv4(hw[2], hw[3], hw[4], hw[5]);
  }
  return 0;
}

std::string FormatString(const char* format, ...) {
  if (!format) return {};
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<std::size_t>(length));
    std::vsnprintf(text.data(), text.size() + 1, format, args);
  }
  va_end(args);
  return text;
}

std::string FormatIpAddress(std::uint32_t address, bool dropTrailingZeros) {
  int parts = 4;
  if (dropTrailingZeros) {
    while (parts > 1 && ((address >> (8 * (4 - parts))) & 0xFF) == 0) --parts;
  }
  std::string text;
  for (int i = 0; i < parts; ++i) {
    if (i > 0) text += '.';
    text += std::to_string((address >> (24 - 8 * i)) & 0xFF);
  }
  return text;
}

std::uint32_t ParseIPv4(const char* text) {
  if (!text) return 0;
  std::uint32_t parts[4] = {0, 0, 0, 0};
  const char* p = text;
  int read = 0;
  while (read < 4 && ScanPart(p, parts[read])) {
    ++read;
    if (read == 4 || *p != '.') break;
    ++p;
  }
  if (read == 0) return 0;
  for (std::uint32_t part : parts) {
    if (part > 255) return 0;
  }
  return PackIPv4(parts[0], parts[1], parts[2], parts[3]);
}

std::uint32_t PackIPv4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) + (b << 16) + (c << 8) + d;
}

void SplitU32(std::uint32_t value, std::uint8_t* a, std::uint8_t* b, std::uint8_t* c,
              std::uint8_t* d) {
  if (a) *a = static_cast<std::uint8_t>(value >> 24);
  if (b) *b = static_cast<std::uint8_t>(value >> 16);
  if (c) *c = static_cast<std::uint8_t>(value >> 8);
  if (d) *d = static_cast<std::uint8_t>(value);
}

bool SetAdapterAddress(const char* adapterName, const char* address, const char* mask,
                       const char* gateway) {
  if (!adapterName || !*adapterName || !address) return false;
  std::vector<std::string> argv = {"netsh", "interface", "ip", "set", "address", adapterName};
  if (std::strcmp(address, "dhcp") == 0) {
    argv.emplace_back("dhcp");
  } else {
    // These values can be set remotely: only plain addresses reach the tool.
    const bool gateway_ok =
        gateway && (!*gateway || std::strcmp(gateway, "none") == 0 || IsDottedQuad(gateway));
    if (!IsDottedQuad(address) || !IsDottedQuad(mask) || !gateway_ok) return false;
    argv.emplace_back("static");
    argv.emplace_back(address);
    argv.emplace_back(mask);
    if (*gateway) argv.emplace_back(gateway);
  }
  // The tool's command line ("netsh ... \"name\" ...") is limited; a cut one would do something
  // else, so an over-long one is not run at all.
  std::size_t length = 2;  // the quotes around the adapter name
  for (const auto& a : argv) length += a.size() + 1;
  if (length - 1 > kMaxNetworkCommand) return false;
  const auto exit_code = platform::System().RunNetworkTool(argv);
  return exit_code && *exit_code == 0;
}

int RunProcess(const char* commandLine, bool wait) {
  if (!commandLine) return kRunProcessNotStarted;
  std::vector<std::string> argv = platform::SplitCommandLine(commandLine);
  if (argv.empty()) return kRunProcessNotStarted;
  // A program named by a path ("C:\Zav-Shell\Zav-Shell.exe") is found where the system keeps it;
  // a bare name is looked up on the search path.
  if (argv[0].find_first_of("\\/") != std::string::npos || platform::IsAbsolutePath(argv[0]))
    argv[0] = platform::NativePath(argv[0]);
  platform::Process process;
  if (!process.Start(argv, true)) return kRunProcessNotStarted;
  if (!wait) return 0;
  return process.Wait(platform::kInfinite).value_or(-1);
}

bool ExitWindowsPrivileged(int how) {
  if (how != 1 && how != 2) return false;
  return platform::System().ExitSystem(how);
}

bool RebootSystem() { return ExitWindowsPrivileged(2); }
bool PowerOffSystem() { return ExitWindowsPrivileged(1); }

bool FlushVolume(const char* path) {
  if (!path || !std::isalpha(static_cast<unsigned char>(path[0]))) return false;
  return platform::System().FlushVolume(path[0]);
}
