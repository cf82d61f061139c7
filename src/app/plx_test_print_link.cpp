/*
 * Connects the test prints to the running program: requests go to the main panel, the machine
 * control and the parameters, and answers come back as plain values. The link keeps no state of
 * its own, so the installed instance and one made separately behave alike. The panel and the
 * application are looked up on each call that needs them, and while they are absent the answers
 * are defaults and the requests do nothing. Installing also registers an image loader that
 * converts the panel's bitmaps to plain bytes.
 */
#include "app/plx_test_print_link.h"

#include <algorithm>
#include <memory>
#include <string>

#include "app/core/plx_panel_flags.h"
#include "app/core/plx_startup.h"
#include "app/plx_app.h"
#include "frameworklib/parm.h"
#include "frameworklib/ui/bitmap.h"
#include "frameworklib/ui/panel.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_supervision.h"
#include "machine/ctrl_units.h"
#include "machine/model12_record.h"
#include "print/canvas.h"
#include "print/head_control.h"
#include "print/test_draw_control.h"
#include "ui/plx_panel.h"

namespace {

// An unnamed parameter by its id; 0 when the id is not defined.
double ParmById(int id) { return parms[id].Id() == id ? parms[id].Value() : 0.0; }

class TestPrintLink final : public print::TestPrintHost {
 public:
  // The first shown page serves as an opaque token for ShowPageObject. Null means that there is no
  // panel or no page is shown, and ShowPageObject ignores a null token.
  const void* CurrentPage() override {
    QELpanel* panel = MainPanel();
    if (panel == nullptr) return nullptr;
    const std::vector<QELpage*> shown = panel->ShownPages();
    return shown.empty() ? nullptr : shown.front();
  }
  void ShowPage(const char* name) override {
    if (QELpanel* panel = MainPanel()) panel->ShowPage(name);
  }
  void ShowPageObject(const void* page) override {
    QELpanel* panel = MainPanel();
    // The token is a page the panel itself handed out at the start.
    if (panel != nullptr && page != nullptr) {
      panel->ShowPageObject(const_cast<QELpage*>(static_cast<const QELpage*>(page)));
    }
  }
  void UpdatePages() override {
    // The cast also gives null for a main panel of another class, and then nothing is updated.
    if (auto* panel = dynamic_cast<PlxPanel*>(MainPanel())) panel->UpdatePages(false);
  }
  // Reads and clears in one step, so a flag raised in between is not lost and is reported once.
  bool TakeDryerPanelFlag() override { return DryerPanelShown.exchange(false); }
  void SendCommandState(int command, bool state) override {
    if (QELpanel* panel = MainPanel()) panel->SendCommandState(command, state);
  }
  void ClearLastJobEndStamp() override { Supervision().RemoteIdleStamp = 0; }
  void EnterRemoteMode() override { CTRL_EnterRemoteMode(); }
  void EnterLocalMode(bool wait) override { CTRL_EnterLocalMode(wait ? 1 : 0); }
  bool ServiceButton() override { return Model12().ServiceButton != 0; }
  // The machine holds "ServiceMode" off for 500 ms, then clears the request.
  void RequestServiceModeDrop() override { Units().ServiceModeBlink = 1; }
  bool EmergencyStop() override { return CTRL_GetStatus(1) != 0; }
  void Sleep(int milliseconds) override { CTRL_Sleep(milliseconds); }
  // Takes the values as they stand at the call. Undefined ids read as 0, and the casts to integer
  // drop any fraction.
  print::TestSettings Settings() override {
    print::TestSettings s;
    s.forward_reverse = static_cast<int>(ParmById(452));
    s.voltage_test_colour = static_cast<int>(ParmById(588));
    s.test_width_mm = static_cast<int>(ParmById(1323));
    s.test_length_mm = static_cast<std::int64_t>(ParmById(1324));
    s.print_mode = static_cast<int>(ParmById(1321));
    s.direction = static_cast<int>(ParmById(1322));
    s.dot_size = static_cast<int>(ParmById(1314));
    // Without this parameter, feed_step_mm keeps the default from TestSettings.
    if (QELparm* p = QELparm::FindExisting("Status.Test.FeedStepMM")) s.feed_step_mm = p->Value();
    for (int c = 0; c < 8; ++c) s.selected[static_cast<std::size_t>(c)] = ParmById(1297 + c) != 0;
    for (std::size_t c = 0; c < 8; ++c) {
      for (std::size_t r = 0; r < 8; ++r) {
        // Channel runs fastest: c = 2, r = 3 is offset 26, so ids 482 and 546. The forward block
        // takes 456 to 519 and the reverse block follows from 520 to 583.
        s.forward_alignment[c][r] = static_cast<int>(ParmById(456 + static_cast<int>(c + 8 * r)));
        s.reverse_alignment[c][r] = static_cast<int>(ParmById(520 + static_cast<int>(c + 8 * r)));
      }
    }
    return s;
  }
  std::array<print::TestChannel, 8> Channels() override {
    std::array<print::TestChannel, 8> out{};
    if (const PlxApp* app = GetPlxApp()) {
      // One copy serves the whole loop, so the colour and installed values come from a single
      // reading of the ink set.
      const InkSetState ink = app->InkSet();
      for (std::size_t c = 0; c < out.size(); ++c) {
        out[c].colour_index = ink.colour_indices[c];
        out[c].installed = ink.installed[c] != 0;
      }
    }
    return out;
  }
  int ModelId() override { return ::ModelId; }
  bool UvOption() override { return ::UvOption; }
  // A missing parameter and one whose value is 0 look the same to the caller.
  double Parm(const char* name) override {
    QELparm* p = QELparm::FindExisting(name);
    return p ? p->Value() : 0.0;
  }
  // Sets existing parameters only; an unknown name is ignored and creates nothing.
  void SetParm(const char* name, double value) override {
    if (QELparm* p = QELparm::FindExisting(name)) p->Set(value, true);
  }
  // Speeds 0 to 3 map to ids 187 to 190; other speeds get no correction.
  int BidirectionalCorrection(int speed) override {
    return speed >= 0 && speed < 4 ? static_cast<int>(ParmById(187 + speed)) : 0;
  }
  std::int32_t GetStatus(int channel) override { return CTRL_GetStatus(channel); }
  // Bit 0 cover open, bit 2 fold, bit 4 end of media: the machine status word's bits.
  std::uint32_t AlarmWord() override {
    // Each flag keeps its bit number from the status word, so an open cover together with end of
    // media gives 1 + 16 = 17. Other status bits are left out.
    std::uint32_t word = 0;
    for (int bit : {kStatusCoversOpen, kStatusFoldDetected, kStatusEndOfMedia})
      if (CTRL_StatusFlag(bit)) word |= 1u << bit;
    return word;
  }
  int ExecuteCommand(int code, std::initializer_list<std::int32_t> args) override {
    // The machine call takes exactly six arguments: missing ones are sent as 0 and extra ones are
    // dropped, so {5, 7} goes out as 5, 7, 0, 0, 0, 0.
    int a[6] = {};
    int k = 0;
    for (std::int32_t v : args)
      if (k < 6) a[k++] = v;
    return CTRL_ExecuteCommand(code, a[0], a[1], a[2], a[3], a[4], a[5]);
  }
  std::string InkName(int channel) override {
    const PlxApp* app = GetPlxApp();
    if (app == nullptr || channel < 0 || channel >= 8) return {};
    return app->InkSet().ink_names[static_cast<std::size_t>(channel)];
  }
  print::TestMachineIdentity MachineIdentity() override {
    print::TestMachineIdentity id;
    // The range test must come first, because the id indexes ModelNames directly. On failure the
    // model stays at its default.
    if (::ModelId >= 0 && ::ModelId < kModelCount && ModelNames[::ModelId] != nullptr) {
      id.model = ModelNames[::ModelId];
    }
    if (PlxApp* app = GetPlxApp()) {
      const ::MachineInfo info = app->MachineData().Info();
      const auto& m = info.manufacturing_id;
      // The field may fill its array without a closing zero; the search then ends at the array's
      // end and the whole field is taken.
      id.manufacturing_id.assign(m.begin(), std::find(m.begin(), m.end(), 0));
    }
    if (QELparm* p = QELparm::FindExisting("Settings.PrinterName")) id.printer_name = p->GetText(false);
    return id;
  }
  print::TestHeadIdentity HeadIdentity(int channel, int position) override {
    print::TestHeadIdentity id;
    const int index = print::HeadRecordAt(channel, position);
    PlxApp* app = GetPlxApp();
    if (index < 0 || app == nullptr) return id;
    const std::vector<HeadRecord> records = app->HeadsHistory().Records();
    // The index comes from the head layout and the records from the history, which may hold fewer
    // entries, so it is checked again before use.
    if (static_cast<std::size_t>(index) >= records.size()) return id;
    id.installed = records[static_cast<std::size_t>(index)].installed();
    id.serial = records[static_cast<std::size_t>(index)].serial();
    return id;
  }
  // Element 0 comes from one block of ids and elements 1 to 4 from a second block with four ids
  // per head. Channel 1, position 2 reads id 606, then 721 to 724. A channel or position outside 0
  // to 7 gives all zeros.
  std::array<double, 5> HeadVoltages(int channel, int position) override {
    std::array<double, 5> v{};
    if (channel < 0 || channel >= 8 || position < 0 || position >= 8) return v;
    v[0] = ParmById(589 + channel + 8 * position);
    for (int k = 0; k < 4; ++k)
      v[static_cast<std::size_t>(k + 1)] = ParmById(653 + k + 4 * channel + 32 * position);
    return v;
  }
};

}  // namespace

