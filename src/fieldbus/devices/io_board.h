#pragma once
// What the maker's CANopen I/O boards (and the third-party I/O modules) share: the accessor set-up
// of their constructors, the bounds-checked index bindings onto their process bytes, and the
// common start-up (identity prefix, version text, firmware decision) before each board writes
// its own PDO timing and settings.
//
// Threads: constructors and bindings run while the machine is set up; Startup on the fieldbus
// start thread (its SDOs block); the process buffers belong to the loop thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "fieldbus/acc_dev.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/qeldrv.h"

namespace io_board {

// The first five characters of the device name decide; a shorter name never matches.
bool IdentityMatches(const char* device_name, const char* prefix);
// The decimal value of the four version characters, read up to the first non-digit.
int FirmwareNumber(const char (&version)[4]);
// A newer file updates the board, except boards that keep firmware 999 (a service build).
bool WantsUpdate(int board_number, int file_number, bool keeps_999);

// A point table written as runs: the boards number their channels from one prefix ("D.IN:1" to
// "D.IN:8", the latches "D.IN:1-LATCH" on). The device copies the names when it sets the table.
class PointRows {
 public:
  PointRows& Row(const char* title) { return Add(points::kRow, title); }
  PointRows& Pdo(int kind) { return Add(kind, nullptr); }
  // One entry: a point of |kind| bits (a filler without a name), or a marker.
  PointRows& Add(int kind, const char* name);
  // count points of `width` bits named prefix + n + suffix, n from 1.
  PointRows& Numbered(int width, const char* prefix, int count, const char* suffix = "");
  // The table ended by kind 0, and its size for SetPointTable.
  const ACC_POINT* Data();
  std::size_t Bytes() const { return (rows_.size() + 1) * sizeof(ACC_POINT); }

 private:
  std::deque<std::string> names_;  // a deque keeps the names' addresses
  std::vector<ACC_POINT> rows_;
  std::vector<ACC_POINT> table_;
};

}  // namespace io_board

// The base of the maker's boards: identity, version and firmware at start-up, then the board's
// own PDO timing and settings.
class MakerBoard : public QELdrv {
 public:
  struct Model {
    const char* model;   // "VEK224": the firmware name and the version text's model
    const char* prefix;  // "VK224": the identity prefix
    int node_type;       // 0: the accessor's defaults are kept
    bool keeps_999;
  };

  int Startup() override;
  // Firmware number read by the last start-up (0 before).
  int Firmware() const { return firmware_.load(std::memory_order_acquire); }

 protected:
  // A null address makes a device without a bus.
  MakerBoard(const char* name, int unit_id, const char* address, const Model& model,
             FieldBusManager& manager);

  // The common start-up's steps, for boards whose start-up differs.
  std::string ReadIdentity(int length);
  // Logs, stops the fieldbus and gives the device-mismatch result.
  int Mismatch(const std::string& identity, const char* model);
  // Sets the version text "<model> Vxxxx" and the firmware number; false when unreadable.
  bool ReadVersion(const char* model);
  // True when a newer file was found and the board updated (the start must be repeated).
  bool UpdateIfNewer(bool keeps_999);
  // The same with the board's own rule: wants(board number, file number).
  bool UpdateIf(bool (*wants)(int board_number, int file_number));

  // Step 4: the board's PDO timing; step 5: its settings. A non-zero result ends the start-up.
  virtual int WritePdoTiming() { return 0; }
  virtual int WriteSettings() { return 0; }

  // Bit `bit` of byte `byte` of the process buffer; false (nothing bound) outside it.
  bool BindInputBit(std::uint8_t* buffer, int size, int byte, int bit, std::uint8_t* variable);
  bool BindOutputBit(std::uint8_t* buffer, int size, int byte, int bit,
                     const std::uint8_t* variable);
  bool BindInputWord(std::uint8_t* buffer, int size, int word, std::uint16_t* variable);
  bool BindOutputWord(std::uint8_t* buffer, int size, int word, const std::uint16_t* variable);
  void Refuse(const char* kind, int module, int point);
  // A setting write whose failure the board's start-up ignores.
  void WriteSetting(std::uint16_t index, std::uint8_t sub, int length, std::uint64_t value);

  const Model model_;
  FieldBusManager* manager_;
  std::atomic<int> firmware_{0};  // written by the start-up, read by callers' threads
};
