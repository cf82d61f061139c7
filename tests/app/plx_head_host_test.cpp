// The program's host of the head-controller client: the start-up choices and the printer's
// parameters in its settings, the application's heads history, the printed-job record's ink
// rows and the package folder.

#include "app/plx_head_host.h"

#include <gtest/gtest.h>

#include <cstring>

#include "app/core/plx_parms.h"
#include "app/plx_app.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_control.h"
#include "platform/files.h"
#include "print/head_host.h"
#include "print/job_engine.h"
#include "support/temp_dir.h"

namespace {

// Gives a test its own work folder, registry and application, and sets the program's globals for
// model 8. The destructor puts them back so that the next test does not inherit them;
// HeadSimulation needs no reset, being false already.
struct HostWorld {
  HostWorld() {
    ModelId = 8;
    VirtualHeadControllers = true;
    HeadSimulation = false;
    CtrlSimulation = true;
    set.Define(app.config, ModelId);
    QELparm::Load();  // the defaults: no files here
  }
  ~HostWorld() {
    ModelId = 0;
    VirtualHeadControllers = CtrlSimulation = false;
  }
  // Members are built from here downwards and destroyed in reverse, so the registry exists before
  // use_registry refers to it and the work folder outlives the rest.
  testing_support::TempWorkDir dir;
  ParmRegistry registry{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry{registry};
  PlxApp app;
  PlxParameters set;
};

TEST(PlxHeadHostTest, SettingsAreTheProgramsChoicesAndParameters) {
  HostWorld w;
  w.app.HeadSwitchMode.store(true);
  QELparm::Find("HeadsLayout.Color2Row1.Port")->Set(23, false);
  QELparm::Find("Motion.Carriage.EncoderResolution")->Set(6000.0, false);
  const print::HeadSettings s = ProgramHeadHost().Settings();
  EXPECT_EQ(s.model_id, 8);
  EXPECT_TRUE(s.virtual_heads);
  EXPECT_TRUE(s.switch_flag);
  EXPECT_TRUE(s.no_ctrl);
  EXPECT_FALSE(s.no_heads);
  // The parameter name counts from one and the layout from zero, colour first.
  EXPECT_EQ(s.layout[1][0].port, 23);
  EXPECT_EQ(s.encoder_resolution, 6000);
  for (int r = 0; r < print::kHeadRows; ++r)
    EXPECT_EQ(s.ink_installed[r], w.app.InkSet().installed[r] != 0) << r;
}

TEST(PlxHeadHostTest, HeadsGoToTheApplicationsHistory) {
  HostWorld w;
  print::HeadHost& host = ProgramHeadHost();
  const int head = host.FindOrAddHead(40417, "ZA40417", 1'700'000'000);
  ASSERT_EQ(head, 0);
  EXPECT_TRUE(host.HeadsHistoryChanged());
  w.app.HeadsHistory().set_changed(false);
  // The id alone decides the match: index 0 comes back although the serial text differs. Serial
  // and last-seen time are replaced, the installed time stays, and the changed flag cleared above
  // is not raised.
  EXPECT_EQ(host.FindOrAddHead(40417, "ZA40417b", 1'700'000'500), 0);  // seen again
  EXPECT_FALSE(host.HeadsHistoryChanged());
  const HeadRecord r = w.app.HeadsHistory().Records()[0];
  EXPECT_EQ(r.id(), 40417);
  EXPECT_EQ(r.serial(), "ZA40417b");
  EXPECT_EQ(r.installed(), 1'700'000'000);
  EXPECT_EQ(r.last_seen(), 1'700'000'500);
  EXPECT_EQ(host.HeadSerial(0), 40417);
  EXPECT_EQ(host.HeadSerial(5), 0);

  host.SetWaveformCode(0, 1, "#WF-B");
  EXPECT_TRUE(host.HeadsHistoryChanged());
  EXPECT_EQ(host.WaveformCode(0, 1), "#WF-B");
  EXPECT_EQ(w.app.HeadsHistory().Records()[0].waveform_b(), "#WF-B");
  EXPECT_EQ(host.WaveformCode(-1, 0), "");
}

TEST(PlxHeadHostTest, InkRowsPackagesAndVoltages) {
  HostWorld w;
  print::HeadHost& host = ProgramHeadHost();
  auto& record = print::PrintedRecord();
  record.fill(0);
  // Ink rows take 60 bytes each from offset 224, so row 2 starts at 344: its counters are bytes
  // 393 to 395 and its two floats follow at 396 and 400.
  record[224 + 60 * 2 + 49] = 1;
  record[224 + 60 * 2 + 50] = 2;
  record[224 + 60 * 2 + 51] = 3;
  int counts[3] = {};
  host.InkCleaningCounts(2, counts);
  EXPECT_EQ(counts[0] * 100 + counts[1] * 10 + counts[2], 123);
  host.SetInkRowUsage(2, 1.5f, 2.25f);
  float ml[2];
  std::memcpy(ml, record.data() + 224 + 60 * 2 + 52, 8);
  EXPECT_EQ(ml[0], 1.5f);
  EXPECT_EQ(ml[1], 2.25f);
  host.SetInkRowUsage(9, 1, 1);  // no such row
  // The array still holds 1, 2, 3 here, so a zero sum shows that a bad row clears the output.
  host.InkCleaningCounts(-1, counts);
  EXPECT_EQ(counts[0] + counts[1] + counts[2], 0);

  platform::CreateDirectories("drives/c/Updates");
  for (const char* name : {"Stravolin-412.pkg", "Stravolin-415.pkg", "Other-999.pkg"})
    ASSERT_TRUE(platform::WriteFileAtomic(std::string("drives/c/Updates/") + name, "x"));
  std::string name;
  // Other-999.pkg has the higher number but the wrong prefix, so 415 wins.
  EXPECT_EQ(host.FindLatestVersionedFile("C:\\Updates", "Stravolin", "pkg", &name), 415);
  EXPECT_EQ(name, "Stravolin-415.pkg");

  const float trims[4] = {21, 22, 23, 20.5f};
  host.SetHeadVoltage(1, 2, 1.5f, trims);
  // The first index steps by 1 and the second by 8, giving 589 + 1 + 16 = 606. Each head has four
  // trims from 653 on, the last of this one at 653 + 3 + 4 + 64 = 724.
  EXPECT_EQ(parms[589 + 1 + 8 * 2].Value(), 1.5);
  EXPECT_EQ(parms[653 + 3 + 4 * 1 + 32 * 2].Value(), 20.5);
}

}  // namespace
