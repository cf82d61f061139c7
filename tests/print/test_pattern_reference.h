#pragma once
// A deliberately naive renderer of the test prints, written from their description pixel by
// pixel into plain level arrays, and the job it describes; it shares nothing with the print
// path's canvas but the glyph bitmap of the text. Also the recording job engine the patterns run
// against, which keeps the same description of what reached it.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/font_engine.h"
#include "print/canvas.h"
#include "print/test_patterns.h"

namespace print::reference {

// Adds the skin's DejaVu Sans and DejaVu Sans Bold, the printer font's stand-ins, to the process's
// font engine, once; whether both were added.
inline bool AddSkinFonts() {
  static const bool added = [] {
    const std::string folder = std::string(PLX_SOURCE_DIR) + "/data/Skins/Default/Fonts/";
    platform::FontEngine& e = platform::FontEngine::Instance();
    return e.AddFontFile(folder + "DejaVuSans.ttf") &&
           e.AddFontFile(folder + "DejaVuSans-Bold.ttf");
  }();
  return added;
}

// One job as the engine saw it: its start figures, the feeds set after the start and every fed
// line (per channel the bytes copied into it; an empty map is a blank line).
struct Job {
  std::string name;
  int width = 0, height = 0, x_resolution = 0, y_resolution = 0, direction = 0, passes = 0;
  int flags = 0;
  std::optional<double> first_feed;
  std::map<int, double> pass_feeds;
  std::map<int, int> pass_feed_counts;
  std::optional<int> park_at_end;
  std::vector<std::map<int, std::vector<std::uint8_t>>> lines;
  bool ended = false;
  std::optional<DirectJob> direct;  // a job whose record the pattern filled itself
  bool cleared_first = false;

  bool operator==(const Job&) const = default;
};

// Levels 0 to 3, one byte per pixel.
class Levels {
 public:
  void Allocate(int width, int height) {
    w_ = width;
    h_ = height;
    v_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
  }
  void Clear() { std::fill(v_.begin(), v_.end(), 0); }
  bool Empty() const { return v_.empty(); }
  // A value above 3 also ORs its higher bit pairs into the pixels to the left within the same
  // group of four (the byte of the packed row).
  void Set(int x, int y, int value) {
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
    std::uint8_t* row = &v_[static_cast<std::size_t>(y) * w_];
    row[x] = value & 3;
    if ((value >> 2) != 0)
      for (int k = 1; k <= x % 4; ++k) row[x - k] |= (value >> (2 * k)) & 3;
  }
  int At(int x, int y) const { return v_[static_cast<std::size_t>(y) * w_ + x]; }
  // A filled rectangle; every pixel of it, or every column the column pattern inks.
  void Box(int x, int y, int w, int h, int value, const std::string& columns = ".") {
    for (int i = 0; i < h; ++i)
      for (int j = 0; j < w; ++j)
        if (columns[static_cast<std::size_t>(j) % columns.size()] != '_') Set(x + j, y + i, value);
  }
  // A line of the dash-line walk: both end points, n = the longer side + 1 points; the n-th
  // point plotted when the pattern's character n (repeating) is not "_".
  void Line(int x1, int y1, int x2, int y2, int value, const std::string& pattern = ".") {
    const int ax = std::abs(x2 - x1) + 1, ay = std::abs(y2 - y1) + 1, n = std::max(ax, ay);
    const int sx = x2 > x1 ? 1 : x2 < x1 ? -1 : 0, sy = y2 > y1 ? 1 : y2 < y1 ? -1 : 0;
    int x = x1, y = y1, ex = 0, ey = 0;
    std::size_t point = 0;
    auto plot = [&] {
      if (pattern[point] != '_') Set(x, y, value);
      if (++point == pattern.size()) point = 0;
    };
    plot();
    for (int i = 0; i < n; ++i) {
      ex += ax, ey += ay;
      bool moved = false;
      if (ex > n) ex -= n, x += sx, moved = true;
      if (ey > n) ey -= n, y += sy, moved = true;
      if (moved) plot();
    }
  }
  // The glyph bitmap, turned, scaled by the text resolution over 600 and placed at (x, y).
  void Text(int x, int y, int box, int font, int value, const std::string& text, int flags,
            int xres, int yres) {
    const TextBitmap bm = RenderTextBitmap(box, font, text, flags);
    const int turn = (flags >> 28) & 3;
    for (int r = 0; r < bm.height; ++r) {
      for (int j = 0; j < bm.width; ++j) {
        if (!bm.pixels[static_cast<std::size_t>(r) * bm.width + j]) continue;
        int u = j, v = r;
        if (turn == 1) u = bm.height - 1 - r, v = j;
        if (turn == 2) u = bm.width - 1 - j, v = bm.height - 1 - r;
        if (turn == 3) u = r, v = bm.width - 1 - j;
        Set(x + u * xres / 600, y + v * yres / 600, value);
      }
    }
  }
  // Row r packed four pixels a byte, most significant first; whole bytes only, the rest zero.
  std::vector<std::uint8_t> Packed(int r, std::size_t slot_bytes) const {
    std::vector<std::uint8_t> out(slot_bytes, 0);
    if (v_.empty() || r < 0 || r >= h_) return out;
    const std::size_t bytes = std::min(static_cast<std::size_t>(w_ / 4), slot_bytes);
    const std::uint8_t* p = &v_[static_cast<std::size_t>(r) * w_];
    for (std::size_t b = 0; b < bytes; ++b, p += 4)
      out[b] = static_cast<std::uint8_t>(p[0] << 6 | p[1] << 4 | p[2] << 2 | p[3]);
    return out;
  }

