/*
 * Holds the fixed tables for an LXM32 drive on CANopen and the small functions that hand them out
 * or search them. Error, warning and motor tables turn numeric codes into text. Dictionary,
 * mapping, communication and start-up tables describe the drive's objects and PDOs, while the
 * point tables give names to the bits those PDOs carry, so a point table and its mapping must
 * change together. The tables are constant and shared by all callers; those returned as bare
 * pointers end in a zero row, those returned as spans do not. The bit-name functions first reduce
 * the operating mode to 0 to 7, then build text bit by bit in the caller's buffer.
 */
#include "fieldbus/devices/lxm32_tables.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "frameworklib/errors.h"

namespace lxm32 {
namespace {

// Short name that keeps the flag column of the table below narrow. Two rows carry it, 0xA302 and
// 0xA303 for the hardware limit switches; the software limit switch rows 0xA31E and 0xA31F hold 0
// like the rest. The rows must stay in strictly ascending code order, because FindDriveError does
// a binary search on them: a row added out of place may not be found, and may hide others as well.
constexpr int kContinue = kErrorContinue;

// Generic texts stand for codes whose rows the drive maker describes only by their group.
constexpr DriveErrorRow kDriveErrors[] = {
    {0x1100, "$u|Parameter out of permissible value range", 0},
    {0x1101, "$u|Parameter does not exist", 0},
    {0x1102, "$u|Parameter does not exist", 0},
    {0x1103, "$u|Parameter write not permissible (READ only)", 0},
    {0x1104, "$u|Write access denied (no access authorization)", 0},
    {0x1106, "$u|Command not permissible while power stage is enabled", 0},
    {0x110A, "$u|System error detected: No bootloader available", 0},
    {0x110B, "$u|Configuration error detected", 0},
    {0x111E, "$u|Parameter or system configuration error detected", 0},
    {0x111F, "$u|Parameter or system configuration error detected", 0},
    {0x1120, "$u|Parameter or system configuration error detected", 0},
    {0x1121, "$u|Parameter or system configuration error detected", 0},
    {0x1122, "$u|Parameter or system configuration error detected", 0},
    {0x1123, "$u|Parameter or system configuration error detected", 0},
    {0x1124, "$u|Parameter or system configuration error detected", 0},
    {0x1125, "$u|Parameter or system configuration error detected", 0},
    {0x1300, "$u|Safety function STO activated (STO_A, STO_B)", 0},
    {0x1301, "$u|STO_A and STO_B different level", 0},
    {0x1302, "$u|Safety function STO activated while power stage enabled", 0},
    {0x1311, "$u|Parameter or system configuration error detected", 0},
    {0x1312, "$u|Parameter or system configuration error detected", 0},
    {0x1501, "$u|Parameter or system configuration error detected", 0},
    {0x1502, "$u|Parameter or system configuration error detected", 0},
    {0x1503, "$u|Parameter or system configuration error detected", 0},
    {0x1621, "$u|Parameter or system configuration error detected", 0},
    {0x1A00, "$u|System error detected: FIFO memory overflow", 0},
    {0x1A01, "$u|Motor has been changed (different type of motor)", 0},
    {0x1A03, "$u|System error detected: Hardware and firmware do not match", 0},
    {0x1B00, "$u|System error detected: Incorrect parameters for motor and power stage", 0},
    {0x1B02, "$u|System error detected: motor and power stage configuration", 0},
    {0x1B04, "$u|System error detected: motor and power stage configuration", 0},
    {0x1B05, "$u|System error detected: motor and power stage configuration", 0},
    {0x1B06, "$u|System error detected: motor and power stage configuration", 0},
    {0x1B07, "$u|System error detected: motor and power stage configuration", 0},
    {0x1B08, "$u|System error detected: motor and power stage configuration", 0},
    {0x1B09, "$u|System error detected: motor and power stage configuration", 0},
    {0x1B0A, "$u|System error detected: motor and power stage configuration", 0},
    {0x1B0B, "$u|System error detected: motor and power stage configuration", 0},
    {0x1B0C, "$u|System error detected: motor and power stage configuration", 0},
    {0x1B0D, "$u|System error detected: motor and power stage configuration", 0},
    {0x1B0E, "$u|System error detected: motor and power stage configuration", 0},
    {0x2300, "$u|Power stage overcurrent", 0},
    {0x2301, "$u|Braking resistor overcurrent", 0},
    {0x3100, "$u|Missing mains supply, undervoltage or overvoltage of mains supply", 0},
    {0x3200, "$u|DC bus overvoltage", 0},
    {0x3201, "$u|DC bus undervoltage (switch-off threshold)", 0},
    {0x3202, "$u|DC bus undervoltage (Quick Stop threshold)", 0},
    {0x3206, "$u|Undervoltage DC bus, mains supply missing, power stage disabled", 0},
    {0x3300, "$u|Nominal voltage of motor lower than DC bus voltage", 0},
    {0x4100, "$u|Power stage overtemperature", 0},
    {0x4101, "$u|Power stage temperature warning", 0},
    {0x4102, "$u|Power stage overload (I2t)", 0},
    {0x4200, "$u|Device overtemperature", 0},
    {0x4300, "$u|Motor overtemperature", 0},
    {0x4301, "$u|Motor temperature warning", 0},
    {0x4302, "$u|Motor overload (I2t)", 0},
    {0x4303, "$u|No thermal sensor connected to motor", 0},
    {0x4304, "$u|Motor thermal monitoring not available", 0},
    {0x4402, "$u|Braking resistor overload (I2t > 100%)", 0},
    {0x4403, "$u|Braking resistor overload warning (I2t > 75%)", 0},
    {0x5102, "$u|Motor encoder supply voltage", 0},
    {0x5200, "$u|Error detected at connection to motor encoder", 0},
    {0x5201, "$u|Error detected in motor encoder communication", 0},
    {0x5202, "$u|Motor encoder is not supported", 0},
    {0x5203, "$u|Error detected in communication with motor encoder", 0},
    {0x5204, "$u|Connection to motor encoder lost", 0},
    {0x5206, "$u|Communication with motor encoder disturbed", 0},
    {0x5207, "$u|Function not supported by motor encoder", 0},
    {0x5302, "$u|Commutation error detected", 0},
    {0x5430, "$u|Motor encoder reports an error", 0},
    {0x5431, "$u|Motor encoder reports an error", 0},
    {0x5432, "$u|Motor encoder reports an error", 0},
    {0x5433, "$u|Motor encoder reports an error", 0},
    {0x5434, "$u|Motor encoder reports an error", 0},
    {0x5435, "$u|Motor encoder reports an error", 0},
    {0x5436, "$u|Motor encoder reports an error", 0},
    {0x5437, "$u|Motor encoder reports an error", 0},
    {0x5438, "$u|Motor encoder reports an error", 0},
    {0x5439, "$u|Motor encoder reports an error", 0},
    {0x543B, "$u|Motor encoder reports an error", 0},
    {0x543E, "$u|Motor encoder reports an error", 0},
    {0x543F, "$u|Motor encoder reports an error", 0},
    {0x5441, "$u|Motor encoder reports an error", 0},
    {0x5442, "$u|Motor encoder reports an error", 0},
    {0x5443, "$u|Motor encoder reports an error", 0},
    {0x5444, "$u|Motor encoder reports an error", 0},
    {0x5445, "$u|Motor encoder reports an error", 0},
    {0x5446, "$u|Motor encoder reports an error", 0},
    {0x5447, "$u|Motor encoder reports an error", 0},
    {0x5448, "$u|Motor encoder reports an error", 0},
    {0x5449, "$u|Motor encoder reports an error", 0},
    {0x544A, "$u|Motor encoder reports an error", 0},
    {0x544B, "$u|Motor encoder reports an error", 0},
    {0x544C, "$u|Motor encoder reports an error", 0},
    {0x544D, "$u|Motor encoder reports an error", 0},
    {0x544E, "$u|Motor encoder reports an error", 0},
    {0x544F, "$u|Motor encoder reports an error", 0},
    {0x5451, "$u|Motor encoder reports an error", 0},
    {0x5452, "$u|Motor encoder reports an error", 0},
    {0x5453, "$u|Motor encoder reports an error", 0},
    {0x5454, "$u|Motor encoder reports an error", 0},
    {0x5455, "$u|Motor encoder reports an error", 0},
    {0x5456, "$u|Motor encoder reports an error", 0},
    {0x5457, "$u|Motor encoder reports an error", 0},
    {0x5462, "$u|Motor encoder reports an error", 0},
    {0x5500, "$u|Safety module reports an error", 0},
    {0x5501, "$u|Safety module reports an error", 0},
    {0x5502, "$u|Safety module reports an error", 0},
    {0x5503, "$u|Safety module reports an error", 0},
    {0x5504, "$u|Safety module reports an error", 0},
    {0x5505, "$u|Safety module reports an error", 0},
    {0x5506, "$u|Safety module reports an error", 0},
    {0x5600, "$u|Motor connection phase error", 0},
    {0x5603, "$u|Commutation error", 0},
    {0x6102, "$u|System error detected: internal software error", 0},
    {0x6103, "$u|System error detected: internal software error", 0},
    {0x6104, "$u|System error detected: internal software error", 0},
    {0x6105, "$u|System error detected: internal software error", 0},
    {0x6106, "$u|System error detected: internal software error", 0},
    {0x6107, "$u|System error detected: internal software error", 0},
    {0x6108, "$u|System error detected: internal software error", 0},
    {0x6109, "$u|System error detected: internal software error", 0},
    {0x610A, "$u|System error detected: internal software error", 0},
    {0x610D, "$u|System error detected: internal software error", 0},
    {0x610E, "$u|System error detected: internal software error", 0},
    {0x610F, "$u|System error detected: internal software error", 0},
    {0x6111, "$u|System error detected: internal software error", 0},
    {0x6112, "$u|System error detected: internal software error", 0},
    {0x6113, "$u|System error detected: internal software error", 0},
    {0x6114, "$u|System error detected: internal software error", 0},
    {0x6115, "$u|System error detected: internal software error", 0},
    {0x7100, "$u|System error detected: Power stage data not valid", 0},
    {0x7110, "$u|Motor or encoder data not valid", 0},
    {0x7111, "$u|Motor or encoder data not valid", 0},
    {0x7112, "$u|Motor or encoder data not valid", 0},
    {0x7114, "$u|Motor or encoder data not valid", 0},
    {0x7120, "$u|Invalid motor data", 0},
    {0x7121, "$u|Error detected in communication with motor encoder", 0},
    {0x7122, "$u|Invalid motor data in encoder", 0},
    {0x7124, "$u|Motor or encoder data not valid", 0},
    {0x7125, "$u|Motor or encoder data not valid", 0},
    {0x7129, "$u|Motor or encoder data not valid", 0},
    {0x712C, "$u|Motor or encoder data not valid", 0},
    {0x712D, "$u|Motor or encoder data not valid", 0},
    {0x712F, "$u|Motor or encoder data not valid", 0},
    {0x7132, "$u|Motor or encoder data not valid", 0},
    {0x7133, "$u|Motor or encoder data not valid", 0},
    {0x7134, "$u|Motor or encoder data not valid", 0},
    {0x7135, "$u|Motor or encoder data not valid", 0},
    {0x7136, "$u|Motor or encoder data not valid", 0},
    {0x7137, "$u|Motor or encoder data not valid", 0},
    {0x7138, "$u|Motor or encoder data not valid", 0},
    {0x7139, "$u|Motor or encoder data not valid", 0},
    {0x713A, "$u|Motor or encoder data not valid", 0},
    {0x7200, "$u|System error detected: Calibration of analog/digital converter", 0},
    {0x7320, "$u|Position detection error detected (encoder)", 0},
    {0x7321, "$u|Position detection error detected (encoder)", 0},
    {0x7327, "$u|Position detection error detected (encoder)", 0},
    {0x7328, "$u|Position detection error detected (encoder)", 0},
    {0x7329, "$u|Position detection error detected (encoder)", 0},
    {0x732A, "$u|Position detection error detected (encoder)", 0},
    {0x732B, "$u|Position detection error detected (encoder)", 0},
    {0x732C, "$u|Position detection error detected (encoder)", 0},
    {0x732D, "$u|Position detection error detected (encoder)", 0},
    {0x732E, "$u|Position detection error detected (encoder)", 0},
    {0x732F, "$u|Position detection error detected (encoder)", 0},
    {0x7330, "$u|Position detection error detected (encoder)", 0},
    {0x7331, "$u|Position detection error detected (encoder)", 0},
    {0x7335, "$u|Position detection error detected (encoder)", 0},
    {0x733F, "$u|Position detection error detected (encoder)", 0},
    {0x7340, "$u|Position detection error detected (encoder)", 0},
    {0x7341, "$u|Position detection error detected (encoder)", 0},
    {0x7342, "$u|Position detection error detected (encoder)", 0},
    {0x7343, "$u|Position detection error detected (encoder)", 0},
    {0x7344, "$u|Position detection error detected (encoder)", 0},
    {0x7345, "$u|Position detection error detected (encoder)", 0},
    {0x7346, "$u|Position detection error detected (encoder)", 0},
    {0x7347, "$u|Position detection error detected (encoder)", 0},
    {0x7348, "$u|Position detection error detected (encoder)", 0},
    {0x7349, "$u|Position detection error detected (encoder)", 0},
    {0x734A, "$u|Position detection error detected (encoder)", 0},
    {0x734B, "$u|Position detection error detected (encoder)", 0},
    {0x734C, "$u|Position detection error detected (encoder)", 0},
    {0x734D, "$u|Position detection error detected (encoder)", 0},
    {0x7601, "$u|Encoder module reports an error", 0},
    {0x7602, "$u|Encoder module reports an error", 0},
    {0x7603, "$u|Encoder module reports an error", 0},
    {0x7604, "$u|Encoder module reports an error", 0},
    {0x7605, "$u|Encoder module reports an error", 0},
    {0x7606, "$u|Encoder module reports an error", 0},
    {0x7607, "$u|Encoder module reports an error", 0},
    {0x7608, "$u|Encoder module reports an error", 0},
    {0x7609, "$u|Encoder module reports an error", 0},
    {0x760A, "$u|Encoder module reports an error", 0},
    {0x760C, "$u|Encoder module reports an error", 0},
    {0x760D, "$u|Encoder module reports an error", 0},
    {0x760E, "$u|Encoder module reports an error", 0},
    {0x760F, "$u|Encoder module reports an error", 0},
    {0x7610, "$u|Encoder module reports an error", 0},
    {0x7611, "$u|Encoder module reports an error", 0},
    {0x7612, "$u|Encoder module reports an error", 0},
    {0x7613, "$u|Encoder module reports an error", 0},
    {0x7614, "$u|Encoder module reports an error", 0},
    {0x7615, "$u|Encoder module reports an error", 0},
    {0x7616, "$u|Encoder module reports an error", 0},
    {0x7617, "$u|Encoder module reports an error", 0},
    {0x7618, "$u|Encoder module reports an error", 0},
    {0x7619, "$u|Encoder module reports an error", 0},
    {0x761A, "$u|Encoder module reports an error", 0},
    {0x761B, "$u|Encoder module reports an error", 0},
    {0x761C, "$u|Encoder module reports an error", 0},
    {0x761D, "$u|Encoder module reports an error", 0},
    {0x761E, "$u|Encoder module reports an error", 0},
    {0x761F, "$u|Encoder module reports an error", 0},
    {0x7620, "$u|Encoder module reports an error", 0},
    {0x7621, "$u|Encoder module reports an error", 0},
    {0x7622, "$u|Encoder module reports an error", 0},
    {0x7623, "$u|Encoder module reports an error", 0},
    {0x7624, "$u|Encoder module reports an error", 0},
    {0x7625, "$u|Encoder module reports an error", 0},
    {0x7626, "$u|Encoder module reports an error", 0},
    {0x7627, "$u|Encoder module reports an error", 0},
    {0x7628, "$u|Encoder module reports an error", 0},
    {0x7629, "$u|Encoder module reports an error", 0},
    {0x7701, "$u|Encoder module reports an error", 0},
    {0x7702, "$u|Encoder module reports an error", 0},
    {0x7703, "$u|Encoder module reports an error", 0},
    {0x7704, "$u|Encoder module reports an error", 0},
    {0x7705, "$u|Encoder module reports an error", 0},
    {0x7706, "$u|Encoder module reports an error", 0},
    {0x7707, "$u|Encoder module reports an error", 0},
    {0x7708, "$u|Encoder module reports an error", 0},
    {0x7709, "$u|Encoder module reports an error", 0},
    {0x770A, "$u|Encoder module reports an error", 0},
    {0x7900, "$u|Option module reports an error", 0},
    {0x7901, "$u|Option module reports an error", 0},
    {0x7903, "$u|Option module reports an error", 0},
    {0x7904, "$u|Option module reports an error", 0},
    {0x7905, "$u|Option module reports an error", 0},
    {0x7906, "$u|Option module reports an error", 0},
    {0x7A05, "$u|Option module reports an error", 0},
    {0x7A06, "$u|Option module reports an error", 0},
    {0x7A07, "$u|Option module reports an error", 0},
    {0x7A08, "$u|Option module reports an error", 0},
    {0x7A09, "$u|Option module reports an error", 0},
    {0x7A0A, "$u|Option module reports an error", 0},
    {0x7A0B, "$u|Option module reports an error", 0},
    {0x7A0C, "$u|Option module reports an error", 0},
    {0x7A0D, "$u|Option module reports an error", 0},
    {0x7A0E, "$u|Option module reports an error", 0},
    {0x7A0F, "$u|Option module reports an error", 0},
    {0x7A10, "$u|Option module reports an error", 0},
    {0x7A11, "$u|Option module reports an error", 0},
    {0x7A12, "$u|Option module reports an error", 0},
    {0x7A13, "$u|Option module reports an error", 0},
    {0x8110, "$u|CANopen: Overflow of internal receive queue", 0},
    {0x8120, "$u|CANopen: CAN controller in error passive", 0},
    {0x8130, "$u|CANopen: Heartbeat or Life Guard error", 0},
    {0x8131, "$u|Fieldbus: Heartbeat or Life Guard error", 0},
    {0x8140, "$u|CANopen: CAN controller was in bus off, communication possible again", 0},
    {0x8141, "$u|CANopen: CAN controller in bus off", 0},
    {0x8142, "$u|Fieldbus: CAN controller in bus off", 0},
    {0x8281, "$u|Fieldbus communication error detected", 0},
    {0x8282, "$u|Fieldbus communication error detected", 0},
    {0x8283, "$u|Fieldbus communication error detected", 0},
    {0x8284, "$u|Fieldbus communication error detected", 0},
    {0x8291, "$u|Fieldbus communication error detected", 0},
    {0x8292, "$u|Fieldbus communication error detected", 0},
    {0x8293, "$u|Fieldbus communication error detected", 0},
    {0x8294, "$u|Fieldbus communication error detected", 0},
    {0x82A0, "$u|Fieldbus communication error detected", 0},
    {0x82A1, "$u|Fieldbus communication error detected", 0},
    {0x82B1, "$u|Fieldbus communication error detected", 0},
    {0x82B2, "$u|Fieldbus communication error detected", 0},
    {0xA060, "$u|Calculated velocity too high for operating mode Electronic Gear", 0},
    {0xA061, "$u|Position change in reference value for operating mode Electronic Gear too high",
     0},
    {0xA065, "$u|Electronic gear or process value error detected", 0},
    {0xA066, "$u|Electronic gear or process value error detected", 0},
    {0xA067, "$u|Electronic gear or process value error detected", 0},
    {0xA068, "$u|Electronic gear or process value error detected", 0},
    {0xA069, "$u|Electronic gear or process value error detected", 0},
    {0xA06B, "$u|Electronic gear or process value error detected", 0},
    {0xA300, "$u|Braking procedure after HALT request still active", 0},
    {0xA301, "$u|Drive in operating state Quick Stop Active", 0},
    {0xA302, "$u|Positive limit switch reached", kContinue},
    {0xA303, "$u|Negative limit switch reached", kContinue},
    {0xA304, "$u|Both limit switches active", 0},
    {0xA305, "$u|Power stage cannot be enabled in operating state Not Ready To Switch On", 0},
    {0xA306, "$u|Stop by user-initiated software stop", 0},
    {0xA307, "$u|Interruption by internal software stop", 0},
    {0xA308, "$u|Drive is in operating state Fault or Fault Reaction Active", 0},
    {0xA309, "$u|Drive not in operating state Operation Enabled", 0},
    {0xA30A, "$u|Requested function not possible in the active operating mode", 0},
    {0xA30B, "$u|Operation not possible in the current operating state", 0},
    {0xA30C, "$u|Command not permissible in the current operating mode", 0},
    {0xA30D, "$u|Motion or operating state error detected", 0},
    {0xA30E, "$u|Motion or operating state error detected", 0},
    {0xA30F, "$u|Motion or operating state error detected", 0},
    {0xA310, "$u|Motion or operating state error detected", 0},
    {0xA311, "$u|Motion or operating state error detected", 0},
    {0xA312, "$u|Motion or operating state error detected", 0},
    {0xA313, "$u|Position overtravel, reference point is therefore no longer defined", 0},
    {0xA314, "$u|No reference point", 0},
    {0xA315, "$u|Homing active", 0},
    {0xA316, "$u|Overflow during calculation of acceleration", 0},
    {0xA317, "$u|Motor is not at a standstill", 0},
    {0xA318, "$u|Operating mode active (x_end = 0)", 0},
    {0xA319, "$u|Motion or operating state error detected", 0},
    {0xA31A, "$u|Motion or operating state error detected", 0},
    {0xA31B, "$u|Halt requested", 0},
    {0xA31C, "$u|Invalid position setting with software limit switch", 0},
    {0xA31D, "$u|Velocity range exceeded (CTRL_v_max, M_n_max)", 0},
    {0xA31E, "$u|Positive software limit switch triggered", 0},
    {0xA31F, "$u|Negative software limit switch triggered", 0},
    {0xA320, "$u|Following error", 0},
    {0xA321, "$u|Motion or operating state error detected", 0},
    {0xA322, "$u|Motion or operating state error detected", 0},
    {0xA323, "$u|Motion or operating state error detected", 0},
    {0xA324, "$u|Motion or operating state error detected", 0},
    {0xA325, "$u|Motion or operating state error detected", 0},
    {0xA326, "$u|Motion or operating state error detected", 0},
    {0xA329, "$u|Motion or operating state error detected", 0},
    {0xA32A, "$u|Motion or operating state error detected", 0},
    {0xA32B, "$u|Motion or operating state error detected", 0},
    {0xA32C, "$u|Motion or operating state error detected", 0},
    {0xA32D, "$u|Motion or operating state error detected", 0},
    {0xA32E, "$u|Motion or operating state error detected", 0},
    {0xA32F, "$u|Motion or operating state error detected", 0},
    {0xA330, "$u|Motion or operating state error detected", 0},
    {0xA332, "$u|Motion or operating state error detected", 0},
    {0xA333, "$u|Motion or operating state error detected", 0},
    {0xA334, "$u|Motion or operating state error detected", 0},
    {0xA336, "$u|Motion or operating state error detected", 0},
    {0xA337, "$u|Motion or operating state error detected", 0},
    {0xA338, "$u|Motion or operating state error detected", 0},
    {0xA339, "$u|Motion or operating state error detected", 0},
    {0xA33A, "$u|Motion or operating state error detected", 0},
    {0xA33C, "$u|Motion or operating state error detected", 0},
    {0xA33D, "$u|Motion or operating state error detected", 0},
    {0xA33E, "$u|Motion or operating state error detected", 0},
    {0xA33F, "$u|Motion or operating state error detected", 0},
    {0xA340, "$u|Motion or operating state error detected", 0},
    {0xA341, "$u|Motion or operating state error detected", 0},
    {0xA342, "$u|Motion or operating state error detected", 0},
    {0xA343, "$u|Motion or operating state error detected", 0},
    {0xA344, "$u|Motion or operating state error detected", 0},
    {0xA347, "$u|Motion or operating state error detected", 0},
    {0xA348, "$u|Motion or operating state error detected", 0},
    {0xA349, "$u|Motion or operating state error detected", 0},
    {0xA34A, "$u|Motion or operating state error detected", 0},
    {0xA34B, "$u|Motion or operating state error detected", 0},
    {0xA34C, "$u|Motion or operating state error detected", 0},
    {0xA34D, "$u|Motion or operating state error detected", 0},
    {0xA34E, "$u|Motion or operating state error detected", 0},
    {0xA34F, "$u|Motion or operating state error detected", 0},
    {0xA350, "$u|Motion or operating state error detected", 0},
    {0xA351, "$u|Motion or operating state error detected", 0},
    {0xA352, "$u|Motion or operating state error detected", 0},
    {0xA353, "$u|Motion or operating state error detected", 0},
    {0xA354, "$u|Motion or operating state error detected", 0},
    {0xA355, "$u|Motion or operating state error detected", 0},
    {0xA356, "$u|Motion or operating state error detected", 0},
    {0xA357, "$u|Motion or operating state error detected", 0},
    {0xA358, "$u|Motion or operating state error detected", 0},
    {0xA359, "$u|Motion or operating state error detected", 0},
    {0xA35A, "$u|Motion or operating state error detected", 0},
    {0xA35B, "$u|Motion or operating state error detected", 0},
    {0xB100, "$u|Fieldbus: invalid request", 0},
    {0xB101, "$u|Fieldbus: invalid request", 0},
    {0xB102, "$u|Fieldbus: invalid request", 0},
    {0xB103, "$u|Fieldbus: invalid request", 0},
    {0xB104, "$u|Fieldbus: invalid request", 0},
    {0xB105, "$u|Fieldbus: invalid request", 0},
    {0xB106, "$u|Fieldbus: invalid request", 0},
    {0xB107, "$u|Fieldbus: invalid request", 0},
    {0xB108, "$u|Fieldbus: invalid request", 0},
    {0xB120, "$u|Fieldbus: invalid request", 0},
    {0xB121, "$u|Fieldbus: invalid request", 0},
    {0xB122, "$u|Fieldbus: invalid request", 0},
    {0xB123, "$u|Fieldbus: invalid request", 0},
    {0xB124, "$u|Fieldbus: invalid request", 0},
    {0xB400, "$u|Fieldbus module reports an error", 0},
    {0xB401, "$u|Fieldbus module reports an error", 0},
    {0xB402, "$u|Fieldbus module reports an error", 0},
    {0xB403, "$u|Fieldbus module reports an error", 0},
    {0xB404, "$u|Fieldbus module reports an error", 0},
    {0xB405, "$u|Fieldbus module reports an error", 0},
    {0xB406, "$u|Fieldbus module reports an error", 0},
    {0xB407, "$u|Fieldbus module reports an error", 0},
    {0xB700, "$u|Drive Profile Lexium: no dmControl, refA or refB has been mapped.", 0},
    {0xB702, "$u|Drive Profile Lexium: invalid mapping of the process data", 0},
};

// Each value is a single bit of a 32-bit word, so several rows can apply to one word at once. For
// example, 0x60000 holds both 0x20000 and 0x40000, high motor temperature and high power stage
// temperature. The last value, 0x80000000, needs the full unsigned 32-bit range. No zero row ends
// the table, since Warnings() passes its length along.
constexpr WarningRow kWarnings[] = {
    {0x4, "Out of range"},
    {0x10, "Active operating mode"},
    {0x100, "Following warning limit reached"},
    {0x400, "Inputs STO_A and/or STO_B"},
    {0x2000, "Low DC bus or phase missing"},
    {0x10000, "Integrated encoder failure"},
    {0x20000, "High motor temperature"},
    {0x40000, "High power stage temperature"},
    {0x200000, "Optional fieldbus module"},
    {0x400000, "Optional encoder module"},
    {0x800000, "Optional safety module"},
    {0x20000000, "Braking resistor overload"},
    {0x40000000, "Power stage overload"},
    {0x80000000, "Motor overload"},
};

// The ids are not in ascending order (15632101 comes last), which is fine for the linear search in
// MotorTypeName but rules out a binary one.
constexpr MotorTypeRow kMotorTypes[] = {
    {15723101, "BMI0703P16A"},
    {15732101, "BMI1002P16A"},
    {15632101, "BMI1002P32A"},
};

// Rows run in ascending order of object index and sub-index, and the row with a null text marks
// the end. ParameterDictionary() returns a bare pointer, so without that last row a reader would
// run past the array. Some objects that travel in the PDOs have no row here, among them 6040h,
// 6041h, 6061h, 6064h, 606Ch and 300Bh sub 1, so looking them up in this table ends at the null
// text.
constexpr DictionaryEntry kParameters[] = {
    {0x3006, 3, "Drive setting 3006h sub 3"},
    {0x3006, 6, "Drive setting 3006h sub 6"},
    {0x3006, 7, "ScalePOSdenom: position scaling denominator"},
    {0x3006, 8, "ScalePOSnum: position scaling numerator"},
    {0x3006, 13, "RAMP_v_jerk: jerk limitation"},
    {0x3006, 61, "Drive setting 3006h sub 61"},
    {0x3006, 64, "MON_p_win_usr: standstill window"},
    {0x3007, 1, "IOfunct_DI0: function of digital input DI0"},
    {0x3007, 2, "IOfunct_DI1: function of digital input DI1"},
    {0x3007, 3, "IOfunct_DI2: function of digital input DI2"},
    {0x3007, 4, "IOfunct_DI3: function of digital input DI3"},
    {0x3008, 15, "Digital input states"},
    {0x3008, 17, "Digital output states"},
    {0x300B, 2, "Position register 1 start"},
    {0x300B, 3, "Position register 2 start"},
    {0x300B, 4, "Position register 1 mode"},
    {0x300B, 5, "Position register 2 mode"},
    {0x300B, 8, "Position register 1 value"},
    {0x300B, 10, "Position register 2 value"},
    {0x300B, 12, "Position register channel 1"},
    {0x300B, 13, "Position register channel 2"},
    {0x300B, 14, "Position register channel 1 source"},
    {0x300B, 15, "Position register channel 2 source"},
    {0x300B, 18, "Forward position register value 1"},
    {0x300B, 19, "Forward position register value 2"},
    {0x300B, 20, "Reverse position register value 1"},
    {0x300B, 21, "Reverse position register value 2"},
    {0x300D, 2, "Motor type"},
    {0x300D, 6, "M_I_max: maximum current of the motor"},
    {0x3011, 12, "CTRL_I_max"},
    {0x3028, 11, "HMp_setP: position for position setting"},
    {0x3041, 11, "Drive setting 3041h sub 11"},
    {0x3041, 12, "Drive setting 3041h sub 12"},
    {0x3041, 13, "Drive setting 3041h sub 13"},
    {0x3041, 14, "Drive setting 3041h sub 14"},
    {0x6060, 0, "Modes of operation"},
    {0x6071, 0, "Target torque"},
    {0x607A, 0, "Target position"},
    {0x6081, 0, "Profile velocity"},
    {0x6083, 0, "Profile acceleration"},
    {0x6084, 0, "Profile deceleration"},
    {0x6087, 0, "Torque slope"},
    {0x6098, 0, "Homing method"},
    {0x6099, 1, "Homing speed during search for switch"},
    {0x6099, 2, "Homing speed during search for zero"},
    {0x60FF, 0, "Target velocity"},
    {0, 0, nullptr},
};

// Continues the digital input rows of kParameters, which stop at sub 4 for DI3. The rule is
// sub-index = input number + 1, so DI4 sits at sub 5.
constexpr DictionaryEntry kIoFunctions[] = {
    {0x3007, 5, "IOfunct_DI4: function of digital input DI4"},
    {0, 0, nullptr},
};

// Both rows also stand in kParameters with the same texts, so a change to either text has to be
// made in both tables. Note the order: the denominator has the lower sub-index, 7, and the
// numerator has 8.
constexpr DictionaryEntry kEncoder[] = {
    {0x3006, 7, "ScalePOSdenom: position scaling denominator"},
    {0x3006, 8, "ScalePOSnum: position scaling numerator"},
    {0, 0, nullptr},
};

// These six sub-indexes are the same ones that the two LXM32M mappings place in PDOs: 1, 5 and 53
// on the way in, 36, 46 and 55 on the way out. The outputs 36 and 46 are mapped only in the analog
// variant.
constexpr DictionaryEntry kIom1[] = {
    {0x304F, 1, "IOM1 AI11 value"},
    {0x304F, 5, "IOM1 AI12 value"},
    {0x304F, 36, "IOM1 AQ11 value"},
    {0x304F, 46, "IOM1 AQ12 value"},
    {0x304F, 53, "IOM1 digital inputs"},
    {0x304F, 55, "IOM1 digital outputs"},
    {0, 0, nullptr},
};

// This is object 305Bh sub 2, a different object from 300Dh sub 2, which kParameters lists as the
// motor type.
constexpr DictionaryEntry kMotor[] = {
    {0x305B, 2, "M_Motortype"},
    {0, 0, nullptr},
};

// A mapping entry: object, sub-index, bits.
constexpr std::uint32_t Map(std::uint16_t index, std::uint8_t sub, std::uint8_t bits) {
  // Packs the entry as CANopen expects it: index in the upper 16 bits, sub-index in the next 8,
  // length in bits in the lowest 8. Map(0x6041, 0, 16) gives 0x60410010 and Map(0x3008, 15, 16)
  // gives 0x30080F10. The index is widened before the shift, because as a plain int an index of
  // 0x8000 or more would be shifted into the sign bit. The length is in bits, not bytes, and the
  // entries of one PDO may add up to 64 at most.
  return static_cast<std::uint32_t>(index) << 16 | static_cast<std::uint32_t>(sub) << 8 | bits;
}

// Kind 2: a PDO the drive transmits (our receive PDO); kind 1: one it receives.
constexpr PdoMapRecord kBaseMapping[] = {
    {2, 1, {Map(0x6041, 0, 16), Map(0x300B, 1, 16), Map(0x6064, 0, 32)}},
    {2, 2, {Map(0x6061, 0, 8)}},
    {2, 3, {Map(0x6064, 0, 32), Map(0x606C, 0, 32)}},
    {2, 4, {Map(0x3008, 15, 16)}},
    {1, 1, {Map(0x300B, 12, 16), Map(0x300B, 13, 16), Map(0x3008, 17, 16)}},
    {1, 2, {Map(0x607A, 0, 32), Map(0x6081, 0, 32)}},
    {1, 3, {Map(0x6083, 0, 32), Map(0x6084, 0, 32)}},
    {1, 4, {Map(0x6040, 0, 16), Map(0x6071, 0, 16), Map(0x60FF, 0, 32)}},
    {0, 0, {}},
};

// Uses the same pair (1, 3) as the ramp row of the base table, so that PDO carries either
// acceleration and deceleration or the two position register values, not both. The layout stays at
// two 32-bit values, which is why kRampPoints and kPositionRegisterPoints differ in their names
// alone. With this mapping in force the ramps 6083h and 6084h are no longer part of the process
// data.
constexpr PdoMapRecord kAnticipationMapping[] = {
    {1, 3, {Map(0x300B, 8, 32), Map(0x300B, 10, 32)}},
    {0, 0, {}},
};

// Both rows keep the entries of the base table in front and append the IOM1 objects behind them,
// so the base signals stay at their old bit positions. PDO (1, 1) grows from 48 to 64 bits and PDO
// (2, 4) from 16 to 64, which leaves no room for further entries in either.
constexpr PdoMapRecord kLxm32mMapping[] = {
    {1, 1, {Map(0x300B, 12, 16), Map(0x300B, 13, 16), Map(0x3008, 17, 16), Map(0x304F, 55, 16)}},
    {2, 4, {Map(0x3008, 15, 16), Map(0x304F, 53, 16), Map(0x304F, 1, 16), Map(0x304F, 5, 16)}},
    {0, 0, {}},
};

// PDO (1, 1) is already full with four 16-bit entries, so the analog outputs take the place of the
// position register channels 300Bh sub 12 and 13. Those two objects then no longer travel in the
// PDO. The digital outputs remain at bits 32 and 48 as in kLxm32mMapping, and the (2, 4) row is
// the same in both tables.
constexpr PdoMapRecord kLxm32mAnalogMapping[] = {
    {1, 1, {Map(0x304F, 36, 16), Map(0x304F, 46, 16), Map(0x3008, 17, 16), Map(0x304F, 55, 16)}},
    {2, 4, {Map(0x3008, 15, 16), Map(0x304F, 53, 16), Map(0x304F, 1, 16), Map(0x304F, 5, 16)}},
    {0, 0, {}},
};

// Columns in use are index, sub-index, size in bytes and value. The size agrees with the mapping:
// 300Bh sub 12 is 2 bytes here and 16 bits there, while the register values in sub 18 to 21 take
// 4. The two position registers get the same settings except for their mode, 0 for the first in
// sub 4 and 1 for the second in sub 5. Rows are not sorted by sub-index (12 and 13 stand before 4
// and 5), so a search cannot rely on their order. The zero row ends the list.
constexpr ObjectRecord kStartupObjects[] = {
    {0x3006, 61, 2, nullptr, 1, nullptr}, {0x3006, 3, 2, nullptr, 0, nullptr},
    {0x3041, 11, 2, nullptr, 3, nullptr}, {0x3041, 12, 2, nullptr, 1, nullptr},
    {0x3041, 13, 2, nullptr, 1, nullptr}, {0x3041, 14, 2, nullptr, 7, nullptr},
    {0x300B, 2, 2, nullptr, 1, nullptr},  {0x300B, 3, 2, nullptr, 1, nullptr},
    {0x300B, 12, 2, nullptr, 2, nullptr}, {0x300B, 13, 2, nullptr, 2, nullptr},
    {0x300B, 4, 2, nullptr, 0, nullptr},  {0x300B, 5, 2, nullptr, 1, nullptr},
    {0x300B, 14, 2, nullptr, 2, nullptr}, {0x300B, 15, 2, nullptr, 2, nullptr},
    {0x300B, 18, 4, nullptr, 0, nullptr}, {0x300B, 19, 4, nullptr, 0, nullptr},
    {0x300B, 20, 4, nullptr, 0, nullptr}, {0x300B, 21, 4, nullptr, 0, nullptr},
    {0, 0, 0, nullptr, 0, nullptr},
};

// PDO markers: receive PDO n is 100 + n, transmit PDO n is 110 + n.
constexpr int kRx1 = points::kFirstRxPdo, kRx2 = kRx1 + 1, kRx3 = kRx1 + 2, kRx4 = kRx1 + 3;
// Transmit markers are 111 to 114 and receive markers 101 to 104, so the two ranges do not meet.
// In the point tables they share a column with bit widths, none of which comes near 100; a new
// width has to stay clear of these values. A kTx marker belongs to kind 1 in the mapping tables, a
// kRx marker to kind 2.
constexpr int kTx1 = points::kFirstTxPdo, kTx2 = kTx1 + 1, kTx3 = kTx1 + 2, kTx4 = kTx1 + 3;
// Marks a heading inside a point table. It takes up no bits: the entries below kRx1 in
// kStatusPoints add up to exactly 64 when the kRow entry is left out.
constexpr int kRow = points::kRow;

// Entries follow the mapped objects in order, lowest bit first. Under kRx1 the sixteen single bits
// are 6041h, then come 16 bits for 300Bh sub 1 and 32 for 6064h, 64 in all; a negative width
// counts by its size. Under kRx2 the mode takes 8 bits and an unnamed entry covers the other 56.
// Adding, removing or widening one entry shifts the names of all later bits of the same PDO.
constexpr ACC_POINT kStatusPoints[] = {
    {kRx1, nullptr},
    {kRow, "Status"},
    {1, "Ready"},
    {1, "On"},
    {1, "Enable"},
    {1, "Fault"},
    {1, "Vset"},
    {1, "QuickStop"},
    {1, "Disabled"},
    {1, "Warning"},
    {1, "Halt"},
    {1, "Remote"},
    {1, "Target"},
    {1, "Bit11"},
    {1, "Steady/NewTarget"},
    {1, "Error"},
    {1, "End"},
    {1, "Ref.Done"},
    {16, "PosReg"},
    {-32, "Encoder latch"},
    {kRx2, nullptr},
    {8, "OpMode"},
    {56, nullptr},
    {kRx3, nullptr},
    {-32, "Encoder"},
    {-32, "Actual speed"},
    {0, nullptr},
};

// The PDOs need not appear in number order, since each marker starts a new one: here transmit PDO
// 4 stands before PDO 2. Ten named bits plus an unnamed gap of 6 fill the 16 bits of the control
// word 6040h, which puts "Torque" exactly on 6071h and "Jog speed" on 60FFh. Without the gap both
// would start 6 bits too early.
constexpr ACC_POINT kParameterPoints[] = {
    {kTx4, nullptr},
    {kRow, "Parms and cmds"},
    {1, "On"},
    {1, "Power"},
    {1, "QuickStop"},
    {1, "Enable"},
    {1, "New target"},
    {1, "Immediate"},
    {1, "Relative pos."},
    {1, "Fault reset"},
    {1, "Halt"},
    {1, "Chg on Setp"},
    {6, nullptr},
    {-16, "Torque"},
    {-32, "Jog speed"},
    {kTx2, nullptr},
    {-32, "Move position"},
    {32, "Move speed"},
    {0, nullptr},
};

// Fits the base mapping of transmit PDO 3, with 6083h in the first 32 bits and 6084h in the
// second.
constexpr ACC_POINT kRampPoints[] = {
    {kTx3, nullptr},
    {-32, "Acceleration"},
    {-32, "Deceleration"},
    {0, nullptr},
};

// Fits transmit PDO 3 as mapped by kAnticipationMapping, so this table goes with that mapping and
// kRampPoints with the base one. Paired the other way round, a register position would be shown as
// an acceleration.
constexpr ACC_POINT kPositionRegisterPoints[] = {
    {kTx3, nullptr},
    {-32, "PosReg 1"},
    {-32, "PosReg 2"},
    {0, nullptr},
};

// The unnamed 32 bits under kTx1 step over the two position register channels, so D.OUT:1 is bit
// 32 of the PDO, the lowest bit of 3008h sub 17. The lists stop at the last signal in use: no
// filler is given for the rest of either PDO.
constexpr ACC_POINT kBaseIoPoints[] = {
    {kRx4, nullptr}, {kRow, "I/O"}, {1, "D.IN:1"},  {1, "D.IN:2"},  {1, "D.IN:3"}, {1, "D.IN:4"},
    {kTx1, nullptr}, {32, nullptr}, {1, "D.OUT:1"}, {1, "D.OUT:2"}, {0, nullptr},
};

// Unnamed gaps bring each group to the start of its mapped object. Under kRx4, 5 inputs + 11 and 4
// inputs + 12 fill two 16-bit words, and the two analog inputs complete the 64 bits. Under kTx1,
// two analog values are followed by 3 outputs + 13 and 2 outputs + 14, again 64 bits. The first
// two output entries match 304Fh sub 36 and 46 of kLxm32mAnalogMapping. When an input or output is
// added, the gap behind it must shrink by one.
constexpr ACC_POINT kLxm32mIoPoints[] = {
    {kRx4, nullptr}, {kRow, "I/O"},     {1, "D.IN:1"},     {1, "D.IN:2"},    {1, "D.IN:3"},
    {1, "D.IN:4"},   {1, "D.IN:5"},     {11, nullptr},     {1, "D.IN:10"},   {1, "D.IN:11"},
    {1, "D.IN:12"},  {1, "D.IN:13"},    {12, nullptr},     {-16, "A.IN:11"}, {-16, "A.IN:12"},
    {kTx1, nullptr}, {-16, "A.OUT:11"}, {-16, "A.OUT:12"}, {1, "D.OUT:1"},   {1, "D.OUT:2"},
    {1, "D.OUT:3"},  {13, nullptr},     {1, "D.OUT:10"},   {1, "D.OUT:11"},  {14, nullptr},
    {0, nullptr},
};

// The array position is the bit number, so all 16 places must be filled. The space at the end of
// each name is the separator, since JoinBits adds none of its own. The entries for bits 10 and 12
// are reached in mode 0 alone, because StatusBitName gives those bits other names in the remaining
// modes that it names.
constexpr const char* kCommonStatusNames[16] = {
    "READY ", "ON ",     "ENABLE ", "FAULT ", "VSET ", "QSTOP ", "DISABLED ", "WARNING ",
    "HALT ",  "REMOTE ", "10 ",     "11 ",    "12 ",   "ERROR ", "END ",      "REF "};

// Expects a bit from 0 to 15 and a mode that has been through KnownMode. It returns a literal and
// never null, so the result can go straight to a %s format.
const char* StatusBitName(int bit, int mode) {
  // In these modes no bit gets a name, not even the common ones, so StatusBitNames yields an empty
  // text whatever the status word holds. ControlBitName has no such exit and still names bits in
  // modes 2, 5 and 7.
  if (mode == 2 || mode == 5 || mode == 7) return "";
  // Mode 0 falls through to the table and shows this bit as the plain number 10.
  if (bit == 10 && mode != 0) return "TARGET ";
  // The meaning of bit 12 depends on the operating mode. With status 0x1427, bits 0, 1, 2, 5, 10
  // and 12 are set: mode 1 gives "READY ON ENABLE QSTOP TARGET T.ACK ", while mode 3 ends in
  // "STEADY " instead of "T.ACK ".
  if (bit == 12) {
    switch (mode) {
      case 1:
        return "T.ACK ";
      case 3:
      case 4:
        return "STEADY ";
      case 6:
        return "REF.DONE ";
      // Of the modes 0 to 7 only 0 gets here, as 2, 5 and 7 have already returned. It takes the
      // table's "12 ".
      default:
        break;
    }
  }
  return kCommonStatusNames[bit];
}

// Takes the same range of bits and modes as StatusBitName and returns a literal in every case. The
// tests run from the bits with a fixed name to those that depend on the mode, and later tests rely
// on the earlier ones having returned. Control 0x021F has bits 0 to 4 and 9 set: mode 1 gives "ON
// POWER QSTOP ENABLE SETPOINT CH_ON_SETP ", mode 3 gives "ON POWER QSTOP ENABLE 4 SETPOINT " and
// mode 4 gives "ON POWER QSTOP ENABLE 4 9 ".
const char* ControlBitName(int bit, int mode) {
  static constexpr const char* kLow[4] = {"ON ", "POWER ", "QSTOP ", "ENABLE "};
  // Plain numbers for bits that have no name in a mode. The full 16 places let the bit number be
  // used as the index without an offset.
  static constexpr const char* kNumbers[16] = {"0 ",  "1 ",  "2 ",  "3 ", "4 ",  "5 ",
                                               "6 ",  "7 ",  "8 ",  "9 ", "10 ", "11 ",
                                               "12 ", "13 ", "14 ", "15 "};
  // The first nine places are padding so that the index equals the bit number. They are not read,
  // because bits 0 to 8 have returned before this table is used.
  static constexpr const char* kBits[16] = {
      "", "",      "",       "",       "",       "",       "",       "",
      "", "BIT9 ", "BIT10 ", "BIT11 ", "BIT12 ", "BIT13 ", "BIT14 ", "BIT15 "};
  // Bits 0 to 3 have the same names in every mode, and this test also keeps the index inside the
  // four entries of kLow.
  if (bit < 4) return kLow[bit];
  // Bits 7 and 8 are fixed as well. They are taken out here so that the ranges 4 to 6 and 9 to 15
  // can be handled as blocks below.
  if (bit == 7) return "RESET ";
  if (bit == 8) return "HALT ";
  if (bit >= 4 && bit <= 6) {
    // In mode 1 all three bits have names: 4 is SETPOINT, 5 is IMMEDIATE and 6 is RELATIVE.
    if (mode == 1) return bit == 4 ? "SETPOINT " : bit == 5 ? "IMMEDIATE " : "RELATIVE ";
    if (mode == 3 && bit == 6) return "RELATIVE ";
    if (mode == 6 && bit == 4) return "START ";
    // Mode 0 ends up here too, so its bits 4 to 6 show as bare numbers, whereas its bits 9 to 15
    // show as "BIT9 " and so on.
    return kNumbers[bit];
  }
  // Bits 9 to 15.
  if (mode == 0) return kBits[bit];
  // Bit 9 has its own name in modes 1 and 3. SETPOINT therefore stands for bit 4 in mode 1 but for
  // bit 9 in mode 3, so the text can only be read together with the mode.
  if (mode == 1 && bit == 9) return "CH_ON_SETP ";
  if (mode == 3 && bit == 9) return "SETPOINT ";
  // The other high bits of modes 1 and 3 use the BITn form, as in mode 0.
  if (mode == 1 || mode == 3) return kBits[bit];
  // Modes 2, 4, 5, 6 and 7 show bits 9 to 15 as bare numbers.
  return kNumbers[bit];
}

// Writes the names of the set bits one after another, starting with bit 0, and leaves a terminated
// text in the buffer for any size above zero. The name callback gets a bit number from 0 to 15 and
// must return a non-null string. Being a template, it accepts the capturing lambdas of its two
// callers directly.
template <class Name>
void JoinBits(std::uint16_t word, char* out, std::size_t size, Name name) {
  // With size 0 there is no room even for the terminator, so the buffer is not touched at all.
  // Without this check the next line would write outside it.
  if (size == 0) return;
  // Gives an empty string when no bit is set, as the loop then writes nothing.
  out[0] = '\0';
  std::size_t used = 0;
  for (int bit = 0; bit < 16; ++bit) {
    // A bit that is set but has an empty name passes this test, adds 0 characters and leaves the
    // position where it was.
    if (!(word & (1u << bit))) continue;
    // The position and the remaining size move together, so the terminator of the previous name is
    // overwritten by the next one. The remaining size is at least 1 here, because the loop stops
    // as soon as a name does not fit.
    const int n = std::snprintf(out + used, size - used, "%s", name(bit));
    // snprintf returns the length it wanted to write, so a sum equal to or above the size means
    // the name was cut. The part that fitted stays in the buffer, terminated. With size 8 and bits
    // 0 and 1 of a status word, "READY " takes 6, "ON " would make 9, and the result is "READY O".
    // The negative case is tested first, since the cast would turn it into a huge number.
    if (n < 0 || used + static_cast<std::size_t>(n) >= size) break;
    used += static_cast<std::size_t>(n);
  }
}

// Maps everything outside 0 to 7, negative values included, to 0. OperatingModeName needs this to
// stay within its eight names, and the bit-name functions then treat an unknown mode like mode 0:
// both -1 and 8 become 0.
int KnownMode(int mode) { return mode >= 0 && mode <= 7 ? mode : 0; }

}  // namespace

// The span refers to the static array itself and includes every row up to 0xB702. Since there is
// no end row, loops must use the span's size and not look for a null text.
std::span<const DriveErrorRow> DriveErrors() { return kDriveErrors; }

// Returns the row for exactly this code, or null when the table has none, so callers must check
// the result before using it. The row is part of the static table: it stays valid for the whole
// run and must not be freed. Its text still has the leading "$u|".
const DriveErrorRow* FindDriveError(std::uint16_t code) {
  const auto* end = std::end(kDriveErrors);
  // Finds the first row whose code is not below the one asked for, halving the range at each step.
  // This works only while the table is sorted. The comparison takes a row on the left and a bare
  // code on the right, so no dummy row has to be built for the search.
  const auto* it =
      std::lower_bound(std::begin(kDriveErrors), end, code,
                       [](const DriveErrorRow& r, std::uint16_t c) { return r.code < c; });
  // The first test must come first: for 0xFFFF the search ends behind the last row, which may not
  // be read. The second sorts out gaps: 0x1105 is not listed, the search stops at 0x1106, the
  // codes differ and the result is null.
  return it != end && it->code == code ? it : nullptr;
}

// Returns all rows with their length. A caller that wants the texts for a warning word has to test
// every row against it, because more than one bit can be set.
std::span<const WarningRow> Warnings() { return kWarnings; }

// Compares the id with each row in turn, which is cheap for so few motors and does not depend on
// their order.
const char* MotorTypeName(std::uint32_t id) {
  for (const MotorTypeRow& m : kMotorTypes)
    if (m.id == id) return m.name;
  // An unknown id gives an empty string and not null, so the result can be printed without a
  // check. Callers can recognise an unknown motor by the empty text.
  return "";
}

// These five getters return the static arrays without a length. Walk them until the text is null;
// the pointers stay valid for the whole run.
const DictionaryEntry* ParameterDictionary() { return kParameters; }
const DictionaryEntry* IoFunctionDictionary() { return kIoFunctions; }
const DictionaryEntry* EncoderDictionary() { return kEncoder; }
const DictionaryEntry* Iom1Dictionary() { return kIom1; }
const DictionaryEntry* MotorDictionary() { return kMotor; }

// Builds the rows anew on each call and returns them by value, because two of them depend on the
// arguments. The other getters here hand out shared constant tables instead. The arguments are
// stored as given, with no range check.
CommRows PdoCommunication(int encoder_inhibit, int iom_inhibit) {
  // Kind and number in the first two columns are the same pair as in the mapping tables. The
  // identifiers are the CANopen default bases, which rise by 0x100 per PDO: 0x180 to 0x480 for
  // kind 2 and 0x200 to 0x500 for kind 1. They contain no node number. An inhibit time limits how
  // often a sender transmits, so the arguments go to PDOs the drive sends: PDO 3 with position and
  // speed, and PDO 4 with the inputs. The kind 1 rows hold -1 in both last columns. A zero row
  // ends the list.
  return CommRows{{
      {2, 1, 0x180, 255, 0, 0},
      {2, 2, 0x280, 255, 0, 0},
      {2, 3, 0x380, 255, encoder_inhibit, 0},
      {2, 4, 0x480, 255, iom_inhibit, 0},
      {1, 1, 0x200, 255, -1, -1},
      {1, 2, 0x300, 255, -1, -1},
      {1, 3, 0x400, 255, -1, -1},
      {1, 4, 0x500, 255, -1, -1},
      {0, 0, 0, 0, 0, 0},
  }};
}

// The complete set, with a row for each of the eight PDOs in PdoCommunication. The tables returned
// by the next two functions hold just the rows that differ from it.
const PdoMapRecord* BaseMapping() { return kBaseMapping; }
const PdoMapRecord* AnticipationMapping() { return kAnticipationMapping; }
// Chooses between two variants with the same two PDOs. With true, transmit PDO 1 carries the two
// analog outputs; with false it keeps the position register channels there. The digital outputs
// and the whole input PDO are the same either way.
const PdoMapRecord* Lxm32mMapping(bool analog_outputs) {
  return analog_outputs ? kLxm32mAnalogMapping : kLxm32mMapping;
}
// Read the rows until the one with index 0. Each object listed also has a text in kParameters, so
// ParameterDictionary() can be used to name it.
const ObjectRecord* StartupObjects() { return kStartupObjects; }

// Belongs to receive PDOs 1 to 3 of the base mapping. Like the five getters below, it returns a
// static table that ends at the entry with width 0; a null name is not the end, since PDO markers
// and unnamed gaps have one too.
const ACC_POINT* StatusPoints() { return kStatusPoints; }
const ACC_POINT* ParameterPoints() { return kParameterPoints; }
// Use this table or the next one, not both, as the two describe the same 64 bits of transmit PDO
// 3.
const ACC_POINT* RampPoints() { return kRampPoints; }
const ACC_POINT* PositionRegisterPoints() { return kPositionRegisterPoints; }
// This and the LXM32M table both cover receive PDO 4 and transmit PDO 1, so the choice has to
// follow the mapping in use: the base mapping for this one, an LXM32M mapping for the other.
const ACC_POINT* BaseIoPoints() { return kBaseIoPoints; }
const ACC_POINT* Lxm32mIoPoints() { return kLxm32mIoPoints; }

// State names separated by commas, with a comma after the last one too. No numbers are given, so a
// name is found by its place alone: counting from 0, IDLE is 0, HOME_INIT 1, JOG_INIT 7, MOVE_INIT
// 16 and TORQUE_INIT 27. A name inserted in the middle moves all later ones by one. The compiler
// joins the lines into a single string, so each line must end with its comma or two names would
// run together.
const char kPhaseStates[] =
    "IDLE,HOME_INIT,HOME_WAIT_POWER,HOME_WAIT_OPMODE,HOME_WAIT_START,HOME_WAIT_END,HOME_END,"
    "JOG_INIT,JOG_WAIT_POWER,JOG_WAIT_OPMODE,JOG_WAIT_START,JOG_WAIT_RELEASE,JOG_WAIT_END,JOG_END,"
    "JOG_HALT_ACK,JOG_HALT_WAIT,MOVE_INIT,MOVE_WAIT_POWER,MOVE_START,MOVE_START_ACK,"
    "MOVE_CHECK_NOT_TARGET,MOVE_WAIT,MOVE_END,MOVE_HALT_ACK,MOVE_HALT_WAIT,MOVE_QUICKSTOP_ACK,"
    "MOVE_QUICKSTOP_WAIT,TORQUE_INIT,TORQUE_WAIT_POWER,TORQUE_WAIT_OPMODE,TORQUE_WAIT_START,"
    "TORQUE_WAIT_RELEASE,TORQUE_WAIT_END,TORQUE_END,TORQUE_HALT_ACK,TORQUE_HALT_WAIT,";

// Writes the names of the set status bits to out, which must have room for size characters. A text
// that does not fit is cut but still terminated, and nothing tells the caller about it.
void StatusBitNames(std::uint16_t status, int mode, char* out, std::size_t size) {
  // The mode is reduced once, before the loop, so the same valid value applies to all 16 bits. The
  // lambda carries it along, because JoinBits passes nothing but the bit number.
  const int m = KnownMode(mode);
  JoinBits(status, out, size, [m](int bit) { return StatusBitName(bit, m); });
}

// Same buffer rules as StatusBitNames, but for the control word. Here every set bit leaves some
// text in every mode, at least its number, so the result is empty only for a control word of 0 or
// a buffer with no room for more than the terminator.
void ControlBitNames(std::uint16_t control, int mode, char* out, std::size_t size) {
  const int m = KnownMode(mode);
  JoinBits(control, out, size, [m](int bit) { return ControlBitName(bit, m); });
}

// Modes 2 and 5 have no name in the table and come back as their digits. An unknown mode is
// reported as "NONE", just like mode 0, so a caller that must tell them apart has to look at the
// number itself.
const char* OperatingModeName(int mode) {
  static constexpr const char* kNames[8] = {
      "NONE",   "PROFILE_POSITION",     "2", "PROFILE_VELOCITY", "PROFILE_TORQUE", "5",
      "HOMING", "INTERPOLATED_POSITION"};
  return kNames[KnownMode(mode)];
}

}  // namespace lxm32
