#pragma once
// Processes: start another program (detached or waited for with a time-out), replace the
// current process (the system's restart), the single-instance lock, and the process exit.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A started child process. The program is looked up on the search path when it has no '/'.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& o) noexcept : pid_(o.pid_), last_error_(o.last_error_) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept;
  ~Process();

  // Starts argv[0] with the arguments, no shell involved. stdin is /dev/null; with quiet its
  // output goes to /dev/null too (the system's "no console window"). False when the program
  // could not be started (not found or not executable).
  // The child inherits no descriptor beyond the three standard ones.
  bool Start(const std::vector<std::string>& argv, bool quiet = true,
             const std::string& working_dir = {});
  // As Start, with standard input at its end (/dev/null) and standard output and error into a
  // pipe: *output_fd receives its read end (close-on-exec, non-blocking; ReadPipe, ClosePipe).
  bool StartPiped(const std::vector<std::string>& argv, int* output_fd);
  // The errno of the last failed Start or StartPiped (0 after a successful one).
  int last_error() const { return last_error_; }
  // Waits for the end; the exit code, or nullopt on time-out (kInfinite: no time-out).
  std::optional<int> Wait(std::int64_t timeout_ms);
  // The same, telling an exit from a death by a signal.
  struct ExitStatus {
    int code = 0;    // the exit code when signal is 0
    int signal = 0;  // the signal that ended the process, 0 when it exited
  };
  std::optional<ExitStatus> WaitStatus(std::int64_t timeout_ms);
  void Kill();
  // Runs the child below normal priority (a higher nice value); false when refused.
  bool LowerPriority();
  bool Running() const { return pid_ > 0; }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int last_error_ = 0;
};

// Reads what a pipe holds, waiting up to timeout_ms (real time) for something: the bytes read,
// 0 at its end (every writer closed it), -1 when nothing came in time, -2 on an error.
int ReadPipe(int fd, char* buffer, int size, int timeout_ms);
void ClosePipe(int fd);

// Splits a command line in the manner of the Windows runtime: blanks separate arguments,
// double quotes group, a backslash before a quote escapes it.
std::vector<std::string> SplitCommandLine(const std::string& command_line);
// The inverse: quotes arguments that hold blanks or quotes.
std::string JoinCommandLine(const std::vector<std::string>& argv);

// Replaces the current process image with path and argv; returns only on failure.
bool ReplaceProcess(const std::string& path, const std::vector<std::string>& argv);

// A lock held for the life of the process, named by the caller. Acquire() is false when
// another living process holds the same name.
class SingleInstanceLock {
 public:
  explicit SingleInstanceLock(const std::string& name);
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;
  bool AlreadyExisted() const { return already_existed_; }

 private:
  int fd_ = -1;
  bool already_existed_ = false;
};

// Ends the process with a Windows-width exit code. POSIX keeps only the low byte, so a code
// outside 0..255 is also written as text to the file named by the environment variable
// PLX_EXIT_CODE_FILE (set by the shell that started the program), where the shell reads it.
// Threads the program left running are named on stderr first ("Threads still running at
// exit: ..."): they would meet the static destructors.
[[noreturn]] void ExitProcess(int code);

// The names of the process's threads other than the calling one.
std::vector<std::string> OtherThreadNames();

// Reads what ExitProcess left in a side file (the shell's side): the full code, or nullopt.
std::optional<int> ReadExitCodeFile(const std::string& path);

}  // namespace platform
