#include "web/web_fixture.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "app/core/plx_events.h"
#include "frameworklib/http/route_table.h"

namespace web_test {

std::string EventBytes(std::int32_t time, std::int32_t duration, float metres, int code,
                       const std::string& description, const std::string& notes) {
  OperatorEventRecord r;
  r.time = time;
  r.duration = duration;
  r.metres = metres;
  r.code = static_cast<std::uint8_t>(code);
  r.description = description;
  r.notes = notes;
  const auto bytes = r.Encode();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void ExpectGolden(const std::string& name, const std::string& text) {
  const std::string path = std::string(PLX_WEB_GOLDEN_DIR) + "/" + name;
  if (std::getenv("PLX_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "no golden file " << path;
  const std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, golden) << name;
}

WebTest::WebTest(const std::vector<std::string>& static_roots, bool fake_clock) {
  if (fake_clock) use_clock_.emplace(clock_);
  if (const char* tz = std::getenv("TZ")) {
    had_tz_ = true;
    old_tz_ = tz;
  }
  setenv("TZ", "UTC0", 1);
  tzset();
  clock_.SetWallSeconds(kNow);
  parms_.Define(app_.config, 0);
  QELparm::Load();
  web::SetPrinterWebHost(&host_);
  RegisterPrinterResources(routes_);
  RegisterFrameworkResources(routes_);
  HttpServerSettings settings;
  settings.routes = &routes_;
  settings.static_roots = static_roots;
  // "user<level>" with any password has that level.
  settings.authenticate = [](std::string& name, const std::string&) {
    return name.size() == 5 && name.compare(0, 4, "user") == 0 ? name[4] - '0' : 0;
  };
  settings.floor_level = [this] { return floor_level_.load(); };
  server_ = std::make_unique<QELhttp>("/", std::move(settings));
  EXPECT_TRUE(server_->Listen("HTTP", 0, true, true));
  port_ = server_->LocalPort();
}

WebTest::~WebTest() {
  server_.reset();
  web::SetPrinterWebHost(nullptr);
  if (had_tz_) setenv("TZ", old_tz_.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

namespace {

std::string Base64(const std::string& in) {
  static const char* kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                       static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

Answer WebTest::Send(const std::string& method, const std::string& path, int level,
                     const std::string& extra_headers, const std::string& body) {
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(port_) + "\r\nConnection: close\r\n";
  if (level > 0)
    request += "Authorization: Basic " + Base64("user" + std::to_string(level) + ":pw") + "\r\n";
  if (script_header_) request += "X-Requested-With: web-test\r\n";
  request += extra_headers;
  if (!body.empty() || method == "POST")
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  const std::string raw = http_test::Exchange(port_, request, 10000);
  Answer a;
  const std::size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return a;
  a.status = std::atoi(raw.c_str() + 9);
  a.headers = raw.substr(0, end + 2);
  a.body = raw.substr(end + 4);
  const std::size_t type = a.headers.find("Content-Type: ");
  if (type != std::string::npos)
    a.content_type = a.headers.substr(type + 14, a.headers.find("\r\n", type) - type - 14);
  return a;
}

void WebTest::SetParm(const char* name, const std::string& value) {
  QELparm* parm = QELparm::FindExisting(name);
  ASSERT_NE(parm, nullptr) << name;
  parm->SetText(value.c_str(), false);
}

void WebTest::AddJobs(const std::vector<JobBytes>& jobs) {
  for (const JobBytes& j : jobs) app_.AddPrintedJob(j.r, true);
}

void WebTest::WriteEvents(const std::vector<std::string>& records) {
  std::string all;
  for (const std::string& r : records) all += r;
  dir_.Write("events.log", all);
}

void WebTest::SetChannel(int c, const std::string& ink, int colour) {
  dir_.Write("Inks/" + ink + ".wf", std::string(224, '\x11'));
  SetParm(("InkSet.Color" + std::to_string(c + 1) + ".InkWaveform").c_str(), ink);
  SetParm(("InkSet.Color" + std::to_string(c + 1) + ".ColorIndex").c_str(), std::to_string(colour));
  app_.RefreshInkSet(false);
}

}  // namespace web_test
