#include "machine_sim/model12_machine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>

#include "canopen_sim/io_boards.h"
#include "machine_sim/tank_physics.h"
#include "platform/address_map.h"
#include "platform/socket.h"

namespace machine_sim {

namespace {

using canopen_sim::ObjectDef;
using canopen_sim::NumberObject;
using canopen_sim::TextObject;

constexpr double kExtMinDiameter = 74.0, kExtMaxDiameter = 1098.0;
constexpr double kRollCountsPerRev = 2000.0;
// The Modbus port the program looks for a "Zav-Link" PLC on.
constexpr std::uint16_t kModbusPort = 502;

// The board and line index of lines_: board 1's lines 0 and 1, then boards 4 and 5.
int LineIndex(int board, int line) { return board == 1 ? line : board == 4 ? 2 : 3; }

std::uint64_t Bit(int n, bool on) { return on ? std::uint64_t{1} << n : 0; }

// The safety controller's network status: Global EMCY off, restart enabled, system OK and
// operational.
constexpr std::uint64_t kFlexiLine = std::uint64_t{1} << 49 | std::uint64_t{1} << 56 |
                                     std::uint64_t{1} << 63;
// The status byte of a unit linked to the safety network and healthy: connected (bit 7) and
// ready (bit 5), no emergency, no fault. Unit d (2-7) reports in byte d - 2.
constexpr std::uint64_t kUnitConnectedReady = 0xA0;
std::uint64_t UnitStatus(int unit, bool fitted) {
  return fitted ? kUnitConnectedReady << 8 * (unit - 2) : 0;
}
// Every FlexiLoop chain online (one byte each); the last byte is the version that changes with
// each report.
constexpr std::uint64_t kChainsOnline = 0x0001010101010101ull;

// The ink-supply board's sensors and regulator as fitted: the vacuum tank's sensor reads raw 180
// at 0 and 598 at 689, the pressure tank's raw 185 at 0 and 3170 at 4700, the regulator's
// feedback (SMC) raw 903 at 0 and 1268 at 304 mbar; the regulator gives 75 mbar at raw 2360.
std::uint64_t VacuumRaw(double v) {
  return static_cast<std::uint16_t>(ClampRaw16(180.0 + v * (598.0 - 180.0) / 689.0));
}
std::uint64_t PressureRaw(double p) {
  return static_cast<std::uint16_t>(ClampRaw16(185.0 + p * (3170.0 - 185.0) / 4700.0));
}
std::uint64_t RegulatorFeedbackRaw(double mbar) {
  return static_cast<std::uint16_t>(ClampRaw16(903.0 + mbar * (1268.0 - 903.0) / 304.0));
}
double RegulatorMbar(std::uint64_t raw) {
  return static_cast<std::int16_t>(raw & 0xFFFF) * 75.0 / 2360.0;
}
constexpr int kHighPrecisionSensor = 2;
// The board's digital outputs (the fourth byte of its first receive PDO): 2 the purge valve, 3
// the vent, 4 the regulated vacuum, 5 and 6 the pressure and vacuum tanks' load valves, 7 the air
// pump. Digital inputs 1 to 8 are the inks' tank-empty switches, 19 the degasser trap.
bool PmuOutput(std::uint64_t image, int n) { return (image >> (24 + n - 1) & 1) != 0; }
constexpr int kDegasserTrapBit = 18;

// Where ink m sits on a carriage board (0 the front, 1 the rear, which is the front turned
// round): its level-low input is input 2p + 1, its max-level input 2p + 2, its inlet valve output
// p + 1 for p below 4, else p + 5.
int CarriagePlace(int board, int m) { return board == 0 ? m : 7 - m; }
bool InletOpen(std::uint64_t outputs, int board, int m) {
  const int p = CarriagePlace(board, m);
  return (outputs >> (p < 4 ? p : p + 4) & 1) != 0;
}

}  // namespace

Model12Machine::Model12Machine(const MachineChoice& choice, const Model12Layout& layout,
                               const MachineWiring& wiring)
    : choice_(choice), layout_(layout) {
  const bool wide = layout.width_mm > 2300;
  // The belt roll of 393 mm behind its gear: model 13's narrow belt drive has the slower one.
  const bool slow_belt = !layout.dual_carriage && !wide;
  belt_mm_per_rev_ = std::numbers::pi * 393.0 / (slow_belt ? 119.0 : 63.0);

  // Board 1, line 0.
  canopen_sim::AxisBoardConfig carriage;
  carriage.identity = "VK183 carriage";
  carriages_.push_back(std::make_unique<canopen_sim::AxisBoardNode>(Network(1, 0), 10, carriage));
  canopen_sim::AxisBoardConfig wiper;
  wiper.vek196 = true;
  wiper.identity = "VK196 wiper";
  wiper.home_switch = 0;
  wiper_ = std::make_unique<canopen_sim::AxisBoardNode>(Network(1, 0), 8, wiper);
  const auto drive = [](const char* configuration) {
    cia402_sim::DriveConfig c;
    c.configuration_name = configuration;
    return c;
  };
  // The drives' configurations by model (model 13 keeps the older machine's).
  const bool model12 = layout.dual_carriage;
  // The carriage and the belt move in the user units of the encoder scalings their builder sets
  // (the carriage 56692913 in 10000 revolutions, the belt 32768 a revolution) at speeds in
  // revolutions a minute; the belt's surface speed follows the same revolutions.
  {
    cia402_sim::DriveConfig carriage_drive = drive(model12 ? "REZO8-X-04" : "VUVU4-X-05");
    carriage_drive.units_per_speed_s = 56692913.0 / 10000.0 / 60.0;
    AddDrive("Xaxis", 1, 0, 11, carriage_drive);
    cia402_sim::DriveConfig belt = drive(model12 ? (wide ? "REZO8-YW-03" : "REZO8-Y-05")
                                                 : (wide ? "VUVU4-YW-01" : "VUVU4-Y-02"));
    belt.units_per_speed_s = 32768.0 / 60.0;
    // The belt is endless: no limit switch ends its travel.
    belt.positive_limit = std::numeric_limits<double>::infinity();
    belt.negative_limit = -std::numeric_limits<double>::infinity();
    y_drive_ = AddDrive("Yaxis", 1, 0, 12, belt);
  }
  fold_ = &Network(1, 0).AddNode(
      4, canopen_sim::SeparateOutputs(canopen_sim::Vek224Objects("VK224 board", "0105")), "VEK224");
  washer_control_ = &Network(1, 0).AddNode(
      7,
      canopen_sim::SeparateOutputs({TextObject(0x1008, "IMPACT67 C DI16"),
                                    TextObject(0x100A, "0301"),
                                    // The diagnostic PDO's communication record, which the
                                    // driver sets to the second transmit PDO's identifier.
                                    NumberObject(0x1805, 0, 1, 5), NumberObject(0x1805, 1, 4),
                                    NumberObject(0x1805, 2, 1), NumberObject(0x1805, 3, 2),
                                    NumberObject(0x1805, 5, 2)}),
      "IMPACT67");
  canopen_sim::M200Node::Config motor;
  motor.stored_name = "REZO8-Ws-06";
  washer_motor_ = std::make_unique<canopen_sim::M200Node>(Network(1, 0), 6, motor);
  belt_heater_ = &Network(1, 0).AddNode(15, canopen_sim::SeparateOutputs(canopen_sim::Vek231Objects()),
                                        "VEK231");
  safety_ = &Network(1, 0).AddNode(
      16,
      canopen_sim::SeparateOutputs({TextObject(0x1008, "FX3-CPU0 CANopen"), TextObject(0x100A, "V2.01")}),
      "FLEXI");

  // Board 1, line 1.
  keypad_ = std::make_unique<KeypadNode>(Network(1, 1), 2);
  // The ink supply: hardware "02", the board with the high-precision sensor.
  pmu_ = &Network(1, 1).AddNode(
      9, canopen_sim::SeparateOutputs(canopen_sim::Vek184Objects("0200", "0105")), "VEK184");
  iss2_ = &Network(1, 1).AddNode(
      8, canopen_sim::SeparateOutputs(canopen_sim::Vek184Objects("0200", "0105")), "VEK184");
  tanks_.simulate_meniscus = true;
  tanks_.simulate_carriage = true;
  tanks_.simulate_main_tanks = true;
  tanks_.simulate_waste = true;
  // The air pump loads the empty vacuum tank in some 9 s; the tank holds its vacuum for about a
  // minute before the pump must run again. The plant's air is there from the start.
  tanks_.vacuum_rate = 100.0;
  tanks_.vacuum_leak = 1.0;
  tanks_.pressure = tanks_.plant_air;
  AddDrive("Unwinder", 1, 1, 14, drive("REZO8BI-UW01"));
  {
    // The motor turns in 2000 counts a revolution (its "EncoderScaling").
    const MovingRollModelConfig& travel = moving_roll_.Config();
    const double counts_per_mm = kRollCountsPerRev / travel.mm_per_motor_rev;
    cia402_sim::DriveConfig roll = drive("REZO8-SM-05");
    roll.start_position = travel.position_mm * counts_per_mm;
    roll.reference_switch = travel.home_mm * counts_per_mm;
    roll.positive_limit = travel.travel_mm * counts_per_mm;
    roll_motor_ = AddDrive("Roll Motor", 1, 1, 12, roll);
  }
  AddDrive("E+L Motor", 1, 1, 16, drive("REZO8-EL-01"));
  roll_control_ = &Network(1, 1).AddNode(
      7, canopen_sim::SeparateOutputs(canopen_sim::Vek231Objects()), "VEK231");
  el_control_ = &Network(1, 1).AddNode(
      13, canopen_sim::SeparateOutputs(canopen_sim::Vek224Objects("VK224 board", "0105")), "VEK224");

  // The Z axis: model 12's two MKT drives, each with its sensor beside it; model 13's one.
  cia402_sim::DriveConfig mkt;
  mkt.mkt = true;
  if (layout.dual_carriage) {
    carriages_.push_back(std::make_unique<canopen_sim::AxisBoardNode>(Network(1, 1), 10, carriage));
    mkt.mkt_name = "REZO8-Z-02";
    for (int line = 0; line < 2; ++line) {
      cia402_sim::Cia402Drive* m = AddDrive(line == 0 ? "Z M1" : "Z M2", 1, line, 1, mkt);
      auto& e = encoders_.emplace_back(std::make_unique<canopen_sim::Msa501Node>(Network(1, line), 5));
      e->Follow([m] {
        return m->With([](cia402_sim::DriveModel& d) { return static_cast<std::int32_t>(d.Position()); });
      });
    }
  } else {
    mkt.mkt_name = "VUVU4-Z-02";
    AddDrive("Z Axis", 1, 0, 1, mkt);
  }

  // External rolls: kind 2 an LXM32M on its board with the roll behind it; kind 3 a PLC. A
  // fitted unit is linked to the safety network: the controller reports it as unit 4 (the
  // unwinder) or 5 (the winder), connected and ready. No dryer (unit 2) is linked.
  network_status_ = kFlexiLine | UnitStatus(4, layout.unwinder_kind != 0) |
                    UnitStatus(5, layout.winder_kind != 0);
  const int kinds[2] = {layout.unwinder_kind, layout.winder_kind};
  for (int side = 0; side < 2; ++side) {
    if (kinds[side] == 3) {
      const int node = side == kExtWinder ? 55 : 54;
      std::uint16_t port = 0;
      std::uint32_t ip = platform::kLoopbackAddress;
      plc_hosts_[side] = "127.0.0.1";
      if (wiring.plcs_where_mapped) {
        const platform::Endpoint at = platform::AddressMap::Instance().Resolve(
            "2.1.1." + std::to_string(node), kModbusPort);
        if (const auto parsed = platform::ParseIpv4(at.host)) {
          ip = *parsed;
          port = at.port;
          plc_hosts_[side] = at.host;
        }
      }
      plcs_[side] = std::make_unique<modbus_sim::PlcSim>(port, ip);
      continue;
    }
    if (kinds[side] != 2) continue;
    RollModelConfig roll;
    roll.winder = side == kExtWinder;
    roll.winding = side == kExtWinder ? -1 : 1;
    roll.gear_ratio = 28.0;
    roll.diameter_mm = side == kExtWinder ? 150.0 : 500.0;
    // The model's dancer counts the loop's length; these units' sensor reads the dancer high
    // (raw 9800, 100 %) on a short loop and low on a long one, where it falls at the media end.
    roll.dancer_raw_at_0 = 9800;
    roll.dancer_raw_at_100 = 0;
    // A free-standing unit's dancer holds a long loop: the belt's start takes up a part of it
    // before the roll's drive has followed.
    roll.dancer_travel_mm = 600.0;
    roll.diameter_gain = (kExtMinDiameter - kExtMaxDiameter) / 7876.0;
    roll.diameter_offset = kExtMaxDiameter;
    ext_rolls_[side] = std::make_unique<RollModel>(roll);
    ext_drives_[side] = AddDrive(side == kExtWinder ? "ExtWinder" : "ExtUnwinder",
                                 side == kExtWinder ? 5 : 4, 0, 1, drive("Ext-UWN-01"));
  }

  // Both traps of every carriage board free, as a healthy machine reads.
  for (int c = 0; c < static_cast<int>(carriages_.size()); ++c) SetTrap(c, Trap::kVacuum, true);
  Step(0.0, true);
  for (int b = 0; b < 3; ++b) {
    const int board = b == 0 ? 1 : b == 1 ? 4 : 5;
    const int first = LineIndex(board, 0);
    if (!lines_[first].network) continue;
    // Fixed ports serve every board on an address of its own; free ports share board 1's.
    vek_sim::BoardOptions o = wiring.board;
    if (wiring.board.command_port != 0) o.ip = wiring.board.ip + static_cast<std::uint32_t>(board - 1);
    boards_[b] = std::make_unique<vek_sim::BoardSim>(o);
    boards_[b]->AttachLine(0, lines_[first].bus);
    if (board == 1) boards_[b]->AttachLine(1, lines_[1].bus);
  }
  for (Line& l : lines_)
    if (l.network) l.network->StartTicking(wiring.tick_priority);
  physics_.Start([this](double dt_s, bool republish) { Step(dt_s, republish); });
}

Model12Machine::~Model12Machine() {
  physics_.Stop();
  for (auto& b : boards_) b.reset();
  encoders_.clear();
  drives_.clear();  // before the networks they belong to
  carriages_.clear();
  wiper_.reset();
  keypad_.reset();
  washer_motor_.reset();
  for (Line& l : lines_) l.network.reset();
}

canopen_sim::SimNetwork& Model12Machine::Network(int board, int line) {
  Line& l = lines_[LineIndex(board, line)];
  if (!l.network) l.network = std::make_unique<canopen_sim::SimNetwork>(l.bus);
  return *l.network;
}

cia402_sim::Cia402Drive* Model12Machine::AddDrive(const char* name, int board, int line, int node,
                                                  cia402_sim::DriveConfig config) {
  auto drive = std::make_unique<cia402_sim::Cia402Drive>(Network(board, line), node, config);
  cia402_sim::Cia402Drive* d = drive.get();
  drives_.push_back({name, board, line, node, std::move(drive)});
  return d;
}

vek_sim::BoardSim* Model12Machine::Board(int n) {
  switch (n) {
    case 1:
      return boards_[0].get();
    case 4:
      return boards_[1].get();
    case 5:
      return boards_[2].get();
    default:
      return nullptr;
  }
}

std::vector<std::string> Model12Machine::Describe() const {
  std::vector<std::string> lines;
  char text[160];
  std::snprintf(text, sizeof text,
                "model %d: %s, printing width %d mm, external unwinder kind %d, winder kind %d",
                choice_.model, layout_.dual_carriage ? "dual carriage" : "one carriage",
                layout_.width_mm, layout_.unwinder_kind, layout_.winder_kind);
  lines.push_back(text);
  lines.push_back(
      "  board 1 line 0: node 1 Z drive, node 4 VEK224 \"AFS-IO\", node 6 M200 \"Washer Motor\", "
      "node 7 IMPACT67 \"Washer Control\", node 8 VEK196 \"Wiper\", node 10 VEK183, node 15 "
      "VEK231 \"Belt Heater\", node 16 FLEXI \"SafetyPLC\"");
  lines.push_back(
      "  board 1 line 1: node 2 VEK238 \"Keypad\", nodes 9 and 8 VEK184 \"PMU+ISS\" and \"ISS2\", "
      "node 7 VEK231 \"Roll Control\", node 13 VEK224 \"E+L Control\"");
  for (const DriveEntry& d : drives_) {
    std::snprintf(text, sizeof text, "  node %d drive \"%s\" on board %d line %d", d.node,
                  d.name.c_str(), d.board, d.line);
    lines.push_back(text);
  }
  for (int side = 0; side < 2; ++side)
    if (plcs_[side]) {
      std::snprintf(text, sizeof text, "  \"Zav-Link\" PLC of the external %s on %s:%u",
                    side == kExtWinder ? "winder" : "unwinder", plc_hosts_[side].c_str(),
                    plcs_[side]->Port());
      lines.push_back(text);
    }
  return lines;
}

std::vector<std::pair<int, std::uint16_t>> Model12Machine::Plcs() const {
  std::vector<std::pair<int, std::uint16_t>> plcs;
  // "Zav-Link::Unwinder" is "modbus:54", "Zav-Link::Winder" "modbus:55".
  for (int side = 0; side < 2; ++side)
    if (plcs_[side]) plcs.emplace_back(side == kExtWinder ? 55 : 54, plcs_[side]->Port());
  return plcs;
}

std::uint64_t Model12Machine::Progress() const {
  std::uint64_t slowest = UINT64_MAX;
  for (const Line& l : lines_)
    if (l.network) slowest = std::min(slowest, l.network->Ticks());
  for (const auto& b : boards_)
    if (b) slowest = std::min(slowest, b->Cycles());
  // The physics that move the rolls' dancers with the belt.
  slowest = std::min(slowest, physics_.Runs());
  return slowest == UINT64_MAX ? 0 : slowest + 1;
}

cia402_sim::Cia402Drive* Model12Machine::Drive(const char* name) {
  for (DriveEntry& d : drives_)
    if (d.name == name) return d.drive.get();
  return nullptr;
}

// The boards run firmware 105, which reports Ready on bit 5 of the input byte: bit 0 ("Aux In")
// and bit 2 ("Limit H") are the traps' inputs, both sent while the board is ready.
void Model12Machine::SetTrap(int carriage, Trap trap, bool ok) {
  if (carriage < 0 || carriage >= static_cast<int>(carriages_.size()) || carriage >= 2) return;
  std::lock_guard lock(mu_);
  traps_ok_[carriage][static_cast<int>(trap)] = ok;
  const bool* t = traps_ok_[carriage];
  const auto bits = static_cast<std::uint8_t>(0x20 | (t[0] ? 0x01 : 0) | (t[1] ? 0x04 : 0));
  carriages_[static_cast<std::size_t>(carriage)]->With(
      [bits](canopen_sim::AxisBoardModel& m) { m.SetReadyBits(bits); });
}

void Model12Machine::SetSafetyInput(int input, bool closed) {
  if (input < 1 || input > 64) return;
  std::lock_guard lock(mu_);
  const std::uint64_t bit = std::uint64_t{1} << (input - 1);
  safety_inputs_ = closed ? safety_inputs_ | bit : safety_inputs_ & ~bit;
  safety_->WriteValue(0x2000, 0, safety_inputs_);
}

std::uint16_t Model12Machine::WasherOutputs() const {
  std::lock_guard lock(mu_);
  return washer_outputs_;
}

bool Model12Machine::BeltHeaterFans() const {
  std::lock_guard lock(mu_);
  return heater_fans_;
}

bool Model12Machine::BeltHeaterRun() const {
  std::lock_guard lock(mu_);
  return (heater_setpoint_ >> 32 & 1) != 0;
}

int Model12Machine::BeltHeaterSetpoint() const {
  std::lock_guard lock(mu_);
  return static_cast<std::int16_t>(heater_setpoint_ & 0xFFFF);
}

int Model12Machine::WasherOutputRises(int output) const {
  if (output < 1 || output > 16) return 0;
  std::lock_guard lock(mu_);
  return washer_rises_[output - 1];
}

int Model12Machine::PmuOutputRises(int output) const {
  if (output < 1 || output > 8) return 0;
  std::lock_guard lock(mu_);
  return pmu_rises_[output - 1];
}

int Model12Machine::CarriageOutputRises(int carriage, int output) const {
  if (carriage < 0 || carriage > 1 || output < 1 || output > 16) return 0;
  std::lock_guard lock(mu_);
  return carriage_rises_[carriage][output - 1];
}

int Model12Machine::BeltHeaterFanRises() const {
  std::lock_guard lock(mu_);
  return heater_fan_rises_;
}

double Model12Machine::BeltSpeed() const {
  std::lock_guard lock(mu_);
  return belt_mm_s_;
}

std::uint64_t Model12Machine::Steps() const {
  std::lock_guard lock(mu_);
  return steps_;
}

void Model12Machine::PublishSafety() {
  const canopen_sim::SimNode::ValueWrite writes[] = {
      {0x2000, 0, safety_inputs_}, {0x2001, 0, network_status_}, {0x2002, 0, 0},
      {0x2003, 0, kChainsOnline | std::uint64_t{0x21} << 56}};
  safety_->WriteValues(writes);
}

void Model12Machine::Step(double dt_s, bool republish) {
  const auto velocity = [](cia402_sim::Cia402Drive* d) {
    return d ? d->With([](cia402_sim::DriveModel& m) { return m.Velocity(); }) : 0.0;
  };
  const double y_rpm = velocity(y_drive_);
  const double roll_counts =
      roll_motor_->With([](cia402_sim::DriveModel& m) { return m.PhysicalPosition(); });
  std::array<double, 2> ext_rpm{velocity(ext_drives_[0]), velocity(ext_drives_[1])};
  const auto washer_out = static_cast<std::uint16_t>(washer_control_->ReadValue(0x2100, 0));
  const std::uint64_t roll_out = roll_control_->ReadValue(0x2100, 0);
  const std::uint64_t roll_setpoint = roll_control_->ReadValue(0x2101, 0);
  const std::uint64_t heater_out = belt_heater_->ReadValue(0x2100, 0);
  const std::uint64_t heater_setpoint = belt_heater_->ReadValue(0x2101, 0);
  const InkSupplyOutputs ink_out = ReadInkSupplyOutputs();

  std::lock_guard lock(mu_);
  ++steps_;
  belt_mm_s_ = y_rpm / 60.0 * belt_mm_per_rev_;
  const std::uint16_t washer_rose = washer_out & ~washer_outputs_;
  for (int o = 0; o < 16; ++o)
    if ((washer_rose >> o & 1) != 0) ++washer_rises_[o];
  washer_outputs_ = washer_out;
  if ((heater_out & 1) != 0 && !heater_fans_) ++heater_fan_rises_;
  heater_fans_ = (heater_out & 1) != 0;
  heater_setpoint_ = heater_setpoint;
  const int dt_ms = static_cast<int>(std::lround(dt_s * 1000.0));

  // The washer: its outputs 1 (move up), 2 (blade up), 5 (blade rotation), 6 (blade unlock).
  const WasherCommands commands{.move_up = (washer_out & 0x01) != 0,
                                .blade_up = (washer_out & 0x02) != 0,
                                .blade_rot = (washer_out & 0x10) != 0,
                                .blade_unlock = (washer_out & 0x20) != 0};
  washer_.Step(dt_ms, commands);
  const WasherSensors w = washer_.Sensors();
  const std::uint64_t washer_in = Bit(4, w.washer_up) | Bit(0, w.blade_up) |
                                  Bit(5, w.blade_rot_up) | Bit(1, w.blade_rot_down) |
                                  Bit(7, w.in_position);
  if (republish || washer_control_->ReadValue(0x2000, 0) != washer_in)
    washer_control_->WriteValue(0x2000, 0, washer_in);

  // The moving roll: "Roll down" (output 1), the heater's run and set-point, the carriage where
  // the roll motor has taken it.
  moving_roll_.SetPositionMm(roll_counts / kRollCountsPerRev *
                             moving_roll_.Config().mm_per_motor_rev);
  moving_roll_.Step(dt_s, (roll_out & 1) != 0, (roll_setpoint >> 32 & 1) != 0,
                    static_cast<std::int16_t>(roll_setpoint & 0xFFFF), 0.0);
  using In = MovingRollModel::Input;
  const std::uint64_t roll_in =
      Bit(0, moving_roll_.Read(In::kRollUp)) | Bit(1, moving_roll_.Read(In::kRollDown)) |
      Bit(2, moving_roll_.Read(In::kSsrReady)) | Bit(3, moving_roll_.Read(In::kSsrThermal)) |
      Bit(4, true) | Bit(5, moving_roll_.Read(In::kSelvedgeThermal));
  const auto temperature = static_cast<std::uint16_t>(moving_roll_.TemperatureRaw());
  const canopen_sim::SimNode::ValueWrite roll_writes[] = {{0x2000, 0, roll_in},
                                                         {0x2001, 0, temperature}};
  if (republish || roll_control_->ReadValue(0x2000, 0) != roll_in ||
      roll_control_->ReadValue(0x2001, 0) != temperature)
    roll_control_->WriteValues(roll_writes);
  const std::uint64_t el_in = Bit(0, moving_roll_.Read(In::kElReady));
  const std::uint16_t tension = moving_roll_.TensionRaw();
  const canopen_sim::SimNode::ValueWrite el_writes[] = {{0x2000, 0, el_in}, {0x2001, 0, tension}};
  if (republish || el_control_->ReadValue(0x2000, 0) != el_in ||
      el_control_->ReadValue(0x2001, 0) != tension)
    el_control_->WriteValues(el_writes);

  // The belt heater's thermal switches (inputs 2 to 4) closed, its temperature at the room's.
  if (republish) {
    const canopen_sim::SimNode::ValueWrite heater[] = {{0x2000, 0, 0x0E}, {0x2001, 0, 250}};
    belt_heater_->WriteValues(heater);
    // The fold board: "Intr. media present" (input 3).
    fold_->WriteValue(0x2000, 0, 0x04);
    PublishSafety();
    // The brush motor's thermal switches "TS Front" and "TS Rear" closed: the drive's inputs 1
    // and 2, bits 1 and 2 of its I/O word; input 3 (the Y cooler's overload) open.
    if (washer_motor_) washer_motor_->SetInputs(0x06, 0, 0);
  }

  StepInkSupply(dt_s, republish, ink_out);

  // External rolls.
  for (int side = 0; side < 2; ++side) {
    if (!ext_rolls_[side]) continue;
    RollModel& roll = *ext_rolls_[side];
    if (dt_s > 0.0) roll.Step(dt_s, ext_rpm[side], belt_mm_s_);
    const std::uint16_t dancer = roll.DancerRaw(), diameter = roll.DiameterRaw();
    ext_drives_[side]->With(
        [&](cia402_sim::DriveModel& m) { m.SetIomInputs(0, dancer, diameter); });
    if (republish) {
      const canopen_sim::SimNode::ValueWrite writes[] = {
          {0x304F, 53, 0}, {0x304F, 1, dancer}, {0x304F, 5, diameter}};
      ext_drives_[side]->Node().WriteValues(writes);
    }
  }
}

canopen_sim::SimNode* Model12Machine::InkSupplyBoard(int node) {
  return node == 9 ? pmu_ : node == 8 ? iss2_ : nullptr;
}

Model12Machine::InkSupplyOutputs Model12Machine::ReadInkSupplyOutputs() {
  InkSupplyOutputs out;
  out.pmu_out = pmu_->ReadValue(0x2100, 0);
  out.pmu_pwm = pmu_->ReadValue(0x2101, 0);
  out.iss2_pwm = iss2_->ReadValue(0x2101, 0);
  for (std::size_t b = 0; b < carriages_.size() && b < 2; ++b)
    out.carriage_out[b] = carriages_[b]->Node().ReadValue(0x2101, 0);
  return out;
}

void Model12Machine::StepInkSupply(double dt_s, bool republish, const InkSupplyOutputs& out) {
  const bool rear = carriages_.size() > 1;
  for (int o = 0; o < 8; ++o)
    if (PmuOutput(out.pmu_out, o + 1) && !PmuOutput(ink_outputs_.pmu_out, o + 1)) ++pmu_rises_[o];
  for (int b = 0; b < 2; ++b) {
    const std::uint64_t rose = out.carriage_out[b] & ~ink_outputs_.carriage_out[b];
    for (int o = 0; o < 16; ++o)
      if ((rose >> o & 1) != 0) ++carriage_rises_[b][o];
  }
  ink_outputs_ = out;
  TankCommands c;
  c.air_pump = PmuOutput(out.pmu_out, 7);
  c.vacuum_load = PmuOutput(out.pmu_out, 6);
  c.pressure_load = PmuOutput(out.pmu_out, 5);
  c.plant_air = true;
  c.regulator_mbar = RegulatorMbar(out.pmu_out);
  c.purge = PmuOutput(out.pmu_out, 2);
  c.vent = PmuOutput(out.pmu_out, 3);
  c.regulated = PmuOutput(out.pmu_out, 4);
  // One valve set serves every ink (a common ink supply).
  for (int m = 0; m < TankCommands::kInks; ++m) {
    c.ink_load[m] = c.regulated;
    c.ink_purge[m] = c.purge;
    c.inlet[m] = InletOpen(out.carriage_out[0], 0, m);
    c.inlet[m + TankCommands::kInks] =
        rear ? InletOpen(out.carriage_out[1], 1, m) : c.inlet[m];
    c.pump_speed[m] = static_cast<double>(out.pmu_pwm >> (8 * m) & 0xFF);
    c.pump_speed[m + TankCommands::kInks] = static_cast<double>(out.iss2_pwm >> (8 * m) & 0xFF);
  }
  c.purge_valves = c.purge ? 1 : 0;
  if (dt_s > 0.0) tanks_.Advance(dt_s, c);

  std::uint64_t empty = 0;
  for (int m = 0; m < TankCommands::kInks; ++m) empty |= Bit(m, tanks_.InkEmpty(m));
  const std::uint64_t inputs = empty | Bit(kDegasserTrapBit, tanks_.degasser_trap == 1);
  // The board sends its analog inputs when one moved by its threshold (raw counts: the
  // regulator's feedback 4, the pressure tank 31, the vacuum tank 3, the meniscus 16), not with
  // every change of a reading that moves each millisecond; republishing sends what it sent last.
  const auto meniscus = static_cast<std::uint16_t>(
      tanks_.MeniscusRaw(tanks_.meniscus_mbar, kHighPrecisionSensor));
  const std::uint64_t analog = RegulatorFeedbackRaw(c.regulator_mbar) |
                               PressureRaw(tanks_.pressure) << 16 |
                               VacuumRaw(tanks_.vacuum) << 32 | std::uint64_t{meniscus} << 48;
  constexpr int kThresholds[4] = {4, 31, 3, 16};
  bool moved = false;
  for (int k = 0; k < 4; ++k) {
    const int now = static_cast<int>(analog >> (16 * k) & 0xFFFF);
    const int sent = static_cast<int>(pmu_analog_ >> (16 * k) & 0xFFFF);
    moved = moved || std::abs(now - sent) >= kThresholds[k];
  }
  if (moved) pmu_analog_ = analog;
  if (republish || moved) {
    const canopen_sim::SimNode::ValueWrite writes[] = {{0x2000, 0, inputs},
                                                       {0x2002, 0, pmu_analog_}};
    pmu_->WriteValues(writes);
  } else if (pmu_->ReadValue(0x2000, 0) != inputs) {
    pmu_->WriteValue(0x2000, 0, inputs);
  }

  for (std::size_t b = 0; b < carriages_.size() && b < 2; ++b) {
    std::uint16_t levels = 0;
    for (int m = 0; m < TankCommands::kInks; ++m) {
      const int h = m + static_cast<int>(b) * TankCommands::kInks;
      const int p = CarriagePlace(static_cast<int>(b), m);
      levels |= static_cast<std::uint16_t>(Bit(2 * p, tanks_.LevelLow(h)) |
                                           Bit(2 * p + 1, tanks_.MaxLevel(h)));
    }
    if (levels == carriage_levels_[b]) continue;
    carriage_levels_[b] = levels;
    carriages_[b]->With([levels](canopen_sim::AxisBoardModel& m) { m.SetLowInputs(levels); });
  }
  // The wiper's input 2 "Waste tank"; input 1 "Water tank" stays off (the tank is full).
  const std::int32_t wiper_in = tanks_.WasteFull() ? 0x02 : 0;
  if (wiper_in != wiper_inputs_) {
    wiper_inputs_ = wiper_in;
    wiper_->With([wiper_in](canopen_sim::AxisBoardModel& m) {
      m.SetLowInputs(static_cast<std::uint16_t>(wiper_in));
    });
  }
}

Model12Layout Model12LayoutOf(int model) {
  Model12Layout l;
  if (model == 13) {
    l.dual_carriage = false;
    l.winder_kind = 2;
  }
  return l;
}

std::vector<std::pair<std::string, double>> Model12MachineParameters(const MachineChoice& choice) {
  const Model12Layout l = Model12LayoutOf(choice.model);
  std::vector<std::pair<std::string, double>> parameters{
      {"Motion.Carriage.PrintingWidth", l.width_mm},
      // Where the heads start printing, clear of the carriage's home end: the passes' ramps
      // begin before it.
      {"Motion.Carriage.PrintingPosition", 100},
      {"Devices.Enable.Keypad", 1},
      {"Devices.Enable.Carriage_VEK183", 1},
      {"Devices.Enable.PMU_ISS_VEK184", 1},
      {"Devices.Enable.Wiper", 1},
      {"Devices.Enable.Xaxis", 1},
      {"Devices.Enable.Yaxis", 1},
      {"Devices.Enable.Zaxis", 1},
      {"Devices.Enable.Unwinder", 1},
      {"Devices.Enable.MovingRoll", 1},
      {"Devices.Enable.Washer", 1},
      {"Devices.Enable.FoldSensors", 1},
      {"Devices.Enable.SafetyPLC", 1},
      {"Options.EnableBeltHeater", 1},
      {"Options.SafetyPLCvers", 2},
      {"Options.ExternalUnwinderType", l.unwinder_kind},
      {"Options.ExternalWinderType", l.winder_kind},
      {"Options.EnableWidener", 2},
      // The Z motors sit on two lines whose simulated nodes run on threads of their own, which a
      // loaded machine may run some tens of milliseconds apart: two motors told to start together
      // then start that far apart, so the encoders' cross-check gets a wider bound here.
      {"Motion.CarriageHeight.MaxEncodersDelta", 400},
      // The ink supply as the models' own settings give it: the tanks' limits, the pumps' speed,
      // the meniscus kept at 74 mbar with the carriage tanks that far below the heads.
      {"InkSupply.PMU.NegativePressureMin", 780},
      {"InkSupply.PMU.NegativePressureMax", 850},
      {"InkSupply.PMU.PositivePressureMin", 5400},
      {"InkSupply.PMU.PositivePressureMax", 5800},
      {"InkSupply.PMU.pwm_factor", 16},
      {"InkSupply.Color1.TargetMeniscus", 74},
      {"Motion.Carriage.InkTanksHeight", l.dual_carriage ? 66 : 48},
  };
  // The roll directions the units' first jogs learned at commissioning: a forward jog lets media
  // out of the unwinder, lowering its dancer, and takes media onto the winder, raising its own.
  if (l.unwinder_kind == 2) parameters.emplace_back("NVram.ExtUnwinderRollDirection", 1);
  if (l.winder_kind == 2) parameters.emplace_back("NVram.ExtWinderRollDirection", -1);
  return parameters;
}

std::unique_ptr<SimulatedMachine> MakeModel12Machine(const MachineChoice& choice,
                                                     const MachineWiring& wiring) {
  return std::make_unique<Model12Machine>(choice, Model12LayoutOf(choice.model), wiring);
}

}  // namespace machine_sim
