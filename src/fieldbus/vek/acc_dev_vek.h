#pragma once
// ACC_DEV_VEK: the accessor of a CANopen node on a CAN line of a VEK204 board. SDO access
// becomes board commands, transmit PDOs become process records in the board's buffer (flushed
// once per cycle), receive PDOs arrive from the board's callback thread.
//
// Boards are made on the first address naming them and shared by every accessor on them; the
// last accessor to go destroys its board. The board table belongs to the fieldbus manager's
// thread (devices are made and deleted there).

#include <array>
#include <memory>

#include "fieldbus/acc_dev.h"
#include "fieldbus/vek/vek204_board.h"

class FieldBusManager;

namespace vek {

constexpr const char* kPrefix = "vantel_vek:";
constexpr int kNodeType = 14;

struct VekAddress {
  int board = 0;
  int line = 0;
  int node = 0;
};
// "vantel_vek:B->canL:N": the board right after the prefix; the line from the last of "can0:",
// "can1:", "can3:" found (tested in that order), the node after it. False without the prefix, or
// for a board outside 1-32.
bool ParseVekAddress(const char* address, VekAddress* out);

// The board of a number in a manager's table; null when none is made.
VEK204Board* FindBoard(const FieldBusManager* manager, int board);
// Settings the factory gives boards it makes (the command-line switches, the parameters).
void SetBoardSettings(const BoardSettings& settings);
// How often each board of a manager is tried, 1 s apart, before its start gives the board up;
// taken at each start. 0: the boards' own (5).
void SetStartAttempts(const FieldBusManager& manager, int attempts);
int StartAttempts(const FieldBusManager& manager);

// The cabling order of CAN line 0 or 1 of a board, for the network scan at each start: node ids
// in cable order, 0 the board itself, 255 ends. The board must exist (an accessor made it);
// otherwise the layout is logged and dropped.
void SetLineLayout(FieldBusManager& manager, int board, int line, const std::uint8_t (&layout)[17]);

// Registers the "vantel_vek:" factory and the boards' transport with the manager.
void InstallVek(FieldBusManager& manager);

}  // namespace vek

class ACC_DEV_VEK final : public ACC_DEV {
 public:
  ACC_DEV_VEK(vek::VEK204Board* board, const vek::VekAddress& address);
  ~ACC_DEV_VEK() override;
  // The factory of "vantel_vek:" for the fieldbus manager.
  static std::unique_ptr<ACC_DEV> Create(FieldBusManager& manager, const char* address);

  bool SendPDOs() override;
  bool Shutdown() override { return true; }
  bool GoOffline() override;
  bool SendSDO(std::uint16_t index, std::uint8_t sub, int length, const void* data) override;
  int ReadSDO(std::uint16_t index, std::uint8_t sub, int length, void* buffer,
              bool raise_error) override;
  bool EnableRxPDO(int) override { return true; }
  // Null: the whole board is reset (its nodes lose their master meanwhile). 1.
  int UpdateFirmware(const char* file) override;

  vek::VEK204Board* Board() const { return board_; }

 private:
  void RaiseError(int code);
  vek::VEK204Board* board_;
};
