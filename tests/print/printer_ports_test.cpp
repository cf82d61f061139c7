/*
 * Runs the printer's network services on free loopback ports and talks to them as a client would.
 * The fixture plugs FakeMachine, FakeHost and RecordingFilter into process-wide hooks; service
 * threads ask the fakes for data, and what the services do shows in their answers, the fakes'
 * counters and the files of the temporary directory. StatusPort takes one-byte requests,
 * ControlPort 16-byte command blocks that payload may follow, and the responder single datagrams.
 * Some tests call the record builders directly and need no connection. The link unit setting must
 * be in place before NetworkStart, which creates the status semaphore by it.
 */
#include "print/printer_ports.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "frameworklib/errors.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/writefilter.h"
#include "pkg_builder/pkg_builder.h"
#include "platform/byte_order.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "print/job_record.h"
#include "print/network.h"
#include "print/print_modes.h"
#include "print/print_path.h"
#include "printer_port_clients/port_clients.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using port_clients::Connection;
using Bytes = std::vector<std::uint8_t>;

// The members are atomic because service threads use them while the test reads and changes them.
// State 3 with remote off and no job is reported as local mode, so that is the status a test sees
// unless it changes something.
class FakeMachine : public print::PrintMachine {
 public:
  bool IsRemoteMode() override { return remote.load(); }
  void EnterLocalMode(bool wait) override {
    remote.store(false);
    // Only calls that ask to wait are counted, so the tests can tell that the local command passes
    // wait = true.
    if (wait) local_with_wait.fetch_add(1);
  }
  int MachineState() override { return state.load(); }
  std::atomic<bool> remote{false};
  std::atomic<int> state{3};
  std::atomic<int> local_with_wait{0};
};

// Answers from tables; the port threads call it while the test reads what it
// recorded.
class FakeHost : public print::PrinterPortsHost {
 public:
  std::string ParmText(const char* name) override {
    std::lock_guard lock(mu);
    return texts.count(name) ? texts[name] : std::string();
  }
  double ParmValue(const char* name) override {
    std::lock_guard lock(mu);
    return values.count(name) ? values[name] : 0.0;
  }
  print::InkChannelInfo InkChannel(int c) override {
    // Two channels differ from the rest: channel 2 has colour code 31, above 24, the highest code
    // that is sent as it is, and channel 1 has no ink. InkLevelState repeats 0, 1, 2 over the
    // channels, so channel 0 is at ink end, 1 low, 2 present and 3 at ink end again; with channel
    // 1 left out, only channel 2 shows a level, 100.
    static const char* const kNames[] = {"Cyan", "Magenta", "Yellow", "Black",
                                         "Red",  "Blue",    "Orange", "Green"};
    return {c == 2 ? 31 : c + 1, kNames[c], c != 1};
  }
  int InkLevelState(int c) override { return c % 3; }
  std::string ModelName() override { return "Plexa 3200"; }
  print::MachineInfoTexts MachineInfo() override { return {"SN-00042", "ORD-7", 1700000000}; }
  std::uint32_t DataPortAdapterId() override { return 0xA1B2C3D4; }
  std::vector<std::uint8_t> MakeBackup() override { return backup; }
  void EndPanelLoop(int code) override { panel_end.store(code); }
  bool IsAdminsFileNewer(const char*) override { return admins_newer.load(); }
  void ReloadUsers() override { reloads.fetch_add(1); }
  void SetVersion(const char* name, const char* version) override {
    std::lock_guard lock(mu);
    versions[name] = version;
  }
  bool AccountFileCopyAllowed() override { return accounts_allowed.load(); }
  std::string ControlPortAllowList() override {
    std::lock_guard lock(mu);
    return allow_list;
  }
  print::PortLimits Limits() override {
    // Built afresh from the atomics at each call, so a test shrinks a limit or a time-out by
    // storing into the fake. The tests do so before Start, so that every conversation runs under
    // the same limits.
    print::PortLimits l;
    l.clients = clients.load();
    l.copy_bytes = copy_bytes.load();
    l.update_bytes = update_bytes.load();
    l.receive_timeout_ms = receive_timeout_ms.load();
    return l;
  }

  std::mutex mu;
  std::map<std::string, std::string> texts{{"Settings.Network.Address", "192.168.4.101"},
                                           {"Settings.Network.SubNetMask", "255.255.255.0"},
                                           {"Settings.LanguageString", "<English>"},
                                           {"Settings.Skin", "Default"},
                                           {"Devices.Enable.Brontil", "Direct"}};
  std::map<std::string, double> values{{"HeadsLayout.NumberOfColors", 4},
                                       {"Motion.Carriage.PrintingWidth", 3250.7}};
  std::map<std::string, std::string> versions;
  std::vector<std::uint8_t> backup;
  std::atomic<int> panel_end{-1};
  std::atomic<bool> admins_newer{false};
  std::atomic<int> reloads{0};
  std::atomic<bool> accounts_allowed{false};
  std::string allow_list = print::kControlPortDefaultAllow;  // guarded by mu
  std::atomic<int> clients{8};
  std::atomic<std::uint32_t> copy_bytes{1u << 20};
  std::atomic<std::uint32_t> update_bytes{1u << 20};
  std::atomic<int> receive_timeout_ms{10000};
};

// Keeps the code of each error handed to the application filter, in order. The lock lets one
// thread report an error while the test reads a copy through Codes.
class RecordingFilter : public ErrorFilter {
 public:
  bool FilterError(ErrorRecord* record) override {
    std::lock_guard lock(mu);
    codes.push_back(record->code);
    return false;
  }
  std::vector<int> Codes() {
    std::lock_guard lock(mu);
    return codes;
  }
  std::mutex mu;
  std::vector<int> codes;
};

class PrinterPortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    print::SetPrintMachine(&machine);
    print::SetPrinterPortsHost(&host);
    GetErrorRegistry().SetApplicationFilter(&errors);
    // Port 0 lets the system choose a free port, so the tests can run beside other programs; the
    // real numbers are read back from Port(). The job record is process-wide and is cleared so
    // that no test starts with another one's counts.
    SetDataPortListenPort(0);
    SetServiceListenPorts(0, 0, 0);
    print::ClearJobRecord();
  }
  // The services stop and their clients are shut down first, because their threads call into
  // machine and host, which die with the fixture; only then are the hooks cleared. Connections
  // local to a test are already destroyed when this runs. The edition flag goes back to false
  // because the date test changes it.
  void TearDown() override {
    NetworkStop();
    print::StatusPortService().ShutdownClients();
    print::ControlPortService().ShutdownClients();
    GetErrorRegistry().RemoveFilter(&errors);
    print::SetPrinterPortsHost(nullptr);
    print::SetPrintMachine(nullptr);
    print::ClearJobRecord();
    EmbeddedEditionFlag = false;
  }

  // A failed ASSERT in these helpers ends the helper, not the test. The macros also need a void
  // function, so the connections are passed in rather than returned.
  void Start() {
    NetworkStart();
    ASSERT_NE(print::StatusPortService().Port(), 0);
    ASSERT_NE(print::ControlPortService().Port(), 0);
  }
  void ConnectStatus(Connection& c) {
    ASSERT_TRUE(c.Open("127.0.0.1", print::StatusPortService().Port()));
  }
  void ConnectControl(Connection& c) {
    ASSERT_TRUE(c.Open("127.0.0.1", print::ControlPortService().Port()));
  }
  // Gives -1 when no byte arrives, a value that no answer byte, 0 to 255, can take; a dropped
  // connection and the answer 0 thus stay distinct.
  static int Answer(Connection& c) {
    const auto byte = c.ReceiveBytes(1);
    return byte ? (*byte)[0] : -1;
  }

  testing_support::TempWorkDir dir;
  FakeMachine machine;
  FakeHost host;
  RecordingFilter errors;
};

TEST_F(PrinterPortsTest, StatusPortAnswersEveryRequestAndKeepsTheConnection) {
  Start();
  Connection c;
  ConnectStatus(c);
  // Unknown requests get the length 0 alone; the connection stays open for the
  // next request.
  for (std::uint8_t request : {0, 8, 255}) {
    SCOPED_TRACE(request);
    const auto answer = port_clients::StatusRequest(c, request);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->empty());
  }
  const auto status = port_clients::ParsePrinterStatus(*port_clients::StatusRequest(c, 1));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 7);
  EXPECT_EQ(status->text, "Printer in local mode...");
  EXPECT_EQ(status->percent, 0);
  // Levels 0, 10, 100 for ink end, low, present; a channel without ink (1) and
  // channels beyond the colours are 0.
  const std::uint8_t levels[8] = {0, 0, 100, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(status->levels, levels, 8));

  const auto ink = port_clients::ParseInkConfiguration(*port_clients::StatusRequest(c, 2));
  ASSERT_TRUE(ink);
  EXPECT_EQ(ink->count, 4);
  EXPECT_FALSE(ink->dual_cmyk);
  EXPECT_EQ(ink->entries[0].colour_code, 1);
  EXPECT_EQ(ink->entries[0].name, "Cyan");
  EXPECT_EQ(ink->entries[2].colour_code, 1) << "codes above 24 are sent as 1";
  EXPECT_EQ(ink->entries[3].name, "Black");
  EXPECT_EQ(ink->entries[4].colour_code, 0);
  EXPECT_EQ(ink->entries[4].name, "");

  const auto info = port_clients::ParsePrinterInfo(*port_clients::StatusRequest(c, 4));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "Unnamed");
  EXPECT_EQ(info->model, "Plexa 3200");
  EXPECT_EQ(info->state, "Idle.");
  EXPECT_EQ(info->serial, "SN-00042");
  EXPECT_EQ(info->version, "7.68.3");
  EXPECT_EQ(info->order_number, "ORD-7");
  EXPECT_EQ(info->installation_date, 1700000000);
  EXPECT_EQ(info->adapter_id, 0xA1B2C3D4u);

  const auto who = port_clients::StatusRequest(c, 6);
  EXPECT_EQ(*who, (Bytes{'U', 'O', 'Y'}));

  const auto settings = port_clients::ParseSettings(*port_clients::StatusRequest(c, 7), false);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->address, "192.168.4.101");
  EXPECT_EQ(settings->mask, "255.255.255.0");
  EXPECT_EQ(settings->language, "<English>");
  EXPECT_EQ(settings->skin, "Default");
  EXPECT_EQ(settings->machine_state, 3);
  // The parameter is the double 3250.7; its fraction is cut off, where rounding would give 3251.
  EXPECT_EQ(settings->printing_width, 3250);
}

TEST_F(PrinterPortsTest, PrinterStatusFollowsMachineJobAndMode) {
  const struct {
    int machine_state, job_state;
    bool remote;
    int code;
    const char* text;
  } cases[] = {
      {0, kJobIdle, false, 0, "Booting... Please wait..."},
      {1, kJobIdle, false, 1, "Printer initialization required!"},
      {2, kJobIdle, true, 2, "Initializing... Please wait..."},
      {3, kJobIdle, true, 8, ""},
      {3, kJobIdle, false, 7, "Printer in local mode..."},
      {3, kJobAborting, true, 11, "Aborting job... Please Wait..."},
      {3, kJobPrinting, true, 9, "Printing..."},
      {3, kJobReceiving, false, 10, "Paused..."},
      {4, kJobIdle, false, 3, "Emergency button engaged!"},
      {5, kJobIdle, false, 4, "Printer in maintenance mode!"},
      {6, kJobIdle, false, 5, "First setup not terminated!"},
      {7, kJobPrinting, true, 6, "Printer error condition!"},
      {9, kJobIdle, false, 0, ""},
  };
  // The records are built directly, without a connection. In the rows outside state 3 the
  // machine's own message wins, even over a remote job that is printing. In state 3 a job in
  // progress comes next, shown as paused when the machine is in local mode, and without a job the
  // remote flag chooses between codes 8 and 7. A state outside the known ones, 9, gives code 0 and
  // no text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    machine.state = c.machine_state;
    machine.remote = c.remote;
    JobState.store(c.job_state);
    const auto r = print::BuildPrinterStatusRecord();
    const auto s = port_clients::ParsePrinterStatus(Bytes(r.begin(), r.end()));
    EXPECT_EQ(s->code, c.code);
    EXPECT_EQ(s->text, c.text);
  }
  // Swathe 5 of 20 printed in remote mode: 25 %, and the printed length in
  // millimetres.
  machine.state = 3;
  machine.remote = true;
  JobState.store(kJobPrinting);
  print::Job().p.total_swathes = 20;
  print::Job().printed_swathes = 5;
  print::Job().printed_length_m = 12.5F;
  auto r = print::BuildPrinterStatusRecord();
  auto s = port_clients::ParsePrinterStatus(Bytes(r.begin(), r.end()));
  EXPECT_EQ(s->percent, 25);
  EXPECT_EQ(s->length_mm, 12500);
  // Aborting reports no share.
  JobState.store(kJobAborting);
  r = print::BuildPrinterStatusRecord();
  // Byte 39 holds the share. The swathe counts are still 5 of 20, so the 0 comes from the job
  // state alone.
  EXPECT_EQ(r[39], 0);
  JobState.store(kJobIdle);
}

