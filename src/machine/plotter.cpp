#include "machine/plotter.h"

#include <cmath>
#include <cstdio>

#include "app/core/plx_startup.h"
#include "fieldbus/fieldbus_manager.h"

namespace {

constexpr const char* kWipingPositionZ = "Motion.Carriage.WipingPositionZ";
constexpr const char* kZResolution = "Motion.CarriageHeight.EncoderResolution";

}  // namespace

int StatusLineRecord::Set(const char* text, bool dots, int percentage) {
  no_percentage = percentage == -1 ? 1 : 0;
  char line[kTextSize] = {};
  int length = 0;
  if (text != nullptr && text[0] != '\0') {
    const char* tail = dots ? "..." : "";
    const int n = percentage >= 1
                      ? std::snprintf(line, sizeof line, "%s%s %d%%", text, tail, percentage)
                      : std::snprintf(line, sizeof line, "%s%s", text, tail);
    length = n < 0 ? 0 : std::min(n, static_cast<int>(kTextSize) - 1);
  }
  // Readers stop at the first terminator: clear it first, write the rest, then the first byte.
  this->text[0].store('\0', std::memory_order_relaxed);
  for (int i = 1; i <= length; ++i) this->text[i].store(line[i], std::memory_order_relaxed);
  this->text[0].store(line[0], std::memory_order_release);
  return length;
}

std::string StatusLineRecord::Text() const {
  std::string out;
  if (text[0].load(std::memory_order_acquire) == '\0') return out;
  for (std::size_t i = 0; i < kTextSize; ++i) {
    const char c = text[i].load(std::memory_order_relaxed);
    if (c == '\0') break;
    out += c;
  }
  return out;
}

PLOTTER::PLOTTER(FieldBusLink* fieldbus) : QELauto(fieldbus), WiperDoneEvent(&own_wiper_done_) {}

PLOTTER::~PLOTTER() = default;

int PLOTTER::FoldLiftTarget(int wiping_position_z, double z_resolution_cpi) {
  return wiping_position_z + static_cast<int>(std::trunc(kFoldLiftMm * z_resolution_cpi / 25.4));
}

bool PLOTTER::OnError(ErrorRecord* record) {
  if (record != nullptr && record->code == kFoldDetectedError) {
    const int target = FoldLiftTarget(static_cast<int>(QELparm::Find(kWipingPositionZ)->Value()),
                                      QELparm::Find(kZResolution)->Value());
    // Without waiting: the filter may run on the loop's own thread. No Z device: nothing moves.
    Move(0, ZAxisDevice, 0, 0, target, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep);
  }
  if (ModelId == 12 || ModelId == 13) return VZK_OnError(*this, record);
  return true;
}

void PLOTTER::OnProgress(const char* text) { StatusLine.Set(text, false, -1); }

PLOTTER& Plotter() {
  // Never destroyed: the automation loop and the supervision threads may still read the record
  // while the process ends.
  static PLOTTER* plotter = new PLOTTER(&FieldBusManager::Instance());
  return *plotter;
}

int CTRL_SetStatusLine(const char* text, bool dots, int percentage) {
  return Plotter().StatusLine.Set(text, dots, percentage);
}
