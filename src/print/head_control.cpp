/*
 * Brings the print heads up and down and keeps what the rest of the program asks about them:
 * status text, geometry, usable nozzles and the head found at each position. HEAD_Control is the
 * entry: kind 6 sets the geometry and resets the link's state, kind 1 starts the initialisation
 * thread, and the kinds that shut down stop that thread before they disconnect. The thread runs
 * RunInit, which waits for power, derives the channel masks from the head layout, connects, runs
 * ZavHC_BootCheck, waits for the carriage and publishes the resulting head state. Single values
 * are shared as atomics; texts and geometry have their own mutexes.
 */
#include "print/head_control.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/clock.h"
#include "platform/thread.h"
#include "print/head_setup.h"
#include "print/print_path.h"
#include "print/waveform.h"
#include "print/zavhc_commands.h"
#include "print/zavhc_link.h"
#include "print/zavhc_log.h"
#include "print/zavhc_swathe.h"

namespace print {
namespace {

std::mutex text_mu;
std::string status_text;
std::mutex geometry_mu;
HeadGeometry geometry;
std::atomic<int> usable_nozzles{0};
std::atomic<bool> boards_updating{false};
// Claimed with exchange, so of several starters one alone gets through; RunInit gives it back.
std::atomic<bool> init_in_progress{false};
std::atomic<int> boot_limit_s{180};
// The heads history index + 1 of the head at each position; 0 the empty record.
std::atomic<int> head_records[kHeadRows][kHeadPositions];
// The identification text of the head at each position (guarded: the heads pages read it).
std::mutex identity_mu;
std::string head_texts[kHeadRows][kHeadPositions];

void ClearHeadRecords() {
  for (auto& row : head_records)
    for (auto& r : row) r.store(0);
  std::lock_guard lock(identity_mu);
  for (auto& row : head_texts)
    for (auto& t : row) t.clear();
}

int FindHead(int k, int channel, std::string* text);

// The initialisation's thread: started by HEAD_Control(1), asked to end and joined by the stop
// kinds, so it never outlives the link, the host and the state above.
struct InitThread {
  ~InitThread() { stop.store(true); }  // the thread below joins after this
  std::mutex mu;
  platform::Thread thread;  // guarded by mu
  std::atomic<bool> stop{false};
};
InitThread init_thread;

bool InitStopRequested() { return init_thread.stop.load(); }

void RunInit();

void StartInitThread() {
  // A second start while one runs ends at once.
  if (init_in_progress.exchange(true)) return;
  // The lock also keeps StopInitThread from joining the thread object while it is being replaced.
  std::lock_guard lock(init_thread.mu);
  // The thread before has cleared the flag on its way out: this join is short.
  if (init_thread.thread.Joinable()) init_thread.thread.Join();
  // Cleared only after the earlier thread is joined, which might otherwise miss its stop request.
  init_thread.stop.store(false);
  init_thread.thread =
      platform::Thread("HEAD_InitThread", platform::ThreadPriority::Normal, [] { RunInit(); });
}

// The thread ends at its next look at the stop flag, so this can block for the step in progress.
// It must not be called on the initialisation thread, which would then join itself. The flag is
// cleared after the join, or it would end the next initialisation at once.
void StopInitThread() {
  std::lock_guard lock(init_thread.mu);
  init_thread.stop.store(true);
  if (init_thread.thread.Joinable()) init_thread.thread.Join();
  init_thread.stop.store(false);
}

struct Coded {
  int row, position, k, c;
};
// Lists the layout positions whose port decodes to a controller k and channel c; the others are
// left out. The number of rows comes from the link, so HEAD_Control(1) must have set it before.
std::vector<Coded> CodedPositions(const HeadSettings& s) {
  std::vector<Coded> out;
  const int rows = std::clamp(Link().colour_rows.load(), 0, kHeadRows);
  const int positions = std::clamp(s.heads_per_color, 0, kHeadPositions);
  for (int r = 0; r < rows; ++r) {
    for (int p = 0; p < positions; ++p) {
      int k, c;
      if (DecodeHeadCode(s.layout[r][p].port, &k, &c)) out.push_back({r, p, k, c});
    }
  }
  return out;
}

void RefreshChannelState(const Coded& p) {
  // Stored one higher than reported, which keeps 0 for a channel not read yet: status 2 becomes
  // the state 3 that ZavHC_BootCheck looks for.
  Link().channel_state[p.k][p.c].store(
      static_cast<std::uint8_t>(ZavHC_GetHeadStatus(p.k, p.c) + 1));
}

void ClearChannelStates() {
  for (auto& row : Link().channel_state)
    for (auto& state : row) state.store(0);
}

// Input 1 is tested for the same models whose start in RunInit waits for it to be 0; model 8 skips
// that wait and so is left out here too.
bool AbortCarriageWait(const HeadSettings& s) {
  if (InitStopRequested()) return true;
  HeadHost& host = Host();
  if (host.MachineStatus(68) == 0) return true;
  return s.model_id <= 9 && s.model_id != 8 && host.MachineStatus(1) != 0;
}

// The waits for the carriage after the heads: homed, then a steady encoder. False when aborted.
bool WaitForCarriage(const HeadSettings& s) {
  HeadHost& host = Host();
  HeadLog("Waiting for X axis homing");
  while (host.MachineStatus(25) == 0) {
    platform::SleepMs(100);
    if (AbortCarriageWait(s)) return false;
  }
  HeadLog("Waiting for steady X encoder");
  int previous = host.MachineStatus(19);
  int steady = 0;
  // Steady means four comparisons in a row, 250 ms apart, that differ by less than 3, so at least
  // a second. Readings of 100, 101, 103 and 110 count 1, 2 and then 0 again.
  while (steady < 4) {
    platform::SleepMs(250);
    const int now = host.MachineStatus(19);
    steady = std::abs(now - previous) >= 3 ? 0 : steady + 1;
    previous = now;
    if (AbortCarriageWait(s)) return false;
  }
  ResetEncoder(previous);
  return true;
}

}  // namespace

// The numbers of an entry depend on each other: the second divided by the first gives the third,
// and the first times the fourth gives the fifth, as in 600 / 4 = 150 and 4 x 664 = 2656. A model
// not listed gets the default entry.
HeadGeometry GeometryOfModel(int model_id) {
  switch (model_id) {
    case 8:
      return {4, 600, 150, 664, 2656, 688};
    case 4:
    case 7:
    case 10:
    case 14:
      return {2, 600, 300, 1328, 2656, 624};
    default:
      return {1, 600, 600, 2558, 2558, 432};
  }
}

HeadGeometry CurrentHeadGeometry() {
  std::lock_guard lock(geometry_mu);
  return geometry;
}

// Numbers the runs of adjacent positions, longest first and each length from offset 0 up. With 3
// positions, index 0 is all three, 1 and 2 are pairs at offsets 0 and 1, and 3 to 5 are single
// positions. An index outside that range returns false with one position at offset 0.
bool BankSelection(int positions, int index, int* count, int* offset) {
  int i = 0;
  for (int m = positions; m >= 1; --m) {
    for (int g = 0; g <= positions - m; ++g, ++i) {
      if (i == index) {
        *count = m;
        *offset = g;
        return true;
      }
    }
  }
  *count = 1;
  *offset = 0;
  return false;
}

int UsableNozzles() { return usable_nozzles.load(); }

int HeadRecordAt(int row, int position) {
  // This range check also protects HeadIdentityAt, which indexes the texts only after a record was
  // found here. Records hold the index plus one, so an empty one gives -1 as well.
  if (row < 0 || row >= kHeadRows || position < 0 || position >= kHeadPositions) return -1;
  return head_records[row][position].load() - 1;
}

bool HeadIdentityAt(int row, int position, HeadIdentity* out) {
  if (HeadRecordAt(row, position) < 0) return false;
  std::lock_guard lock(identity_mu);
  out->text = head_texts[row][position];
  out->compatibility = 0;
  return true;
}

std::atomic<bool>& HeadsSettingsChanged() {
  static std::atomic<bool> changed{false};
  return changed;
}

std::string HeadStatusText() {
  std::lock_guard lock(text_mu);
  return status_text;
}

bool BoardsUpdating() { return boards_updating.load(); }
bool InitInProgress() { return init_in_progress.load(); }

}  // namespace print

