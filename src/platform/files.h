#pragma once
// Files as the system sees them on its Windows machines. Paths may use '\' or '/', and a drive
// letter "X:" names the folder drives/x/ under the drives root (environment PLX_DRIVES_ROOT,
// default the working directory). Text files are written with CR LF and read with either line
// end, so stored files stay byte-compatible with the machines in the field.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The native form of a system path: separators to '/', "X:" to <drives root>/drives/x.
std::string NativePath(std::string_view path);

// True for a path with a drive letter or a leading separator.
bool IsAbsolutePath(std::string_view path);

bool FileExists(std::string_view path);
bool DirectoryExists(std::string_view path);
// Creates one directory level; true when it exists afterwards.
bool CreateDirectory(std::string_view path);
// Creates every missing level.
bool CreateDirectories(std::string_view path);
bool RemoveFile(std::string_view path);
bool RenameFile(std::string_view from, std::string_view to);
// Copies a file; with fail_if_exists an existing destination is left alone and false returned.
bool CopyFile(std::string_view from, std::string_view to, bool fail_if_exists);
std::optional<std::int64_t> FileSize(std::string_view path);
std::string CurrentDirectory();
bool SetCurrentDirectory(std::string_view path);
// The program's own full path (from /proc/self/exe).
std::string ModulePath();

struct DirEntry {
  std::string name;  // without folder
  bool is_directory = false;
  std::int64_t size = 0;
  std::int64_t mtime_s = 0;  // last write, Unix seconds
};
// Lists the entries of a folder matching a wildcard pattern ("Logs/*.log"); '*' and '?' match
// as on Windows, without regard to letter case. An unreadable folder gives an empty list.
std::vector<DirEntry> ListDirectory(std::string_view pattern);

// The most any file is read whole: a bound for callers that name none.
inline constexpr std::size_t kMaxReadFileBytes = std::size_t{1} << 30;

// Reads a whole file as bytes; nullopt when it cannot be read or holds more than max_bytes
// (then *too_large, when given, is set). A link to a device that never ends (/dev/zero) stops
// at the bound instead of growing without end.
std::optional<std::string> ReadFile(std::string_view path, std::size_t max_bytes = kMaxReadFileBytes,
                                    bool* too_large = nullptr);
// Reads a whole text file with CR LF turned into LF; the bound counts the bytes in the file.
std::optional<std::string> ReadTextFile(std::string_view path,
                                        std::size_t max_bytes = kMaxReadFileBytes,
                                        bool* too_large = nullptr);
// Turns every LF not preceded by CR into CR LF.
std::string ToCrLf(std::string_view text);

// Writes a file that must survive a power cut: to a temporary name in the same folder, flushed
// to disk, renamed over the target, then the folder flushed. False leaves the old file intact.
bool WriteFileAtomic(std::string_view path, std::string_view bytes);
// The same for a text file (LF written as CR LF).
inline bool WriteTextFileAtomic(std::string_view path, std::string_view text) {
  return WriteFileAtomic(path, ToCrLf(text));
}

// An open file in the way the system uses C files: text mode turns LF into CR LF on write and
// CR LF into LF on read.
class File {
 public:
  enum class Mode : std::uint8_t { Read, Write, Append, ReadWrite };
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept
      : f_(other.f_), text_(other.text_), read_left_(other.read_left_),
        over_limit_(other.over_limit_) {
    other.f_ = nullptr;
  }
  File& operator=(File&& other) noexcept;
  ~File() { Close(); }

  bool Open(std::string_view path, Mode mode, bool text);
  bool IsOpen() const { return f_ != nullptr; }
  void Close();
  // Writes all bytes (LF as CR LF in text mode); false on a short write.
  bool Write(std::string_view data);
  bool Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Reads one line of at most max_chars characters in the manner of fgets; false at the end.
  bool ReadLine(std::string& line, std::size_t max_chars);
  // Bounds what ReadLine reads from now on: past max_bytes it reports the end, and
  // OverReadLimit() tells that the file was longer. For files read whole line by line.
  void SetReadLimit(std::size_t max_bytes) { read_left_ = max_bytes, over_limit_ = false; }
  bool OverReadLimit() const { return over_limit_; }
  std::size_t Read(void* buffer, std::size_t size);
  bool Flush();
  // Flushes and asks the disk to keep the data.
  bool Sync();
  std::int64_t Tell() const;
  bool Seek(std::int64_t offset);

 private:
  std::FILE* f_ = nullptr;
  bool text_ = false;
  std::size_t read_left_ = SIZE_MAX;
  bool over_limit_ = false;
};

}  // namespace platform
