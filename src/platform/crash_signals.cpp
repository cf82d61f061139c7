#include "platform/crash_signals.h"

#include <cxxabi.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/thread.h"

namespace platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
// A fault this close to the stack pointer hit the stack's guard page.
constexpr std::uintptr_t kStackOverflowReach = 64 * 1024;

struct CrashState {
  std::mutex mu;  // installation only; never taken by the handler
  std::atomic<CrashReportHandler> handler{nullptr};
  std::atomic<bool> crashing{false};
  std::atomic<int> report_write{-1};
  std::atomic<int> done_read{-1};
  int report_read = -1;
  int done_write = -1;
  Thread* watcher = nullptr;  // a pointer, so the state stays constant-initialised
  bool installed = false;
  struct sigaction previous[kSignalCount] = {};
};

// Constant-initialised, so the signal handler never meets a half-built state.
CrashState& State() {
  static constinit CrashState state;
  return state;
}

[[noreturn]] void WaitForEver() {
  for (;;) ::pause();
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void ReadContext(const void* context, CrashReport& r) {
#if defined(__x86_64__)
  const auto* uc = static_cast<const ucontext_t*>(context);
  r.pc = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  r.sp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
  // Page-fault error code: bit 1 is set for a write access.
  r.write_access = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#elif defined(__aarch64__)
  const auto* uc = static_cast<const ucontext_t*>(context);
  r.pc = static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
  r.sp = static_cast<std::uintptr_t>(uc->uc_mcontext.sp);
#else
  (void)context;
  (void)r;
#endif
}

CrashKind Classify(const CrashReport& r) {
  switch (r.signal) {
    case SIGSEGV:
      if (r.sp != 0 && r.fault_address + kStackOverflowReach >= r.sp &&
          r.fault_address <= r.sp + kStackOverflowReach)
        return CrashKind::StackOverflow;
      return CrashKind::AccessViolation;
    case SIGBUS:
      return CrashKind::AccessViolation;
    case SIGILL:
      return CrashKind::IllegalInstruction;
    case SIGFPE:
      if (r.code == FPE_INTDIV) return CrashKind::IntDivideByZero;
      if (r.code == FPE_FLTDIV) return CrashKind::FltDivideByZero;
      return CrashKind::Other;
    default:
      return CrashKind::Other;
  }
}

// Only async-signal-safe calls from here on. backtrace() was called once at installation, so
// its unwinder is already loaded and it allocates nothing.
void OnFatalSignal(int signal, siginfo_t* info, void* context) {
  CrashState& s = State();
  if (s.crashing.exchange(true)) WaitForEver();
  CrashReport r;
  r.signal = signal;
  r.code = info ? info->si_code : 0;
  r.fault_address = info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
  ReadContext(context, r);
  r.kind = Classify(r);
  if (r.kind != CrashKind::AccessViolation) r.write_access = false;

  void* raw[kMaxCrashFrames + 8];
  const int n = ::backtrace(raw, kMaxCrashFrames + 8);
  // The handler's own frames and the signal trampoline come first: start at the faulting pc.
  int first = -1;
  for (int i = 0; i < n && first < 0; ++i)
    if (reinterpret_cast<std::uintptr_t>(raw[i]) == r.pc) first = i;
  if (first < 0 && r.pc != 0) r.frames[r.frame_count++] = r.pc;
  for (int i = first < 0 ? 0 : first; i < n && r.frame_count < kMaxCrashFrames; ++i)
    r.frames[r.frame_count++] = reinterpret_cast<std::uintptr_t>(raw[i]);

  const int report_fd = s.report_write.load();
  if (report_fd < 0 || !WriteAll(report_fd, &r, sizeof r)) ::_exit(3);
  pollfd done{s.done_read.load(), POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&done, 1, kCrashReportTimeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc > 0) WaitForEver();
  ::_exit(3);
}

void WatcherLoop(int report_read) {
  for (;;) {
    auto report = std::make_unique<CrashReport>();
    if (!ReadAll(report_read, report.get(), sizeof *report)) return;
    if (const CrashReportHandler handler = State().handler.load()) handler(*report);
  }
}

struct LoadedModule {
  std::string path;
  std::uintptr_t bias = 0;
  std::uintptr_t low = UINTPTR_MAX;
  std::uintptr_t high = 0;
};

int CollectModule(dl_phdr_info* info, std::size_t, void* data) {
  auto* list = static_cast<std::vector<LoadedModule>*>(data);
  LoadedModule m;
  m.path = info->dlpi_name && *info->dlpi_name ? info->dlpi_name
                                               : (list->empty() ? "/proc/self/exe" : "");
  m.bias = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    m.low = std::min<std::uintptr_t>(m.low, m.bias + ph.p_vaddr);
    m.high = std::max<std::uintptr_t>(m.high, m.bias + ph.p_vaddr + ph.p_memsz);
  }
  if (!m.path.empty() && m.low < m.high) list->push_back(std::move(m));
  return 0;
}

