#pragma once
// CANopen application layer constants (CiA 301): the predefined connection set, NMT, the SDO
// protocol's command specifiers and abort codes, and the objects of the communication profile.
// The one place for them: the master layer, the fieldbus code and the node simulators.

#include <cstdint>

namespace platform::canopen {

// Function codes of the predefined connection set; the node number is added.
constexpr std::uint16_t kCobNmt = 0x000;
constexpr std::uint16_t kCobSync = 0x080;
constexpr std::uint16_t kCobEmcy = 0x080;         // + node 1..127
constexpr std::uint16_t kCobTpdo1 = 0x180;        // PDOs a node transmits: 0x180, 0x280, ...
constexpr std::uint16_t kCobRpdo1 = 0x200;        // PDOs a node receives: 0x200, 0x300, ...
constexpr std::uint16_t kCobSdoResponse = 0x580;  // server to client
constexpr std::uint16_t kCobSdoRequest = 0x600;   // client to server
constexpr std::uint16_t kCobErrorControl = 0x700; // boot-up, heartbeat, node guarding

constexpr int kMaxNode = 127;

// NMT command specifiers (byte 0 of a frame on 0x000; byte 1 the node, 0 all nodes).
enum class NmtCommand : std::uint8_t {
  Start = 0x01,
  Stop = 0x02,
  EnterPreOperational = 0x80,
  ResetNode = 0x81,
  ResetCommunication = 0x82,
};

// NMT states as the error-control protocol reports them (bit 7 is the guarding toggle).
enum class NmtState : std::uint8_t {
  BootUp = 0x00,
  Stopped = 0x04,
  Operational = 0x05,
  PreOperational = 0x7F,
};

// SDO command byte: bits 7-5 the command specifier.
constexpr std::uint8_t kSdoCsMask = 0xE0;
// Client requests.
constexpr std::uint8_t kSdoCcsDownloadSegment = 0x00;
constexpr std::uint8_t kSdoCcsInitiateDownload = 0x20;
constexpr std::uint8_t kSdoCcsInitiateUpload = 0x40;
constexpr std::uint8_t kSdoCcsUploadSegment = 0x60;
constexpr std::uint8_t kSdoCsAbort = 0x80;
// Server responses.
constexpr std::uint8_t kSdoScsUploadSegment = 0x00;
constexpr std::uint8_t kSdoScsDownloadSegment = 0x20;
constexpr std::uint8_t kSdoScsInitiateUpload = 0x40;
constexpr std::uint8_t kSdoScsInitiateDownload = 0x60;
// Flags of the initiate command byte.
constexpr std::uint8_t kSdoSizeIndicated = 0x01;
constexpr std::uint8_t kSdoExpedited = 0x02;
// Segment command byte: toggle bit 4, unused bytes in bits 3-1, last segment bit 0.
constexpr std::uint8_t kSdoToggle = 0x10;
constexpr std::uint8_t kSdoLastSegment = 0x01;
constexpr int kSdoSegmentBytes = 7;
constexpr int kSdoExpeditedBytes = 4;

// SDO abort codes.
enum SdoAbort : std::uint32_t {
  kAbortToggle = 0x05030000,             // toggle bit not alternated
  kAbortTimeout = 0x05040000,            // SDO protocol timed out
  kAbortCommand = 0x05040001,            // command specifier not valid or unknown
  kAbortOutOfMemory = 0x05040005,
  kAbortUnsupportedAccess = 0x06010000,
  kAbortWriteOnly = 0x06010001,          // attempt to read a write-only object
  kAbortReadOnly = 0x06010002,           // attempt to write a read-only object
  kAbortNoObject = 0x06020000,           // object does not exist in the dictionary
  kAbortNotMappable = 0x06040041,
  kAbortMappingTooLong = 0x06040042,     // mapped objects exceed the PDO length
  kAbortParameterIncompatible = 0x06040043,
  kAbortHardware = 0x06060000,
  kAbortLengthMismatch = 0x06070010,     // length of service parameter does not match
  kAbortLengthTooHigh = 0x06070012,
  kAbortLengthTooLow = 0x06070013,
  kAbortNoSubIndex = 0x06090011,
  kAbortValueRange = 0x06090030,
  kAbortGeneral = 0x08000000,
  kAbortDataTransfer = 0x08000020,
  kAbortDeviceState = 0x08000022,        // data cannot be transferred in the present state
};

// Areas of the object dictionary.
constexpr std::uint16_t kCommunicationProfileFirst = 0x1000;
constexpr std::uint16_t kManufacturerAreaFirst = 0x2000;
// Objects of the communication profile. The PDO objects are per PDO: + PDO number - 1.
constexpr std::uint16_t k1000DeviceType = 0x1000;
constexpr std::uint16_t k1001ErrorRegister = 0x1001;
constexpr std::uint16_t k1008DeviceName = 0x1008;
constexpr std::uint16_t k100ASoftwareVersion = 0x100A;
constexpr std::uint16_t k100CGuardTime = 0x100C;
constexpr std::uint16_t k100DLifeTimeFactor = 0x100D;
constexpr std::uint16_t k1016ConsumerHeartbeatTime = 0x1016;
constexpr std::uint16_t k1017ProducerHeartbeatTime = 0x1017;
constexpr std::uint16_t k1018Identity = 0x1018;
constexpr std::uint16_t k1400RpdoCommunication = 0x1400;
constexpr std::uint16_t k1600RpdoMapping = 0x1600;
constexpr std::uint16_t k1800TpdoCommunication = 0x1800;
constexpr std::uint16_t k1A00TpdoMapping = 0x1A00;
constexpr std::uint16_t kPdoObjectsEnd = 0x1C00;  // first index after the PDO objects
// Sub-index 1 of a PDO's communication object: bit 31 set, the PDO does not exist.
constexpr std::uint32_t kPdoCobIdInvalid = 0x80000000;
constexpr std::uint32_t kCobIdMask = 0x7FF;

// Emergency error codes used by the layer and the simulator.
constexpr std::uint16_t kEmcyLifeGuardOrHeartbeat = 0x8130;
constexpr std::uint16_t kEmcyPdoLength = 0x8210;

// Index of a bit rate in the CANopen bit-timing table (0 1000, 1 800, 2 500, 3 250, 4 125,
// 6 50, 7 20, 8 10 kbit/s); 0 kbit/s for an index without a rate.
constexpr std::uint32_t BitRateOfIndex(int index) {
  constexpr std::uint32_t kRates[] = {1000, 800, 500, 250, 125, 0, 50, 20, 10};
  return index >= 0 && index < 9 ? kRates[index] : 0;
}

}  // namespace platform::canopen
