#pragma once
// What the printer's resources share: the name tables of the job documents, the colour table's
// web form, the parameters and data files they read, and the answer type of an XML-or-JSON
// resource. Every function reads under the owner's own rules and may be called from any
// connection thread.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/core/plx_events.h"
#include "app/core/plx_job_records.h"

class QELhttpresource;
struct HttpRequest;
class PlxAppCore;

namespace web {

// "application/xml" when the URL contains "xml", else "application/json".
void SetXjContentType(QELhttpresource& resource, const HttpRequest& request);

// The colour table's name and HTML colour; an index outside 0..24 reads "Unused" (no colour).
const char* ColourName(int index);
const char* ColourHtml(int index);
// "in progress..." .. "incomplete log!" for the status byte 0..5; "" for any other value.
const char* JobStatusName(int status);
// An error record's code, sub-code and value, "10,2,7" with separator ','.
std::string JobErrorCodes(const PrintedJobRecord& record, char separator);
// "Uni", "Bidi", "SmartBidi"; "" for any other value.
const char* DirectionName(int direction);
// 100, 75, 50, 25 for the codes 0..3; 0 otherwise.
int FireDensityPercent(int code);

// A parameter's value by name (0 or "" for a name that is no parameter).
double ParmReal(const char* name);
int ParmInt(const char* name);
std::string ParmText(const char* name);
bool ParmOn(const char* name);

// The colour channels 0 to "HeadsLayout.NumberOfColors" - 1 (at most 8).
struct Channel {
  int colour_index = 0;
  bool installed = false;  // ink set and colour index not 0
  std::string ink;          // "InkSet.Color<n>.InkWaveform"
  std::string part_number;  // "InkSet.Color<n>.InkPartNumber"
};
std::vector<Channel> Channels();
// "HeadsLayout.HeadsPerColor", 1 to 8.
int HeadsPerColour();

// Seconds since 1970 from the platform clock.
std::int64_t NowSeconds();

// The application's data; null before it exists.
PlxAppCore* App();
// The whole operator event log, oldest first; empty without one.
std::vector<OperatorEventRecord> ReadEvents();
// The events of a printed job: those after its "event before" index, at most its event count,
// none past the end of the log.
std::vector<OperatorEventRecord> JobEvents(const PrintedJobRecord& record,
                                           const std::vector<OperatorEventRecord>& log);
// The running (or last) job's printed-job record as one consistent copy.
PrintedJobRecord RunningJobRecord();
// The printed-job records first .. last - 1 (cut to the list) and the list's count.
std::vector<PrintedJobRecord> JobRange(std::size_t first, std::size_t last, std::size_t* count);
// Calls `visit` with each printed-job record and its index, first to last, under the list's lock
// and without a copy of the list: keep only what is needed of each. The list's count.
std::size_t VisitJobs(const std::function<void(std::size_t index, const PrintedJobRecord&)>& visit);
// How many printed-job records, from the first, the file holds.
std::size_t SavedJobs();

// FormatTime into a string (utc: universal time).
std::string TimeText(int flags, std::int64_t seconds, bool utc = false);

}  // namespace web
