// Inputs the web server's fuzzers (fuzz/http_*_fuzz.cpp, fuzz/log_index_fuzz.cpp) were seeded
// with or once found, fed the same way again.
#include <gtest/gtest.h>

#include <string>

#include "../../../fuzz/http_fuzz_harness.h"
#include "../../../fuzz/log_index_fuzz_harness.h"
#include "support/fuzz_inputs.h"
#include "support/temp_dir.h"

namespace {

// Each row names the harness function that gets its input, because the same bytes mean different
// things to the request, parameter, Basic and multipart feeders.
TEST(HttpFuzzRegression, FindingsStayMended) {
  const struct {
    const char* what;
    void (*feed)(std::string_view);
    // A std::string keeps the NUL bytes that some rows contain, provided the row passes an
    // explicit length. In "\x27" "abc" the literal is split because the hexadecimal escape would
    // otherwise swallow the letters after it.
    std::string input;
  } findings[] = {
      {"pipelined form and multipart", http_fuzz::FeedRequestStream,
       "POST /a?x=1 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 5\r\n\r\nb=%4GET /c HTTP/1.1\r\nContent-Type: multipart/form-data; "
       "boundary=\"B\"\r\nContent-Length: 12\r\n\r\n--B\r\n\r\nx\r\n--B"},
      {"percent at the end of a value", http_fuzz::FeedParameters, "a=%"},
      {"percent and one digit", http_fuzz::FeedParameters, "a=%4&b=%%41"},
      {"separator right after a line break", http_fuzz::FeedParameters, "a=1\r&b=2\n?c=3"},
      {"encoded traversal in a static path", http_fuzz::FeedRequestStream,
       "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n\r\nGET /..%5c..%5cx HTTP/1.1\r\n\r\n"},
      {"padding in the middle", http_fuzz::FeedBasic, "QQ==QQ=="},
      {"one character", http_fuzz::FeedBasic, "Q"},
      {"boundary without a blank line", http_fuzz::FeedMultipart, std::string("\x03--B\r\nX: y\r\n", 12)},
      {"boundary longer than the body", http_fuzz::FeedMultipart, std::string("\x27" "abc", 4)},
      {"NUL bytes in a head", http_fuzz::FeedRequestStream,
       std::string("GET / HTTP/1.1\r\nX: \0\r\n\r\n", 25)},
  };
  for (const auto& f : findings) {
    SCOPED_TRACE(f.what);
    f.feed(f.input);  // aborts on a broken invariant; the sanitizers watch the rest
  }
}

TEST(HttpFuzzRegression, LogIndexFilesListOnlyEscapedText) {
  testing_support::TempWorkDir dir;
  auto inputs = testing_support::FuzzInputs(PLX_FUZZ_DIR, "log_index");
  // Has to run before the rows below are added; afterwards the list could not be empty and a
  // missing input folder would go unnoticed.
  ASSERT_FALSE(inputs.empty());
  inputs.push_back({"quotes and tags in every field",
                    "a'b\"<c>;1' onclick='x;<d> e'\" f:g:<script>h</script>\n"
                    "'<i>;\"2;3;<j>'\n"});
  inputs.push_back({"separators only", ";;  ::\n;;;\n\n"});
  // The length 24 counts the embedded NUL; without it the string would end after "SetError:" and
  // the tag behind the NUL would not be tested.
  inputs.push_back({"NUL inside a line", std::string("f;1;d t c:SetError:\0<x>\n", 24)});
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.file);
    // The check returns a description of what went wrong, and an empty string when nothing did.
    EXPECT_EQ(log_index_fuzz::CheckLogIndex(input.bytes), "");
  }
}

}  // namespace
