#include "frameworklib/http/qelhttp.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <unordered_map>

#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/utils.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {

constexpr char kNotFound[] =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 51\r\n\r\n"
    "<html><body><h1>404: Not found</h1></body></html>\r\n";
constexpr char kForbiddenAnswer[] =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
constexpr char kUnauthorisedStatus[] = "HTTP/1.1 401 Unauthorized\r\n";
constexpr char kChallenge[] = "WWW-Authenticate: Basic realm=\"Authentication required\"\r\n";
constexpr char kUnauthorisedBody[] =
    "Content-Length: 54\r\n\r\n<html><body><h1>403: Unauthorized</h1></body></html>\r\n";
constexpr char kServerError[] =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 63\r\n\r\n"
    "<html><body><h1>500: Internal server error</h1></body></html>\r\n";

std::mutex& ServerMutex() {
  static std::mutex mu;
  return mu;
}
QELhttp*& ServerPointer() {
  static QELhttp* server = nullptr;
  return server;
}

bool IStartsWith(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The URL path of a static file after one percent-decoding, or nullopt when it is refused: any
// "." or ".." segment, empty segment, NUL, backslash, colon or control character.
std::optional<std::string> DecodeStaticPath(std::string_view url_path) {
  std::string decoded;
  for (std::size_t i = 0; i < url_path.size(); ++i) {
    const char c = url_path[i];
    if (c == '%') {
      if (i + 2 >= url_path.size()) return std::nullopt;
      const int hi = HexDigit(url_path[i + 1]), lo = HexDigit(url_path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      decoded += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      decoded += c;
    }
  }
  if (decoded.empty() || decoded[0] != '/') return std::nullopt;
  if (decoded.size() > 512) return std::nullopt;
  for (const char c : decoded) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\0' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F) return std::nullopt;
  }
  // Segments: no "..", no ".", no empty one but the leading slash (so no "//host" forms).
  std::string_view rest = std::string_view(decoded).substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg == ".." || seg == "." || (seg.empty() && slash != std::string_view::npos))
      return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return decoded;
}

enum class StaticRead : std::uint8_t { Ok, Missing, Refused, Undecided };

