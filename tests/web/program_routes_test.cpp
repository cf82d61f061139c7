// Every web route of the running printer program, at every access level, without credentials and
// with a wrong password: who gets an answer, of which type, and whether the answer parses as that
// type for a client that is not ours (Python's json, xml.etree and csv readers, Debian's xmllint,
// curl as the client). Then the printer's menu followed link by link, as a user and as an
// administrator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frameworklib/http/http_test_client.h"
#include "support/temp_dir.h"
#include "web/running_printer.h"
#include "web/web_fixture.h"

namespace {

enum class Body { Html, Json, Xml, Csv, Bytes, Empty };

struct Route {
  const char* path;
  int level;  // the least level that is answered
  const char* type;
  Body body;
};

// The routes as the program registers them (framework's and printer's), one path of each pattern.
constexpr Route kRoutes[] = {
    {"/", 0, "text/html", Body::Html},
    {"/menu.html", 0, "text/html", Body::Html},
    {"/info.html", 0, "text/html", Body::Html},
    {"/xml/info", 0, "application/xml", Body::Xml},
    {"/json/info", 0, "application/json", Body::Json},
    {"/xml/usage", 0, "application/xml", Body::Xml},
    {"/json/usage", 0, "application/json", Body::Json},
    {"/status", 1, "text/html", Body::Html},
    {"/status.html", 0, "text/html", Body::Html},
    {"/jobs.html", 0, "text/html", Body::Html},
    {"/envgraph.html", 0, "text/html", Body::Html},
    {"/power_off", 3, "text/html", Body::Html},
    {"/abort_job", 3, "text/html", Body::Html},
    {"/pause_job", 3, "text/html", Body::Html},
    {"/xml/inkconfig", 0, "application/xml", Body::Xml},
    {"/json/inkconfig", 0, "application/json", Body::Json},
    {"/inkusage", 1, "text/html", Body::Html},
    {"/heads", 1, "text/html", Body::Html},
    {"/xml/heads", 0, "application/xml", Body::Xml},
    {"/json/heads", 0, "application/json", Body::Json},
    {"/pjlist", 1, "text/html", Body::Html},
    {"/PrintedJobs", 1, "application/octet-stream", Body::Csv},
    {"/json/job", 0, "application/json", Body::Json},
    {"/json/job?id=1", 0, "application/json", Body::Json},
    {"/eventlog", 1, "text/html", Body::Html},
    {"/setup_eventlog", 3, "text/html", Body::Html},
    {"/wfedit", 5, "text/html", Body::Html},
    {"/wfedit.html", 5, "text/html", Body::Html},
    {"/json/wf_list", 0, "application/json", Body::Json},
    {"/json/wf_load", 0, "application/json", Body::Json},
    {"/xml/status", 0, "application/xml", Body::Xml},
    {"/json/status", 0, "application/json", Body::Json},
    // Record 0, the one printed job.
    {"/xml/jobid", 0, "application/xml", Body::Xml},
    {"/json/jobid", 0, "application/json", Body::Json},
    {"/xml/inkusage", 0, "application/xml", Body::Xml},
    {"/json/inkusage", 0, "application/json", Body::Json},
    {"/xml/joblist", 0, "application/xml", Body::Xml},
    {"/json/joblist", 0, "application/json", Body::Json},
    {"/xml/events", 0, "application/xml", Body::Xml},
    {"/json/events", 0, "application/json", Body::Json},
    {"/envlog.dat", 0, "application/octet-stream", Body::Bytes},
    {"/json/envlog", 0, "application/json", Body::Json},
    {"/xml/envlog", 0, "application/xml", Body::Xml},
    {"/xml/devices", 0, "application/xml", Body::Xml},
    {"/json/devices", 0, "application/json", Body::Json},
    {"/remote", 5, "text/html", Body::Html},
    {"/log.html", 0, "text/html", Body::Html},
    {"/json/logs/debug", 0, "application/json", Body::Json},
    {"/parameters", 0, "text/html", Body::Html},
    {"/json/parms", 0, "application/json", Body::Json},
    {"/json/backupname", 0, "application/json", Body::Json},
    {"/Backup-x", 3, "application/octet-stream", Body::Bytes},
    {"/set_parm?x=1", 4, "application/json", Body::Json},
    {"/access", 1, "text/html", Body::Html},
    {"/auto_monitor", 4, "text/html", Body::Html},
    {"/pid_monitor", 5, "text/html", Body::Html},
    // No regulator runs in the simulator.
    {"/json/pid_monitor", 0, "application/json", Body::Empty},
    {"/phase_monitor", 4, "text/html", Body::Html},
    {"/json/phase_monitor", 0, "application/json", Body::Json},
    {"/pdo_monitor?1", 4, "text/html", Body::Html},
    {"/json/pdo_monitor?1", 0, "application/json", Body::Json},
    {"/errors", 0, "text/html", Body::Html},
    // Sub-paths, queries and sub-actions of the routes above.
    {"/info.html?x=1", 0, "text/html", Body::Html},  // the framework's machine page
    {"/info_set?Settings.PrinterName=Web", 3, "text/html", Body::Html},
    {"/info_set?SerialNumber=SN-1&OrderNumber=ON-1", 4, "text/html", Body::Html},
    {"/status?x=1", 1, "text/html", Body::Html},
    {"/heads.html?x", 1, "text/html", Body::Html},
    {"/inkusage_setpn?InkSet.Color1.InkPartNumber=PN-1", 1, "text/html", Body::Html},
    {"/pjlist?time_range=0&name_string=job", 1, "text/html", Body::Html},
    {"/PrintedJobs-All.csv?time_range=0", 1, "application/octet-stream", Body::Csv},
    {"/eventlog?time_range=99", 1, "text/html", Body::Html},
    {"/setup_eventlog_apply", 3, "text/html", Body::Html},
    {"/wfedit?export=w.txt", 5, "application/octet-stream", Body::Bytes},
    {"/json/wf_load?file=..%2Fprintjobs5.dat", 0, "application/json", Body::Json},
    {"/xml/jobid-0", 0, "application/xml", Body::Xml},
    {"/json/jobid?id=0", 0, "application/json", Body::Json},
    {"/xml/jobid-U", 0, "application/xml", Body::Empty},
    {"/xml/joblist?from_id=0&last=1", 0, "application/xml", Body::Xml},
    {"/json/events?last=5", 0, "application/json", Body::Json},
    {"/json/envlog?index=0", 0, "application/json", Body::Json},
    {"/Logs-x", 0, "application/octet-stream", Body::Bytes},
    // The framework's data handler sets no type of its own: the page default with its head.
    {"/json/auto_monitor", 0, "text/html", Body::Html},
};

// Paths no route takes and no file answers.
constexpr const char* kNotFound[] = {"/no-such-page", "/head", "/status/x", "/pdo_monitor"};

const char* ReaderName(Body body) {
  switch (body) {
    case Body::Json: return "json";
    case Body::Xml: return "xml";
    case Body::Csv: return "csv";
    case Body::Html: return "html";
    case Body::Bytes: return "bytes";
    case Body::Empty: return "empty";
  }
  return "";
}

// Reads each "<reader> <file>" line of the list with Python's reader of that type; prints the
// files that a reader refused, one per line.
constexpr char kCheckScript[] = R"(
import csv, json, subprocess, sys, xml.etree.ElementTree as E
for line in open(sys.argv[1]):
    kind, name = line.split()
    try:
        data = open(name, 'rb').read()
        if kind == 'json': json.loads(data.decode('latin-1'))
        elif kind == 'xml':
            E.fromstring(data)
            subprocess.run(['xmllint', '--noout', name], check=True, capture_output=True)
        elif kind == 'csv':
            rows = list(csv.reader(data.decode('latin-1').splitlines()))
            assert rows and all(len(r) == len(rows[0]) for r in rows)
        elif kind == 'html': assert b'<html' in data
        elif kind == 'empty': assert data == b''
    except Exception as e:
        print(name, kind, repr(e))
)";

