#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/files.h"

namespace platform {
namespace {

struct DllFolder {
  std::mutex mu;
  std::string folder;
};

DllFolder& TheDllFolder() {
  static DllFolder* folder = new DllFolder;  // never destroyed: threads may load at exit
  return *folder;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void* Load(const std::string& path) { return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

}  // namespace

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

bool DynamicLibrary::Open(std::string_view name) {
  Close();
  if (name.empty()) return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      IsAbsolutePath(name)) {
    handle_ = Load(NativePath(name));
    return handle_ != nullptr;
  }
  const std::string bare(name);
  if (const std::string own = FolderOf(ModulePath()); !own.empty()) handle_ = Load(own + bare);
  if (!handle_) {
    const std::string extra = DllDirectory();
    if (!extra.empty()) handle_ = Load(NativePath(extra) + "/" + bare);
  }
  if (!handle_) handle_ = Load(bare);
  return handle_ != nullptr;
}

void DynamicLibrary::Close() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
}

void* DynamicLibrary::Symbol(const char* name) const {
  return handle_ && name ? ::dlsym(handle_, name) : nullptr;
}

void SetDllDirectory(std::string_view folder) {
  DllFolder& f = TheDllFolder();
  std::lock_guard lock(f.mu);
  f.folder = std::string(folder);
}

std::string DllDirectory() {
  DllFolder& f = TheDllFolder();
  std::lock_guard lock(f.mu);
  return f.folder;
}

}  // namespace platform