using namespace print;

// "<Updating head boards>" with dots and 40 becomes "<Updating head boards>... 40%". A percentage
// below 1 is left out, and a null or empty text clears the status. The string is put together
// before the lock is taken, so readers wait only for the move.
void HEAD_SetStatusText(const char* text, bool dots, int percent) {
  std::string t;
  if (text != nullptr && *text != '\0') {
    t = text;
    if (dots) t += "...";
    if (percent >= 1) {
      // Piece by piece: GCC 12 misreads a chain of temporaries as an overlapping copy.
      t += ' ';
      t += std::to_string(percent);
      t += '%';
    }
    if (t.size() > 80) t.resize(80);
  }
  std::lock_guard lock(text_mu);
  status_text = std::move(t);
}

void HEAD_MarkFailed() { SetHeadState(kHeadFailed); }

int HEAD_SelectBanks() {
  RecordCall("HEAD_SelectBanks()");
  const HeadSettings s = Host().Settings();
  const int positions = std::clamp(s.heads_per_color, 1, kHeadPositions);
  int count, offset;
  // The result needs no test: a bad setting has already become one bank at offset 0.
  BankSelection(positions, s.active_heads_rows, &count, &offset);
  Heads().bank_count.store(count);
  Heads().first_bank.store(offset);
  // Uses the geometry stored by HEAD_Control(6), so that kind has to run first for the nozzle
  // count to be the model's.
  const int usable = CurrentHeadGeometry().nozzles - s.disable_nozzles_bottom;
  usable_nozzles.store(usable);
  HeadLog("Banks: %d Offset: %d", count, offset);
  return usable;
}

