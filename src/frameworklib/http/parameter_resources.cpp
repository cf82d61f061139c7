// Parameters and backups: the parameter page and list, one parameter's change, the backup
// download, and the two-step restore (upload and selection, then the restore itself).

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "frameworklib/backup.h"
#include "frameworklib/http/framework_resources.h"
#include "frameworklib/http/http_request.h"
#include "frameworklib/http/panel_link.h"
#include "frameworklib/http/qelhttp.h"
#include "frameworklib/http/resource_set.h"
#include "frameworklib/languages.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/users.h"
#include "frameworklib/utils.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {

// One flag byte per backup entry is passed to RestoreBackup, so the highest entry index that
// Restore can mark is 1023.
constexpr int kMaxSelection = 1024;

// Uploads are named by the server: seconds, process and a counter, so two uploads in one second
// never share a file, and a restore accepts nothing else.
std::string NewUploadName() {
  // Shared by all connection threads; the atomic fetch_add gives each caller a different number.
  static std::atomic<unsigned> counter{0};
  // fetch_add returns the old count, so the first name ends in 1, as in "1000-1.bkfile".
  // IsUploadName checks this form, so the two have to change together.
  return std::to_string(platform::Clock().Now().seconds) + "-" +
         std::to_string(counter.fetch_add(1) + 1) + ".bkfile";
}

// Accepts digits, one dash, digits and the ending. A slash or a further dot fails the digit test,
// so a name that passes cannot lead UploadPath out of its folder.
bool IsUploadName(std::string_view name) {
  // The shortest valid name, "1-1.bkfile", has 10 characters, 7 of them the ending. The length
  // test also keeps the size() - 7 below from wrapping.
  if (name.size() < 10 || name.size() > 64 || !name.ends_with(".bkfile")) return false;
  const std::string_view stem = name.substr(0, name.size() - 7);
  const std::size_t dash = stem.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == stem.size()) return false;
  // Only the first dash is exempt: "12-3" passes, while "12-3-4" fails at its second dash.
  for (std::size_t i = 0; i < stem.size(); ++i)
    if (i != dash && (stem[i] < '0' || stem[i] > '9')) return false;
  return true;
}

// Joins without checking. The callers pass a name from NewUploadName or one that IsUploadName has
// accepted.
std::string UploadPath(std::string_view name) {
  return std::string(kRestoreUploadFolder) + "/" + std::string(name);
}

class ParametersPage final : public QELhttpresource {
  int Handle(HttpRequest&) override {
    const std::optional<std::string> file = LoadHttpFile("parms.html");
    // If LoadHttpFile finds the page in neither folder, the request is still answered, with an
    // empty body.
    SetBody(file ? file->data() : "", file ? file->size() : 0);
    return kAnswered;
  }
};

// Collects the members of every file in the current registry into one list of borrowed pointers.
// The sort is not stable, so the order of equal names is not defined.
std::vector<QELparm*> SortedParameters() {
  ParmRegistry& registry = ParmRegistry::Current();
  std::vector<QELparm*> all;
  for (int f = 0; f < registry.FileCount(); ++f)
    for (QELparm* p : registry.FileMembers(f)) all.push_back(p);
  std::sort(all.begin(), all.end(),
            [](QELparm* a, QELparm* b) { return a->Name() < b->Name(); });
  return all;
}

class ParametersList final : public QELhttpresource {
  int Handle(HttpRequest&) override {
    SetContentType("application/json", nullptr);
    BeginObject("ParameterList");
    BeginArray("parms");
    bool first = true;
    for (QELparm* parm : SortedParameters()) {
      // The separator goes before each entry and the first one gets only a line break, so no comma
      // is left after the last.
      Printf("%s", first ? "\r\n" : ",\r\n");
      first = false;
      Append(parm->ToJson());
    }
    EndElement();
    EndElement();
    return kAnswered;
  }
};

class BackupName final : public QELhttpresource {
  int Handle(HttpRequest&) override {
    std::string name, extensions;
    if (QELapp* app = GetApp()) app->GetBackupName(name, extensions);
    // The extensions may be a comma-separated list, and the file name is cut at the last comma:
    // "plant" with ".bk,.zip" gives "plant.bk,.zip" and then "plant.bk". The extension field below
    // still sends the whole list.
    std::string file = name + extensions;
    const std::size_t comma = file.rfind(',');
    if (comma != std::string::npos) file.resize(comma);
    const std::string encoded = UrlEncode(file);
    SetContentType("application/json", nullptr);
    BeginObject("BackupName");
    WriteText("name", encoded.c_str());
    WriteText("extension", extensions.c_str());
    EndElement();
    return kAnswered;
  }
};

