#include "platform/named_mapping.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

std::mutex prefix_mu;
std::string& Prefix() {
  static auto* prefix = new std::string;
  return *prefix;
}

std::string CurrentPrefix() {
  std::lock_guard lock(prefix_mu);
  return Prefix();
}

}  // namespace

void SetMappingNamePrefix(const std::string& prefix) {
  std::lock_guard lock(prefix_mu);
  Prefix() = prefix;
}

std::string MappingPath(const std::string& name) {
  std::string base = name;
  if (!base.empty() && base[0] == '/') base.erase(0, 1);
  for (char& c : base)
    if (c == '/') c = '_';
  std::string path = "/";
  path += CurrentPrefix();
  path += base;
  return path;
}

NamedMapping::~NamedMapping() { Close(); }

bool NamedMapping::Create(const std::string& name, std::size_t size, int* error) {
  Close();
  path_ = MappingPath(name);
  shm_unlink(path_.c_str());
  fd_ = shm_open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    if (error) *error = errno;
    return false;
  }
  owner_ = true;
  writable_ = true;
  size_ = size;
  // Reserve every page now: a sparse object would fault with SIGBUS on a later
  // write.
  const int rc = size > 0 ? posix_fallocate(fd_, 0, static_cast<off_t>(size)) : 0;
  if (rc != 0) {
    if (error) *error = rc;
    Close();
    return false;
  }
  return true;
}

bool NamedMapping::Open(const std::string& name, bool writable, int* error) {
  Close();
  path_ = MappingPath(name);
  fd_ = shm_open(path_.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0) {
    if (error) *error = errno;
    Close();
    return false;
  }
  writable_ = writable;
  size_ = static_cast<std::size_t>(st.st_size);
  return true;
}

std::uint8_t* NamedMapping::Map(int* error) {
  if (view_ != nullptr) return view_;
  if (fd_ < 0 || size_ == 0) {
    if (error) *error = fd_ < 0 ? EBADF : EINVAL;
    return nullptr;
  }
  void* p = mmap(nullptr, size_, writable_ ? PROT_READ | PROT_WRITE : PROT_READ,
                 MAP_SHARED | MAP_POPULATE, fd_, 0);  // the pages exist: no fault per page
  if (p == MAP_FAILED) {
    if (error) *error = errno;
    return nullptr;
  }
  view_ = static_cast<std::uint8_t*>(p);
  return view_;
}

void NamedMapping::Unmap() {
  if (view_ != nullptr) munmap(view_, size_);
  view_ = nullptr;
}

void NamedMapping::Close() {
  Unmap();
  if (fd_ >= 0) close(fd_);
  if (owner_) shm_unlink(path_.c_str());
  fd_ = -1;
  owner_ = false;
  size_ = 0;
}

bool NamedMapping::Rename(const std::string& name, int* error) {
  const std::string to = MappingPath(name);
  if (!owner_ || fd_ < 0) {
    if (error) *error = EBADF;
    return false;
  }
  // Shared memory objects are the files of /dev/shm.
  if (std::rename(("/dev/shm" + path_).c_str(), ("/dev/shm" + to).c_str()) != 0) {
    if (error) *error = errno;
    return false;
  }
  path_ = to;
  return true;
}

int RemoveStaleMappings(const std::string& name_start) {
  const std::string start = CurrentPrefix() + name_start;
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return 0;
  int removed = 0;
  while (dirent* e = readdir(dir)) {
    if (std::strncmp(e->d_name, start.c_str(), start.size()) != 0) continue;
    if (shm_unlink((std::string("/") + e->d_name).c_str()) == 0) ++removed;
  }
  closedir(dir);
  return removed;
}

ItemPipe::~ItemPipe() { Close(); }

bool ItemPipe::Create() {
  Close();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  return true;
}

bool ItemPipe::Write(const void* item) {
  if (write_fd_ < 0) return false;
  for (;;) {
    const ssize_t n = write(write_fd_, item, kItemBytes);
    if (n == static_cast<ssize_t>(kItemBytes)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool ItemPipe::Read(void* item) {
  if (read_fd_ < 0) return false;
  auto* p = static_cast<std::uint8_t*>(item);
  std::size_t got = 0;
  while (got < kItemBytes) {
    const ssize_t n = read(read_fd_, p + got, kItemBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void ItemPipe::Close() {
  if (read_fd_ >= 0) close(read_fd_);
  if (write_fd_ >= 0) close(write_fd_);
  read_fd_ = write_fd_ = -1;
}

}  // namespace platform