 private:
  int w_ = 0, h_ = 0;
  std::vector<std::uint8_t> v_;
};

inline std::size_t SlotBytes(int width) { return static_cast<std::size_t>((width + 3) / 4); }

// Records every call a pattern makes of the job engine; a job start can be made to fail.
class RecordingEngine final : public TestJobEngine {
 public:
  bool StartInternalJob(const char* name, int width, int height, int xres, int yres, int direction,
                        int passes, int flags) override {
    Job j;
    j.name = name;
    j.width = width, j.height = height, j.x_resolution = xres, j.y_resolution = yres;
    j.direction = direction, j.passes = passes, j.flags = flags | 1;
    jobs.push_back(j);
    // Flag 0x800 makes a 2-bit job, else 4 bits a pixel.
    slot_bytes_ = (flags & 0x800) ? SlotBytes(width) : static_cast<std::size_t>((width + 1) / 2);
    ++starts;
    if (fail_start_at == starts) return false;
    if (abort_at_line >= 0) state_ = 2;
    return true;
  }
  bool StartJob() override { return true; }
  std::span<std::uint8_t> LineSlot(int channel) override {
    auto& slot = line_[channel];
    if (slot.empty()) slot.assign(slot_bytes_, 0);
    ++slot_calls;
    return slot;
  }
  bool CommitLine() override {
    ++commits;
    if (jobs.empty()) return false;
    jobs.back().lines.push_back(std::exchange(line_, {}));
    if (abort_at_line >= 0 && commits >= abort_at_line) state_ = 6;
    return true;
  }
  bool EndJob(bool) override {
    SetNoPressureRoll(false);  // as the job end does
    if (!jobs.empty()) jobs.back().ended = true;
    const bool ok = state_ != 6;
    state_ = 0;
    return ok;
  }
  std::int32_t JobState() override { return state_; }
  void SetFirstFeed(double lines) override { jobs.back().first_feed = lines; }
  void SetPassFeed(int index, double lines) override { jobs.back().pass_feeds[index] = lines; }
  void SetPassFeedCounts(int index, int counts) override {
    jobs.back().pass_feed_counts[index] = counts;
  }
  // After its end the job's record is cleared: a write then changes nothing of it.
  void SetParkAtEnd(int value) override {
    if (!jobs.empty() && !jobs.back().ended) jobs.back().park_at_end = value;
  }
  // The job start widens the job to the usable width rounded up to 32 pixels.
  int JobWidth() override { return jobs.empty() ? 0 : (jobs.back().width + 31) / 32 * 32; }
  std::optional<PrintModeRow> ActiveMode(int index) override {
    if (index < 0 || static_cast<std::size_t>(index) >= modes.size()) return std::nullopt;
    return modes[static_cast<std::size_t>(index)];
  }
  bool StartDirectJob(const DirectJob& d, bool clear_first) override {
    Job j;
    j.name = d.name;
    j.width = d.width, j.height = d.height, j.x_resolution = d.x_resolution;
    j.y_resolution = d.y_resolution, j.direction = d.direction, j.passes = d.passes;
    j.flags = d.flags;
    j.direct = d;
    j.cleared_first = clear_first;
    jobs.push_back(j);
    slot_bytes_ = static_cast<std::size_t>((d.width * d.bits_per_pixel + 7) / 8);
    ++starts;
    if (fail_start_at == starts) return false;
    if (abort_at_line >= 0) state_ = 2;
    return true;
  }

