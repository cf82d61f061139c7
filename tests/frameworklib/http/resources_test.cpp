/*
 * Exercises the HTTP pages of a QELapp end to end: a real server listens on a loopback port, and
 * requests come from curl, from raw socket exchanges and from a headless Chromium. A shared
 * fixture builds a work folder, parameters, accounts for levels 1 to 5, a fake panel and the route
 * table, then starts the server. Tests send a request at a chosen level and check the answer, and
 * often also the state behind it: parameter values, accounts, files or what the fake panel
 * recorded. Connection threads run beside the test, so objects they read must be set up before the
 * request and outlive the server.
 */
#include "frameworklib/http/framework_resources.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <atomic>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include "frameworklib/automation/bus_link.h"
#include "frameworklib/automation/points.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/automation/zavpid.h"
#include "frameworklib/backup.h"
#include "frameworklib/http/monitor_rows.h"
#include "frameworklib/http/panel_link.h"
#include "frameworklib/http/qelhttp.h"
#include "frameworklib/http_text.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/published_picture.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/timing.h"
#include "frameworklib/users.h"
#include "http_test_client.h"
#include "platform/clock.h"
#include "support/headless_chromium.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <sys/wait.h>
#include <unistd.h>

namespace {

using http_test::Curl;

// Supplies a small backup made in memory, so that download and restore can be tested without
// collecting real files. Titles hold "<", ">" and "&" because the restore test looks for their
// escaped forms in the page. The two overrides differ only in whether the admins.dat entry is
// filled in, which is what the account test searches for.
class TestApp : public QELapp {
 public:
  std::vector<std::uint8_t> MakeBackup() override { return Backup(true); }
  std::vector<std::uint8_t> MakeBackupWithoutAccounts() override { return Backup(false); }
  std::vector<std::uint8_t> Backup(bool with_accounts) {
    BackupEntry list[4];
    std::snprintf(list[0].path, sizeof list[0].path, "[TITLE]");
    std::snprintf(list[0].text, sizeof list[0].text, "Settings <group>");
    std::snprintf(list[1].path, sizeof list[1].path, "Parameters/Settings.par");
    std::snprintf(list[1].text, sizeof list[1].text, "Settings & more");
    if (with_accounts) {
      std::snprintf(list[2].path, sizeof list[2].path, "admins.dat");
      std::snprintf(list[2].text, sizeof list[2].text, "Administrators");
    }
    return BuildBackup("Test <backup>", list);
  }
  // The space in the name and the two extensions are deliberate input: /json/backupname is
  // expected to answer "My%20Printer.bak", that is the percent-encoded name followed by the first
  // extension of the list.
  int GetBackupName(std::string& name, std::string& extensions) override {
    name = "My Printer";
    extensions = ".bak,.zbk";
    return 0;
  }
};

// Stands in for the panel and records what the pages ask of it. Each callback appends or counts
// under mu, and the test reads through methods that lock too and return copies, so no reference to
// the vectors is held while a connection thread writes.
class FakePanel : public HttpPanelLink {
 public:
  void EndModalLoop(int code) override {
    std::lock_guard lock(mu);
    ended.push_back(code);
  }
  void OnValuesChanged() override {
    std::lock_guard lock(mu);
    ++changes;
  }
  void PostMouse(int x, int y, bool down) override {
    std::lock_guard lock(mu);
    clicks.push_back(std::to_string(x) + "," + std::to_string(y) + (down ? " down" : " up"));
  }
  // Copies under the lock: the connection threads write them.
  int Changes() {
    std::lock_guard lock(mu);
    return changes;
  }
  // Empties the record while reading it, so the next case sees only its own clicks and a leftover
  // cannot satisfy it.
  std::vector<std::string> TakeClicks() {
    std::lock_guard lock(mu);
    return std::exchange(clicks, {});
  }
  std::vector<int> Ended() {
    std::lock_guard lock(mu);
    return ended;
  }
  // With 320 by 240 the valid coordinates are 0 to 319 and 0 to 239. The click cases depend on
  // this: x=320 is the first column outside.
  int LayoutWidth() const override { return 320; }
  int LayoutHeight() const override { return 240; }

