#include "fieldbus/devices/io_board.h"

#include <cstdio>
#include <cstring>

#include "frameworklib/log.h"

namespace io_board {

bool IdentityMatches(const char* device_name, const char* prefix) {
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

}  // namespace io_board

MakerBoard::MakerBoard(const char* name, int unit_id, const char* address, const Model& model,
                       FieldBusManager& manager)
    : QELdrv(name, unit_id), model_(model), manager_(&manager) {
  if (ACC_DEV* acc = CreateAccessor(&manager, Name(), address, this)) {
    acc->supervision |= ACC_DEV::kNodeGuarding;
    if (model.model != nullptr) acc->SetFirmwareName(model.model);
    if (model.node_type != 0) {
      std::memset(acc->node_config, 0, sizeof acc->node_config);
      acc->node_config[0] = static_cast<std::uint8_t>(model.node_type);
    }
  }
}

int MakerBoard::Startup() {
  ACC_DEV* acc = accessor();
  if (acc == nullptr) return 0;
  char identity[18] = {};
  const int got = acc->ReadSDO(0x1008, 0, 17, identity, true);
  identity[got > 0 && got <= 17 ? got : 0] = '\0';
  if (!io_board::IdentityMatches(identity, model_.prefix)) {
    LogPrint(GetLog(), LogCategory(), "%s: device name \"%s\" is not a %s", Name(), identity,
             model_.model);
    StopFieldBus(manager_);
    return 8;
  }

  char version[4] = {};
  const int version_bytes = acc->ReadSDO(0x100A, 0, 4, version, true);
  if (version_bytes != 4) {
    // An unreadable version never starts an update: the board keeps what it runs.
    LogPrint(GetLog(), LogCategory(), "%s: version object of %d bytes", Name(), version_bytes);
    for (int i = version_bytes < 0 ? 0 : version_bytes; i < 4; ++i) version[i] = '?';
  }
  char text[128];
  std::snprintf(text, sizeof text, "%s V%c%c%c%c", model_.model, version[0], version[1],
                version[2], version[3]);
  SetVersionText(text);
  firmware_ = io_board::FirmwareNumber(version);

  std::string path;
  const int newest = acc->FindFirmware(&path);
  if (version_bytes == 4 && newest > 0 &&
      io_board::WantsUpdate(firmware_, newest, model_.keeps_999) &&
      acc->UpdateFirmware(nullptr) != 0) {
    LogPrint(GetLog(), LogCategory(), "%s: firmware %d updated from %s", Name(), firmware_,
             path.c_str());
    StopFieldBus(manager_);
    acc->UpdateFirmware(path.c_str());
    return 1;
  }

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
