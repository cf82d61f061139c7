#include "machine/legacy_motion_unit.h"

#include <algorithm>
#include <initializer_list>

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

namespace {

constexpr int kUnitError = 500;
// The unit's axis records: X, Y, Z, S, the wiper and one spare.
constexpr int kAxisRecords = 6;

bool OneOf(int e, std::initializer_list<int> list) {
  return std::find(list.begin(), list.end(), e) != list.end();
}

}  // namespace

LegacyUnitErrorRaise LegacyMotionUnitError(int e) {
  const int axis = e / 100 - 1;
  const auto on_axis = [&](int a, int code, int sub1, int sub2) {
    return LegacyUnitErrorRaise{true, a, code, sub1, sub2};
  };
  // "Home not executed" of X, Y, Z and S.
  if (OneOf(e, {3, 4, 22, 59}))
    return on_axis(e == 3 ? 0 : e == 4 ? 1 : e == 22 ? 2 : 3, 508, e, 0);
  if (OneOf(e, {101, 201, 301})) return on_axis(axis, 512, 1, e);
  if (OneOf(e, {102, 202, 302})) return on_axis(axis, 512, 2, e);
  if (OneOf(e, {107, 207, 307})) return on_axis(axis, 514, 0, 0);
  if (OneOf(e, {108, 208, 308})) return on_axis(axis, 514, 1, 0);
  if (OneOf(e, {115, 215, 315})) return on_axis(axis, 511, e, 0);
  if (OneOf(e, {30, 111, 112, 117, 118, 211, 212, 311, 312, 317, 318, 417, 418}))
    return LegacyUnitErrorRaise{};
  if (e >= 501 && e <= 599) return on_axis(-1, kUnitError, 2, e - 500);
  // No axis record for these hundreds: the unit's own error, the number kept.
  if (axis >= kAxisRecords || axis < -1) return on_axis(-1, kUnitError, e, 0);
  return on_axis(axis, kUnitError, e, 0);
}