// A printed job in the program's list, so that the job documents have a record to answer with; a
// comma and quotes in its name for the export's reader.
void WritePrintedJob(const testing_support::TempWorkDir& dir) {
  web_test::JobBytes job = web_test::JobBytes::Job("Job, \"one\"", 1, web_test::kNow - 3600,
                                                   web_test::kNow, 1, 2500);
  job.Ink(0, "Acid", "", 8, 1, 0, 0, 2.f, 1.f);
  dir.Write("printjobs5.dat",
            std::string(reinterpret_cast<const char*>(job.r.bytes.data()), job.r.bytes.size()));
}

TEST(ProgramRoutesTest, EveryRouteAnswersItsLevelsWithItsType) {
  testing_support::TempWorkDir dir;
  WritePrintedJob(dir);
  web_test::RunningPrinter printer;
  ASSERT_NO_FATAL_FAILURE(printer.Start());
  const int port = printer.web_port();
  const std::string prefix = dir.path() + "/body";

  std::vector<std::string> paths;
  for (const Route& r : kRoutes) paths.push_back(r.path);
  for (const char* p : kNotFound) paths.push_back(p);
  std::string readers;
  for (int level = web_test::kWrongPassword; level <= 5; ++level) {
    const std::string level_prefix = prefix + std::to_string(level + 1) + "-";
    const std::vector<web_test::CurlAnswer> answers =
        web_test::CurlAll(port, paths, level, level_prefix);
    ASSERT_EQ(answers.size(), paths.size()) << "level " << level;
    for (std::size_t i = 0; i < std::size(kRoutes); ++i) {
      const Route& r = kRoutes[i];
      SCOPED_TRACE(std::string(r.path) + " at level " + std::to_string(level));
      // A wrong password is no login.
      if (std::max(level, 0) < r.level) {
        EXPECT_EQ(answers[i].status, 401);
        continue;
      }
      EXPECT_EQ(answers[i].status, 200);
      EXPECT_EQ(answers[i].type, r.type);
      if (level == std::max(r.level, 0))
        readers += std::string(ReaderName(r.body)) + " " + level_prefix + std::to_string(i) + "\n";
    }
    for (std::size_t i = std::size(kRoutes); i < paths.size(); ++i)
      EXPECT_EQ(answers[i].status, 404) << paths[i] << " at level " << level;
  }
  // A state-changing request from another site's page (a browser's cached credentials ride on
  // it) is refused; the printer's own pages and scripts that send "X-Requested-With" are served.
  const std::string host = "http://127.0.0.1:" + std::to_string(port);
  for (const char* path : {"/pause_job", "/abort_job", "/info_set?Settings.PrinterName=Web",
                           "/setup_eventlog_apply", "/wfedit?save=w.wf"}) {
    SCOPED_TRACE(path);
    const auto foreign = http_test::Curl(
        {"-u", "user5:pw-5", "-H", "Origin: http://elsewhere.example", host + path});
    EXPECT_EQ(foreign.status, 403);
    const auto referred = http_test::Curl(
        {"-u", "user5:pw-5", "-H", "Referer: http://elsewhere.example/x.html", host + path});
    EXPECT_EQ(referred.status, 403);
    const auto own =
        http_test::Curl({"-u", "user5:pw-5", "-H", "Origin: " + host, host + path});
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(http_test::Curl({"-u", "user5:pw-5", host + path}).status, 200) << "a script";
  }
  EXPECT_EQ(printer.Stop(), 0) << "the program ended during the requests or at its end";

  dir.Write("readers.txt", readers);
  dir.Write("check.py", kCheckScript);
  const std::string list = dir.path() + "/readers.txt";
  const std::string script = dir.path() + "/check.py";
  std::string refused;
  FILE* pipe = popen(("python3 '" + script + "' '" + list + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) refused += line;
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(refused, "") << "answers a reader of their type refused";
}

// The printer's menu as a user and as an administrator: with an environment log in the working
// folder every row of the printer's group shows, and each link (relative to the menu) answers.
TEST(ProgramRoutesTest, EveryMenuLinkAnswers) {
  testing_support::TempWorkDir dir;
  std::string sample(8, '\0');
  sample[0] = 1;
  sample[4] = 22;
  sample[5] = 45;
  dir.Write("envlog.dat", sample);
  web_test::RunningPrinter printer;
  ASSERT_NO_FATAL_FAILURE(printer.Start());
  const std::vector<std::string> expected = {"info.html", "status", "pjlist", "eventlog",
                                             "inkusage", "envgraph.html", "heads", "log.html",
                                             "parameters", "access"};
  for (const int level : {1, 3}) {
    SCOPED_TRACE("level " + std::to_string(level));
    const std::string body_prefix = dir.path() + "/menu" + std::to_string(level) + "-";
    const auto menu = web_test::CurlAll(printer.web_port(), {"/menu.html"}, level, body_prefix);
    ASSERT_EQ(menu.size(), 1u);
    ASSERT_EQ(menu[0].status, 200);
    const std::string page = dir.Read("menu" + std::to_string(level) + "-0");
    std::vector<std::string> links;
    for (std::size_t at = page.find("href=\""); at != std::string::npos;
         at = page.find("href=\"", at + 1)) {
      const std::size_t end = page.find('"', at + 6);
      ASSERT_NE(end, std::string::npos);
      links.push_back(page.substr(at + 6, end - at - 6));
    }
    // Each link once, the stylesheets of the page's head aside.
    std::vector<std::string> menu_links;
    for (const std::string& l : links)
      if (l.find(".css") == std::string::npos) menu_links.push_back(l);
    EXPECT_EQ(menu_links, expected);
    std::vector<std::string> paths;
    for (const std::string& l : menu_links) paths.push_back("/" + l);
    const auto answers = web_test::CurlAll(printer.web_port(), paths, level);
    ASSERT_EQ(answers.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i)
      EXPECT_EQ(answers[i].status, 200) << paths[i];
    // What the menu draws with (its logo, its head's scripts) is in the site too.
    std::vector<std::string> sources;
    for (std::size_t at = page.find("src=\""); at != std::string::npos;
         at = page.find("src=\"", at + 1))
      sources.push_back("/" + page.substr(at + 5, page.find('"', at + 5) - at - 5));
    EXPECT_NE(std::find(sources.begin(), sources.end(), "/Zav-Logo.png"), sources.end());
    const auto drawn = web_test::CurlAll(printer.web_port(), sources, level);
    ASSERT_EQ(drawn.size(), sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i)
      EXPECT_EQ(drawn[i].status, 200) << sources[i];
  }
  EXPECT_EQ(printer.Stop(), 0) << "the program ended during the requests or at its end";
}

}  // namespace