void HEAD_Control(int kind) {
  RecordCall("HEAD_Control(" + std::to_string(kind) + ")");
  if (kind == 0 || kind == 3 || kind == 4 || kind == 5 || kind == 7) StopInitThread();
  switch (kind) {
    case 0:
      // Sent while the controllers are still connected, so it has to stay ahead of the disconnect.
      ZavHC_SetHeadDriverAndHeater(0, 0);
      for (auto& mask : Link().channel_mask) mask.store(0);
      HEAD_SetStatusText("<Heads switched off!>", false, 0);
      ZavHC_Disconnect();
      break;
    case 1: {
      const HeadSettings s = Host().Settings();
      // Set before the thread starts, because CodedPositions reads it there.
      Link().colour_rows.store(std::clamp(s.number_of_colors * s.number_of_heads, 0, kHeadRows));
      Heads().ink_rows.store(Link().colour_rows.load());
      StartInitThread();
      break;
    }
    case 2:
      if (Host().Settings().simulator) break;
      ZavHC_Disconnect();
      platform::SleepMs(3000);
      HEAD_Control(1);
      break;
    case 5:
      for (int k = 0; k < kHeadControllers; ++k)
        if (ControllerInUse(k)) ZavHC_Command23(k, 0);
      ZavHC_Disconnect();
      break;
    case 6: {
      const HeadSettings s = Host().Settings();
      const HeadGeometry g = GeometryOfModel(s.model_id);
      {
        std::lock_guard lock(geometry_mu);
        geometry = g;
      }
      Heads().wiping_group.store(g.rows_per_head);
      ClearChannelStates();
      ClearHeadRecords();
      // The locks, events and semaphore are created with the link; only their state is reset.
      while (SwathePrintedSemaphore().Wait(0)) {
      }
      for (auto& row : Link().ack_event)
        for (auto& e : row) e.Reset();
      break;
    }
    case 3:
    case 4:
    case 7:
      ZavHC_Disconnect();
      break;
    default:
      break;
  }
}

// Runs the initialisation on the caller's own thread, under the same claim as StartInitThread.
// StopInitThread can ask it to stop but has no thread to join for it.
void HEAD_InitThread() {
  if (init_in_progress.exchange(true)) return;
  RunInit();
}

