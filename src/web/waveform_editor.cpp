// The waveform editor's resources behind the fixed page "wfedit.html": the edited values,
// uploaded files and the commands save, commit, export and upload; the list of waveform files;
// and one file's unscrambled bytes.

#include <cstdio>
#include <cstring>

#include "app/core/plx_app_core.h"
#include "frameworklib/http/http_request.h"
#include "frameworklib/http/qelhttp.h"
#include "frameworklib/http_text.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/sysutils.h"
#include "frameworklib/writefilter.h"
#include "platform/files.h"
#include "print/waveform.h"
#include "print/zavhc_log.h"
#include "web/resources.h"
#include "web/waveform_text.h"
#include "web/web_common.h"
#include "web/web_host.h"

namespace web {
namespace {

constexpr const char* kTrialFolder = "Inks/WFtest/";
constexpr const char* kInkFolder = "Inks/";

// Shortens the value to 80 characters and escapes it, because it comes from the request and goes
// into the log.
void Refuse(const char* what, const std::string& value) {
  LogPrint(GetLog(), 0, "HTTP: waveform editor %s '%s' refused", what,
           EscapeValue(value.substr(0, 80)).c_str());
}

// One handler serves the page view and the editor's commands in a fixed order: take an uploaded
// file, replace the block with the edited values if a command asks for them, write the file, send
// to the heads, then answer with the export or the page. `block` holds the bytes in stored (XORed)
// form, and nothing is written unless there is both a block and an accepted `target` name.
class WaveformEditor final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    // A page view or a bare export sets none of these. The origin check ends a refused request
    // before a file or parameter is touched.
    const bool changes = request.Has("save") || request.Has("commit") || request.Has("upload") ||
                         (request.part_data != nullptr && request.part_length > 0);
    if (changes && IsForeignOrigin(request)) return kForbidden;
    std::string folder = kTrialFolder;
    std::string target;
    WaveformBlock block{};
    bool have_block = false;

    const char* file = request.GetText("file", nullptr);
    if (file != nullptr && request.part_data != nullptr && request.part_length > 0) {
      std::string name = file;
      const std::size_t dot = name.rfind('.');
      if (dot == std::string::npos) return kNotHandled;
      const std::span<const std::uint8_t> part(request.part_data,
                                               static_cast<std::size_t>(request.part_length));
      // Text such as "a.b.txt" is parsed and stored as "a.b.wf"; another extension is taken as raw
      // stored bytes, of which the first 224 are kept.
      if (name.substr(dot) == ".txt") {
        if (const auto read = ReadWaveformText(part)) {
          block = *read;
          have_block = true;
        } else {
          Refuse("text upload with fewer than 224 numbers", name);
        }
        name = name.substr(0, dot) + ".wf";
      } else if (part.size() >= kWaveformBytes) {
        std::memcpy(block.data(), part.data(), kWaveformBytes);
        have_block = true;
      } else {
        Refuse("upload shorter than 224 bytes", name);
      }
      if (have_block) {
        if (IsBareFileName(name)) target = name;
        else Refuse("file name", name);
      }
    }

    const bool save = request.Has("save"), commit = request.Has("commit");
    const bool exporting = !save && !commit && request.Has("export");
    bool export_ok = false;
    if (save || commit || request.Has("export") || request.Has("upload")) {
      WaveformBlock plain{};
      for (std::size_t k = 0; k < kWaveformBytes; ++k) {
        char name[8];
        std::snprintf(name, sizeof name, "V%zu", k);
        // A missing field reads as 0. The value 12.5 becomes byte 125, and 30 becomes 300, whose
        // low 8 bits leave 44.
        plain[k] = EditedByte(request.GetReal(name, 0));
      }
      // The V values arrive plain and are XORed here into stored form, replacing an uploaded
      // block. Uploaded files skip this step because they are taken as stored bytes; an exported
      // .txt lists stored bytes too, so uploading it again gives the same block.
      WaveformXor(plain.data(), block.data());
      have_block = true;
      if (save || commit) {
        const std::string name = request.GetText(save ? "save" : "commit", "");
        // Drops the name taken from an uploaded file, so a refused save or commit name writes
        // nothing.
        target.clear();
        if (IsBareFileName(name)) target = name;
        else Refuse("file name", name);
        // When both fields are present "save" wins: its name is used and the file stays in the
        // trial folder.
        if (commit && !save) folder = kInkFolder;
      } else if (exporting) {
        const std::string name = request.GetText("export", "");
        if (IsBareFileName(name)) {
          export_ok = true;
          // The disposition is read when the answer is sent, after this call returns.
          export_name_ = "filename=\"" + name + "\"";
          SetContentType("application/octet-stream", export_name_.c_str());
          if (name.find(".txt") != std::string::npos) {
            Append(WaveformText(block));
          } else {
            SetBody(block.data(), block.size());
          }
        } else {
          Refuse("export name", name);
        }
      }
    }

    // The last argument is true for a save as well as a commit; a plain file upload is written
    // without them. An "upload" field alone leaves `target` empty, so its edited values are not
    // stored.
    if (!target.empty() && have_block) Write(folder, target, block, save || commit);
    if (request.Has("upload")) Download(request);
    // The export is already the body, and going on would replace it with the page. A refused
    // export name does get the page.
    if (exporting && export_ok) return kAnswered;
    const std::optional<std::string> page = LoadHttpFile("wfedit.html");
    SetBody(page ? page->data() : "", page ? page->size() : 0);
    Finish();
    return kAnswered;
  }