  std::vector<PrintModeRow> modes;

  std::vector<Job> jobs;
  int starts = 0;
  int fail_start_at = 0;   // the n-th start fails (1-based); 0 none
  int abort_at_line = -1;  // job state 6 after that many committed lines
  long commits = 0;
  long slot_calls = 0;

 private:
  std::map<int, std::vector<std::uint8_t>> line_;
  std::size_t slot_bytes_ = 0;
  std::int32_t state_ = 0;
};

// The test prints' host with the panel left out: records what the patterns command of the
// machine and answers with settable figures.
class PatternHost : public TestPrintHost {
 public:
  const void* CurrentPage() override { return nullptr; }
  void ShowPage(const char*) override {}
  void ShowPageObject(const void*) override {}
  void UpdatePages() override {}
  bool TakeDryerPanelFlag() override { return false; }
  void SendCommandState(int, bool) override {}
  void ClearLastJobEndStamp() override {}
  void EnterRemoteMode() override {}
  void EnterLocalMode(bool) override {}
  bool ServiceButton() override { return false; }
  void RequestServiceModeDrop() override {}
  bool EmergencyStop() override { return false; }
  void Sleep(int) override {}
  TestSettings Settings() override { return {}; }
  std::array<TestChannel, 8> Channels() override { return {}; }
  int ModelId() override { return model; }
  bool UvOption() override { return uv; }
  double Parm(const char* name) override {
    auto it = parms.find(name);
    return it == parms.end() ? 0.0 : it->second;
  }
  void SetParm(const char* name, double value) override {
    parms[name] = value;
    commands.push_back(std::string("SetParm ") + name + " " + std::to_string(value));
  }
  int BidirectionalCorrection(int speed) override { return speed * 11 - 7; }
  std::int32_t GetStatus(int channel) override { return channel == 33 ? at_capping : 0; }
  std::uint32_t AlarmWord() override { return alarms; }
  int ExecuteCommand(int code, std::initializer_list<std::int32_t> args) override {
    std::string text = "Command";
    for (std::int32_t a : {code}) text.append(" ").append(std::to_string(a));
    for (std::int32_t a : args) text.append(" ").append(std::to_string(a));
    commands.push_back(text);
    return 1;
  }
  std::string InkName(int channel) override { return "Ink" + std::to_string(channel); }
  TestMachineIdentity MachineIdentity() override { return {"VZ3", "M-0042", "Line 2"}; }
  TestHeadIdentity HeadIdentity(int channel, int position) override {
    if (position == empty_position) return {};
    return {1700000000 + channel * 86400 + position, "SN" + std::to_string(channel * 10 + position)};
  }
  std::array<double, 5> HeadVoltages(int channel, int position) override {
    return {channel * 0.5 - position, 21.0, 21.5, 22.0, 22.5};
  }
  int empty_position = -1;

  int model = 0;
  bool uv = false;
  int at_capping = 0;
  std::uint32_t alarms = 0;
  std::map<std::string, double> parms;
  std::vector<std::string> commands;
};

}  // namespace print::reference
