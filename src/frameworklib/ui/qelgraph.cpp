#include "frameworklib/ui/qelgraph.h"

bool QELgraph::AddTrace(const char* name, const std::int32_t* value, int minimum, int maximum,
                        int flags) {
  const std::string trace_name = name != nullptr ? name : "";
  std::lock_guard lock(mu_);
  if (static_cast<int>(traces_.size()) >= kMaxTraces) return false;
  for (const Trace& t : traces_)
    if (t.name == trace_name) return false;
  traces_.push_back({trace_name, value, minimum, maximum, flags});
  return true;
}

std::vector<QELgraph::Trace> QELgraph::Traces() const {
  std::lock_guard lock(mu_);
  return traces_;
}
