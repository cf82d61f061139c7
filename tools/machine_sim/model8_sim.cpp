/*
 * Simulates the media path, wiper and dryer behind two inverter nodes, closing the loop from the
 * inverters' speeds and relays back to their inputs. Step cuts the elapsed time into short slices;
 * in each the ramps advance, the rolls and belt change the two slack loops, the dancer switches
 * set the run terminals, and the wiper and dryer follow. Setters change the same state between
 * steps under one mutex, and methods ending in Locked expect it held. PublishLocked turns the
 * state into the nodes' input words.
 */
#include "machine_sim/model8_sim.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace machine_sim {
namespace {

constexpr std::uint16_t kRelay1 = 0x0100;  // relay n is bit 7 + n of the relay word
constexpr double kFullAnalogOut = 10000.0;
constexpr double kThermalResetBelowC = 10.0;
// A jump of the clock (a test fast-forwarding) is integrated in steps no longer than this.
// Short enough that a dancer's switch stops its roll in time when a late tick brings a long step.
constexpr std::int64_t kMaxStepMs = 5;

constexpr std::uint16_t Bit(bool on, int input) {
  return on ? static_cast<std::uint16_t>(1u << (input - 1)) : 0;
}

}  // namespace

Model8Sim::Model8Sim(canopen_sim::SimNetwork& network, Model8SimConfig config)
    : config_(config),
      network_(network),
      unwinder_(std::make_unique<canopen_sim::Atv312Node>(network, config.unwinder_node, 0x5103,
                                                          config.ramp_per_ms)),
      winder_(std::make_unique<canopen_sim::Atv312Node>(network, config.winder_node, 0x5103,
                                                        config.ramp_per_ms)),
      media_left_mm_(config.media_mm),
      dryer_c_(config.ambient_c) {
  unwinder_->SetRampOwnedByPhysics(true);
  winder_->SetRampOwnedByPhysics(true);
  {
    std::lock_guard lock(mu_);
    rolls_[0].slack_mm = config.unwinder_slack_mm;
    rolls_[1].slack_mm = config.winder_slack_mm;
    for (RollState& r : rolls_) UpdateSwitchLocked(r);
    PublishLocked();
  }
  // Comes last because the ticker may call Step as soon as the model is added, and Step needs
  // nodes, loops and switches set up.
  network_.AddModel(this);
}

Model8Sim::~Model8Sim() { network_.RemoveModel(this); }

void Model8Sim::SetBelt(std::function<double()> position_mm) {
  std::lock_guard lock(mu_);
  belt_ = std::move(position_mm);
  // Forgets the old reading so that the new source's first position only sets the reference
  // instead of counting as fed media.
  belt_seen_mm_.reset();
}

void Model8Sim::SetKey(Roll roll, Key key, bool pressed) {
  std::lock_guard lock(mu_);
  rolls_[static_cast<int>(roll)].keys[static_cast<int>(key)] = pressed;
  PublishLocked();
}

void Model8Sim::SetButton(Button button, bool pressed) {
  std::lock_guard lock(mu_);
  buttons_[static_cast<int>(button)] = pressed;
  PublishLocked();
}

void Model8Sim::SetTankSwitches(bool water_low, bool waste_full) {
  std::lock_guard lock(mu_);
  water_low_ = water_low;
  waste_full_ = waste_full;
  PublishLocked();
}

void Model8Sim::StickDancer(Roll roll, std::optional<bool> state) {
  std::lock_guard lock(mu_);
  rolls_[static_cast<int>(roll)].stuck = state;
  PublishLocked();
}

void Model8Sim::SetWiperFault(WiperFault fault) {
  std::lock_guard lock(mu_);
  wiper_fault_ = fault;
}

void Model8Sim::SetMediaLeft(double mm) {
  std::lock_guard lock(mu_);
  media_left_mm_ = mm;
}

