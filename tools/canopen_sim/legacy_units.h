#pragma once
// The two PLC units of the older machine generation as simulated nodes: the motion unit (node
// 103) and the ink-supply unit (node 104).
//
// Process data as the program maps it: the program's transmit PDO k (COB 200h + 100h (k-1) +
// node) lands in object 2000h + k - 1, the unit's own transmit PDO k (COB 180h + 100h (k-1) +
// node) carries object 2100h + k - 1; each is one 64-bit little-endian word, so bit n of the
// program's view is bit n mod 64 of PDO n div 64. The status object 2510h sub 0 (20 or 28 bytes)
// is read, the parameter object 2500h sub 0 (100 or 88 bytes) written; their multi-byte fields
// are big-endian.
//
// Both units keep every parameter object received, report errors through the "Error flag" and
// the error number and answer the "Reset error" handshake (or not); their objects fail by
// request. The motion unit runs its X, Y and Z handshakes with a start delay and a duration per
// kind (or never), the encoder handshake, drive faults that clear once X has been enabled for a
// set time, the capping and wiper flags after their command bits, and the measured carriage speed
// (status value, bytes 4-7 of its status object) after the speed of the last X move.
//
// Threads: the node calls in from the bus and the network's ticker, tests from their own; one
// mutex guards each unit.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "canboot_sim/boot_loader.h"
#include "canopen_sim/sim_network.h"

namespace canopen_sim {

inline constexpr int kLegacyMotionNode = 103;
inline constexpr int kLegacyInkSupplyNode = 104;
inline constexpr std::uint16_t kLegacyStatusObject = 0x2510;
inline constexpr std::uint16_t kLegacyParameterObject = 0x2500;

// What both units share.
class LegacyUnitNode : public SimNode::Application {
 public:
  ~LegacyUnitNode() override;
  LegacyUnitNode(const LegacyUnitNode&) = delete;
  LegacyUnitNode& operator=(const LegacyUnitNode&) = delete;

  SimNode& Node() { return node_; }

  // The unit's inputs as the program receives them (bits 0-255) and whole receive PDOs (0-3).
  void SetInput(int bit, bool on);
  void SetInputWord(int pdo, std::uint64_t value);
  bool Input(int bit);
  // What the program sent (bits 0-255, PDOs 0-3).
  bool Output(int bit);
  std::uint64_t OutputWord(int pdo);

  // Parameter objects as received, in order.
  std::vector<std::vector<std::uint8_t>> Parameters();
  void ClearParameters();
  // The next `times` transfers of the parameter or status object end with this SDO abort.
  void FailParameterWrites(std::uint32_t abort_code, int times);
  void FailStatusReads(std::uint32_t abort_code, int times);
  // The status object answered cut or padded with zeros to this many bytes (0: its own size).
  void AnswerStatusOfLength(std::size_t bytes);
  // A big-endian field of the status object, as the unit's firmware would set it.
  void PutStatus32(std::size_t at, std::int32_t value);

  // Raises "Error flag" with the error number (the motion unit also marks a warning); the flag
  // drops when the program pulses "Reset error" while answer_reset is set, or by ClearError.
  void ReportError(int number, bool warning = false);
  void ClearError();
  bool ErrorFlag();
  // Rising edges of "Reset error" seen.
  int ResetPulses();
  std::atomic<bool> answer_reset{true};

  // The firmware version x 100 in the status object (a flashed unit reports its new one).
  void SetFirmwareVersion(int version);
  // Puts the board's boot loader beside the unit (record stream in blocks, the network's bit
  // rate): the flashing tool's reset request starts it, and once a firmware has been received
  // the unit reports version_after as its version. The boot loader, for the received image.
  canboot_sim::BootLoader& CarryBootLoader(int version_after);

 protected:
  LegacyUnitNode(SimNetwork& network, int node, std::size_t status_size,
                 std::size_t parameter_size, std::size_t error_at, std::size_t version_at,
                 const char* device_name);

  // The derived unit attaches itself once built and detaches before it goes.
  void Attach();
  void Detach();

  // Hooks of the units, called with mu_ held.
  virtual void OnOutputsLocked(std::int64_t /*now_ms*/) {}
  virtual void OnParametersLocked(const std::vector<std::uint8_t>& /*object*/) {}
  virtual void OnTickLocked(std::int64_t /*now_ms*/) {}
  virtual void OnErrorLocked(int /*number*/, bool /*warning*/) {}

  void SetInputLocked(int bit, bool on);
  bool OutputLocked(int bit) const;
  bool RoseLocked(int bit) const;  // since the outputs seen before the last change
  void PutStatus16Locked(std::size_t at, std::int16_t value);
  void PutStatus32Locked(std::size_t at, std::int32_t value);
  void PublishLocked();

  std::mutex mu_;
  std::uint64_t inputs_[4] = {};       // guarded by mu_
  std::uint64_t outputs_[4] = {};      // guarded by mu_
  std::uint64_t previous_[4] = {};     // the outputs before the last change, guarded by mu_
  std::vector<std::uint8_t> status_;   // guarded by mu_
  std::size_t status_length_ = 0;      // guarded by mu_
  std::int64_t now_ms_ = 0;            // guarded by mu_
  bool error_ = false;                 // guarded by mu_

 private:
  void OnWritten(SimNode& node, std::uint16_t index, std::uint8_t sub) override;
  void OnTick(SimNode& node, std::int64_t now_ms) override;

