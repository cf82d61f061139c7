#include "machine_sim/roll_machine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>


namespace machine_sim {

namespace {

using canopen_sim::Access;
using canopen_sim::ObjectDef;

constexpr int kIoNode = 1;
constexpr int kCardBus = 2;

ObjectDef Number(std::uint16_t index, std::uint8_t sub, std::uint8_t size, std::uint64_t value = 0,
                 Access access = Access::ReadWrite) {
  return {index, sub, size, access, value, "", ""};
}

// The VEK112 carrier with its modules' codes (1 digital in, 2 digital out, 4 analog) and the
// settings objects its driver writes. Its transmit PDO k carries module k's inputs (2000h + k -
// 1); its receive PDO k takes module k's outputs into 2100h + k - 1, apart from the inputs.
std::vector<ObjectDef> CarrierObjects(const std::vector<int>& codes) {
  std::vector<ObjectDef> objects = {{0x100A, 0, 0, Access::ReadOnly, 0, "0300", ""}};
  for (int s = 1; s <= 8; ++s) {
    const auto k = static_cast<std::uint16_t>(s - 1);
    objects.push_back(Number(0x2000, static_cast<std::uint8_t>(s), 1,
                             s <= static_cast<int>(codes.size()) ? codes[s - 1] : 0));
    for (std::uint8_t sub : {9, 10, 12, 13, 14, 15, 16}) objects.push_back(Number(0x2041 + k, sub, 1));
    objects.push_back(Number(0x2011 + k, 15, 1));
    objects.push_back(Number(0x2011 + k, 16, 2));
    objects.push_back(Number(0x2011 + k, 17, 2));
    objects.push_back(Number(0x2031 + k, 3, 1));
    objects.push_back(Number(0x2031 + k, 4, 2));
    objects.push_back(Number(0x2031 + k, 5, 2));
    objects.push_back(Number(0x2021 + k, 3, 1));
    objects.push_back(Number(0x2021 + k, 4, 1));
  }
  for (std::uint16_t k = 0; k < 4; ++k) {
    objects.push_back(Number(0x1600 + k, 1, 4, std::uint64_t{0x2100u + k} << 16 | 64));
    objects.push_back(Number(0x2100 + k, 0, 8));
  }
  return objects;
}

// Raw word of a range dancer (value = raw x 500 / 65535) at a value in units.
std::uint16_t RangeRaw(double units) {
  return static_cast<std::uint16_t>(std::trunc(units * 65535.0 / 500.0));
}

// A big-roll diameter sensor as the builder scales it: 2D + 74 mm at raw 0.
void BigDiameter(RollModelConfig& c, int distance) {
  const int full = distance * 10000 / 650;
  if (full == 0) return;
  c.diameter_gain = -static_cast<double>(2 * distance) / full;
  c.diameter_offset = 2.0 * distance + 74.0;
}

// One turn of the wiper in encoder counts, the width of its down switch's cam and the counts a
// jog turns it each tick (a turn in a few seconds).
constexpr std::int32_t kWiperTurn = 459000;
constexpr std::int32_t kWiperSwitchWidth = 3000;
constexpr int kWiperJogStep = 200;

// The drives take their speeds in revolutions a minute and travel the user units of the encoder
// scalings their builder sets: the carriage 56692913 in 10000 revolutions, the belt and the rolls
// 32768 a revolution.
constexpr double kCarriageUnitsPerRev = 56692913.0 / 10000.0;
constexpr double kRollUnitsPerRev = 32768.0;

std::uint16_t Word(std::uint64_t value, int word) {
  return static_cast<std::uint16_t>(value >> (16 * word));
}

}  // namespace

RollMachine::RollMachine(const MachineChoice& choice, const RollMachineLayout& layout,
                         const MachineWiring& wiring)
    : choice_(choice), layout_(layout), wiring_(wiring), ir_delay_ms_(choice.ir_lamps_delay_ms) {
  const bool wide = layout.width_mm > 2300;
  const int variant = layout.roll_variant;
  const RollMachineSensors& s = layout.sensors;
  belt_mm_per_rev_ = std::numbers::pi * (wide ? 215.0 : 125.0) / 115.0;
  inputs_ = static_cast<std::uint16_t>(1u << (kPhasesOk - 1));

  std::vector<int> codes = {1, 4, 2};
  if (wide) codes.push_back(2);
  io_ = &BusOf(Place(0)).network->AddNode(kIoNode, CarrierObjects(codes), "VEK112");
  canopen_sim::AxisBoardConfig carriage, wiper;
  carriage.identity = "VK183 carriage";
  wiper.vek196 = true;
  wiper.identity = "VK196 wiper";
  carriage_ = std::make_unique<canopen_sim::AxisBoardNode>(*BusOf(Place(0)).network, 10, carriage);
  wiper_ = std::make_unique<canopen_sim::AxisBoardNode>(*BusOf(Place(0)).network, 8, wiper);
  // The wiper turns: its down switch is on once a turn (the program's "Motion.Wiper.DownPos",
  // which its driver folds every position into), where its homing ends, and it stays on over the
  // 1000 counts the program parks the wiper short of that edge.
  wiper_->With([](canopen_sim::AxisBoardModel& m) {
    m.SetTurn(kWiperTurn, kWiperSwitchWidth, kWiperJogStep);
  });
  AddDrive("Xaxis", 11, Place(0), "VZ4'16-X-02", true);
  y_drive_ = AddDrive("Yaxis", 12, Place(0), wide ? "VZ4'16-YW-03" : "VZ4'16-Y-02");

  RollModelConfig unwinder, winder;
  unwinder.winding = layout.unwinder_winding;
  winder.winder = true;
  winder.winding = layout.winder_winding;
  winder.diameter_mm = 120.0;
  if (variant == 1 || variant == 2) {
    // Dancers on the drives' AI11: 100 % at raw 0, 0 % at raw 10000.
    unwinder.dancer_raw_at_0 = 10000;
    unwinder.dancer_raw_at_100 = 0;
    unwinder.gear_ratio = 45;
    unwinder.diameter_mm = 600.0;
  } else {
    unwinder.dancer_raw_at_0 = RangeRaw(s.unwinder_range_min);
    unwinder.dancer_raw_at_100 = RangeRaw(s.unwinder_range_max);
    unwinder.gear_ratio = wide ? 45 : 40;
  }
  if (variant == 1) {
    winder.dancer_raw_at_0 = 10000;
    winder.dancer_raw_at_100 = 0;
    winder.gear_ratio = 45;
    BigDiameter(unwinder, s.unwinder_big_distance);
    BigDiameter(winder, s.winder_big_distance);
    roll_drives_[kUnwinder] = AddDrive("Unwinder", 14, 1, "VZ4'16-UB-01");
    roll_drives_[kWinder] = AddDrive("Winder", 15, Place(1), "VZ4'16-WB-01");
    if (layout.feeder) {
      // The feeder draws the printed media off the belt into its loop, as a winder does, and
      // lets it out turning forward.
      RollModelConfig feeder = unwinder;
      feeder.winder = true;
      feeder.winding = 1;
      // A roller as large as the belt's own, holding no media.
      feeder.diameter_mm = wide ? 215.0 : 125.0;
      feeder.core_mm = feeder.diameter_mm;
      feeder.thickness_mm = 0.0;
      feeder.dancer_raw_at_0 = 10000;
      feeder.dancer_raw_at_100 = 0;
      feeder.gear_ratio = 30;
      feeder.diameter_gain = 0.0;
      roll_drives_[kFeeder] = AddDrive("Feeder", 16, Place(1), "VZ4'16-FB-01");
      rolls_[kFeeder] = std::make_unique<RollModel>(feeder);
    }
  } else {
    winder.dancer_raw_at_0 = RangeRaw(s.winder_range_min);
    winder.dancer_raw_at_100 = RangeRaw(s.winder_range_max);
    winder.gear_ratio = 30;
    roll_drives_[kWinder] = AddDrive("Winder", 15, Place(0), wide ? "VZ4'16-WW-03" : "VZ4'16-W-03");
    if (variant == 2) {
      RollModelConfig second = unwinder;
      BigDiameter(unwinder, s.unwinder1000_distance);
      BigDiameter(second, s.unwinder500_distance);
      second.diameter_mm = 400.0;
      roll_drives_[kUnwinder] = AddDrive("Unwinder 1000", 14, 1, "VZ4'16-UB-01");
      roll_drives_[kUnwinder500] = AddDrive("Unwinder 500", 15, 1, "VZ4'16-WB-01");
      rolls_[kUnwinder500] = std::make_unique<RollModel>(second);
    } else {
      roll_drives_[kUnwinder] = AddDrive("Unwinder", 14, Place(0), "VZ4'16-UW70-01");
    }
  }
  rolls_[kUnwinder] = std::make_unique<RollModel>(unwinder);
  rolls_[kWinder] = std::make_unique<RollModel>(winder);

  // The sensors and switches read right from power-on (the dual unwinder's selector among them).
  Step(0.0, false);
  io_->WriteValue(0x2000, 0, inputs_);

  if (buses_[0].network || buses_[1].network) {
    vek_sim::BoardOptions o = wiring.board;
    board_ = std::make_unique<vek_sim::BoardSim>(o);
    for (int line = 0; line < 2; ++line)
      if (buses_[line].network) board_->AttachLine(line, *buses_[line].bus);
  }
  for (Bus& b : buses_)
    if (b.network) b.network->StartTicking(wiring.tick_priority);
  physics_.Start([this](double dt_s, bool republish) {
    Step(dt_s, republish);
    if (republish) {
      // Sent again unchanged: a host that connects late still gets every input.
      std::lock_guard lock(mu_);
      io_->WriteValue(0x2000, 0, inputs_);
    }
  });
}

RollMachine::~RollMachine() {
  physics_.Stop();
  board_.reset();
  drives_.clear();  // before the networks they belong to
  carriage_.reset();
  wiper_.reset();
  for (Bus& b : buses_) b.network.reset();
}

RollMachine::Bus& RollMachine::BusOf(int place) {
  Bus& b = buses_[place];
  if (!b.network) {
    if (place == kCardBus && wiring_.card_bus != nullptr) {
      b.bus = wiring_.card_bus;
    } else {
      b.owned = std::make_unique<platform::CanBus>();
      b.bus = b.owned.get();
    }
    b.network = std::make_unique<canopen_sim::SimNetwork>(*b.bus);
  }
  return b;
}

int RollMachine::Place(int line) const { return choice_.usb2can ? kCardBus : line; }

cia402_sim::Cia402Drive* RollMachine::AddDrive(const char* name, int node, int bus,
                                               const char* configuration, bool carriage) {
  cia402_sim::DriveConfig config;
  config.configuration_name = configuration;
  config.units_per_speed_s = (carriage ? kCarriageUnitsPerRev : kRollUnitsPerRev) / 60.0;
  // The belt and the rolls turn without end: no limit switch stops them.
  if (!carriage) {
    config.positive_limit = std::numeric_limits<double>::infinity();
    config.negative_limit = -std::numeric_limits<double>::infinity();
  }
  auto drive = std::make_unique<cia402_sim::Cia402Drive>(*BusOf(bus).network, node, config);
  cia402_sim::Cia402Drive* d = drive.get();
  drives_.push_back({name, node, bus, std::move(drive)});
  return d;
}

vek_sim::BoardSim* RollMachine::Board(int n) { return n == 1 ? board_.get() : nullptr; }

std::uint64_t RollMachine::Progress() const {
  // The board's process cycle counts as the networks do: a loop that ran ahead of a starved
  // stream would have the nodes' process data of that stretch reach it in one burst, more than
  // a device's receive queue holds.
  std::uint64_t slowest = UINT64_MAX;
  for (const Bus& b : buses_)
    if (b.network) slowest = std::min(slowest, b.network->Ticks());
  if (board_) slowest = std::min(slowest, board_->Cycles());
  slowest = std::min(slowest, physics_.Runs());
  return slowest == UINT64_MAX ? 0 : slowest + 1;
}

std::vector<std::string> RollMachine::Describe() const {
  static const char* const kWhere[] = {"board 1 line 0", "board 1 line 1", "CAN card"};
  std::vector<std::string> lines;
  char text[160];
  std::snprintf(text, sizeof text, "model %d: roll variant %d, printing width %d mm%s",
                choice_.model, layout_.roll_variant, layout_.width_mm,
                choice_.usb2can ? ", -usb2can" : "");
  lines.push_back(text);
  std::snprintf(text, sizeof text, "  node %d VEK112 \"IO Module\" on %s", kIoNode,
                kWhere[Place(0)]);
  lines.push_back(text);
  std::snprintf(text, sizeof text, "  node 10 VEK183 \"Carriage\", node 8 VEK196 \"Wiper\" on %s",
                kWhere[Place(0)]);
  lines.push_back(text);
  for (const DriveEntry& d : drives_) {
    std::snprintf(text, sizeof text, "  node %d drive \"%s\" on %s", d.node, d.name.c_str(),
                  kWhere[d.bus]);
    lines.push_back(text);
  }
  return lines;
}

void RollMachine::SetInput(int point, bool on) {
  if (point < 1 || point > 16) return;
  std::lock_guard lock(mu_);
  const auto bit = static_cast<std::uint16_t>(1u << (point - 1));
  inputs_ = static_cast<std::uint16_t>(on ? inputs_ | bit : inputs_ & ~bit);
}

bool RollMachine::Output(int module, int point) const {
  if ((module != 3 && module != 4) || point < 1 || point > 16) return false;
  std::lock_guard lock(mu_);
  return (outputs_[module - 3] >> (point - 1) & 1) != 0;
}

int RollMachine::OutputRises(int module, int point) const {
  if ((module != 3 && module != 4) || point < 1 || point > 16) return 0;
  std::lock_guard lock(mu_);
  return output_rises_[module - 3][point - 1];
}

int RollMachine::CarriageOutputRises(int output) const {
  if (output < 1 || output > 16) return 0;
  std::lock_guard lock(mu_);
  return carriage_rises_[output - 1];
}

std::uint16_t RollMachine::IrPower() const {
  std::lock_guard lock(mu_);
  return Word(analog_out_, 0);
}

std::uint16_t RollMachine::IrPowerPeak() const {
  std::lock_guard lock(mu_);
  return ir_power_peak_;
}

int RollMachine::IrLampsOkRises() const {
  std::lock_guard lock(mu_);
  return ir_ok_rises_;
}

cia402_sim::Cia402Drive* RollMachine::Drive(const char* name) {
  for (DriveEntry& d : drives_)
    if (d.name == name) return d.drive.get();
  return nullptr;
}

double RollMachine::BeltSpeed() const {
  std::lock_guard lock(mu_);
  return belt_mm_s_;
}

std::uint64_t RollMachine::Steps() const {
  std::lock_guard lock(mu_);
  return steps_;
}

void RollMachine::Step(double dt_s, bool republish) {
  const auto velocity = [](cia402_sim::Cia402Drive* d) {
    return d ? d->With([](cia402_sim::DriveModel& m) { return m.Velocity(); }) : 0.0;
  };
  const double y_rpm = velocity(y_drive_);
  std::array<double, kRolls> rpm{};
  for (int r = 0; r < kRolls; ++r) rpm[r] = velocity(roll_drives_[r]);
  const std::uint64_t outputs3 = io_->ReadValue(0x2102, 0);
  const std::uint64_t outputs4 = io_->ReadValue(0x2103, 0);
  const std::uint64_t analog_out = io_->ReadValue(0x2101, 0);
  const std::uint64_t carriage_out = carriage_->Node().ReadValue(0x2101, 0);

  std::lock_guard lock(mu_);
  ++steps_;
  const std::uint64_t carriage_rose = carriage_out & ~carriage_outputs_;
  for (int o = 0; o < 16; ++o)
    if ((carriage_rose >> o & 1) != 0) ++carriage_rises_[o];
  carriage_outputs_ = carriage_out;
  const std::uint64_t outputs[2] = {outputs3, outputs4};
  for (int m = 0; m < 2; ++m) {
    const std::uint64_t rose = outputs[m] & ~outputs_[m];
    for (int p = 0; p < 16; ++p)
      if ((rose >> p & 1) != 0) ++output_rises_[m][p];
    outputs_[m] = outputs[m];
  }
  analog_out_ = analog_out;
  ir_power_peak_ = std::max(ir_power_peak_, Word(analog_out, 0));
  belt_mm_s_ = y_rpm / 60.0 * belt_mm_per_rev_;
  if (dt_s > 0.0) {
    for (int r = 0; r < kRolls; ++r) {
      if (!rolls_[r]) continue;
      // The dual unwinder's rolls share one dancer: the belt draws from the selected one.
      const bool unwinder = r == kUnwinder || r == kUnwinder500;
      const bool fed = !unwinder || !rolls_[kUnwinder500] || (r == kUnwinder500) == (active_unwinder_ == 1);
      rolls_[r]->Step(dt_s, rpm[r], fed ? belt_mm_s_ : 0.0);
    }
  }

  // "IR lamps OK" follows "IR enable" (module 3, output 6) after the lamps' delay.
  const bool ir_enable = (outputs3 >> 5 & 1) != 0;
  ir_enabled_s_ = ir_enable ? (ir_enabled_s_ < 0 ? 0.0 : ir_enabled_s_ + dt_s) : -1.0;
  const bool ir_ok =
      ir_enable && ir_delay_ms_ >= 0 && ir_enabled_s_ * 1000.0 >= static_cast<double>(ir_delay_ms_);
  const auto ir_bit = static_cast<std::uint16_t>(1u << (kIrLampsOk - 1));
  std::uint16_t inputs = static_cast<std::uint16_t>(ir_ok ? inputs_ | ir_bit : inputs_ & ~ir_bit);
  if (inputs != inputs_) {
    if (ir_ok && (inputs_ & ir_bit) == 0) ++ir_ok_rises_;
    inputs_ = inputs;
    io_->WriteValue(0x2000, 0, inputs_);
  }

  // Dancers and diameters: on the I/O module's analog module (standard rolls) or the drives'.
  const int variant = layout_.roll_variant;
  std::uint64_t analog = io_->ReadValue(0x2001, 0);
  std::uint64_t wanted = analog;
  const auto set_word = [&](int word, std::uint16_t v) {
    wanted = (wanted & ~(std::uint64_t{0xFFFF} << (16 * word))) | std::uint64_t{v} << (16 * word);
  };
  if (variant == 0) set_word(0, rolls_[kUnwinder]->DancerRaw());
  if (variant != 1) set_word(1, rolls_[kWinder]->DancerRaw());
  if (wanted != analog) io_->WriteValue(0x2001, 0, wanted);

  for (int r = 0; r < kRolls; ++r) {
    cia402_sim::Cia402Drive* d = roll_drives_[r];
    if (d == nullptr || !rolls_[r]) continue;
    // Drives of the big rolls carry IOM1; a dual unwinder's second roll has no dancer of its own.
    const bool iom = variant == 1 || r == kUnwinder500 || (variant == 2 && r == kUnwinder);
    if (!iom) continue;
    const RollModel& roll = *rolls_[r];
    // The dual unwinder's one dancer reads the selected roll's loop.
    const Roll fed = active_unwinder_ == 1 && rolls_[kUnwinder500] ? kUnwinder500 : kUnwinder;
    const std::uint16_t dancer = variant == 2 ? rolls_[fed]->DancerRaw() : roll.DancerRaw();
    // The dual unwinder's selector (the first drive's input 10) is on while the first roll feeds.
    std::uint16_t keys = keys_[r];
    if (variant == 2 && r == kUnwinder)
      keys = static_cast<std::uint16_t>(fed == kUnwinder ? keys | 1u : keys & ~1u);
    const std::uint16_t diameter = roll.DiameterRaw();
    d->With([&](cia402_sim::DriveModel& m) { m.SetIomInputs(keys, dancer, diameter); });
    if (republish) {
      // Sent again unchanged, as the I/O module's inputs are.
      const canopen_sim::SimNode::ValueWrite writes[] = {
          {0x304F, 53, keys}, {0x304F, 1, dancer}, {0x304F, 5, diameter}};
      d->Node().WriteValues(writes);
    }
  }
}

RollMachineLayout RollMachineLayoutOf(int model) {
  RollMachineLayout l;
  if (model == 11) {
    l.roll_variant = 1;
    l.width_mm = 3200;
    l.feeder = true;
  } else if (model == 14) {
    l.roll_variant = 2;
  }
  return l;
}

std::vector<std::pair<std::string, double>> RollMachineParameters(const MachineChoice& choice) {
  const RollMachineLayout l = RollMachineLayoutOf(choice.model);
  return {
      {"Options.BuiltinWinderUnwinder", l.roll_variant},
      {"Motion.Carriage.PrintingWidth", l.width_mm},
      // Where the heads start printing, clear of the carriage's home end: the passes' ramps
      // begin before it.
      {"Motion.Carriage.PrintingPosition", 100},
      {"Devices.Enable.IOmodule", 1},
      {"Devices.Enable.Xaxis", 1},
      {"Devices.Enable.Yaxis", 1},
      {"Devices.Enable.Zaxis", 0},
      {"Devices.Enable.Unwinder", 1},
      {"Devices.Enable.Winder", 1},
      {"Devices.Enable.Feeder", l.feeder ? 1 : 0},
      {"Devices.Enable.FrontWinder", 0},
      {"Devices.Enable.Wiper", 1},
      {"Devices.Enable.PMU_ISS_VEK184", 0},
      {"Devices.Enable.Carriage_VEK183", 1},
      // The directions the operator's first jogs taught the roll control on the commissioned
      // machine: without them the rolls are not ready and the remote key stays disabled.
      {"NVram.UnwinderRollDirection", l.unwinder_winding},
      {"NVram.WinderRollDirection", l.winder_winding},
  };
}

std::unique_ptr<SimulatedMachine> MakeRollMachine(const MachineChoice& choice,
                                                  const MachineWiring& wiring) {
  return std::make_unique<RollMachine>(choice, RollMachineLayoutOf(choice.model), wiring);
}

}  // namespace machine_sim
