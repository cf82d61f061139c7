#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/clock.h"
#include "platform/files.h"

extern char** environ;

namespace platform {
namespace {

std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// What every start shares: standard input at its end, then the caller's file actions, then no
// descriptor beyond the standard three and a process group of the child's own.
class Spawner {
 public:
  Spawner() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
  }
  ~Spawner() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;
  posix_spawn_file_actions_t* actions() { return &actions_; }

  // The spawn's error number, 0 when *pid is the child's.
  int Spawn(const std::vector<std::string>& argv, pid_t* pid) {
    // As on Windows without handle inheritance: the child sees none of our files and sockets.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    // Its own process group, so that Kill() reaches whatever the program starts in turn.
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr_, 0);
    auto args = ArgvPointers(argv);
    return posix_spawnp(pid, args[0], &actions_, &attr_, args.data(), environ);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    pid_ = o.pid_;
    last_error_ = o.last_error_;
    o.pid_ = -1;
  }
  return *this;
}

Process::~Process() {
  // A child that nobody waits for is reaped when it ends, leaving no zombie behind.
  if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
    std::thread([pid = pid_] { waitpid(pid, nullptr, 0); }).detach();
  }
}

bool Process::Start(const std::vector<std::string>& argv, bool quiet, const std::string& working_dir) {
  if (argv.empty() || argv[0].empty()) {
    last_error_ = ENOENT;
    return false;
  }
  Spawner spawner;
  if (quiet) {
    posix_spawn_file_actions_addopen(spawner.actions(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(spawner.actions(), 1, 2);
  }
  const std::string dir = working_dir.empty() ? std::string() : NativePath(working_dir);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(spawner.actions(), dir.c_str());
  pid_t pid = -1;
  last_error_ = spawner.Spawn(argv, &pid);
  if (last_error_ != 0) return false;
  pid_ = pid;
  return true;
}

bool Process::StartPiped(const std::vector<std::string>& argv, int* output_fd) {
  if (argv.empty() || argv[0].empty() || output_fd == nullptr) {
    last_error_ = ENOENT;
    return false;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    last_error_ = errno;
    return false;
  }
  pid_t pid = -1;
  {
    Spawner spawner;
    posix_spawn_file_actions_adddup2(spawner.actions(), fds[1], 1);
    posix_spawn_file_actions_adddup2(spawner.actions(), fds[1], 2);
    last_error_ = spawner.Spawn(argv, &pid);
  }
  // Only the child writes: its end alone keeps the pipe open.
  close(fds[1]);
  if (last_error_ != 0) {
    close(fds[0]);
    return false;
  }
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  pid_ = pid;
  *output_fd = fds[0];
  return true;
}

std::optional<int> Process::Wait(std::int64_t timeout_ms) {
  const auto status = WaitStatus(timeout_ms);
  if (!status) return std::nullopt;
  return status->signal != 0 ? 128 + status->signal : status->code;
}

std::optional<Process::ExitStatus> Process::WaitStatus(std::int64_t timeout_ms) {
  if (pid_ <= 0) return std::nullopt;
  const std::int64_t start = SystemClock().MonotonicNs();
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      if (WIFSIGNALED(status)) return ExitStatus{0, WTERMSIG(status)};
      return ExitStatus{ExitCodeOf(status), 0};
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return std::nullopt;
    }
    if (timeout_ms >= 0 && SystemClock().MonotonicNs() - start >= timeout_ms * 1'000'000)
      return std::nullopt;
    usleep(2000);
  }
}

bool Process::LowerPriority() {
  return pid_ > 0 && setpriority(PRIO_PROCESS, static_cast<id_t>(pid_), 10) == 0;
}

void Process::Kill() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

int ReadPipe(int fd, char* buffer, int size, int timeout_ms) {
  if (fd < 0 || buffer == nullptr || size <= 0) return -2;
  for (;;) {
    const ssize_t n = read(fd, buffer, static_cast<std::size_t>(size));
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -2;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, timeout_ms);
    if (r == 0) return -1;
    if (r < 0 && errno != EINTR) return -2;
    if (r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return -2;
    timeout_ms = 0;  // readable (or at its end): read once more without waiting again
  }
}

void ClosePipe(int fd) {
  if (fd >= 0) close(fd);
}

// The Windows runtime's rules: 2n backslashes before a quote give n backslashes and the quote
// toggles quoting; 2n+1 give n backslashes and a literal quote; other backslashes are literal.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool in_quotes = false, have = false;
  for (std::size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (c == '\\') {
      std::size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      if (i < line.size() && line[i] == '"') {
        cur.append(n / 2, '\\');
        if (n % 2) {
          cur += '"';
          ++i;
        }
      } else {
        cur.append(n, '\\');
      }
      have = true;
    } else if (c == '"') {
      in_quotes = !in_quotes;
      have = true;
      ++i;
    } else if ((c == ' ' || c == '\t') && !in_quotes) {
      if (have) out.push_back(cur);
      cur.clear();
      have = false;
      ++i;
    } else {
      cur += c;
      have = true;
      ++i;
    }
  }
  if (have) out.push_back(cur);
  return out;
}

std::string JoinCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) {
      out += a;
      continue;
    }
    out += '"';
    std::size_t backslashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes before a quote are doubled, and the quote escaped.
      out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      out += c;
    }
    out.append(backslashes * 2, '\\');  // before the closing quote
    out += '"';
  }
  return out;
}

bool ReplaceProcess(const std::string& path, const std::vector<std::string>& argv) {
  auto args = ArgvPointers(argv);
  execv(path.c_str(), args.data());
  return false;
}

SingleInstanceLock::SingleInstanceLock(const std::string& name) {
  std::string safe;
  for (char c : name) safe += (c == '/' || c == '\\' || c == ':') ? '_' : c;
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  const std::string path = std::string(dir && *dir ? dir : "/tmp") + "/plx-" + safe + ".lock";
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0) already_existed_ = errno == EWOULDBLOCK;
}

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0) close(fd_);
}

std::vector<std::string> OtherThreadNames() {
  std::vector<std::string> names;
  const std::string self = std::to_string(::gettid());
  for (const DirEntry& task : ListDirectory("/proc/self/task/*")) {
    if (task.name.empty() || task.name[0] == '.' || task.name == self) continue;
    std::string name = ReadFile("/proc/self/task/" + task.name + "/comm").value_or("");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(std::move(name));
  }
  return names;
}

void ExitProcess(int code) {
  // A thread just joined may still be listed while the kernel finishes its end.
  std::vector<std::string> others = OtherThreadNames();
  for (int i = 0; i < 20 && !others.empty(); ++i) {
    ::usleep(5000);
    others = OtherThreadNames();
  }
  if (!others.empty()) {
    std::string list;
    for (const std::string& name : others) list += (list.empty() ? "" : ", ") + name;
    std::fprintf(stderr, "Threads still running at exit: %s\n", list.c_str());
  }
  if (code < 0 || code > 255) {
    if (const char* file = std::getenv("PLX_EXIT_CODE_FILE"); file && *file) {
      if (std::FILE* f = std::fopen(file, "w")) {
        std::fprintf(f, "%d\n", code);
        std::fclose(f);
      }
    }
  }
  std::fflush(nullptr);
  std::exit(code & 0xFF);
}

std::optional<int> ReadExitCodeFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return std::nullopt;
  int code = 0;
  const bool ok = std::fscanf(f, "%d", &code) == 1;
  std::fclose(f);
  return ok ? std::optional<int>(code) : std::nullopt;
}

}  // namespace platform
