/*
 * Builds the monitor tables as lists of rows and writes them either as an HTML table with empty
 * value cells or as JSON pairs of cell id and value. The HTML and data writers of one monitor call
 * the same row builder, so the numbering of ids is changed there and not in a writer. Ids come
 * from a running number: in the automation monitor they shift when a PID or device is added, and a
 * table written earlier then no longer matches. PID and phase indexes are positions in the order
 * of ForEachPid and ForEachPhase.
 */
#include "frameworklib/http/monitor_rows.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "frameworklib/automation/bus_link.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/automation/zavpid.h"
#include "frameworklib/http_text.h"
#include "frameworklib/sysutils.h"
#include "frameworklib/timing.h"

namespace {

// Counter ticks are nanoseconds of the monotonic clock.
double TicksToMs(std::int64_t ticks) { return static_cast<double>(ticks) / 1e6; }

// Appended rather than concatenated: GCC 12 misreads the concatenation as an overlapping copy.
std::string Id(int n) { return std::string("l").append(std::to_string(n)); }

// The pointers are borrowed from the walk and nothing here deletes them. A PID's place in this
// list is the index that PidMonitorRows takes.
std::vector<ZavPID*> Pids() {
  std::vector<ZavPID*> pids;
  ForEachPid([&](ZavPID& p) { pids.push_back(&p); });
  return pids;
}

// Leaves html empty. Without a value argument the row still carries its id and label, enough to
// lay out its cell.
MonitorRow Row(int id, std::string label, std::string value = {}) {
  return {MonitorRow::Kind::Value, Id(id), std::move(label), std::move(value), {}};
}

// Writes a pair list: the items straight into the body, values escaped.
void WritePairs(QELhttpresource& r, const char* list, const std::vector<MonitorRow>& rows,
                bool closing_item, int next_id) {
  r.SetContentType("application/json", nullptr);
  r.BeginObject(list);
  r.BeginArray("pair");
  // Rows without an id are dropped before anything is written, so the loop below knows which item
  // is last. The pointers refer into rows, which has to outlive them.
  std::vector<const MonitorRow*> items;
  for (const MonitorRow& row : rows)
    if (!row.id.empty()) items.push_back(&row);
  r.Printf("\r\n");
  for (std::size_t i = 0; i < items.size(); ++i) {
    // With a closing item even the last row needs its comma: two rows give a comma after each,
    // then the closing pair without one.
    const bool last = i + 1 == items.size() && !closing_item;
    r.Printf("{ \"id\" : \"%s\", \"val\" : \"%s\" }%s\r\n", items[i]->id.c_str(),
             EscapeValue(items[i]->value).c_str(), last ? "" : ",");
  }
  if (closing_item) r.Printf("{ \"id\" : \"l%d\", \"val\" : \"\" }\r\n", next_id);
  r.EndElement();
  r.EndElement();
}

// A function-local static is initialised on first use, so a reader can be installed even while
// other static objects are still being constructed.
std::atomic<PdoValueReader>& Reader() {
  static std::atomic<PdoValueReader> reader{nullptr};
  return reader;
}

}  // namespace

void SetPdoValueReader(PdoValueReader reader) { Reader().store(reader, std::memory_order_release); }

std::uint64_t ReadPdoValue(const QELdrv& device, bool transmit, int pdo) {
  // Loaded once into a local, so the null test and the call use the same pointer even if another
  // thread installs a reader in between. The acquire pairs with the release in SetPdoValueReader:
  // what the installing thread wrote before it is visible to the reader.
  const PdoValueReader reader = Reader().load(std::memory_order_acquire);
  return reader != nullptr ? reader(device, transmit, pdo) : 0;
}

