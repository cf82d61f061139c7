/*
 * Feeds command streams built in memory to ServeDataPortConnection and checks what the session
 * asks of its host. Small helpers frame the commands, MemoryReader plays the connection and
 * reports it closed when the bytes run out, and RecordingHost notes the calls and can be set up to
 * refuse a start or to look as if it were printing. Serve runs one connection on the calling
 * thread and hands the host back for inspection. The job record and JobState are process-wide, so
 * the host copies the parameters at the job's end and then clears the record for the next
 * connection.
 */
#include "print/dataport_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "print/job_record.h"
#include "print/print_path.h"

namespace print {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Frames a command as the marker X, its letter, a one-byte parameter count and the parameters. The
// count is taken before the padding: without parameters it is 0, yet one byte still follows, so L
// goes out as X, L, 0, 0. More than 255 parameters would not fit the count.
Bytes Cmd(char letter, Bytes params) {
  Bytes out{'X', static_cast<std::uint8_t>(letter), static_cast<std::uint8_t>(params.size())};
  if (params.empty()) params.push_back(0);
  out.insert(out.end(), params.begin(), params.end());
  return out;
}

// Lowest byte first, whatever the machine's own order: 500 becomes F4 01 00 00.
Bytes Le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A raster line: colour, a blank flag of 0, and the length in three bytes, lowest first. The
// line's bytes follow the command and are not part of its parameter count, so a reader that skips
// a D by its count alone would take them for commands.
Bytes Data(int colour, const Bytes& line) {
  const auto n = static_cast<std::uint32_t>(line.size());
  Bytes out = Cmd('D', {static_cast<std::uint8_t>(colour), 0, static_cast<std::uint8_t>(n),
                        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16)});
  out.insert(out.end(), line.begin(), line.end());
  return out;
}

// A job of 64 by 10 at 600 by 600 (0x0258, sent as 58 02), with two passes and direction 1. It
// holds no G, so the drops per dot stay 0.
const Bytes kSetup =
    Cat({Cmd('S', Cat({Le32(64), Le32(10)})), Cmd('R', {0x58, 2, 0x58, 2}), Cmd('P', {2, 1})});

