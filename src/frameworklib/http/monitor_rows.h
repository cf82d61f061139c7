#pragma once
// The rows of the automation, PID, phase and process-data monitors, read without locks from the
// automation objects (a value may change between two rows). The web pages and the panel's
// overlays draw from the same rows, so a cell id always names the same value.

#include <cstdint>
#include <string>
#include <vector>

class QELdrv;
class QELhttpresource;

struct MonitorRow {
  enum class Kind : std::uint8_t { Value, Blank, Title, Detail };
  Kind kind = Kind::Value;
  std::string id;     // the cell's id ("l3", "l901", "c1r2"); empty for blanks and titles
  std::string label;  // the row's label (titles: the title text)
  std::string value;  // the live value text
  std::string html;   // a detail row's first text on the page
};

// The automation loop, its PIDs, the SDO/PDO totals and each device with an accessor. The
// values are filled only while the loop runs.
std::vector<MonitorRow> AutoMonitorRows();
// One PID loop by its index in the PID list; empty for an index that names none.
std::vector<MonitorRow> PidMonitorRows(int index);
// Every registered phase: label, state name, and "on" in html when its logging is on.
std::vector<MonitorRow> PhaseMonitorRows();

// The 64-bit value of a device's receive (transmit = false) or transmit PDO, 1-based; installed
// by the fieldbus, which owns the process images. Without one the PDOs read 0.
using PdoValueReader = std::uint64_t (*)(const QELdrv& device, bool transmit, int pdo);
void SetPdoValueReader(PdoValueReader reader);
std::uint64_t ReadPdoValue(const QELdrv& device, bool transmit, int pdo);

// The web's side of the monitors: page tables and JSON data.
namespace monitor_web {
void WriteAutoHtml(QELhttpresource& r);
void WriteAutoData(QELhttpresource& r);
void WritePidHtml(QELhttpresource& r, int index);
void WritePidData(QELhttpresource& r, int index);
void WritePhaseHtml(QELhttpresource& r);
void WritePhaseData(QELhttpresource& r);
// Switches the logging of phase index (nothing for an index outside the list).
void TogglePhaseLog(int index);
}  // namespace monitor_web