  static void Write(const std::string& folder, const std::string& name, const WaveformBlock& block,
                    bool commit) {
    platform::CreateDirectory("Inks");
    // The folder constants end in "/", which is cut off here; the parent "Inks" is created first
    // because the trial folder lies inside it.
    platform::CreateDirectory(folder.substr(0, folder.size() - 1));
    const std::string path = folder + name;
    const std::string_view bytes(reinterpret_cast<const char*>(block.data()), block.size());
    if (!platform::WriteFileAtomic(path, bytes)) return;
    if (!commit) return;
    CommitFile(path.c_str());
    if (PlxAppCore* app = App()) app->RefreshInkSet(false);
  }

  // Assigns the named ink to one colour channel and sends its waveform to each of that colour's
  // head rows. The channel list is read twice: before the change to check the request, and after
  // the refresh to get the current colour index.
  static void Download(HttpRequest& request) {
    const int channel = request.GetInt("upload", -1);
    const std::string ink = request.GetText("name", "");
    const std::vector<Channel> channels = Channels();
    if (channel < 0 || static_cast<std::size_t>(channel) >= channels.size() ||
        !print::IsSafeInkName(ink) || ink.size() > 31) {
      Refuse("download", std::to_string(channel) + " " + ink);
      return;
    }
    char parm[48];
    // The request counts channels from 0 and the parameter names count from 1, so channel 0 sets
    // "InkSet.Color1.InkWaveform".
    std::snprintf(parm, sizeof parm, "InkSet.Color%d.InkWaveform", channel + 1);
    if (QELparm* p = QELparm::FindExisting(parm)) p->SetText(ink.c_str(), true);
    PlxAppCore* app = App();
    if (app != nullptr) app->RefreshInkSet(false);
    // The colour count may have shrunk meanwhile (the panel, a sharing peer).
    const std::vector<Channel> refreshed = Channels();
    if (static_cast<std::size_t>(channel) >= refreshed.size()) {
      Refuse("download past the ink set", std::to_string(channel) + " " + ink);
      return;
    }
    print::HeadLog("Downloading wf via HTTP");
    const int colour = refreshed[static_cast<std::size_t>(channel)].colour_index;
    // Forced: a waveform edited under the ink name the heads already hold has the same code.
    for (int row = 0; row < HeadsPerColour(); ++row)
      WebHost().DownloadWaveform(channel, row, ink, colour, true);
  }

  std::string export_name_;
};

// The array is opened and closed even when no list comes back, so the document keeps its shape
// with an empty array.
void WriteFileList(QELhttpresource& r, const char* name, const char* pattern) {
  r.BeginArray(name);
  int count = 0;
  const auto files = ListFiles(pattern, &count, CompareFilesByName);
  for (int i = 0; files && i < count; ++i) {
    const FileListEntry& f = files[static_cast<std::size_t>(i)];
    if (f.size == 0 || std::strstr(f.name, ".txt.wf") != nullptr) continue;
    r.WriteText("file", f.name);
  }
  r.EndElement();
}

class WaveformList final : public QELhttpresource {
  int Handle(HttpRequest&) override {
    SetContentType("application/json", nullptr);
    BeginObject("WaveformList");
    WriteFileList(*this, "wf_list", "Inks/*");
    WriteFileList(*this, "wf_test", "Inks/WFtest/*");
    EndElement();
    Finish();
    return kAnswered;
  }
};

// Only the waveform folders' own files may be read.
bool IsWaveformPath(const std::string& path) {
  // Both folders need their own test: "Inks/WFtest/a.wf" passes with the trial prefix, which
  // leaves "a.wf", but fails with "Inks/", which leaves "WFtest/a.wf" with a slash in it.
  for (const char* folder : {kTrialFolder, kInkFolder}) {
    const std::size_t n = std::strlen(folder);
    if (path.compare(0, n, folder) == 0 && IsBareFileName(path.substr(n))) return true;
  }
  return false;
}

class WaveformLoad final : public QELhttpresource {
  int Handle(HttpRequest& request) override {
    std::string path = request.GetText("file", "");
    std::vector<char> decoded(path.size() + 1);
    decoded.resize(UrlDecode(path.c_str(), decoded.data()));
    path.assign(decoded.begin(), decoded.end());
    std::optional<std::string> bytes;
    // The check runs on the decoded path, so an encoded slash or dot is judged as the character it
    // stands for. The 63 characters cover folder and name together.
    if (path.size() <= 63 && IsWaveformPath(path)) bytes = platform::ReadFile(path, 4096);
    else Refuse("load path", path);
    SetContentType("application/json", nullptr);
    BeginObject("Waveform");
    WriteText("wf_name", path.c_str());
    BeginArray("wf_data");
    // A missing or short file loads as no data.
    if (bytes && bytes->size() >= kWaveformBytes) {
      WaveformBlock block;
      // Applying the XOR again turns the stored bytes back into the plain values that the editor
      // works on; bytes after the first 224 are ignored.
      WaveformXor(reinterpret_cast<const std::uint8_t*>(bytes->data()), block.data());
      for (const std::uint8_t b : block) WriteInt("d", b);
    }
    EndElement();
    EndElement();
    Finish();
    return kAnswered;
  }
};

}  // namespace

QELhttpresource& WaveformEditorResource() {
  static WaveformEditor resource;
  return resource;
}
QELhttpresource& WaveformListResource() {
  static WaveformList resource;
  return resource;
}
QELhttpresource& WaveformLoadResource() {
  static WaveformLoad resource;
  return resource;
}

}  // namespace web
