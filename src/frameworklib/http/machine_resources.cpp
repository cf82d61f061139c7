// The site's root, the machine-information page, the version list and the remote display.

#include <cstring>
#include <string>

#include "frameworklib/http/http_request.h"
#include "frameworklib/http/panel_link.h"
#include "frameworklib/http/qelhttp.h"
#include "frameworklib/http/resource_set.h"
#include "frameworklib/jpeg_encoder.h"
#include "frameworklib/published_picture.h"
#include "frameworklib/qelapp.h"

namespace {

constexpr int kRemoteQuality = 40;

// Without an app the list is empty, and the machine page then shows its panel without rows.
std::vector<std::string> VersionTexts() {
  QELapp* app = GetApp();
  return app != nullptr ? app->Versions() : std::vector<std::string>{};
}

class Root final : public QELhttpresource {
  int Handle(HttpRequest&) override {
    const std::optional<std::string> file = LoadHttpFile("frame.html");
    // If the file can't be loaded, the reply is still counted as answered, with an empty body.
    SetBody(file ? file->data() : "", file ? file->size() : 0);
    return kAnswered;
  }
};

class MachineInfo final : public QELhttpresource {
  int Handle(HttpRequest&) override {
    Printf("<body>\r\n");
    Printf("<div id=\"%s\" class=\"container-%s\">\r\n", "root", "fluid");
    Navbar("Machine info", nullptr, "");
    Printf("<div class=\"form-group\">\r\n");
    Printf("</div>\r\n");
    Printf("</form></div></div>\r\n");
    Printf("<div class=\"row\">\r\n");
    Printf("<div class=\"col-xs-6\">\r\n");
    TablePanel("Firmware / Devices", "hdd");
    // The version is passed through "%s" so that a percent sign in it is not read as a format.
    for (const std::string& v : VersionTexts()) TableRow("", "%s", HtmlEscape(v).c_str());
    TablePanel(nullptr, nullptr);
    Printf("</div>\r\n");
    Printf("</div>\r\n");
    Printf("</div>\r\n</body>\r\n");
    Finish();
    return kAnswered;
  }
};

class DevicesVersions final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    // The format follows the address: "xml" anywhere in the URL, the query included, selects XML,
    // anything else JSON.
    SetContentType(request.url.find("xml") != std::string::npos ? "application/xml"
                                                                 : "application/json",
                   nullptr);
    char versions[QELapp::kVersionEntries][QELapp::kVersionEntrySize];
    const QELapp* app = GetApp();
    // Only the first count entries are filled and read. Without an app the count is 0, the array
    // stays untouched and the Devices list is empty.
    const int count = app != nullptr ? app->CopyVersions(versions) : 0;
    BeginArray("Devices");
    for (int i = 0; i < count; ++i) WriteText("Device", versions[i]);
    EndElement();
    return kAnswered;
  }
};

// Without a query this serves the viewer page. With one, a single request may carry a click, ask
// for a frame, or both; the click is posted first.
class RemoteDisplay final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    if (request.url.find('?') == std::string::npos) {
      const std::optional<std::string> file = LoadHttpFile("remote.html");
      SetBody(file ? file->data() : "", file ? file->size() : 0);
      return kAnswered;
    }
    // A click presses the panel's keys: never from another site's page.
    if (request.Has("mouse") && IsForeignOrigin(request)) return kForbidden;
    HttpPanelLink* panel = GetHttpPanelLink();
    if (request.Has("mouse") && panel != nullptr) {
      // Missing coordinates count as 0, which is inside the panel. Valid values end one below the
      // layout size: at a width of 800, 799 is posted and 800 is dropped. Only mouse=down passes
      // true; other values pass false.
      const int x = request.GetInt("x", 0), y = request.GetInt("y", 0);
      // A click outside the panel reaches no window.
      if (x >= 0 && y >= 0 && x < panel->LayoutWidth() && y < panel->LayoutHeight())
        panel->PostMouse(x, y, std::strcmp(request.GetText("mouse", ""), "down") == 0);
    }
    if (request.Has("frame")) {
      // The published picture as it stands, never read while the UI draws.
      const std::shared_ptr<const Picture> held = PublishedPicture::Front().Snapshot();
      // The reference is good only as long as held is, so the shared pointer must outlive the
      // encoding.
      const Picture& picture = *held;
      std::vector<std::uint8_t> jpeg;
      // An empty picture is not encoded, and the reply is then a JPEG of zero length.
      if (!picture.empty()) jpeg = encoder_.Encode(picture, kRemoteQuality);
      SetContentType("image/jpeg", nullptr);
      SetBody(jpeg.data(), jpeg.size());
    }
    Finish();
    return kAnswered;
  }

  JpegEncoder encoder_;  // used under this resource's mutex only
};

}  // namespace

QELhttpresource& RootResource() {
  static Root r;
  return r;
}
QELhttpresource& MachineInfoResource() {
  static MachineInfo r;
  return r;
}
QELhttpresource& DevicesVersionsResource() {
  static DevicesVersions r;
  return r;
}
QELhttpresource& RemoteDisplayResource() {
  static RemoteDisplay r;
  return r;
}