class BackupDownload final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    QELapp* app = GetApp();
    // The account files' scramble is their format and no secret: below the highest level the
    // backup leaves them out.
    std::vector<std::uint8_t> blob;
    if (app != nullptr)
      blob = request.level >= kAccessHighest ? app->MakeBackup() : app->MakeBackupWithoutAccounts();
    // No application and an empty backup end alike: kFailure makes the server answer 500 and close
    // the connection.
    if (blob.empty()) return kFailure;
    SetContentType("application/octet-stream", nullptr);
    SetBody(blob.data(), blob.size());
    return kAnswered;
  }
};

class SetParameter final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    // Not handled means that the server goes on to later routes and finally to the static files.
    if (request.parameters.empty()) return kNotHandled;
    // Tested before the lookup, so a request that a page of another site triggered changes nothing
    // and gets a 403.
    if (IsForeignOrigin(request)) return kForbidden;
    // Only the first name and value pair is applied; further parameters are ignored.
    const HttpRequest::Parameter& first = request.parameters.front();
    QELparm* parm = QELparm::Find(first.name);
    SetContentType("application/json", nullptr);
    // An unknown name would find the registry's shared placeholder: change nothing.
    if (parm == &ParmRegistry::Current().Dummy()) {
      BeginObject("error");
      WriteText("message", "Unknown parameter");
      WriteText("id", first.name);
      EndElement();
      return kAnswered;
    }
    char prefix[512];
    // The old text has to be captured before SetText replaces it. A long text is cut to fit the
    // buffer, which shortens only the log line.
    std::snprintf(prefix, sizeof prefix, "%s changed from %s to", parm->Name().c_str(),
                  parm->GetText(true).c_str());
    parm->SetText(first.value, true);
    // Reads the parameter back instead of logging the request's text, so the log shows what it
    // holds after the change.
    LogPrint(GetLog(), 0, "%s %s", prefix, parm->GetText(true).c_str());
    if (HttpPanelLink* panel = GetHttpPanelLink()) panel->OnValuesChanged();
    Append(parm->ToJson());
    return kAnswered;
  }
};

// First step of a restore: decodes the upload to prove that it is a backup, stores its bytes
// unchanged under a new name, and shows a form that posts that name and the ticked entries to
// Restore.
class RestoreSelection final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    if (!request.post) return kNotHandled;
    // The upload is kept on the disk for the restore that follows.
    if (IsForeignOrigin(request)) return kForbidden;
    SetScript(
        "function checkAll(toggle, section) {\r\n"
        "  if (section == null) return;\r\n"
        "  if (section.length == null) { section.checked = toggle.checked; return; }\r\n"
        "  for (var i = 0; i < section.length; ++i) section[i].checked = toggle.checked;\r\n"
        "}");
    Container("root", "fluid");
    std::string error;
    std::unique_ptr<DecodedBackup> backup;
    if (request.part_data != nullptr && request.part_length > 0)
      backup = QELapp::DecodeBackup(
          {request.part_data, static_cast<std::size_t>(request.part_length)}, error);
    const std::string name = NewUploadName();
    // The order matters: nothing touches the disk unless the decoding succeeded. stored also
    // implies a non-null backup, which the WritePage call relies on.
    const bool stored = backup != nullptr && platform::CreateDirectories(kRestoreUploadFolder) &&
                        platform::WriteFileAtomic(
                            UploadPath(name),
                            {reinterpret_cast<const char*>(request.part_data),
                             static_cast<std::size_t>(request.part_length)});
    if (!stored) {
      Alert("danger", "Restore error!",
            backup == nullptr ? "Not a backup file." : "Cannot create storage file.");
    } else {
      WritePage(*backup, name);
    }
    Container(nullptr, nullptr);
    Finish();
    return kAnswered;
  }

  // The entries are one flat list in which bracketed paths are layout marks: TITLE starts a panel,
  // COLUMN starts a new column, and other non-empty paths become checkboxes.
  void WritePage(const DecodedBackup& backup, const std::string& name) {
    // The header text is a fixed-size array that may be full and lack a terminator, hence strnlen.
    // It comes from the uploaded file, hence the escaping.
    const std::string description = HtmlEscape(std::string(
        backup.header.description, strnlen(backup.header.description, sizeof backup.header.description)));
    char title[160];
    std::snprintf(title, sizeof title, "Restore from backup: %s %s", description.c_str(),
                  FormatTime(nullptr, kTimeDate | kTimeClock, backup.header.time, 0, false));
    Navbar(title, nullptr, "");
    Printf("<div class=\"form-group\">\r\n");
    Printf("<input type=\"button\" class=\"form-control btn-default\" name=\"Restore\" value=\"Restore\" "
           "onClick=\"document.restore.submit()\">\r\n");
    Printf("</div>\r\n");
    Navbar(nullptr, nullptr, nullptr);
    Printf("<form name=\"restore\" action=\"restore\" method=\"POST\">\r\n");
    Printf("<div class=\"row\">\r\n");
    Printf("<div class=\"col-xs-4\">\r\n");
    // group ties a heading's checkbox to its entries: toggle_1 switches the boxes named section_1.
    // Entries ahead of the first title are section_0, which has no toggle.
    int group = 0;
    bool open = false;
    for (std::size_t i = 0; i < backup.entries.size(); ++i) {
      const BackupEntry& e = backup.entries[i];
      const std::string path(e.path, strnlen(e.path, sizeof e.path));
      const std::string label = HtmlEscape(std::string(e.text, strnlen(e.text, sizeof e.text)));
      if (path.starts_with("[") && path.find("TITLE") != std::string::npos) {
        if (open) Printf("</div>\r\n");
        ++group;
        Printf("<div class=\"panel panel-default\">\r\n<div class=\"panel-heading\">");
        Printf("<input type=\"checkbox\" name=\"toggle_%d\" value=\"Toggle\" onClick=\"checkAll("
               "document.restore.toggle_%d, document.restore.section_%d)\">&nbsp;%s</div>\r\n",
               group, group, group, label.c_str());
        open = true;
      } else if (path.starts_with("[") && path.find("COLUMN") != std::string::npos) {
        // Closes the panel and then the column. open is cleared so that the next title does not
        // close the panel a second time.
        if (open) Printf("</div>\r\n");
        Printf("</div><div class=\"col-xs-4\">\r\n");
        open = false;
      } else if (!path.empty() && !path.starts_with("[") && path != "admins.dat") {
        // The value is the index in backup.entries, headings and left-out entries included: a file
        // right after a title at 0 gets 1. Restore marks that same index, so the entries must not
        // be renumbered here.
        Printf("&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;<input type=\"checkbox\" "
               "name=\"section_%d\" value=\"%zu\">&nbsp;%s<br>\r\n",
               group, i, label.c_str());
      }
    }
    if (open) Printf("</div>\r\n");
    Printf("</div>\r\n</div>\r\n");
    // Carries the stored file's name to the second step. It consists of digits, a dash and the
    // ending, so it needs no escaping.
    Printf("<input type=\"hidden\" name=\"restore_path\" value=\"%s\">\r\n", name.c_str());
    Printf("</form>\r\n");
  }
};

