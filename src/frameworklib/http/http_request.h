#pragma once
// One parsed HTTP request, and the pure parsers the server reads it with: the head (request
// line and the headers the server acts on), parameters, Basic credentials and the first
// multipart part. The parsers take whole texts from the connection's reader and never read
// outside them; every limit of the wire is checked here.
//
// One HttpRequest per connection, reused for every request on it; the handler of a resource
// reads it (and may change parameter values in place) on that connection's thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct HttpLimits {
  static constexpr std::size_t kMaxLine = 2048;       // request line and each header line
  static constexpr std::size_t kMaxMethod = 19;
  static constexpr std::size_t kMaxUrl = 2047;
  static constexpr std::size_t kMaxHead = 8192;       // whole head, request line included
  static constexpr std::size_t kMaxHeaders = 100;
  static constexpr std::size_t kMaxCredential = 128;  // the Basic token
  static constexpr std::size_t kMaxUser = 63;
  static constexpr std::size_t kMaxBoundary = 127;
  static constexpr std::size_t kMaxParameters = 512;
};

// Why a head was refused; each maps to the status the server answers before it closes.
enum class HeadError : std::uint8_t {
  None,
  BadRequest,          // 400: malformed line, bad Content-Length
  UriTooLong,          // 414
  HeadersTooLarge,     // 431
  NotImplemented,      // 501: Transfer-Encoding
};
int StatusOf(HeadError error);
const char* ReasonOf(int status);

struct HttpHead {
  std::string method;
  std::string url;
  bool post = false;
  std::int64_t content_length = 0;
  bool form = false;
  bool multipart = false;
  std::string boundary;
  std::string credential;  // the Basic token, undecoded; empty when none
  // The site the request names itself and, for a browser's request, the page that sent it.
  std::string host;
  std::string origin;
  std::string referer;
  bool requested_with = false;  // a non-empty "X-Requested-With:"
};

// Parses a complete head (request line, header lines, each ended by LF with an optional CR; the
// blank line not included). max_body bounds Content-Length.
HeadError ParseHead(std::string_view head, std::int64_t max_body, HttpHead& out);

// The decoded text of a standard base64 token; false on any character outside the alphabet or
// a length that cannot be base64.
bool DecodeBase64(std::string_view token, std::string& out);

struct HttpRequest {
  HttpRequest() = default;
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  struct Parameter {
    char* name;
    char* value;
  };

  // Back to the state before a request: everything but nothing of the previous request stays.
  void Clear();
  // Splits text (owned by the caller, changed in place) into name=value pairs at separator;
  // values are URL-decoded.
  void SplitParameters(char* text, char separator);

  int GetInt(const char* name, int def) const;
  double GetReal(const char* name, double def) const;
  const char* GetText(const char* name, const char* def, bool strip_quotes = false);
  // True when a parameter of that name exists (with any value).
  bool Has(const char* name) const;
  int ParameterCount() const { return static_cast<int>(parameters.size()); }

  // Locates the first multipart part in body (part_data/part_length); false when there is none.
  bool LocateFirstPart();

  std::string method;
  std::string url;  // undecoded, query included
  std::string user;
  std::int8_t level = 0;
  std::int64_t content_length = 0;
  std::string boundary;
  bool post = false;
  bool form_body = false;
  bool multipart = false;
  std::vector<char> query;  // NUL-terminated copies that the parameters point into
  std::vector<char> form;
  std::vector<std::uint8_t> body;  // content_length bytes and a NUL
  std::vector<Parameter> parameters;
  const std::uint8_t* part_data = nullptr;
  std::int64_t part_length = 0;
  std::string raw;  // the request's bytes as received (head and body)
  std::string host;     // "Host:", empty when absent
  std::string origin;   // "Origin:", empty when absent
  std::string referer;  // "Referer:", empty when absent
  bool requested_with = false;  // "X-Requested-With:" with a value
};

// Whether a request that changes state may have come from a page of another site: its Origin,
// or else its Referer, names a host (with port) other than the request's Host; or it has neither
// and no "X-Requested-With" header. Cached Basic credentials ride on a cross-site request, and a
// page can suppress its Referer, but a browser sends a custom header cross-site only after asking
// the server (which never agrees), so scripts and tools send that header. State-changing resources
// refuse such a request (result kForbidden). An Origin of "null" (a sandboxed or local page) is
// foreign.
bool IsForeignOrigin(const HttpRequest& request);