void Model8Sim::SetSlack(Roll roll, double mm) {
  std::lock_guard lock(mu_);
  RollState& r = rolls_[static_cast<int>(roll)];
  r.slack_mm = std::clamp(mm, 0.0, config_.max_slack_mm);
  UpdateSwitchLocked(r);
  PublishLocked();
}

double Model8Sim::Slack(Roll roll) {
  std::lock_guard lock(mu_);
  return rolls_[static_cast<int>(roll)].slack_mm;
}

bool Model8Sim::DancerSwitch(Roll roll) {
  std::lock_guard lock(mu_);
  return SwitchLocked(rolls_[static_cast<int>(roll)]);
}

bool Model8Sim::WiperDown() {
  std::lock_guard lock(mu_);
  return !wiper_away_;
}

int Model8Sim::WiperStrokes() {
  std::lock_guard lock(mu_);
  return wiper_strokes_;
}

double Model8Sim::DryerTemperature() {
  std::lock_guard lock(mu_);
  return dryer_c_;
}

bool Model8Sim::ThermalSwitch() {
  std::lock_guard lock(mu_);
  return thermal_;
}

double Model8Sim::WoundUp() {
  std::lock_guard lock(mu_);
  return wound_mm_;
}

bool Model8Sim::SwitchLocked(const RollState& r) const { return r.stuck.value_or(r.switch_on); }

void Model8Sim::UpdateSwitchLocked(RollState& r) const {
  // With 30 mm and 10 mm of hysteresis the switch goes on above 30, off below 20, and keeps its
  // state from 20 to 30.
  if (r.slack_mm > config_.switch_slack_mm) r.switch_on = true;
  if (r.slack_mm < config_.switch_slack_mm - config_.switch_hysteresis_mm) r.switch_on = false;
}

// Media the roll moves its winding way in dt_s (negative: the other way): paid out by the
// unwinder, taken up by the winder.
double Model8Sim::FeedLocked(canopen_sim::Atv312Node& node, int direction, bool unwinder,
                             double dt_s) {
  // A speed of 1000 at 0.05 mm/s per unit over 5 ms gives 0.25 mm. With the unwinder's direction
  // -1 that is +0.25 paid out under jog, but -0.25, wound back, under terminal control.
  const double surface = node.Speed() * config_.mm_per_s_per_speed * dt_s;
  // The keypad jog turns the unwinder against the sense its learned direction names.
  const int sense = node.TerminalControl() || !unwinder ? direction : -direction;
  return surface * sense;
}

void Model8Sim::Step(std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  // The first call and a clock that runs backwards count as 0 ms, which moves no roll but still
  // refreshes the switches.
  std::int64_t left_ms = last_ms_ < 0 ? 0 : std::max<std::int64_t>(now_ms - last_ms_, 0);
  last_ms_ = now_ms;
  double belt_mm = 0.0;
  if (belt_) {
    // belt_ runs with mu_ held, so it must not call back into this model.
    const double at = belt_();
    // A reading that is not finite keeps the last good one, so the next good reading brings the
    // whole movement in between.
    if (std::isfinite(at)) {
      if (belt_seen_mm_) belt_mm = at - *belt_seen_mm_;
      belt_seen_mm_ = at;
    }
  }
  const std::int64_t total_ms = left_ms;
  std::int64_t at_ms = now_ms - left_ms;
  // Runs at least once, even for 0 ms. 12 ms become slices of 5, 5 and 2, and a belt movement of 6
  // mm is shared out as 2.5, 2.5 and 1.
  do {
    const std::int64_t dt_ms = std::min(left_ms, kMaxStepMs);
    left_ms -= dt_ms;
    at_ms += dt_ms;
    unwinder_->Advance(at_ms);
    winder_->Advance(at_ms);
    const double dt_s = static_cast<double>(dt_ms) / 1000.0;
    const double belt_part = total_ms > 0 ? belt_mm * static_cast<double>(dt_ms) / total_ms
                                          : belt_mm;
    RollState& u = rolls_[0];
    RollState& w = rolls_[1];
    double paid = FeedLocked(*unwinder_, config_.unwinder_direction, true, dt_s);
    if (paid > 0.0) {
      // With 0.1 mm left on the roll, a feed of 0.25 mm pays out 0.1. The inner max keeps a
      // negative remainder from reversing the payout.
      paid = std::min(paid, std::max(media_left_mm_, 0.0));
      media_left_mm_ -= paid;
    } else {
      media_left_mm_ -= paid;  // wound back onto the roll
    }
    const double taken = FeedLocked(*winder_, config_.winder_direction, false, dt_s);
    wound_mm_ += taken;
    // The clamps drop any excess, so a loop pulled taut stays at 0 and owes nothing later.
    u.slack_mm = std::clamp(u.slack_mm + paid - belt_part, 0.0, config_.max_slack_mm);
    w.slack_mm = std::clamp(w.slack_mm + belt_part - taken, 0.0, config_.max_slack_mm);
    UpdateSwitchLocked(u);
    UpdateSwitchLocked(w);
    // Each inverter's run terminal is wired to its dancer.
    unwinder_->SetRunTerminal(!SwitchLocked(u));
    // Both terminals follow the switches just updated, so they act on the ramps from the next
    // Advance on.
    winder_->SetRunTerminal(SwitchLocked(w));
    StepWiperLocked(dt_ms);
    StepDryerLocked(dt_s);
  } while (left_ms > 0);
  PublishLocked();
}