// The status port's thread reads the job's swathe total while DataPort's thread clears the record
// for its next client and the RIP's line count sizes the job again.
TEST_F(PrinterPortsTest, PrinterStatusReadsTheSwatheTotalWhileTheJobIsResized) {
  machine.state = 3;
  machine.remote = true;
  std::atomic<bool> stop{false};
  std::thread dataport([&] {
    while (!stop.load()) {
      print::ClearJobRecord();
      std::atomic_ref<std::int32_t>(print::Job().p.total_swathes).store(20);
      print::Job().printed_swathes = 5;
    }
  });
  for (int i = 0; i < 200; ++i) {
    JobState.store(kJobPrinting);
    const auto r = print::BuildPrinterStatusRecord();
    // Between the clear and the two stores a reader can meet a total of 0, or a total of 20 with
    // nothing printed; both give 0. Once both are stored the share is 5 * 100 / 20 = 25. A builder
    // that read the total twice could test 20 and then divide by 0, so it has to work from a
    // single read.
    EXPECT_TRUE(r[39] == 0 || r[39] == 25) << static_cast<int>(r[39]);
  }
  stop = true;
  dataport.join();
  print::ClearJobRecord();
}

TEST_F(PrinterPortsTest, DualCmykReportsFourEntriesNamedAfterTheFirstInk) {
  // One setting changes the whole record: the entries carry the codes 8, 11, 6 and 1 in place of
  // the channels' own 1, 2, 31 and 4, and all four take the name of channel 0. No service runs in
  // this test, so the map is changed without taking mu.
  host.values["InkSet.EnableDualCMYKmode"] = 1;
  const auto r = print::BuildInkConfigRecord();
  const auto ink = port_clients::ParseInkConfiguration(Bytes(r.begin(), r.end()));
  EXPECT_EQ(ink->count, 4);
  EXPECT_TRUE(ink->dual_cmyk);
  const int codes[] = {8, 11, 6, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ink->entries[i].colour_code, codes[i]);
    EXPECT_EQ(ink->entries[i].name, "Cyan");
  }
  EXPECT_EQ(ink->entries[4].colour_code, 0);
}

TEST_F(PrinterPortsTest, BackupIsFramedWithAU32Size) {
  dir.Write("Machine.par", std::string(3000, 'p'));
  BackupEntry entry;
  std::strcpy(entry.path, "Machine.par");
  std::strcpy(entry.text, "Machine");
  host.backup = QELapp::BuildBackup("Printer A", std::span(&entry, 1));
  ASSERT_FALSE(host.backup.empty());
  const int size = BackupSize(host.backup);
  Start();
  Connection c;
  ConnectStatus(c);
  const auto blob = port_clients::StatusRequest(c, 3);
  ASSERT_TRUE(blob);
  // The size sent is the one BackupSize gives, so the comparison below runs over the bytes
  // received and not over the whole vector.
  EXPECT_EQ(blob->size(), static_cast<std::size_t>(size));
  EXPECT_TRUE(std::equal(blob->begin(), blob->end(), host.backup.begin()));
  // No backup: size 0 and nothing more; the connection goes on.
  host.backup.clear();
  const auto none = port_clients::StatusRequest(c, 3);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(port_clients::StatusRequest(c, 6)->size(), 3u);
}

TEST_F(PrinterPortsTest, PrintModeListStopsAtTheTestModes) {
  print::PrintModeSettings settings;
  settings.model_id = 3;
  // BuildPrintModeEntries reads the shared table, so the settings have to go into that instance
  // and not into a local one.
  print::PrintModeTableInstance().Init(settings);
  const auto& active = print::PrintModeTableInstance().Active();
  ASSERT_FALSE(active.empty());
  const auto list = print::BuildPrintModeEntries();
  // Each active row has a 52-byte entry, and the list keeps that length even though the entries
  // from the first test row on stay zero; after_test therefore never goes back to false.
  ASSERT_EQ(list.size(), active.size() * 52);
  const auto modes = port_clients::ParsePrintModes(list);
  bool after_test = false;
  for (std::size_t i = 0; i < active.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& m = (*modes)[i];
    after_test = after_test || active[i]->label[0] == 'T';
    if (after_test) {
      EXPECT_EQ(m.label, 0);
      EXPECT_EQ(m.x_resolution, 0);
      continue;
    }
    EXPECT_EQ(m.label, active[i]->label[0]);
    EXPECT_EQ(m.text, std::string(active[i]->text).substr(0, 38));
    EXPECT_EQ(m.x_resolution, active[i]->x_resolution);
    EXPECT_EQ(m.y_resolution, active[i]->y_resolution);
    EXPECT_EQ(m.passes, active[i]->passes);
    EXPECT_EQ(m.speed_class, active[i]->speed_class);
    EXPECT_EQ(m.family, m.label == 'A' ? 7 : m.label == 'B' ? 15 : 0);
  }
}

TEST_F(PrinterPortsTest, ControlPortCommandsMatchByPrefix) {
  Start();
  Connection c;
  ConnectControl(c);
  for (const char* block : {"local", "localXYZ", "local\x01"}) {
    SCOPED_TRACE(block);
    // Set again for each block, so that the switch to local mode is seen every time. The longer
    // blocks match because only the command's own characters are compared, while loca, one
    // character short, does not.
    machine.remote = true;
    ASSERT_TRUE(c.SendBytes(port_clients::CommandBlock(block).data(), 16));
    EXPECT_EQ(Answer(c), 0);
    EXPECT_FALSE(machine.remote.load());
  }
  EXPECT_EQ(machine.local_with_wait.load(), 3);
  // Not a command: answer 0, connection kept.
  ASSERT_TRUE(c.SendBytes(port_clients::CommandBlock("loca").data(), 16));
  EXPECT_EQ(Answer(c), 0);
  ASSERT_TRUE(c.SendBytes(port_clients::CommandBlock("reboot").data(), 16));
  EXPECT_EQ(Answer(c), 0);
  EXPECT_EQ(machine.local_with_wait.load(), 3);
}

