/*
 * Turns a device request into a driver object by looking the model text up in a constant table
 * whose rows call the matching driver's factory function or constructor. Builders come in through
 * CTRL_CreateDevice, which asks the installed factory, or the program's own when none is
 * installed, and logs a null result. The other factory methods pass board settings on to the
 * fieldbus manager or to a fold board. Cycle tasks are registered with the machine first and then
 * reported by name to the same factory, so a substitute factory sees both devices and tasks.
 */
#include "machine/device_factory.h"

#include <atomic>
#include <cstring>
#include <new>

#include "app/core/plx_startup.h"
#include "fieldbus/devices/atv312.h"
#include "fieldbus/devices/dual_zaxis.h"
#include "fieldbus/devices/flexi.h"
#include "fieldbus/devices/gfx4.h"
#include "fieldbus/devices/impact67.h"
#include "fieldbus/devices/lxm32.h"
#include "fieldbus/devices/m200.h"
#include "fieldbus/devices/mkt.h"
#include "fieldbus/devices/schneider_plc.h"
#include "fieldbus/devices/vek112.h"
#include "fieldbus/devices/vek183.h"
#include "fieldbus/devices/vek184.h"
#include "fieldbus/devices/vek196.h"
#include "fieldbus/devices/vek224.h"
#include "fieldbus/devices/vek231.h"
#include "fieldbus/devices/vek238.h"
#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/vek/acc_dev_vek.h"
#include "frameworklib/log.h"
#include "frameworklib/sysutils.h"
#include "machine/plotter.h"
#include "machine/units/legacy_builder.h"
#include "machine/units/legacy_ink_supply.h"
#include "machine/units/legacy_motion_unit.h"
#include "machine/units/legacy_washer.h"
#include "machine/units/moving_roll.h"
#include "machine/units/washer_unit.h"

namespace {

using Make = QELdrv* (*)(const DeviceRequest&);

FieldBusManager& Bus() { return FieldBusManager::Instance(); }

QELdrv* MakeLegacyMotionUnit(const DeviceRequest& r) {
  return Legacy_Motion_PLC::Create(r.model, r.name, r.unit_id, r.address, Bus());
}
QELdrv* MakeLegacyInkSupplyUnit(const DeviceRequest& r) {
  return Legacy_InkSupply_PLC::Create(r.model, r.name, r.unit_id, r.address, Bus());
}

// Each driver that exists, in one line; a model without a row has no driver in this program.
struct Row {
  const char* model;
  Make make;
};
// The lambdas capture nothing, so each converts to a plain function pointer and the table can be a
// compile-time constant. Only the LXM32, SchneiderPLC and VEK112 rows hand the request's options
// on; the other rows drop them. A new driver needs a row here and nothing else in the lookup.
constexpr Row kDrivers[] = {
    {"LXM32i",
     [](const DeviceRequest& r) -> QELdrv* {
       return LXM32::CreateLXM32i(r.name, r.unit_id, r.address, r.options, Bus());
     }},
    {"LXM32M",
     [](const DeviceRequest& r) -> QELdrv* {
       return LXM32::CreateLXM32M(r.name, r.unit_id, r.address, r.options, Bus());
     }},
    {"LXM32A",
     [](const DeviceRequest& r) -> QELdrv* {
       return LXM32::CreateLXM32A(r.name, r.unit_id, r.address, r.options, Bus());
     }},
    {"SchneiderPLC",
     [](const DeviceRequest& r) -> QELdrv* {
       return SchneiderPLC::Create(r.name, r.unit_id, r.address, r.options);
     }},
    {"MKT",
     [](const DeviceRequest& r) -> QELdrv* {
       return MKT::Create(r.name, r.unit_id, r.address, Bus());
     }},
    {"VEK183",
     [](const DeviceRequest& r) -> QELdrv* {
       return VEK183::Create(r.name, r.unit_id, r.address, Bus());
     }},
    {"VEK196",
     [](const DeviceRequest& r) -> QELdrv* {
       return VEK196::Create(r.name, r.unit_id, r.address, Bus());
     }},
    {"VEK184",
     [](const DeviceRequest& r) -> QELdrv* {
       return VEK184::Create(r.name, r.unit_id, r.address, Bus());
     }},
    {"VEK224",
     [](const DeviceRequest& r) -> QELdrv* {
       return VEK224::Create(r.name, r.unit_id, r.address, Bus());
     }},
    {"VEK231",
     [](const DeviceRequest& r) -> QELdrv* {
       return VEK231::Create(r.name, r.unit_id, r.address, Bus());
     }},
    {"VEK238",
     [](const DeviceRequest& r) -> QELdrv* {
       return VEK238::Create(r.name, r.unit_id, r.address, Bus());
     }},
    {"VEK112",
     [](const DeviceRequest& r) -> QELdrv* {
       return VEK112::Create(r.name, r.unit_id, r.address, r.options, Bus());
     }},
    {"GFX4",
     [](const DeviceRequest& r) -> QELdrv* {
       return GFX4::Create(r.name, r.unit_id, r.address, Bus());
     }},
    {"ATV312",
     [](const DeviceRequest& r) -> QELdrv* {
       return ATV312::Create(r.name, r.unit_id, r.address, Bus());
     }},
    {"FLEXI",
     [](const DeviceRequest& r) -> QELdrv* {
       return FLEXI::Create(r.name, r.unit_id, r.address, Bus());
     }},
    {"M200",
     [](const DeviceRequest& r) -> QELdrv* {
       return M200::Create(r.name, r.unit_id, r.address, Bus());
     }},
    {"IMPACT67",
     [](const DeviceRequest& r) -> QELdrv* {
       return IMPACT67::Create(r.name, r.unit_id, r.address, Bus());
     }},
    // Model 12's Z axis: its motors and encoders register themselves.
    {"DualZaxis",
     [](const DeviceRequest& r) -> QELdrv* {
       // A failed allocation gives null here instead of an exception, which Create passes on like
       // an unknown model. The address is not used, as the constructor takes just the name and the
       // unit id.
       return new (std::nothrow) DualZaxis(r.name, r.unit_id);
     }},
    // The older generation's units, by their variant names (the driver reads the variant).
    {kLegacyMotionModel, MakeLegacyMotionUnit},
    {kLegacyMotion3Model, MakeLegacyMotionUnit},
    {kLegacyInkSupplyModel, MakeLegacyInkSupplyUnit},
    {kLegacyInkSupply3Model, MakeLegacyInkSupplyUnit},
    {"Legacy_WasherUnit",
     [](const DeviceRequest& r) -> QELdrv* {
       return new (std::nothrow) Legacy_WasherUnit(r.name, r.unit_id);
     }},
    {"WasherUnit",
     [](const DeviceRequest& r) -> QELdrv* {
       return new (std::nothrow) WasherUnit(r.name, r.unit_id);
     }},
    {"MovingRoll",
     [](const DeviceRequest& r) -> QELdrv* {
       return NewOrNull([&] { return new MovingRoll(r.name, r.unit_id); });
     }},
};

class ProgramFactory final : public DeviceFactory {
 public:
  // The comparison is exact and case-sensitive, and the first matching row wins: "LXM32M" finds
  // its row, "lxm32m" finds none. The model must not be null, since strcmp reads it. Null comes
  // back both for an unknown model and for a driver that could not be made, so the caller cannot
  // tell the two apart.
  QELdrv* Create(const DeviceRequest& request) override {
    for (const Row& row : kDrivers)
      if (std::strcmp(row.model, request.model) == 0) return row.make(request);
    return nullptr;
  }
};

// Being a function-local static, the pointer is initialised on first use, whatever the order in
// which other globals are constructed. Null means that no factory has been installed.
std::atomic<DeviceFactory*>& Installed() {
  static std::atomic<DeviceFactory*> factory{nullptr};
  return factory;
}

}  // namespace

