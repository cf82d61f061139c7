#pragma once
// The dual Z axis's components on a test's own automation loop and accessors instead of the
// machine's board.

#include "fieldbus/devices/dual_zaxis.h"

class FieldBusManager;
class QELauto;

namespace testing_support {

enum class DualZNodes {
  kCanopen,  // on the CANopen accessor: the drives at nodes 1 and 2, the sensors at 5 and 6
  kNoBus,    // on accessors without a bus, not cycled: the test sets their states
};

inline DualZaxis::Wiring DualZWiring(QELauto& automation, FieldBusManager& manager,
                                     DualZNodes nodes) {
  DualZaxis::Wiring wiring;
  wiring.automation = &automation;
  wiring.manager = &manager;
  const bool canopen = nodes == DualZNodes::kCanopen;
  wiring.motor[0] = canopen ? "ixxat_can:1" : "virtual_can:m1";
  wiring.motor[1] = canopen ? "ixxat_can:2" : "virtual_can:m2";
  wiring.encoder[0] = canopen ? "ixxat_can:5" : "virtual_can:e1";
  wiring.encoder[1] = canopen ? "ixxat_can:6" : "virtual_can:e2";
  return wiring;
}

}  // namespace testing_support
