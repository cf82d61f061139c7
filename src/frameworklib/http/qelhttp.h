#pragma once
// The printer's embedded HTTP/1.1 server. One listener (StartHttpServer) serves every accepted
// connection on a thread of its own: requests one after the other (keep-alive, pipelining),
// each relayed under the forward rule, or answered by the first resource of the route tables
// that takes it, or by a static file of the folder "Http", or 404.
//
// Every wait on a client is bounded: the head, the body and an idle keep-alive connection each
// have a time-out, after which the connection closes; input past the limits of HttpLimits gets
// 400, 414, 431 or 501 and the connection closes; connections beyond the cap (in all or of one
// peer address) get 503. A body on a URL without a route, or on a route the caller may not use,
// is refused before it is read.
//
// Threads: StartHttpServer and AddHttpForward run at start-up on one thread; everything else
// runs on the connection threads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frameworklib/http/http_request.h"
#include "frameworklib/http/route_table.h"
#include "frameworklib/qelsocket.h"

struct HttpForwardRule {
  std::string prefix;  // "*": every URL outside the server's own prefix
  std::string host;
  int port = 0;
};

struct HttpServerSettings {
  int head_timeout_ms = 10'000;  // from the first byte of a request to its blank line
  int body_timeout_ms = 60'000;
  int idle_timeout_ms = 15'000;  // keep-alive: from the end of an answer to the next request
  int send_timeout_ms = 10'000;  // a write that makes no progress
  int relay_timeout_ms = 10'000; // the forward service's answer
  std::int64_t max_body = 64LL << 20;
  int max_connections = 1000;
  // Connections of one peer address: a browser opens six or so, so a few hundred idle ones from
  // one host cannot take the others' places.
  int max_connections_per_peer = 64;
  // Failed logins of one peer answered at once; each further one makes that peer wait longer
  // (answered 429 meanwhile, no password checked) before its next login is looked at. Loopback
  // peers are the machine's own programs (trusted as by the remote panel's default allow-list)
  // and are not made to wait unless delay_loopback_logins is set (tests).
  int free_login_failures = 5;
  bool delay_loopback_logins = false;
  // Connections queued while the accept thread is busy: a browser, or several, opens many at
  // once, and a connection that finds the queue full waits for the client's retry a second later.
  int listen_backlog = 511;
  // Static files: the first root that holds the path serves it.
  std::vector<std::string> static_roots;
  HttpRouteTable* routes = nullptr;  // null: the process-wide tables
  // Level of a name and password (0 when refused); default: the application's accounts.
  std::function<int(std::string& name, const std::string& password)> authenticate;
  // The least level of every request (1 while "QEL.DisableHTTPAuthentication" is on).
  std::function<int()> floor_level;
};

class QELhttp : public QELsocket {
 public:
  QELhttp(std::string prefix, HttpServerSettings settings);
  ~QELhttp() override;

  std::unique_ptr<QELclonable> Clone() const override;
  void Serve() override;

  // One rule at most; a second call replaces the first.
  HttpForwardRule* SetForward(const std::string& prefix, const std::string& host, int port);
  int ActiveConnections() const;

  // What the listener and its connections share.
  struct Shared;

 private:
  explicit QELhttp(const QELhttp& listener);
  std::shared_ptr<Shared> shared_;
};

// Creates the process-wide server on port (through the address map) once; later calls do
// nothing. Returns it.
QELhttp* StartHttpServer(const char* prefix, int port);
QELhttp* GetHttpServer();
// At the program's end: stops accepting, ends every connection and joins their threads. The
// object stays (callers may hold it); it is not started again.
void StopHttpServer();
HttpForwardRule* AddHttpForward(const char* prefix, const char* host, int port);

// "HTTP/1.1 200 OK", Content-Length, the extra header lines (each ended by CR LF, may be null),
// a blank line and the body. False when a write failed (logged).
bool SendHttpBody(QELsocket& socket, const void* body, std::size_t length, const char* extra);

// "Http/<name>" or, when that does not exist, "<framework data>/Http/<name>"; nullopt when
// neither can be read.
std::optional<std::string> LoadHttpFile(const char* name);

// The file a static URL path names inside root, or nullopt when the path is refused (any "..",
// NUL, backslash, drive letter or absolute form after one percent-decoding) or resolves
// outside root. The file need not exist when the result is given.
std::optional<std::string> ResolveStaticPath(const std::string& root, std::string_view url_path);
// The content type of a file path by its extension, or null.
const char* StaticContentType(std::string_view path);