int DeviceFactory::StartProgram(const char* command_line) {
  return RunProcess(command_line, false);
}

// The cast gives null for a null device and for any other driver, such as a simulated one, and the
// call then does nothing. Builders can therefore call it without checking what the factory handed
// out.
void DeviceFactory::SetThresholdAction(QELdrv* device, int input, int action, int threshold,
                                       int time_ms, int mode) {
  if (auto* board = dynamic_cast<VEK224*>(device))
    board->SetThresholdAction(input, action, threshold, time_ms, mode);
}

void DeviceFactory::SetBoardName(int board, const char* name) { Bus().SetBoardName(board, name); }

void DeviceFactory::SetLineLayout(int board, int line, const std::uint8_t (&layout)[17]) {
  vek::SetLineLayout(Bus(), board, line, layout);
}

void DeviceFactory::SetBoardStartAttempts(int attempts) { vek::SetStartAttempts(Bus(), attempts); }

DeviceFactory& ProgramDeviceFactory() {
  static ProgramFactory factory;
  return factory;
}

// The pointer is loaded once, so the test and the dereference see the same factory even if another
// is installed in between. The returned reference is good for as long as that factory lives.
DeviceFactory& CTRL_DeviceFactory() {
  DeviceFactory* f = Installed().load();
  return f ? *f : ProgramDeviceFactory();
}

// No ownership is taken: the installed object must outlive its use. The returned pointer may be
// null; passing it back restores the earlier state, including the fallback to the program's
// factory.
DeviceFactory* CTRL_SetDeviceFactory(DeviceFactory* factory) {
  return Installed().exchange(factory);
}

// The log line is the sole report of a failure, and null still reaches the caller, who has to test
// it before use.
QELdrv* CTRL_CreateDevice(const DeviceRequest& request) {
  QELdrv* device = CTRL_DeviceFactory().Create(request);
  if (device == nullptr)
    LogPrint(GetLog(), AppLogCategories[kLogAutomat], "No %s device \"%s\" at %s", request.model,
             request.name, request.address);
  return device;
}

// The task is registered with a null argument, so it has to find its state elsewhere.
void CTRL_AddCycleTask(void (*task)(void*), const char* name) {
  Plotter().AddCycleCallback(task, nullptr);
  CTRL_DeviceFactory().CallbackAdded(name);
}