  std::mutex mu;
  std::vector<int> ended;
  int changes = 0;
  std::vector<std::string> clicks;
};

// A real JSON parser judges every JSON answer.
bool IsValidJson(const std::string& text) {
  // mkstemp overwrites the six X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/plx_json_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  // The stream takes over the descriptor, so fclose closes both. It also flushes the text, which
  // has to be on disk before the Python process opens the file.
  FILE* f = fdopen(fd, "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  const std::string command = std::string("python3 -c 'import json,sys; json.load(open(sys.argv[1]))' ") + path;
  // json.load raises on malformed text, which makes Python exit with a non-zero status; only a
  // status of 0 counts as valid.
  const int status = std::system(command.c_str());
  std::remove(path);
  return status == 0;
}

// The text between the first `before` and the next `after`; empty when absent.
std::string Between(const std::string& text, const std::string& before, const std::string& after) {
  // The search for the end starts behind the opening text, so the two may share characters. For
  // "a=1;" with "a=" and ";" the positions are 0 and 3, and substr(2, 1) returns "1".
  const std::size_t a = text.find(before);
  if (a == std::string::npos) return {};
  const std::size_t b = text.find(after, a + before.size());
  return b == std::string::npos ? std::string() : text.substr(a + before.size(), b - a - before.size());
}

// Builds the "name:password" form that curl expects after -u; level 3 gives "user3:pw3". It must
// stay in step with the accounts SetUp creates.
std::string Credentials(int level) {
  return "user" + std::to_string(level) + ":pw" + std::to_string(level);
}

class WebResourcesTest : public ::testing::Test {
 protected:
  // The order matters: the parameter file exists before Load reads it, and accounts, panel link
  // and routes are in place before Listen, since requests can be served from then on.
  void SetUp() override {
    dir_.Write("Parameters/Settings.par", "Settings.Speed=5\r\n");
    dir_.Write("Logs/app.log", "01/01/26 10:00:00 HTTP:first line\r\n01/01/26 10:00:01 HTTP:second\r\n");
    dir_.Write("secret.txt", "top secret");
    QELparm::Load();
    // All five accounts go into the users' list, even levels 4 and 5, so the administrators' list
    // gets no entry here and a test that needs one adds it itself.
    for (int level = 1; level <= 5; ++level)
      ASSERT_EQ(app_.AddUser(kUsersList, "user" + std::to_string(level), "pw" + std::to_string(level),
                             "pw" + std::to_string(level), level),
                kUserOk);
    // Of the paths in TestApp's backup, this pattern covers Parameters/Settings.par but not
    // admins.dat.
    app_.SetBackupAllowList({"Parameters/*"});
    // Drops the last five characters of the site path, so the macro's value has to end in a
    // five-character part, slash included, below the framework folder.
    app_.frameworkPath = std::string(PLX_HTTP_SITE).substr(0, std::string(PLX_HTTP_SITE).size() - 5);
    SetHttpPanelLink(&panel_);
    RegisterFrameworkResources(routes_);
    HttpServerSettings settings;
    settings.static_roots = {PLX_HTTP_TEST_PAGES, PLX_HTTP_SITE};
    // The server is handed a pointer to the fixture's table, so routes_ has to stay alive as long
    // as server_ does.
    settings.routes = &routes_;
    server_ = std::make_unique<QELhttp>("/", std::move(settings));
    // Port 0 lets the system choose a free port, so test runs on one machine do not collide. The
    // number is known only after listening, which is why LocalPort is asked afterwards.
    ASSERT_TRUE(server_->Listen("HTTP", 0, true, true));
    port_ = server_->LocalPort();
  }
  // The link is a global pointer to a member of this fixture. It is cleared here because panel_ is
  // destroyed after TearDown and the next test installs its own.
  void TearDown() override { SetHttpPanelLink(nullptr); }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Level 0 sends no credentials, which makes the request anonymous. The extra arguments go to
  // curl as given, and they can change the method: with -F or --data the request becomes a POST
  // despite the name of this helper.
  http_test::CurlResult Get(const std::string& path, int level, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = std::move(extra);
    if (level > 0) args.insert(args.end(), {"-u", Credentials(level)});
    args.push_back(Url(path));
    return Curl(args);
  }

  // Members are built in this order and destroyed in reverse. The registry is in place before the
  // parameters are constructed, and each variable precedes the parameter that holds its address.
  testing_support::TempWorkDir dir_;
  // Without the saver thread nothing writes parameters in the background while a test compares
  // files or values.
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry scoped_{registry_};
  std::uint8_t disable_auth_ = 0;
  std::int32_t speed_ = 5;
  QELparm disable_parm_{"QEL.DisableHTTPAuthentication", std::uint8_t{0}, std::uint8_t{0},
                        std::uint8_t{1}, &disable_auth_, 1, nullptr, "%.0lf"};
  QELparm speed_parm_{"Settings.Speed", 0, 5, 100, &speed_, 2, "%.0lf"};
  // A value of the mode parameter is an index into these names: 2 is "Draft", the value the
  // browser test ends with. The angle brackets in "<Fast>" give the parameter page something to
  // escape, and nullptr closes the list.
  static constexpr const char* kModes[] = {"<Fast>", "Slow", "Draft", nullptr};
  std::uint8_t mode_ = 0;
  QELparm mode_parm_{"Settings.Mode", std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{2}, &mode_, 3,
                     kModes, "%.0lf"};
  TestApp app_;
  FakePanel panel_;
  HttpRouteTable routes_;
  // Declared after the app, panel, routes and parameters, so it is destroyed before them and its
  // threads cannot reach a dead member.
  std::unique_ptr<QELhttp> server_;
  std::uint16_t port_ = 0;
};

// Walks a table of routes with the lowest level that may use each. One level lower must give 401,
// and the level itself must give 200 with the listed content type.
TEST_F(WebResourcesTest, EveryRouteAnswersAtItsLevelAndNotBelow) {
  const std::vector<std::uint8_t> pixels(320 * 240 * 4, 0x80);
  // The frame request encodes the published picture, so one has to exist before the loop reaches
  // /remote?frame=1. The buffer holds four bytes per pixel, 320 * 240 * 4 = 307200.
  PublishedPicture::Front().Publish(320, 240, pixels.data());
  const struct {
    const char* path;
    int level;
    const char* type;
  } cases[] = {
      {"/", 0, "text/html"},
      {"/info.html", 0, "text/html"},
      {"/json/devices", 0, "application/json"},
      {"/xml/devices", 0, "application/xml"},
      {"/remote", 5, "text/html"},
      {"/remote.html", 5, "text/html"},
      {"/remote?frame=1", 5, "image/jpeg"},
      {"/log.html", 0, "text/html"},
      {"/log.html?mode=history", 0, "text/html"},
      {"/json/logs/debug?index=0", 0, "application/json"},
      {"/Logs-x.zip", 0, "application/octet-stream"},
      {"/parameters", 0, "text/html"},
      {"/json/parms", 0, "application/json"},
      {"/json/backupname", 0, "application/json"},
      {"/Backup-any.bak", 3, "application/octet-stream"},
      {"/set_parm?Settings.Speed=7", 4, "application/json"},
      {"/access", 1, "text/html"},
      {"/auto_monitor", 4, "text/html"},
      {"/json/auto_monitor", 0, "text/html"},  // the loop does not run: an empty page
      {"/pid_monitor?pid_index=2", 5, "text/html"},
      {"/json/pid_monitor", 0, "application/json"},
      {"/phase_monitor", 4, "text/html"},
      {"/json/phase_monitor", 0, "application/json"},
      {"/pdo_monitor?id=0", 4, "text/html"},
      {"/json/pdo_monitor?id=0", 0, "application/json"},
      {"/errors", 0, "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A level of 0 has nothing below it to refuse. For level 1 the lower request is an anonymous
    // one, because Get(path, 0) leaves the credentials out.
    if (c.level > 0) {
      const http_test::CurlResult below = Get(c.path, c.level - 1);
      EXPECT_EQ(below.status, 401);
    }
    const http_test::CurlResult r = Get(c.path, c.level);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, c.type);
    if (std::string(c.type) == "application/json" && !r.body.empty()) {
      EXPECT_TRUE(IsValidJson(r.body)) << r.body;
    }
  }
  // FF D8 is the marker that opens a JPEG stream, so this checks the bytes and not just the
  // declared type.
  EXPECT_EQ(Get("/remote?frame=1", 5).body.substr(0, 2), "\xFF\xD8");
  // Opened as binary so that line ends are kept and the root page can be compared with the file
  // byte for byte.
  std::ifstream frame(std::string(PLX_HTTP_SITE) + "/frame.html", std::ios::binary);
  EXPECT_EQ(Get("/", 0).body, std::string(std::istreambuf_iterator<char>(frame), {}));
}

TEST_F(WebResourcesTest, DocumentsCarryTheirData) {
  app_.SetVersion("Plexafw", "1.2.3");
  const http_test::CurlResult devices = Get("/json/devices", 0);
  EXPECT_NE(devices.body.find("\"Plexafw: 1.2.3\""), std::string::npos) << devices.body;
  EXPECT_NE(Get("/xml/devices", 0).body.find("<Device>Plexafw: 1.2.3</Device>"), std::string::npos);
  // A full version list: every entry in order, each as the list holds it.
  std::vector<std::string> entries;
  // The bound is read from the app on each round, because the entry set above already takes a
  // place. The loop stops when the list holds kVersionEntries.
  for (int i = 1; static_cast<int>(app_.Versions().size()) < QELapp::kVersionEntries; ++i) {
    const std::string name = "Device " + std::to_string(i);
    // Each ninth device gets an 80-character version to try the length limit: "Device 9: " plus 80
    // letters makes 90 characters.
    const std::string version = i % 9 == 0 ? std::string(80, 'v') : "4.2." + std::to_string(i);
    ASSERT_TRUE(app_.SetVersion(name.c_str(), version.c_str()));
    // The expected text is cut the way the list stores it, to the entry size less one for the
    // terminating zero.
    entries.push_back((name + ": " + version).substr(0, QELapp::kVersionEntrySize - 1));
  }
  const std::string full = Get("/json/devices", 0).body;
  EXPECT_TRUE(IsValidJson(full)) << full;
  // This position moves along the document. Each search starts at the previous hit and must land
  // further on, which proves the order as well as the presence. The quotes around the text make it
  // match a whole entry and not the beginning of a longer one.
  std::size_t at = full.find("\"Plexafw: 1.2.3\"");
  for (const std::string& e : entries) {
    SCOPED_TRACE(e);
    const std::size_t next = full.find("\"" + e + "\"", at);
    ASSERT_NE(next, std::string::npos);
    EXPECT_GT(next, at);
    at = next;
  }
  const http_test::CurlResult name = Get("/json/backupname", 0);
  EXPECT_NE(name.body.find("\"name\": \"My%20Printer.bak\""), std::string::npos) << name.body;
  const http_test::CurlResult parms = Get("/json/parms", 0);
  EXPECT_NE(parms.body.find("Settings.Speed"), std::string::npos);

  // The live feed: everything so far, then nothing new, then the empty page past the count.
  LogPrint(GetLog(), 0, "feed <marker> \"quoted\"");
  const http_test::CurlResult feed = Get("/json/logs/debug?index=0", 0);
  ASSERT_TRUE(IsValidJson(feed.body)) << feed.body;
  // The angle brackets are gone from the logged text and the quotes have become entities, so the
  // line can be put into a page as it is.
  EXPECT_NE(feed.body.find("feed marker &quot;quoted&quot;"), std::string::npos) << feed.body;
  const std::string count = Between(feed.body, "\"count\": ", ",");
  ASSERT_FALSE(count.empty()) << feed.body;
  const std::uint64_t n = std::stoull(count);
  // The index asks for lines from that number on. Produced() is the number of lines so far, so the
  // answer holds no entry, while index=0 above returned the backlog.
  const http_test::CurlResult later = Get("/json/logs/debug?index=" + std::to_string(GetLog()->Produced()), 0);
  EXPECT_EQ(later.body.find("\"entry\""), std::string::npos);
  EXPECT_GE(GetLog()->Produced(), n);
  const http_test::CurlResult past = Get("/json/logs/debug?index=999999999", 0);
  EXPECT_EQ(past.content_type, "text/html");
  EXPECT_NE(past.body.find("</head>\r\n</html>\r\n"), std::string::npos);
}

// Each refused name still answers 200, so the status says nothing and the body decides. Lines are
// numbered from 0: with line=1 the second line of app.log appears as "id=l1>second". The "root:"
// check covers the usual start of /etc/passwd.
TEST_F(WebResourcesTest, LogPageReadsOnlyPlainFilesOfTheLogFolder) {
  const struct {
    const char* file;
    bool shown;
  } cases[] = {{"app.log", true},           {"../secret.txt", false}, {"..%2Fsecret.txt", false},
               {"%2Fetc%2Fpasswd", false}, {"..\\secret.txt", false}, {".", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const http_test::CurlResult r =
        Get(std::string("/log.html?mode=stored&line=1&file=") + c.file, 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("top secret"), std::string::npos);
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
    EXPECT_EQ(r.body.find("id=l1>second") != std::string::npos, c.shown) << r.body;
  }
  // An unknown mode falls back to the live view; the login button asks anonymous users.
  const http_test::CurlResult odd = Get("/log.html?mode=<script>", 0);
  // The quote after the tag is part of the check: the mode is placed inside initPage('...'), so an
  // echoed value would be followed by a quote, while the page's own script tags are not.
  EXPECT_EQ(odd.body.find("<script>'"), std::string::npos);
  EXPECT_NE(odd.body.find("initPage('live')"), std::string::npos);
  EXPECT_EQ(Get("/log.html?auth=yes", 0).status, 401);
  EXPECT_NE(Get("/log.html?auth=yes", 4).body.find("QELauto monitor"), std::string::npos);
}

TEST_F(WebResourcesTest, SetParmChangesKnownParametersOnly) {
  // The unknown name in the same query does not stop the known one from being set, and the request
  // as a whole tells the panel of one change.
  const http_test::CurlResult set = Get("/set_parm?Settings.Speed=42&Other=1", 4);
  EXPECT_EQ(speed_parm_.GetText(false), "42");
  EXPECT_TRUE(IsValidJson(set.body)) << set.body;
  EXPECT_EQ(panel_.Changes(), 1);
  const http_test::CurlResult unknown = Get("/set_parm?No.Such=9", 4);
  EXPECT_NE(unknown.body.find("Unknown parameter"), std::string::npos);
  // Compared with a freshly built QELparm: an unknown name must not leave its value in the
  // registry's shared placeholder.
  EXPECT_EQ(registry_.Dummy().GetText(false), QELparm().GetText(false)) << "placeholder unchanged";
  EXPECT_EQ(Get("/set_parm?", 4).status, 404);
  EXPECT_EQ(Get("/set_parm?Settings.Speed=1", 3).status, 401);
  // Still 42 after the unknown name, the bare query and the request below level 4.
  EXPECT_EQ(speed_parm_.GetText(false), "42");
}

TEST_F(WebResourcesTest, RestoresOnlyAnUploadOfItsOwnAfterTwoPostedSteps) {
  // The bytes come from one call and the length from another, so both calls have to yield backups
  // of equal length. The temporaries live until the end of the full expression, long enough for
  // the string to copy them.
  dir_.Write("upload.bak", std::string(reinterpret_cast<const char*>(app_.MakeBackup().data()),
                                       app_.MakeBackup().size()));
  // With 77 in the file, finding 5 again at the end can only come from the restored backup.
  dir_.Write("Parameters/Settings.par", "Settings.Speed=77\r\n");  // changed after the backup
  const http_test::CurlResult page =
      Get("/restore_selection", 4, {"-F", "backup=@" + dir_.path() + "/upload.bak"});
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("admins.dat"), std::string::npos);
  EXPECT_EQ(page.body.find("Administrators"), std::string::npos) << "never offered";
  EXPECT_NE(page.body.find("Settings &amp; more"), std::string::npos);
  EXPECT_NE(page.body.find("Test &lt;backup&gt;"), std::string::npos);
  // These form values are what a browser would send back in the second step: the server's name for
  // the stored upload and the value of the section to restore.
  const std::string stored = Between(page.body, "name=\"restore_path\" value=\"", "\"");
  const std::string section = Between(page.body, "name=\"section_1\" value=\"", "\"");
  ASSERT_FALSE(stored.empty()) << page.body;
  ASSERT_FALSE(section.empty()) << page.body;

  // Two uploads in one second get two files.
  const http_test::CurlResult again =
      Get("/restore_selection", 4, {"-F", "backup=@" + dir_.path() + "/upload.bak"});
  // Had the second upload reused the name, it would have replaced the file that the first page
  // still refers to.
  EXPECT_NE(stored, Between(again.body, "name=\"restore_path\" value=\"", "\""));

  // The rows run in order and build on each other. The refused request at level 3 must leave the
  // upload usable, the next row restores it, and the last shows that a restore uses the upload up.
  const struct {
    const char* what;
    std::string path;
    int level;
    int status;
    const char* shows;
  } cases[] = {
      {"a path of our choosing", "../secret.txt", 4, 200, "Restore failed!"},
      {"an absolute path", "/etc/passwd", 4, 200, "Restore failed!"},
      {"below the level", stored, 3, 401, ""},
      {"the stored upload", stored, 4, 200, "Restore completed succesfully."},
      {"the same upload again", stored, 4, 200, "Restore failed!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const http_test::CurlResult r =
        Get("/restore", c.level,
            {"--data", "restore_path=" + c.path + "&section_1=" + section});
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.shows), std::string::npos) << r.body;
  }
  EXPECT_EQ(dir_.Read("secret.txt"), "top secret") << "never deleted";
  EXPECT_EQ(dir_.Read("Parameters/Settings.par"), "Settings.Speed=5\r\n");
  // Several restores were posted, but only the successful one ends the panel's loop, once and with
  // code 7.
  EXPECT_EQ(panel_.Ended(), std::vector<int>{7});
  EXPECT_EQ(Get("/restore", 4).status, 404) << "GET is not a restore";
}

// Creating accounts from the page is paced, refused tries counted: neither a flood of accounts
// nor guessing passwords through the refusals goes fast.
TEST_F(WebResourcesTest, AccountCreationIsPaced) {
  // Time stands still until AdvanceMs moves it, so the pacing depends on the number of tries alone
  // and not on how fast the requests run.
  platform::FakeClock clock;
  platform::ScopedClock use_clock(clock);
  // A refusal has status 200 and shows the same message whether the account cannot be created or
  // the pace is exceeded, so the text is what tells the two outcomes apart from success.
  const auto refused = [&](const std::string& name) {
    const http_test::CurlResult r = Get("/access_create_user?user=" + name + "&level=1", 1);
    EXPECT_EQ(r.status, 200);
    return r.body.find("User already exist!") != std::string::npos;
  };
  // The page creates accounts whose password equals the name, so a name that is already someone's
  // password is refused. This try counts too: with the nine below it makes ten, and the eleventh,
  // flood10, has to wait until 60000 ms have passed.
  EXPECT_TRUE(refused("pw5"));  // user5's password
  for (int i = 1; i < 10; ++i) EXPECT_FALSE(refused("flood" + std::to_string(i))) << i;
  EXPECT_TRUE(refused("flood10"));
  EXPECT_FALSE(app_.UserExists("flood10"));
  clock.AdvanceMs(60000);
  EXPECT_FALSE(refused("flood10"));
  EXPECT_TRUE(app_.UserExists("flood10"));
}

// The account files' scramble hides no password: only the highest level downloads them.
TEST_F(WebResourcesTest, BackupHoldsTheAccountsOnlyAtTheHighestLevel) {
  // Level 3 is the lowest that may download a backup, so these are the levels at which the content
  // can differ.
  for (int level : {3, 4, 5}) {
    SCOPED_TRACE(level);
    const http_test::CurlResult r = Get("/Backup-x.bak", level);
    ASSERT_EQ(r.status, 200);
    std::string error;
    // The span only looks at the body's bytes, so r has to outlive the call. The answer is decoded
    // with the library's own reader, which also proves that the download is a well-formed backup.
    const auto backup = DecodeBackup(
        std::span(reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size()), error);
    ASSERT_TRUE(backup) << error;
    bool settings = false, accounts = false;
    for (const BackupEntry& e : backup->entries) {
      settings = settings || std::string(e.path) == "Parameters/Settings.par";
      accounts = accounts || std::string(e.path) == "admins.dat";
    }
    // Checked at each level, so that missing accounts at 3 and 4 cannot be explained by an empty
    // backup.
    EXPECT_TRUE(settings);
    EXPECT_EQ(accounts, level == 5);
  }
}

// The rows share one app and run in order. Removing user2 comes after the row that logs in as
// user2, which would otherwise get 401 for another reason. 4294967296 is 2 to the power 32 and
// becomes 0 in 32 bits, a level that is otherwise accepted, and 4294967297 becomes 1; both must be
// refused as out of range.
TEST_F(WebResourcesTest, AccessControlChecksLevelsOfEveryAction) {
  const struct {
    const char* what;
    const char* path;
    int level;
    int status;
  } cases[] = {
      {"authenticate above own level", "/access_authenticate?level=4", 3, 401},
      {"authenticate at own level", "/access_authenticate?level=3", 3, 200},
      {"level that wraps to 0", "/access_authenticate?level=4294967296", 1, 401},
      {"level out of range", "/access_authenticate?level=9", 5, 401},
      {"negative level", "/access_authenticate?level=-1", 5, 401},
      {"create at level 0", "/access_create_user?user=zero&level=0", 5, 401},
      {"create above own level", "/access_create_user?user=boss&level=4", 3, 401},
      {"create at own level", "/access_create_user?user=new3&level=3", 3, 200},
      // The maker's administrators never come from the page, whoever asks.
      {"create level 4", "/access_create_user?user=zav&level=4", 5, 401},
      {"create level 5", "/access_create_user?user=dev&level=5", 5, 401},
      {"create with a level that wraps to 1", "/access_create_user?user=wrap&level=4294967297", 5, 401},
      {"remove by a user", "/access_remove_user?user=user2", 2, 401},
      {"remove a higher account", "/access_remove_user?user=user5", 4, 401},
      {"remove a lower account", "/access_remove_user?user=user2", 4, 200},
      {"toggle below 4", "/access_toggle_html_auth", 3, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Get(c.path, c.level).status, c.status);
  }
  // Left by the accepted row with level=3; none of the later rows changed it. The name is "Admin"
  // and not user3, so this login does not carry the account's own name.
  EXPECT_EQ(app_.CurrentLogin().level, 3);
  EXPECT_EQ(app_.CurrentLogin().user, "Admin");
  EXPECT_FALSE(app_.UserExists("zero"));
  EXPECT_FALSE(app_.UserExists("boss"));
  for (const char* name : {"zav", "dev", "wrap"}) EXPECT_FALSE(app_.UserExists(name)) << name;
  std::string name = "new3";
  // The account made through the page logs in with its own name as the password, at the level that
  // was asked for.
  EXPECT_EQ(app_.Authenticate(name, "new3", true), 3);
  EXPECT_TRUE(app_.UserExists("user5"));
  EXPECT_FALSE(app_.UserExists("user2"));
  EXPECT_NE(Get("/access_create_user?user=new3&level=1", 3).body.find("User already exist!"),
            std::string::npos);

  // With the switch on, anonymous requests count as level 1 and the title names nobody.
  EXPECT_EQ(Get("/access", 0).status, 401);
  // Has to follow the anonymous 401 above, because from here on the same request is let in.
  EXPECT_EQ(Get("/access_toggle_html_auth", 4).status, 200);
  const http_test::CurlResult open = Get("/access", 0);
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.body.find(" - Logged as"), std::string::npos);
  // The button for level 1 is enabled and the one for level 2 is disabled, which shows from
  // outside that an anonymous visitor is treated as level 1.
  EXPECT_NE(open.body.find("value=\"Authenticate as User\" onclick=\"window.location.href='access_authenticate?level=1';\" >"),
            std::string::npos);
  EXPECT_NE(open.body.find("value=\"Authenticate as PowerUser\" onclick=\"window.location.href='access_authenticate?level=2';\" disabled>"),
            std::string::npos);
  EXPECT_NE(Get("/access", 4).body.find(" - Logged as: user4 (Zav-Admin)"), std::string::npos);
  EXPECT_EQ(Get("/access_authenticate?level=0", 1).status, 200);
  EXPECT_EQ(app_.CurrentLogin().user, "");
}