class Fd {
 public:
  explicit Fd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool ReadAt(std::uint64_t offset, void* out, std::size_t size) const {
    auto* p = static_cast<char*>(out);
    while (size > 0) {
      const ssize_t n = ::pread(fd_, p, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      offset += static_cast<std::uint64_t>(n);
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

constexpr std::uint64_t kMaxSectionBytes = 512ull * 1024 * 1024;

}  // namespace

bool InstallCrashSignals(CrashReportHandler on_crash) {
  CrashState& s = State();
  std::lock_guard lock(s.mu);
  s.handler.store(on_crash);
  if (s.watcher == nullptr) {
    int report[2], done[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return false;
    if (::pipe2(done, O_CLOEXEC) != 0) {
      ::close(report[0]);
      ::close(report[1]);
      return false;
    }
    s.report_read = report[0];
    s.report_write.store(report[1]);
    s.done_read.store(done[0]);
    s.done_write = done[1];
    // Loads the unwinder now, so the handler's backtrace() needs no allocation.
    void* warm[4];
    ::backtrace(warm, 4);
    const int read_fd = s.report_read;
    s.watcher = new Thread("CrashWatcher", ThreadPriority::Highest,
                           [read_fd] { WatcherLoop(read_fd); });
  }
  EnsureSignalStack();
  if (!s.installed) {
    struct sigaction act {};
    act.sa_sigaction = OnFatalSignal;
    act.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&act.sa_mask);
    for (std::size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &act, &s.previous[i]);
    s.installed = true;
  }
  return true;
}

void RemoveCrashSignals() {
  CrashState& s = State();
  std::lock_guard lock(s.mu);
  if (!s.installed) return;
  for (std::size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &s.previous[i], nullptr);
  s.installed = false;
}

void StopCrashSignals() {
  RemoveCrashSignals();
  CrashState& s = State();
  std::lock_guard lock(s.mu);
  if (s.watcher == nullptr) return;
  // The watcher's read ends with the last writer.
  ::close(s.report_write.exchange(-1));
  s.watcher->Join();
  delete s.watcher;
  s.watcher = nullptr;
  ::close(s.report_read);
  ::close(s.done_read.exchange(-1));
  ::close(s.done_write);
  s.report_read = s.done_write = -1;
}

void CrashReportDone() {
  CrashState& s = State();
  const char byte = 1;
  if (s.done_write >= 0) WriteAll(s.done_write, &byte, 1);
}

void ExitImmediately(int code) { ::_exit(code); }

std::vector<std::uintptr_t> CaptureStack(int max_frames) {
  std::vector<void*> raw(static_cast<std::size_t>(std::max(max_frames, 0)) + 1);
  const int n = ::backtrace(raw.data(), static_cast<int>(raw.size()));
  std::vector<std::uintptr_t> frames;
  for (int i = 1; i < n; ++i)
    frames.push_back(reinterpret_cast<std::uintptr_t>(raw[static_cast<std::size_t>(i)]));
  return frames;
}

bool ModuleSymbols::Load() {
  modules_.clear();
  std::vector<LoadedModule> loaded;
  ::dl_iterate_phdr(CollectModule, &loaded);
  for (const LoadedModule& lm : loaded) {
    const Fd fd(lm.path);
    ElfW(Ehdr) eh{};
    if (!fd.ok() || !fd.ReadAt(0, &eh, sizeof eh) ||
        std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
        eh.e_shentsize != sizeof(ElfW(Shdr)) || eh.e_shnum == 0)
      continue;
    std::vector<ElfW(Shdr)> sections(eh.e_shnum);
    if (!fd.ReadAt(eh.e_shoff, sections.data(), sections.size() * sizeof(ElfW(Shdr)))) continue;
    const ElfW(Shdr)* table = nullptr;
    for (const auto& sh : sections)
      if (sh.sh_type == SHT_SYMTAB) table = &sh;
    if (!table)
      for (const auto& sh : sections)
        if (sh.sh_type == SHT_DYNSYM) table = &sh;
    if (!table || table->sh_link >= sections.size()) continue;
    const ElfW(Shdr)& strtab = sections[table->sh_link];
    if (strtab.sh_size > kMaxSectionBytes || table->sh_size > kMaxSectionBytes) continue;

    Module m;
    m.path = lm.path;
    m.low = lm.low;
    m.high = lm.high;
    m.strings.resize(strtab.sh_size);
    if (!fd.ReadAt(strtab.sh_offset, m.strings.data(), m.strings.size())) continue;
    m.strings.push_back('\0');
    std::vector<ElfW(Sym)> syms(table->sh_size / sizeof(ElfW(Sym)));
    if (!fd.ReadAt(table->sh_offset, syms.data(), syms.size() * sizeof(ElfW(Sym)))) continue;
    for (const ElfW(Sym) & sym : syms) {
      const int type = ELF64_ST_TYPE(sym.st_info);
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF ||
          sym.st_value == 0 || sym.st_name >= m.strings.size())
        continue;
      m.symbols.push_back({lm.bias + sym.st_value, sym.st_size, sym.st_name});
    }
    std::sort(m.symbols.begin(), m.symbols.end(),
              [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
    modules_.push_back(std::move(m));
  }
  return !modules_.empty();
}

bool ModuleSymbols::Lookup(std::uintptr_t address, Found& out) const {
  for (const Module& m : modules_) {
    if (address < m.low || address >= m.high) continue;
    auto it = std::upper_bound(m.symbols.begin(), m.symbols.end(), address,
                               [](std::uintptr_t a, const Symbol& s) { return a < s.start; });
    if (it == m.symbols.begin()) return false;
    --it;
    if (it->size != 0 && address >= it->start + it->size) return false;
    out.name = m.strings.c_str() + it->name;
    out.start = it->start;
    out.module = m.path;
    return true;
  }
  return false;
}

std::string DemangleSymbol(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && text ? std::string(text.get()) : name;
}

}  // namespace platform
