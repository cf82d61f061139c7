#include "platform/files.h"
#include "platform/disk_room.h"
#include "platform/read_file_cut.h"
#include "platform/resolved_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

std::string DrivesRoot() {
  const char* root = std::getenv("PLX_DRIVES_ROOT");
  std::string r = root && *root ? root : ".";
  if (r.back() != '/') r += '/';
  return r + "drives/";
}

bool Exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// Windows names are case-insensitive: a component missing in the exact case is looked up
// in its folder without regard to case, so "logs/" finds "Logs".
std::string ResolveCase(const std::string& path) {
  if (path.empty() || Exists(path)) return path;
  std::string out;
  std::size_t pos = 0;
  if (path[0] == '/') {
    out = "/";
    pos = 1;
  }
  bool resolving = true;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string comp = path.substr(pos, next - pos);
    if (!comp.empty()) {
      std::string candidate = out + comp;
      if (resolving && comp != "." && comp != ".." && !Exists(candidate)) {
        resolving = false;
        if (DIR* d = opendir(out.empty() ? "." : out.c_str())) {
          while (dirent* e = readdir(d)) {
            if (strcasecmp(e->d_name, comp.c_str()) == 0) {
              candidate = out + e->d_name;
              resolving = true;
              break;
            }
          }
          closedir(d);
        }
      }
      out = candidate;
      if (next < path.size()) out += '/';
    }
    pos = next + 1;
  }
  return out;
}

}  // namespace

std::string NativePath(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
    std::string rest = p.substr(2);
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    p = DrivesRoot() + static_cast<char>(std::tolower(static_cast<unsigned char>(p[0]))) +
        (rest.empty() ? "" : "/" + rest);
  }
  return ResolveCase(p);
}

