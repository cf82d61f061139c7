#include "frameworklib/automation/points.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace points {
namespace {

// Walks a table and calls visit(entry, pdo, direction, offset) for every point entry.
template <class Visit>
void Walk(const std::vector<ACC_POINT>& entries, Visit visit) {
  int pdo = 0;
  Direction direction = Direction::Any;  // no marker yet: the point belongs to no PDO
  int offset = 0;
  for (const ACC_POINT& e : entries) {
    if (e.kind == kEnd) break;
    if (e.kind >= kFirstRxPdo && e.kind <= kLastRxPdo) {
      pdo = e.kind - kFirstRxPdo;
      direction = Direction::Receive;
      offset = 0;
    } else if (e.kind >= kFirstTxPdo && e.kind <= kLastTxPdo) {
      pdo = e.kind - kFirstTxPdo;
      direction = Direction::Transmit;
      offset = 0;
    } else if (e.kind != kRow) {
      const int bits = std::abs(e.kind);
      if (visit(e, pdo, direction, offset)) return;
      offset += bits;
    }
  }
}

bool Fits(Direction wanted, Direction have) { return wanted == Direction::Any || wanted == have; }

}  // namespace

std::string PointName(const char* prefix, int module, int point) {
  char text[48];
  if (module == 0)
    std::snprintf(text, sizeof text, "%s:%d", prefix, point);
  else
    std::snprintf(text, sizeof text, "%s:%d:%d", prefix, module, point);
  return text;
}

const char* PointTable::Keep(const char* name) {
  if (name == nullptr) return nullptr;
  return names_.emplace_back(name).c_str();
}

void PointTable::Set(std::span<const ACC_POINT> entries) {
  entries_.clear();
  names_.clear();
  for (const ACC_POINT& e : entries) {
    if (e.kind == kEnd) break;
    entries_.push_back({e.kind, Keep(e.name)});
  }
  entries_.push_back({kEnd, nullptr});
}

void PointTable::Append(const ACC_POINT* table) {
  if (table == nullptr) return;
  if (!entries_.empty()) entries_.pop_back();  // the terminator
  for (const ACC_POINT* e = table; e->kind != kEnd; ++e)
    entries_.push_back({e->kind, Keep(e->name)});
  entries_.push_back({kEnd, nullptr});
}

void PointTable::Layout(int* rows, int* width) const {
  int row_count = 0;
  int widest = 0;
  int current = 0;
  for (const ACC_POINT& e : entries_) {
    if (e.kind == kEnd) break;
    if (e.kind == kRow) {
      ++row_count;
      current = 1;
    } else if ((e.kind < kFirstRxPdo || e.kind > kLastTxPdo) && e.name != nullptr) {
      ++current;
    }
    widest = std::max(widest, current);
  }
  if (rows) *rows = row_count;
  if (width) *width = widest;
}

ACC_POINT_ADDR PointTable::Find(const char* name, Direction direction, int line, int node) const {
  if (name == nullptr) return 0;
  ACC_POINT_ADDR found = 0;
  Walk(entries_, [&](const ACC_POINT& e, int pdo, Direction have, int offset) {
    if (e.name == nullptr || strcasecmp(e.name, name) != 0 || !Fits(direction, have)) return false;
    found = Encode({.transmit = have == Direction::Transmit,
                    .line = line,
                    .node = node,
                    .pdo = pdo,
                    .offset = offset,
                    .width = e.kind & 0x3F});
    return true;
  });
  return found;
}

bool PointTable::Rename(const char* name, const char* label) {
  if (name == nullptr || label == nullptr) return false;
  for (ACC_POINT& e : entries_) {
    if (e.kind == kEnd) break;
    if (e.name != nullptr && std::strcmp(e.name, name) == 0) {
      e.name = Keep(label);
      return true;
    }
  }
  return false;
}

int PointTable::ReceivePdoOf(const char* name) const {
  if (name == nullptr) return -1;
  int found = -1;
  Walk(entries_, [&](const ACC_POINT& e, int pdo, Direction have, int) {
    if (have != Direction::Receive || e.name == nullptr || strcasecmp(e.name, name) != 0)
      return false;
    found = pdo;
    return true;
  });
  return found;
}

}  // namespace points
