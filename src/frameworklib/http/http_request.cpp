/*
 * Turns the raw text of an HTTP request into checked fields and parameters. ParseHead handles the
 * request line and headers into an HttpHead and stops at the first violation with an error that
 * StatusOf maps to a status. On an HttpRequest, SplitParameters cuts a text buffer in place into
 * name and value pointers, which the getters then search. These pointers, like the part found by
 * LocateFirstPart, refer to storage owned elsewhere, so they hold only until that storage changes
 * or Clear runs.
 */
#include "frameworklib/http/http_request.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "frameworklib/http_text.h"

namespace {

// Folds ASCII letters only, independent of the locale, as header names require.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The lower bound also rejects NUL, which strchr would otherwise find as the end of its list.
bool IsTokenChar(char c) {
  return c > 0x20 && c < 0x7F && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// Cuts at the first two spaces, so a third one lands in the version and fails the comparison
// there. The output is filled only after every check has passed.
HeadError ParseRequestLine(std::string_view line, HttpHead& out) {
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return HeadError::BadRequest;
  const std::string_view method = line.substr(0, sp1);
  for (const char c : method)
    if (!IsTokenChar(c)) return HeadError::BadRequest;
  if (method.size() > HttpLimits::kMaxMethod) return HeadError::BadRequest;
  std::string_view rest = line.substr(sp1 + 1);
  const std::size_t sp2 = rest.find(' ');
  const std::string_view url = rest.substr(0, sp2);
  if (url.empty()) return HeadError::BadRequest;
  if (url.size() > HttpLimits::kMaxUrl) return HeadError::UriTooLong;
  for (const char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return HeadError::BadRequest;
  // Without a second space the whole rest was taken as the URL; a bare "GET /" is refused here.
  if (sp2 == std::string_view::npos) return HeadError::BadRequest;
  const std::string_view version = rest.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return HeadError::BadRequest;
  out.method.assign(method);
  out.url.assign(url);
  out.post = IEquals(method, "POST");
  return HeadError::None;
}

}  // namespace

int StatusOf(HeadError error) {
  switch (error) {
    case HeadError::None: return 200;
    case HeadError::BadRequest: return 400;
    case HeadError::UriTooLong: return 414;
    case HeadError::HeadersTooLarge: return 431;
    case HeadError::NotImplemented: return 501;
  }
  return 400;
}

// Covers error statuses only; anything else, 200 included, reads "Error".
const char* ReasonOf(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// The output is reset first, so a reused HttpHead carries nothing over. After an error it may be
// partly filled and must not be used.
HeadError ParseHead(std::string_view head, std::int64_t max_body, HttpHead& out) {
  out = HttpHead{};
  if (head.size() > HttpLimits::kMaxHead) return HeadError::HeadersTooLarge;
  bool first = true;
  bool have_length = false;
  std::size_t headers = 0;
  while (!head.empty()) {
    const std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head = lf == std::string_view::npos ? std::string_view{} : head.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // One CR before the LF has been removed already, so a CR found now stands inside the line.
    if (line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos)
      return HeadError::BadRequest;
    if (first) {
      if (line.size() > HttpLimits::kMaxLine) {
        // Decide between a long URL and a line that is not a request at all.
        const std::size_t sp = line.find(' ');
        // "GET " followed by 3000 characters has its space at index 3 and counts as a long URL;
        // with no space in the first 20 characters it is a bad request.
        return sp != std::string_view::npos && sp <= HttpLimits::kMaxMethod
                   ? HeadError::UriTooLong
                   : HeadError::BadRequest;
      }
      // An empty first line fails here too, so blank lines before the request are not skipped.
      const HeadError e = ParseRequestLine(line, out);
      if (e != HeadError::None) return e;
      first = false;
      continue;
    }
    if (line.empty()) break;  // the blank line that ends the head
    if (line.size() > HttpLimits::kMaxLine || ++headers > HttpLimits::kMaxHeaders)
      return HeadError::HeadersTooLarge;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return HeadError::BadRequest;
    const std::string_view name = line.substr(0, colon);
    for (const char c : name)
      if (!IsTokenChar(c)) return HeadError::BadRequest;  // also "Name :" and folded lines
    const std::string_view value = Trim(line.substr(colon + 1));
    if (IEquals(name, "Content-Length")) {
      // Fifteen digits fit easily in 64 bits, so the sum below cannot overflow. A second
      // Content-Length is refused even if it repeats the same number.
      if (have_length || value.empty() || value.size() > 15) return HeadError::BadRequest;
      std::int64_t n = 0;
      for (const char c : value) {
        if (c < '0' || c > '9') return HeadError::BadRequest;
        n = n * 10 + (c - '0');
      }
      if (n > max_body) return HeadError::BadRequest;
      out.content_length = n;
      have_length = true;
    } else if (IEquals(name, "Transfer-Encoding")) {
      // Body length is known from Content-Length alone, so a chunked body could not be delimited.
      return HeadError::NotImplemented;
    } else if (IEquals(name, "Content-Type")) {
      if (value.find("application/x-www-form-urlencoded") != std::string_view::npos)
        out.form = true;
      const std::size_t b = value.find("boundary=");
      if (b != std::string_view::npos) {
        // Skips the 9 characters of "boundary=". A value of "abc" in quotes, followed by ";" and
        // more, ends up as plain abc.
        std::string_view boundary = value.substr(b + 9);
        const std::size_t end = boundary.find(';');
        boundary = Trim(boundary.substr(0, end));
        // The size test keeps a single quote character from counting as both opening and closing.
        if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
          boundary = boundary.substr(1, boundary.size() - 2);
        if (boundary.empty() || boundary.size() > HttpLimits::kMaxBoundary)
          return HeadError::BadRequest;
        out.boundary.assign(boundary);
        out.multipart = true;
      }
    } else if (IEquals(name, "Host")) {
      out.host.assign(value);
    } else if (IEquals(name, "Origin")) {
      out.origin.assign(value);
    } else if (IEquals(name, "Referer")) {
      out.referer.assign(value);
    } else if (IEquals(name, "X-Requested-With")) {
      out.requested_with = !value.empty();
    } else if (IEquals(name, "Authorization")) {
      // The six characters include the space. An over-long token is not stored, and parsing goes
      // on.
      if (value.size() > 6 && IEquals(value.substr(0, 6), "Basic ")) {
        const std::string_view token = Trim(value.substr(6));
        if (token.size() <= HttpLimits::kMaxCredential) out.credential.assign(token);
      }
    }
  }
  if (first) return HeadError::BadRequest;
  return HeadError::None;
}

// Collects 6 bits per character and emits a byte whenever 8 are there: "TWFu" gives "Man", and
// "QQ==" gives "A" with 4 bits left over and dropped.
bool DecodeBase64(std::string_view token, std::string& out) {
  out.clear();
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t pad = 0;
  for (const char c : token) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') { ++pad; continue; }
    else return false;
    if (pad != 0) return false;  // data after padding
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // Padding may be missing, but if present it must complete a group of four: "QQ" and "QQ==" pass,
  // "QQ=" does not.
  return pad <= 2 && (token.size() % 4 == 0 || pad == 0);
}

// Parameters and part_data point into the buffers, so they are reset together with them.
void HttpRequest::Clear() {
  method.clear();
  url.clear();
  user.clear();
  level = 0;
  content_length = 0;
  boundary.clear();
  post = form_body = multipart = false;
  // A large body's storage goes back now, not when the connection ends: an idle keep-alive
  // connection must not hold an upload's worth of memory.
  constexpr std::size_t kKept = 64 * 1024;
  // clear() keeps a vector's capacity; swapping with an empty temporary is what releases it.
  if (body.capacity() > kKept) std::vector<std::uint8_t>().swap(body);
  if (form.capacity() > kKept) std::vector<char>().swap(form);
  if (raw.capacity() > kKept) std::string().swap(raw);
  query.clear();
  form.clear();
  body.clear();
  parameters.clear();
  part_data = nullptr;
  part_length = 0;
  raw.clear();
  host.clear();
  origin.clear();
  referer.clear();
  requested_with = false;
}

namespace {

// The "host[:port]" of an absolute URL; empty when it is not one.
std::string_view AuthorityOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return rest;
}

}  // namespace

bool IsForeignOrigin(const HttpRequest& request) {
  const std::string& source = !request.origin.empty() ? request.origin : request.referer;
  if (source.empty()) return !request.requested_with;
  const std::string_view authority = AuthorityOf(source);
  // The port takes part in the comparison, so "panel:8080" and "panel" differ. A request without
  // Host counts as foreign.
  return authority.empty() || request.host.empty() || !IEquals(authority, request.host);
}

// A null value means a name is being read; a null name means waiting for the next "?" or
// separator. "user=ann&level=2" split at "&" stores user/ann when the "&" is met and level/2 after
// the loop.
void HttpRequest::SplitParameters(char* text, char separator) {
  char* name = text;
  char* value = nullptr;
  // Writing NUL over the separator ends the value without copying. Pairs beyond kMaxParameters are
  // dropped while the scan goes on.
  auto close = [&](char* at) {
    *at = '\0';
    if (value != nullptr && parameters.size() < HttpLimits::kMaxParameters)
      parameters.push_back({name, value});
    value = nullptr;
  };
  for (char* p = text; *p != '\0'; ++p) {
    if (value == nullptr) {
      if (name == nullptr) {
        if (*p == '?' || *p == separator) name = p + 1;
      } else if (*p == '=') {
        *p = '\0';
        value = p + 1;
      }
    } else if (*p == '\r' || *p == '\n') {
      close(p);
      name = nullptr;
    } else if (*p == separator) {
      close(p);
      name = p + 1;
      while (*name == ' ') ++name;
      // Steps back one so that the loop's increment lands on the first character of the name, or
      // on the final NUL if nothing follows.
      p = name - 1;
    }
  }
  if (value != nullptr && parameters.size() < HttpLimits::kMaxParameters)
    parameters.push_back({name, value});
  // Decoding waits until the splitting is done, so an encoded "%26" in a value is not taken for a
  // separator. It works in place because decoded text is never longer.
  for (const Parameter& parm : parameters) UrlDecode(parm.value, parm.value);
}

// The first parameter of that name wins. The default applies only when the name is absent; text
// that is no number gives 0.
int HttpRequest::GetInt(const char* name, int def) const {
  for (const Parameter& p : parameters)
    if (std::strcmp(p.name, name) == 0) {
      // A number beyond int saturates like strtol's own overflow, so that no range check
      // downstream sees a wrapped value.
      const long v = std::strtol(p.value, nullptr, 10);
      return static_cast<int>(std::clamp<long>(v, std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()));
    }
  return def;
}

double HttpRequest::GetReal(const char* name, double def) const {
  for (const Parameter& p : parameters)
    if (std::strcmp(p.name, name) == 0) return std::strtod(p.value, nullptr);
  return def;
}

// The result points into the parameter's own storage, or is the default itself, so copy it if it
// must outlive the request.
const char* HttpRequest::GetText(const char* name, const char* def, bool strip_quotes) {
  for (Parameter& p : parameters) {
    if (std::strcmp(p.name, name) != 0) continue;
    // Stripping alters the stored parameter, so later calls see the unquoted text too. Without a
    // closing quote the rest is kept whole.
    if (strip_quotes && p.value[0] == '"') {
      ++p.value;
      if (char* q = std::strchr(p.value, '"')) *q = '\0';
    }
    return p.value;
  }
  return def;
}

bool HttpRequest::Has(const char* name) const {
  for (const Parameter& p : parameters)
    if (std::strcmp(p.name, name) == 0) return true;
  return false;
}

bool HttpRequest::LocateFirstPart() {
  part_data = nullptr;
  part_length = 0;
  if (!multipart || body.size() < 1) return false;
  // The view stops at content_length, leaving out the NUL behind the body; the body must hold at
  // least that many bytes.
  const std::string_view all(reinterpret_cast<const char*>(body.data()),
                             static_cast<std::size_t>(content_length));
  const std::string delimiter = "--" + boundary;
  // The delimiter must open the body; text ahead of it is not skipped.
  if (all.substr(0, delimiter.size()) != delimiter) return false;
  // The part's headers end at the first blank line after the delimiter.
  std::size_t pos = all.find('\n', delimiter.size());
  // On each pass pos is the LF ending the previous line, so after the blank line the content
  // starts at pos + 1.
  while (pos != std::string_view::npos) {
    const std::size_t next = all.find('\n', pos + 1);
    if (next == std::string_view::npos) return false;
    std::string_view line = all.substr(pos + 1, next - pos - 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = next;
    if (line.empty()) break;
  }
  if (pos == std::string_view::npos) return false;
  const std::size_t start = pos + 1;
  // The part ends at the next delimiter, preceded by CR LF.
  const std::size_t end = all.find("\r\n" + delimiter, start);
  // A part with no closing delimiter, as in a truncated upload, is not reported. An empty part is
  // found, with length 0.
  if (end == std::string_view::npos) return false;
  part_data = body.data() + start;
  part_length = static_cast<std::int64_t>(end - start);
  return true;
}
