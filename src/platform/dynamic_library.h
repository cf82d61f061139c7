#pragma once
// Libraries loaded at run time by name (LoadLibrary, GetProcAddress, FreeLibrary, and
// SetDllDirectory). A bare name is looked for in the program's own folder, then in the folder
// set with SetDllDirectory, then where the system loader looks; the working directory is never
// searched, so a planted file there cannot take the place of a system library.

#include <string>
#include <string_view>

namespace platform {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  ~DynamicLibrary() { Close(); }

  // Loads the library (a bare name or a path); false when it cannot be loaded. Closes any
  // library held before.
  bool Open(std::string_view name);
  bool IsOpen() const { return handle_ != nullptr; }
  // Unloads; harmless when nothing is loaded.
  void Close();
  // The address of an exported symbol; null when the library lacks it or nothing is loaded.
  void* Symbol(const char* name) const;

  template <typename Fn>
  Fn Function(const char* name) const {
    return reinterpret_cast<Fn>(Symbol(name));
  }

 private:
  void* handle_ = nullptr;
};

// The extra folder searched for bare library names ("" removes it).
void SetDllDirectory(std::string_view folder);
std::string DllDirectory();

}  // namespace platform