// The maker's administrators live in the administrators' list: the page lists them at their
// level and removes them.
TEST_F(WebResourcesTest, AccessPageListsAndRemovesAdministrators) {
  ASSERT_EQ(app_.AddUser(kAdminsList, "zavadm", "zpw", "zpw", 4), kUserOk);
  const std::string page = Get("/access", 5).body;
  const std::size_t zav = page.find("&nbsp;Zav-Admin</div>");
  ASSERT_NE(zav, std::string::npos) << page;
  EXPECT_GT(page.find("onclick=\"RemoveUser('zavadm')\"></span>&nbsp;zavadm</td>"), zav) << page;
  EXPECT_EQ(Get("/access_remove_user?user=zavadm", 5).status, 200);
  EXPECT_FALSE(app_.UserExists("zavadm"));
}

// The account tool puts levels 1-3 into the users' list and levels 4-5 into the administrators'
// list with the level stored minus one, as the machine reads them.
TEST(AccountTool, StoresEachLevelInItsList) {
  testing_support::TempWorkDir dir;
  // The arguments are triples of name, password and level. The last one has level 6 and makes the
  // tool fail, yet the four accounts before it are expected in the files.
  const std::string command = std::string(ACCOUNT_TOOL) +
                              " op op-pass 1 boss boss-pw 3 zav zav-pw 4 dev dev-pw 5 bad bad-pw 6 "
                              ">/dev/null 2>&1";
  EXPECT_NE(std::system(command.c_str()), 0) << "level 6 is refused";
  // Reads a file as records of kUserRecordSize bytes: the name starts the record and ends at a
  // zero byte, and the level is byte 63. The loop condition skips an incomplete record at the end.
  const auto stored = [&](const char* file) {
    std::vector<std::pair<std::string, int>> out;
    const std::string bytes = dir.Read(file);
    for (std::size_t at = 0; at + kUserRecordSize <= bytes.size(); at += kUserRecordSize)
      out.emplace_back(bytes.c_str() + at, static_cast<std::uint8_t>(bytes[at + 63]));
    return out;
  };
  using Records = std::vector<std::pair<std::string, int>>;
  // Levels 1 and 3 are stored unchanged, while below 4 becomes 3 and 5 becomes 4. Authenticate
  // further down returns 5 and 4 again, so loading adds the one back.
  EXPECT_EQ(stored("users.dat"), (Records{{"op", 1}, {"boss", 3}}));
  EXPECT_EQ(stored("admins.dat"), (Records{{"zav", 3}, {"dev", 4}}));
  QELapp app;
  app.LoadUsers();
  std::string name = "dev";
  EXPECT_EQ(app.Authenticate(name, "dev-pw", true), 5);
  name = "zav";
  EXPECT_EQ(app.Authenticate(name, "zav-pw", true), 4);
}

