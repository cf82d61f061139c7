#pragma once
// The printer's resource objects, one function-local object each, for the registration in
// printer_resources.cpp (which keeps the table order in one place), and the job-information
// writer that several of them share.

#include <cstdint>

#include "app/core/plx_job_records.h"
#include "frameworklib/http_text.h"

namespace web {

// Appends one "Zavjobinfo" element for the record; end_time 0 leaves "EndTime" out.
void WriteJobInfo(QELhttpresource& resource, const PrintedJobRecord& record,
                  std::int64_t end_time);

QELhttpresource& MainMenuResource();
QELhttpresource& PrinterInfoPageResource();
QELhttpresource& PrinterInfoResource();
QELhttpresource& PrinterUsageResource();
QELhttpresource& PrinterStatusPageResource();
QELhttpresource& PowerOffResource();
QELhttpresource& AbortJobResource();
QELhttpresource& PauseJobResource();
QELhttpresource& InkConfigResource();
QELhttpresource& InkUsagePageResource();
QELhttpresource& HeadsPageResource();
QELhttpresource& HeadsResource();
QELhttpresource& JobListPageResource();
QELhttpresource& JobDetailsPageResource();
QELhttpresource& EventLogPageResource();
QELhttpresource& EventLogSettingsResource();
QELhttpresource& WaveformEditorResource();
QELhttpresource& WaveformListResource();
QELhttpresource& WaveformLoadResource();
QELhttpresource& StatusResource();
QELhttpresource& JobDetailsResource();
QELhttpresource& InkUsageResource();
QELhttpresource& JobListResource();
QELhttpresource& EventsResource();
QELhttpresource& EnvironmentDataResource();
QELhttpresource& EnvironmentInfoResource();

}  // namespace web
