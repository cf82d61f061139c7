// Every web route of the running printer program, at every access level: who gets an answer, of
// which type, and whether the answer parses as that type for a client that is not ours (Python's
// json, xml.etree and csv readers, curl as the client).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/address_map.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/port_shift.h"
#include "support/temp_dir.h"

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
    // Without a printed job there is no record to answer with.
    {"/xml/jobid", 0, "application/xml", Body::Empty},
    {"/json/jobid", 0, "application/json", Body::Empty},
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
};

struct Answer {
  int status = -1;
  std::string type;
};

// One curl run (starting a process is the slow part on a loaded machine) fetching each path with
// the account of that level (none for 0); path i's body goes to <prefix><i>.
std::vector<Answer> GetAll(int port, const std::vector<std::string>& paths, int level,
                           const std::string& prefix) {
  std::string command = "curl -s -w '%{http_code} %{content_type}\\n' ";
  if (level > 0) command += "-u user" + std::to_string(level) + ":pw-" + std::to_string(level) + " ";
  for (std::size_t i = 0; i < paths.size(); ++i)
    command += "-o '" + prefix + std::to_string(i) + "' 'http://127.0.0.1:" +
               std::to_string(port) + paths[i] + "' ";
  std::vector<Answer> answers;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return answers;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    Answer a;
    a.status = std::atoi(text.c_str());
    const std::size_t space = text.find(' ');
    if (space != std::string::npos) a.type = text.substr(space + 1);
    answers.push_back(a);
  }
  pclose(pipe);
  return answers;
}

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
import csv, json, sys, xml.etree.ElementTree as E
for line in open(sys.argv[1]):
    kind, name = line.split()
    try:
        data = open(name, 'rb').read()
        if kind == 'json': json.loads(data.decode('latin-1'))
        elif kind == 'xml': E.fromstring(data)
        elif kind == 'csv':
            rows = list(csv.reader(data.decode('latin-1').splitlines()))
            assert rows and all(len(r) == len(rows[0]) for r in rows)
        elif kind == 'html': assert b'<html' in data
        elif kind == 'empty': assert data == b''
    except Exception as e:
        print(name, kind, repr(e))
)";

TEST(ProgramRoutesTest, EveryRouteAnswersItsLevelsWithItsType) {
  testing_support::TempWorkDir dir;
  const std::string accounts = std::string("'") + ACCOUNT_TOOL + "' user1 pw-1 1 user2 pw-2 2 " +
                               "user3 pw-3 3 user4 pw-4 4 user5 pw-5 5 > /dev/null";
  ASSERT_EQ(std::system(accounts.c_str()), 0);
  ASSERT_EQ(std::system("ln -s '" PLX_HTTP_SITE "' Http"), 0);
  const int shift = testing_support::FreePortShift();
  ASSERT_NE(shift, 0);
  const int port = 80 + platform::AddressMap::Instance().ServicePortOffset() + shift;

  platform::Process app;
  ASSERT_TRUE(app.Start(testing_support::WithPortShift(
      shift, {PLEXAFW64_PROGRAM, "-simulator", "-remote"})));
  struct Stop {
    platform::Process& app;
    ~Stop() {
      ::kill(app.pid(), SIGINT);
      if (!app.Wait(60'000).has_value()) app.Kill();
    }
  } stop{app};
  const std::string prefix = dir.path() + "/body";
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    const auto first = GetAll(port, {"/menu.html"}, 0, prefix);
    up = first.size() == 1 && first[0].status == 200;
    if (!up) {
      ASSERT_FALSE(app.Wait(100).has_value()) << "ended early";
    }
  }
  ASSERT_TRUE(up) << "the web server never answered";

  std::vector<std::string> paths;
  for (const Route& r : kRoutes) paths.push_back(r.path);
  paths.push_back("/no-such-page");
  std::string readers;
  for (int level = 0; level <= 5; ++level) {
    const std::string level_prefix = prefix + std::to_string(level) + "-";
    const std::vector<Answer> answers = GetAll(port, paths, level, level_prefix);
    ASSERT_EQ(answers.size(), paths.size()) << "level " << level;
    for (std::size_t i = 0; i < std::size(kRoutes); ++i) {
      const Route& r = kRoutes[i];
      SCOPED_TRACE(std::string(r.path) + " at level " + std::to_string(level));
      if (level < r.level) {
        EXPECT_EQ(answers[i].status, 401);
        continue;
      }
      EXPECT_EQ(answers[i].status, 200);
      EXPECT_EQ(answers[i].type, r.type);
      if (level == r.level)
        readers += std::string(ReaderName(r.body)) + " " + level_prefix + std::to_string(i) + "\n";
    }
    EXPECT_EQ(answers.back().status, 404) << "an unknown page at level " << level;
  }
  EXPECT_FALSE(app.Wait(0).has_value()) << "the program ended during the requests";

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

}  // namespace
