/*
 * Starts a QELhttp server on a loopback port and checks its answers to curl, to raw bytes sent
 * over sockets and to connections that stall or break off. The fixture writes a small file tree
 * and registers resources that echo the request, pass, fail, throw or block. A request goes to the
 * matching routes and their levels first, and to the static files under Http when a resource
 * passes it on or no route takes it. A test that needs other settings calls StartServer again,
 * which closes the running server and changes port_, so its clients must be opened afterwards. The
 * last test needs no server and calls the parsing functions directly.
 */
#include "frameworklib/http/qelhttp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "frameworklib/http/http_request.h"
#include "http_peer/http_peer.h"
#include "platform/clock.h"
#include "http_test_client.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using http_test::Curl;

// A resource that holds its caller until released.
class HoldResource : public QELhttpresource {
 public:
  // Announces its arrival, then blocks. The wait gives up mu_ while it sleeps, which is what lets
  // WaitEntered and Release take the lock in the meantime. released_ is never set back, so after
  // one Release later calls answer straight away.
  int Handle(HttpRequest&) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    // One condition variable carries both events, "entered" and "released", so both sides notify
    // all waiters and each waiter tests its own flag.
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    SetContentType("text/plain", nullptr);
    Printf("held");
    return kAnswered;
  }
  // Returns false if no request reached Handle within 20 seconds, so a broken server fails the
  // test instead of hanging it. The predicate also covers a Handle that entered before this call.
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

// A loopback connection begun without waiting for it.
class PendingConnection {
 public:
  // The socket is non-blocking, so connect returns before the handshake ends and its result says
  // nothing final. Connected finds out the outcome later.
  explicit PendingConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~PendingConnection() { ::close(fd_); }
  PendingConnection(const PendingConnection&) = delete;
  PendingConnection& operator=(const PendingConnection&) = delete;
  // The handshake completed.
  bool Connected() const {
    pollfd p{fd_, POLLOUT, 0};
    int error = -1;
    socklen_t size = sizeof error;
    // Writable alone is not enough, because a refused connection also becomes ready. SO_ERROR
    // tells the two apart, and error starts at -1 so that only a value actually fetched can pass
    // as 0. The zero time-out makes this a plain query that callers repeat.
    return ::poll(&p, 1, 0) == 1 && ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
           error == 0;
  }
  // Sends a request and reads the status line's code of its answer.
  int Get(const char* path) {
    // Connection: close matters when one thread serves all connections: the server must finish
    // with this one before it can turn to the next in the queue.
    const std::string request = std::string("GET ") + path + " HTTP/1.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; without it the
    // signal would end the whole test program. Any failure here or below gives 0, which no
    // expected status equals.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return 0;
    std::string got;
    char buf[256];
    // Twelve bytes are enough for the code: "HTTP/1.1 " takes 9 and "200" the next 3. The answer
    // may arrive in smaller pieces, hence the loop. atoi then starts at offset 9 and stops at the
    // first character that is not a digit.
    while (got.size() < 12) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20'000) != 1) return 0;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return std::atoi(got.c_str() + 9);
  }

 private:
  int fd_;
};
using http_test::Exchange;

// A resource that answers with its name and what it saw, or returns a fixed result.
class EchoResource : public QELhttpresource {
 public:
  EchoResource(const char* name, int result) : name_(name), result_(result) {}
  // The result given to the constructor picks the behaviour: -1 throws, kAnswered writes the echo,
  // and another value is returned as it is for the server to interpret. For example 0 passes the
  // request on, 3 ends as a 401 and 5 as a 500.
  int Handle(HttpRequest& request) override {
    // Counted before anything can throw or return, so the tests can tell a request that never
    // reached the resource from one that failed in it.
    ++calls;
    if (result_ == -1) throw std::runtime_error("handler failed");
    if (result_ != kAnswered) return result_;
    SetContentType("text/plain", nullptr);
    Printf("%s user=%s level=%d", name_, request.user.c_str(), request.level);
    for (const HttpRequest::Parameter& p : request.parameters) Printf(" %s=%s", p.name, p.value);
    // Printing with %s relies on a NUL after the body's last byte. The body is echoed for a POST
    // only, which the test of a GET with a Content-Length depends on.
    if (request.post) Printf(" body=%s", reinterpret_cast<const char*>(request.body.data()));
    return kAnswered;
  }
  // Atomic because server threads increment it while the test thread reads it.
  std::atomic<int> calls{0};

 private:
  const char* name_;
  const int result_;
};

