#pragma once
// A printer with its data files built byte by byte in a temporary working folder, its
// parameters defined as the program defines them, the fake clock at a fixed wall time, the
// time zone pinned to UTC, and a web server on a free loopback port serving the printer's and
// the framework's route tables. Requests go over a real socket; the host records what the
// commands ask of the machine and the panel.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_parms.h"
#include "frameworklib/http/framework_resources.h"
#include "frameworklib/http/qelhttp.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/http/http_test_client.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "support/temp_dir.h"
#include "web/printer_resources.h"
#include "web/web_host.h"

namespace web_test {

// 2026-03-15 12:00:00 UTC.
inline constexpr std::int64_t kNow = 1773576000;

class RecordingHost final : public web::PrinterWebHost {
 public:
  bool PowerOffAllowed() override { return allow_power_off.load(); }
  void SwitchPowerOff() override { ++power_offs; }
  void EnterLocalMode() override { ++local_modes; }
  void PostPanelCommand(int id, int param) override {
    std::lock_guard lock(mu);
    panel_commands.push_back({id, param});
  }
  std::uint32_t InkAlarmBits(int channel) override {
    return channel >= 0 && channel < 8 ? alarms[static_cast<std::size_t>(channel)].load() : 0;
  }
  int HeadRecordAt(int channel, int row) override {
    std::lock_guard lock(mu);
    if (on_head_lookup) on_head_lookup();
    return channel >= 0 && channel < 8 && row >= 0 && row < 8 ? heads[channel][row] : -1;
  }
  int DownloadWaveform(int channel, int row, const std::string& ink, int colour, bool force) override {
    std::lock_guard lock(mu);
    downloads.push_back({channel, row, ink, colour, force});
    return 1;
  }
  int DryerKind() override { return dryer_kind.load(); }
  int ModelId() override { return model_id.load(); }

  struct Download {
    int channel, row;
    std::string ink;
    int colour;
    bool force;
  };
  std::mutex mu;
  std::atomic<bool> allow_power_off{false};
  std::atomic<int> power_offs{0}, local_modes{0}, dryer_kind{0}, model_id{0};
  std::array<std::atomic<std::uint32_t>, 8> alarms{};
  std::vector<std::array<int, 2>> panel_commands;
  int heads[8][8];
  std::vector<Download> downloads;
  // Runs in every head lookup (under mu): lets a test change the machine while a page is made.
  std::function<void()> on_head_lookup;

  RecordingHost() {
    for (auto& row : heads)
      for (int& h : row) h = -1;
  }
};

struct Answer {
  int status = 0;
  std::string content_type;
  std::string headers;
  std::string body;
};

// One record of "printjobs5.dat", field by field.
struct JobBytes {
  PrintedJobRecord r;
  JobBytes& Text(std::size_t at, std::size_t size, const std::string& text) {
    std::memset(&r.bytes[at], 0, size);
    std::memcpy(&r.bytes[at], text.data(), std::min(text.size(), size));
    return *this;
  }
  JobBytes& U8(std::size_t at, std::uint8_t v) {
    r.bytes[at] = v;
    return *this;
  }
  JobBytes& U16(std::size_t at, std::uint16_t v) {
    platform::StoreLe16(&r.bytes[at], v);
    return *this;
  }
  JobBytes& U32(std::size_t at, std::uint32_t v) {
    platform::StoreLe32(&r.bytes[at], v);
    return *this;
  }
  JobBytes& I64(std::size_t at, std::int64_t v) {
    platform::StoreLe64(&r.bytes[at], static_cast<std::uint64_t>(v));
    return *this;
  }
  JobBytes& F32(std::size_t at, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return U32(at, bits);
  }
  JobBytes& Ink(int row, const std::string& type, const std::string& part, int colour, int soft,
                int normal, int strong, float print_ml, float clean_ml) {
    const std::size_t at = 224 + 60 * static_cast<std::size_t>(row);
    Text(at, 32, type).Text(at + 32, 16, part).U8(at + 48, static_cast<std::uint8_t>(colour));
    U8(at + 49, static_cast<std::uint8_t>(soft)).U8(at + 50, static_cast<std::uint8_t>(normal));
    U8(at + 51, static_cast<std::uint8_t>(strong));
    return F32(at + 52, print_ml).F32(at + 56, clean_ml);
  }
  // name, print mode key, start, end, status, printed mm.
  static JobBytes Job(const std::string& name, std::uint32_t mode, std::int64_t start,
                      std::int64_t end, int status, std::int32_t printed_mm) {
    JobBytes j;
    j.Text(0, 128, name).U32(160, mode).I64(176, start).I64(184, end);
    j.U8(704, static_cast<std::uint8_t>(status)).U32(172, static_cast<std::uint32_t>(printed_mm));
    return j;
  }
};

// Compares text with the golden file tests/web/golden/<name>; with PLX_UPDATE_GOLDEN set in the
// environment the file is written instead (then read and checked by eye before committing).
void ExpectGolden(const std::string& name, const std::string& text);

std::string EventBytes(std::int32_t time, std::int32_t duration, float metres, int code,
                       const std::string& description, const std::string& notes);

class WebTest : public ::testing::Test {
 protected:
  WebTest() : WebTest(std::vector<std::string>{}, true) {}
  // static_roots: the folders the server's static files come from; without the fake clock the
  // program's clock runs (a browser's page waits in real time).
  WebTest(const std::vector<std::string>& static_roots, bool fake_clock);
  ~WebTest() override;

  // A request with "Connection: close"; level 1..5 sends the credentials of that level. Like a
  // script it sends "X-Requested-With" unless script_header_ is off.
  Answer Send(const std::string& method, const std::string& path, int level,
              const std::string& extra_headers = "", const std::string& body = "");
  Answer Get(const std::string& path, int level = 0, const std::string& extra_headers = "") {
    return Send("GET", path, level, extra_headers);
  }
  void SetParm(const char* name, const std::string& value);
  // Appends printed jobs (in memory and in "printjobs5.dat").
  void AddJobs(const std::vector<JobBytes>& jobs);
  void WriteEvents(const std::vector<std::string>& records);
  // Channel c (0-based) holds ink with colour index (a waveform file is made for it).
  void SetChannel(int c, const std::string& ink, int colour);

  testing_support::TempWorkDir dir_;
  platform::FakeClock clock_;
  std::optional<platform::ScopedClock> use_clock_;
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  PlxAppCore app_;
  PlxParameters parms_;
  RecordingHost host_;
  HttpRouteTable routes_;
  std::unique_ptr<QELhttp> server_;
  std::uint16_t port_ = 0;
  bool script_header_ = true;
  // The least level of every request (the browser test sends no credentials).
  std::atomic<int> floor_level_{0};
  std::string old_tz_;
  bool had_tz_ = false;
};

}  // namespace web_test
