#pragma once
// The internal test prints: TestDrawControl switches the machine into the state a test print
// needs (remote mode, DataPort off, the test-print page) and starts the pattern thread, which
// draws the chosen pattern on canvases and feeds it to the job engine as an internal job.
//
// Threads: TestDrawControl on the user-interface thread (page commands and updates);
// TestPrintRunning from any thread; the pattern runs on its own thread ("TestDraw").

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>

namespace print {

// The test pages' settings that the patterns read.
struct TestSettings {
  int forward_reverse = 0;        // id 452: 0 forward, 1 reverse
  int voltage_test_colour = 0;    // id 588: the channel
  int test_width_mm = 1500;       // id 1323
  std::int64_t test_length_mm = 1000000;  // id 1324
  int print_mode = 0;             // id 1321: index into the active print modes
  int direction = 1;              // id 1322: 0 uni, 1 bi, 2 smart bidirectional
  int dot_size = 0;               // id 1314
  double feed_step_mm = 50;       // "Status.Test.FeedStepMM"
  std::array<bool, 8> selected{};  // ids 1297 to 1304
  // "HeadsAlignment.Color%dRow%d.ForwardAlignment" and "...ReverseAlignment", by channel and row.
  std::array<std::array<int, 8>, 8> forward_alignment{};
  std::array<std::array<int, 8>, 8> reverse_alignment{};
};

// The machine's identity printed by the head-parameter prints.
struct TestMachineIdentity {
  std::string model;             // the model's name
  std::string manufacturing_id;  // of the machine information
  std::string printer_name;      // "Settings.PrinterName"
};

// The heads history record of a head position; an empty position reads time 0 and no serial.
struct TestHeadIdentity {
  std::int64_t installed = 0;  // Unix seconds
  std::string serial;
};

// A colour channel of the ink set as the patterns see it.
struct TestChannel {
  int colour_index = 0;  // "InkSet.Color%d.ColorIndex"; 1 is "Black"
  bool installed = false;
};

// What the test prints ask of the machine control and the panel; the program installs it (the
// print path reaches neither directly). Called on the user-interface thread but for Settings,
// Channels and SetNoPressureRoll, which the pattern thread calls.
class TestPrintHost {
 public:
  virtual ~TestPrintHost() = default;
  // The panel: its current page (an opaque token, null for none) and showing pages.
  virtual const void* CurrentPage() = 0;
  virtual void ShowPage(const char* name) = 0;
  virtual void ShowPageObject(const void* page) = 0;
  virtual void UpdatePages() = 0;
  // Clears the panel's "shown on request of the dryer program" flag; whether it was set.
  virtual bool TakeDryerPanelFlag() = 0;
  virtual void SendCommandState(int command, bool state) = 0;
  // The machine control.
  virtual void ClearLastJobEndStamp() = 0;
  virtual void EnterRemoteMode() = 0;
  virtual void EnterLocalMode(bool wait) = 0;
  virtual bool ServiceButton() = 0;
  // Raises the request that drops "ServiceMode" for 500 ms.
  virtual void RequestServiceModeDrop() = 0;
  virtual bool EmergencyStop() = 0;
  virtual void Sleep(int milliseconds) = 0;
  virtual TestSettings Settings() = 0;
  // Colour channels 0 to 7 of the ink set.
  virtual std::array<TestChannel, 8> Channels() = 0;

  // What the patterns read and command (pattern thread).
  virtual int ModelId() = 0;
  virtual bool UvOption() = 0;  // started with "-uv"
  // A parameter by name (0 when it does not exist) and its change.
  virtual double Parm(const char* name) = 0;
  virtual void SetParm(const char* name, double value) = 0;
  // The bidirectional alignment correction of a carriage speed class 0 to 3.
  virtual int BidirectionalCorrection(int speed) = 0;
  // CTRL_GetStatus, the machine's alarm word and CTRL_ExecuteCommand (codes of print_control.h).
  virtual std::int32_t GetStatus(int channel) = 0;
  virtual std::uint32_t AlarmWord() = 0;
  virtual int ExecuteCommand(int code, std::initializer_list<std::int32_t> args) = 0;
  // The ink name of a colour channel ("InkSet.Color%d.InkWaveform").
  virtual std::string InkName(int channel) = 0;
  virtual TestMachineIdentity MachineIdentity() = 0;
  // The heads history record at a colour row and head position (row of heads).
  virtual TestHeadIdentity HeadIdentity(int channel, int position) = 0;
  // The head voltage offset and its four sub-offsets of a colour row and position.
  virtual std::array<double, 5> HeadVoltages(int channel, int position) = 0;
};
// Installs the host (the program at boot, tests a recording one); null removes it.
void SetTestPrintHost(TestPrintHost* host);

// Starts the test print of a pattern id, or stops it with 0. A start is refused (logged) while a
// test print runs and while a job other than idle is in progress.
void TestDrawControl(int id);

// Set from a start until the pattern thread has finished its pattern.
bool TestPrintRunning();

// The channel the patterns take as their reference: the first installed channel of colour
// "Black", channel 0 when there is none.
int ChooseReferenceChannel(std::span<const TestChannel> channels, int channel_count);

// The job's no-pressure-roll flag: the printer-control start sequence skips lowering the
// pressure roll while it is set; "Test draw" and the bidirectional alignment series set it, the
// job end clears it. Any thread.
void SetNoPressureRoll(bool on);
bool NoPressureRoll();

// The heads connection test: a job of empty swathes to every head controller over the test
// width and length. The heads-diagnostics page runs it on a thread of its own.
void RunHeadsConnectionTest();

// Waits until the pattern thread of the last start has ended and joins it (tests, shut-down).
void JoinTestPrintThread();

}  // namespace print