  const std::size_t error_at_;
  const std::size_t version_at_;
  const int node_id_;
  platform::CanBus& bus_;
  const std::uint32_t bitrate_kbit_;
  std::unique_ptr<canboot_sim::BootLoader> boot_loader_;  // its owner
  std::atomic<canboot_sim::BootLoader*> boot_loader_seen_{nullptr};  // read by the ticks
  int version_after_flash_ = 0;                             // guarded by mu_
  bool flash_seen_ = false;                                 // guarded by mu_
  std::vector<std::vector<std::uint8_t>> parameters_;  // guarded by mu_
  int reset_pulses_ = 0;                               // guarded by mu_
  SimNode& node_;
};

class LegacyMotionNode final : public LegacyUnitNode {
 public:
  // A handshake of the unit: its busy bit rises start_delay_ms after the command bit rose and
  // falls duration_ms later (jogs: when the command drops); kNever keeps it from rising or falling.
  static constexpr int kNever = -1;
  struct Timing {
    int start_delay_ms = 10;
    int duration_ms = 50;
    int stop_ms = 0;  // held jobs: busy for this long after the command is released
  };
  enum Job : int { kXMove, kXHome, kXJog, kYMove, kYJog, kZMove, kZHome, kZJog, kWiper, kEncoder, kJobs };

  explicit LegacyMotionNode(SimNetwork& network, int node = kLegacyMotionNode);
  ~LegacyMotionNode() override;

  // A request still waiting to start is dropped.
  void SetTiming(Job job, Timing timing);
  // Handshakes started (busy bit risen) per kind.
  int Started(Job job);
  // The encoders ("Encoder X", "Y", "S", "Z"); moves and homes also set them.
  void SetEncoders(std::int32_t x, std::int32_t y, std::int32_t s, std::int32_t z);
  std::int32_t Encoder(int axis);  // 0 X, 1 Y, 2 S, 3 Z
  // "Drives fault" on; it clears once "X Enable" has been on for clear_after_ms (kNever: stays).
  void SetDriveFault(int clear_after_ms);
  // The carriage jogs while its jog is busy ("X Jog Fwd" up, "X Jog Rev" down) at the page's X
  // jog speed (bytes 56-57), taken as counts per second.
  // The carriage: measured speed (status value) = trunc(speed of the last X move x gain), the
  // speed taken from the parameter page (forward at bytes 48-49, backward at 68-69).
  std::atomic<double> forward_gain{1.0};
  std::atomic<double> reverse_gain{1.0};
  std::int32_t StatusValue();
  // A wiper without an end sensor (models 4, 7 and 9): its stroke to the end drops it down, so
  // "Wiper end" leaves "Wiper down" on.
  void SetWiperEndsDown(bool on);

 private:
  struct Run {
    bool pending = false;  // command seen, busy not yet raised
    bool busy = false;
    bool stopping = false;  // a held job released, busy until its stop time has passed
    std::int64_t since_ms = 0;
  };
  void OnOutputsLocked(std::int64_t now_ms) override;
  void OnParametersLocked(const std::vector<std::uint8_t>& object) override;
  void OnTickLocked(std::int64_t now_ms) override;
  void OnErrorLocked(int number, bool warning) override;
  void EndLocked(Job job);
  void SpeedLocked();

  Timing timing_[kJobs];    // guarded by mu_
  Run run_[kJobs];          // guarded by mu_
  int started_[kJobs] = {};  // guarded by mu_
  std::int32_t encoders_[4] = {};
  std::int32_t z_target_ = 0;
  std::int32_t x_target_ = 0;
  std::int32_t y_target_ = 0;
  bool x_relative_ = false;
  bool y_relative_ = false;
  bool x_backward_ = false;
  std::int16_t speed_forward_ = 0;
  std::int16_t speed_backward_ = 0;
  std::int16_t x_jog_speed_ = 0;
  std::int64_t x_jog_ms_ = -1;  // time of the jog's last travel step; -1 while no jog runs
  double x_jog_travel_ = 0;     // travel not yet whole counts
  int fault_clear_ms_ = kNever;
  std::int64_t x_enable_since_ = -1;
  bool wiper_ends_down_ = false;  // guarded by mu_
};

class LegacyInkSupplyNode final : public LegacyUnitNode {
 public:
  explicit LegacyInkSupplyNode(SimNetwork& network, int node = kLegacyInkSupplyNode);
  ~LegacyInkSupplyNode() override;

  // Ink n (1-8) flags as the unit reports them. The "MainTank n low" bit is set while the main
  // tank holds ink (every one from the start) and clear once it is empty.
  void SetLoading(int ink, bool on);
  void SetMainTankLow(int ink, bool on);
  void SetSecondaryLow(int ink, bool on);
  void SetSecondaryFull(int ink, bool on);
  // Negative pressure of ink n as the signed byte the unit sends; temperature and humidity raw.
  void SetPressure(int ink, std::int8_t raw);
  void SetEnvironment(std::uint8_t temperature, std::uint8_t humidity);
  // Byte 23 of the status object.
  void SetHardwareCode(std::uint8_t code);

 private:
  void OnErrorLocked(int number, bool warning) override;
};

// The units of the older generation on one network (the motion and ink-supply units), for the
// machine simulator and the tests.
struct LegacyUnits {
  explicit LegacyUnits(SimNetwork& network)
      : motion(network), ink_supply(network) {}
  LegacyMotionNode motion;
  LegacyInkSupplyNode ink_supply;
};

}  // namespace canopen_sim
