#include "machine/legacy_motion_unit.h"

#include <algorithm>

int LegacyAccDecRamp(int n, int scale, int knee, int start) {
  constexpr int kSteps = 512;
  const float g = static_cast<float>(scale) / static_cast<float>(kSteps);
  const float h = static_cast<float>(knee) * g;
  float sum = 0.0f;
  // Steps from 512 on add nothing: the loop stops there, whatever n says.
  const int last = std::min(n, kSteps - 1);
  for (int i = 0; i <= last; ++i) {
    if (i < start)
      sum = 0.0f;
    else if (i < knee)
      sum += h;
    else
      sum += static_cast<float>(i) * g;
  }
  // A start beyond the last step that adds anything restarts the sum up to n.
  if (n >= kSteps && start >= kSteps) sum = 0.0f;
  return static_cast<int>(sum);
}