// Ids and labels are made whether or not the loop runs; r is the next id number. With one PID the
// first six rows are l0 to l5, the blank and title use up 6 and 7, the PID is l8 with details l801
// and l802, and the totals start at l11.
std::vector<MonitorRow> AutoMonitorRows() {
  std::vector<MonitorRow> rows;
  QELauto* automation = QELauto::Instance();
  const bool running = automation != nullptr && automation->Running();
  int r = 0;
  const LoopStatistics* s = automation != nullptr ? &automation->Statistics() : nullptr;
  // Calls make only while the loop runs. Since running implies a non-null automation, this keeps
  // the lambdas below from dereferencing a null s or automation; formatting those values outside v
  // would lose that.
  auto v = [&](auto make) { return running ? make() : std::string(); };
  rows.push_back(Row(r++, "Slow Counter Threshold:", v([&] {
                       return FormatString("%d ms", automation->CycleTimeLimit());
                     })));
  rows.push_back(Row(r++, "Slow Cycles Counter:", v([&] {
                       return FormatString("%u (%u%%)", s->late_cycles.Load(),
                                           s->late_percent.Load());
                     })));
  rows.push_back(Row(r++, "Fast Cycles Counter:", v([&] {
                       return FormatString("%u (%u%%)", s->event_wakeups.Load(),
                                           s->event_percent.Load());
                     })));
  rows.push_back(Row(r++, "Average Cycle Time:", v([&] {
                       return FormatString("   %.2f ms", double(s->average_period_ms.Load()));
                     })));
  rows.push_back(Row(r++, "Max Average Cycle Time:", v([&] {
                       return FormatString("   %.2f ms",
                                           double(s->longest_average_period_ms.Load()));
                     })));
  rows.push_back(Row(r++, "Max Absolute Cycle Time:", v([&] {
                       return FormatString("   %.2lf ms", TicksToMs(s->longest_cycle_ticks.Load()));
                     })));
  const std::vector<ZavPID*> pids = Pids();
  if (!pids.empty()) {
    rows.push_back({MonitorRow::Kind::Blank, {}, {}, {}, {}});
    rows.push_back({MonitorRow::Kind::Title,
                    {},
                    "-------------------------- PID monitor -----------------------------",
                    {},
                    {}});
    r += 2;
    for (ZavPID* p : pids) {
      rows.push_back(Row(r, std::string(p->Name()) + ":", v([&] {
                           return FormatString("   %.2lf ms", TicksToMs(p->step_interval.Load()));
                         })));
      // The html text is formatted outside v, so it is filled even when the loop is stopped; it
      // needs only p, which is not null here.
      rows.push_back(
          {MonitorRow::Kind::Detail,
           Id(r) + "01",
           {},
           v([&] {
             return FormatString("Err:%.3f Out:%.0f%%", p->error.Load(), p->output_percent.Load());
           }),
           FormatString("Kp=%.3f Ki=%.3f Kff=%.3f", p->kp.Load(), p->ki.Load(), p->kff.Load())});
      rows.push_back({MonitorRow::Kind::Detail,
                      Id(r) + "02",
                      {},
                      v([&] {
                        return FormatString("Prop:%.3f Int:%.3f FF:%.3f", p->p_term.Load(),
                                            p->i_term.Load(), p->ff_term.Load());
                      }),
                      FormatString("Err=%.3f Int.=%.3f", p->error.Load(), p->i_term.Load())});
      // One number per PID: its detail rows extend the same id and do not advance r.
      ++r;
    }
  }
  rows.push_back({MonitorRow::Kind::Blank, {}, {}, {}, {}});
  rows.push_back({MonitorRow::Kind::Title,
                  {},
                  "---------------- PDO/SDO monitor ( Tx / Rx ) ---------------------",
                  {},
                  {}});
  r += 2;
  rows.push_back(Row(r++, "Total SDO:", v([&] {
                       return FormatString("     %u / %u", s->tx_sdo_total.Load(),
                                           s->rx_sdo_total.Load());
                     })));
  rows.push_back(Row(r++, "Total PDO:", v([&] {
                       return FormatString("     %u / %u", automation->FieldBus().TxPdoTotal(),
                                           automation->FieldBus().RxPdoTotal());
                     })));
  if (automation != nullptr) {
    // The first null device ends the walk. A device without an accessor is skipped before r++, so
    // it leaves no gap in the ids.
    for (int i = 0; QELdrv* dev = automation->GetDevice(i); ++i) {
      AccessorCore* core = dev->accessor_core();
      if (core == nullptr) continue;
      rows.push_back(Row(r++, std::string(dev->Name()) + ":", v([&] {
                           return FormatString("     %u / %u", core->tx_count.Load(),
                                               core->rx_count.Load());
                         })));
    }
  }
  return rows;
}

std::vector<MonitorRow> PidMonitorRows(int index) {
  const std::vector<ZavPID*> pids = Pids();
  // The negative test has to come before the cast to an unsigned index. With three PIDs, 0 to 2
  // are valid and 3 gives an empty list.
  if (index < 0 || index >= static_cast<int>(pids.size())) return {};
  const ZavPID& p = *pids[static_cast<std::size_t>(index)];
  // The ids are l0 to l10 whichever PID is chosen. Values are read even when the loop is stopped;
  // WritePidData makes that test itself.
  return {Row(0, "Set point:", FormatString("   %.3f", p.set_point_percent.Load())),
          Row(1, "IN %:", FormatString("   %.1f%%", p.input_percent.Load())),
          Row(2, "Error:", FormatString("   %.3f", p.error.Load())),
          Row(3, "OUT %:", FormatString("   %.0f%%", p.output_percent.Load())),
          Row(4, "Prop.:", FormatString("   %.3f", p.p_term.Load())),
          Row(5, "Integr.:", FormatString("   %.3f", p.i_term.Load())),
          Row(6, "Feed forward:", FormatString("   %.3f", p.ff_term.Load())),
          Row(7, "Kp:", FormatString("   %.3f", p.kp.Load())),
          Row(8, "Ki:", FormatString("   %.3f", p.ki.Load())),
          Row(9, "Kff:", FormatString("   %.3f", p.kff.Load())),
          Row(10, "Loop ms:", FormatString("   %.2lf ms", TicksToMs(p.step_interval.Load())))};
}