TEST_F(PrinterPortsTest, FirmwareUpdateOnlyWhenIdleAndOnlyAPackage) {
  Start();
  pkg_builder::Package pkg;
  pkg.version = "7.69.0";
  pkg.entries = {pkg_builder::FileEntry("C:\\Torvix\\notes.txt", std::string(150000, 'k'))};
  const std::string package = pkg_builder::Build(pkg);
  // The length n goes out low byte first and is given apart from the bytes, so a caller can
  // announce more than it delivers. For 200000 = 0x030D40 the four bytes are 40 0D 03 00.
  auto send_update = [&](Connection& c, const std::string& bytes, std::uint32_t n) {
    ASSERT_TRUE(c.SendBytes(port_clients::CommandBlock("fw_update").data(), 16));
    const std::uint8_t length[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                    static_cast<std::uint8_t>(n >> 16),
                                    static_cast<std::uint8_t>(n >> 24)};
    ASSERT_TRUE(c.SendBytes(length, 4));
    if (!bytes.empty()) {
      ASSERT_TRUE(c.SendBytes(bytes.data(), bytes.size()));
    }
  };
  const std::string path = "drives/c/Updates/fw_update.pkg";
  {
    // A job in progress, or bytes that are no package: read whole and dropped, the connection
    // stays.
    const struct {
      int job_state;
      std::string bytes;
    } refused[] = {{kJobPrinting, package}, {kJobIdle, std::string(200000, 'k')}};
    Connection c;
    ConnectControl(c);
    for (const auto& k : refused) {
      JobState.store(k.job_state);
      // A refused payload must still be read to its last byte, or the rest of it would be taken
      // for the next command blocks. The first case is a good package at the wrong time, the
      // second wrong bytes at the right time; the x sent afterwards needs the conversation to be
      // still open.
      send_update(c, k.bytes, static_cast<std::uint32_t>(k.bytes.size()));
      EXPECT_EQ(Answer(c), 0);
      EXPECT_FALSE(std::filesystem::exists(path));
      ASSERT_TRUE(c.SendBytes(port_clients::CommandBlock("x").data(), 16));
      EXPECT_EQ(Answer(c), 0);
    }
    JobState.store(kJobIdle);
  }
  {
    // A length above the limit (up to 4 GiB announced, little sent): refused unread, the
    // conversation ends.
    Connection c;
    ConnectControl(c);
    // 0xFFFFFFFF is far above the fake's update limit of 1 MiB. The service cannot skip bytes that
    // may never come, so it closes instead of looking for a next command.
    send_update(c, "abc", 0xFFFFFFFFu);
    EXPECT_EQ(Answer(c), 0);
    EXPECT_TRUE(c.PeerClosed(10000));
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  Connection c;
  ConnectControl(c);
  send_update(c, package, static_cast<std::uint32_t>(package.size()));
  EXPECT_EQ(Answer(c), 1);
  EXPECT_TRUE(c.PeerClosed(10000));
  // Read only after the peer has closed: the answer byte goes out before the panel loop is ended,
  // so a check right after the answer could still see -1.
  EXPECT_EQ(host.panel_end.load(), 5);
  EXPECT_EQ(dir.Read(path), package);
  // Nothing but the package is left in its folder.
  const auto files = std::distance(std::filesystem::directory_iterator("drives/c/Updates"),
                                   std::filesystem::directory_iterator());
  EXPECT_EQ(files, 1);
}

TEST_F(PrinterPortsTest, CopyFileTakesBareNamesOnly) {
  Start();
  dir.Write("users.dat", "old users");
  const struct {
    std::string name;
    bool written;
    bool allow_accounts;
  } cases[] = {
      {"media.dat", true, false},
      {"../escape.dat", false, false},
      {"sub/x.dat", false, false},
      {"sub\\x.dat", false, false},
      {"C:x.dat", false, false},
      {".", false, false},
      {"..", false, false},
      {"", false, false},
      {"bad\nname", false, false},
      {"users.dat", false, false},
      {"Passwords.par", false, false},
      {"users.dat", true, true},
  };
  Connection c;
  ConnectControl(c);
  int n = 0;
  // Each copy goes command, answer 1, header with a 64-byte name and a size, payload, answer 0.
  // The last byte is 0 for refused names too, so only the files tell whether a copy was taken.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    host.accounts_allowed = k.allow_accounts;
    // The number ties a file to its case: users.dat must end as payload 12, from the last case,
    // and not as payload 10, from the case in which account files were not allowed.
    const std::string body = "payload " + std::to_string(++n);
    ASSERT_TRUE(c.SendBytes(port_clients::CommandBlock("copyfile").data(), 16));
    EXPECT_EQ(Answer(c), 1);
    const Bytes header =
        port_clients::CopyFileHeader(k.name, static_cast<std::uint32_t>(body.size()));
    ASSERT_TRUE(c.SendBytes(header.data(), header.size()));
    ASSERT_TRUE(c.SendBytes(body.data(), body.size()));
    EXPECT_EQ(Answer(c), 0);
    if (k.written) {
      EXPECT_EQ(dir.Read(k.name), body);
    }
  }
  EXPECT_EQ(dir.Read("users.dat"), "payload 12");
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path(dir.path()).parent_path() / "escape.dat"));
  // A name with no NUL in its 64 bytes is refused.
  ASSERT_TRUE(c.SendBytes(port_clients::CommandBlock("copyfile").data(), 16));
  EXPECT_EQ(Answer(c), 1);
  // The name field is filled to its end without a terminator; the size 3, low byte first, and
  // three bytes of payload follow, so the message is complete apart from the name.
  Bytes header(64, 'a');
  header.insert(header.end(), {3, 0, 0, 0, 'x', 'y', 'z'});
  ASSERT_TRUE(c.SendBytes(header.data(), header.size()));
  EXPECT_EQ(Answer(c), 0);
  EXPECT_FALSE(std::filesystem::exists(std::string(64, 'a')));
  // users.dat was replaced once, yet no reload follows: that belongs to the admin list.
  EXPECT_EQ(host.reloads.load(), 0);
  // Nothing but the files themselves is left behind.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    files += e.is_regular_file();
  // These are media.dat and users.dat. The count also catches a refused name written literally,
  // since a backslash or a colon is an ordinary character in file names on some systems.
  EXPECT_EQ(files, 2);
}

