#include "frameworklib/display_format.h"

#include <cstddef>

namespace {

// Reads one conversion after its '%' at format[i]: flags, a width and a precision
// of at most two digits each, an optional 'l', then one of the conversions. Leaves i after it.
bool ReadConversion(std::string_view format, std::size_t& i, std::string_view flags,
                    std::string_view conversions, bool allow_l) {
  auto digits = [&] {
    std::size_t n = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i, ++n;
    return n <= 2;
  };
  while (i < format.size() && flags.find(format[i]) != std::string_view::npos) ++i;
  // A width's leading '0' is the zero-padding flag.
  if (i < format.size() && format[i] == '0') return false;
  if (!digits()) return false;
  if (i < format.size() && format[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (allow_l && i < format.size() && format[i] == 'l') ++i;
  if (i >= format.size() || conversions.find(format[i]) == std::string_view::npos) return false;
  ++i;
  return true;
}

// Exactly one conversion of the given kind; every other '%' is part of a "%%".
bool OneConversion(std::string_view format, std::string_view flags, std::string_view conversions,
                   bool allow_l) {
  int count = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    if (format[i++] != '%') continue;
    if (i < format.size() && format[i] == '%') {
      ++i;
      continue;
    }
    if (!ReadConversion(format, i, flags, conversions, allow_l) || ++count > 1) return false;
  }
  return count == 1;
}

}  // namespace

bool DisplayFormatFits(ParmType type, std::string_view format) {
  if (format.empty()) return true;
  switch (type) {
    case ParmType::Int8:
    case ParmType::UInt8:
    case ParmType::Int16:
    case ParmType::UInt16:
    case ParmType::Int32:
    case ParmType::UInt32:
    case ParmType::Float:
    case ParmType::Double:
      // Every number is shown as a double.
      return OneConversion(format, "-+ #0", "fFeEgGaA", true);
    case ParmType::String:
      // Flags other than '-' are undefined for "%s".
      return OneConversion(format, "-", "s", false);
    case ParmType::IpAddress: return format == "%N";
    case ParmType::Time: return format == "%T";
    case ParmType::Date: return format == "%D";
  }
  return false;
}
