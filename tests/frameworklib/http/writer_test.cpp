/*
 * Checks the text that QELhttpresource builds up in its body, with no server involved, together
 * with the functions that escape, encode and decode values. The same writer calls produce JSON or
 * XML depending on the content type set beforehand, and an HTML page when none is set. Expected
 * documents are compared byte for byte, so a change of spacing or line ends in the writer shows up
 * here.
 */
#include "frameworklib/http_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The fixed opening of a generated HTML page, up to the point where the title and the style
// follow.
constexpr char kHead[] =
    "<!DOCTYPE HTML>\r\n<html><head>\r\n"
    "<meta http-equiv=\"content-type\" content=\"text/html;charset=ISO-8859-1\">\r\n"
    "<meta http-equiv=\"cache-control\" content=\"no-cache\">\r\n"
    "<meta Hhttp-equiv=\"pragma\" content=\"no-cache\">\r\n"
    "<link href=\"css/bootstrap.min.css\" rel=\"stylesheet\"/>\r\n"
    "<link href=\"css/bootstrap-theme.min.css\" rel=\"stylesheet\"/>\r\n"
    "<script src=\"js/jquery-3.3.1.min.js\"></script>\r\n"
    "<script src=\"js/bootstrap.min.js\"></script>\r\n"
    "\r\n";

// Writes one document for both formats. JSON drops the root's name "X" and the name "entry" of the
// list item, while XML turns both into tags. The three closing calls end the entry, the list and
// the root, in that order.
void WorkedExample(QELhttpresource& r) {
  r.BeginObject("X");
  r.WriteInt("count", 3);
  r.BeginArray("log");
  r.BeginObject("entry");
  r.WriteText("msg", "a<b");
  r.EndElement();
  r.EndElement();
  r.EndElement();
}

TEST(HttpWriterTest, WritesTheWorkedDocumentsByteForByte) {
  QELhttpresource json;
  json.SetContentType("application/json", nullptr);
  WorkedExample(json);
  EXPECT_EQ(json.Body(),
            "{\r\n"
            "\r\n"
            "  \"count\": 3,\r\n"
            "  \"log\": [\r\n"
            "    {\r\n"
            "      \"msg\": \"a&lt;b\"\r\n"
            "    }\r\n"
            "  ]\r\n"
            "}");

  QELhttpresource xml;
  xml.SetContentType("application/xml", nullptr);
  WorkedExample(xml);
  EXPECT_EQ(xml.Body(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "<X>\r\n"
            "  <count>3</count>\r\n"
            "  <log>\r\n"
            "    <entry>\r\n"
            "      <msg>a&lt;b</msg>\r\n"
            "    </entry>\r\n"
            "  </log>\r\n"
            "</X>\r\n");
}

TEST(HttpWriterTest, ListsFollowedByItemsAndListsInListsStayValidJson) {
  // The two sequences that need a comma or lose a name: a list first in an object followed by a
  // value, and a list opened directly inside a list.
  QELhttpresource r;
  r.SetContentType("application/json", nullptr);
  r.BeginObject("doc");
  r.BeginArray("first");
  r.WriteInt("n", 1);
  r.EndElement();
  r.WriteBool("flag", true);
  r.BeginObject("o");
  r.WriteReal("x", 2.5);
  r.EndElement();
  r.BeginArray("outer");
  r.BeginArray("inner");
  r.WriteText("s", "t");
  r.EndElement();
  r.BeginArray("inner2");
  r.EndElement();
  r.EndElement();
  r.EndElement();
  // Items of a list lose their names, "n" and "s" as well as "inner". An empty list still takes
  // two lines, and reals have three decimals.
  EXPECT_EQ(r.Body(),
            "{\r\n\r\n"
            "  \"first\": [\r\n    1\r\n  ],\r\n"
            "  \"flag\": true,\r\n"
            "  \"o\" : {\r\n    \"x\": 2.500\r\n  },\r\n"
            "  \"outer\": [\r\n    [\r\n      \"t\"\r\n    ],\r\n    [\r\n    ]\r\n  ]\r\n"
            "}");
}

TEST(HttpWriterTest, EscapesValuesAndUrls) {
  const struct {
    std::string in;
    const char* escaped;
  } values[] = {{"a\tb", "a0X09b"},
                {"~", "0X7E"},
                {"\xE9", "0XE9"},
                {"<>&'\"\\", "&lt;&gt;&amp;&apos;&quot;\\\\"},
                {std::string(3000, 'x'), nullptr}};
  for (const auto& c : values) {
    SCOPED_TRACE(c.in.substr(0, 10));
    if (c.escaped != nullptr) {
      EXPECT_EQ(EscapeValue(c.in), c.escaped);
    } else {
      // No escaped text is given for the 3,000 letters because they need no escaping and must come
      // back in full.
      EXPECT_EQ(EscapeValue(c.in), c.in) << "long values are escaped whole, never cut";
    }
  }
  EXPECT_EQ(UrlEncode("a b/c-_.~Z9"), "a%20b%2Fc-_.~Z9");
  EXPECT_EQ(HtmlEscape("<b a='1'>&\""), "&lt;b a=&#39;1&#39;&gt;&amp;&quot;");

  const struct {
    const char* in;
    const char* out;
  } decodes[] = {{"a+b%21", "a b!"}, {"50%", "50%"}, {"%4", "%4"}, {"%zz", "%zz"}, {"", ""}};
  for (const auto& c : decodes) {
    SCOPED_TRACE(c.in);
    char out[32];
    const std::size_t n = UrlDecode(c.in, out);
    // Only the returned length is used to read the buffer, so the check does not depend on a
    // closing NUL.
    EXPECT_EQ(std::string(out, n), c.out);
  }
}

TEST(HttpWriterTest, HtmlPagesGetTheirHeadOnceAndBinaryBodiesStayUnchanged) {
  QELhttpresource page;
  page.SetStyle("p{}");
  page.SetTitle("T");
  // The first output puts the head in front, with the title ahead of the style although the style
  // was set first. Finish then adds the closing tag.
  page.Printf("<body>\r\n");
  page.Finish();
  EXPECT_EQ(page.Body(), std::string(kHead) +
                             "<title>T</title>\r\n<style>\r\np{}\r\n</style>\r\n</head>\r\n"
                             "<body>\r\n</html>\r\n");

  QELhttpresource binary;
  // The length is given because the data starts with a NUL byte.
  const std::string bytes("\0\x01\xFF", 3);
  binary.SetBody(bytes.data(), bytes.size());
  binary.Finish();
  EXPECT_EQ(binary.Body(), bytes);
  EXPECT_EQ(binary.Capacity(), bytes.size() + QELhttpresource::kBinarySpare);

  QELhttpresource row;
  row.SetContentType("text/plain", nullptr);
  // Of the 1,500 characters only 1,023 arrive. Plain text is set so that no HTML head adds to the
  // size.
  row.TableRow("L", "%s", std::string(1500, 'v').c_str());
  EXPECT_EQ(row.Body().size(), std::string("<tr><td class=\"text-right\"><strong>L</strong></td><td "
                                           "class=\"text-left\"></td></tr>\r\n")
                                       .size() +
                                   1023);
}

}  // namespace