// Reads the file at decoded (a path from DecodeStaticPath) beneath root. The kernel resolves the
// path inside root's folder in one call, where comparing real paths costs a look-up and a link
// read per folder level of both paths. Missing: no readable regular file there. Refused: root is
// no folder. Undecided: the kernel has no such call, or the path takes a link that the kernel
// will not follow beneath root (an absolute one, or one leading out): the real paths decide.
StaticRead ReadStaticFile(const std::string& native_root, const std::string& decoded,
                          std::string& data) {
  const int dir = ::open(native_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return StaticRead::Refused;
  open_how how{};
  // Non-blocking: a pipe put there must not hold the connection.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const int fd = static_cast<int>(::syscall(SYS_openat2, dir, decoded.c_str() + 1, &how, sizeof how));
  const int error = fd < 0 ? errno : 0;
  ::close(dir);
  if (fd < 0) {
    // EPERM: a system-call filter that does not know the call.
    if (error == ENOSYS || error == EPERM || error == EXDEV) return StaticRead::Undecided;
    return StaticRead::Missing;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > platform::kMaxReadFileBytes) {
    ::close(fd);
    return StaticRead::Missing;
  }
  // Read as long as fstat said: a file rewritten meanwhile gives what it holds up to that length.
  data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  while (have < data.size()) {
    const ssize_t n = ::read(fd, data.data() + have, data.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return StaticRead::Missing;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(have);
  return StaticRead::Ok;
}

int DefaultFloorLevel() {
  // Without the switch authentication stays on, whatever the shared dummy holds.
  QELparm* parm = QELparm::FindExisting("QEL.DisableHTTPAuthentication");
  return parm != nullptr && std::atoi(parm->GetText(false).c_str()) != 0 ? 1 : 0;
}

int DefaultAuthenticate(std::string& name, const std::string& password) {
  QELapp* app = GetApp();
  return app != nullptr ? app->Authenticate(name, password, true) : 0;
}

// Reads a connection through a buffer of its own, so bytes past one request stay for the next.
// Every wait is bounded by a deadline on the monotonic clock; the socket's own receive time-out
// is the slice after which the deadline is looked at again.
class ConnectionReader {
 public:
  enum class Status : std::uint8_t { Ok, Closed, Timeout, TooLarge };

  ConnectionReader(QELsocket& socket, int slice_ms) : socket_(socket) {
    socket_.SetReceiveTimeout(slice_ms);
  }

  bool HasBuffered() const { return pos_ < len_; }

  // The head up to and including its blank line (LF LF or CR LF CR LF), at most max bytes.
  // first_deadline_ms bounds the wait for the first byte, deadline_ms (from that byte) the rest.
  Status ReadHead(std::string& head, std::size_t max, std::int64_t first_deadline_ms,
                  std::int64_t head_time_ms) {
    head.clear();
    std::int64_t deadline = first_deadline_ms;
    bool started = false;
    while (true) {
      // Look for the end of the head in what is buffered.
      for (; pos_ < len_; ++pos_) {
        const char c = buf_[pos_];
        if (!started) {
          // Blank lines between requests are tolerated, as HTTP allows.
          if (c == '\r' || c == '\n') continue;
          started = true;
          deadline = platform::MonotonicMs() + head_time_ms;
        }
        head += c;
        if (c == '\n' && (EndsWith(head, "\n\n") || EndsWith(head, "\n\r\n"))) {
          ++pos_;
          return Status::Ok;
        }
        if (head.size() > max) return Status::TooLarge;
      }
      const Status s = Fill(deadline);
      if (s != Status::Ok) return s;
    }
  }

  // Exactly n bytes into out (appended).
  template <class Bytes>
  Status ReadBody(std::size_t n, std::int64_t deadline, Bytes& out) {
    while (n > 0) {
      if (pos_ == len_) {
        const Status s = Fill(deadline);
        if (s != Status::Ok) return s;
      }
      const std::size_t take = std::min(n, len_ - pos_);
      out.insert(out.end(), buf_ + pos_, buf_ + pos_ + take);
      pos_ += take;
      n -= take;
    }
    return Status::Ok;
  }

  // One line without its CR LF; at most max characters.
  Status ReadLine(std::string& line, std::size_t max, std::int64_t deadline) {
    line.clear();
    while (true) {
      for (; pos_ < len_; ++pos_) {
        const char c = buf_[pos_];
        if (c == '\n') {
          ++pos_;
          return Status::Ok;
        }
        if (c != '\r') line += c;
        if (line.size() > max) return Status::TooLarge;
      }
      const Status s = Fill(deadline);
      if (s != Status::Ok) return s;
    }
  }

  // Whatever is buffered or arrives next, up to max bytes.
  Status ReadSome(std::size_t max, std::int64_t deadline, std::string& out) {
    if (pos_ == len_) {
      const Status s = Fill(deadline);
      if (s != Status::Ok) return s;
    }
    const std::size_t take = std::min(max, len_ - pos_);
    out.append(buf_ + pos_, take);
    pos_ += take;
    return Status::Ok;
  }

 private:
  static bool EndsWith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  }

  Status Fill(std::int64_t deadline) {
    pos_ = len_ = 0;
    while (true) {
      const int n = socket_.Receive(buf_, sizeof buf_, false);
      if (n > 0) {
        len_ = static_cast<std::size_t>(n);
        return Status::Ok;
      }
      if (n < 0) return Status::Closed;
      if (platform::MonotonicMs() >= deadline) return Status::Timeout;
    }
  }

  QELsocket& socket_;
  char buf_[16384];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

bool SendAll(QELsocket& socket, const void* data, std::size_t length) {
  const auto* p = static_cast<const char*>(data);
  while (length > 0) {
    const int chunk = static_cast<int>(std::min<std::size_t>(length, 1 << 30));
    if (socket.Send(p, chunk) != chunk) return false;
    p += chunk;
    length -= static_cast<std::size_t>(chunk);
  }
  return true;
}

void SendText(QELsocket& socket, std::string_view text) { SendAll(socket, text.data(), text.size()); }

void SendUnauthorised(QELsocket& socket, bool challenge) {
  std::string answer = kUnauthorisedStatus;
  if (challenge) answer += kChallenge;
  answer += kUnauthorisedBody;
  SendText(socket, answer);
}

void SendErrorAndClose(QELsocket& socket, int status, const char* extra = "") {
  char text[200];
  std::snprintf(text, sizeof text,
                "HTTP/1.1 %d %s\r\nContent-Length: 0\r\n%sConnection: close\r\n\r\n", status,
                ReasonOf(status), extra);
  SendText(socket, text);
}

// Failed logins of one peer: after the free ones, each doubles the wait before its next login is
// checked, up to a minute; a peer quiet for a quarter of an hour starts afresh.
constexpr std::int64_t kFirstLoginDelayMs = 1000;
constexpr std::int64_t kMaxLoginDelayMs = 60'000;
constexpr std::int64_t kLoginFailuresForgetMs = 15 * 60'000;
// Peers remembered at most; beyond it the quiet ones are forgotten first.
constexpr std::size_t kMaxRememberedPeers = 4096;

struct LoginFailures {
  int count = 0;
  std::int64_t last_ms = 0;
  std::int64_t refuse_until_ms = 0;
};

}  // namespace

struct QELhttp::Shared {
  std::string prefix;
  HttpServerSettings settings;
  std::mutex rule_mu;
  std::shared_ptr<HttpForwardRule> rule;
  std::atomic<int> active{0};
  std::mutex peers_mu;
  std::unordered_map<std::uint32_t, int> peer_connections;      // guarded by peers_mu
  std::unordered_map<std::uint32_t, LoginFailures> peer_logins;  // guarded by peers_mu

  // The time until which a login of peer is not checked (0: check it now).
  std::int64_t LoginRefusedUntil(std::uint32_t peer, std::int64_t now) {
    std::lock_guard lock(peers_mu);
    const auto it = peer_logins.find(peer);
    if (it == peer_logins.end()) return 0;
    if (now - it->second.last_ms >= kLoginFailuresForgetMs) {
      peer_logins.erase(it);
      return 0;
    }
    return now < it->second.refuse_until_ms ? it->second.refuse_until_ms : 0;
  }

  // Counts a failed login of peer; true when it starts a burst (the peer now has to wait).
  bool LoginFailed(std::uint32_t peer, std::int64_t now, int* count) {
    std::lock_guard lock(peers_mu);
    if (peer_logins.size() >= kMaxRememberedPeers && peer_logins.find(peer) == peer_logins.end())
      ForgetQuietPeers(now);
    LoginFailures& f = peer_logins[peer];
    if (f.count > 0 && now - f.last_ms >= kLoginFailuresForgetMs) f = LoginFailures{};
    ++f.count;
    f.last_ms = now;
    *count = f.count;
    const int free = std::max(0, settings.free_login_failures);
    if (f.count <= free) return false;
    const int doublings = std::min(f.count - free - 1, 6);
    f.refuse_until_ms = now + std::min(kMaxLoginDelayMs, kFirstLoginDelayMs << doublings);
    return f.count == free + 1;
  }

  void ForgetQuietPeers(std::int64_t now) {
    std::int64_t oldest = now;
    for (auto it = peer_logins.begin(); it != peer_logins.end();) {
      if (now - it->second.last_ms >= kLoginFailuresForgetMs) {
        it = peer_logins.erase(it);
      } else {
        oldest = std::min(oldest, it->second.last_ms);
        ++it;
      }
    }
    if (peer_logins.size() < kMaxRememberedPeers) return;
    for (auto it = peer_logins.begin(); it != peer_logins.end(); ++it)
      if (it->second.last_ms == oldest) {
        peer_logins.erase(it);
        return;
      }
  }

  std::shared_ptr<HttpForwardRule> Rule() {
    std::lock_guard lock(rule_mu);
    return rule;
  }
  HttpRouteTable& Routes() {
    return settings.routes != nullptr ? *settings.routes : HttpRouteTable::Instance();
  }
};

namespace {

// The conversation of one connection.
class Connection {
 public:
  Connection(QELsocket& socket, QELhttp::Shared& shared, int log_category, std::uint32_t peer)
      : socket_(socket),
        shared_(shared),
        settings_(shared.settings),
        log_category_(log_category),
        peer_(peer),
        reader_(socket, std::max(1, std::min({settings_.idle_timeout_ms, settings_.head_timeout_ms,
                                              settings_.body_timeout_ms, 1000}))) {
    // Resolving a root's spelling looks at the disk: once per connection, not per request.
    for (const std::string& root : settings_.static_roots)
      native_roots_.push_back(platform::NativePath(root));
  }

  void Run() {
    socket_.SetSendTimeout(settings_.send_timeout_ms);
    floor_level_ = settings_.floor_level ? settings_.floor_level() : DefaultFloorLevel();
    bool first = true;
    while (true) {
      const std::int64_t wait = first ? settings_.head_timeout_ms : settings_.idle_timeout_ms;
      first = false;
      if (!ServeOne(platform::MonotonicMs() + wait)) break;
    }
    if (forward_) forward_->Disconnect();
  }

 private:
  void Log(const char* format, const std::string& text) {
    LogPrint(GetLog(), log_category_, format, text.c_str());
  }

  // False when the connection is to close.
  bool ServeOne(std::int64_t first_deadline) {
    request_.Clear();
    QELhttpresource* held = nullptr;
    try {
      const std::shared_ptr<HttpForwardRule> rule = shared_.Rule();
      switch (ReadRequest(first_deadline, rule.get())) {
        case Read::Ok: break;
        case Read::Close: return false;
        case Read::Answered: return false;
      }
      if (rule && MatchesForward(*rule)) return Relay(*rule);
      request_.level = static_cast<std::int8_t>(std::max<int>(request_.level, floor_level_));
      const std::string_view url = RoutedUrl();
      HttpRouteTable& routes = shared_.Routes();
      for (int t = 0; t < 2; ++t) {
        for (const HttpRoute& route : routes.Table(t)) {
          if (!RouteMatches(route, url)) continue;
          QELhttpresource* res = route.resource;
          if (request_.level < res->RequiredLevel()) {
            SendUnauthorised(socket_, true);
            return keep_alive_;
          }
          held = res;
          const int result = res->Call(request_);
          if (result == QELhttpresource::kAnswered) {
            std::string headers = "Content-Type: ";
            headers += res->ContentType();
            headers += "\r\n";
            if (res->ContentDisposition() != nullptr) {
              headers += "Content-Disposition: ";
              headers += res->ContentDisposition();
              headers += "\r\n";
            }
            if (!keep_alive_) headers += "Connection: close\r\n";
            std::string body = res->TakeBody();
            // A slow reader must not hold the resource: release it before sending.
            held = nullptr;
            res->Reset();
            SendHttpBody(socket_, body.data(), body.size(), headers.c_str());
            return keep_alive_;
          }
          held = nullptr;
          res->Reset();
          if (result == QELhttpresource::kChallenge || result == QELhttpresource::kUnauthorised) {
            SendUnauthorised(socket_, result == QELhttpresource::kChallenge);
            return keep_alive_;
          }
          if (result == QELhttpresource::kForbidden) {
            Log("Refused a request from another site '%s'", request_.url);
            SendText(socket_, kForbiddenAnswer);
            return keep_alive_;
          }
          if (result == QELhttpresource::kFailure) {
            Log("HTTP thread failure (QEL_HTTP_ERROR)! '%s'", request_.url);
            SendText(socket_, kServerError);
            return false;
          }
        }
      }
      SendStaticFile(RawRoutedUrl());
      return keep_alive_;
    } catch (const std::exception&) {
      if (held != nullptr) held->Reset();
    } catch (...) {
      if (held != nullptr) held->Reset();
    }
    Log("HTTP thread failure (exception)! '%s'", request_.url);
    SendText(socket_, kServerError);
    return false;
  }

  enum class Read : std::uint8_t { Ok, Close, Answered };

  Read ReadRequest(std::int64_t first_deadline, const HttpForwardRule* rule) {
    const bool keep_raw = rule != nullptr;
    std::string head;
    switch (reader_.ReadHead(head, HttpLimits::kMaxHead, first_deadline, settings_.head_timeout_ms)) {
      case ConnectionReader::Status::Ok: break;
      case ConnectionReader::Status::TooLarge: {
        // A request line that never ends is a URL that is too long; otherwise the headers are.
        const bool in_line = head.find('\n') == std::string::npos;
        SendErrorAndClose(socket_, in_line ? 414 : 431);
        return Read::Answered;
      }
      case ConnectionReader::Status::Timeout:
        if (!head.empty()) SendErrorAndClose(socket_, 408);
        return Read::Close;
      case ConnectionReader::Status::Closed: return Read::Close;
    }
    HttpHead parsed;
    const HeadError error = ParseHead(head, settings_.max_body, parsed);
    if (error != HeadError::None) {
      SendErrorAndClose(socket_, StatusOf(error));
      return Read::Answered;
    }
    keep_alive_ = head.find("Connection: close") == std::string::npos &&
                  head.find("connection: close") == std::string::npos;
    request_.method = std::move(parsed.method);
    request_.url = std::move(parsed.url);
    request_.post = parsed.post;
    request_.content_length = parsed.content_length;
    request_.form_body = parsed.post && parsed.form;
    request_.multipart = parsed.post && parsed.multipart;
    request_.boundary = std::move(parsed.boundary);
    request_.host = std::move(parsed.host);
    request_.origin = std::move(parsed.origin);
    request_.referer = std::move(parsed.referer);
    request_.requested_with = parsed.requested_with;
    if (keep_raw) request_.raw = head;
    DecodeRoutedUrl();
    if (!Authenticate(parsed.credential)) {
      // Bodies included: the connection closes rather than read one for a refused login.
      char retry[48];
      std::snprintf(retry, sizeof retry, "Retry-After: %lld\r\n",
                    static_cast<long long>((login_wait_ms_ + 999) / 1000));
      SendErrorAndClose(socket_, 429, retry);
      return Read::Answered;
    }

    // A body for a URL that no route takes, or for a route the caller may not use, is refused
    // unread; the connection then closes, since the next request would start inside that body.
    if (parsed.content_length > 0) {
      switch (BodyRefusal(rule)) {
        case Refusal::None: break;
        case Refusal::Unauthorised: SendUnauthorised(socket_, true); return Read::Answered;
        case Refusal::NoRoute:
          Log("Refused a body for '%s', which takes none", request_.url);
          SendErrorAndClose(socket_, 413);
          return Read::Answered;
      }
    }
    // The body is read on every method, so the next request starts where this one ends. It grows
    // as it arrives: the announced length reserves nothing. Read straight into the request: one
    // copy of a large body at a time.
    if (parsed.content_length > 0) {
      const auto s = reader_.ReadBody(static_cast<std::size_t>(parsed.content_length),
                                      platform::MonotonicMs() + settings_.body_timeout_ms,
                                      request_.body);
      if (s == ConnectionReader::Status::Timeout) SendErrorAndClose(socket_, 408);
      if (s != ConnectionReader::Status::Ok) return Read::Close;
      if (keep_raw) request_.raw.append(request_.body.begin(), request_.body.end());
    }
    if (request_.post) {
      request_.body.push_back(0);
    } else {
      request_.body.clear();
      request_.content_length = 0;
    }

    const std::size_t q = request_.url.find('?');
    if (q != std::string::npos) {
      request_.query.assign(request_.url.begin() + static_cast<std::ptrdiff_t>(q) + 1,
                            request_.url.end());
      request_.query.push_back(0);
      request_.SplitParameters(request_.query.data(), '&');
    }
    if (request_.form_body) {
      const char* text = reinterpret_cast<const char*>(request_.body.data());
      request_.form.assign(text, text + std::strlen(text));
      request_.form.push_back(0);
      request_.SplitParameters(request_.form.data(), '&');
    }
    if (request_.multipart) request_.LocateFirstPart();
    return Read::Ok;
  }

  // False when the peer has to wait before its next login is checked (login_wait_ms_ is how
  // long); a wrong or malformed credential leaves the request anonymous.
  bool Authenticate(const std::string& credential) {
    request_.user.clear();
    request_.level = 0;
    if (credential.empty()) return true;
    const bool counted = settings_.delay_loopback_logins || (peer_ >> 24) != 127;
    const std::int64_t now = platform::MonotonicMs();
    if (const std::int64_t until = counted ? shared_.LoginRefusedUntil(peer_, now) : 0; until != 0) {
      login_wait_ms_ = until - now;
      return false;
    }
    std::string decoded;
    std::string name;
    int level = 0;
    if (DecodeBase64(credential, decoded)) {
      const std::size_t colon = decoded.find(':');
      if (colon != std::string::npos && colon <= HttpLimits::kMaxUser) {
        name = decoded.substr(0, colon);
        const std::string password = decoded.substr(colon + 1);
        level = settings_.authenticate ? settings_.authenticate(name, password)
                                       : DefaultAuthenticate(name, password);
      }
    }
    if (level > 0) {
      request_.level = static_cast<std::int8_t>(std::min(level, 5));
      request_.user = name;
      return true;
    }
    int failures = 0;
    if (counted && shared_.LoginFailed(peer_, now, &failures)) {
      LogPrint(GetLog(), log_category_, "HTTP: %d failed logins from %s; its logins are delayed",
               failures, platform::FormatIpv4(peer_).c_str());
    }
    return true;
  }

  enum class Refusal : std::uint8_t { None, Unauthorised, NoRoute };

  // What routing will answer whatever the body holds: 401 at the first route that matches when
  // the caller may not use it, and no route at all for a static file (which takes no body). A
  // request under the forward rule is the forward service's to judge.
  Refusal BodyRefusal(const HttpForwardRule* rule) const {
    if (rule != nullptr && MatchesForward(*rule)) return Refusal::None;
    const int level = std::max<int>(request_.level, floor_level_);
    const std::string_view url = RoutedUrl();
    HttpRouteTable& routes = shared_.Routes();
    for (int t = 0; t < 2; ++t)
      for (const HttpRoute& route : routes.Table(t))
        if (RouteMatches(route, url))
          return level < route.resource->RequiredLevel() ? Refusal::Unauthorised : Refusal::None;
    return Refusal::NoRoute;
  }

  // The URL that routes and levels are matched on: its path percent-decoded once, as a static
  // file's path is (so that "/%72emote.html" meets the level of "/remote*"); the raw path when it
  // does not decode to one a static file could have, since no file is served for it either.
  std::string_view RoutedUrl() const {
    const std::size_t skip = shared_.prefix.empty() ? 0 : shared_.prefix.size() - 1;
    std::string_view url = routed_url_;
    return url.size() >= skip ? url.substr(skip) : std::string_view{};
  }
  std::string_view RawRoutedUrl() const {
    const std::size_t skip = shared_.prefix.empty() ? 0 : shared_.prefix.size() - 1;
    std::string_view url = request_.url;
    return url.size() >= skip ? url.substr(skip) : std::string_view{};
  }
  void DecodeRoutedUrl() {
    const std::string_view url = request_.url;
    const std::size_t q = url.find('?');
    const std::optional<std::string> decoded = DecodeStaticPath(url.substr(0, q));
    routed_url_ = decoded ? *decoded : std::string(url.substr(0, q));
    if (q != std::string_view::npos) routed_url_.append(url.substr(q));
  }

  bool MatchesForward(const HttpForwardRule& rule) const {
    if (rule.prefix == "*")
      return request_.url.compare(0, shared_.prefix.size(), shared_.prefix) != 0;
    return request_.url.compare(0, rule.prefix.size(), rule.prefix) == 0;
  }

  // False when the connection is to close.
  bool Relay(const HttpForwardRule& rule) {
    if (!forward_ || !forward_->IsConnected()) {
      forward_ = std::make_unique<QELsocket>();
      if (!forward_->Connect("HTTP-Fwd", rule.host.c_str(), rule.port, 3, false)) {
        forward_.reset();
        SendText(socket_, kNotFound);
        return keep_alive_;
      }
      forward_->SetSendTimeout(settings_.relay_timeout_ms);
      forward_reader_ = std::make_unique<ConnectionReader>(
          *forward_, std::max(1, std::min(settings_.relay_timeout_ms, 1000)));
    }
    auto drop_forward = [&] {
      forward_->Disconnect();
      forward_reader_.reset();
      forward_.reset();
    };
    if (!SendAll(*forward_, request_.raw.data(), request_.raw.size())) {
      drop_forward();
      SendText(socket_, kNotFound);
      return keep_alive_;
    }
    const std::int64_t deadline = platform::MonotonicMs() + settings_.relay_timeout_ms;
    std::string head;
    std::string line;
    std::optional<std::int64_t> length;
    bool head_ok = false;
    for (std::size_t lines = 0; lines <= HttpLimits::kMaxHeaders; ++lines) {
      if (forward_reader_->ReadLine(line, HttpLimits::kMaxLine, deadline) !=
          ConnectionReader::Status::Ok)
        break;
      if (line.empty()) {
        head_ok = true;
        break;
      }
      if (IStartsWith(line, "Transfer-Encoding:")) continue;  // we relay no chunked framing
      if (IStartsWith(line, "Content-Length:")) {
        const std::string_view v = std::string_view(line).substr(15);
        std::int64_t n = 0;
        bool digits = false, bad = false;
        for (const char c : v) {
          if (c == ' ' || c == '\t') continue;
          if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) {
            bad = true;
            break;
          }
          n = n * 10 + (c - '0');
          digits = true;
        }
        if (!bad && digits) length = n;
      }
      head += line;
      head += "\r\n";
    }
    if (!head_ok) {
      drop_forward();
      if (head.empty()) SendErrorAndClose(socket_, 502);
      return false;
    }
    if (!length) {
      // Without a length the answer ends when the service closes: neither connection can be
      // reused, so the client learns the end from the close as well.
      head += "Connection: close\r\n\r\n";
      SendText(socket_, head);
      drop_forward();
      return false;
    }
    head += "\r\n";
    SendText(socket_, head);
    std::int64_t left = *length;
    std::string chunk;
    while (left > 0) {
      chunk.clear();
      if (forward_reader_->ReadSome(static_cast<std::size_t>(std::min<std::int64_t>(left, 16384)),
                                    deadline, chunk) != ConnectionReader::Status::Ok) {
        drop_forward();
        return false;  // the client cannot get the rest: close it too
      }
      SendAll(socket_, chunk.data(), chunk.size());
      left -= static_cast<std::int64_t>(chunk.size());
    }
    return keep_alive_;
  }

  void SendStaticFile(std::string_view url) {
    const std::string_view path = url.substr(0, url.find('?'));
    std::string tried;
    const std::optional<std::string> decoded = DecodeStaticPath(path);
    for (std::size_t r = 0; r < settings_.static_roots.size() && decoded; ++r) {
      const std::string& root = settings_.static_roots[r];
      const std::string& native_root = native_roots_[r];
      std::string data;
      switch (ReadStaticFile(native_root, *decoded, data)) {
        case StaticRead::Ok: SendStaticAnswer(*decoded, data); return;
        case StaticRead::Missing: tried = native_root + *decoded; continue;
        case StaticRead::Refused: continue;
        case StaticRead::Undecided: break;
      }
      const std::optional<std::string> file = ResolveStaticPath(root, path);
      if (!file) continue;
      tried = *file;
      if (!platform::FileExists(*file) || platform::DirectoryExists(*file)) continue;
      const std::optional<std::string> read = platform::ReadFile(*file);
      if (!read) continue;
      SendStaticAnswer(*file, *read);
      return;
    }
    Log("Missing resource '%s'", tried.empty() ? std::string(path) : tried);
    SendText(socket_, kNotFound);
  }

  void SendStaticAnswer(std::string_view file, const std::string& data) {
    std::string headers = "Cache-Control: max-age=3600\r\n";
    if (const char* type = StaticContentType(file)) {
      headers += "Content-Type: ";
      headers += type;
      headers += "\r\n";
    }
    SendHttpBody(socket_, data.data(), data.size(), headers.c_str());
  }

  QELsocket& socket_;
  QELhttp::Shared& shared_;
  const HttpServerSettings& settings_;
  const int log_category_;
  const std::uint32_t peer_;  // the client's address
  ConnectionReader reader_;
  HttpRequest request_;
  std::string routed_url_;  // see RoutedUrl
  std::int64_t login_wait_ms_ = 0;
  int floor_level_ = 0;
  bool keep_alive_ = true;
  std::unique_ptr<QELsocket> forward_;
  std::unique_ptr<ConnectionReader> forward_reader_;
  std::vector<std::string> native_roots_;  // settings_.static_roots through NativePath
};

}  // namespace

QELhttp::QELhttp(std::string prefix, HttpServerSettings settings)
    : shared_(std::make_shared<Shared>()) {
  shared_->prefix = prefix.substr(0, 63);
  shared_->settings = std::move(settings);
  SetListenBacklog(shared_->settings.listen_backlog);
}

QELhttp::QELhttp(const QELhttp& listener) : QELsocket(listener), shared_(listener.shared_) {}

QELhttp::~QELhttp() { Disconnect(); }

std::unique_ptr<QELclonable> QELhttp::Clone() const {
  return std::unique_ptr<QELclonable>(new QELhttp(*this));
}

void QELhttp::Serve() {
  struct Count {
    std::atomic<int>& n;
    ~Count() { n.fetch_sub(1, std::memory_order_acq_rel); }
  } count{shared_->active};
  if (shared_->active.fetch_add(1, std::memory_order_acq_rel) >= shared_->settings.max_connections) {
    SetSendTimeout(1000);
    SendErrorAndClose(*this, 503);
    return;
  }
  const std::optional<platform::SocketAddress> address = NativeSocket().PeerAddress();
  const std::uint32_t peer = address ? address->ip : 0;
  struct PeerCount {
    QELhttp::Shared& shared;
    std::uint32_t peer;
    int n;
    ~PeerCount() {
      std::lock_guard lock(shared.peers_mu);
      if (--shared.peer_connections[peer] <= 0) shared.peer_connections.erase(peer);
    }
  } peer_count{*shared_, peer, [&] {
                 std::lock_guard lock(shared_->peers_mu);
                 return ++shared_->peer_connections[peer];
               }()};
  if (peer_count.n > shared_->settings.max_connections_per_peer) {
    SetSendTimeout(1000);
    SendErrorAndClose(*this, 503);
    return;
  }
  // Every answer goes out in one write; pipelined answers must not wait for the client's delayed
  // acknowledgement of the one before.
  NativeSocket().SetNoDelay(true);
  Connection connection(*this, *shared_, LogCategory(), peer);
  connection.Run();
}

HttpForwardRule* QELhttp::SetForward(const std::string& prefix, const std::string& host, int port) {
  auto rule = std::make_shared<HttpForwardRule>(HttpForwardRule{prefix.substr(0, 63), host, port});
  std::lock_guard lock(shared_->rule_mu);
  shared_->rule = rule;
  return rule.get();
}

int QELhttp::ActiveConnections() const { return shared_->active.load(std::memory_order_acquire); }

QELhttp* StartHttpServer(const char* prefix, int port) {
  std::lock_guard lock(ServerMutex());
  if (ServerPointer() != nullptr) return ServerPointer();
  HttpServerSettings settings;
  settings.static_roots.push_back("Http");
  if (QELapp* app = GetApp(); app != nullptr && !app->frameworkPath.empty())
    settings.static_roots.push_back(platform::NativePath(JoinPath(app->frameworkPath, "Http")));
  auto* server = new QELhttp(prefix, std::move(settings));  // lives for the process
  ServerPointer() = server;
  server->Listen("HTTP", port, true, true);
  return server;
}

QELhttp* GetHttpServer() {
  std::lock_guard lock(ServerMutex());
  return ServerPointer();
}

void StopHttpServer() {
  // Not under the lock: a connection being served may ask for the server meanwhile.
  if (QELhttp* server = GetHttpServer()) server->Disconnect();
}

HttpForwardRule* AddHttpForward(const char* prefix, const char* host, int port) {
  QELhttp* server = GetHttpServer();
  return server != nullptr ? server->SetForward(prefix, host, port) : nullptr;
}

bool SendHttpBody(QELsocket& socket, const void* body, std::size_t length, const char* extra) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n";
  if (extra != nullptr) head += extra;
  head += "\r\n";
  // Small answers go out in one write.
  if (body != nullptr && length <= 65536) {
    head.append(static_cast<const char*>(body), length);
    if (!SendAll(socket, head.data(), head.size())) {
      LogPrint(GetLog(), 0, "HTTP: write error (1)");
      return false;
    }
    return true;
  }
  if (!SendAll(socket, head.data(), head.size())) {
    LogPrint(GetLog(), 0, "HTTP: write error (1)");
    return false;
  }
  if (body != nullptr && !SendAll(socket, body, length)) {
    LogPrint(GetLog(), 0, "HTTP: write error (2)");
    return false;
  }
  return true;
}

