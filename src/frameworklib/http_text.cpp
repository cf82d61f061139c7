/*
 * Builds the response text of a web resource and holds the escaping helpers for it. Call locks the
 * mutex and runs the handler; the handler's first append finds capacity_ at 0, so StartBody writes
 * the page head or the XML declaration. Later text goes through Grow or, in WriteValue, straight
 * into body_. Head, title, style and script therefore count only if they are set before that first
 * append. The structured writer keeps its open elements in stack_, which decides indent, commas
 * and closing marks. Reset empties everything and unlocks.
 */
#include "frameworklib/http_text.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The head element stays open here because StartBody adds title, style and script before closing
// it. A text given to SetHead replaces all of this, doctype and opening tags included.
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

// The first pass uses up args, so the copy serves a second pass for long results. 1023 characters
// still fit the stack buffer; from 1024 on the string is sized for the text plus its NUL and then
// trimmed by one. A formatting error gives an empty string.
std::string FormatV(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  char small[1024];
  const int n = std::vsnprintf(small, sizeof small, format, args);
  std::string out;
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
    out.assign(small, static_cast<std::size_t>(n));
  } else if (n >= 0) {
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, again);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  return out;
}

// Returns -1 for anything but a hex digit, the terminating NUL included, which UrlDecode relies on
// to stop at the end of its text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int QELhttpresource::Handle(HttpRequest&) { return kNotHandled; }

int QELhttpresource::Call(HttpRequest& request) {
  // The lock outlives this call, also when Handle throws, so the finished body can be read before
  // another request changes it. A second Call on the same thread without Reset in between would
  // lock a mutex it already holds.
  mutex_.lock();
  return Handle(request);
}

void QELhttpresource::Clear() {
  body_.clear();
  body_.shrink_to_fit();
  // Zero marks the body as not started; without this the next response would go out without its
  // head.
  capacity_ = 0;
  head_.clear();
  title_.clear();
  style_.clear();
  script_.clear();
  html_mode_ = true;
  xml_mode_ = false;
  last_item_ = 0;
  content_type_ = "text/html";
  disposition_ = nullptr;
  stack_.clear();
}

void QELhttpresource::Reset() {
  // Clearing comes before unlocking, otherwise a waiting Call could start on the old response or
  // have its own wiped.
  Clear();
  mutex_.unlock();
}

void QELhttpresource::Grow(const char* text, std::size_t length) {
  body_.append(text, length);
  KeepRoom();
}

// A body of 30720 bytes plus the 2048 spare just fills the first 32768; one byte more raises
// capacity_ to 65536.
void QELhttpresource::KeepRoom() {
  while (body_.size() + kMinFree > capacity_) capacity_ += kBodyStep;
  body_.reserve(capacity_);
}

void QELhttpresource::StartBody() {
  // Setting capacity_ first marks the body as started. The head then goes through Grow, which does
  // not check for a start again.
  capacity_ = kBodyStep;
  body_.reserve(capacity_);
  if (html_mode_) {
    std::string head = head_.empty() ? kDefaultHead : head_;
    head += "\r\n<title>";
    head += title_.empty() ? kDefaultTitle : title_;
    head += "</title>\r\n";
    if (!style_.empty()) head += "<style>\r\n" + style_ + "\r\n</style>\r\n";
    if (!script_.empty()) head += "<script>\r\n" + script_ + "\r\n</script>\r\n";
    head += "</head>\r\n";
    Grow(head.data(), head.size());
  } else if (xml_mode_) {
    Grow(kXmlDeclaration, sizeof kXmlDeclaration - 1);
    Grow("\r\n", 2);
  }
}

void QELhttpresource::Append(std::string_view text) {
  if (capacity_ == 0) StartBody();
  Grow(text.data(), text.size());
}

void QELhttpresource::Printf(const char* format, ...) {
  if (capacity_ == 0) StartBody();
  // Most pieces are short: formatted on the stack and appended. Formatting into the body's free
  // room instead would have to clear that room (up to 32 KB) on every call.
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  // Up to 511 characters fit with their NUL; longer text is formatted again from the copied
  // arguments. An empty result adds nothing, yet the head has already been written by then.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof small) {
    Grow(small, static_cast<std::size_t>(n));
  } else if (n > 0) {
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    Grow(text.data(), static_cast<std::size_t>(n));
  }
  va_end(again);
}

// Both pointers are kept, not copied, so the texts must live until the response is sent. HTML mode
// goes off for every type, "text/html" included, so a page that wants the standard head leaves
// this call out.
void QELhttpresource::SetContentType(const char* type, const char* disposition) {
  content_type_ = type;
  disposition_ = disposition;
  xml_mode_ = std::strstr(type, "xml") != nullptr;
  html_mode_ = false;
}

void QELhttpresource::SetBody(const void* data, std::size_t length) {
  html_mode_ = false;
  body_.clear();
  // The spare keeps capacity_ above 0 even for an empty body, so HasBody is true and a later
  // append puts no head in front of the bytes.
  capacity_ = length + kBinarySpare;
  body_.reserve(capacity_);
  if (length != 0) body_.assign(static_cast<const char*>(data), length);
}