namespace print {
namespace {

// The initialisation after its start claimed init_in_progress; clears it on every way out.
void RunInit() {
  HeadHost& host = Host();
  // Cleared before the settings are read: a change that arrives in between stays flagged instead
  // of being lost.
  host.ClearHeadsSettingsChanged();
  HeadSettings s = host.Settings();
  ZavHcLink& link = Link();
  link.virtual_heads.store(s.virtual_heads);
  link.number_of_colors.store(s.number_of_colors);
  link.boards_power.store(s.boards_power);
  if (!s.boards_power) {
    SetHeadState(kHeadSwitchedOff);
    HEAD_SetStatusText("<Heads switched off!>", false, 0);
    init_in_progress.store(false);
    HeadLog("HEAD_InitThread: Head Power OFF");
    return;
  }
  SetHeadState(kHeadNotInitialised);
  HeadLog("HEAD_InitThread: Head Power ON");
  HeadLog("Wait for head power...");
  if (s.model_id != 8) {
    const bool older = s.model_id <= 9;
    if (older) HeadLog("Waiting emergency reset");
    for (;;) {
      // Read anew each round, so that a power setting changed during the wait counts; the steps
      // below then work with these latest settings.
      s = host.Settings();
      if (host.MachineStarted() && s.boards_power && (!older || host.MachineStatus(1) == 0)) break;
      if (InitStopRequested()) {
        init_in_progress.store(false);
        return;
      }
      platform::SleepMs(100);
    }
  }
  host.MachineOutput(68, 1);
  HeadLog("Head power available!");
  SetHeadState(kHeadInitialising);
  HEAD_SetStatusText("<Initializing heads>", true, 0);

  ClearChannelStates();
  for (int k = 0; k < kHeadControllers; ++k) {
    for (int c = 0; c < kHeadChannels; ++c) {
      link.error_flags[k][c].store(0);
      link.status_words[k][c].store(0);
    }
    link.channel_mask[k].store(0);
  }
  ClearHeadRecords();
  // Each coded position sets its channel's bit in its controller's mask: channels 0 and 3 give 1 +
  // 8 = 9. With no heads the masks stay 0.
  const std::vector<Coded> coded = CodedPositions(s);
  if (!s.no_heads)
    for (const Coded& p : coded) link.channel_mask[p.k].fetch_or(1 << p.c);
  HEAD_SelectBanks();

  if (s.no_heads) {
    HeadLog("simulation mode");
    for (const Coded& p : coded) link.channel_state[p.k][p.c].store(3);
    SetHeadState(kHeadSimulated);
  } else {
    ZavHC_ConnectAll();
    ZavHC_BootCheck();
  }
  // ZavHC_BootCheck returns early on a stop request without saying so, hence the second look at
  // the flag.
  if (InitStopRequested()) {
    SetHeadState(kHeadNotInitialised);
    ClearChannelStates();
    init_in_progress.store(false);
    return;
  }
  HEAD_SetStatusText("", false, 0);

  if (!s.no_ctrl && !WaitForCarriage(s)) {
    SetHeadState(kHeadNotInitialised);
    ClearChannelStates();
    init_in_progress.store(false);
    return;
  }
  // Simulated heads come ready too: their state 9 lasts only while the carriage is awaited.
  if (HeadState() == kHeadFailed) {
    // A failure marked during the boot check lasts through the carriage wait and must not be
    // overwritten by ready.
    HEAD_SetStatusText("<Heads initialization failed!>", false, 0);
  } else {
    SetHeadState(kHeadReady);
  }
  // Given back last, after the final state is published, because a new initialisation may begin
  // from here on.
  init_in_progress.store(false);
}

}  // namespace
}  // namespace print