std::vector<MonitorRow> PhaseMonitorRows() {
  std::vector<MonitorRow> rows;
  int i = 0;
  ForEachPhase([&](QELphase& phase) {
    // The html field becomes the CSS class of the LOG cell in WritePhaseHtml.
    rows.push_back({MonitorRow::Kind::Value, Id(i++), phase.label, phase.StateName(),
                    phase.log.load() != 0 ? "on" : "off"});
  });
  return rows;
}

namespace monitor_web {

void WriteAutoHtml(QELhttpresource& r) {
  r.Printf("<table><tbody>\r\n");
  for (const MonitorRow& row : AutoMonitorRows()) {
    const std::string label = HtmlEscape(row.label);
    switch (row.kind) {
      case MonitorRow::Kind::Value:
        // The value cell is written empty; WriteAutoData delivers its text under the same id.
        r.Printf(
            "<tr><td style='width:150px;'>%s</td><td style='width:90px;' id='%s'></td></tr>\r\n",
            label.c_str(), row.id.c_str());
        break;
      case MonitorRow::Kind::Blank:
        r.Printf("<tr><td colspan=2>&nbsp;</td></tr>\r\n");
        break;
      case MonitorRow::Kind::Title:
        r.Printf("<tr><td class='title' colspan=2>%s</td></tr>\r\n", label.c_str());
        break;
      case MonitorRow::Kind::Detail:
        r.Printf("<tr><td id='%s' style='width:150px;' colspan=2>%s</td></tr>\r\n", row.id.c_str(),
                 HtmlEscape(row.html).c_str());
        break;
    }
  }
  r.Printf("</tbody></table>\r\n");
}

void WriteAutoData(QELhttpresource& r) {
  QELauto* automation = QELauto::Instance();
  if (automation == nullptr || !automation->Running()) return;
  const std::vector<MonitorRow> rows = AutoMonitorRows();
  int next = 0;
  // Finds the number after the last Value row: l11 as the last one gives 12. Detail rows are left
  // out because l801 would read as 801. The + 1 inside atoi steps over the leading letter.
  for (const MonitorRow& row : rows)
    if (row.kind == MonitorRow::Kind::Value) next = std::atoi(row.id.c_str() + 1) + 1;
  WritePairs(r, "AutoMonitorData", rows, true, next);
}

void WritePidHtml(QELhttpresource& r, int index) {
  r.Printf("<table><tbody>\r\n");
  for (const MonitorRow& row : PidMonitorRows(index))
    r.Printf("<tr><td style='width:150px;'>%s</td><td style='width:120px;' id='%s'></td></tr>\r\n",
             HtmlEscape(row.label).c_str(), row.id.c_str());
  r.Printf("</tbody></table>\r\n");
}

void WritePidData(QELhttpresource& r, int index) {
  r.SetContentType("application/json", nullptr);
  QELauto* automation = QELauto::Instance();
  if (automation == nullptr || !automation->Running()) return;
  // Without a closing item the last pair, l10, gets no comma and next_id is not used.
  WritePairs(r, "PIDMonitorData", PidMonitorRows(index), false, 0);
}

void WritePhaseHtml(QELhttpresource& r) {
  r.Printf("<table><tbody>\r\n");
  int i = 0;
  for (const MonitorRow& row : PhaseMonitorRows()) {
    r.Printf("<tr>\r\n");
    r.Printf("<td style='width:150px;'>%s</td>\r\n", HtmlEscape(row.label).c_str());
    r.Printf("<td style='width:130px; text-align:left;' id='%s'></td>\r\n", row.id.c_str());
    // The number is the row's position, which TogglePhaseLog expects. location.replace overwrites
    // the current history entry, so going back does not repeat the toggle.
    r.Printf(
        "<td class='%s' "
        "onclick='location.replace(\"phase_monitor?toggle_log=%d\")'>&nbsp;LOG&nbsp;</td>\r\n",
        row.html.c_str(), i++);
    r.Printf("</tr>\r\n");
  }
  r.Printf("</tbody></table>\r\n");
}

void WritePhaseData(QELhttpresource& r) {
  const std::vector<MonitorRow> rows = PhaseMonitorRows();
  // Three phases have the ids l0 to l2, so the closing item becomes l3.
  WritePairs(r, "PhaseMonitorData", rows, true, static_cast<int>(rows.size()));
}

void TogglePhaseLog(int index) {
  int i = 0;
  ForEachPhase([&](QELphase& phase) {
    // The counter advances for each phase, matching or not, in the same walk that numbered the
    // rows; a negative index meets none.
    if (i++ == index) phase.log.store(phase.log.load() != 0 ? 0 : 1);
  });
}

}  // namespace monitor_web
