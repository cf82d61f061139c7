/*
 * Answers the one-byte requests of a status client with binary records. StatusPortClient reads a
 * request, calls the matching builder and sends the result behind its length, until the peer
 * leaves, falls silent or a send fails. The builders start from zeroed bytes and fill fixed
 * offsets, so whatever is not set goes out as 0. Their values come from the print machine, the job
 * record, the print-mode table and the current PrinterPortsHost, whose base methods fall back on
 * the parameters and the application object, or on empty answers.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <exception>

#include "frameworklib/backup.h"
#include "frameworklib/parm.h"
#include "frameworklib/peer_allow_list.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/sysutils.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "print/job_record.h"
#include "print/network.h"
#include "print/print_modes.h"
#include "print/print_path.h"
#include "print/printer_ports.h"
#include "print/system_time.h"

namespace print {

namespace {

// Borrowed, not owned: a host set here must outlive the client threads that use it. Null selects
// the fallback.
std::atomic<PrinterPortsHost*> ports_host{nullptr};

// Copies text into a field of size bytes, always leaving its last byte 0.
void PutText(std::uint8_t* field, std::size_t size, std::string_view text) {
  // The size must be at least 1, or size - 1 would wrap. Bytes after the terminator are left
  // alone, so the field has to be zeroed beforehand; a 16-byte field holds 15 characters.
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  field[n] = 0;
}

int MachineStateNow() {
  PrintMachine* machine = CurrentPrintMachine();
  // Without a machine the state is 0, which clients see as booting.
  return machine != nullptr ? machine->MachineState() : 0;
}

bool RemoteModeNow() {
  PrintMachine* machine = CurrentPrintMachine();
  return machine != nullptr && machine->IsRemoteMode();
}

struct StatusEntry {
  int code;
  const char* text;
};

// Turns machine state, job state and remote mode into the code and text of the status record.
// Machine states 4 to 7 become codes 3 to 6, while state 3 splits by job: idle gives 8 or 7,
// aborting 11, and any other job state 9 or 10, the first of each pair in remote mode. A running
// job in local mode is thus 10, "Paused...".
StatusEntry StatusFor(int machine_state, int job_state, bool remote) {
  switch (machine_state) {
    case 0:
      return {0, "Booting... Please wait..."};
    case 1:
      return {1, "Printer initialization required!"};
    case 2:
      return {2, "Initializing... Please wait..."};
    case 3:
      if (job_state == kJobIdle)
        return remote ? StatusEntry{8, ""} : StatusEntry{7, "Printer in local mode..."};
      if (job_state == kJobAborting) return {11, "Aborting job... Please Wait..."};
      return remote ? StatusEntry{9, "Printing..."} : StatusEntry{10, "Paused..."};
    case 4:
      return {3, "Emergency button engaged!"};
    case 5:
      return {4, "Printer in maintenance mode!"};
    case 6:
      return {5, "First setup not terminated!"};
    case 7:
      return {6, "Printer error condition!"};
    default:
      return {0, ""};
  }
}

// Coarser than StatusFor: remote mode plays no part, and an aborting job still reads as printing.
const char* StateText(int machine_state, int job_state) {
  switch (machine_state) {
    case 0:
    case 1:
    case 2:
      return "Booting...";
    case 3:
      return job_state == kJobIdle ? "Idle." : "Printing...";
    case 4:
      return "Emergency!";
    case 5:
      return "Maintenance";
    case 7:
      return "Error";
    default:
      return "";
  }
}

int NumberOfColors(PrinterPortsHost& host) {
  // The upper limit protects the record layouts: eight level bytes at 40 to 47 end just before the
  // length at 48, and eight 64-byte ink entries after two header bytes make exactly 514.
  return std::clamp(static_cast<int>(host.ParmValue("HeadsLayout.NumberOfColors")), 0, 8);
}

bool DualCmykMode(PrinterPortsHost& host) {
  return host.ParmValue("InkSet.EnableDualCMYKmode") != 0;
}

// Sends the length (of width bytes) and the record in one write: a second write would wait for
// the peer's delayed acknowledgement of the first. False when the send failed.
bool SendFramed(platform::Socket& socket, int width, const std::uint8_t* record, std::size_t size) {
  // The width must be 2 or 4, and the length does not count itself: a 52-byte record goes out as
  // 34 00 and its bytes, 54 in all. Two bytes can express at most 65,535, so the backup uses four.
  std::vector<std::uint8_t> answer(static_cast<std::size_t>(width) + size);
  if (width == 2)
    platform::StoreLe16(answer.data(), static_cast<std::uint16_t>(size));
  else
    platform::StoreLe32(answer.data(), static_cast<std::uint32_t>(size));
  // With size 0 the record pointer is not touched and may be null.
  if (size > 0) std::memcpy(answer.data() + width, record, size);
  return SendAll(socket, answer.data(), static_cast<int>(answer.size())) >= 0;
}

bool SendRecord(platform::Socket& socket, const std::uint8_t* record, std::size_t size) {
  return SendFramed(socket, 2, record, size);
}

}  // namespace

std::string PrinterPortsHost::ParmText(const char* name) {
  QELparm* parm = QELparm::Find(name);
  // An entry that is found but not named counts as not existing.
  return parm != nullptr && parm->IsNamed() ? parm->Text() : std::string();
}

double PrinterPortsHost::ParmValue(const char* name) {
  QELparm* parm = QELparm::Find(name);
  return parm != nullptr && parm->IsNamed() ? parm->Value() : 0.0;
}

// The base reports its channels as not installed, so the status record leaves their levels at 0
// without asking for InkLevelState.
InkChannelInfo PrinterPortsHost::InkChannel(int) { return {}; }
int PrinterPortsHost::InkLevelState(int) { return 0; }
std::string PrinterPortsHost::ModelName() { return {}; }
MachineInfoTexts PrinterPortsHost::MachineInfo() { return {}; }
std::uint32_t PrinterPortsHost::DataPortAdapterId() {
  return FindAdapterByName("DataPort*", nullptr);
}

std::vector<std::uint8_t> PrinterPortsHost::MakeBackup() {
  QELapp* app = GetApp();
  // Without an application the blob is empty, and the client receives a length of 0 instead of a
  // broken conversation.
  return app != nullptr ? app->MakeBackup() : std::vector<std::uint8_t>{};
}

void PrinterPortsHost::EndPanelLoop(int) {}

bool PrinterPortsHost::IsAdminsFileNewer(const char* path) {
  QELapp* app = GetApp();
  return app != nullptr && app->IsAdminsFileNewer(path);
}

void PrinterPortsHost::ReloadUsers() {
  if (QELapp* app = GetApp()) app->LoadUsers();
}

void PrinterPortsHost::SetVersion(const char* name, const char* version) {
  if (QELapp* app = GetApp()) app->SetVersion(name, version);
}

// Refused by default; an application has to override this to permit it.
bool PrinterPortsHost::AccountFileCopyAllowed() { return false; }

std::string PrinterPortsHost::ControlPortAllowList() {
  return PeerAllowListSetting(kControlPortAllowParameter, kControlPortDefaultAllow);
}

PortLimits PrinterPortsHost::Limits() { return {}; }

void SetPrinterPortsHost(PrinterPortsHost* host) { ports_host.store(host); }

PrinterPortsHost& CurrentPrinterPortsHost() {
  static PrinterPortsHost fallback;
  // Loaded once, so that the pointer tested is the pointer used even if another thread sets a new
  // host meanwhile.
  PrinterPortsHost* host = ports_host.load();
  return host != nullptr ? *host : fallback;
}

std::array<std::uint8_t, kPrinterStatusRecordSize> BuildPrinterStatusRecord() {
  PrinterPortsHost& host = CurrentPrinterPortsHost();
  std::array<std::uint8_t, kPrinterStatusRecordSize> r{};
  // Read once, so that the text, the percentage and the length in one record are judged by the
  // same job state.
  const int job_state = JobState.load();
  const StatusEntry status = StatusFor(MachineStateNow(), job_state, RemoteModeNow());
  r[0] = static_cast<std::uint8_t>(status.code);
  PutText(&r[1], 38, status.text);
  // The field is a plain integer in the job record, so atomic_ref makes this single read atomic.
  const std::int64_t total = std::atomic_ref<std::int32_t>(Job().p.total_swathes).load();
  if (job_state != kJobIdle && job_state != kJobAborting && total > 0) {
    const std::int64_t printed = Job().printed_swathes.load();
    // 30 of 120 swathes give 25. The clamp only fits the value into the byte: 130 of 120 would
    // give 108. The 64-bit product cannot overflow, and the test above keeps a total of 0 out of
    // the division.
    r[39] = static_cast<std::uint8_t>(std::clamp<std::int64_t>(printed * 100 / total, 0, 255));
  }
  const int colours = NumberOfColors(host);
  for (int c = 0; c < colours; ++c) {
    static constexpr std::uint8_t kLevels[3] = {0, 10, 100};
    // Level states 0, 1 and 2 go out as 0, 10 and 100. A channel that is not installed keeps 0 and
    // looks the same as an empty one.
    if (host.InkChannel(c).installed) r[40 + c] = kLevels[std::clamp(host.InkLevelState(c), 0, 2)];
  }
  // Sent as a whole number with three decimals kept: 12.5 becomes 12500.
  const std::int32_t metres_x1000 =
      job_state == kJobIdle ? 0
                            : static_cast<std::int32_t>(Job().printed_length_m.load() * 1000.0F);
  platform::StoreLe32(&r[48], static_cast<std::uint32_t>(metres_x1000));
  return r;
}

std::array<std::uint8_t, kInkConfigRecordSize> BuildInkConfigRecord() {
  PrinterPortsHost& host = CurrentPrinterPortsHost();
  std::array<std::uint8_t, kInkConfigRecordSize> r{};
  // Entry i starts at 2 + 64 * i with the colour code, followed by the name. Codes outside 0 to 24
  // are replaced by 1, and names are cut to 31 characters although the field has room for 62.
  auto put_entry = [&r](int index, int code, const std::string& name) {
    std::uint8_t* entry = &r[2 + 64 * index];
    entry[0] = static_cast<std::uint8_t>(code > 24 || code < 0 ? 1 : code);
    PutText(entry + 1, 63, std::string_view(name).substr(0, 31));
  };
  if (DualCmykMode(host)) {
    // In this mode the record ignores the configured number of colours: it has four entries with
    // fixed colour codes, all carrying the name of channel 0, and byte 1 set to 1 tells the client
    // so.
    r[0] = 4;
    r[1] = 1;
    const std::string name = host.InkChannel(0).name;
    static constexpr int kCodes[4] = {8, 11, 6, 1};
    for (int i = 0; i < 4; ++i) put_entry(i, kCodes[i], name);
  } else {
    const int colours = NumberOfColors(host);
    r[0] = static_cast<std::uint8_t>(colours);
    for (int c = 0; c < colours; ++c) {
      const InkChannelInfo ink = host.InkChannel(c);
      put_entry(c, ink.colour_code, ink.name);
    }
  }
  return r;
}

std::array<std::uint8_t, kPrinterInfoRecordSize> BuildPrinterInfoRecord() {
  PrinterPortsHost& host = CurrentPrinterPortsHost();
  std::array<std::uint8_t, kPrinterInfoRecordSize> r{};
  const std::string name = host.ParmText("Settings.PrinterName");
  PutText(&r[0], 32, name.empty() ? "Unnamed" : name);
  PutText(&r[32], 32, host.ModelName());
  PutText(&r[64], 32, StateText(MachineStateNow(), JobState.load()));
  const MachineInfoTexts info = host.MachineInfo();
  PutText(&r[96], 16, info.serial);
  PutText(&r[112], 16, kApplicationVersion);
  PutText(&r[128], 16, info.order_number);
  // The cast keeps the bit pattern, so a date before 1970 arrives as the same negative number when
  // read as signed.
  platform::StoreLe32(&r[144], static_cast<std::uint32_t>(info.installation_date));
  platform::StoreLe32(&r[148], host.DataPortAdapterId());
  return r;
}

std::vector<std::uint8_t> BuildPrintModeEntries() {
  std::vector<const PrintModeRow*> active = PrintModeTableInstance().Active();
  // Sized for every active row before the loop, and not shortened when the loop ends early.
  std::vector<std::uint8_t> out(active.size() * kPrintModeEntrySize, 0);
  for (std::size_t i = 0; i < active.size(); ++i) {
    const PrintModeRow& row = *active[i];
    const char first = row.label != nullptr ? row.label[0] : '\0';
    // Ends the list at the first label starting with T; that entry and the ones after it stay
    // zero. With five active rows and the third a T row, the answer is 260 bytes of which the
    // first 104 are filled.
    if (first == 'T') break;
    std::uint8_t* e = &out[i * kPrintModeEntrySize];
    e[0] = static_cast<std::uint8_t>(first);
    PutText(e + 1, 39, row.text);
    platform::StoreLe16(e + 40, static_cast<std::uint16_t>(row.x_resolution));
    platform::StoreLe16(e + 42, static_cast<std::uint16_t>(row.y_resolution));
    e[44] = row.drops_per_dot;
    e[45] = row.passes;
    e[46] = row.high_quality;
    e[47] = row.highest_direction;
    e[48] = first == 'A' ? 7 : first == 'B' ? 15 : 0;
    e[49] = row.max_volume_pl;
    e[50] = row.speed_class;
  }
  return out;
}

std::array<std::uint8_t, kSettingsRecordSize> BuildSettingsRecord(bool with_time) {
  PrinterPortsHost& host = CurrentPrinterPortsHost();
  std::array<std::uint8_t, kSettingsRecordSize> r{};
  PutText(&r[0], 32, host.ParmText("Settings.Network.Address"));
  PutText(&r[32], 32, host.ParmText("Settings.Network.SubNetMask"));
  PutText(&r[64], 32, host.ParmText("Settings.LanguageString"));
  PutText(&r[96], 32, host.ParmText("Settings.Skin"));
  r[128] = static_cast<std::uint8_t>(MachineStateNow());
  r[129] = static_cast<std::uint8_t>(host.ParmValue("InkSet.EnableDualCMYKmode"));
  // Goes through a signed 16-bit value, so a negative width keeps its two's complement form: -5 is
  // sent as FB FF. The parameter has to lie within -32768 to 32767 for the conversion to be
  // defined.
  platform::StoreLe16(&r[130], static_cast<std::uint16_t>(static_cast<std::int16_t>(
                                   host.ParmValue("Motion.Carriage.PrintingWidth"))));
  if (with_time) StoreSystemTimeNow(&r[132]);
  return r;
}

// Serves one connection on its own thread. The try block surrounds the whole loop, so an exception
// ends this conversation only; if it left the thread function, it would end the process. Both ways
// lead to the Close at the end.
void StatusPortClient(platform::Socket& socket) {
  try {
    for (;;) {
      std::uint8_t request = 0;
      const int got = RecvExact(socket, &request, 1);
      // A result of 0 is the receive timeout and is logged; a negative one ends the conversation
      // without a log line.
      if (got == 0) NetworkLog("StatusPort: no request in time, connection closed");
      if (got <= 0) break;
      // Handled ahead of the switch because its answer has a four-byte length, unlike the two-byte
      // one of the other requests.
      if (request == 3) {
        std::vector<std::uint8_t> blob = CurrentPrinterPortsHost().MakeBackup();
        // The size that BackupSize reports is limited to the bytes really held, so the send cannot
        // read past the blob: 1200 reported for 1000 bytes sends 1000.
        const int size =
            blob.empty() ? 0 : std::clamp(BackupSize(blob), 0, static_cast<int>(blob.size()));
        NetworkLog("Parameters backup (size=%d)", size);
        if (!SendFramed(socket, 4, blob.data(), static_cast<std::size_t>(size))) break;
        continue;
      }
      bool sent = true;
      switch (request) {
        case 1: {
          const auto r = BuildPrinterStatusRecord();
          sent = SendRecord(socket, r.data(), r.size());
          break;
        }
        case 2: {
          const auto r = BuildInkConfigRecord();
          sent = SendRecord(socket, r.data(), r.size());
          break;
        }
        case 4: {
          const auto r = BuildPrinterInfoRecord();
          sent = SendRecord(socket, r.data(), r.size());
          break;
        }
        case 5: {
          const std::vector<std::uint8_t> entries = BuildPrintModeEntries();
          sent = SendRecord(socket, entries.data(), entries.size());
          break;
        }
        case 6: {
          static constexpr std::uint8_t kAnswer[3] = {'U', 'O', 'Y'};
          // Five bytes on the wire: the length 03 00 and the three letters.
          sent = SendRecord(socket, kAnswer, 3);
          break;
        }
        case 7: {
          const auto r = BuildSettingsRecord(false);
          sent = SendRecord(socket, r.data(), r.size());
          break;
        }
        default:
          // An unknown request is answered with the length 00 00, so the client does not wait in
          // vain and the next request byte is read as usual.
          sent = SendRecord(socket, nullptr, 0);
          break;
      }
      if (!sent) break;
    }
  } catch (const std::exception&) {
    NetworkLog("StatusPort thread failure!");
  }
  socket.Close();
}

}  // namespace print