void Model8Sim::StepWiperLocked(std::int64_t dt_ms) {
  if ((winder_->Relays() & kRelay1) == 0 || wiper_fault_ == WiperFault::NeverLeaves) return;
  // One turn runs from 0 to 1500 ms with the wiper away from 300 on. The wrap keeps the remainder,
  // so 1498 + 5 gives 3. Under NeverReturns the phase stops at 300, which still counts as away.
  wiper_phase_ms_ += dt_ms;
  if (wiper_fault_ == WiperFault::NeverReturns)
    wiper_phase_ms_ = std::min<std::int64_t>(wiper_phase_ms_, config_.wiper_leave_ms);
  else if (wiper_phase_ms_ >= config_.wiper_return_ms)
    wiper_phase_ms_ -= config_.wiper_return_ms;
  const bool away = wiper_phase_ms_ >= config_.wiper_leave_ms;
  if (away && !wiper_away_) ++wiper_strokes_;
  wiper_away_ = away;
}

void Model8Sim::StepDryerLocked(double dt_s) {
  const double analog = std::clamp(unwinder_->AnalogOutput() / kFullAnalogOut, 0.0, 1.0);
  const double power = (unwinder_->Relays() & kRelay1) != 0 ? 1.0 : analog;
  const double target = config_.ambient_c + config_.dryer_rise_c * power;
  // One step of the lag: 5 ms against 20 s closes 0.00025 of the gap. The cap at 1 prevents
  // overshooting the target.
  dryer_c_ += (target - dryer_c_) * std::min(dt_s / config_.dryer_tau_s, 1.0);
  if (dryer_c_ > config_.thermal_trip_c) thermal_ = true;
  if (dryer_c_ < config_.thermal_trip_c - kThermalResetBelowC) thermal_ = false;
}

void Model8Sim::PublishLocked() {
  const RollState& u = rolls_[0];
  const RollState& w = rolls_[1];
  const double raw = sensor_failed_ ? 0.0 : std::clamp(dryer_c_ * 100.0, 0.0, 65535.0);
  unwinder_->SetInputs(Bit(SwitchLocked(u), 1) | Bit(u.keys[0], 2) | Bit(u.keys[1], 3) |
                           Bit(thermal_, 4) | Bit(buttons_[0], 5) | Bit(buttons_[1], 6),
                       static_cast<std::uint16_t>(std::lround(raw)));
  winder_->SetInputs(Bit(SwitchLocked(w), 1) | Bit(w.keys[0], 2) | Bit(w.keys[1], 3) |
                         Bit(!wiper_away_, 4) | Bit(water_low_, 5) | Bit(waste_full_, 6),
                     0);
}

}  // namespace machine_sim