TEST_F(PrinterPortsTest, AdminListReplacedOnlyWhenNewer) {
  Start();
  dir.Write("admins.dat", "current");
  Connection c;
  ConnectControl(c);
  // The refused copy comes first, while the file still says current. Both rounds get the same
  // answers, so only the content and the reload count, 0 and then 1, tell them apart.
  for (bool newer : {false, true}) {
    SCOPED_TRACE(newer);
    host.admins_newer = newer;
    ASSERT_TRUE(c.SendBytes(port_clients::CommandBlock("copyfile").data(), 16));
    EXPECT_EQ(Answer(c), 1);
    const Bytes header = port_clients::CopyFileHeader("admins.dat", 7);
    ASSERT_TRUE(c.SendBytes(header.data(), header.size()));
    ASSERT_TRUE(c.SendBytes("offered", 7));
    EXPECT_EQ(Answer(c), 0);
    EXPECT_EQ(dir.Read("admins.dat"), newer ? "offered" : "current");
    EXPECT_EQ(host.reloads.load(), newer ? 1 : 0);
  }
}

// A peer off the allow-list (127.0.0.5 with only 127.0.0.1 allowed) can neither replace the
// accounts, the passwords or the access settings nor hand over an update; other files still go.
TEST_F(PrinterPortsTest, AccessFilesAndUpdatesOnlyFromAllowedPeers) {
  Start();
  {
    std::lock_guard lock(host.mu);
    host.allow_list = "127.0.0.1";
  }
  // Both other conditions for replacing these files are met, so the peer's address alone decides.
  host.accounts_allowed = true;
  host.admins_newer = true;
  const char* const kAccess[] = {"admins.dat", "users.dat", "Passwords.par", "QEL.par"};
  for (const char* name : kAccess) dir.Write(name, "current");
  // Taken or refused, a copy is answered 0 once the payload is in.
  const auto copy = [](Connection& c, const std::string& name, const std::string& body) {
    EXPECT_EQ(port_clients::CopyFile(c, name, body), 0);
  };
  const std::uint16_t port = print::ControlPortService().Port();
  {
    Connection c;
    // The last argument is the address the client connects from; the whole 127 network is
    // loopback, which lets one machine play two peers.
    ASSERT_TRUE(c.Open("127.0.0.1", port, 10000, "127.0.0.5"));
    for (const char* name : kAccess) {
      SCOPED_TRACE(name);
      copy(c, name, "QEL.DisableHTTPAuthentication=1\n");
      EXPECT_EQ(dir.Read(name), "current");
    }
    // The name check ignores case. On a file system that does not, qel.PAR would be a new file
    // beside QEL.par, so its absence is checked and not the old content.
    copy(c, "qel.PAR", "QEL.DisableHTTPAuthentication=1\n");
    EXPECT_FALSE(std::filesystem::exists("qel.PAR"));
    copy(c, "media.dat", "media");
    EXPECT_EQ(dir.Read("media.dat"), "media");
    EXPECT_EQ(host.reloads.load(), 0);

    // Refused before the package is read; the conversation ends.
    pkg_builder::Package pkg;
    pkg.version = "7.69.0";
    pkg.entries = {pkg_builder::FileEntry("C:\\Torvix\\notes.txt", "notes")};
    const std::string package = pkg_builder::Build(pkg);
    const auto n = static_cast<std::uint32_t>(package.size());
    const std::uint8_t length[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                    static_cast<std::uint8_t>(n >> 16),
                                    static_cast<std::uint8_t>(n >> 24)};
    ASSERT_TRUE(c.SendBytes(port_clients::CommandBlock("fw_update").data(), 16));
    // Only the length is sent. The answer 0 arrives without any package bytes, which shows that
    // the refusal does not wait for the payload; as a payload could still follow, the service
    // closes.
    ASSERT_TRUE(c.SendBytes(length, 4));
    EXPECT_EQ(Answer(c), 0);
    EXPECT_TRUE(c.PeerClosed(10000));
    EXPECT_FALSE(std::filesystem::exists("drives/c/Updates/fw_update.pkg"));
    EXPECT_EQ(host.panel_end.load(), -1);
  }
  // The allowed peer still replaces them.
  Connection c;
  ASSERT_TRUE(c.Open("127.0.0.1", port, 10000, "127.0.0.1"));
  for (const char* name : kAccess) {
    SCOPED_TRACE(name);
    copy(c, name, "offered");
    EXPECT_EQ(dir.Read(name), "offered");
  }
  // Four files were replaced, but only admins.dat causes a reload.
  EXPECT_EQ(host.reloads.load(), 1);
}

TEST_F(PrinterPortsTest, ShortCopyPayloadWritesNothing) {
  Start();
  dir.Write("media.dat", "kept");
  {
    Connection c;
    ConnectControl(c);
    ASSERT_TRUE(c.SendBytes(port_clients::CommandBlock("copyfile").data(), 16));
    EXPECT_EQ(Answer(c), 1);
    const Bytes header = port_clients::CopyFileHeader("media.dat", 1000);
    ASSERT_TRUE(c.SendBytes(header.data(), header.size()));
    // 995 of the announced 1000 bytes are still owed when the block ends and closes the
    // connection. The service learns of that on its own thread, so the file count is polled below.
    ASSERT_TRUE(c.SendBytes("short", 5));
  }
  // The conversation ends with the connection; the old file and no temporary
  // remain.
  ASSERT_TRUE(testing_support::WaitUntil(
      [] {
        int files = 0;
        for (const auto& e : std::filesystem::directory_iterator(".")) files += e.is_regular_file();
        return files == 1;
      },
      10000));
  EXPECT_EQ(dir.Read("media.dat"), "kept");

  // A payload above the limit is refused unread and ends the conversation.
  Connection c;
  ConnectControl(c);
  ASSERT_TRUE(c.SendBytes(port_clients::CommandBlock("copyfile").data(), 16));
  EXPECT_EQ(Answer(c), 1);
  // 1048577, one byte above the fake's copy limit.
  const Bytes header = port_clients::CopyFileHeader("media.dat", (1u << 20) + 1);
  ASSERT_TRUE(c.SendBytes(header.data(), header.size()));
  EXPECT_EQ(Answer(c), 0);
  EXPECT_TRUE(c.PeerClosed(10000));
  EXPECT_EQ(dir.Read("media.dat"), "kept");
}

