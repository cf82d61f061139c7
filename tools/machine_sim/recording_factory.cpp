/*
 * Takes the place of the device factory for its lifetime, answers the builders' requests and logs
 * them under a mutex for the test to read as copies. Create hands out a simulated board, a program
 * driver or null. Board names and line layouts are logged and then passed to the base class, while
 * callbacks, program starts and threshold actions are only logged. Find and FindDriver search the
 * log of created devices.
 */
#include "machine_sim/recording_factory.h"

#include <algorithm>

#include "fieldbus/fieldbus_manager.h"

namespace machine_sim {

RecordingFactory::RecordingFactory() : previous_(CTRL_SetDeviceFactory(this)) {}

// Restores the factory found at construction, so nested instances must be destroyed in reverse
// order.
RecordingFactory::~RecordingFactory() { CTRL_SetDeviceFactory(previous_); }

QELdrv* RecordingFactory::Create(const DeviceRequest& request) {
  SimBoard* device = nullptr;
  QELdrv* driver = nullptr;
  // Made outside the lock: a unit's constructor asks the factory for its parts (the moving roll,
  // the washer, the dual Z axis), which are recorded before the unit.
  if (std::find(missing_models.begin(), missing_models.end(), request.model) ==
      missing_models.end()) {
    if (real_drivers)
      driver = ProgramDeviceFactory().Create(request);
    else
      driver = device = new SimBoard(request, FieldBusManager::Instance());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A missing model is logged too, with both pointers null, which is how MissingDrivers finds it.
  // The log holds plain pointers and deletes nothing, so a device found later is usable only while
  // it still exists.
  created_.push_back({request.model, request.name, request.address,
                      request.options ? request.options : "", request.unit_id, device, driver});
  return driver;
}

void RecordingFactory::CallbackAdded(const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  callbacks_.emplace_back(name);
}

int RecordingFactory::StartProgram(const char* command_line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing is launched here; the caller gets the preset result.
  programs_.emplace_back(command_line);
  return program_result;
}

void RecordingFactory::SetThresholdAction(QELdrv* device, int input, int action, int threshold,
                                          int time_ms, int mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  actions_.push_back({device ? device->Name() : "", input, action, threshold, time_ms, mode});
}

void RecordingFactory::SetBoardName(int board, const char* name) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    board_names_.emplace_back(board, name ? name : "");
  }
  DeviceFactory::SetBoardName(board, name);
}

void RecordingFactory::SetLineLayout(int board, int line, const std::uint8_t (&layout)[17]) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    LineLayout l{board, line, {}};
    for (std::uint8_t node : layout) {
      // 255 ends the list: 3, 4, 255 is kept as nodes 3 and 4, while a layout without it keeps all
      // 17.
      if (node == 255) break;
      l.nodes.push_back(node);
    }
    layouts_.push_back(std::move(l));
  }
  DeviceFactory::SetLineLayout(board, line, layout);
}

std::vector<std::pair<int, std::string>> RecordingFactory::BoardNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return board_names_;
}
std::vector<RecordingFactory::LineLayout> RecordingFactory::LineLayouts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return layouts_;
}

std::vector<CreatedDevice> RecordingFactory::Created() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return created_;
}
std::vector<std::string> RecordingFactory::MissingDrivers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> missing;
  for (const CreatedDevice& d : created_)
    if (d.driver == nullptr) missing.push_back(d.name);
  return missing;
}
std::vector<std::string> RecordingFactory::Callbacks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return callbacks_;
}
std::vector<std::string> RecordingFactory::Programs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return programs_;
}
std::vector<ThresholdAction> RecordingFactory::Actions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return actions_;
}

SimBoard* RecordingFactory::Find(const char* name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Searches from the newest entry, so a name used twice yields the later device. With
  // real_drivers the board pointer is null even for a match, and FindDriver is the one to ask.
  for (auto it = created_.rbegin(); it != created_.rend(); ++it)
    if (it->name == name) return it->device;
  return nullptr;
}

QELdrv* RecordingFactory::FindDriver(const char* name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = created_.rbegin(); it != created_.rend(); ++it)
    if (it->name == name) return it->driver;
  return nullptr;
}

// Empties the logs only; missing_models, real_drivers and program_result stay as set.
void RecordingFactory::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  created_.clear();
  callbacks_.clear();
  programs_.clear();
  actions_.clear();
  board_names_.clear();
  layouts_.clear();
}

}  // namespace machine_sim
