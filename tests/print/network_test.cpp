/*
 * Exercises the data port service and the socket routines over real loopback connections. The
 * service works on its own thread and asks the fake machine whether it is in remote mode before it
 * reads a client; the fake host notes how each job ended. Tests send bytes, then poll with
 * WaitUntil until the host or JobState shows the effect. The machine pointer, JobState and the raw
 * dump switch are global, so tests stop the service before they take the machine away.
 */
#include "print/network.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "print/job_record.h"
#include "print/print_path.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace print {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The members are atomic because the service thread reads the mode while the test changes it.
class FakeMachine : public PrintMachine {
 public:
  bool IsRemoteMode() override {
    asked.fetch_add(1);
    return remote.load();
  }
  void EnterLocalMode(bool) override { remote.store(false); }
  std::atomic<bool> remote{false};
  std::atomic<int> asked{0};  // how often a service looked at the mode
};

// Called on the DataPort thread, read by the test.
class SharedHost : public DataPortHost {
 public:
  void Log(const char*) override {}
  void RaiseError(int code, int sub_code) override {
    std::lock_guard lock(mu);
    errors.emplace_back(code, sub_code);
  }
  bool StartJob() override { return false; }
  void UpdateJobHeight(std::uint32_t) override {}
  std::span<std::uint8_t> LineSlot(int) override { return scratch; }
  void CommitLine() override {}
  // The name is copied before ClearJobRecord empties it. The lock is held to the end, so a test
  // that sees the new entry through Ends also finds the record already cleared.
  void EndJob(bool aborted) override {
    std::lock_guard lock(mu);
    names.emplace_back(Job().p.job_name);
    ends.push_back(aborted);
    ClearJobRecord();
  }
  bool OrderNumberRequired() override { return false; }
  void EnterLocalMode() override {}

  // Returns a copy taken under the lock, so the caller can examine it while the service thread
  // adds more.
  std::vector<bool> Ends() {
    std::lock_guard lock(mu);
    return ends;
  }
  std::mutex mu;
  std::vector<std::pair<int, int>> errors;
  std::vector<std::string> names;
  std::vector<bool> ends;
  Bytes scratch = Bytes(16);
};

class DataPortServiceTest : public ::testing::Test {
 protected:
  // The machine is installed before the service starts, since the service asks it for the mode.
  // Port 0 lets the system choose a free port, which Port then reports.
  void SetUp() override {
    SetPrintMachine(&machine_);
    ASSERT_TRUE(service_.Start(0, host_));
  }
  // Stop comes first: a service still running would ask a machine that is no longer set.
  void TearDown() override {
    service_.Stop();
    SetPrintMachine(nullptr);
  }
  // Returns void because the ASSERT macros need it; a failure leaves only this function, not the
  // calling test.
  void Connect(platform::Socket& s) {
    ASSERT_EQ(s.Open(platform::SocketKind::Tcp), 0);
    ASSERT_EQ(s.Connect({platform::kLoopbackAddress, service_.Port()}, 5000), 0);
  }
  FakeMachine machine_;
  SharedHost host_;
  DataPortService service_;
};

// A whole job in 10 bytes: J carries the name length 3 and the name, and E ends the job.
const Bytes kJob = {'X', 'J', 3, 'j', 'o', 'b', 'X', 'E', 0, 0};

TEST_F(DataPortServiceTest, ServesOneJobPerClientOnlyInRemoteMode) {
  platform::Socket rip;
  Connect(rip);
  ASSERT_EQ(SendAll(rip, kJob.data(), static_cast<int>(kJob.size())), 10);
  // Two looks at the mode after the job was sent: the service had it waiting and read nothing.
  const int asked = machine_.asked.load();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return machine_.asked.load() >= asked + 2; }));
  EXPECT_TRUE(host_.Ends().empty()) << "a client connected in local mode is not read";
  machine_.remote.store(true);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return host_.Ends().size() == 1; }, 10000));
  std::uint8_t byte;
  EXPECT_EQ(RecvExact(rip, &byte, 1), -1) << "the server closes after E";

  platform::Socket next;
  Connect(next);
  ASSERT_EQ(SendAll(next, kJob.data(), static_cast<int>(kJob.size())), 10);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return host_.Ends().size() == 2; }, 10000));
  // names has no locked accessor, so the test takes the mutex itself. Calling Ends while it is
  // held would deadlock.
  std::lock_guard lock(host_.mu);
  EXPECT_EQ(host_.names, (std::vector<std::string>{"job", "job"}));
  EXPECT_EQ(host_.ends, (std::vector<bool>{false, false}));
}

TEST_F(DataPortServiceTest, LostConnectionAbortsAndStopEndsAnIdleClient) {
  machine_.remote.store(true);
  platform::Socket rip;
  Connect(rip);
  // The name is announced as 3 bytes but only one follows, so the connection is lost in the middle
  // of a command.
  const Bytes half = {'X', 'J', 3, 'a'};
  ASSERT_EQ(SendAll(rip, half.data(), 4), 4);
  rip.Close();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return host_.Ends().size() == 1; }, 10000));
  EXPECT_TRUE(host_.Ends()[0]) << "aborted";

  platform::Socket idle;
  Connect(idle);
  // Waits until the session has begun; otherwise Stop could come before the client was accepted
  // and no second ending would be recorded.
  ASSERT_TRUE(testing_support::WaitUntil([] { return JobState.load() == kJobStarting; }, 10000));
  service_.Stop();
  // Checked without waiting: Stop must return only after the idle session has ended.
  EXPECT_EQ(host_.Ends().size(), 2u);
  EXPECT_EQ(JobState.load(), kJobIdle);
}

