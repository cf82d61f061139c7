#pragma once
// The three builds of the printer application bind three versions of the CANopen master
// library. The accessor and the bus start are the same for all; what differs is gathered here:
// how the card is opened and CAN initialised, the shape of two queue reads, whether a refused
// PDO write is repeated, and whether node firmware can be updated.
//
// One binding is installed per program (InstallXatBinding); the tests install each in turn.

#include <cstdint>

class ACC_DEV_XAT;
class FieldBusManager;

class XatBinding {
 public:
  virtual ~XatBinding() = default;
  // 4, 5 or 6.
  virtual int Version() const = 0;
  // The library file whose version is entered as "CANopen Library".
  virtual const char* LibraryFile() const = 0;
  // How often the bus start tries to open the card (1 s apart).
  virtual int OpenAttempts() const = 0;
  // One attempt to open the card; 0 and a non-zero handle on success.
  virtual std::int16_t OpenBoard(std::uint16_t* board) const = 0;
  // CAN on line 0 at the bit-rate index, the master's heartbeat time where the version takes
  // one.
  virtual std::int16_t InitCan(std::uint16_t board, std::uint8_t bitrate_index,
                               std::uint16_t heartbeat_ms) const = 0;
  virtual std::int16_t TakePdo(std::uint16_t board, std::uint8_t* node, std::uint8_t* pdo,
                               std::uint8_t* length, std::uint8_t* data) const = 0;
  virtual std::int16_t TakeSync(std::uint16_t board) const = 0;
  // One transmit PDO write, with the version's repetitions.
  virtual std::int16_t WritePdo(std::uint16_t board, std::uint8_t node, std::uint16_t pdo,
                                const std::uint8_t* data) const = 0;
  // The accessor's firmware-update operation: the result it returns for the file (null: the
  // question whether an update may be made).
  virtual int UpdateFirmware(const ACC_DEV_XAT& accessor, const char* file) const = 0;
  // Whether the build's boot thread installs a newer shell program (the x86 build does not).
  virtual bool InstallsShellUpdate() const = 0;
};

const XatBinding& XatBindingV4();
const XatBinding& XatBindingV5();
const XatBinding& XatBindingV6();

// Makes the binding the program's and registers the "ixxat_can:" accessor and the CANopen
// transport with the manager. Before the devices are made.
void InstallXatBinding(const XatBinding& binding, FieldBusManager& manager);
// The installed binding, or null.
const XatBinding* InstalledXatBinding();
