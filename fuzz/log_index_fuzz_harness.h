#pragma once
// Reads any bytes as the log folder's error index, history index and a stored log, through the
// activity page that lists them ("log.html" with mode errors, history and stored). Whatever the
// files hold, the table of the page is made only of its own rows, cells and links: every text
// of the files arrives escaped, no quote of theirs ends an attribute, and there are no more rows
// than lines. Works in the current folder ("Logs" below it). Shared by the fuzz target and the
// regression test of its findings.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "frameworklib/http/http_request.h"
#include "frameworklib/http/resource_set.h"
#include "frameworklib/http_text.h"
#include "platform/files.h"

namespace log_index_fuzz {

inline void Write(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The page's table body for the query, or a text starting with "!" when there is none.
inline std::string TableOf(const char* query) {
  HttpRequest request;
  request.query.assign(query, query + std::char_traits<char>::length(query) + 1);
  request.SplitParameters(request.query.data(), '&');
  QELhttpresource& page = LogActivityResource();
  const int result = page.Call(request);
  const std::string body = page.Body();
  page.Reset();
  if (result != QELhttpresource::kAnswered) return "!not answered";
  const std::size_t open = body.find("<tbody");
  const std::size_t from = open == std::string::npos ? open : body.find('>', open);
  const std::size_t to = from == std::string::npos ? from : body.find("</tbody>", from);
  if (to == std::string::npos) return "!no table";
  return body.substr(from + 1, to - from - 1);
}

// The first foreign piece of markup in a table, or "".
inline std::string ForeignMarkup(std::string_view table) {
  static constexpr std::string_view kTags[] = {
      "<tr>", "</tr>", "<td>", "<td ", "</td>", "<a href='", "</a>",
      "<span class='glyphicon glyphicon-circle-arrow-right'>", "</span>"};
  std::size_t at = 0;
  for (;;) {
    const std::size_t lt = table.find('<', at);
    const std::string_view text = table.substr(at, lt == std::string_view::npos ? lt : lt - at);
    if (text.find_first_of(">\"'") != std::string_view::npos)
      return "markup characters in the text \"" + std::string(text) + "\"";
    if (lt == std::string_view::npos) return {};
    const std::size_t gt = table.find('>', lt);
    if (gt == std::string_view::npos) return "an unclosed tag";
    const std::string_view tag = table.substr(lt, gt - lt + 1);
    if (std::none_of(std::begin(kTags), std::end(kTags),
                     [&](std::string_view t) { return tag.substr(0, t.size()) == t; }))
      return "the tag \"" + std::string(tag) + "\"";
    if (tag.find_first_of("<\"", 1) != std::string_view::npos ||
        std::count(tag.begin(), tag.end(), '\'') % 2 != 0)
      return "a broken attribute in \"" + std::string(tag) + "\"";
    at = gt + 1;
  }
}

inline std::size_t Count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// The first broken promise, or "" when every check held.
inline std::string CheckLogIndex(std::string_view bytes) {
  platform::CreateDirectories("Logs");
  Write("Logs/errors.index", bytes);
  Write("Logs/history.index", bytes);
  Write("Logs/stored.log", bytes);
  const std::size_t lines = Count(bytes, "\n") + 1;
  for (const char* query : {"mode=errors", "mode=history", "mode=stored&file=stored.log&line=0"}) {
    const std::string table = TableOf(query);
    if (!table.empty() && table[0] == '!') return std::string(query) + ": " + table.substr(1);
    if (const std::string foreign = ForeignMarkup(table); !foreign.empty())
      return std::string(query) + ": " + foreign;
    if (Count(table, "<tr>") > lines) return std::string(query) + ": more rows than lines";
  }
  return {};
}

}  // namespace log_index_fuzz