void QELhttpresource::Finish() {
  // On a page without any output this Printf is the first append, so the head is still written.
  if (html_mode_) Printf("</html>\r\n");
}

void QELhttpresource::Separator() {
  // Every item, closed elements included, marks its parent, so a comma goes exactly between
  // two items of one element.
  if (stack_.empty()) return;
  // The first item of an element gets only a line break, as the opening bracket ends without one
  // inside a parent. An object with x and then y thus gets a comma after x and none after y.
  Append((stack_.back().kind & kHoldsItem) != 0 ? ",\r\n" : "\r\n");
}

void QELhttpresource::MarkParent() {
  if (!stack_.empty()) stack_.back().kind |= kHoldsItem;
}

void QELhttpresource::BeginObject(const char* name) {
  const int indent = 2 * Depth();
  if (xml_mode_) {
    Printf("%*s<%s>\r\n", indent, "", name);
  } else if (stack_.empty()) {
    Printf("{\r\n");
  } else {
    Separator();
    // The mask removes kHoldsItem: a list that already has items holds 18, and 18 & 15 is 2 again.
    if ((stack_.back().kind & 15) == 2)
      Printf("%*s{", indent, "");
    else
      Printf("%*s\"%s\" : {", indent, "", name);
  }
  // The parent is marked before the push; afterwards the mark would land on the new element, and
  // its first item would get a leading comma.
  MarkParent();
  last_item_ = 1;
  stack_.push_back({name, 1});
}

void QELhttpresource::BeginArray(const char* name) {
  const int indent = 2 * Depth();
  if (xml_mode_) {
    Printf("%*s<%s>\r\n", indent, "", name);
  } else if (stack_.empty()) {
    Printf("[\r\n");
  } else {
    Separator();
    // Inside a list the element is a bare list: a name there would not be JSON.
    if ((stack_.back().kind & 15) == 2)
      Printf("%*s[", indent, "");
    else
      Printf("%*s\"%s\": [", indent, "", name);
  }
  MarkParent();
  last_item_ = 2;
  // Only the name pointer is stored, and EndElement writes it into the closing XML tag, so the
  // text must stay valid until then.
  stack_.push_back({name, 2});
}

void QELhttpresource::EndElement() {
  if (stack_.empty()) return;
  const Element e = stack_.back();
  // The closing mark lines up with the opening one: at depth 2 the indent is 2, the value the
  // Begin call computed at depth 1.
  const int indent = 2 * Depth() - 2;
  if (xml_mode_) {
    Printf("%*s</%s>\r\n", indent, "", e.name);
  } else {
    last_item_ = e.kind & 15;
    Printf("\r\n%*s%c", indent, "", (e.kind & 15) == 1 ? '}' : ']');
  }
  stack_.pop_back();
  // A closed element is an item of its parent, so the next item gets its comma.
  MarkParent();
}

// WriteReal with name t and value 1.5 passes "#%.3lf", giving "t": 1.500 in JSON and <t>1.500</t>
// in XML. Without the "#" the JSON value would stand in quotes. Inside a list the name is dropped
// in JSON but still used in XML.
void QELhttpresource::WriteValue(const char* name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string formatted;
  std::string_view value;
  bool raw = false;
  if (format == nullptr) {
    const char* text = va_arg(args, const char*);
    value = text != nullptr ? text : "";
  } else {
    if (format[0] == '#') {
      raw = true;
      ++format;
    }
    formatted = FormatV(format, args);
    // The view points into formatted, or at the caller's text when format is null, so formatted
    // has to live to the end of the method.
    value = formatted;
  }
  va_end(args);
  // Written piece by piece: a document of many values pays no formatting or copy per value.
  if (capacity_ == 0) StartBody();
  const std::size_t indent = static_cast<std::size_t>(2 * Depth());
  // XML elements end their own lines, so this branch needs neither Separator nor MarkParent.
  if (xml_mode_) {
    body_.append(indent, ' ');
    body_ += '<';
    body_ += name;
    body_ += '>';
    AppendEscaped(body_, value);
    body_ += "</";
    body_ += name;
    body_ += ">\r\n";
    KeepRoom();
    return;
  }
  Separator();
  const bool in_list = !stack_.empty() && (stack_.back().kind & 15) == 2;
  body_.append(indent, ' ');
  if (!in_list) {
    body_ += '"';
    body_ += name;
    body_ += raw ? "\": " : "\": \"";
  } else if (!raw) {
    body_ += '"';
  }
  AppendEscaped(body_, value);
  if (!raw) body_ += '"';
  // The direct appends bypass Grow, so the free room is restored here.
  KeepRoom();
  MarkParent();
  last_item_ = 3;
}