class Restore final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    if (!request.post) return kNotHandled;
    if (IsForeignOrigin(request)) return kForbidden;
    std::string path_name;
    // Starts as all zeros because a browser sends only ticked boxes; an entry that is not
    // mentioned stays unselected.
    std::uint8_t selection[kMaxSelection] = {};
    for (const HttpRequest::Parameter& p : request.parameters) {
      if (std::strstr(p.name, "restore_path") != nullptr) path_name = p.value;
      // The group number in the name is ignored, as the value alone identifies the entry. The
      // toggle_ boxes are posted too but match neither test.
      if (std::strstr(p.name, "section_") != nullptr) {
        const long index = std::strtol(p.value, nullptr, 10);
        if (index >= 0 && index < kMaxSelection) selection[index] = 1;
      }
    }
    Container("root", "fluid");
    std::string error;
    bool ok = false;
    // Only a file that the upload step stored may be named.
    if (!IsUploadName(path_name) || !platform::FileExists(UploadPath(path_name))) {
      error = "No uploaded backup of that name.";
    } else if (QELapp* app = GetApp()) {
      const std::string path = UploadPath(path_name);
      ok = app->RestoreBackup(path.c_str(), selection, error);
      // Removed whether or not the restore succeeded, so another attempt needs a new upload.
      platform::RemoveFile(path);
    }
    if (ok) {
      Alert("success", "Restore completed succesfully.", "Restarting...");
      if (HttpPanelLink* panel = GetHttpPanelLink()) panel->EndModalLoop(7);
    } else {
      Alert("danger", "Restore failed!", HtmlEscape(StripKeyBrackets(error)).c_str());
    }
    Container(nullptr, nullptr);
    Finish();
    return kAnswered;
  }
};

}  // namespace

// The static is built on the first call and lives for the process, so a route can keep its
// pointer. All connections share the one instance; the functions below follow the same pattern.
QELhttpresource& ParametersPageResource() {
  static ParametersPage r;
  return r;
}
QELhttpresource& ParametersListResource() {
  static ParametersList r;
  return r;
}
QELhttpresource& BackupNameResource() {
  static BackupName r;
  return r;
}
QELhttpresource& BackupDownloadResource() {
  static BackupDownload r;
  return r;
}
QELhttpresource& SetParameterResource() {
  static SetParameter r;
  return r;
}
QELhttpresource& RestoreSelectionResource() {
  static RestoreSelection r;
  return r;
}
// The two restore resources share no members. The stored file and its name in the form are their
// only link, so uploads from two browsers do not mix.
QELhttpresource& RestoreResource() {
  static Restore r;
  return r;
}
