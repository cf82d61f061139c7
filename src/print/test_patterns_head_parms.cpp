// The prints that carry a head's identity: all drop levels of one colour, and the sweep of the
// heads' timing parameters.

#include <cstdio>
#include <string>
#include <vector>

#include "frameworklib/utils.h"
#include "print/test_patterns.h"
#include "print/waveform.h"

namespace print {
namespace {

constexpr int kTurnedRight = kTurned | 2;  // and aligned right

// These figures are only printed beside the blocks; what the sweep sets on the host is the XT
// number, the index into the table below.
struct Timing {
  const char* dly;
  int clk2;
  int tlc_ticks;
};
// The head timing table by XT number; entry 0 is no setting.
constexpr Timing kTimings[] = {{"0000", 0, 0},    {"4444", 40, 448}, {"4444", 20, 448},
                               {"6262", 40, 112}, {"6262", 20, 112}, {"6262", 10, 112},
                               {"7373", 40, 336}, {"7373", 20, 336}, {"7373", 10, 336},
                               {"5151", 40, 336}};

// Cuts the text at 255 characters. Strings must be passed as c_str(), since the arguments go
// through C varargs. The result is a temporary: its c_str() holds only until the end of the
// calling statement.
std::string Printf(const char* format, auto... args) {
  char text[256];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// The identity texts of a head beside each bank (the texts of "All levels test draw").
void IdentityTexts(PatternRun& run, Canvas& canvas, int c, int x, bool head_parms) {
  const TestGeometry& g = run.geometry;
  const int n = g.nozzles;
  // The height of a bank in 600ths of an inch: 1279 nozzles at 300 lines per inch give 2558. The
  // test avoids a division by zero.
  const int box = g.y > 0 ? n * 600 / g.y : n;
  const TestMachineIdentity m = run.host->MachineIdentity();
  const auto channels = run.host->Channels();
  const std::string machine = Printf("  Machine: %s %s %s", m.model.c_str(),
                                     m.manufacturing_id.c_str(), m.printer_name.c_str());
  const std::string ink = Printf("  Ink: %s %s", run.host->InkName(c).c_str(),
                                 InkColourName(channels[static_cast<std::size_t>(c & 7)].colour_index));
  const std::string date = "  Date: " + run.date_stamp;
  for (int j = 0; j < g.banks; ++j) {
    const int y = n * j;
    // The drawing position counts banks from 0, but the head is looked up from the first row in
    // use: with bank_offset 1, bank 0 shows the head of row 1.
    const TestHeadIdentity head = run.host->HeadIdentity(c, j + g.bank_offset);
    char installed[kFormatTimeBufferSize] = {};
    FormatTime(installed, kTimeLongDate, head.installed, 0, false);
    canvas.Text(x, y, n, 100, 3, machine.c_str(), kTurned);
    if (head_parms) {
      canvas.Text(x, y, box, 100, 3, Printf("Color %d/8", c + 1).c_str(), kTurnedRight);
    }
    canvas.Text(x + 100, y, box, 100, 3, ink.c_str(), kTurned);
    canvas.Text(x + 100, y, box, 100, 3, Printf("Inst. date: %s", installed).c_str(), kTurnedRight);
    canvas.Text(x + 200, y, box, 100, 3, date.c_str(), kTurned);
    canvas.Text(x + 200, y, box, 100, 3, Printf("  Head serial: %s ", head.serial.c_str()).c_str(),
                kTurnedRight);
    if (head_parms) {
      const auto v = run.host->HeadVoltages(c, j + g.bank_offset);
      canvas.Text(x + 300, y, n, 100, 3,
                  Printf("  Voffset: %.1f (%.1f,%.1f,%.1f,%.1f)", v[0], v[1], v[2], v[3], v[4])
                      .c_str(),
                  kTurned);
      const bool dual = run.host->Parm("InkSet.EnableDualCMYKmode") == 1;
      canvas.Text(x + 300, y, box, 100, 3, dual ? "Double CMYK" : "Single CMYK", kTurnedRight);
    }
  }
}

// Parameter names count from 1: channel 0, row 1 at high speed is
// "HeadsParms.Color1Row2.HiSpeed.XT". Saving, setting and restoring all build the name here, so
// they address the same value.
std::string XtName(int channel, int row, bool hi) {
  return Printf(hi ? "HeadsParms.Color%dRow%d.HiSpeed.XT" : "HeadsParms.Color%dRow%d.StdSpeed.XT",
                channel + 1, row + 1);
}

}  // namespace

void AllLevelsTestDraw(PatternRun& run) {
  if (run.host == nullptr) return;
  const TestGeometry& g = run.geometry;
  const int a = Mm(g.x, 32) / 16;
  // At 600 dpi a is 47 and the width 4008. The four level blocks take 16 * 47 + 100 = 852 each
  // from x = 400, ending at 3808.
  const int width = 1000 + 64 * a;
  const int l = g.usable * g.banks;
  const int c = FirstSelectedChannel(run);
  Canvas canvas;
  canvas.SetTextResolution(g.x, g.y);
  canvas.Allocate(width, l, 4);
  Fill(canvas, 0, 0, 100, l, 4);
  IdentityTexts(run, canvas, c, 100, false);
  int x = 400;
  for (int level = 4; level >= 1; --level) {
    Fill(canvas, x, 0, 100, l, level);
    for (int j = 0; j <= 16; ++j) canvas.Line(x + 100 + a * j, 0, x + 100 + a * j, l, level, ".");
    for (int y = 0; y < l; ++y) {
      // Row y draws in column y % 16, so neighbouring rows never share a column and a nozzle that
      // does not fire leaves a visible gap in its own segment. The segment stops one pixel short
      // of the next column's line.
      const int sx = x + 100 + (y % 16) * a;
      canvas.Line(sx, y, sx + a - 1, y, level, ".");
    }
    x += 16 * a + 100;
  }
  if (!run.Start("All levels test draw", width, l, g.x, g.y, 0, 1, 0x10002)) return;
  run.FeedCanvas(canvas, {c}, g.nozzles * g.banks);
  run.FeedBlank(25);
  run.End();
}

// Runs one job per XT number and draws each block 828 pixels further right, so that the blocks do
// not cover each other. The XT parameters are changed for the sweep, so every exit after the first
// change has to pass the restore at the end.
void HeadParmsTest(PatternRun& run) {
  if (run.host == nullptr) return;
  const TestGeometry& g = run.geometry;
  const bool hi = run.id == 435;
  const char variant = hi ? 'A' : 'B';
  const int n = g.nozzles;
  const int l = g.usable * g.banks;
  const int c = FirstSelectedChannel(run);
  const int box = g.y > 0 ? n * 600 / g.y : n;
  Canvas canvas;
  canvas.SetTextResolution(g.x, g.y);
  canvas.Allocate(8152, l, 2);
  Fill(canvas, 0, 0, 100, l, 4);
  IdentityTexts(run, canvas, c, 100, true);
  // The XT numbers come back however the sweep ends.
  std::vector<double> saved;
  // Read before the loop overwrites them, in the bank order in which they are written back.
  for (int k = 0; k < g.banks; ++k) saved.push_back(run.host->Parm(XtName(c, k, hi).c_str()));
  const int x = 550;
  // The table's size is the limit that takes effect: XT runs from 1 to 9. The last block starts at
  // 550 + 828 * 8 = 7174 and is 708 wide, ending at 7882 within the 8152 pixels.
  for (int xt = 1; xt < 11 && xt < static_cast<int>(std::size(kTimings)); ++xt) {
    const int xo = 828 * (xt - 1);
    DirectJob job;
    job.name = Printf("Head Parms Test XT:%d", xt);
    job.x_resolution = g.x;
    job.y_resolution = g.y;
    job.passes = 1;
    job.drops_per_dot = 3;
    job.bits_per_pixel = 2;
    job.grey_level_codes = hi ? std::array<int, 4>{0, 1, 2, 3} : std::array<int, 4>{0, 2, 3, 4};
    job.flags = 0x1002;
    job.width = 8152;
    job.height = l;
    const Timing& t = kTimings[xt];
    for (int k = 0; k < g.banks; ++k) {
      // Set before the job starts, so that the job prints with this XT.
      run.host->SetParm(XtName(c, k, hi).c_str(), xt);
      Fill(canvas, x + xo, n * k, 236, n, 3);
      Fill(canvas, x + xo + 236, n * k, 236, n, 2);
      Fill(canvas, x + xo + 472, n * k, 236, n, 1);
      canvas.Text(x + xo, n * k, 1200, 120, 0, Printf("XT:%d", xt).c_str(), 0);
      canvas.Text(x + xo, n * k, box, 100, 0,
                  Printf("%c,DLY:%s,CLK2:%d,TLC_TICKS:%d", variant, t.dly, t.clk2, t.tlc_ticks)
                      .c_str(),
                  kTurnedRight);
    }
    // A break, not a return, so that the saved numbers are still restored and the heads capped.
    if (!run.StartDirect(job, true)) break;
    run.engine->SetParkAtEnd(0);
    run.FeedCanvas(canvas, {c}, n * g.banks);
    run.FeedBlank(25);
    if (!run.End()) break;
    // Drops this block, and after the first job also the identity texts and the left bar, which
    // are therefore printed once.
    canvas.Clear();
  }
  canvas.Free();
  for (int k = 0; k < g.banks; ++k)
    run.host->SetParm(XtName(c, k, hi).c_str(), saved[static_cast<std::size_t>(k)]);
  CapHeads(*run.host);
}

}  // namespace print
