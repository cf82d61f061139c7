#include "frameworklib/http_text.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

constexpr char kDefaultHead[] =
    "<!DOCTYPE HTML>\r\n<html><head>\r\n"
    "<meta http-equiv=\"content-type\" content=\"text/html;charset=ISO-8859-1\">\r\n"
    "<meta http-equiv=\"cache-control\" content=\"no-cache\">\r\n"
    "<meta Hhttp-equiv=\"pragma\" content=\"no-cache\">\r\n"
    "<link href=\"css/bootstrap.min.css\" rel=\"stylesheet\"/>\r\n"
    "<link href=\"css/bootstrap-theme.min.css\" rel=\"stylesheet\"/>\r\n"
    "<script src=\"js/jquery-3.3.1.min.js\"></script>\r\n"
    "<script src=\"js/bootstrap.min.js\"></script>\r\n";
constexpr char kDefaultTitle[] = "Zav";
constexpr char kXmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

}  // namespace

void QELhttpresource::Append(const char* text, std::size_t length) {
  body_.append(text, length);
  while (body_.size() + kMinFree > capacity_) capacity_ += kBodyStep;
  body_.reserve(capacity_);
}

void QELhttpresource::Printf(const char* format, ...) {
  if (capacity_ == 0) {
    capacity_ = kBodyStep;
    body_.reserve(capacity_);
    if (html_mode_) {
      std::string head = kDefaultHead;
      head += "\r\n<title>";
      head += kDefaultTitle;
      head += "</title>\r\n</head>\r\n";
      Append(head.data(), head.size());
    } else if (xml_mode_) {
      Append(kXmlDeclaration, sizeof kXmlDeclaration - 1);
      Append("\r\n", 2);
    }
  }
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  char small[1024];
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) {  // a formatting error adds nothing
    va_end(again);
    return;
  }
  if (static_cast<std::size_t>(n) < sizeof small) {
    Append(small, static_cast<std::size_t>(n));
  } else {
    std::vector<char> big(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, again);
    Append(big.data(), static_cast<std::size_t>(n));
  }
  va_end(again);
}
