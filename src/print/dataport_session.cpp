/*
 * Runs one DataPort connection as a loop on the calling thread: read a four-byte header, read the
 * remaining parameters, execute the command on the job record. The job state steers it: while it
 * is starting, the first "D" or "L" calls StartJob; once printing, most set-up commands are read
 * but ignored; aborting ends the loop. "R" and "P" have to come before "G", which refuses a job
 * without resolution or passes. Handlers take their arguments from the shared params_ buffer,
 * where bytes past the command's count are zero.
 */
#include "print/dataport_session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/byte_order.h"
#include "print/job_record.h"
#include "print/print_path.h"

namespace print {

namespace {

constexpr std::uint8_t kMarker = 'X';

class Connection {
 public:
  Connection(DataPortReader& reader, DataPortHost& host) : reader_(reader), host_(host) {}

  // EndJob is called once on each way out: by "E" with false, or here with true after an abort. A
  // read error on a header takes the abort way by setting the state itself.
  void Run() {
    ClearJobRecord();
    JobState.store(kJobStarting);
    reader_.Reset();
    for (;;) {
      std::uint8_t header[4];
      int got = 0;
      // An abort seen here skips the read. The state is tested again below because it can change
      // while Read blocks, and Read then returns 0.
      if (JobState.load() != kJobAborting) {
        got = reader_.Read(header, 4);
        if (got < 0) {
          host_.Log("DataPort read error (port closed ?)");
          JobState.store(kJobAborting);
        }
      }
      if (JobState.load() == kJobAborting) {
        host_.Log("PrintJob aborted");
        host_.EndJob(true);
        return;
      }
      if (got == 0) continue;
      if (header[0] != kMarker) {
        host_.Log("DataPort command error");
        host_.RaiseError(248, 0);
        continue;
      }
      // The count is one byte, so at most 255, and params_ cannot overflow. The first parameter
      // has already come with the header, even for a count of 0: a count of 5 reads four more
      // bytes into params_[1] to params_[4].
      const int count = header[2];
      params_[0] = header[3];
      if (count >= 2 && reader_.Read(params_ + 1, count - 1) != count - 1) {
        host_.Log("DataPort parameters read error");
        host_.RaiseError(248, 2);
        continue;
      }
      // Bytes beyond this command's count are never those of an earlier command.
      std::fill(params_ + std::max(count, 1), params_ + kDataPortParameterBytes, std::uint8_t{0});
      if (Execute(static_cast<char>(header[1]), count)) return;
    }
  }

