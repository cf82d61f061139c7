// Firmware upload to a VEK204 board over its process port.
#include <cstdio>
#include <string>
#include <vector>

#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/vek/vek204_board.h"
#include "fieldbus/vek/vek204_io.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/log.h"
#include "platform/address_map.h"
#include "platform/clock.h"

namespace vek {
namespace {

// The second attempt is used after a time-out on the start frame, after a file that ended exactly
// on a block boundary, or after a final frame that was not accepted. Other failures end the upload
// at once.
constexpr int kAttempts = 2;
constexpr int kFirstBlockLines = 10;
constexpr std::size_t kLongestLine = 255;  // characters before the line end
// First byte of the echo to the last block, in place of the line count the other echoes carry.
constexpr std::uint8_t kLastBlockEcho = 0xFE;

// One line of the file without its line end; false at the end of the file. An over-long line
// sets too_long and ends the reading.
bool ReadLine(std::FILE* f, std::string& line, bool& too_long) {
  line.clear();
  int c;
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
    // One character more than the limit is let through here for a '\r' before the line end: 255
    // characters plus '\r' pass, and the '\r' is dropped below. A 257th character stops the
    // reading.
    if (line.size() > kLongestLine + 1) {
      too_long = true;
      return false;
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Catches 256 characters that did not end in '\r'.
  if (line.size() > kLongestLine) {
    too_long = true;
    return false;
  }
  // True for an empty line and for a last line without a line end; false only when the file had
  // nothing left.
  return any;
}

// The command that closes an upload: 37 after kind 14, 43 after every other kind.
int FinalWord(int kind) { return kind == 14 ? 37 : 43; }

void Progress(const std::string& text) { AutoProgressText(text.c_str()); }

}  // namespace

// Announces the number of lines, sends the file in blocks that the board echoes back, and closes
// with a checksum the board must accept. The file is checked before the connection is dropped, so
// a missing file or an over-long line leaves the running connection alone. Returns true only after
// the board has accepted the checksum and the restart wait is over.
bool VEK204Board::UpdateFirmware(const char* name, const char* file, int kind, std::uint8_t line,
                                 std::uint8_t node, std::uint8_t mode) {
  const std::string label = name ? name : "";
  std::FILE* f = file ? std::fopen(file, "rb") : nullptr;
  if (!f) return false;
  // Closes the file on every return below.
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};

  // Count with the same reader that sends, so both see the same lines.
  int line_count = 0;
  {
    std::string text;
    bool too_long = false;
    while (ReadLine(f, text, too_long)) ++line_count;
    if (too_long) {
      LogPrint(GetLog(), log_category_, "VEK UpdateFirmware: line %d too long", line_count + 1);
      return false;
    }
  }
  Progress("Updating " + label + "...");
  // The upload opens its own socket to the process port, so the board's normal connection is given
  // up first.
  Disconnect(false);

  auto fail = [&](platform::Socket& s) {
    Progress(label + " update failed! Restarting...");
    LogPrint(GetLog(), log_category_, "VEK UpdateFirmware: failed!");
    s.Close();
    return false;
  };

  platform::SocketAddress to{};
  {
    char host[32];
    std::snprintf(host, sizeof host, "2.1.1.%d", board_);
    const auto end = platform::AddressMap::Instance().Resolve(host, kProcessPort);
    const auto ip = platform::ParseIpv4(end.host);
    if (!ip) {
      Raise(441, board_, EADDRNOTAVAIL, 0, "");
      return false;
    }
    to = {*ip, end.port};
  }

  // Kept outside the loop: the second attempt goes on from the block size of the first instead of
  // repeating it.
  int block_lines = kFirstBlockLines;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    platform::Socket s;
    LogPrint(GetLog(), log_category_, "VEK UpdateFirmware: socket");
    if (int e = s.Open(platform::SocketKind::Tcp); e != 0) {
      Raise(441, board_, e, 0, "");
      return false;
    }
    LogPrint(GetLog(), log_category_, "VEK UpdateFirmware: connect");
    if (int e = s.Connect(to, 5000); e != 0) {
      Raise(441, board_, e, 0, "");
      s.Close();
      return false;
    }
    s.SetReceiveTimeout(static_cast<int>(settings_.upload_reply_timeout_ms));

    // The start frame's code is the kind itself. Only kind 48 also names a line, a node and a
    // mode.
    auto start = VEK204_FRAME::Request(static_cast<std::uint32_t>(kind));
    start.SetU32(4, static_cast<std::uint32_t>(line_count));
    if (kind == 48) {
      start.SetU8(8, line);
      start.SetU8(9, node);
      start.SetU8(10, mode);
    }
    LogPrint(GetLog(), log_category_, "VEK UpdateFirmware: write");
    if (int e = SendAll(s, start.bytes.data(), kFrameSize); e != 0)
      LogPrint(GetLog(), log_category_, "Write error code: %d", e);
    LogPrint(GetLog(), log_category_, "VEK UpdateFirmware: read");
    // Starts as zeros, so when an error leaves nothing received the status is 0 and the upload
    // fails at the check below.
    VEK204_FRAME reply;
    if (int e = ReceiveAll(s, reply.bytes.data(), kFrameSize); e != 0) {
      if (platform::IsTimeoutError(e)) {
        LogPrint(GetLog(), log_category_, "Read timeout");
        LogPrint(GetLog(), log_category_, "VEK UpdateFirmware: retry %d", attempt + 1);
        s.Close();
        continue;
      }
      LogPrint(GetLog(), log_category_, "Read error code: %d", e);
    }
    if (reply.Status() != 1) return fail(s);

