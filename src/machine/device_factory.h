#pragma once
// The seam through which the machine builders create their devices: a table of factories keyed
// by device model ("VEK184", "LXM32M", "SchneiderPLC" ...). The program's table holds every
// driver that exists; tests install their own factory to record what the builders ask for and
// to hand out simulated devices.
//
// Threads: the factory is installed and used while the machine control starts or stops (the
// automation loop is not running); the installed pointer itself is atomic.

#include <cstdint>

#include "frameworklib/automation/qeldrv.h"

// What a builder asks of a factory. The address is as the builder forms it ("vantel_vek:1->can0:9",
// "ixxat_can:83", "modbus:52"); options are the LXM32 and PLC factories' text ("" for none); the
// module list is VEK112's.
struct DeviceRequest {
  const char* model = "";
  const char* name = "";
  int unit_id = 0;
  const char* address = "";
  const char* options = "";
};

class DeviceFactory {
 public:
  virtual ~DeviceFactory() = default;
  // A new device (not yet registered), or null when there is no driver for the model or memory
  // ran out.
  virtual QELdrv* Create(const DeviceRequest& request) = 0;
  // A builder registered a cycle callback under this name.
  virtual void CallbackAdded(const char* /*name*/) {}
  // A builder starts an outside program without waiting; the program's factory runs it.
  virtual int StartProgram(const char* command_line);
  // The fold board's "AI Set Threshold Action" (five values, more than SetConfig carries).
  virtual void SetThresholdAction(QELdrv* device, int input, int action, int threshold, int time_ms,
                                  int mode);
  // The name of an Ethernet CAN master board, and the cabling order of one of its lines for the
  // network scan (node numbers, 0 for the board itself, ended by 255).
  virtual void SetBoardName(int board, const char* name);
  virtual void SetLineLayout(int board, int line, const std::uint8_t (&layout)[17]);
  // How often each Ethernet CAN master board is tried, 1 s apart, at the fieldbus start.
  virtual void SetBoardStartAttempts(int attempts);
};

// The program's factory: its table of device models and driver factories.
DeviceFactory& ProgramDeviceFactory();
// The factory builders use now.
DeviceFactory& CTRL_DeviceFactory();
// Installs a factory (null: the program's); returns the one installed before.
DeviceFactory* CTRL_SetDeviceFactory(DeviceFactory* factory);
// Creates a device through the installed factory; null is logged with the model and name.
QELdrv* CTRL_CreateDevice(const DeviceRequest& request);
// Registers a cycle callback of the machine and tells the installed factory its name.
void CTRL_AddCycleTask(void (*task)(void*), const char* name);