// The connection's bytes, then the peer closes.
class MemoryReader : public DataPortReader {
 public:
  explicit MemoryReader(Bytes bytes) : bytes_(std::move(bytes)) {}
  void Reset() override {}
  int Read(void* destination, int n) override {
    // A request for more than is left fails as a whole and consumes nothing. pos_ never passes the
    // size, so the unsigned subtraction cannot wrap.
    if (bytes_.size() - pos_ < static_cast<std::size_t>(n)) return -1;
    std::memcpy(destination, bytes_.data() + pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return n;
  }

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

// Stands in for the print path. Tests set its public fields before Serve to choose its behaviour
// and read the recorded calls afterwards.
class RecordingHost : public DataPortHost {
 public:
  void Log(const char* text) override { logs.emplace_back(text); }
  void RaiseError(int code, int sub_code) override { errors.emplace_back(code, sub_code); }
  // Counts refused attempts too. A refusal leaves the line size and JobState as they were, so the
  // session must go by the returned value.
  bool StartJob() override {
    ++starts;
    if (!start_ok) return false;
    Job().p.line_size = line_size;
    JobState.store(state_after_start);
    return true;
  }
  // Notes each request, but changes the height just for those below the limit; this lets a test
  // tell a request that was passed on from one that took effect.
  void UpdateJobHeight(std::uint32_t lines) override {
    heights.push_back(lines);
    if (lines < height_kept_below) Job().p.height = static_cast<std::int32_t>(lines);
  }
  // Colours 0 to 7 have a 16-byte slot each; higher ones share a scratch slot of 4 bytes, smaller
  // than a line so that an unchecked copy would show.
  std::span<std::uint8_t> LineSlot(int colour) override {
    return colour < 8 ? std::span(slots[colour]) : std::span(scratch);
  }
  void CommitLine() override {
    ++commits;
    names_at_commit = Job().p.job_name;
    // Taken inside the call, before the session counts this line: the first commit of a 10-line
    // job records 0 received and 10 expected.
    figures.push_back(Figures());
  }
  void EndJob(bool aborted) override {
    ends.push_back(aborted);
    figures.push_back(Figures());
    // The copy has to come before the clearing, or the tests would find an empty record.
    job_at_end = Job().p;
    ClearJobRecord();
  }
  bool OrderNumberRequired() override { return order_required; }
  void EnterLocalMode() override { ++local_mode; }

  // Received and expected lines as the pages read them.
  static std::pair<std::uint32_t, std::uint32_t> Figures() {
    return {Job().received_lines.load(), Job().expected_lines.load()};
  }

  bool start_ok = true;
  std::uint32_t height_kept_below = 0xFFFFFFFF;  // a "Y" at or above it changes no height
  int line_size = 16;
  std::int32_t state_after_start = kJobReceiving;
  bool order_required = false;
  Bytes slots[8] = {Bytes(16), Bytes(16), Bytes(16), Bytes(16),
                    Bytes(16), Bytes(16), Bytes(16), Bytes(16)};
  Bytes scratch = Bytes(4);
  std::vector<std::string> logs;
  std::vector<std::pair<int, int>> errors;
  std::vector<std::uint32_t> heights;
  std::vector<bool> ends;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> figures;
  int starts = 0, commits = 0, local_mode = 0;
  std::string names_at_commit;
  JobParameters job_at_end;
};

using Errors = std::vector<std::pair<int, int>>;

// Takes the host by value and returns it, so a prepared host is moved in and the result outlives
// the connection.
RecordingHost Serve(const Bytes& wire, RecordingHost host = {}) {
  MemoryReader reader(wire);
  ServeDataPortConnection(reader, host);
  return host;
}

TEST(DataPortSessionTest, EndAndLostConnection) {
  // The name sent after the end opens no second job: when the connection then closes, no aborted
  // end is added.
  RecordingHost ended = Serve(Cat({kSetup, Cmd('E', {}), Cmd('J', {'x'})}));
  EXPECT_EQ(ended.ends, std::vector<bool>{false});
  EXPECT_EQ(ended.job_at_end.width, 64);
  EXPECT_EQ(ended.job_at_end.passes, 2);
  EXPECT_EQ(ended.job_at_end.direction, 1);
  EXPECT_EQ(JobState.load(), kJobIdle);

  // Just two bytes of the L arrive, so the connection is lost inside a command and the job that
  // was set up ends as aborted.
  RecordingHost lost = Serve(Cat({kSetup, Bytes{'X', 'L'}}));
  EXPECT_EQ(lost.ends, std::vector<bool>{true});
  EXPECT_EQ(lost.logs.back(), "PrintJob aborted");
}

// Each case puts a valid J behind the faulty command. The name "ok" at the end shows that the
// session found the next command at the right byte, and the exact error list shows that no skipped
// byte was read as a command. The 17-byte line is filled with 0x58, the marker X, so any byte left
// over would look like the start of one.
TEST(DataPortSessionTest, CommandErrorsKeepTheFraming) {
  const struct {
    const char* what;
    Bytes wire;
    Errors errors;
  } cases[] = {
      {"bad marker skips 4 bytes",
       Cat({Bytes{'Y', 'J', 1, 'a'}, Cmd('J', {'o', 'k'})}),
       {{248, 0}}},
      {"unknown letter", Cat({Cmd('Z', {1, 2, 3}), Cmd('J', {'o', 'k'})}), {{248, 0}}},
      {"S after the first line",
       Cat({kSetup, Cmd('L', {}), Cmd('S', Cat({Le32(8), Le32(8)})), Cmd('J', {'o', 'k'})}),
       {{248, 'S'}}},
      {"S width 0", Cat({Cmd('S', Cat({Le32(0), Le32(8)})), Cmd('J', {'o', 'k'})}), {{249, 1}}},
      {"S width negative",
       Cat({Cmd('S', Cat({Le32(0x80000000u), Le32(8)})), Cmd('J', {'o', 'k'})}),
       {{249, 1}}},
      {"D without its five parameters",
       Cat({kSetup, Cmd('D', {0, 0, 4}), Cmd('J', {'o', 'k'})}),
       {{248, 2}}},
      {"D one byte longer than a line",
       Cat({kSetup, Data(0, Bytes(17, 0x58)), Cmd('J', {'o', 'k'})}),
       {{249, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingHost host = Serve(Cat({c.wire, Cmd('E', {})}));
    EXPECT_EQ(host.errors, c.errors);
    EXPECT_STREQ(host.job_at_end.job_name, "ok");
    EXPECT_EQ(host.ends, std::vector<bool>{false});
  }
  RecordingHost sized =
      Serve(Cat({kSetup, Cmd('L', {}), Cmd('S', Cat({Le32(8), Le32(8)})), Cmd('E', {})}));
  EXPECT_EQ(sized.job_at_end.width, 64) << "a late S changes nothing";
}

// The first parameter of G is the drops per dot, and codes may follow. Without codes, 3 drops take
// 2, 3, 4. Codes are checked one by one, so 1, 5, 2 keeps the 1 and stops at the 5, while a wrong
// number of codes stores none. A rejected G can still have set the bits per pixel, as with 16; one
// sent before R and P leaves them 0.
TEST(DataPortSessionTest, GreyLevels) {
  const Bytes r = Cmd('R', {0x58, 2, 0x58, 2});
  const Bytes p = Cmd('P', {2});
  const struct {
    const char* what;
    Bytes wire;
    Errors errors;
    int bits, codes[3];
  } cases[] = {
      {"before R and P", Cmd('G', {3}), {{248, 1}}, 0, {0, 0, 0}},
      {"dpd 3, N 1", Cat({r, p, Cmd('G', {3})}), {}, 2, {2, 3, 4}},
      {"dpd 2 with codes 1, 4", Cat({r, p, Cmd('G', {2, 1, 4})}), {}, 2, {1, 4, 0}},
      {"dpd 3 with a code 5", Cat({r, p, Cmd('G', {3, 1, 5, 2})}), {{249, 3}}, 2, {1, 0, 0}},
      {"dpd 3 with two codes", Cat({r, p, Cmd('G', {3, 1, 2})}), {{249, 3}}, 2, {0, 0, 0}},
      {"dpd 7, N 1", Cat({r, p, Cmd('G', {7})}), {}, 4, {0, 0, 0}},
      {"dpd 6, N 1", Cat({r, p, Cmd('G', {6})}), {{249, 3}}, 4, {0, 0, 0}},
      {"dpd 16", Cat({r, p, Cmd('G', {16})}), {{249, 3}}, 4, {0, 0, 0}},
      {"dpd 8 with codes", Cat({r, p, Cmd('G', {8, 1})}), {{249, 3}}, 4, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingHost host = Serve(Cat({c.wire, Cmd('E', {})}));
    EXPECT_EQ(host.errors, c.errors);
    EXPECT_EQ(host.job_at_end.bits_per_pixel, c.bits);
    // The codes are compared from index 1 on; entry 0 is not covered here.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(host.job_at_end.grey_level_codes[i + 1], c.codes[i]);
  }
}

// Several D commands make up one line, which L commits: one start and one commit for all four. The
// blank D claims 0xFFFFFF bytes; if that length were honoured, the L and E behind it would be
// swallowed as data.
TEST(DataPortSessionTest, RasterLinesGoToTheirSlots) {
  const Bytes full(16, 0xA5);
  RecordingHost host = Serve(Cat({kSetup, Cmd('J', {'j', '1'}), Data(2, full), Data(1, {1, 2}),
                                  Data(9, {7, 7, 7, 7, 7, 7}),  // beyond the channels: scratch
                                  Cmd('D', {3, 1, 0xFF, 0xFF, 0xFF}),  // blank: no data follows
                                  Cmd('L', {}), Cmd('E', {})}));
  EXPECT_TRUE(host.errors.empty());
  EXPECT_EQ(host.starts, 1);
  EXPECT_EQ(host.commits, 1);
  EXPECT_EQ(host.names_at_commit, "j1");
  EXPECT_EQ(host.slots[2], full);
  EXPECT_EQ(host.slots[1], (Bytes{1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(host.scratch, (Bytes{7, 7, 7, 7})) << "kept to the scratch slot's size";
  EXPECT_EQ(host.slots[3], Bytes(16));
}

TEST(DataPortSessionTest, TheReceivedAndExpectedLinesArePublished) {
  using Figures = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  const Bytes line = Cat({Data(0, {1}), Cmd('L', {})});
  // "S" announces 10 lines, "Y" re-sizes to 3 (the job's height follows) and then asks for more
  // than the host takes: the figure stays the job's height. Lines beyond it still count.
  RecordingHost keeping;
  keeping.height_kept_below = 100;
  RecordingHost host = Serve(Cat({kSetup, line, Cmd('Y', Le32(3)), line, line, line,
                                  Cmd('Y', Le32(500)), line, Cmd('E', {})}),
                             std::move(keeping));
  // Five commits and the end give six pairs. The received count runs from 0 to 5, past the
  // expected 3, and the 500 asked for before the last line leaves the 3 alone.
  EXPECT_EQ(host.figures, (Figures{{0, 10}, {1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 3}}));
  EXPECT_EQ(Job().received_lines.load(), 0u) << "cleared with the job";
  EXPECT_EQ(Job().expected_lines.load(), 0u);

  // No "S": nothing is expected; a negative height is none.
  host = Serve(Cat({line, Cmd('E', {})}));
  EXPECT_EQ(host.figures, (Figures{{0, 0}, {1, 0}}));
  // 0xFFFFFFF6 is -10 as a signed height.
  host = Serve(Cat({Cmd('S', Cat({Le32(64), Le32(0xFFFFFFF6)})), line, Cmd('E', {})}));
  EXPECT_EQ(host.figures, (Figures{{0, 0}, {1, 0}}));

  // A failed start commits nothing and counts nothing.
  RecordingHost failing;
  failing.start_ok = false;
  host = Serve(Cat({kSetup, line, Cmd('E', {})}), std::move(failing));
  // The one pair comes from EndJob, as no line was committed.
  EXPECT_EQ(host.figures, (Figures{{0, 10}}));
}

// The 12 data bytes are all the marker X, so reading them as commands would raise errors. D tries
// to start the job and L tries again, which makes two starts.
TEST(DataPortSessionTest, FailedStartDropsTheLinesData) {
  RecordingHost failing;
  failing.start_ok = false;
  RecordingHost host =
      Serve(Cat({kSetup, Data(0, Bytes(12, 'X')), Cmd('L', {}), Cmd('E', {})}), std::move(failing));
  EXPECT_EQ(host.starts, 2);
  EXPECT_EQ(host.commits, 0);
  EXPECT_TRUE(host.errors.empty()) << "the data was not parsed as commands";
  EXPECT_EQ(host.ends, std::vector<bool>{false});
  EXPECT_EQ(host.logs[host.logs.size() - 1],
            "StartJob Failed: w=64, h=10, rx=600, ry=600, npass=2, dpd=0");
}

// Both texts fit the one-byte count, so the cut is made by the record's fields: 120 characters for
// the name, 39 for the uuid. Reading them back as C strings also depends on the closing zero.
TEST(DataPortSessionTest, TextsAreCut) {
  RecordingHost host =
      Serve(Cat({Cmd('J', Bytes(200, 'n')), Cmd('U', Bytes(50, 'u')), Cmd('E', {})}));
  EXPECT_EQ(std::string(host.job_at_end.job_name), std::string(120, 'n'));
  EXPECT_EQ(std::string(host.job_at_end.uuid), std::string(39, 'u'));
}

// The L starts the job and the host then reports printing, so kSetup is still taken and what
// follows L is not. Each later value differs from the one it would replace, such as 4 passes
// against 2.
TEST(DataPortSessionTest, SettingsIgnoredWhilePrinting) {
  RecordingHost printing;
  printing.state_after_start = kJobPrinting;
  RecordingHost host = Serve(
      Cat({kSetup, Cmd('L', {}), Cmd('G', {3}), Cmd('H', {5, 5}), Cmd('O', Cat({Le32(9), Le32(9)})),
           Cmd('P', {4, 0}), Cmd('R', {1, 1, 1, 1}), Cmd('Y', Le32(99)), Cmd('E', {})}),
      std::move(printing));
  EXPECT_EQ(host.job_at_end.drops_per_dot, 0);
  EXPECT_EQ(host.job_at_end.channel_bytes[0], 0);
  EXPECT_EQ(host.job_at_end.x_offset, 0);
  EXPECT_EQ(host.job_at_end.passes, 2);
  EXPECT_EQ(host.job_at_end.x_resolution, 600);
  EXPECT_EQ(host.heights, std::vector<std::uint32_t>{99}) << "Y is taken while printing";
}

// The number is what stands between the last underscore and the extension or the end, and counts
// when it is 7 to 15 digits and nothing else. So 6 or 16 digits, a letter among them or a trailing
// underscore give none, and the host is then sent to local mode once.
TEST(DataPortSessionTest, OrderNumberFromTheJobName) {
  const struct {
    const char* name;
    const char* order;
  } cases[] = {
      {"flowers_1234567.tif", "1234567"}, {"a_b_123456789012345", "123456789012345"},
      {"flowers_123456.tif", ""},         {"flowers_12a4567.tif", ""},
      {"flowers_1234567_", ""},           {"flowers1234567", ""},
      {"x_1234567890123456", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost required;
    required.order_required = true;
    const std::string name = c.name;
    RecordingHost host =
        Serve(Cat({Cmd('J', Bytes(name.begin(), name.end())), Cmd('E', {})}), std::move(required));
    EXPECT_STREQ(host.job_at_end.order_number, c.order);
    EXPECT_EQ(host.local_mode, c.order[0] == '\0' ? 1 : 0);
  }
}

// The panel shows the job's name while DataPort sets it and the next client clears the record: a
// copy is one whole name or none, never a mix of two.
TEST(DataPortSessionTest, TheJobNameIsReadWholeWhileDataPortSetsIt) {
  // Different letters and lengths make a mix visible: 60 b followed by 40 a equals neither name.
  const std::string a(100, 'a'), b(60, 'b');
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread panel([&] {
    while (!stop.load()) {
      const std::string name = CopyJobText(Job().p.job_name);
      // An empty name is a valid reading, since the record is cleared between two names.
      if (!name.empty() && name != a && name != b) torn.fetch_add(1);
    }
  });
  for (int i = 0; i < 300; ++i) {
    const std::string& name = i % 2 == 0 ? a : b;
    // Without an E, and with a name alone, the host is not relied on to clear the record; the next
    // line does it, as the next client would.
    Serve(Cat({Cmd('J', Bytes(name.begin(), name.end()))}));
    ClearJobRecord();
  }
  stop.store(true);
  panel.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace print