// Whether the kernel runs the keep-alive timer of an established connection whose local port is
// port (the timer field of /proc/net/tcp is 2 for it).
bool KeepAliveArmed(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    fields >> slot >> local >> remote >> state >> queues >> timer;
    const auto colon = local.find(':');
    // State 01 is an established connection, which skips the listener on the same port.
    if (colon == std::string::npos || state != "01") continue;
    // The port is in hexadecimal after the colon, so 1F90 means 8080. Only the local column is
    // compared, because the client's own row has the service port as its remote one.
    if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    if (timer.rfind("02:", 0) == 0) return true;
  }
  return false;
}

TEST_F(DataPortServiceTest, AConnectedRipIsWatchedByKeepAlive) {
  // A RIP that vanishes without a word is found only by keep-alive probes; one that waits idle
  // answers them and stays.
  platform::Socket rip;
  Connect(rip);
  machine_.remote.store(true);
  ASSERT_TRUE(testing_support::WaitUntil([] { return JobState.load() == kJobStarting; }, 10000));
  EXPECT_TRUE(testing_support::WaitUntil([&] { return KeepAliveArmed(service_.Port()); }, 10000));
}

// Whether this process holds a descriptor of the file.
bool FileHeldOpen(const std::string& path) {
  char target[4096];
  DIR* fds = opendir("/proc/self/fd");
  // Reports the file as held if the list cannot be read, so a wait for it to close cannot pass by
  // mistake.
  if (fds == nullptr) return true;
  bool held = false;
  while (dirent* e = readdir(fds)) {
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    // readlink adds no terminating zero, so the string is built from the returned length. The loop
    // runs on after a match so that closedir is reached.
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) held = true;
  }
  closedir(fds);
  return held;
}

// A session whose job start throws.
class ThrowingHost : public SharedHost {
 public:
  // The flag is set before the throw, so the test knows the session got this far.
  bool StartJob() override {
    started.store(true);
    throw std::runtime_error("job start failed");
  }
  std::atomic<bool> started{false};
};

TEST(DataPortDumpTest, TheRawDumpIsClosedWhenTheSessionThrows) {
  testing_support::TempWorkDir dir;
  FakeMachine machine;
  machine.remote.store(true);
  SetPrintMachine(&machine);
  SetRawDataDump(true);
  ThrowingHost host;
  DataPortService service;
  ASSERT_TRUE(service.Start(0, host));
  platform::Socket rip;
  ASSERT_EQ(rip.Open(platform::SocketKind::Tcp), 0);
  ASSERT_EQ(rip.Connect({platform::kLoopbackAddress, service.Port()}, 5000), 0);
  const Bytes line = {'X', 'L', 0, 0};
  ASSERT_EQ(SendAll(rip, line.data(), 4), 4);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return host.started.load(); }, 10000));
  // The links under /proc/self/fd hold resolved paths, so the directory is made canonical before
  // the comparison.
  const std::string dump = std::filesystem::canonical(dir.path()).string() + "/RIP_raw_data.prn";
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !FileHeldOpen(dump); }, 10000));
  EXPECT_EQ(dir.Read("RIP_raw_data.prn"), std::string(line.begin(), line.end()));
  service.Stop();
  // The dump switch is global and would stay on for later tests.
  SetRawDataDump(false);
  SetPrintMachine(nullptr);
}

TEST(SocketRoutinesTest, RecvExactAndBufferedReader) {
  platform::Socket listener;
  ASSERT_TRUE(OpenListener("Test", 0, listener));
  const std::uint16_t port = listener.LocalAddress()->port;
  platform::Socket client, server;
  ASSERT_EQ(client.Open(platform::SocketKind::Tcp), 0);
  ASSERT_EQ(client.Connect({platform::kLoopbackAddress, port}, 5000), 0);
  ASSERT_TRUE(AcceptClient("Test", listener, server, false));

  const Bytes first = {1, 2};
  ASSERT_EQ(SendAll(client, first.data(), 2), 2);
  BufferedReader reader(server);
  std::thread later([&] {
    // The pause lets the reader start with only two of its four bytes there, so it has to wait for
    // the second send.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Bytes second = {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    SendAll(client, second.data(), 12);
    client.Shutdown();
  });
  std::uint8_t got[4] = {};
  EXPECT_EQ(reader.Read(got, 4), 4);
  EXPECT_EQ(Bytes(got, got + 4), (Bytes{1, 2, 3, 4}));
  std::uint8_t rest[16];
  // After the reader takes 3 and 4, at most 10 bytes remain, whether or not it has buffered some,
  // so 16 can never arrive.
  EXPECT_EQ(RecvExact(server, rest, 16), 0 - 1) << "the peer closed before 16 bytes";
  // The thread uses client by reference and must finish before it goes out of scope.
  later.join();
}

}  // namespace
}  // namespace print
