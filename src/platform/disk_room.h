#pragma once
// Test seam of the file layer: a drive that fills up. When set, every binary File::Write and
// every WriteFileAtomic asks the hook how many of the bytes it wants to write to a file (named
// by its native path) still fit; a write that gets fewer puts those bytes and fails, as a write
// on a full disk does (an atomic write puts nothing). Unset in the programs.

#include <cstddef>
#include <string_view>

namespace platform {

using DiskRoom = std::size_t (*)(std::string_view path, std::size_t wanted);
void SetDiskRoomForTest(DiskRoom room);

}  // namespace platform
