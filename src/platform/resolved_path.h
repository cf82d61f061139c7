#pragma once
// Where a path leads, for checks that must not be fooled by symbolic links.

#include <string>
#include <string_view>

namespace platform {

// Where the system path leads: absolute and native, every symbolic link on the way followed
// (also one whose target is missing), "." and ".." taken as the system takes them; the part that
// does not exist yet is taken by name. Empty after too many links (a loop).
std::string ResolvedPath(std::string_view path);

}  // namespace platform
