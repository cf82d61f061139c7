#pragma once
// The two route tables: table 0 holds the printer's resources, table 1 the framework's; the
// server offers a URL to every matching entry of table 0, then of table 1, in registration
// order. Resources are registered by explicit functions at start-up (the framework's by
// RegisterFrameworkResources), before the server starts; afterwards the tables are only read.

#include <string>
#include <vector>

#include "frameworklib/http_text.h"

struct HttpRoute {
  bool prefix = false;  // the registered path ended with "*"
  std::string path;     // as registered, "*" included
  std::size_t length = 0;  // characters compared
  QELhttpresource* resource = nullptr;
};

class HttpRouteTable {
 public:
  static HttpRouteTable& Instance();

  // Splits paths at ";" and appends one entry per piece to table (0 or 1).
  void Register(QELhttpresource* resource, const char* paths, int level, int table);
  const std::vector<HttpRoute>& Table(int table) const { return tables_[table & 1]; }
  // Empties both tables (tests).
  void Clear();

 private:
  std::vector<HttpRoute> tables_[2];
};

void RegisterHttpResource(QELhttpresource* resource, const char* paths, int level, int table);

// Whether url (taken from the server prefix's last character on) matches the route: a prefix
// route compares its characters, an exact route the URL before its first "?".
bool RouteMatches(const HttpRoute& route, std::string_view url);
