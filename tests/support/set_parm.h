#pragma once
// Sets a registered parameter by name, without telling the sharing peers; a name that nothing
// registered fails the test.

#include <gtest/gtest.h>

#include "frameworklib/parm.h"

namespace testing_support {

inline void SetParm(const char* name, double value) {
  QELparm* p = QELparm::FindExisting(name);
  ASSERT_NE(p, nullptr) << name;
  p->Set(value, false);
}

}  // namespace testing_support
