#pragma once
// Feeds one input to the web server's parsers: a byte stream of pipelined requests (heads,
// bodies, parameters, multipart parts, static paths), a Basic token, a parameter text, and a
// multipart body. Shared by the fuzzers and the regression test of their findings; every
// function checks what it can of its results and aborts on a broken invariant.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "frameworklib/http/http_request.h"
#include "frameworklib/http/qelhttp.h"

namespace http_fuzz {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

inline void SplitAndRead(HttpRequest& r, std::string_view text, char separator) {
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back(0);
  r.parameters.clear();
  r.SplitParameters(copy.data(), separator);
  Check(r.parameters.size() <= HttpLimits::kMaxParameters);
  for (const HttpRequest::Parameter& p : r.parameters) {
    Check(p.name >= copy.data() && p.name < copy.data() + copy.size());
    Check(p.value >= copy.data() && p.value < copy.data() + copy.size());
  }
  r.GetInt("a", 0);
  r.GetReal("b", 0);
  r.GetText("c", "", true);
  r.parameters.clear();
}

// Locates the first part of body with the boundary; the part must lie inside the body.
inline void LocatePart(std::string_view boundary, std::string_view body) {
  HttpRequest r;
  r.multipart = true;
  r.boundary.assign(boundary);
  r.body.assign(body.begin(), body.end());
  r.body.push_back(0);
  r.content_length = static_cast<std::int64_t>(body.size());
  if (r.LocateFirstPart()) {
    Check(r.part_data >= r.body.data());
    Check(r.part_length >= 0);
    Check(r.part_data + r.part_length <= r.body.data() + body.size());
  }
}

// Pipelined requests: each head ends at its blank line; its body follows by Content-Length.
inline void FeedRequestStream(std::string_view in) {
  while (!in.empty()) {
    const std::size_t end = in.find("\r\n\r\n");
    if (end == std::string_view::npos) return;
    const std::string_view head = in.substr(0, end + 4);
    in.remove_prefix(end + 4);
    HttpHead parsed;
    const HeadError error = ParseHead(head, 1 << 20, parsed);
    if (error != HeadError::None) {
      const int status = StatusOf(error);
      Check(status >= 400 && status < 600);
      return;  // the server closes here
    }
    Check(parsed.url.size() <= HttpLimits::kMaxUrl);
    Check(parsed.content_length >= 0 && parsed.content_length <= (1 << 20));
    Check(parsed.boundary.size() <= HttpLimits::kMaxBoundary);
    const std::size_t length = static_cast<std::size_t>(parsed.content_length);
    if (length > in.size()) return;
    const std::string_view body = in.substr(0, length);
    in.remove_prefix(length);
    HttpRequest r;
    std::string decoded;
    DecodeBase64(parsed.credential, decoded);
    const std::size_t q = parsed.url.find('?');
    if (q != std::string::npos) SplitAndRead(r, std::string_view(parsed.url).substr(q + 1), '&');
    if (parsed.form) SplitAndRead(r, body, '&');
    if (parsed.multipart) LocatePart(parsed.boundary, body);
    // A static path never leaves its folder: the folder here does not exist, so nothing but a
    // refusal or the joined path may come back.
    const std::optional<std::string> path =
        ResolveStaticPath("/nonexistent-http-root", std::string_view(parsed.url).substr(0, q));
    if (path) Check(path->rfind("/nonexistent-http-root/", 0) == 0 && path->find("/../") == std::string::npos);
  }
}

inline void FeedBasic(std::string_view token) {
  std::string out;
  if (DecodeBase64(token, out)) Check(out.size() <= token.size());
}

inline void FeedParameters(std::string_view text) {
  HttpRequest r;
  SplitAndRead(r, text, '&');
  SplitAndRead(r, text, ';');
}

// The first byte picks the boundary's length; the rest is boundary and body.
inline void FeedMultipart(std::string_view in) {
  if (in.empty()) return;
  const std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(in[0]) % 40 + 1, in.size() - 1);
  LocatePart(in.substr(1, n), in.substr(1 + n));
}

}  // namespace http_fuzz
