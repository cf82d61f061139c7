// The job-information documents: one printed job, a range of printed jobs, and the printer's
// status with the running job, each in XML or JSON by the URL.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/core/plx_app_core.h"
#include "frameworklib/http/http_request.h"
#include "frameworklib/http_text.h"
#include "print/print_modes.h"
#include "print/status_text.h"
#include "web/resources.h"
#include "web/web_common.h"

namespace web {
namespace {

// The machine state in which the status document looks for a running job; in other states it
// leaves the job out.
constexpr int kMachineOperational = 3;

// The present channels decide which rows are written, while the values come from the record, so
// the inks are those of the job and not those loaded now. Channel index and record row are the
// same number.
void WriteInks(QELhttpresource& r, const PrintedJobRecord& record) {
  r.BeginArray("Zavinkusage");
  const std::vector<Channel> channels = Channels();
  for (std::size_t c = 0; c < channels.size(); ++c) {
    if (!channels[c].installed) continue;
    const int row = static_cast<int>(c);
    r.BeginObject("Ink");
    r.WriteText("Color", ColourName(record.colour_index(row)));
    r.WriteText("Type", record.ink_name(row).c_str());
    const std::string part = record.part_number(row);
    if (!part.empty()) r.WriteText("PartNumber", part.c_str());
    r.BeginObject("Cleanings");
    r.WriteInt("Soft", record.cleanings(row, 0));
    r.WriteInt("Normal", record.cleanings(row, 1));
    r.WriteInt("Strong", record.cleanings(row, 2));
    r.EndElement();
    r.BeginObject("Usage");
    r.WriteReal("ToPrint", record.ml_to_print(row));
    r.WriteReal("ToClean", record.ml_to_clean(row));
    r.EndElement();
    r.EndElement();
  }
  r.EndElement();
}

void WriteEvents(QELhttpresource& r, const PrintedJobRecord& record) {
  // A job without events gets no array at all, and the event log is not read for it.
  if (record.event_count() == 0) return;
  r.BeginArray("Zavevents");
  for (const OperatorEventRecord& e : JobEvents(record, ReadEvents())) {
    r.BeginObject("Event");
    r.WriteInt("Time", e.time);
    r.WriteInt("Code", e.code);
    r.WriteText("Description", e.description.c_str());
    if (!e.notes.empty()) r.WriteText("Notes", e.notes.c_str());
    if (e.duration != 0) r.WriteInt("Duration", e.duration);
    if (e.metres != 0) r.WriteReal("Meters", e.metres);
    r.EndElement();
  }
  r.EndElement();
}

// "Status", and "Error" with the codes of an error record (status 4).
void WriteStatus(QELhttpresource& r, const PrintedJobRecord& record) {
  r.WriteInt("Status", record.status());
  if (record.status() == 4) r.WriteText("Error", JobErrorCodes(record, ',').c_str());
}

// Clamps a query number into 0..limit.
std::size_t Limit(long long value, std::size_t limit) {
  // Negative numbers must go first, since the cast would make them huge: -1 gives 0, and 12 with a
  // limit of 10 gives 10.
  if (value < 0) return 0;
  return std::min(static_cast<std::size_t>(value), limit);
}

// Takes the job's index from the text after the first "-" of the URL, or else from the id
// parameter, which defaults to job 0.
class JobDetails final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    long long index = -1;
    const std::size_t dash = request.url.find('-');
    if (dash != std::string::npos) {
      int n;
      // "-U" or a "-" without a number leaves the index unset: the empty answer.
      if (std::sscanf(request.url.c_str() + dash + 1, "%d", &n) == 1) index = n;
    } else {
      index = request.GetInt("id", 0);
    }
    SetXjContentType(*this, request);
    // A negative number, as in "--5", also ends in the empty answer.
    if (index >= 0) {
      std::size_t count = 0;
      // The end is not part of the range, so job 7 is asked for as 7 to 8. An index past the list
      // may bring no record, hence the test below.
      const auto records = JobRange(static_cast<std::size_t>(index),
                                    static_cast<std::size_t>(index) + 1, &count);
      if (!records.empty()) WriteJobInfo(*this, records.front(), records.front().end_time());
    }
    Finish();
    return kAnswered;
  }
};