bool IsAbsolutePath(std::string_view path) {
  if (path.empty()) return false;
  if (path[0] == '/' || path[0] == '\\') return true;
  return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

bool FileExists(std::string_view path) {
  struct stat st{};
  return ::stat(NativePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(std::string_view path) {
  struct stat st{};
  return ::stat(NativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDirectory(std::string_view path) {
  const std::string p = NativePath(path);
  return ::mkdir(p.c_str(), 0755) == 0 || (errno == EEXIST && DirectoryExists(path));
}

bool CreateDirectories(std::string_view path) {
  std::string p = NativePath(path);
  for (std::size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      const std::string part = p.substr(0, i);
      struct stat st{};
      if (::stat(part.c_str(), &st) != 0 && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    }
  }
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RemoveFile(std::string_view path) { return ::unlink(NativePath(path).c_str()) == 0; }

bool RenameFile(std::string_view from, std::string_view to) {
  return ::rename(NativePath(from).c_str(), NativePath(to).c_str()) == 0;
}

bool CopyFile(std::string_view from, std::string_view to, bool fail_if_exists) {
  auto data = ReadFile(from);
  if (!data) return false;
  const std::string dst = NativePath(to);
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (fail_if_exists ? O_EXCL : 0);
  const int fd = ::open(dst.c_str(), flags, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < data->size()) {
    const ssize_t n = ::write(fd, data->data() + done, data->size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == data->size();
}

std::optional<std::int64_t> FileSize(std::string_view path) {
  struct stat st{};
  if (::stat(NativePath(path).c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

std::string CurrentDirectory() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

bool SetCurrentDirectory(std::string_view path) { return ::chdir(NativePath(path).c_str()) == 0; }

std::string ResolvedPath(std::string_view path) {
  std::string native = NativePath(path);
  if (native.empty() || native[0] != '/') native = CurrentDirectory() + "/" + native;
  // The names still to walk, the next one last.
  std::vector<std::string> pending;
  const auto push_front = [&pending](std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find('/', start), text.size());
      if (end > start) parts.emplace_back(text.substr(start, end - start));
      start = end + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push_front(native);
  std::string resolved;  // "" is the top folder; no link and no "." or ".." in it
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      resolved.erase(std::min(resolved.rfind('/'), resolved.size()));
      continue;
    }
    const std::string next = resolved + "/" + part;
    struct stat st{};
    if (::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (++links > 40) return {};
      char target[PATH_MAX];
      const ssize_t n = ::readlink(next.c_str(), target, sizeof target - 1);
      if (n <= 0) return {};
      const std::string_view text(target, static_cast<std::size_t>(n));
      if (text[0] == '/') resolved.clear();
      push_front(text);
      continue;
    }
    resolved = next;
  }
  return resolved.empty() ? "/" : resolved;
}

std::string ModulePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::vector<DirEntry> ListDirectory(std::string_view pattern) {
  std::vector<DirEntry> out;
  std::string p(pattern);
  for (char& c : p)
    if (c == '\\') c = '/';
  const std::size_t slash = p.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : p.substr(0, slash + 1);
  const std::string mask = slash == std::string::npos ? p : p.substr(slash + 1);
  const std::string native = NativePath(folder);
  DIR* d = opendir(native.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    // "*.*" matches names without a dot on Windows too.
    const bool match = mask == "*.*" || mask == "*" ||
                       fnmatch(mask.c_str(), e->d_name, FNM_CASEFOLD | FNM_PERIOD) == 0 ||
                       fnmatch(mask.c_str(), e->d_name, FNM_CASEFOLD) == 0;
    if (!match) continue;
    struct stat st{};
    const std::string full = native + (native.back() == '/' ? "" : "/") + e->d_name;
    if (::stat(full.c_str(), &st) != 0) continue;
    out.push_back({e->d_name, S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtime)});
  }
  closedir(d);
  return out;
}

namespace {
std::atomic<ReadFileCut> read_file_cut{nullptr};

std::optional<std::string> ReadWholeFile(std::string_view path, std::size_t max_bytes,
                                         bool* too_large);
}  // namespace

void SetReadFileCutForTest(ReadFileCut cut) { read_file_cut.store(cut); }

namespace {
std::atomic<DiskRoom> disk_room{nullptr};

// The path an open file was opened by, for the test seam only.
std::string OpenPath(std::FILE* f) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(f));
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}
}  // namespace

void SetDiskRoomForTest(DiskRoom room) { disk_room.store(room); }

std::optional<std::string> ReadFile(std::string_view path, std::size_t max_bytes,
                                    bool* too_large) {
  std::optional<std::string> data = ReadWholeFile(path, max_bytes, too_large);
  if (const ReadFileCut cut = read_file_cut.load(); cut != nullptr && data)
    data->resize(std::min(data->size(), cut(path)));
  return data;
}

namespace {
std::optional<std::string> ReadWholeFile(std::string_view path, std::size_t max_bytes,
                                         bool* too_large) {
  if (too_large != nullptr) *too_large = false;
  const int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto refuse = [&] {
    ::close(fd);
    if (too_large != nullptr) *too_large = true;
    return std::nullopt;
  };
  // A plain file that says it is too long is refused unread; anything else (a device, a pipe,
  // a file still growing) is bounded by the bytes it actually yields.
  struct stat st{};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && static_cast<std::uint64_t>(st.st_size) > max_bytes) return refuse();
  std::string data;
  // A plain file is read straight into a buffer of its size: growing a string chunk by chunk
  // copies and maps it anew at every doubling. Whatever comes beyond that size (a file still
  // growing), and any other kind of file, follows in chunks.
  if (regular && st.st_size > 0) {
    data.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return std::nullopt;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    const bool shorter = got < data.size();
    data.resize(got);
    if (shorter) {
      ::close(fd);
      return data;
    }
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > max_bytes - data.size()) return refuse();
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}
}  // namespace

std::optional<std::string> ReadTextFile(std::string_view path, std::size_t max_bytes,
                                        bool* too_large) {
  auto data = ReadFile(path, max_bytes, too_large);
  if (!data) return data;
  std::string out;
  out.reserve(data->size());
  for (std::size_t i = 0; i < data->size(); ++i) {
    if ((*data)[i] == '\r' && i + 1 < data->size() && (*data)[i + 1] == '\n') continue;
    out += (*data)[i];
  }
  return out;
}

std::string ToCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

bool WriteFileAtomic(std::string_view path, std::string_view bytes) {
  if (const DiskRoom room = disk_room.load(); room != nullptr) {
    if (room(NativePath(path), bytes.size()) < bytes.size()) return false;
  }
  const std::string target = NativePath(path);
  const std::string temp = target + ".tmp~";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool ok = done == bytes.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    f_ = other.f_;
    text_ = other.text_;
    read_left_ = other.read_left_;
    over_limit_ = other.over_limit_;
    other.f_ = nullptr;
  }
  return *this;
}

bool File::Open(std::string_view path, Mode mode, bool text) {
  Close();
  const char* m = mode == Mode::Read ? "rb" : mode == Mode::Write ? "wb" : mode == Mode::Append ? "ab" : "r+b";
  f_ = std::fopen(NativePath(path).c_str(), m);
  text_ = text;
  read_left_ = SIZE_MAX;
  over_limit_ = false;
  return f_ != nullptr;
}

void File::Close() {
  if (f_) std::fclose(f_);
  f_ = nullptr;
}

bool File::Write(std::string_view data) {
  if (!f_) return false;
  if (!text_) {
    if (const DiskRoom room = disk_room.load(); room != nullptr) {
      const std::size_t fits = std::min(room(OpenPath(f_), data.size()), data.size());
      if (fits < data.size()) {
        std::fwrite(data.data(), 1, fits, f_);
        std::fflush(f_);
        return false;
      }
    }
    return std::fwrite(data.data(), 1, data.size(), f_) == data.size();
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '\n') continue;
    if (i > start && std::fwrite(data.data() + start, 1, i - start, f_) != i - start) return false;
    if (std::fwrite("\r\n", 1, 2, f_) != 2) return false;
    start = i + 1;
  }
  return start == data.size() ||
         std::fwrite(data.data() + start, 1, data.size() - start, f_) == data.size() - start;
}

bool File::Printf(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  bool ok = false;
  if (n < 0) {
    ok = false;
  } else if (static_cast<std::size_t>(n) < sizeof small) {
    ok = Write(std::string_view(small, static_cast<std::size_t>(n)));
  } else {
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, copy);
    big.resize(static_cast<std::size_t>(n));
    ok = Write(big);
  }
  va_end(copy);
  return ok;
}

bool File::ReadLine(std::string& line, std::size_t max_chars) {
  line.clear();
  if (!f_) return false;
  int c = 0;
  while (line.size() < max_chars) {
    if (read_left_ == 0) {
      // The bound is reached: the file counts as ended, and as too long if anything follows.
      if (std::fgetc(f_) != EOF) over_limit_ = true;
      break;
    }
    if ((c = std::fgetc(f_)) == EOF) break;
    if (read_left_ != SIZE_MAX) --read_left_;
    if (text_ && c == '\r' && read_left_ != 0) {
      const int next = std::fgetc(f_);
      if (next == '\n') {
        c = '\n';
        if (read_left_ != SIZE_MAX) --read_left_;
      } else if (next != EOF) {
        std::ungetc(next, f_);
      }
    }
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  return !line.empty();
}

std::size_t File::Read(void* buffer, std::size_t size) {
  return f_ ? std::fread(buffer, 1, size, f_) : 0;
}

bool File::Flush() { return f_ && std::fflush(f_) == 0; }

bool File::Sync() { return Flush() && ::fsync(fileno(f_)) == 0; }

std::int64_t File::Tell() const { return f_ ? static_cast<std::int64_t>(std::ftell(f_)) : -1; }

bool File::Seek(std::int64_t offset) {
  return f_ && std::fseek(f_, static_cast<long>(offset), SEEK_SET) == 0;
}

}  // namespace platform
