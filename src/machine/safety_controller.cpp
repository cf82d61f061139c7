/*
 * Keeps the one shared set of safety controller inputs, created on first use.
 */
#include "machine/safety_controller.h"

SafetyControllerInputs& SafetyController() {
  static SafetyControllerInputs inputs;
  return inputs;
}
