// The web commands (abort the job, pause and park, power off) and the environment data: the raw
// log for download and one day's curves with the daily averages for the environment page.

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "app/core/plx_app_core.h"
#include "app/core/plx_environment_log.h"
#include "frameworklib/http/http_request.h"
#include "frameworklib/http_text.h"
#include "frameworklib/log.h"
#include "platform/files.h"
#include "print/job_record.h"
#include "print/print_path.h"
#include "web/resources.h"
#include "web/web_common.h"
#include "web/web_host.h"

namespace web {
namespace {

constexpr int kPauseAndPark = 32;
constexpr int kMaxAverages = 500;
constexpr const char* kEnvironmentLog = "envlog.dat";

class AbortJob final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    if (IsForeignOrigin(request)) return kForbidden;
    // A RIP job (or none) leaves remote mode; an internal test print stops through its state.
    if (std::atomic_ref<std::int32_t>(print::Job().p.job_flags).load() == 0)
      WebHost().EnterLocalMode();
    JobState.store(kJobAborting);
    Finish();
    return kAnswered;
  }
};

class PauseJob final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    if (IsForeignOrigin(request)) return kForbidden;
    WebHost().PostPanelCommand(kPauseAndPark, 0);
    Finish();
    return kAnswered;
  }
};

class PowerOff final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    if (IsForeignOrigin(request)) return kForbidden;
    if (WebHost().PowerOffAllowed()) WebHost().SwitchPowerOff();
    Finish();
    return kAnswered;
  }
};

class EnvironmentData final : public QELhttpresource {
  int Handle(HttpRequest&) override {
    // The working folder's log (the site folder beside it is a link to the build's files).
    const std::optional<std::string> file = platform::ReadFile(kEnvironmentLog);
    SetContentType("application/octet-stream", nullptr);
    SetBody(file ? file->data() : "", file ? file->size() : 0);
    return kAnswered;
  }
};

class EnvironmentInfo final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    PlxAppCore* app = App();
    const std::vector<EnvironmentDay> days =
        app != nullptr ? app->EnvironmentLog().LoadHistory() : std::vector<EnvironmentDay>{};
    const int count = static_cast<int>(days.size());
    int index = request.GetInt("index", count - 1);
    // An index outside the days shows the last day; no sample at all shows day 0 and no curves.
    if (index < 0 || index >= count) index = count - 1;
    SetXjContentType(*this, request);
    BeginObject("EnvironmentInfo");
    WriteInt("days", count);
    WriteInt("day_index", std::max(index, 0));
    auto midnight = [&](int i) {
      return count == 0 ? 0u : static_cast<unsigned>(days[static_cast<std::size_t>(i)].day) * 86400u;
    };
    WriteUInt("first_day", midnight(0));
    WriteUInt("current_date", midnight(index));
    WriteUInt("last_day", midnight(count - 1));
    BeginArray("temperature");
    if (count != 0)
      for (int s = 0; s < 96; ++s) WriteInt("t", days[static_cast<std::size_t>(index)].slots[2 * s]);
    EndElement();
    BeginArray("humidity");
    if (count != 0)
      for (int s = 0; s < 96; ++s)
        WriteInt("h", days[static_cast<std::size_t>(index)].slots[2 * s + 1]);
    EndElement();
    if (request.url.find('?') == std::string::npos) {
      const int n = std::min(count, kMaxAverages);
      for (int k = 0; k < 2; ++k) {
        BeginArray(k == 0 ? "average_t" : "average_h");
        for (int i = 0; i < n; ++i) {
          const EnvironmentDay& day = days[static_cast<std::size_t>(count - 1 - i)];
          int sum = 0, samples = 0;
          for (int s = 0; s < 96; ++s) {
            const int v = day.slots[static_cast<std::size_t>(2 * s + k)];
            if (v != 0) {
              sum += v;
              ++samples;
            }
          }
          WriteInt(k == 0 ? "t" : "h", samples != 0 ? sum / samples : 0);
        }
        EndElement();
      }
    }
    EndElement();
    Finish();
    return kAnswered;
  }
};

}  // namespace

QELhttpresource& AbortJobResource() {
  static AbortJob resource;
  return resource;
}
QELhttpresource& PauseJobResource() {
  static PauseJob resource;
  return resource;
}
QELhttpresource& PowerOffResource() {
  static PowerOff resource;
  return resource;
}
QELhttpresource& EnvironmentDataResource() {
  static EnvironmentData resource;
  return resource;
}
QELhttpresource& EnvironmentInfoResource() {
  static EnvironmentInfo resource;
  return resource;
}

}  // namespace web
