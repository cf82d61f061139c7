/*
 * Carries the work the CANopen I/O boards have in common. Startup checks the identity, reads the
 * version and decides on a firmware update before it calls the virtual steps for PDO timing and
 * settings; a mismatch or an update stops the fieldbus and ends the start-up there. The number
 * stored by ReadVersion is the one UpdateIf compares with the newest file, so the version must be
 * read first. Boards tie variables to their process buffers through the Bind methods and describe
 * their channels with PointRows.
 */
#include "fieldbus/devices/io_board.h"

#include <cstdio>
#include <cstring>

#include "frameworklib/log.h"

namespace io_board {

bool IdentityMatches(const char* device_name, const char* prefix) {
  // The length test turns down the empty string that ReadIdentity gives for a failed read. The
  // prefix must not be null.
  if (device_name == nullptr || std::strlen(device_name) < 5) return false;
  return std::strncmp(device_name, prefix, 5) == 0;
}

int FirmwareNumber(const char (&version)[4]) {
  int number = 0;
  for (char c : version) {
    if (c < '0' || c > '9') break;
    number = number * 10 + (c - '0');
  }
  return number;
}

bool WantsUpdate(int board_number, int file_number, bool keeps_999) {
  if (keeps_999 && board_number == 999) return false;
  return file_number > board_number;
}

PointRows& PointRows::Add(int kind, const char* name) {
  rows_.push_back({kind, name});
  return *this;
}

PointRows& PointRows::Numbered(int width, const char* prefix, int count, const char* suffix) {
  // Short strings keep their characters inside the string object, so the stored pointers hold only
  // because the deque does not move its elements as it grows.
  for (int n = 1; n <= count; ++n)
    Add(width, names_.emplace_back(prefix + std::to_string(n) + suffix).c_str());
  return *this;
}

const ACC_POINT* PointRows::Data() {
  // The end marker goes into a copy, so more rows can be added after this call. The pointer lasts
  // until the next call or the end of this object.
  table_ = rows_;
  table_.push_back({points::kEnd, nullptr});
  return table_.data();
}

}  // namespace io_board

MakerBoard::MakerBoard(const char* name, int unit_id, const char* address, const Model& model,
                       FieldBusManager& manager)
    : QELdrv(name, unit_id), model_(model), manager_(&manager) {
  ACC_DEV* acc = address != nullptr ? CreateAccessor(&manager, Name(), address, this) : nullptr;
  if (acc != nullptr) {
    acc->supervision |= ACC_DEV::kNodeGuarding;
    if (model.model != nullptr) acc->SetFirmwareName(model.model);
    if (model.node_type != 0) {
      std::memset(acc->node_config, 0, sizeof acc->node_config);
      acc->node_config[0] = static_cast<std::uint8_t>(model.node_type);
    }
  }
}

std::string MakerBoard::ReadIdentity(int length) {
  ACC_DEV* acc = accessor();
  char text[65] = {};
  if (acc == nullptr || length <= 0 || length > 64) return {};
  const int got = acc->ReadSDO(0x1008, 0, length, text, true);
  // The buffer has one byte more than the longest read, and a failed or oversized read gives an
  // empty string.
  text[got > 0 && got <= length ? got : 0] = '\0';
  return text;
}

int MakerBoard::Mismatch(const std::string& identity, const char* model) {
  LogPrint(GetLog(), LogCategory(), "%s: device name \"%s\" is not a %s", Name(), identity.c_str(),
           model);
  StopFieldBus(manager_);
  return 8;
}

bool MakerBoard::ReadVersion(const char* model) {
  ACC_DEV* acc = accessor();
  char version[4] = {};
  const int got = acc != nullptr ? acc->ReadSDO(0x100A, 0, 4, version, true) : 0;
  if (got != 4) {
    LogPrint(GetLog(), LogCategory(), "%s: version object of %d bytes", Name(), got);
    // The bytes that did arrive stay in the version text, but the false result keeps Startup from
    // trying an update.
    for (int i = got < 0 ? 0 : got; i < 4; ++i) version[i] = '?';
  }
  char text[128];
  std::snprintf(text, sizeof text, "%s V%c%c%c%c", model, version[0], version[1], version[2],
                version[3]);
  SetVersionText(text);
  firmware_.store(io_board::FirmwareNumber(version), std::memory_order_release);
  return got == 4;
}

