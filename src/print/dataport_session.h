#pragma once
// One DataPort connection: the RIP's commands read from the connection and executed on the job
// record. A command is "X", a letter, a parameter count N and at least one parameter byte, then N -
// 1 more when N is 2 or more; "D" is followed by its line's data. Nothing is ever answered.
//
// The session runs on the DataPort thread. It reads through a DataPortReader (the service's
// buffered reader, or bytes in memory for tests and fuzzing) and reaches the job engine, the
// machine control and the error registry through a DataPortHost. Every wire length is checked
// against the buffer it would fill; bytes the session does not keep are read and dropped, so the
// command framing survives every error.

#include <cstddef>
#include <cstdint>
#include <span>

namespace print {

class DataPortReader {
 public:
  virtual ~DataPortReader() = default;
  // Forgets what is buffered (before the first command of a connection).
  virtual void Reset() = 0;
  // Exactly n bytes: n; 0 when the receive time-out ran out while the job aborts; -1 when the peer
  // closed or reset the connection or another error occurred.
  virtual int Read(void* destination, int n) = 0;
};

class DataPortHost {
 public:
  virtual ~DataPortHost() = default;
  // Log category "Network".
  virtual void Log(const char* text) = 0;
  virtual void RaiseError(int code, int sub_code) = 0;
  // The job start on the first raster line; false when it failed (it raised the cause).
  virtual bool StartJob() = 0;
  virtual void UpdateJobHeight(std::uint32_t lines) = 0;
  // The current line's slot of a colour; a colour beyond the channels gets a scratch slot.
  virtual std::span<std::uint8_t> LineSlot(int colour) = 0;
  // The same slot when the session is about to fill its first `overwritten` bytes (a host may
  // leave them uncleared).
  virtual std::span<std::uint8_t> LineSlotToFill(int colour, std::size_t /*overwritten*/) {
    return LineSlot(colour);
  }
  // Blocks while the receive ring is full.
  virtual void CommitLine() = 0;
  virtual void EndJob(bool aborted) = 0;
  virtual bool OrderNumberRequired() = 0;
  // The machine waits in local mode for the operator (CTRL_EnterLocalMode with waiting).
  virtual void EnterLocalMode() = 0;
};

inline constexpr int kDataPortParameterBytes = 256;
inline constexpr std::size_t kJobNameChars = 120;
inline constexpr std::size_t kUuidChars = 39;

// Serves one connection: clears the job record, sets the job state to 1 (starting), resets the
// reader and executes commands until "E", a lost connection or an abort. Returns after EndJob.
void ServeDataPortConnection(DataPortReader& reader, DataPortHost& host);

// The order number in a job name: the decimal digits after the last "_" up to a "." or the end, 7
// to 15 of them; empty otherwise.
void OrderNumberFromName(const char* name, char (&order)[16]);

}  // namespace print
