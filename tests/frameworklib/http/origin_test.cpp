/*
 * Checks how a request is judged to come from another site. IsForeignOrigin compares the Host
 * header with Origin, or with Referer when there is no Origin, and ParseHead is what fills those
 * fields from the raw head. The first test sets the request fields directly, the second covers the
 * parsing.
 */
#include "frameworklib/http/http_request.h"

#include <gtest/gtest.h>

namespace {

// A page can drop its Referer (a referrer policy) but cannot add a custom header cross-site
// without the server's consent: without either, a request may be another site's.
TEST(OriginTest, ForeignOriginOrRefererIsRefusedAndScriptsNameThemselves) {
  const struct { const char* what; const char* host; const char* origin; const char* referer; bool foreign; bool requested_with = false; } cases[] = {
      {"neither header: a page without a referrer", "printer", "", "", true},
      {"a script's X-Requested-With", "printer", "", "", false, true},
      {"X-Requested-With beside a foreign origin", "10.0.0.7", "http://evil.example", "", true, true},
      {"X-Requested-With beside a foreign referer", "10.0.0.7", "", "http://evil.example/", true, true},
      {"same origin", "printer:8080", "http://printer:8080", "", false},
      {"same origin, other case", "Printer:8080", "http://PRINTER:8080", "", false},
      {"same referer", "10.0.0.7", "", "http://10.0.0.7/status.html?x=1", false},
      {"referer with credentials", "10.0.0.7", "", "http://u:p@10.0.0.7/a", false},
      {"other host", "10.0.0.7", "http://evil.example", "", true},
      {"other port", "10.0.0.7", "http://10.0.0.7:81", "", true},
      {"origin decides before referer", "10.0.0.7", "http://evil.example", "http://10.0.0.7/", true},
      {"host as a prefix", "10.0.0.7", "http://10.0.0.70", "", true},
      {"null origin", "10.0.0.7", "null", "", true},
      {"no host header", "", "http://10.0.0.7", "", true},
      {"referer without scheme", "10.0.0.7", "", "10.0.0.7/x", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpRequest request;
    request.host = c.host;
    request.origin = c.origin;
    request.referer = c.referer;
    request.requested_with = c.requested_with;
    EXPECT_EQ(IsForeignOrigin(request), c.foreign);
  }
}

// Header names are recognised in any case, as the mixed spellings show, and the values are kept
// without the space after the colon. X-Requested-With is recorded as a flag, not as text.
TEST(OriginTest, HeadParserKeepsHostOriginAndReferer) {
  HttpHead head;
  ASSERT_EQ(ParseHead("POST /pause_job HTTP/1.1\r\nhost: a:1\r\nORIGIN: http://b\r\n"
                      "Referer: http://c/d\r\nx-requested-with: XMLHttpRequest\r\n",
                      1000, head),
            HeadError::None);
  EXPECT_TRUE(head.requested_with);
  EXPECT_EQ(head.host, "a:1");
  EXPECT_EQ(head.origin, "http://b");
  EXPECT_EQ(head.referer, "http://c/d");
}

}  // namespace
