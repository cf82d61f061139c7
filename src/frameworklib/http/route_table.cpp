/*
 * Splits a list such as "a;b*" into one route entry per path and tests URLs against an entry; the
 * tables are created on first use.
 */
#include "frameworklib/http/route_table.h"

HttpRouteTable& HttpRouteTable::Instance() {
  static HttpRouteTable table;
  return table;
}

void HttpRouteTable::Register(QELhttpresource* resource, const char* paths, int level, int table) {
  // The level sits on the resource, not the route, so a second registration changes it for earlier
  // paths too.
  resource->SetRequiredLevel(level);
  std::string_view rest(paths);
  while (true) {
    const std::size_t semi = rest.find(';');
    const std::string_view piece = rest.substr(0, semi);
    HttpRoute route;
    route.path.assign(piece);
    // "/a*" gets length 2, so only "/a" is compared; a lone "*" gets length 0 and matches every
    // URL.
    route.prefix = !piece.empty() && piece.back() == '*';
    route.length = piece.size() - (route.prefix ? 1 : 0);
    route.resource = resource;
    tables_[table & 1].push_back(std::move(route));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
}

void HttpRouteTable::Clear() {
  tables_[0].clear();
  tables_[1].clear();
}

void RegisterHttpResource(QELhttpresource* resource, const char* paths, int level, int table) {
  HttpRouteTable::Instance().Register(resource, paths, level, table);
}

bool RouteMatches(const HttpRoute& route, std::string_view url) {
  if (route.prefix)
    return url.size() >= route.length && url.substr(0, route.length) == route.path.substr(0, route.length);
  return url.substr(0, url.find('?')) == route.path;
}