// Has two orders. Without from_id, last is a number of jobs and the newest come first; with it,
// the jobs run upwards from that index and last is the index to stop before. With from_id 4 and
// last 7, jobs 4, 5 and 6 are written.
class JobList final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    std::size_t count = 0;
    // The empty range copies nothing and only fetches the count.
    JobRange(0, 0, &count);
    std::vector<PrintedJobRecord> records;
    std::size_t last = 0, from = 0, base = 0;
    bool newest_first = false;
    // The list may grow between the count and the copy: take both again until they agree.
    for (int attempt = 0; attempt < 4; ++attempt) {
      last = Limit(request.GetInt("last", static_cast<int>(std::min<std::size_t>(count, 0x7fffffff))),
                   count);
      const int from_id = request.GetInt("from_id", -1);
      newest_first = from_id == -1;
      from = newest_first ? 0 : Limit(from_id, count);
      std::size_t first_index = from, end_index = last;
      if (newest_first) {
        // Cannot go below 0, because Limit has kept last within count. With 10 jobs and last = 3,
        // jobs 7 to 9 are copied.
        first_index = count - last;
        end_index = count;
      }
      std::size_t now_count = 0;
      records = JobRange(first_index, end_index, &now_count);
      // The list index of records[0], needed to turn a job's index back into a position in the
      // copy.
      base = first_index;
      if (now_count == count) break;
      // The limits depend on the count, so the next attempt works them out again from the new one.
      // After four attempts the last copy is used as it is.
      count = now_count;
    }
    SetXjContentType(*this, request);
    BeginArray("Zavjoblist");
    for (std::size_t i = from; i < last; ++i) {
      // With 10 jobs the newest-first order turns i = 0, 1, 2 into jobs 9, 8, 7.
      const std::size_t d = newest_first ? count - 1 - i : i;
      // Skips a job the copy does not hold, which can happen when the counts never agreed. d <
      // base is tested first because the unsigned difference would wrap.
      if (d < base || d - base >= records.size()) continue;
      const PrintedJobRecord& r = records[d - base];
      BeginObject("Job");
      WriteInt("Id", static_cast<int>(d));
      WriteValue("StartTime", "%lld", static_cast<long long>(r.start_time()));
      const std::string name = r.name();
      if (!name.empty()) WriteText("Name", UrlEncode(name).c_str());
      WriteReal("Length", r.printed_length_mm() / 1000.0);
      if (r.end_time() != 0) WriteValue("EndTime", "%lld", static_cast<long long>(r.end_time()));
      WriteStatus(*this, r);
      EndElement();
    }
    EndElement();
    Finish();
    return kAnswered;
  }
};

class Status final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    char status[256] = "";
    print::PrinterStatusText(status, sizeof status);
    SetXjContentType(*this, request);
    BeginObject("Zavstatus");
    WriteText("StatusString", status);
    // Taken once, so that CurrentTime and the running job's EndTime agree.
    const std::int64_t now = NowSeconds();
    WriteUInt("CurrentTime", static_cast<unsigned>(now));
    PlxAppCore* app = App();
    if (app != nullptr && app->MachineState() == kMachineOperational) {
      const PrintedJobRecord running = RunningJobRecord();
      // A start time of 0 means there is no running job. The present time stands in for the end
      // the job has not reached.
      if (running.start_time() != 0) WriteJobInfo(*this, running, now);
    }
    EndElement();
    Finish();
    return kAnswered;
  }
};

}  // namespace

// The end time is a separate argument so that a running job can be given the present moment; 0
// leaves EndTime out. Empty texts and unused groups of fields are left out too, so a reader must
// not expect them in every answer.
void WriteJobInfo(QELhttpresource& r, const PrintedJobRecord& record, std::int64_t end_time) {
  r.BeginObject("Zavjobinfo");
  r.WriteText("Name", UrlEncode(record.name()).c_str());
  const std::string uuid = record.uuid();
  if (!uuid.empty()) r.WriteText("UUID", UrlEncode(uuid).c_str());
  WriteStatus(r, record);
  const std::string user = record.user();
  if (!user.empty()) r.WriteText("User", user.c_str());
  r.WriteText("PrintMode", PrintModeName(record.print_mode()));
  r.WriteText("Direction", DirectionName(record.direction()));
  if (record.active_rows() != 0 && HeadsPerColour() > 1)
    r.WriteInt("ActiveRows", record.active_rows());
  const std::string order = record.order_number();
  if (!order.empty()) r.WriteText("Order", order.c_str());
  const std::string media = record.media();
  if (!media.empty()) r.WriteText("Media", media.c_str());
  // The record holds tenths of a millimetre: 15 with an offset parameter of 1.0 gives 2.5. The
  // offset is the present setting, not one stored with the job.
  r.WriteReal("HeadGap",
              record.head_gap_offset() / 10.0 + ParmReal("Motion.CarriageHeight.OffsetMM"));
  r.WriteInt("Width", static_cast<int>(record.width_mm()));
  // One test governs all five fire fields, so they appear together or not at all.
  if (record.fire_settings() != 0) {
    r.WriteInt("FireDensity", FireDensityPercent(record.fire_density_code()));
    r.WriteInt("FireCount", record.fire_count());
    r.WriteInt("FireDistance", record.fire_distance());
    r.WriteInt("FirePulses", record.fire_pulses());
    r.WriteInt("ShadedSize", record.shaded_size());
  }
  r.WriteInt("RequestedLength", record.requested_length_mm());
  r.WriteInt("StartTime", static_cast<std::int32_t>(record.start_time()));
  if (end_time != 0) r.WriteInt("EndTime", static_cast<std::int32_t>(end_time));
  r.WriteInt("PrintedLength", record.printed_length_mm());
  r.WriteInt("FoldDetected", record.fold_count());
  if (record.pause_count() != 0) {
    r.WriteInt("PauseCounter", record.pause_count());
    r.WriteInt("PauseTime", record.pause_time_s());
  }
  WriteInks(r, record);
  WriteEvents(r, record);
  r.EndElement();
}

// Created on the first call, with the same object returned each time after.
QELhttpresource& JobDetailsResource() {
  static JobDetails resource;
  return resource;
}
QELhttpresource& JobListResource() {
  static JobList resource;
  return resource;
}
QELhttpresource& StatusResource() {
  static Status resource;
  return resource;
}

}  // namespace web
