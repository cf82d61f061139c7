#pragma once
// Named, memory-backed file mappings that another process opens by name
// (shm_open + mmap), and pipes that carry whole fixed-size items. The whole
// size of a mapping is reserved when it is created, so a full shared memory
// fails at creation with an error number instead of a SIGBUS on the first
// write.
//
// A mapping's name stays visible until its creator closes it; a process that
// opened it by name keeps its view after that. Names get the process's prefix
// (empty unless set), so that tests running in parallel keep to their own
// names.

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Set once before any mapping exists (tests); the name "/PLXSW:1-0-3" becomes
// "/<prefix>PLXSW:1-0-3".
void SetMappingNamePrefix(const std::string& prefix);
std::string MappingPath(const std::string& name);

class NamedMapping {
 public:
  NamedMapping() = default;
  NamedMapping(const NamedMapping&) = delete;
  NamedMapping& operator=(const NamedMapping&) = delete;
  ~NamedMapping();

  // Creates the mapping zero-filled with size bytes reserved; an existing one
  // of the same name is replaced. False with the error number in *error.
  bool Create(const std::string& name, std::size_t size, int* error);
  // Opens an existing mapping; its size is the object's size.
  bool Open(const std::string& name, bool writable, int* error);
  // Maps all of it; null with the error number in *error.
  std::uint8_t* Map(int* error);
  void Unmap();
  // Unmaps, closes, and removes the name when this object created it.
  void Close();
  // Moves a mapping this object created to another name (one of that name is replaced); the old
  // name is gone at once, the memory and the view stay. False with the error number in *error.
  bool Rename(const std::string& name, int* error);

  std::uint8_t* View() const { return view_; }
  std::size_t Size() const { return size_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool owner_ = false;
  bool writable_ = false;
  std::uint8_t* view_ = nullptr;
  std::size_t size_ = 0;
};

// Removes every mapping of this process's prefix whose name begins with
// name_start (left behind by a process that ended without closing them);
// returns how many were removed.
int RemoveStaleMappings(const std::string& name_start);

// An anonymous pipe of items of kItemBytes each; every write and read moves one
// whole item (the size is below PIPE_BUF, so writes from several threads never
// interleave).
class ItemPipe {
 public:
  static constexpr std::size_t kItemBytes = 64;
  ItemPipe() = default;
  ItemPipe(const ItemPipe&) = delete;
  ItemPipe& operator=(const ItemPipe&) = delete;
  ~ItemPipe();

  bool Create();
  bool Write(const void* item);
  // False when the write end was closed and nothing is left, or on an error.
  bool Read(void* item);
  void Close();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace platform
