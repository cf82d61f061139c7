/*
 * Turns statement text into packed 32-bit words in one pass over the characters. Operand letters
 * and digits gather in local state; '=', an operator and ';' each pack that state into one
 * operand's field, and ';' also stores the word.
 */
#include "fieldbus/vek/compute_expression.h"

namespace vek {

std::size_t CompileExpressionWords(const char* text, std::span<std::uint32_t> words,
                                   std::size_t count, bool* overflow) {
  if (overflow) *overflow = false;
  if (!text) return count;
  std::uint32_t word = 0;
  int kind = -1, index = -1;
  // Kind, index and float mark last until ';', so an operand that leaves one out takes it from the
  // operand before it in the same statement.
  bool float_mark = false, any_float = false;
  auto put = [&](int shift_kind, int shift_index, int float_bit) {
    word &= ~(3u << shift_kind | 15u << shift_index | 1u << float_bit);
    word |= static_cast<std::uint32_t>(kind < 0 ? 3 : kind) << shift_kind;
    word |= static_cast<std::uint32_t>(index < 0 ? 15 : index) << shift_index;
    if (float_mark) word |= 1u << float_bit;
  };
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    switch (c) {
      case 'v':
        kind = 0;
        break;
      case 'r':
        kind = 1;
        break;
      case 'p':
        kind = 2;
        break;
      case 't':
        kind = 3;
        break;
      case 'f':
        float_mark = any_float = true;
        break;
      case '=':
        put(8, 10, 26);
        break;
      case '%':
      case '&':
      case '*':
      case '+':
      case '-':
      case '/':
      case '<':
      case '>':
      case '^':
      case '|':
        put(14, 16, 27);
        word = (word & ~0xFFu) | static_cast<std::uint8_t>(c);
        break;
      case ';':
        // Only ';' stores a word, so text after the last one yields nothing. "v1=v2+r3f;" gives
        // 0x3091002B: '+' is 0x2B, v2 0x10000, r3 0x900000, the float bits 0x30000000.
        put(20, 22, 28);
        word = any_float ? word | 1u << 29 : word & ~(1u << 29);
        if (count >= words.size()) {
          if (overflow) *overflow = true;
          return count;
        }
        words[count++] = word;
        float_mark = false;
        kind = index = -1;
        break;
      default:
        if (c >= '1' && c <= '8') index = c - '1';
        break;
    }
  }
  return count;
}

}  // namespace vek