    // The sending loop notices the end of the file only when a block runs short, so the block size
    // must not divide the line count. 200 lines go out in blocks of 9, the last with 2 lines. 720
    // lines are divided by 9 too, so the first attempt ends without meeting the end of the file;
    // the second moves past 9 and 8 to 7 and ends with a block of 6.
    if (line_count % block_lines == 0) --block_lines;
    // On the last attempt the block size moves on until the last block is a partial one, so a
    // count that 10, 9 and 8 all divide still meets the end of the file inside a block.
    if (attempt == kAttempts - 1)
      while (block_lines > 1 && line_count % block_lines == 0) --block_lines;
    LogPrint(GetLog(), log_category_, "VEK UpdateFirmware: sending data...");

    std::rewind(f);
    std::uint32_t checksum = 0;
    bool end_record = false;
    bool end_of_file = false;
    int sent = 0;
    std::string text;
    std::vector<std::uint8_t> block;
    std::vector<std::uint8_t> echo;
    while (sent < line_count && !end_of_file) {
      // Byte 0 is kept free for the line count, which is known only once the lines have been read.
      block.assign(1, 0);
      int n = 0;
      while (n < block_lines) {
        bool too_long = false;
        if (!ReadLine(f, text, too_long)) {
          end_of_file = true;
          break;
        }
        // Remembers whether the latest line starting with 'S' was an S7 or S8 record; lines that
        // start otherwise leave the answer as it is.
        if (!text.empty() && text[0] == 'S')
          end_record = text.size() > 1 && (text[1] == '7' || text[1] == '8');
        // Each line goes out with "\r\n" whatever the file used, and the checksum includes both
        // characters.
        text += "\r\n";
        for (char c : text) {
          block.push_back(static_cast<std::uint8_t>(c));
          // Bytes are added as signed values: 0xFF subtracts 1, modulo 2^32.
          checksum += static_cast<std::uint32_t>(static_cast<std::int8_t>(c));
        }
        ++n;
      }
      // The end of the file is accepted only after all counted lines and with S7 or S8 as the last
      // record.
      if (end_of_file && (sent + n < line_count || !end_record)) return fail(s);
      // The count byte enters the checksum as well: a block holding just the line "S7" adds 83 +
      // 55 + 13 + 10 + 1 = 162.
      checksum += static_cast<std::uint32_t>(n);
      block[0] = static_cast<std::uint8_t>(n);
      if (n == 0) break;
      if (int e = SendAll(s, block.data(), block.size()); e != 0)
        LogPrint(GetLog(), log_category_, "Write error code: %d", e);
      echo.assign(block.size(), 0);
      if (int e = ReceiveAll(s, echo.data(), echo.size()); e != 0) {
        if (platform::IsTimeoutError(e)) {
          LogPrint(GetLog(), log_category_, "Read timeout");
          return fail(s);
        }
        LogPrint(GetLog(), log_category_, "Read error code: %d", e);
      }
      sent += n;
      Progress("Updating " + label + "... " + std::to_string(100 * sent / line_count) + "%");
      // The board knows the count from the start frame: the block completing it is its last.
      const std::uint8_t want =
          sent == line_count ? kLastBlockEcho : static_cast<std::uint8_t>(n);
      // Everything after the first byte must come back unchanged; a single differing byte ends the
      // upload without a second attempt.
      if (echo[0] != want || !std::equal(block.begin() + 1, block.end(), echo.begin() + 1))
        return fail(s);
    }
    // All lines were sent but no block ran short, so no final frame goes out; the next attempt
    // starts from the first line with a smaller block.
    if (!end_of_file) {
      s.Close();
      continue;
    }
    auto final_frame = VEK204_FRAME::Request(static_cast<std::uint32_t>(FinalWord(kind)));
    final_frame.SetU32(4, checksum);
    if (int e = SendAll(s, final_frame.bytes.data(), kFrameSize); e != 0)
      LogPrint(GetLog(), log_category_, "Write error code: %d", e);
    // Zeroed like the start reply: when no answer comes the status is 0, and the upload is tried
    // again if an attempt is left.
    VEK204_FRAME accepted;
    if (int e = ReceiveAll(s, accepted.bytes.data(), kFrameSize); e != 0)
      LogPrint(GetLog(), log_category_,
               platform::IsTimeoutError(e) ? "Read timeout" : "Read error code: %d", e);
    s.Close();
    if (accepted.Status() == 1) {
      Progress(label + " updated. Restarting...");
      // Gives the board time to restart, so that the caller can connect right after the return.
      platform::SleepMs(settings_.upload_restart_wait_ms);
      return true;
    }
  }
  // The sockets of the attempts are closed by now; this one only satisfies fail's parameter.
  platform::Socket none;
  return fail(none);
}

}  // namespace vek