 private:
  // True when the connection ends.
  bool Execute(char letter, int count) {
    JobParameters& job = Job().p;
    const bool printing = JobState.load() == kJobPrinting;
    switch (letter) {
      case 'D':
        Data(count);
        return false;
      case 'E':
        host_.EndJob(false);
        return true;
      case 'G':
        if (!printing) Grey(count);
        return false;
      case 'H':
        if (!printing) {
          // Channels the command does not mention get 1: a count of 2 with the bytes 4 and 0 gives
          // 4, 0, 1, 1 and so on.
          std::fill(std::begin(job.channel_bytes), std::end(job.channel_bytes), std::uint8_t{1});
          std::memcpy(job.channel_bytes, params_, static_cast<std::size_t>(std::min(count, 8)));
        }
        return false;
      case 'J': {
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), kJobNameChars);
        const bool order_required = host_.OrderNumberRequired();
        bool order_missing = false;
        {
          // Name and order number change under one lock, so a reader holding it never sees a new
          // name with the old number. Logging and local mode wait until it is released.
          std::lock_guard lock(JobTextsMutex());
          std::memcpy(job.job_name, params_, n);
          job.job_name[n] = '\0';
          if (order_required) {
            OrderNumberFromName(job.job_name, job.order_number);
            order_missing = job.order_number[0] == '\0';
          }
        }
        host_.Log("Job name");
        if (order_missing) host_.EnterLocalMode();
        return false;
      }
      case 'L':
        // A job may begin with a line end and no data. If the start fails, the line is neither
        // committed nor counted.
        if (JobState.load() == kJobStarting && !Start()) return false;
        host_.CommitLine();
        Job().received_lines.fetch_add(1);
        return false;
      case 'O':
        if (!printing) {
          job.x_offset = static_cast<std::int32_t>(platform::LoadLe32(params_));
          job.y_offset = static_cast<std::int32_t>(platform::LoadLe32(params_ + 4));
        }
        return false;
      case 'P':
        if (!printing) {
          // A shorter command leaves the fields it does not reach as they were; the passes are set
          // in any case.
          job.passes = params_[0];
          if (count >= 2) job.direction = params_[1];
          if (count >= 3) job.spare = params_[2];
          if (count >= 4) job.high_quality = params_[3];
        }
        return false;
      case 'R':
        if (!printing) {
          job.x_resolution = platform::LoadLe16(params_);
          job.y_resolution = platform::LoadLe16(params_ + 2);
        }
        return false;
      case 'S': {
        host_.Log("Start job cmd");
        const std::int32_t state = JobState.load();
        if (state != kJobIdle && state != kJobStarting) {
          host_.RaiseError(248, 'S');
          return false;
        }
        const auto width = static_cast<std::int32_t>(platform::LoadLe32(params_));
        // The width is taken as signed, so 0 and wire values from 0x80000000 are refused, and the
        // record keeps its earlier width and height.
        if (width <= 0) {
          host_.RaiseError(249, 1);
          return false;
        }
        job.width = width;
        job.height = static_cast<std::int32_t>(platform::LoadLe32(params_ + 4));
        PublishExpected();
        return false;
      }
      case 'U': {
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), kUuidChars);
        std::memcpy(job.uuid, params_, n);
        job.uuid[n] = '\0';
        host_.Log("UUID");
        return false;
      }
      case 'Y':
        host_.UpdateJobHeight(platform::LoadLe32(params_));
        PublishExpected();
        return false;
      default:
        host_.RaiseError(248, 0);
        return false;
    }
  }

  // The job's height as the pages read it (this thread alone writes it); a negative one is none.
  static void PublishExpected() {
    Job().expected_lines.store(static_cast<std::uint32_t>(std::max(Job().p.height, 0)));
  }

  bool Start() {
    // The state is not touched here: as long as it stays at starting, the next "D" or "L" tries
    // the start again.
    if (host_.StartJob()) return true;
    const JobParameters& job = Job().p;
    char text[160];
    std::snprintf(text, sizeof text, "StartJob Failed: w=%d, h=%d, rx=%d, ry=%d, npass=%d, dpd=%d",
                  job.width, job.height, job.x_resolution, job.y_resolution, job.passes,
                  job.drops_per_dot);
    host_.Log(text);
    return false;
  }

  void Data(int count) {
    if (count < 5) {
      // Without its five parameters a "D" has no length; whatever follows is taken as commands.
      host_.Log("DataPort parameters read error");
      host_.RaiseError(248, 2);
      return;
    }
    const int colour = params_[0];
    const bool blank = params_[1] != 0;
    // Three bytes, lowest first: 0x10, 0x27, 0x00 give 10000.
    const std::uint32_t length = params_[2] | (params_[3] << 8) | (params_[4] << 16);
    // This comes before the blank test, so a blank line starts the job too. A blank line has no
    // data bytes behind it, hence nothing to drop when the start fails.
    if (JobState.load() == kJobStarting && !Start()) {
      if (!blank) Discard(length);
      return;
    }
    if (blank) return;
    // A negative line size is raised to 0 first; as an unsigned number it would let any length
    // pass.
    if (length > static_cast<std::uint32_t>(std::max(Job().p.line_size, 0))) {
      host_.RaiseError(249, 4);
      Discard(length);
      return;
    }
    const std::span<std::uint8_t> slot = host_.LineSlotToFill(colour, length);
    // A slot shorter than the line takes what fits and the rest is still read: with 1000 bytes for
    // a slot of 800, 200 are dropped, and the next header is found where it belongs.
    const std::uint32_t kept =
        std::min<std::uint32_t>(length, static_cast<std::uint32_t>(slot.size()));
    if ((kept > 0 && reader_.Read(slot.data(), static_cast<int>(kept)) != static_cast<int>(kept)) ||
        !Discard(length - kept)) {
      host_.Log("DataPort dataline read error");
    }
  }

  // Reads and drops n bytes; false when the read failed.
  bool Discard(std::uint32_t n) {
    std::uint8_t sink[4096];
    while (n > 0) {
      const int chunk = static_cast<int>(std::min<std::uint32_t>(n, sizeof sink));
      if (reader_.Read(sink, chunk) != chunk) return false;
      n -= static_cast<std::uint32_t>(chunk);
    }
    return true;
  }

  void Grey(int count) {
    JobParameters& job = Job().p;
    if (job.x_resolution == 0 || job.y_resolution == 0 || job.passes == 0) {
      host_.RaiseError(248, 1);
      return;
    }
    const int dpd = params_[0];
    job.drops_per_dot = dpd;
    // Two bits hold the levels 0 to 3, enough for up to three drops per dot; more drops need four
    // bits.
    job.bits_per_pixel = dpd < 4 ? 2 : 4;
    job.grey_level_codes[0] = 0;
    job.head_bits_per_pixel = 2;
    if (job.bits_per_pixel == 2) {
      // Without a list of codes, levels 1 to 3 get the codes 2, 3 and 4.
      if (count == 1) {
        job.grey_level_codes[1] = 2;
        job.grey_level_codes[2] = 3;
        job.grey_level_codes[3] = 4;
        return;
      }
      // The list needs one code per level: 3 drops per dot make a count of 4. Checking stops at
      // the first bad code, and the codes before it stay stored: 1, 2, 7 sets levels 1 and 2 and
      // raises the error.
      bool ok = count == dpd + 1;
      for (int level = 1; ok && level <= dpd; ++level) {
        const int code = params_[level];
        ok = code >= 1 && code <= 4;
        if (ok) job.grey_level_codes[level] = code;
      }
      if (!ok) GreyError();
      return;
    }
    if (count != 1) {
      host_.Log("XG: invalid extended syntax");
      host_.RaiseError(249, 3);
      return;
    }
    switch (dpd) {
      case 5:
      case 7:
      case 8:
      case 9:
      case 10:
      case 11:
      case 12:
      case 15:
        return;
      default:
        GreyError();
    }
  }

  void GreyError() {
    const JobParameters& job = Job().p;
    char text[80];
    std::snprintf(text, sizeof text, "XG: dpd=%d levels=%d,%d,%d", job.drops_per_dot,
                  job.grey_level_codes[1], job.grey_level_codes[2], job.grey_level_codes[3]);
    host_.Log(text);
    host_.RaiseError(249, 3);
  }

  DataPortReader& reader_;
  DataPortHost& host_;
  std::uint8_t params_[kDataPortParameterBytes] = {};
};

}  // namespace

void ServeDataPortConnection(DataPortReader& reader, DataPortHost& host) {
  Connection(reader, host).Run();
}

void OrderNumberFromName(const char* name, char (&order)[16]) {
  order[0] = '\0';
  const char* underscore = std::strrchr(name, '_');
  if (underscore == nullptr) return;
  std::size_t digits = 0;
  // "A_1234567.tif" gives "1234567". "A_1234567_2" gives nothing, because only the part after the
  // last underscore counts and one digit is too few.
  for (const char* c = underscore + 1; *c != '\0' && *c != '.'; ++c) {
    // More than 15 digits are not an order number that the field can hold: none rather than a cut
    // one.
    if (*c < '0' || *c > '9' || digits == sizeof order - 1) {
      order[0] = '\0';
      return;
    }
    order[digits++] = *c;
  }
  order[digits] = '\0';
  if (digits < 7) order[0] = '\0';
}

}  // namespace print
