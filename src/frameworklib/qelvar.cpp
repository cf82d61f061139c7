#include "frameworklib/qelvar.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

struct SharedVarList {
  std::mutex mu;
  std::vector<QELshvar*> vars;  // entry order; a variable appears once per MarkShared(true)
};

SharedVarList& List() {
  // Never destroyed: static objects holding variables leave it while the process exits.
  static SharedVarList* list = new SharedVarList;
  return *list;
}

std::atomic<ShareVarSender>& Sender() {
  static std::atomic<ShareVarSender> sender{nullptr};
  return sender;
}

}  // namespace

void SetShareVarSender(ShareVarSender sender) { Sender().store(sender, std::memory_order_release); }

ShareVarSender GetShareVarSender() { return Sender().load(std::memory_order_acquire); }

QELshvar::~QELshvar() {
  SharedVarList& list = List();
  std::lock_guard lock(list.mu);
  std::erase(list.vars, this);
}

void QELshvar::SetName(const char* text) {
  // Under the list's mutex: the sharing receiver compares names while looking variables up.
  SharedVarList& list = List();
  std::lock_guard lock(list.mu);
  std::snprintf(name, sizeof name, "%s", text ? text : "");
}

void QELshvar::MarkShared(bool on) {
  shared.store(on ? 1 : 0);
  if (!on) return;
  SharedVarList& list = List();
  std::lock_guard lock(list.mu);
  list.vars.push_back(this);
}

std::size_t SharedVarCount() {
  SharedVarList& list = List();
  std::lock_guard lock(list.mu);
  return list.vars.size();
}

QELshvar* FindSharedVar(const char* var_name) {
  if (var_name == nullptr) return nullptr;
  SharedVarList& list = List();
  std::lock_guard lock(list.mu);
  auto it = std::find_if(list.vars.begin(), list.vars.end(),
                         [&](const QELshvar* v) { return std::strcmp(v->name, var_name) == 0; });
  return it == list.vars.end() ? nullptr : *it;
}
