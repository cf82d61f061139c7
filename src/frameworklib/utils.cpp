#include "frameworklib/utils.h"

namespace {

template <typename Str>
Str JoinPathImpl(const Str& a, const Str& b) {
  if (b.empty()) return a;
  if (a.empty()) return b;
  const auto is_sep = [](auto c) { return c == '\\' || c == '/'; };
  if (is_sep(a.back()) || is_sep(b.front())) return a + b;
  Str joined = a;
  joined += static_cast<typename Str::value_type>('\\');
  joined += b;
  return joined;
}

}  // namespace

std::string JoinPath(const std::string& a, const std::string& b) { return JoinPathImpl(a, b); }
std::wstring JoinPath(const std::wstring& a, const std::wstring& b) { return JoinPathImpl(a, b); }