// The closing call ends the div and the body element; Finish must come after it to end the page.
void QELhttpresource::Container(const char* id, const char* suffix) {
  if (id == nullptr) {
    Printf("</div>\r\n</body>\r\n");
    return;
  }
  Printf("<body>\r\n");
  if (suffix != nullptr)
    Printf("<div id=\"%s\" class=\"container-%s\">\r\n", id, suffix);
  else
    Printf("<div id=\"%s\" class=\"container\">\r\n", id);
}

// The form is left open so that the caller's controls land inside it. The closing call ends the
// form and the two outer divs; the header div is already closed here.
void QELhttpresource::Navbar(const char* title, const char* glyph, const char* form_attributes) {
  if (title == nullptr) {
    Printf("</form></div></div>\r\n");
    return;
  }
  Printf(
      "<br><div class=\"navbar navbar-default\" style=\"background: linear-gradient(rgb(223,242,250), "
      "rgb(179,223,243)); border-color: rgb(143,208,236);\">\r\n");
  Printf("   <div class=\"container-fluid\">\r\n");
  Printf("       <div class=\"navbar-header\">\r\n");
  Printf("            <span class=\"navbar-brand\" style=\"color: rgb(49,112,143);\">");
  if (glyph != nullptr) Printf("<span class=\"glyphicon glyphicon-%s\"></span>", glyph);
  Printf("&nbsp;%s</span>\r\n", title);
  Printf("</div>\r\n");
  Printf("<form class=\"navbar-form navbar-right form-inline\" %s>\r\n",
         form_attributes != nullptr ? form_attributes : "");
}

// Only the heading is closed here; the outer div stays open for the content until the call with a
// null title.
void QELhttpresource::Panel(const char* title, const char* glyph) {
  if (title == nullptr) {
    Printf("</div>\r\n");
    return;
  }
  Printf("<div class=\"panel panel-default\">\r\n");
  Printf("<div class=\"panel-heading\">");
  if (glyph != nullptr) Printf("<span class=\"glyphicon glyphicon-%s\"></span>", glyph);
  Printf("&nbsp;%s</div>\r\n", title);
}

// The closing call also ends the div opened by Panel, so no Panel call with null may follow.
// TableRow belongs between the two calls.
void QELhttpresource::TablePanel(const char* title, const char* glyph) {
  if (title == nullptr) {
    Printf("</table>\r\n</div>\r\n");
    return;
  }
  Panel(title, glyph);
  Printf("<table class=\"table\">\r\n");
}

void QELhttpresource::TableRow(const char* label, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string value = FormatV(format, args);
  va_end(args);
  // The cell text is cut to 1023 bytes.
  if (value.size() > 1023) value.resize(1023);
  Printf(
      "<tr><td class=\"text-right\"><strong>%s</strong></td><td class=\"text-left\">%s</td></tr>\r\n",
      label, value.c_str());
}

void QELhttpresource::Alert(const char* kind, const char* title, const char* text) {
  Printf("<br><div class=\"alert alert-%s\"><strong>%s</strong> %s</div>\r\n", kind, title, text);
}

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and index outside kHex. As
    // unsigned, 0xE9 becomes "0XE9" and a line feed "0X0A".
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c <= 0x7D) {
          out += ch;
        } else {
          const char hex[4] = {'0', 'X', kHex[c >> 4], kHex[c & 15]};
          out.append(hex, 4);
        }
    }
  }
}

std::string EscapeValue(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  AppendEscaped(out, text);
  return out;
}

// Unlike AppendEscaped this leaves backslashes, control characters and bytes from 0x80 up
// unchanged, so text keeps its encoding.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (const char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string JsStringEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // strchr also finds the terminating NUL, hence the separate test for it. A quote becomes
    // "\x27", while bytes from 0x80 up pass through.
    if (u >= 0x80 || std::isalnum(u) || (c != '\0' && std::strchr(" _-.", c) != nullptr)) {
      out += c;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    }
  }
  return out;
}

// A blank becomes "%20" and a plus sign "%2B", so UrlDecode restores the text exactly.
std::string UrlEncode(std::string_view text) {
  static constexpr char kUnreserved[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~";
  std::string out;
  for (const char c : text) {
    if (c != '\0' && std::strchr(kUnreserved, c) != nullptr) {
      out += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    }
  }
  return out;
}

// Each step writes one byte and reads at least one, so out never overtakes text when both are the
// same buffer. "%41+b" gives "A b" and returns 3. "%00" puts a NUL inside the result, so only the
// returned length tells its true end.
std::size_t UrlDecode(const char* text, char* out) {
  std::size_t n = 0;
  for (const char* p = text; *p != '\0';) {
    if (*p == '+') {
      out[n++] = ' ';
      ++p;
    } else if (*p == '%' && HexValue(p[1]) >= 0 && HexValue(p[2]) >= 0) {
      out[n++] = static_cast<char>(HexValue(p[1]) * 16 + HexValue(p[2]));
      p += 3;
    } else {
      out[n++] = *p++;
    }
  }
  out[n] = '\0';
  return n;
}