TEST_F(PrinterPortsTest, EachServiceServesALimitedNumberOfClients) {
  host.clients = 2;
  host.texts["Devices.Enable.Brontil"] = "Brontil";
  Start();
  ASSERT_NE(StatusSemaphore(), nullptr);
  for (const bool control : {false, true}) {
    SCOPED_TRACE(control);
    const auto connect = [&](Connection& c) {
      if (control) {
        ConnectControl(c);
      } else {
        ConnectStatus(c);
      }
    };
    // A connection can be opened even when the service is about to refuse it, so it takes a full
    // request and answer to prove that a place is held. The third client shows this: it connects,
    // and then the peer closes.
    const auto served = [&](Connection& c) {
      if (control) {
        return c.SendBytes(port_clients::CommandBlock("x").data(), 16) && Answer(c) == 0;
      }
      const auto answer = port_clients::StatusRequest(c, 1);
      return answer.has_value() && !answer->empty();
    };
    auto first = std::make_unique<Connection>();
    Connection second, third;
    connect(*first);
    connect(second);
    ASSERT_TRUE(served(*first));
    ASSERT_TRUE(served(second));
    connect(third);
    EXPECT_TRUE(third.PeerClosed(10000));  // refused
    first.reset();
    // Once a client has gone, a new one is served.
    EXPECT_TRUE(testing_support::WaitUntil(
        [&] {
          Connection next;
          connect(next);
          return served(next);
        },
        10000));
  }
  // A link unit that leaves its stream frees its place within seconds, with no status change.
  // (The service notices a client that left when it next reads: until then a new connection may
  // still be refused, so each is tried again.)
  const auto served_within = [&](std::unique_ptr<Connection>& c, auto&& talk) {
    return testing_support::WaitUntil(
        [&] {
          c = std::make_unique<Connection>();
          ConnectControl(*c);
          return talk(*c);
        },
        10000);
  };
  const auto command = [&](Connection& c) {
    return c.SendBytes(port_clients::CommandBlock("x").data(), 16) && Answer(c) == 0;
  };
  std::unique_ptr<Connection> link, keeps, next;
  ASSERT_TRUE(served_within(link, [](Connection& c) {
    return c.SendBytes(port_clients::CommandBlock("br_connect").data(), 16) &&
           c.SendBytes(port_clients::CommandBlock("2.10").data(), 16) &&
           c.ReceiveBytes(256).has_value();
  }));
  link.reset();
  // With two places, keeps and next can both be served only if the link unit's place is free
  // again.
  ASSERT_TRUE(served_within(keeps, command));
  EXPECT_TRUE(served_within(next, command));
}

TEST_F(PrinterPortsTest, SetDateSetsTheClockOnlyOnTheEmbeddedSystem) {
  Start();
  platform::RecordingSystem().ClearRequests();
  const struct {
    bool embedded;
    port_clients::SystemTime time;
    bool set;
  } cases[] = {
      {false, {2026, 12, 1, 14, 3, 4, 5, 0}, false},   {true, {2026, 12, 1, 14, 3, 4, 5, 0}, true},
      {true, {2026, 2, 0, 30, 3, 4, 5, 0}, false},     {true, {2026, 13, 0, 1, 0, 0, 0, 0}, false},
      {true, {1969, 12, 0, 31, 23, 59, 59, 0}, false},
  };
  Connection c;
  ConnectControl(c);
  // In each case the command is answered 1 and the time 0, so only the recorded requests show
  // whether the clock was set; they are cleared per case to make the count 0 or 1. The fields are
  // year, month, day of week, day and then the time, so the refused ones are 30 February, month 13
  // and a moment before 1970.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.time.month);
    EmbeddedEditionFlag = k.embedded;
    platform::RecordingSystem().ClearRequests();
    ASSERT_TRUE(c.SendBytes(port_clients::CommandBlock("set_date").data(), 16));
    EXPECT_EQ(Answer(c), 1);
    const Bytes time = port_clients::EncodeSystemTime(k.time);
    ASSERT_TRUE(c.SendBytes(time.data(), time.size()));
    EXPECT_EQ(Answer(c), 0);
    const auto requests = platform::RecordingSystem().Requests();
    ASSERT_EQ(requests.size(), k.set ? 1u : 0u);
    if (k.set) {
      EXPECT_EQ(requests[0].what, "set_time");
      // 20801 days since 1970 * 86400 s + 11045 s for 03:04:05 = 1797217445.
      EXPECT_EQ(requests[0].args.at(0),
                "1797217445");  // 2026-12-14 03:04:05 UTC
    }
  }
}

TEST_F(PrinterPortsTest, LinkUnitStreamsARecordPerStatusChange) {
  auto connect_link = [&](Connection& c) {
    ConnectControl(c);
    ASSERT_TRUE(c.SendBytes(port_clients::CommandBlock("br_connect").data(), 16));
    ASSERT_TRUE(c.SendBytes(port_clients::CommandBlock("2.10").data(), 16));
  };
  {
    // Direct: exactly one record, then the answer byte.
    Start();
    Connection c;
    connect_link(c);
    const auto record = c.ReceiveBytes(256);
    ASSERT_TRUE(record);
    const auto s = port_clients::ParseSettings(*record, true);
    EXPECT_EQ(s->address, "192.168.4.101");
    EXPECT_GE(s->time->year, 2025);
    EXPECT_EQ(Answer(c), 0);
    // The service thread writes versions through SetVersion, so the map is read under mu.
    std::lock_guard lock(host.mu);
    EXPECT_EQ(host.versions["Brontil"], "V2.10");
  }
  // Turns the link unit's single record into a stream. The setting counts when the services start,
  // so NetworkStart is called again, which restarts them and creates the semaphore.
  host.texts["Devices.Enable.Brontil"] = "Brontil";
  NetworkStart();
  ASSERT_NE(StatusSemaphore(), nullptr);
  Connection c;
  connect_link(c);
  ASSERT_TRUE(c.ReceiveBytes(256));
  // State first, then the release: the release wakes the stream, and a record built before the
  // change would still say 3. The first record came without any release.
  machine.state = 7;
  StatusSemaphore()->Release(1);
  const auto second = c.ReceiveBytes(256);
  ASSERT_TRUE(second);
  EXPECT_EQ(port_clients::ParseSettings(*second, true)->machine_state, 7);
}