std::optional<std::string> LoadHttpFile(const char* name) {
  if (auto data = platform::ReadFile(platform::NativePath(JoinPath("Http", name)))) return data;
  QELapp* app = GetApp();
  if (app == nullptr) return std::nullopt;
  return platform::ReadFile(
      platform::NativePath(JoinPath(JoinPath(app->frameworkPath, "Http"), name)));
}

std::optional<std::string> ResolveStaticPath(const std::string& root, std::string_view url_path) {
  const std::optional<std::string> decoded = DecodeStaticPath(url_path);
  if (!decoded) return std::nullopt;
  const std::string native_root = platform::NativePath(root);
  const std::string candidate = native_root + *decoded;
  // A link inside the folder may still lead outside it: compare the real paths.
  char real_root[PATH_MAX];
  char real_file[PATH_MAX];
  if (realpath(native_root.c_str(), real_root) == nullptr) return std::nullopt;
  if (realpath(candidate.c_str(), real_file) == nullptr) return candidate;  // missing: 404
  const std::string inside = std::string(real_root) + "/";
  if (std::strncmp(real_file, inside.c_str(), inside.size()) != 0) return std::nullopt;
  return candidate;
}

const char* StaticContentType(std::string_view path) {
  static constexpr struct {
    const char* ext;
    const char* type;
  } kTypes[] = {{"css", "text/css"},        {"html", "text/html"},  {"ico", "image/png"},
                {"js", "text/javascript"},  {"ttf", "font/ttf"},    {"woff", "font/woff"},
                {"woff2", "font/woff2"}};
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  const std::string_view ext = path.substr(dot + 1);
  for (const auto& t : kTypes)
    if (ext == t.ext) return t.type;
  return nullptr;
}
