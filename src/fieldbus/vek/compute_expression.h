#pragma once
// The compiler of a compute block's statements into the words the board runs, kept apart from
// the block so that it stands alone (the fuzzer takes this file only).

#include <cstddef>
#include <cstdint>
#include <span>

namespace vek {

// Compiles "destination = left operator right ;" statements into one word each, written from
// words[count] on: operator in bits 0-7, destination kind/index in 8-9/10-13, left in 14-15/
// 16-19, right in 20-21/22-25, float marks in 26/27/28, bit 29 once any 'f' was seen. Operand
// kinds 'v' 'r' 'p' 't', indexes '1'-'8' (unset: kind 3, index 15); every other character is
// skipped. A field a statement does not set keeps the previous statement's value; the first
// statement starts from 0. Returns the new count; stops at the first statement that does not
// fit (*overflow set).
std::size_t CompileExpressionWords(const char* text, std::span<std::uint32_t> words,
                                   std::size_t count, bool* overflow);

}  // namespace vek