bool MakerBoard::UpdateIfNewer(bool keeps_999) {
  // UpdateIf takes a plain function pointer, which a capturing lambda cannot become, so each value
  // of the flag has its own lambda.
  return keeps_999 ? UpdateIf([](int board, int file) { return io_board::WantsUpdate(board, file, true); })
                   : UpdateIf([](int board, int file) { return io_board::WantsUpdate(board, file, false); });
}

bool MakerBoard::UpdateIf(bool (*wants)(int board_number, int file_number)) {
  ACC_DEV* acc = accessor();
  if (acc == nullptr) return false;
  std::string path;
  const int newest = acc->FindFirmware(&path);
  if (newest <= 0 || !wants(Firmware(), newest)) return false;
  // The call with null asks whether an update is possible, and must come before the bus is
  // stopped.
  if (acc->UpdateFirmware(nullptr) == 0) return false;  // this path cannot update: keep going
  LogPrint(GetLog(), LogCategory(), "%s: firmware %d updated from %s", Name(), Firmware(),
           path.c_str());
  StopFieldBus(manager_);
  acc->UpdateFirmware(path.c_str());
  return true;
}

int MakerBoard::Startup() {
  if (accessor() == nullptr) return 0;
  const std::string identity = ReadIdentity(17);
  if (!io_board::IdentityMatches(identity.c_str(), model_.prefix))
    return Mismatch(identity, model_.model);
  // An unreadable version never starts an update: the board keeps what it runs.
  if (ReadVersion(model_.model) && UpdateIfNewer(model_.keeps_999)) return 1;
  // The timing goes first, and a non-zero result from it skips the settings.
  if (const int r = WritePdoTiming(); r != 0) return r;
  return WriteSettings();
}

void MakerBoard::Refuse(const char* kind, int module, int point) {
  LogPrint(GetLog(), LogCategory(), "%s: no %s point %d:%d, binding refused", Name(), kind, module,
           point);
}

bool MakerBoard::BindInputBit(std::uint8_t* buffer, int size, int byte, int bit,
                              std::uint8_t* variable) {
  if (byte < 0 || byte >= size || bit < 0 || bit > 7 || variable == nullptr) return false;
  // The binding receives the address inside the buffer, so the buffer must live as long as the
  // binding. The destination comes first: the variable here, the buffer for outputs.
  MutableBindings().AddDigitalInput(variable, buffer + byte, bit);
  return true;
}

bool MakerBoard::BindOutputBit(std::uint8_t* buffer, int size, int byte, int bit,
                               const std::uint8_t* variable) {
  if (byte < 0 || byte >= size || bit < 0 || bit > 7 || variable == nullptr) return false;
  MutableBindings().AddDigitalOutput(buffer + byte, variable, bit);
  return true;
}

bool MakerBoard::BindInputWord(std::uint8_t* buffer, int size, int word, std::uint16_t* variable) {
  // The whole word must fit: an 8-byte buffer takes words 0 to 3, as word 4 would need 10 bytes.
  // The cast needs a buffer aligned for 16-bit access.
  if (word < 0 || 2 * word + 2 > size || variable == nullptr) return false;
  MutableBindings().AddAnalogInput(variable, reinterpret_cast<std::uint16_t*>(buffer + 2 * word));
  return true;
}

bool MakerBoard::BindOutputWord(std::uint8_t* buffer, int size, int word,
                                const std::uint16_t* variable) {
  if (word < 0 || 2 * word + 2 > size || variable == nullptr) return false;
  MutableBindings().AddAnalogOutput(reinterpret_cast<std::uint16_t*>(buffer + 2 * word), variable);
  return true;
}

void MakerBoard::WriteSetting(std::uint16_t index, std::uint8_t sub, int length,
                              std::uint64_t value) {
  if (ACC_DEV* acc = accessor()) acc->WriteValue(index, sub, length, value, nullptr);
}