// Waits for the controllers to boot, then identifies the heads, reads their voltages, loads
// waveforms and reports versions. A time-out or a bad head marks the heads as failed but does not
// skip the later steps; a stop request during the wait leaves at once.
void ZavHC_BootCheck() {
  HeadLog("ZavHC_BootCheck");
  HeadHost& host = Host();
  const HeadSettings s = host.Settings();
  const std::vector<Coded> coded = CodedPositions(s);
  ZavHcLink& link = Link();
  boards_updating.store(false);
  int limit_s = boot_limit_s.load();
  for (int k = 0; k < kHeadControllers; ++k)
    if (ControllerInUse(k)) ZavHC_EnableChannels(k, link.channel_mask[k].load());

  bool ready = false;
  // A cycle sleeps 500 ms, so the 180 s limit makes 360 cycles. With no controller in use the
  // first cycle already ends ready.
  for (int cycle = 0; cycle < 2 * limit_s; ++cycle) {
    if (InitStopRequested()) return;
    ready = true;
    for (int k = 0; k < kHeadControllers; ++k) {
      if (!ControllerInUse(k)) continue;
      const std::int32_t status = ZavHC_GetBootStatus(k);
      if (status == 1) continue;
      ready = false;
      // The exchange lets the limit double once, however many controllers report an update. The
      // cycles already spent still count, so the whole wait grows to 720 cycles.
      if (status == 3 && !boards_updating.exchange(true)) limit_s = 2 * boot_limit_s.load();
      // One controller in these states settles the round; after other states the remaining
      // controllers are still asked, since one of them may be updating.
      if (status == 0 || status == 3) break;
    }
    if (ready) break;
    if (cycle % 4 == 0)
      for (const Coded& p : coded) RefreshChannelState(p);
    if (boards_updating.load()) {
      const int progress = ZavHC_GetUpdateProgress();
      if (progress == 100) {
        HEAD_SetStatusText("<Initializing heads>", true, 0);
      } else {
        HEAD_SetStatusText("<Updating head boards>", true, progress);
      }
    }
    platform::SleepMs(500);
  }
  HEAD_SetStatusText("<Initializing heads>", true, 0);
  if (!ready) HEAD_MarkFailed();
  HeadLog("BootCheck done");

  for (const Coded& p : coded) {
    RefreshChannelState(p);
    std::string text;
    const int head = FindHead(p.k, p.c, &text);
    {
      std::lock_guard lock(identity_mu);
      // The text goes in before the record, so whoever sees the record through HeadIdentityAt
      // finds its text. A head not found is -1, which is stored as 0.
      head_texts[p.row][p.position] = head >= 0 ? text : std::string();
    }
    head_records[p.row][p.position].store(head + 1);
  }
  host.DrawHeadMap();
  if (host.HeadsHistoryChanged()) host.SaveHeadsHistory();

  for (const Coded& p : coded) {
    if (!s.ink_installed[p.row] || s.color_index[p.row] == 0) continue;
    float voltage = 0, trims[4] = {};
    if (ZavHC_ReadHeadVoltage(p.k, p.c, &voltage, trims))
      host.SetHeadVoltage(p.row, p.position, voltage, trims);
  }

  bool failure = false, downloaded = false;
  for (const Coded& p : coded) {
    const int state = link.channel_state[p.k][p.c].load();
    // Channels in state 3 or 5 get a waveform if their head's serial is above 10000, and otherwise
    // count as a failure, as do the other states from 1 to 6. State 0 and states above 6 are
    // passed over.
    if (state == 3 || state == 5) {
      if (host.HeadSerial(HeadRecordAt(p.row, p.position)) > 10000) {
        // The |= does not short-circuit, so the download runs for each such head even after an
        // earlier one returned true.
        downloaded |= HEAD_DownloadWaveform(p.row, p.position, s.ink_waveform[p.row].c_str(),
                                            s.color_index[p.row], false) != 0;
      } else {
        failure = true;
      }
    } else if (state >= 1 && state <= 6) {
      failure = true;
    }
  }
  if (failure) HEAD_MarkFailed();

  // Starts with all bits set and keeps those that each head in state 3 reports: 7 and 5 leave 5,
  // whose bit 0 is set, so 5 is sent to these heads. With no head in state 3 the value stays full,
  // but the sending loop then finds nobody.
  std::uint32_t all = 0xFFFFFFFFu;
  for (const Coded& p : coded)
    if (link.channel_state[p.k][p.c].load() == 3)
      all &= static_cast<std::uint32_t>(ZavHC_Command35(p.k, p.c));
  if ((all & 1) != 0) {
    for (const Coded& p : coded)
      if (link.channel_state[p.k][p.c].load() == 3)
        ZavHC_Command36(p.k, p.c, static_cast<std::int32_t>(all));
  }

  std::int32_t version = 0;
  std::uint32_t boards = 0;
  ZavHC_GetVersions(0, &version, &boards);
  char text[48];
  // 305 prints as "3.05". Below, the board word is split into four bytes from the top: 0x01020304
  // prints as "FW:1.2 FPGA:3.4".
  std::snprintf(text, sizeof text, "%d.%02d", version / 100, version % 100);
  host.SetVersion("Printheads controller", text);
  std::snprintf(text, sizeof text, "FW:%u.%u FPGA:%u.%u", boards >> 24, (boards >> 16) & 0xFF,
                (boards >> 8) & 0xFF, boards & 0xFF);
  host.SetVersion("Printheads boards ", text);
  if (downloaded) host.SaveHeadsHistory();
}

int ZavHC_GetHeadSerial(int k, int channel) {
  std::string text;
  // The result is the head's index in the heads history, or -1, and not the serial itself.
  return print::FindHead(k, channel, &text);
}

namespace print {
namespace {

// The heads history index of the head on (k, channel) and its identification text.
int FindHead(int k, int channel, std::string* out) {
  HeadHost& host = Host();
  if (host.Settings().no_heads) return -1;
  char text[11] = {};
  const std::int32_t serial = ZavHC_ReadHeadSerial(k, channel, text);
  // A serial of 0 means the read failed; the caller's text is then left unchanged.
  if (serial == 0) {
    HeadLog("ZavHC_GetHeadSerial(%d, %d) failed", k, channel);
    return -1;
  }
  *out = text;
  return host.FindOrAddHead(serial, text, platform::Clock().Now().seconds);
}

}  // namespace
}  // namespace print