// Every test gets a new fixture, so the files, the call counters, floor_ and the server start
// afresh each time. Resources and routes live in the fixture and are used by whichever server
// StartServer made last.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("Http/css/app.css", "body{}");
    dir_.Write("Http/favicon.ico", "PNG");
    dir_.Write("Http/data.bin", "xyz");
    dir_.Write("Http/sub/page.html", "<p>sub</p>");
    // This directory's name begins with the name of the static root. A check that compared path
    // strings without regard to the separator would take it for a part of Http.
    dir_.Write("Http-x/secret.txt", "secret");
    dir_.Write("outside.txt", "outside");
    dir_.Write("Http/guarded.html", "<p>guarded</p>");
    // The last two arguments are the level a caller needs and the table. Table 0 is tried before
    // table 1, and inside a table the order of registration counts, so moving a line here can
    // change which resource answers. A trailing * matches any continuation, and a semicolon
    // separates alternative patterns.
    routes_.Register(&menu_, "/menu.html", 0, 0);
    routes_.Register(&printer_info_, "/info*", 0, 0);
    routes_.Register(&status_, "/status", 1, 0);
    routes_.Register(&heads_, "/heads*", 1, 0);
    routes_.Register(&job_, "/json/job;/json/job?id=", 0, 0);
    routes_.Register(&passes_, "/passes*", 0, 0);
    routes_.Register(&fails_, "/fails", 0, 0);
    routes_.Register(&throws_, "/throws", 0, 0);
    routes_.Register(&challenge_, "/admin_only", 0, 0);
    // The wildcard "/info*" in table 0 also covers this path and answers it, so this resource is
    // there to be passed over.
    routes_.Register(&machine_info_, "/info.html", 0, 1);
    routes_.Register(&passes_fallback_, "/passes_fallback", 0, 1);
    // Both patterns match "/lowlater". The first one registered asks for level 3 and decides, even
    // though the second would let anybody in.
    routes_.Register(&high_, "/lowlater*", 3, 1);
    routes_.Register(&low_, "/lowlater", 0, 1);
    routes_.Register(&pdo_, "/pdo_monitor?*", 0, 1);
    routes_.Register(&access_, "/access*", 1, 1);
    routes_.Register(&hold_, "/hold", 0, 1);
    routes_.Register(&guarded_, "/guarded*", 5, 1);  // passes on: a level-5 static page
    StartServer({});
  }

  // A test that fails while a caller is held must not hold the server's close.
  void TearDown() override { hold_.Release(); }

  // Replaces the running server with one using the given settings. The roots, routes, login and
  // floor callbacks are set here, so values a test puts in those fields are overwritten. With
  // thread_per_connection false the accept thread serves the connections itself.
  void StartServer(HttpServerSettings settings, bool thread_per_connection = true) {
    // The old server is closed before the new one exists, so the two never serve the shared
    // resources at the same time.
    server_.reset();
    settings.static_roots = {dir_.path() + "/Http"};
    settings.routes = &routes_;
    // Accepts user1 to user5 with the matching password pw1 to pw5 and returns the number as the
    // level: "user3" with "pw3" gives 3. Any other pair gives 0, the level of an anonymous caller.
    settings.authenticate = [](std::string& name, const std::string& password) {
      for (int level = 1; level <= 5; ++level)
        if (name == "user" + std::to_string(level) && password == "pw" + std::to_string(level))
          return level;
      return 0;
    };
    // The floor is read through a callback, so a test can change floor_ while the server runs,
    // without a restart.
    settings.floor_level = [this] { return floor_.load(); };
    // Only the exact value 15,000 is shortened. A test that sets its own idle time-out, such as
    // 800, keeps it.
    if (settings.idle_timeout_ms == 15'000) settings.idle_timeout_ms = 5000;
    server_ = std::make_unique<QELhttp>("/", std::move(settings));
    // Port 0 lets the system choose a free port, so test programs can run side by side. The chosen
    // number is known only after Listen, which is why port_ is read afterwards.
    ASSERT_TRUE(server_->Listen("HTTP", 0, thread_per_connection, true));
    port_ = server_->LocalPort();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  testing_support::TempWorkDir dir_;
  HttpRouteTable routes_;
  EchoResource menu_{"menu", 1}, printer_info_{"printer-info", 1}, status_{"status", 1},
      heads_{"heads", 1}, job_{"job", 1}, passes_{"passes", 0}, fails_{"fails", 5},
      throws_{"throws", -1}, challenge_{"challenge", 3}, machine_info_{"machine-info", 1},
      passes_fallback_{"fallback", 1}, high_{"high", 1}, low_{"low", 1}, pdo_{"pdo", 1},
      access_{"access", 1}, guarded_{"guarded", 0};
  HoldResource hold_;
  std::atomic<int> floor_{0};
  // Declared after the resources, routes, floor and directory it uses. Members are destroyed in
  // reverse order, so the server is gone before any of them.
  std::unique_ptr<QELhttp> server_;
  std::uint16_t port_ = 0;
};

// Each row fixes one rule of matching, login or parameter decoding. In "a&b=2" the first piece has
// no equals sign, so the ampersand stays in the name and the echo shows "a&b=2" as one parameter.
// Incomplete escapes such as "50%" and "%4" are kept as written.
TEST_F(HttpServerTest, RoutesEveryUrlToItsResourceInTableOrder) {
  const struct {
    const char* path;
    const char* user;
    int status;
    const char* body_start;
  } cases[] = {
      {"/menu.html?x=1", nullptr, 200, "menu user= level=0 x=1"},
      {"/heads", "user1:pw1", 200, "heads"},
      {"/heads.html?x", "user1:pw1", 200, "heads"},
      {"/head", nullptr, 404, "<html><body><h1>404"},
      {"/status?x=1", "user1:pw1", 200, "status user=user1 level=1 x=1"},
      {"/status/x", "user1:pw1", 404, "<html><body><h1>404"},
      {"/json/job?id=7", nullptr, 200, "job user= level=0 id=7"},
      {"/pdo_monitor", nullptr, 404, "<html><body><h1>404"},
      {"/pdo_monitor?id=1", nullptr, 200, "pdo"},
      {"/info.html", nullptr, 200, "printer-info"},
      {"/info.html?x", nullptr, 200, "printer-info"},
      {"/passes", nullptr, 404, "<html><body><h1>404"},  // a resource answering 0 is invisible
      {"/passes_fallback", nullptr, 200, "fallback"},    // table 0 passes, table 1 answers
      {"/status", nullptr, 401, "<html><body><h1>403: Unauthorized"},
      {"/status", "user1:wrong", 401, "<html><body><h1>403: Unauthorized"},
      {"/lowlater", "user2:pw2", 401, "<html><body><h1>403"},  // first match decides
      {"/lowlater", "user3:pw3", 200, "high"},
      {"/admin_only", nullptr, 401, "<html><body><h1>403"},
      {"/access_x?a=1&b=2", "user5:pw5", 200, "access user=user5 level=5 a=1 b=2"},
      {"/access?a&b=2", "user1:pw1", 200, "access user=user1 level=1 a&b=2"},
      {"/access?x=1&y", "user1:pw1", 200, "access user=user1 level=1 x=1"},
      {"/access?t=hello+world%21", "user1:pw1", 200, "access user=user1 level=1 t=hello world!"},
      {"/access?t=50%", "user1:pw1", 200, "access user=user1 level=1 t=50%"},
      {"/access?t=%4", "user1:pw1", 200, "access user=user1 level=1 t=%4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> args = {Url(c.path)};
    if (c.user != nullptr) args.insert(args.begin(), {"-u", c.user});
    const http_test::CurlResult r = Curl(args);
    EXPECT_EQ(r.status, c.status);
    // rfind with position 0 can match only at the start, so this is a prefix test. A row may
    // therefore leave out the end of the body: "heads" is enough for the whole echo line.
    EXPECT_EQ(r.body.rfind(c.body_start, 0), 0u) << r.body;
    // The 401 of /admin_only comes from the resource's own result and not from the level check, so
    // the login header is not demanded there.
    if (c.status == 401 && std::string(c.path) != "/admin_only") {
      EXPECT_NE(r.headers.find("WWW-Authenticate: Basic realm=\"Authentication required\""),
                std::string::npos);
    }
  }
  EXPECT_EQ(passes_.calls.load(), 2) << "/passes and /passes_fallback both reached it";
}

TEST_F(HttpServerTest, FloorLevelLetsAnonymousRequestsReachLevelOne) {
  // With a floor of 1 an anonymous caller counts as level 1. That is enough for /status, which
  // asks for 1, but not for /lowlater, where the first match asks for 3.
  floor_ = 1;
  EXPECT_EQ(Curl({Url("/status")}).status, 200);
  EXPECT_EQ(Curl({Url("/lowlater")}).status, 401);
}

TEST_F(HttpServerTest, ServesStaticFilesInsideHttpOnly) {
  const std::string http = dir_.path() + "/Http";
  // Links are judged by where they end and not by how they are written: relative and absolute ones
  // that stay inside Http are served, those that leave it are not. "up" checks the same for a link
  // in the middle of a path.
  ASSERT_EQ(::symlink("css/app.css", (http + "/link-in.css").c_str()), 0);
  ASSERT_EQ(::symlink((http + "/css/app.css").c_str(), (http + "/absolute-in.css").c_str()), 0);
  ASSERT_EQ(::symlink("../outside.txt", (http + "/link-out.txt").c_str()), 0);
  ASSERT_EQ(::symlink((dir_.path() + "/outside.txt").c_str(), (http + "/absolute-out.txt").c_str()), 0);
  ASSERT_EQ(::symlink("..", (http + "/up").c_str()), 0);
  // A plain blocking open of a FIFO waits for a writer, and none ever comes here. The .css name
  // makes it look like an ordinary style sheet, so only the file's kind can give it away.
  ASSERT_EQ(::mkfifo((http + "/pipe.css").c_str(), 0600), 0);
  // The rows spell the way out of Http differently: plain, encoded, half encoded and with
  // backslashes. "%252e" decodes once to the literal text "%2e" and must not be decoded again.
  // "%00" would end a C string right after "app.css". An empty type on a 200 row means that no
  // Content-Type header may be sent.
  const struct {
    const char* path;
    int status;
    const char* type;
  } cases[] = {
      {"/css/app.css", 200, "text/css"},
      {"/css/app.css?v=2", 200, "text/css"},
      {"/favicon.ico", 200, "image/png"},
      {"/data.bin", 200, ""},
      {"/sub/page.html", 200, "text/html"},
      {"/sub", 404, ""},
      {"/missing.css", 404, ""},
      {"/../outside.txt", 404, ""},
      {"/%2e%2e/outside.txt", 404, ""},
      {"/%2E%2E%2Foutside.txt", 404, ""},
      {"/sub/%2e%2e/%2e%2e/outside.txt", 404, ""},
      {"/..%2foutside.txt", 404, ""},
      {"/..%5coutside.txt", 404, ""},
      {"/%252e%252e/outside.txt", 404, ""},
      {"/%c0%ae%c0%ae/outside.txt", 404, ""},
      {"/.%2e/outside.txt", 404, ""},
      {"/../Http-x/secret.txt", 404, ""},
      {"/%2e%2e/Http-x/secret.txt", 404, ""},
      {"/C:/outside.txt", 404, ""},
      {"//etc/passwd", 404, ""},
      {"/%2fetc/passwd", 404, ""},
      {"/css/app.css%00.html", 404, ""},
      {"/css\\..\\..\\outside.txt", 404, ""},
      {"/link-in.css", 200, "text/css"},
      {"/absolute-in.css", 200, "text/css"},
      {"/link-out.txt", 404, ""},
      {"/absolute-out.txt", 404, ""},
      {"/up/outside.txt", 404, ""},
      {"/pipe.css", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Raw requests: curl would tidy the dots away before sending.
    const std::string answer =
        Exchange(port_, std::string("GET ") + c.path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
    // The words searched for stand in the files outside Http and also in many of the requested
    // paths. An error page that repeated the URL would therefore fail here as well.
    EXPECT_EQ(answer.find("outside"), std::string::npos);
    EXPECT_EQ(answer.find("secret"), std::string::npos);
    if (c.status == 200) {
      EXPECT_NE(answer.find("Cache-Control: max-age=3600\r\n"), std::string::npos);
      if (*c.type != '\0')
        EXPECT_NE(answer.find(std::string("Content-Type: ") + c.type + "\r\n"), std::string::npos);
      else
        EXPECT_EQ(answer.find("Content-Type:"), std::string::npos);
    }
  }
  const http_test::CurlResult css = Curl({Url("/css/app.css")});
  EXPECT_EQ(css.body, "body{}");
}

TEST_F(HttpServerTest, AnswersPipelinedRequestsInOrderAndStopsAfterAFailure) {
  std::string three;
  // "/fails" makes its resource return 5, which the server turns into a 500. The request after it
  // is already in the same send, so its missing answer shows that bytes received earlier are
  // dropped too.
  for (const char* p : {"/menu.html?n=1", "/json/job?id=2", "/fails", "/menu.html?n=3"})
    three += std::string("GET ") + p + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string answer = Exchange(port_, three);
  const std::size_t first = answer.find("menu user= level=0 n=1");
  const std::size_t second = answer.find("job user= level=0 id=2");
  const std::size_t error = answer.find("HTTP/1.1 500 Internal Server Error\r\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(error, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, error);
  EXPECT_EQ(answer.find("n=3"), std::string::npos) << "nothing is read after a failure";

  // Pipelined bytes arriving one at a time are the same requests.
  http_test::Client slow(port_);
  const std::string two = "GET /menu.html?a=1 HTTP/1.1\r\n\r\nGET /menu.html?a=2 HTTP/1.1\r\n\r\n";
  // Sending single bytes lets a read end anywhere, even inside the "\r\n\r\n" that closes a head.
  // The parser has to keep what it has and go on from there.
  for (const char c : two) slow.Send(std::string(1, c));
  const std::string both = slow.Read(2 * 80, 5000);
  EXPECT_NE(both.find("a=1"), std::string::npos);
  EXPECT_NE(both.find("a=2"), std::string::npos);
}

// Connections that arrive while the accept thread is busy wait in the system's queue; a queue of
// five would drop the rest of a browser's burst until its retry a second or more later.
TEST_F(HttpServerTest, QueuesABurstOfConnectionsWhileTheAcceptThreadIsBusy) {
  StartServer({}, false);  // served on the accept thread: it accepts nothing while one is served
  http_test::Client holder(port_);
  ASSERT_TRUE(holder.Send("GET /hold HTTP/1.1\r\nConnection: close\r\n\r\n"));
  // Only once the resource has been entered is the accept thread known to be busy. Connections
  // opened before that might be accepted at once and would not test the queue.
  ASSERT_TRUE(hold_.WaitEntered());
  std::vector<std::unique_ptr<PendingConnection>> burst;
  for (int i = 0; i < 40; ++i) burst.push_back(std::make_unique<PendingConnection>(port_));
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    for (const auto& c : burst)
      if (!c->Connected()) return false;
    return true;
  })) << "every connection of the burst was queued";
  // Until this call no connection of the burst can be served. The holder asked for Connection:
  // close, so the accept thread moves on to the queue once "held" is sent.
  hold_.Release();
  std::string held;
  holder.ReadUntilClose(held, 20'000);
  EXPECT_NE(held.find("held"), std::string::npos);
  // The requests go out in the order the connections were opened. The single thread takes them
  // from the queue in that order and would wait on an earlier connection that has not sent its
  // request yet.
  for (std::size_t i = 0; i < burst.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(burst[i]->Get("/menu.html"), 200);
  }
}

TEST_F(HttpServerTest, AThrowingHandlerAnswers500AndReleasesTheResource) {
  // The second round is the one that matters: with the resource still locked it would never reach
  // Handle. The 36 characters compared are the whole status line with its line end.
  for (int i = 0; i < 2; ++i) {
    const std::string answer = Exchange(port_, "GET /throws HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 36), "HTTP/1.1 500 Internal Server Error\r\n");
  }
  EXPECT_EQ(throws_.calls.load(), 2) << "the mutex was released after the first failure";
}

TEST_F(HttpServerTest, PostBodiesFormsAndTheUserOfOneRequestOnly) {
  const http_test::CurlResult form =
      Curl({"-u", "user2:pw2", "--data", "a=1&b=x+y", Url("/menu.html?q=0")});
  // Query parameters come before those of the form. The plus sign becomes a space in the parameter
  // b but stays in the echoed body, so splitting the form must leave the raw body as it was.
  EXPECT_EQ(form.body, "menu user=user2 level=2 q=0 a=1 b=x y body=a=1&b=x+y");
  // Credentials on the first request do not carry over to the second on the same connection.
  const std::string answer = Exchange(
      port_,
      "GET /menu.html HTTP/1.1\r\nAuthorization: Basic dXNlcjI6cHcy\r\n\r\n"
      "GET /menu.html HTTP/1.1\r\nConnection: close\r\n\r\n");
  // Both answers are in one string, and the two texts exclude each other: "user= level=0" can come
  // only from the second request.
  EXPECT_NE(answer.find("menu user=user2 level=2"), std::string::npos);
  EXPECT_NE(answer.find("menu user= level=0"), std::string::npos);
  // Header names match without case, at the line start only.
  const std::string lower = Exchange(
      port_, "GET /menu.html HTTP/1.1\r\nX-Note: Authorization: Basic dXNlcjI6cHcy\r\n"
             "authorization: Basic dXNlcjE6cHcx\r\nConnection: close\r\n\r\n");
  // The value of X-Note contains another user's complete Authorization header. A search through
  // the head for that text would log in user2, so user1 in the echo shows that names are matched
  // at line starts.
  EXPECT_NE(lower.find("menu user=user1 level=1"), std::string::npos) << lower;
}

TEST_F(HttpServerTest, RefusesBadFramingAndClosesTheConnection) {
  const std::string long_url(3000, 'a');
  const std::string long_header(3000, 'h');
  std::string many_headers;
  // The 150 headers add up to 1,390 bytes, less than half the single long header. This row is thus
  // about the number of headers and not their size.
  for (int i = 0; i < 150; ++i) many_headers += "X-" + std::to_string(i) + ": 1\r\n";
  // The row with the NUL passes its length, 26, because a string built from the bare literal would
  // end at that byte and lose the rest of the request.
  const struct {
    const char* what;
    std::string request;
    const char* status;
  } cases[] = {
      {"two lengths", "POST /menu.html HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "400"},
      {"signed length", "POST /menu.html HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc", "400"},
      {"hex length", "POST /menu.html HTTP/1.1\r\nContent-Length: 0x3\r\n\r\nabc", "400"},
      {"length list", "POST /menu.html HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc", "400"},
      {"over the cap", "POST /menu.html HTTP/1.1\r\nContent-Length: 999999999999\r\n\r\n", "400"},
      {"chunked", "POST /menu.html HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "501"},
      {"chunked any case", "GET /menu.html HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n", "501"},
      {"long url", "GET /" + long_url + " HTTP/1.1\r\n\r\n", "414"},
      {"long header", "GET / HTTP/1.1\r\nX: " + long_header + "\r\n\r\n", "431"},
      {"many headers", "GET / HTTP/1.1\r\n" + many_headers + "\r\n", "431"},
      {"one word", "GET\r\n\r\n", "400"},
      {"no version", "GET /menu.html\r\n\r\n", "400"},
      {"space before colon", "GET / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", "400"},
      {"NUL in header", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http_test::Client client(port_);
    // A valid request follows each refused one in the same send. If the server lost count of where
    // the bad request ends, or read on after it, "menu" would appear in the answer.
    client.Send(c.request + "GET /menu.html HTTP/1.1\r\n\r\n");
    std::string answer;
    EXPECT_TRUE(client.ReadUntilClose(answer, 5000)) << "the connection closes";
    EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.status);
    EXPECT_EQ(answer.find("menu"), std::string::npos) << "nothing after the refused request";
    // The server still answers a new request at once.
    EXPECT_EQ(Curl({"--max-time", "1", Url("/menu.html")}).status, 200);
  }
  // A Content-Length on a GET is honoured: its body is not taken for the next request.
  const std::string get_body = Exchange(
      port_, "GET /menu.html?n=1 HTTP/1.1\r\nContent-Length: 27\r\n\r\n"
             "GET /menu.html?n=2 HTTP/1.1\r\n\r\nGET /menu.html?n=3 HTTP/1.1\r\nConnection: close\r\n\r\n");
  // The 27 bytes of body are exactly "GET /menu.html?n=2 HTTP/1.1". What remains before the third
  // request is "\r\n\r\n", so the server also has to skip blank lines ahead of a request line.
  EXPECT_NE(get_body.find("n=1"), std::string::npos);
  EXPECT_EQ(get_body.find("n=2"), std::string::npos);
  EXPECT_NE(get_body.find("n=3"), std::string::npos);
}

TEST_F(HttpServerTest, ABodyForARouteTheCallerMayNotUseIsRefusedUnread) {
  // 60 MB announced and none sent: the refusal comes at once (not after the body's time-out),
  // and the connection closes since its next request would start inside the body.
  for (const char* credentials : {"", "Authorization: Basic dXNlcjE6d3Jvbmc=\r\n"}) {
    SCOPED_TRACE(credentials);
    http_test::Client client(port_);
    client.Send(std::string("POST /status HTTP/1.1\r\n") + credentials +
                "Content-Length: 60000000\r\n\r\n");
    std::string answer;
    EXPECT_TRUE(client.ReadUntilClose(answer, 10'000));
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 401");
  }
  // The counter rises on entry to Handle, so zero shows that the level was checked before the
  // resource was called.
  EXPECT_EQ(status_.calls.load(), 0);
  // The caller who may use it has the body read and handled.
  EXPECT_EQ(Curl({"-u", "user1:pw1", "--data", "a=1", Url("/status")}).body,
            "status user=user1 level=1 a=1 body=a=1");
}

// A percent-encoded spelling of a guarded page meets the level of its route, as the static file
// it names is found by the decoded path.
TEST_F(HttpServerTest, AnEncodedPathMeetsTheLevelOfTheRouteItDecodesTo) {
  // "%67" is the letter g, and the third row encodes the whole word "guarded". The user4 row has a
  // valid password but level 4, one short of the route's 5. For user5 the resource returns 0 and
  // the static file of that name is sent.
  const struct {
    const char* path;
    const char* credential;  // Basic token or empty
    const char* status;
  } cases[] = {
      {"/guarded.html", "", "401"},
      {"/%67uarded.html", "", "401"},
      {"/%67%75%61%72%64%65%64.html?x=1", "", "401"},
      {"/%67uarded.html", "dXNlcjQ6cHc0", "401"},  // user4
      {"/%67uarded.html", "dXNlcjU6cHc1", "200"},  // user5
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.credential);
    std::string request = std::string("GET ") + c.path + " HTTP/1.1\r\nConnection: close\r\n";
    if (*c.credential != '\0') request += std::string("Authorization: Basic ") + c.credential + "\r\n";
    const std::string answer = Exchange(port_, request + "\r\n");
    EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.status);
    // Checks both directions: the page's text must be there with a 200 and must be missing with a
    // 401.
    EXPECT_EQ(answer.find("guarded</p>") != std::string::npos, std::string(c.status) == "200");
  }
}

// 60 MB announced to a URL that no route takes: refused at once, before any of it is read.
TEST_F(HttpServerTest, ABodyForAUrlWithoutARouteIsRefusedUnread) {
  for (const char* path : {"/nothing-here", "/css/app.css", "/%67uarded.html"}) {
    SCOPED_TRACE(path);
    http_test::Client client(port_);
    client.Send(std::string("POST ") + path + " HTTP/1.1\r\nContent-Length: 60000000\r\n\r\n");
    std::string answer;
    EXPECT_TRUE(client.ReadUntilClose(answer, 10'000)) << "closed without waiting for the body";
    // Either code is accepted for each path. The encoded path leads to a route that needs level 5,
    // so it may be turned away for its level and not for its body.
    EXPECT_TRUE(answer.substr(0, 12) == "HTTP/1.1 413" || answer.substr(0, 12) == "HTTP/1.1 401")
        << answer;
  }
  // A route that takes it still has its body.
  EXPECT_EQ(Curl({"--data", "a=1", Url("/menu.html")}).body, "menu user= level=0 a=1 body=a=1");
}

// Failed logins of one peer make that peer wait, growing; the wait is answered 429 without the
// password being looked at (a guess right meanwhile is refused too) and holds no thread. Other
// peers log in meanwhile.
TEST_F(HttpServerTest, FailedLoginsOfOnePeerMakeItWaitLongerEachTime) {
  // With a fake clock the waits of a second and of a quarter of an hour pass at once. It is
  // installed before StartServer so that the new server runs on it from the beginning.
  platform::FakeClock clock;
  platform::ScopedClock scoped(clock);
  HttpServerSettings s;
  s.free_login_failures = 3;
  // The test's peers are all loopback addresses, so the delay has to be switched on for them.
  s.delay_loopback_logins = true;
  StartServer(std::move(s));
  const auto login = [&](const char* token, std::uint32_t source = 0) {
    http_test::Client client(port_, source);
    client.Send(std::string("GET /status HTTP/1.1\r\nConnection: close\r\nAuthorization: Basic ") +
                token + "\r\n\r\n");
    std::string answer;
    client.ReadUntilClose(answer, 10'000);
    return answer;
  };
  constexpr const char* kWrong = "dXNlcjE6d3Jvbmc=";  // user1:wrong
  constexpr const char* kRight = "dXNlcjE6cHcx";      // user1:pw1
  // The first three failures are free and the fourth starts a wait of one second. The fourth is
  // itself still answered 401, since the wait applies to the attempts after it.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login(kWrong).substr(0, 12), "HTTP/1.1 401") << i;
  std::string refused = login(kRight);
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 429");
  EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos) << refused;
  EXPECT_EQ(login(kRight, 0x7F000002).substr(0, 12), "HTTP/1.1 200") << "another peer";
  clock.AdvanceMs(1000);
  EXPECT_EQ(login(kRight).substr(0, 12), "HTTP/1.1 200");
  // The successful login just before did not clear the count. This failure is the fifth and starts
  // a wait of two seconds, which the next attempt runs into.
  EXPECT_EQ(login(kWrong).substr(0, 12), "HTTP/1.1 401");
  refused = login(kWrong);
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 429");
  EXPECT_NE(refused.find("Retry-After: 2\r\n"), std::string::npos) << "the wait doubled";
  // The two calls are the login of the other peer and the one after the first wait. Attempts
  // answered 401 or 429 never reached the resource.
  EXPECT_EQ(status_.calls.load(), 2);
  // A quarter of an hour without a failure: the peer starts afresh.
  clock.AdvanceMs(15 * 60'000);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login(kWrong).substr(0, 12), "HTTP/1.1 401") << i;
  EXPECT_EQ(login(kRight).substr(0, 12), "HTTP/1.1 200");
}

TEST_F(HttpServerTest, TimesOutSlowHeadsBodiesAndIdleConnections) {
  HttpServerSettings s;
  s.head_timeout_ms = 800;
  s.body_timeout_ms = 800;
  s.idle_timeout_ms = 800;
  StartServer(std::move(s));
  // One row for each state a connection can stall in: nothing sent, a head without its end, 3 of
  // 10 body bytes, and a finished request with no successor. The client never closes first, so the
  // end must come from the server's 800 ms limits.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"idle", ""},
      {"half a head", "GET /menu.html HTTP/1.1\r\nX-Slow: "},
      {"half a body", "POST /menu.html HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
      {"idle after an answer", "GET /menu.html HTTP/1.1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http_test::Client client(port_);
    client.Send(c.bytes);
    std::string answer;
    EXPECT_TRUE(client.ReadUntilClose(answer, 10'000)) << "closed by the server, not by us";
  }
  // Polled, because a client can see its connection close a moment before the server lowers its
  // count.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return server_->ActiveConnections() == 0; }, 10'000));
}

TEST_F(HttpServerTest, AConnectionDroppedHalfWayFreesItsThread) {
  for (const char* half : {"GET /menu.html HTTP/1.1\r\nHost", "POST /menu.html HTTP/1.1\r\nContent-Length: 100\r\n\r\nab"}) {
    SCOPED_TRACE(half);
    {
      // The inner block destroys the client, which drops the connection in the middle of the head
      // or after 2 of 100 body bytes.
      http_test::Client client(port_);
      client.Send(half);
    }
    EXPECT_TRUE(testing_support::WaitUntil([&] { return server_->ActiveConnections() == 0; }, 10'000));
    EXPECT_EQ(Curl({"--max-time", "1", Url("/menu.html")}).status, 200);
  }
}

TEST_F(HttpServerTest, RefusesConnectionsBeyondTheCap) {
  HttpServerSettings s;
  s.max_connections = 3;
  StartServer(std::move(s));
  std::vector<std::unique_ptr<http_test::Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<http_test::Client>(port_));
    held.back()->Send("GET /menu.html HTTP/1.1\r\n\r\n");
    // Waiting for a first byte proves that the connection has been accepted and counted before the
    // next one is opened. The requests do not ask for a close, so all three places stay taken.
    held.back()->Read(1, 5000);
  }
  EXPECT_EQ(Exchange(port_, "GET /menu.html HTTP/1.1\r\n\r\n").substr(0, 12), "HTTP/1.1 503");
  held.clear();
  EXPECT_TRUE(testing_support::WaitUntil([&] { return server_->ActiveConnections() == 0; }, 10'000));
  EXPECT_EQ(Curl({Url("/menu.html")}).status, 200);
}

// Idle connections of one peer take no other peer's place.
TEST_F(HttpServerTest, RefusesConnectionsOfOnePeerBeyondItsCap) {
  HttpServerSettings s;
  // The overall cap of 10 is far above the few connections opened here, so a 503 can only come
  // from the limit of 3 per peer.
  s.max_connections = 10;
  s.max_connections_per_peer = 3;
  StartServer(std::move(s));
  std::vector<std::unique_ptr<http_test::Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<http_test::Client>(port_, 0x7F000002));
    held.back()->Send("GET /menu.html HTTP/1.1\r\n\r\n");
    EXPECT_NE(held.back()->Read(1, 5000), "");
  }
  const auto from = [&](std::uint32_t source) {
    http_test::Client client(port_, source);
    client.Send("GET /menu.html HTTP/1.1\r\nConnection: close\r\n\r\n");
    std::string answer;
    client.ReadUntilClose(answer, 10'000);
    return answer.substr(0, 12);
  };
  EXPECT_EQ(from(0x7F000002), "HTTP/1.1 503");
  EXPECT_EQ(from(0), "HTTP/1.1 200");
  EXPECT_EQ(from(0x7F000003), "HTTP/1.1 200");
  held.clear();
  EXPECT_TRUE(testing_support::WaitUntil([&] { return server_->ActiveConnections() == 0; }, 10'000));
  EXPECT_EQ(from(0x7F000002), "HTTP/1.1 200");
}

TEST_F(HttpServerTest, RelaysUnderTheForwardRuleByteForByte) {
  // An answer is passed on, and the connection kept, only if it states its length. Without a
  // length, or without any answer, the client gets no peer body and the connection closes.
  const struct {
    const char* what;
    http_peer::Answer answer;
    bool body_relayed;
    bool closes;
  } cases[] = {
      {"with length", http_peer::Answer::WithLength, true, false},
      {"without length", http_peer::Answer::WithoutLength, false, true},
      {"slowly", http_peer::Answer::Slowly, true, false},
      {"never", http_peer::Answer::Never, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpServerSettings s;
    s.relay_timeout_ms = 1500;
    StartServer(std::move(s));
    http_peer::HttpPeer peer(c.answer);
    server_->SetForward("/torvix/", "127.0.0.1", peer.port());
    const std::string request =
        "POST /torvix/a?b=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody";
    http_test::Client client(port_);
    client.Send(request);
    std::string answer;
    // The 4 seconds must exceed the relay time-out of 1.5 seconds, or the silent peer would not be
    // noticed in time. They must also stay below the idle time-out, or a connection that was kept
    // would look closed.
    const bool closed = client.ReadUntilClose(answer, 4000);
    EXPECT_EQ(closed, c.closes) << answer;
    EXPECT_EQ(answer.find("peer-body") != std::string::npos, c.body_relayed) << answer;
    EXPECT_EQ(peer.Received(), request);
    // Outside the rule the server answers itself.
    EXPECT_EQ(Curl({Url("/menu.html")}).status, 200);
  }
  // A chunked request is never relayed.
  http_peer::HttpPeer peer(http_peer::Answer::WithLength);
  server_->SetForward("/torvix/", "127.0.0.1", peer.port());
  const std::string smuggle = Exchange(
      port_, "POST /torvix/a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
             "GET /torvix/b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(smuggle.substr(0, 12), "HTTP/1.1 501");
  // Nothing at all arrived at the peer: neither the chunked request nor the GET behind it, which
  // also falls under the rule.
  EXPECT_EQ(peer.Received(), "");
  // An unreachable service gives 404 and the connection stays.
  server_->SetForward("/torvix/", "127.0.0.1", 1);
  const std::string unreachable =
      Exchange(port_, "GET /torvix/x HTTP/1.1\r\n\r\nGET /menu.html HTTP/1.1\r\n\r\n", 8000);
  EXPECT_EQ(unreachable.substr(0, 12), "HTTP/1.1 404");
  EXPECT_NE(unreachable.find("menu"), std::string::npos);
}

TEST(HttpRequestParsing, SplitsDecodesAndLocatesParts) {
  HttpRequest r;
  // The buffer holds "a=1& b=%41%" and a closing NUL. The space before b is not part of the name,
  // "%41" becomes A, and the lone percent sign at the end stays.
  std::vector<char> text = {'a', '=', '1', '&', ' ', 'b', '=', '%', '4', '1', '%', 0};
  r.SplitParameters(text.data(), '&');
  ASSERT_EQ(r.ParameterCount(), 2);
  EXPECT_STREQ(r.GetText("b", ""), "A%");
  EXPECT_EQ(r.GetInt("a", 0), 1);
  EXPECT_EQ(r.GetInt("c", 9), 9);
  // Numbers beyond int saturate instead of wrapping into a small or zero value.
  const struct {
    const char* query;
    int want;
  } ints[] = {{"level=4294967297", INT_MAX}, {"level=4294967296", INT_MAX},
              {"level=-4294967295", INT_MIN}, {"level=2147483647", INT_MAX},
              {"level=-2147483648", INT_MIN}, {"level=99999999999999999999999", INT_MAX}};
  for (const auto& c : ints) {
    SCOPED_TRACE(c.query);
    HttpRequest q;
    std::string query = c.query;
    q.SplitParameters(query.data(), '&');
    EXPECT_EQ(q.GetInt("level", 1), c.want);
  }

  std::string decoded;
  const struct {
    const char* token;
    bool ok;
    const char* text;
  } b64[] = {{"dXNlcjE6cHcx", true, "user1:pw1"}, {"YQ==", true, "a"}, {"YWI=", true, "ab"},
             {"Y!==", false, ""}, {"YQ==YQ", false, ""}};
  for (const auto& c : b64) {
    SCOPED_TRACE(c.token);
    // The same string is used for all rows, so a successful decode must replace its content and
    // not append to it. After a failure only the result is checked.
    EXPECT_EQ(DecodeBase64(c.token, decoded), c.ok);
    if (c.ok) {
      EXPECT_EQ(decoded, c.text);
    }
  }

  HttpRequest up;
  up.multipart = true;
  up.boundary = "XyZ";
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"b.bak\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nDATA\r\n--XyZ--\r\n";
  up.body.assign(body.begin(), body.end());
  // The body carries an extra NUL that content_length does not count. The length given for the
  // part must also leave out the line break before the closing delimiter, giving 4 for "DATA".
  up.body.push_back(0);
  up.content_length = static_cast<std::int64_t>(body.size());
  ASSERT_TRUE(up.LocateFirstPart());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(up.part_data), up.part_length), "DATA");
  // The first 40 bytes are the opening delimiter line, 7 bytes, and 33 bytes of the
  // Content-Disposition line. The cut falls inside the part's own header, before any data.
  up.body.assign(body.begin(), body.begin() + 40);
  up.content_length = 40;
  EXPECT_FALSE(up.LocateFirstPart()) << "a part without its closing delimiter";
}

}  // namespace