TEST_F(PrinterPortsTest, DiscoveryAnswersRequestsOnly) {
  Start();
  const std::uint16_t port = print::ResponderPort();
  ASSERT_NE(port, 0);
  Bytes request = port_clients::DiscoveryRequest();
  // Fills the tail with its own indices, so that a shifted or overwritten byte would show. Bytes
  // 30 to 63 must return unchanged; the answer's own word and address lie before them, from byte 8
  // on.
  for (int i = 24; i < 64; ++i) request[i] = static_cast<std::uint8_t>(i);
  request[15] = 0x5A;  // after "WhoRU" and past "HereIM": goes back as it came
  const auto answer = port_clients::Discover("127.0.0.1", port, request, 10000);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), 64u);
  EXPECT_EQ(port_clients::AnsweredAddress(*answer), "192.168.4.101");
  EXPECT_TRUE(std::equal(answer->begin(), answer->begin() + 8, request.begin()));
  EXPECT_TRUE(std::equal(answer->begin() + 30, answer->end(), request.begin() + 30));
  EXPECT_EQ((*answer)[15], 0x5A);

  const struct {
    Bytes datagram;
    bool answered;
  } cases[] = {
      {port_clients::DiscoveryRequest("Plxsoft", "WhoRUx"), false},
      {port_clients::DiscoveryRequest("Plxsofx", "WhoRU"), false},
      {port_clients::DiscoveryRequest("Plxsoft", "whoru"), false},
      {Bytes(request.begin(), request.begin() + 14), true},  // short: the rest is zeros
      {Bytes(), false},
      {Bytes(500, 0x55), false},
  };
  // Both words must match in full and in case: a character more, another last letter or lower case
  // gets no answer. The 14 bytes kept from the request are the two words with their terminators, 8
  // + 6. Silence can only be shown by waiting, so refused datagrams get 300 ms and not 10 s.
  for (const auto& k : cases) {
    const auto got =
        port_clients::Discover("127.0.0.1", port, k.datagram, k.answered ? 10000 : 300);
    EXPECT_EQ(got.has_value(), k.answered);
    if (got) {
      ASSERT_EQ(got->size(), 64u);
      EXPECT_EQ(port_clients::AnsweredAddress(*got), "192.168.4.101");
      EXPECT_TRUE(
          std::all_of(got->begin() + 30, got->end(), [](std::uint8_t b) { return b == 0; }));
    }
  }
  // The responder still answers.
  EXPECT_TRUE(port_clients::Discover("127.0.0.1", port, request, 10000));
}

TEST_F(PrinterPortsTest, NetworkStartRestartsAndReportsAPortInUse) {
  Start();
  const std::uint16_t responder = print::ResponderPort();
  NetworkStart();
  EXPECT_NE(print::StatusPortService().Port(), 0);
  EXPECT_EQ(print::ResponderPort(), responder) << "one responder per process";
  NetworkStop();
  // StatusPort's port taken by another program: 244, the other services still
  // open.
  platform::Socket squatter;
  // The listener keeps its port for the rest of the test, so StatusPort cannot open there and
  // Port() gives 0. One failed service must neither stop the others nor report more than one
  // error.
  ASSERT_TRUE(print::OpenListener("Other", 0, squatter));
  SetServiceListenPorts(squatter.LocalAddress()->port, 0, 0);
  NetworkStart();
  EXPECT_EQ(print::StatusPortService().Port(), 0);
  EXPECT_NE(print::ControlPortService().Port(), 0);
  EXPECT_NE(DataPortBoundPort(), 0);
  EXPECT_EQ(errors.Codes(), std::vector<int>{244});
}

TEST_F(PrinterPortsTest, EveryStatusAnswerGoesOutInOneSegment) {
  // An answer written in two pieces leaves its second piece waiting for the peer's delayed
  // acknowledgement of the first: a poll of the seven requests then takes hundreds of
  // milliseconds. One write per answer arrives as one segment on loopback.
  Start();
  Connection c;
  ConnectStatus(c);
  for (std::uint8_t request : {1, 2, 3, 4, 5, 6, 7, 8}) {
    SCOPED_TRACE(static_cast<int>(request));
    // The count runs on over the whole connection, so each answer is measured as a difference. No
    // backup is set, so request 3 is answered with its length alone and fits a segment; so is the
    // unknown request 8.
    const long before = c.DataSegmentsReceived();
    ASSERT_GE(before, 0);
    ASSERT_TRUE(port_clients::StatusRequest(c, request));
    EXPECT_EQ(c.DataSegmentsReceived() - before, 1);
  }
}

TEST_F(PrinterPortsTest, SilentClientsLoseTheirPlace) {
  host.receive_timeout_ms = 500;
  Start();
  for (const bool control : {false, true}) {
    SCOPED_TRACE(control);
    const auto connect = [&](Connection& c) {
      if (control) {
        ConnectControl(c);
      } else {
        ConnectStatus(c);
      }
    };
    // Eight peers that connect and say nothing take every place.
    std::vector<std::unique_ptr<Connection>> idle;
    // Eight is the fake's default number of clients. With fewer idle peers the ninth would be
    // served at once and the test would show nothing.
    for (int i = 0; i < 8; ++i) {
      idle.push_back(std::make_unique<Connection>());
      connect(*idle.back());
    }
    // Once they are dropped for their silence, a ninth is served.
    EXPECT_TRUE(testing_support::WaitUntil(
        [&] {
          Connection next;
          connect(next);
          if (control)
            return next.SendBytes(port_clients::CommandBlock("x").data(), 16) && Answer(next) == 0;
          const auto answer = port_clients::StatusRequest(next, 6);
          return answer.has_value() && answer->size() == 3;
        },
        20000));
    for (auto& c : idle) EXPECT_TRUE(c->PeerClosed(10000));
  }
}

