#pragma once
// Test seam of the file layer: a file that shrinks while it is read (a drive pulled out
// mid-read). When set, every whole-file read (ReadFile, ReadTextFile) keeps at most the bytes
// the hook answers for its path. Unset in the programs.

#include <cstddef>
#include <string_view>

namespace platform {

using ReadFileCut = std::size_t (*)(std::string_view path);
void SetReadFileCutForTest(ReadFileCut cut);

}  // namespace platform
