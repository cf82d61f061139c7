#include "writefilterlib/paths.h"

#include <cstdio>
#include <cwctype>
#include <vector>

#include "platform/code_page.h"
#include "platform/files.h"
#include "writefilterlib/write_filter.h"

namespace writefilter {
namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool HasDrive(std::wstring_view path) {
  return path.size() >= 2 && path[1] == L':' && std::iswalpha(static_cast<wint_t>(path[0]));
}

// Length of the root ("C:\", "C:", "\", "\\server\share\"); 0 when the path has none.
std::size_t RootLength(std::wstring_view path) {
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    std::size_t pos = 2;
    for (int part = 0; part < 2 && pos <= path.size(); ++part) {
      const std::size_t sep = path.find_first_of(L"\\/", pos);
      if (sep == std::wstring_view::npos) return path.size();
      pos = sep + 1;
    }
    return pos;
  }
  if (HasDrive(path)) return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
  if (!path.empty() && IsSeparator(path[0])) return 1;
  return 0;
}

}  // namespace

bool IsRelativePath(std::wstring_view path) { return RootLength(path) == 0; }

std::wstring CombinePath(std::wstring_view folder, std::wstring_view path) {
  std::wstring joined;
  if (!IsRelativePath(path) || folder.empty()) {
    joined = path;
  } else {
    joined = folder;
    if (!IsSeparator(joined.back())) joined += L'\\';
    joined += path;
  }
  // Resolve "." and ".." below the root, as the system's path combining does.
  const std::size_t root = RootLength(joined);
  std::vector<std::wstring> parts;
  std::size_t pos = root;
  while (pos <= joined.size()) {
    std::size_t sep = joined.find_first_of(L"\\", pos);
    if (sep == std::wstring::npos) sep = joined.size();
    std::wstring part = joined.substr(pos, sep - pos);
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (part != L"." && !(part.empty() && sep < joined.size())) {
      parts.push_back(std::move(part));
    }
    pos = sep + 1;
  }
  std::wstring out = joined.substr(0, root);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += L'\\';
    out += parts[i];
  }
  return out;
}

std::wstring MakeAbsolutePath(std::wstring_view path) {
  std::wstring p(path);
  for (wchar_t& c : p)
    if (c == L'/') c = L'\\';
  if (!IsRelativePath(p)) return p;
  std::wstring cwd = ToWide(platform::CurrentDirectory());
  for (wchar_t& c : cwd)
    if (c == L'/') c = L'\\';
  return CombinePath(cwd, p);
}

std::pair<std::wstring, std::wstring> SplitVolumePath(std::wstring_view path) {
  const std::size_t root = RootLength(path);
  if (root == 0) throw WriteFilterException("invalid filename", WF_ERROR);
  if (IsSeparator(path[root - 1])) {
    return {std::wstring(path.substr(0, root - 1)), std::wstring(path.substr(root - 1))};
  }
  // A drive without a separator ("C:file"): the rest still lies on that drive's root.
  return {std::wstring(path.substr(0, root)), L"\\" + std::wstring(path.substr(root))};
}

std::wstring ToWide(std::string_view utf8) {
  auto wide = platform::Utf8ToWide(utf8);
  if (!wide) throw WriteFilterException(SystemErrorText(platform::kErrorNoUnicodeTranslation), WF_ERROR);
  return std::move(*wide);
}

std::string ToUtf8(std::wstring_view wide) {
  auto utf8 = platform::WideToUtf8(wide);
  if (!utf8) throw WriteFilterException(SystemErrorText(platform::kErrorNoUnicodeTranslation), WF_ERROR);
  return std::move(*utf8);
}

std::string Hex(std::uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", code);
  return buf;
}

std::string SystemErrorText(std::uint32_t code) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "system error 0x%04x", code);
  return buf;
}

}  // namespace writefilter