// No parameter has the XML switch here: the page shows it off and toggling it writes nothing,
// whatever an earlier write by a missing name left in the shared dummy.
TEST_F(WebResourcesTest, SwitchNoParameterHasStaysOffAndUntouched) {
  // A lookup that fails returns the registry's dummy, so this leaves "1" in it. A page that
  // trusted the lookup would show the switch as on, and a toggle that wrote through it would
  // change the "1" checked at the end.
  QELparm::Find("No.Such.Switch")->SetText("1", false);
  const std::string page = Get("/access", 4).body;
  EXPECT_NE(page.find("name='QEL.DisableXMLAuthentication'"), std::string::npos) << page;
  EXPECT_EQ(page.find("checked name='QEL.DisableXMLAuthentication'"), std::string::npos);
  EXPECT_EQ(Get("/access_toggle_xml_auth", 4).status, 200);
  EXPECT_EQ(registry_.Dummy().GetText(false), "1");
  EXPECT_EQ(disable_auth_, 0) << "the HTTP switch is another parameter";
}

// The status is 200 whether or not a click is passed on, so only the panel's record shows the
// difference. Any mouse value other than "down" counts as a release, as the "other" row shows.
TEST_F(WebResourcesTest, RemoteDisplayPostsClicksInsideThePanelOnly) {
  const struct {
    const char* query;
    const char* click;
  } cases[] = {{"mouse=down&x=100&y=200", "100,200 down"},
               {"mouse=up&x=5&y=6", "5,6 up"},
               {"mouse=other&x=0&y=0", "0,0 up"},
               {"mouse=down&x=320&y=10", nullptr},
               {"mouse=down&x=-1&y=10", nullptr},
               {"mouse=down&x=10&y=99999", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    panel_.TakeClicks();
    EXPECT_EQ(Get(std::string("/remote?") + c.query, 5).status, 200);
    if (c.click != nullptr) {
      EXPECT_EQ(panel_.TakeClicks(), std::vector<std::string>{c.click});
    } else {
      EXPECT_TRUE(panel_.TakeClicks().empty());
    }
  }
}

// A request that changes state and carries neither a matching Origin or Referer nor
// "X-Requested-With" may come from another site's page with the operator's cached credentials:
// refused, and nothing changes. Reading stays open to any client.
TEST_F(WebResourcesTest, StateChangesNeedTheSiteOrAScriptHeader) {
  const struct {
    const char* what;
    const char* headers;
    bool refused;
  } senders[] = {
      {"no origin, no referer", "", true},
      {"foreign origin", "Origin: http://evil.example\r\n", true},
      {"foreign referer", "Referer: http://evil.example/x.html\r\n", true},
      {"null origin with the script header", "Origin: null\r\nX-Requested-With: x\r\n", true},
      {"the site's own page", "Referer: http://HOST/remote\r\n", false},
      {"the site's own origin", "Origin: http://HOST\r\n", false},
      {"a script", "X-Requested-With: XMLHttpRequest\r\n", false},
  };
  const char* const changes[] = {"/remote?mouse=down&x=10&y=20", "/phase_monitor?toggle_log=0",
                                 "/pdo_monitor?id=1&toggle=tx", "/pdo_monitor?id=1&log_level=3",
                                 "/access_create_user?user=csrf&level=1", "/set_parm?Settings.Speed=44"};
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  for (const auto& sender : senders) {
    std::string headers = sender.headers;
    // The port is known only at run time, so the table holds the word HOST, which is replaced here
    // by the same address that goes into the Host header.
    if (const std::size_t at = headers.find("HOST"); at != std::string::npos) headers.replace(at, 4, host);
    for (const char* path : changes) {
      SCOPED_TRACE(std::string(sender.what) + " " + path);
      panel_.TakeClicks();
      // Written out by hand instead of through curl, so that the request carries exactly the
      // headers under test.
      const std::string answer = http_test::Exchange(
          port_, std::string("GET ") + path + " HTTP/1.1\r\nHost: " + host +
                     "\r\nConnection: close\r\nAuthorization: Basic dXNlcjU6cHc1\r\n" + headers +
                     "\r\n");
      // The first twelve characters are the protocol version, a space and the three-digit status.
      EXPECT_EQ(answer.substr(0, 12), sender.refused ? "HTTP/1.1 403" : "HTTP/1.1 200");
      if (sender.refused) {
        EXPECT_TRUE(panel_.TakeClicks().empty());
        EXPECT_FALSE(app_.UserExists("csrf"));
        EXPECT_EQ(speed_parm_.GetText(false), "5");
      }
    }
    if (!sender.refused) {
      EXPECT_TRUE(app_.UserExists("csrf"));
      EXPECT_EQ(speed_parm_.GetText(false), "44");
      // Undone for the next sender. Otherwise the account and the value 44 would already be there
      // and the checks above would pass without any change being made.
      app_.DeleteUser("csrf");
      speed_parm_.Set(5, false);
    }
  }
  // Pages and data are read without either header.
  for (const char* path : {"/remote", "/remote?frame=1", "/phase_monitor", "/access", "/json/parms"}) {
    SCOPED_TRACE(path);
    const std::string answer = http_test::Exchange(
        port_, std::string("GET ") + path + " HTTP/1.1\r\nHost: " + host +
                   "\r\nConnection: close\r\nAuthorization: Basic dXNlcjU6cHc1\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
  }
}

// Every id that follows one of the markers, in order.
std::vector<std::string> Ids(const std::string& text, const std::string& marker, const std::string& end) {
  std::vector<std::string> ids;
  for (std::size_t p = text.find(marker); p != std::string::npos; p = text.find(marker, p + 1)) {
    const std::size_t start = p + marker.size();
    const std::size_t stop = text.find_first_of(end, start);
    ids.push_back(text.substr(start, stop - start));
  }
  return ids;
}

// Gives the driver a core to be attached to while ignoring simulated values. The override can be
// private because it is called through the base class.
class FakeCore : public AccessorCore {
  void SetSimulatedPDO(int, int, std::uint64_t) override {}
};

// The scripts match data to cells by id, so a page and its JSON must name the same ids in the same
// order. The test builds one device, one phase and later one PID, then compares the lists of both
// sides.
TEST_F(WebResourcesTest, MonitorPagesAndTheirDataShareEveryCellId) {
  QELauto automation;
  QELdrv dryer("Dryer", 7);
  FakeCore core;
  dryer.AttachAccessor(nullptr, &core);
  // The first number is a width in bits, and entries without a name only take up space: Door is
  // bit 0, four bits are skipped, Lamp is bit 5 and Offset starts at bit 6. The minus marks a
  // signed value, so 0xFE reads as -2. Cell ids count the entries of a group from 1: Lamp is the
  // fifth of the first group, c1r5, and Speed the third of the second, c2r3.
  static const ACC_POINT kTable[] = {{points::kRow, "Inputs"},
                                     {points::kFirstRxPdo, nullptr},
                                     {1, "Door"},
                                     {4, nullptr},
                                     {1, "Lamp"},
                                     {-8, "Offset"},
                                     {points::kRow, "Outputs"},
                                     {points::kFirstTxPdo, nullptr},
                                     {16, "Speed"},
                                     {points::kEnd, nullptr}};
  // The size is passed in bytes, not as a number of entries.
  dryer.SetPointTable(kTable, sizeof kTable);
  automation.AddDevice(&dryer);
  // Bit 0 (Door) clear, bit 5 (Lamp) set, the byte at bit 6 is -2.
  SetPdoValueReader([](const QELdrv&, bool transmit, int) -> std::uint64_t {
    return transmit ? 1234 : (0x20ULL | (0xFEULL << 6));
  });
  QELphase phase;
  phase.Init("Feeder", {"Idle", "Running"});
  ASSERT_TRUE(automation.Start());

  std::unique_ptr<ZavPID> pid;
  // The pass without a PID comes first, because the object made in the second pass stays alive
  // until the end of the test.
  for (const bool with_pid : {false, true}) {
    SCOPED_TRACE(with_pid ? "with a PID" : "without PIDs");
    if (with_pid) pid = std::make_unique<ZavPID>("Tension");
    const std::vector<std::string> page = Ids(Get("/auto_monitor", 4).body, "id='", "'");
    std::vector<std::string> data = Ids(Get("/json/auto_monitor", 0).body, "\"id\" : \"", "\"");
    ASSERT_FALSE(data.empty());
    data.pop_back();  // the closing item
    EXPECT_EQ(page, data);
    if (with_pid) {
      // The PID adds sub-ids behind l8. These are positions 6 to 8 of the list; without a PID, l8
      // stands at position 6 as well.
      EXPECT_EQ(std::vector<std::string>(page.begin() + 6, page.begin() + 9),
                (std::vector<std::string>{"l8", "l801", "l802"}));
      EXPECT_EQ(Ids(Get("/pid_monitor?pid_index=0", 5).body, "id='", "'"),
                Ids(Get("/json/pid_monitor?pid_index=0", 0).body, "\"id\" : \"", "\""));
      EXPECT_TRUE(IsValidJson(Get("/json/pid_monitor?pid_index=0", 0).body));
    } else {
      EXPECT_EQ(page[6], "l8") << "Total SDO";
    }
    EXPECT_TRUE(IsValidJson(Get("/json/auto_monitor", 0).body));
  }
  EXPECT_EQ(Get("/json/pid_monitor?pid_index=5", 0).body.find("\"id\""), std::string::npos);

  std::vector<std::string> phase_data = Ids(Get("/json/phase_monitor", 0).body, "\"id\" : \"", "\"");
  // The phase data ends with a closing item too, which has no cell in the page.
  phase_data.pop_back();
  EXPECT_EQ(Ids(Get("/phase_monitor", 4).body, "id='", "'"), phase_data);
  EXPECT_NE(Get("/phase_monitor?toggle_log=0", 4).body.find("<td class='on' onclick='location.replace(\"phase_monitor?toggle_log=0\")'"),
            std::string::npos);

  const http_test::CurlResult pdo_page = Get("/pdo_monitor?id=0", 4);
  const http_test::CurlResult pdo_data = Get("/json/pdo_monitor?id=0", 0);
  EXPECT_TRUE(IsValidJson(pdo_data.body)) << pdo_data.body;
  const std::vector<std::string> cells = Ids(pdo_data.body, "\"id\" : \"", "\"");
  // In this page the ids stand without quotes, so a space ends them. The marker includes the
  // letter c to pass over other ids, and the next line puts it back.
  std::vector<std::string> page_cells = Ids(pdo_page.body, "id=c", " ");
  for (std::string& c : page_cells) c = "c" + c;
  // After the first insertion, c1r1 and the four other cells of column 1 fill positions 0 to 4, so
  // the second title belongs at 5.
  page_cells.insert(page_cells.begin() + 0, "c1r1");  // the group titles are cells of the data only
  page_cells.insert(page_cells.begin() + 5, "c2r1");
  EXPECT_EQ(page_cells, cells);
  EXPECT_NE(pdo_page.body.find("<td class='item'>Lamp</td><td class='bit' id=c1r5 width='15px'>&#x2B24</td><td width='65px'>bit 5</td>"),
            std::string::npos) << pdo_page.body;
  EXPECT_NE(pdo_page.body.find("<td class='bit' id=c1r3 width='15px'>&#x25EF</td>"), std::string::npos);
  EXPECT_NE(pdo_page.body.find("id=c1r6 width='80px'>-2</td>"), std::string::npos);
  EXPECT_NE(pdo_data.body.find("{ \"id\" : \"c2r3\", \"val\" : \"1234\" }"), std::string::npos);
  EXPECT_EQ(Get("/json/pdo_monitor?id=99", 0).body.find("\"id\""), std::string::npos);
  server_.reset();  // its threads read the objects below: they end first
  // The device and its core are local and the value reader is global. Stopping and clearing come
  // before the core is detached, and the reader is reset so that later tests do not read through
  // this one.
  automation.Stop();
  automation.ClearDevices();
  dryer.AttachAccessor(nullptr, nullptr);
  SetPdoValueReader(nullptr);
}

using testing_support::RunChromium;

// Loads a driver page in Chromium that works through the other pages and leaves a result for each
// step in its DOM. The test then checks those results, the state they should have caused and the
// browser's log.
TEST_F(WebResourcesTest, ABrowserUsesThePagesWithoutScriptErrors) {
  app_.SetVersion("Plexafw", "1.2.3");
  std::vector<std::uint8_t> pixels(320 * 240 * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  PublishedPicture::Front().Publish(320, 240, pixels.data());
  for (int i = 0; i < 5; ++i) LogPrint(GetLog(), 0, "browser test line %d", i);
  QELphase phase;
  phase.Init("Feeder", {"Idle", "Running", "Stopping"});
  std::atomic<bool> done{false};
  // Changes the phase ten times a second while the browser runs, so the live pages have moving
  // data. The index cycles through 0, 1 and 2, the three names given to Init.
  std::thread stepper([&] {
    for (int i = 0; !done; ++i) {
      phase.Set(i % 3);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // A level-1 user names an account to break out of the access page's script, and so that its
  // name put in a URL unencoded would remove another account.
  const std::string hostile = "a\"<b>');parent.pwned=1;//%34";
  // The same name with "%34" replaced by "4", which is what URL decoding makes of it. The creation
  // below therefore encodes the first name, so that its percent sign arrives as a literal
  // character.
  const std::string decoy = "a\"<b>');parent.pwned=1;//4";
  ASSERT_EQ(Get("/access_create_user?user=" + UrlEncode(hostile) + "&level=1", 1).status, 200);
  ASSERT_TRUE(app_.UserExists(hostile));
  ASSERT_EQ(app_.AddUser(kUsersList, decoy, "decoy-pw", "decoy-pw", 1), kUserOk);
  std::string log;
  const std::string dom = RunChromium(Url("/drive.html"), dir_.path() + "/chromium", log);
  // The thread uses the local phase and flag, and destroying a thread that was not joined would
  // end the program, so it is stopped before the result checks can leave the test.
  done = true;
  stepper.join();
  // The phase is local to this test while the server belongs to the fixture and would outlive it,
  // so the server's threads are ended here.
  server_.reset();
  // The driver page sets this mark when it has finished. Without it the results below could be
  // incomplete, so the test stops and prints the DOM and the log.
  ASSERT_NE(dom.find("data-done=\"1\""), std::string::npos) << dom << log;
  for (const char* step : {"root", "login", "log", "monitor", "parms", "parms-enum", "access", "remote"}) {
    SCOPED_TRACE(step);
    const std::string result = Between(dom, std::string("id=\"result-") + step + "\">", "<");
    EXPECT_EQ(result.substr(0, 2), "ok") << result;
  }
  // The parameters started at 5 and 0; 33 and 2 can only come from what the browser entered on the
  // parameter pages.
  EXPECT_EQ(speed_parm_.GetText(false), "33");
  EXPECT_EQ(mode_, 2);
  EXPECT_FALSE(app_.UserExists(hostile)) << "removed by its own icon";
  EXPECT_TRUE(app_.UserExists(decoy)) << "the other account stays";
  // Chromium logs a script error that nobody caught with this word, so a page can fail here even
  // if its step reported ok.
  EXPECT_EQ(log.find("Uncaught"), std::string::npos) << log;
}

}  // namespace
