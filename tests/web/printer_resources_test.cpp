/*
 * Checks how requests find their handler and what can stop them on the way. The first test reads
 * the route tables directly, without a server. The others go through HTTP and cover a handler that
 * declines a URL, the level check and the refusal of state-changing requests from other sites.
 * Side effects recorded in host_ show whether a command really got through.
 */
#include "web/printer_resources.h"

#include <gtest/gtest.h>

#include "web/web_fixture.h"

namespace web_test {
namespace {

// Row order is compared as well as content, with the printer's resources registered first, as the
// expected tables assume. Table 1 is compared on its first five rows only.
TEST(PrinterResourcesTest, TablesHoldThePrinterRowsBeforeTheFrameworkRows) {
  HttpRouteTable routes;
  RegisterPrinterResources(routes);
  RegisterFrameworkResources(routes);
  const struct { const char* path; int level; } table0[] = {
      {"/menu.html", 0},       {"/info*", 0},           {"/xml/info", 0},
      {"/json/info", 0},       {"/xml/usage", 0},       {"/json/usage", 0},
      {"/status", 1},          {"/power_off", 3},       {"/abort_job", 3},
      {"/pause_job", 3},       {"/xml/inkconfig", 0},   {"/json/inkconfig", 0},
      {"/inkusage*", 1},       {"/heads*", 1},          {"/xml/heads", 0},
      {"/json/heads", 0},      {"/pjlist*", 1},         {"/PrintedJobs*", 1},
      {"/json/job", 0},        {"/json/job?id=", 0},    {"/eventlog*", 1},
      {"/setup_eventlog*", 3}, {"/wfedit*", 5},         {"/json/wf_list*", 0},
      {"/json/wf_load*", 0},   {"/xml/status", 0},      {"/json/status", 0},
      {"/xml/jobid*", 0},      {"/json/jobid*", 0},     {"/xml/inkusage", 0},
      {"/json/inkusage", 0},   {"/xml/joblist*", 0},    {"/json/joblist*", 0},
      {"/xml/events*", 0},     {"/json/events*", 0},    {"/xml/devices", 0},
      {"/json/devices", 0},    {"/remote*", 5}};
  // Has to be an ASSERT, because the loop below indexes the route table by the expected table's
  // length.
  ASSERT_EQ(routes.Table(0).size(), std::size(table0));
  for (std::size_t i = 0; i < std::size(table0); ++i) {
    SCOPED_TRACE(table0[i].path);
    EXPECT_EQ(routes.Table(0)[i].path, table0[i].path);
    EXPECT_EQ(routes.Table(0)[i].resource->RequiredLevel(), table0[i].level);
  }
  const char* table1[] = {"/envlog.dat", "/json/envlog*", "/xml/envlog*", "/", "/info.html"};
  for (std::size_t i = 0; i < std::size(table1); ++i)
    EXPECT_EQ(routes.Table(1)[i].path, table1[i]);
}

class RoutingTest : public WebTest {};

// The pattern "/info*" matches all three URLs, so the handler itself must decide: it answers the
// bare page, leaves the one with a query to a later row, and "/info" ends as 404 because no row
// takes it.
TEST_F(RoutingTest, InfoPageTakesOnlyItsOwnUrlsAndTheRestFallsThrough) {
  const Answer own = Get("/info.html");
  EXPECT_EQ(own.status, 200);
  EXPECT_NE(own.body.find("Printer info"), std::string::npos);
  // With a query the printer's page declines and the framework's machine page answers.
  const Answer other = Get("/info.html?x=1");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body.find("Printer info"), std::string::npos);
  EXPECT_EQ(Get("/info").status, 404);
}

// Each path is tried one level below its own and then exactly at it, so for "/wfedit" level 4 gets
// 401 and level 5 gets 200.
TEST_F(RoutingTest, LevelsAreCheckedBeforeTheHandler) {
  const struct { const char* path; int level; } cases[] = {
      {"/status", 1}, {"/power_off", 3}, {"/abort_job", 3}, {"/pause_job", 3},
      {"/inkusage", 1}, {"/heads", 1}, {"/pjlist", 1}, {"/eventlog", 1},
      {"/setup_eventlog", 3}, {"/wfedit", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Get(c.path, c.level - 1).status, 401);
    EXPECT_EQ(Get(c.path, c.level).status, 200);
  }
  // "/power_off" was answered with 200 at level 3 above, yet no power off may have reached the
  // host.
  EXPECT_EQ(host_.power_offs.load(), 0);
}

TEST_F(RoutingTest, StateChangingRequestsFromAnotherSiteAreRefused) {
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  // Turns off the fixture's own script header, so that each row's headers alone decide the
  // outcome.
  script_header_ = false;
  const struct { const char* what; std::string headers; int status; } cases[] = {
      {"neither header (a page can drop its Referer)", "", 403},
      {"a script's header", "X-Requested-With: XMLHttpRequest\r\n", 200},
      {"our own page", "Referer: http://" + host + "/menu.html\r\n", 200},
      {"our own origin", "Origin: http://" + host + "\r\n", 200},
      {"another site's origin", "Origin: http://evil.example\r\n", 403},
      {"another site's page", "Referer: http://evil.example/x.html\r\n", 403},
      {"another port of ours", "Origin: http://127.0.0.1:1\r\n", 403},
      {"a sandboxed page", "Origin: null\r\n", 403}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both requests carry a sufficient level, so a 403 can only come from the check on where the
    // request came from.
    EXPECT_EQ(Get("/pause_job", 3, c.headers).status, c.status);
    EXPECT_EQ(Get("/set_parm?Settings.PrinterName=x", 4, c.headers).status, c.status);
  }
  std::lock_guard lock(host_.mu);
  // Three rows expect 200 and each posts one pause command; the parameter requests add none, and a
  // refused request that still ran would raise the count.
  EXPECT_EQ(host_.panel_commands.size(), 3u) << "only the accepted requests post the command";
}

}  // namespace
}  // namespace web_test