TEST_F(PrinterPortsTest, ClientsThatNeverReadLoseTheirPlace) {
  // A backup far larger than the kernel buffers of both ends hold, so its send stalls (random
  // bytes: the backup is compressed).
  std::string noise(12u << 20, '\0');
  // The fixed seed gives the same 12 MiB on each run. Bytes that compress well could shrink until
  // the socket buffers took the whole backup and no send would stall; the check for more than 8
  // MiB below guards against that.
  std::mt19937 random(7);
  for (char& c : noise) c = static_cast<char>(random());
  dir.Write("Machine.par", noise);
  BackupEntry entry;
  std::strcpy(entry.path, "Machine.par");
  std::strcpy(entry.text, "Machine");
  host.backup = QELapp::BuildBackup("Printer A", std::span(&entry, 1));
  ASSERT_FALSE(host.backup.empty());
  const int size = BackupSize(host.backup);
  ASSERT_GT(size, 8 << 20);
  host.receive_timeout_ms = 500;
  Start();
  // Eight peers ask for the backup and read no more than its size: every place is taken by a
  // send that cannot go on.
  std::vector<std::unique_ptr<Connection>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(std::make_unique<Connection>());
    ConnectStatus(*stalled.back());
    const std::uint8_t request = 3;
    ASSERT_TRUE(stalled.back()->SendBytes(&request, 1));
    // Receiving the length shows that the service has begun its answer and holds the place. After
    // it the peer reads nothing, the buffers fill up and the send stops.
    const auto length = stalled.back()->ReceiveBytes(4);
    ASSERT_TRUE(length);
    EXPECT_EQ(platform::LoadLe32(length->data()), static_cast<std::uint32_t>(size));
  }
  // Once their sends time out, a ninth is served.
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] {
        Connection next;
        ConnectStatus(next);
        const auto answer = port_clients::StatusRequest(next, 6);
        return answer.has_value() && answer->size() == 3;
      },
      20000));
}

TEST_F(PrinterPortsTest, ACommandTrickledByteByByteIsDroppedAtTheDeadline) {
  // Each byte comes well within the receive time-out, the whole block long after it: the
  // time-out bounds the request, so the peer is dropped before its command is complete.
  host.receive_timeout_ms = 400;
  Start();
  Connection c;
  ConnectControl(c);
  const Bytes block = port_clients::CommandBlock("x");
  // Gaps of 150 ms stay below the 400 ms limit, so a time-out counted anew for each byte would
  // never fire. The 16 bytes take 2400 ms, and a limit on the whole block runs out after about
  // three of them.
  for (std::size_t i = 0; i < block.size(); ++i) {
    (void)c.SendBytes(&block[i], 1);  // fails once the service has dropped the peer
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the peer's pace, not a wait
  }
  EXPECT_EQ(Answer(c), -1) << "a command trickled over " << block.size() * 150 << " ms was served";
}

TEST_F(PrinterPortsTest, AStalledCopyHoldsNoOtherClientsCommand) {
  host.receive_timeout_ms = 60000;  // the stalled sender stays for the whole test
  Start();
  Connection stalled;
  ConnectControl(stalled);
  ASSERT_TRUE(stalled.SendBytes(port_clients::CommandBlock("copyfile").data(), 16));
  EXPECT_EQ(Answer(stalled), 1);
  const Bytes header = port_clients::CopyFileHeader("media.dat", 1000);
  // These are 10 of the header's 68 bytes, 64 for the name and 4 for the size, so the service
  // waits in the middle of the header. If it held a lock shared with other conversations there,
  // the commands below would hang.
  ASSERT_TRUE(stalled.SendBytes(header.data(), 10));  // then nothing more

  Connection other;
  ConnectControl(other);
  ASSERT_TRUE(other.SendBytes(port_clients::CommandBlock("set_date").data(), 16));
  EXPECT_EQ(Answer(other), 1);
  const Bytes time = port_clients::EncodeSystemTime({2026, 12, 1, 14, 3, 4, 5, 0});
  ASSERT_TRUE(other.SendBytes(time.data(), time.size()));
  EXPECT_EQ(Answer(other), 0) << "answered while the copy is still being received";
  // A copy of the second client goes through as well.
  ASSERT_TRUE(other.SendBytes(port_clients::CommandBlock("copyfile").data(), 16));
  EXPECT_EQ(Answer(other), 1);
  const Bytes own = port_clients::CopyFileHeader("other.dat", 3);
  ASSERT_TRUE(other.SendBytes(own.data(), own.size()));
  ASSERT_TRUE(other.SendBytes("abc", 3));
  EXPECT_EQ(Answer(other), 0);
  EXPECT_EQ(dir.Read("other.dat"), "abc");
}

// The service engineer's client holds every ControlPort conversation the printer serves.
TEST_F(PrinterPortsTest, ThePortClientSpeaksEveryControlCommand) {
  Start();
  Connection c;
  ConnectControl(c);
  EXPECT_EQ(port_clients::Command(c, "local"), 0);
  EXPECT_EQ(machine.local_with_wait.load(), 1);
  EXPECT_EQ(port_clients::SetDate(c, {2026, 12, 1, 14, 3, 4, 5, 0}), 0);
  EXPECT_EQ(port_clients::CopyFile(c, "media.dat", "preset"), 0);
  EXPECT_EQ(dir.Read("media.dat"), "preset");
  const auto records = port_clients::LinkUnitRecords(c, "2.10", 1);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_TRUE(port_clients::ParseSettings(records->front(), true));
  // This byte has to be taken off the stream here, or FirmwareUpdate below would read it as the
  // answer to its own command.
  EXPECT_EQ(Answer(c), 0) << "the direct link unit gets one record, then the answer";

  // A refused update leaves the connection open, so the real package can follow on it; the
  // accepted one ends the conversation, which is why it comes last.
  EXPECT_EQ(port_clients::FirmwareUpdate(c, "not a package"), 0);
  pkg_builder::Package pkg;
  pkg.version = "7.69.1";
  pkg.entries = {pkg_builder::FileEntry("C:\\Torvix\\notes.txt", "n")};
  EXPECT_EQ(port_clients::FirmwareUpdate(c, pkg_builder::Build(pkg)), 1);
  // The printer answers before it ends the panel loop; the conversation's end follows both.
  EXPECT_TRUE(c.PeerClosed(10000));
  EXPECT_EQ(host.panel_end.load(), 5);
}

}  // namespace
