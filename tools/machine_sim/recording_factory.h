#pragma once
// A device factory for tests: it hands out simulated boards for every model (or, when asked, the
// program's own drivers) and keeps what the builders asked for (models, names, unit ids, addresses,
// options), the cycle callbacks they registered, the programs they started and the fold board's
// threshold actions.
//
// Threads: used while the machine control starts; read by the test afterwards.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "machine/device_factory.h"
#include "machine_sim/sim_board.h"

namespace machine_sim {

struct CreatedDevice {
  std::string model, name, address, options;
  int unit_id;
  SimBoard* device;  // null when the program's driver was made
  QELdrv* driver;    // what the builder got: the simulated board or the driver
};

struct ThresholdAction {
  std::string device;
  int input, action, threshold, time_ms, mode;
};

class RecordingFactory final : public DeviceFactory {
 public:
  RecordingFactory();
  ~RecordingFactory() override;

  QELdrv* Create(const DeviceRequest& request) override;
  void CallbackAdded(const char* name) override;
  int StartProgram(const char* command_line) override;
  void SetThresholdAction(QELdrv* device, int input, int action, int threshold, int time_ms,
                          int mode) override;
  // Recorded, and passed on to the fieldbus as the program's factory does.
  void SetBoardName(int board, const char* name) override;
  void SetLineLayout(int board, int line, const std::uint8_t (&layout)[17]) override;

  // Models for which Create answers null (a driver this program lacks).
  std::vector<std::string> missing_models;
  // Make the program's drivers (its device table) instead of simulated boards.
  bool real_drivers = false;
  // What StartProgram answers.
  int program_result = -1234567890;

  std::vector<CreatedDevice> Created() const;
  // The names of the devices asked for that nothing was made for.
  std::vector<std::string> MissingDrivers() const;
  std::vector<std::string> Callbacks() const;
  std::vector<std::string> Programs() const;
  std::vector<ThresholdAction> Actions() const;
  // Board names as (board, name); line layouts as (board, line, nodes up to the end marker).
  std::vector<std::pair<int, std::string>> BoardNames() const;
  struct LineLayout {
    int board, line;
    std::vector<int> nodes;
  };
  std::vector<LineLayout> LineLayouts() const;
  // The last device created under the name; null when none.
  SimBoard* Find(const char* name) const;
  QELdrv* FindDriver(const char* name) const;
  void Clear();

 private:
  DeviceFactory* previous_;
  mutable std::mutex mutex_;
  std::vector<CreatedDevice> created_;
  std::vector<std::string> callbacks_;
  std::vector<std::string> programs_;
  std::vector<ThresholdAction> actions_;
  std::vector<std::pair<int, std::string>> board_names_;
  std::vector<LineLayout> layouts_;
};

}  // namespace machine_sim