// The caller owns this instance, and making it does not change the installed host.
std::unique_ptr<print::TestPrintHost> MakeTestPrintHost() {
  return std::make_unique<TestPrintLink>();
}

void InstallTestPrints() {
  // Static because the print side is handed a bare pointer, which must stay valid after this
  // function returns.
  static TestPrintLink link;
  print::SetTestPrintHost(&link);
  // The panel's image loader: an optional image, not cached.
  print::SetTestImageSource([](const std::string& name) -> std::optional<platform::DecodedImage> {
    // Looked up at each load, so the loader can be installed before a panel exists.
    QELpanel* panel = MainPanel();
    if (panel == nullptr) return std::nullopt;
    std::unique_ptr<ui::Bitmap> image = panel->LoadImageOwned(name, true);
    if (!image || image->empty()) return std::nullopt;
    // The pixels as the loader keeps them: bytes blue, green, red and a fourth.
    platform::DecodedImage out;
    out.width = image->width();
    out.height = image->height();
    out.bgra.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
    // Runs on across rows, so the output has no padding between them, whatever the bitmap's own
    // row spacing.
    std::size_t k = 0;
    for (int y = 0; y < out.height; ++y) {
      const std::uint32_t* row = image->Row(y);
      for (int x = 0; x < out.width; ++x, k += 4) {
        // Shifting fixes the byte order on any processor: 0x11223344 becomes 44 33 22 11.
        const std::uint32_t p = row[x];
        out.bgra[k] = static_cast<std::uint8_t>(p);
        out.bgra[k + 1] = static_cast<std::uint8_t>(p >> 8);
        out.bgra[k + 2] = static_cast<std::uint8_t>(p >> 16);
        out.bgra[k + 3] = static_cast<std::uint8_t>(p >> 24);
      }
    }
    return out;
  });
}
